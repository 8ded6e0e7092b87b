/*
 * Maps a file extension to the handlers that read that format. A row lists its extension, then
 * probe, count, convert and describe; a job runs them in the order probe, count, describe, convert
 * and skips the null ones. Sector images fill in count and leave describe null, while container
 * images do the reverse, so a declared size is checked through one or the other. A null convert
 * marks a file that is already an ISO.
 */
#include "core/format_table.h"

#include "formats/archive/daa_reader.h"
#include "formats/archive/isz_reader.h"
#include "formats/archive/uif_reader.h"
#include "formats/chd/chd.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/dax_reader.h"
#include "formats/compressed/gi_reader.h"
#include "formats/dmg/dmg.h"
#include "formats/ecm/ecm_row.h"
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
    {"b5i", ProbeB5i, CountSectors, CopySectors, nullptr},
    {"bin", ProbeBinImage, CountJobTrack, CopyJobTrack, nullptr},
    {"c2d", ProbeC2d, CountSectors, CopySectors, nullptr},
    {"ccd", ProbeCcd, CountJobTrack, CopyJobTrack, nullptr},
    {"cdi", ProbeCdiTracks, CountJobTrack, CopyJobTrack, nullptr},
    {"chd", nullptr, nullptr, ConvertChd, DescribeChd},
    {"cso", nullptr, nullptr, ConvertCso, DescribeCso},
    {"cue", ProbeCue, CountJobTrack, CopyJobTrack, nullptr},
    {"daa", ProbeDaa, nullptr, ConvertDaa, DescribeDaa},
    {"dax", nullptr, nullptr, ConvertDax, DescribeDax},
    {"dmg", ProbeDmg, nullptr, ConvertDmg, DescribeDmg},
    {"ecm", nullptr, nullptr, ConvertEcmImage, DescribeEcm},
    {"gbi", ProbeDaa, nullptr, ConvertDaa, DescribeDaa},  // DAA under another signature
    {"gi", nullptr, nullptr, ConvertGi, DescribeGi},
    {"img", ProbeImgImage, CountJobTrack, CopyJobTrack, nullptr},
    {"iso", nullptr, nullptr, nullptr, nullptr},
    {"isz", nullptr, nullptr, ConvertIsz, DescribeIsz},
    {"mdf", ProbeMdfImage, CountJobTrack, CopyJobTrack, nullptr},
    {"mds", ProbeMds, CountJobTrack, CopyJobTrack, nullptr},
    {"nrg", ProbeNrgTracks, CountJobTrack, CopyJobTrack, nullptr},
    {"pdi", ProbePdi, CountSectors, CopySectors, nullptr},
    {"raw", ProbeRaw, CountSectors, CopySectors, nullptr},
    {"toast", nullptr, nullptr, nullptr, nullptr},
    {"toc", ProbeToc, CountJobTrack, CopyJobTrack, nullptr},
    {"uif", nullptr, nullptr, ConvertUif, DescribeUif},
    {"zso", nullptr, nullptr, ConvertZso, DescribeZso},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Takes the extension without its dot and ignores case, so "CUE" finds the "cue" row. Callers get
// a pointer into the static table, and ChooseJobFormat compares its lowercase extension, by exact
// case, with the format found in the file's header.
const FormatEntry* FindFormat(const char* extension) {
  // The all-null last row ends the search, so it must stay last: a row placed after it would never
  // be found.
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row)
    if (Stricmp(row->extension, extension) == 0) return row;
  // Null is the normal answer for an unknown or empty extension, which ChooseJobFormat turns into
  // the unsupported format error.
  return nullptr;
}
