#include "engine/format_table.h"

#include "formats/archive/daa_reader.h"
#include "formats/archive/uif_reader.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/dax_reader.h"
#include "formats/compressed/gi_reader.h"
#include "formats/dmg/dmg.h"
#include "formats/sector/cdi.h"
#include "formats/sector/descriptors.h"
#include "formats/sector/nrg.h"
#include "formats/sector/sector.h"
#include "formats/sector/tracks.h"
#include "platform/utility.h"

// Rows are in alphabetical order, but the search does not depend on it.
// "iso" and "toast" have no handlers: with ISO output nothing is written for
// them, with CSO output only the compression pass runs.
const FormatEntry FormatTable[] = {
    {"b5i", ProbeB5i, CountSectors, CopySectors},
    {"bin", ProbeBinImage, CountJobTrack, CopyJobTrack},
    {"c2d", ProbeC2d, CountSectors, CopySectors},
    {"ccd", ProbeCcd, CountJobTrack, CopyJobTrack},
    {"cdi", ProbeCdiTracks, CountJobTrack, CopyJobTrack},
    {"cso", nullptr, nullptr, ConvertCso},
    {"cue", ProbeCue, CountJobTrack, CopyJobTrack},
    {"daa", nullptr, nullptr, ConvertDaa},
    {"dax", nullptr, nullptr, ConvertDax},
    {"dmg", nullptr, nullptr, ConvertDmg},
    {"gi", nullptr, nullptr, ConvertGi},
    {"img", ProbeImgImage, CountJobTrack, CopyJobTrack},
    {"iso", nullptr, nullptr, nullptr},
    {"mdf", ProbeMdfImage, CountJobTrack, CopyJobTrack},
    {"mds", ProbeMds, CountJobTrack, CopyJobTrack},
    {"nrg", ProbeNrgTracks, CountJobTrack, CopyJobTrack},
    {"pdi", ProbePdi, CountSectors, CopySectors},
    {"raw", ProbeRaw, CountSectors, CopySectors},
    {"toast", nullptr, nullptr, nullptr},
    {"toc", ProbeToc, CountJobTrack, CopyJobTrack},
    {"uif", nullptr, nullptr, ConvertUif},
    {nullptr, nullptr, nullptr, nullptr},
};

const FormatEntry* FindFormat(const char* extension) {
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row)
    if (Stricmp(row->extension, extension) == 0) return row;
  return nullptr;
}
