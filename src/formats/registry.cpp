// The format table: every input format the program reads, one row per
// extension, and everything about it that other code would otherwise name
// the format for. Adding a format is its folder, its row here and its tests.
#include "core/format_table.h"

#include "formats/archive/daa_reader.h"
#include "formats/archive/isz_reader.h"
#include "formats/archive/uif_reader.h"
#include "formats/chd/chd.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/cso_writer.h"
#include "formats/compressed/dax_reader.h"
#include "formats/compressed/gi_reader.h"
#include "formats/compressed/views.h"
#include "formats/dmg/dmg.h"
#include "formats/ecm/ecm_convert.h"
#include "formats/ecm/ecm_row.h"
#include "formats/sector/cdi.h"
#include "formats/sector/descriptors.h"
#include "formats/sector/nrg.h"
#include "formats/sector/sector.h"
#include "formats/sector/sector_view.h"
#include "formats/sector/tracks.h"
#include "platform/utility.h"

namespace {

// A header at byte 0 that marks the file as the format beyond doubt.
constexpr FormatMagic Header(const char* bytes, size_t length) { return {MAGIC_LEADING, 0, bytes, length}; }

// A trailer filling the file's last size bytes, opening with bytes.
constexpr FormatMagic Trailer(int64_t size, const char* bytes, size_t length) {
  return {MAGIC_TRAILER, size, bytes, length};
}

// An ISO 9660 volume descriptor ("\1CD001") in the first sector of the
// descriptor area, sector 16, found at byte at.
constexpr FormatMagic VolumeDescriptorAt(int64_t at) { return {MAGIC_VOLUME, at, "\001CD001", 6}; }

}  // namespace

// Rows are in alphabetical order, but the search does not depend on it.
// "iso" and "toast" have no handlers: with ISO output nothing is written for
// them, with CSO output only the compression pass runs. Only magics that no
// other format's data starts with by chance are headers here: a sector
// image may hold anything, so the sector formats have none (a BIN's raw
// sectors, and a plain ISO, only hint by their volume descriptor).
// A row names only the fields its format has; GCC 12 warns about every
// member a designated initializer leaves out, which here is the point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const FormatEntry FormatTable[] = {
    {.extension = "b5i",
     .probe = ProbeB5i,
     .count = CountSectors,
     .convert = CopySectors,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewSectors},
    {.extension = "bin",
     .probe = ProbeBinImage,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .looksLike = "a raw CD image",
     .magic = {VolumeDescriptorAt(16 * 2352 + 16), VolumeDescriptorAt(16 * 2352 + 24)},  // Mode 1, Mode 2
     .fuzz = "sector",
     .view = ViewJobTrack},
    {.extension = "c2d",
     .probe = ProbeC2d,
     .count = CountSectors,
     .convert = CopySectors,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewSectors},
    {.extension = "ccd",
     .probe = ProbeCcd,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "descriptor",
     .view = ViewJobTrack},
    {.extension = "cdi",
     .probe = ProbeCdiTracks,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewJobTrack},
    {.extension = "chd",
     .convert = ConvertChd,
     .describe = DescribeChd,
     .looksLike = "a CHD image",
     .magic = {Header("MComprHD", 8)},
     .fuzz = "chd"},
    {.extension = "cso",
     .convert = ConvertCso,
     .describe = DescribeCso,
     .looksLike = "a CSO image",
     .magic = {Header("CISO", 4)},
     .compress = CompressToCso,
     .fuzz = "cso",
     .view = ViewCso},
    {.extension = "cue",
     .probe = ProbeCue,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "descriptor",
     .view = ViewJobTrack},
    {.extension = "daa",
     .probe = ProbeDaa,
     .convert = ConvertDaa,
     .describe = DescribeDaa,
     .looksLike = "a DAA image",
     .magic = {Header("DAA\0", 4)},
     .fuzz = "daa"},
    {.extension = "dax",
     .convert = ConvertDax,
     .describe = DescribeDax,
     .looksLike = "a DAX image",
     .magic = {Header("DAX\0", 4)},
     .fuzz = "dax",
     .view = ViewDax},
    {.extension = "dmg",
     .probe = ProbeDmg,
     .convert = ConvertDmg,
     .describe = DescribeDmg,
     .looksLike = "an Apple disk image",
     .magic = {Trailer(512, "koly", 4)},
     .fuzz = "dmg"},
    // An ECM file holds another image, and its outputs are named after that
    // one: game.bin.ecm gives game.iso, where game.bin.iso would mislead.
    // Its decoder has a harness of its own (fuzz/ecm_fuzzer.cpp).
    {.extension = "ecm",
     .convert = ConvertEcmImage,
     .describe = DescribeEcm,
     .looksLike = "an ECM file",
     .magic = {Header("ECM\0", 4)},
     .imageName = EcmImageName},
    // DAA under another signature.
    {.extension = "gbi",
     .probe = ProbeDaa,
     .convert = ConvertDaa,
     .describe = DescribeDaa,
     .looksLike = "a GBI image",
     .magic = {Header("GBI\0", 4)},
     .fuzz = "daa"},
    {.extension = "gi", .convert = ConvertGi, .describe = DescribeGi, .fuzz = "gi", .view = ViewGi},
    {.extension = "img",
     .probe = ProbeImgImage,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewJobTrack},
    {.extension = "iso", .looksLike = "an ISO image", .magic = {VolumeDescriptorAt(16 * 2048)}, .view = ViewPlainFile},
    {.extension = "isz",
     .convert = ConvertIsz,
     .describe = DescribeIsz,
     .looksLike = "an ISZ image",
     .magic = {Header("IsZ!", 4)},
     .fuzz = "isz"},
    {.extension = "mdf",
     .probe = ProbeMdfImage,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewJobTrack},
    {.extension = "mds",
     .probe = ProbeMds,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "descriptor",
     .view = ViewJobTrack},
    {.extension = "nrg",
     .probe = ProbeNrgTracks,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewJobTrack},
    {.extension = "pdi",
     .probe = ProbePdi,
     .count = CountSectors,
     .convert = CopySectors,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewSectors},
    {.extension = "raw",
     .probe = ProbeRaw,
     .count = CountSectors,
     .convert = CopySectors,
     .describe = DescribeSectorImage,
     .fuzz = "sector",
     .view = ViewSectors},
    {.extension = "toast", .view = ViewPlainFile},
    {.extension = "toc",
     .probe = ProbeToc,
     .count = CountJobTrack,
     .convert = CopyJobTrack,
     .describe = DescribeSectorImage,
     .fuzz = "descriptor",
     .view = ViewJobTrack},
    {.extension = "uif",
     .convert = ConvertUif,
     .describe = DescribeUif,
     .looksLike = "a UIF image",
     .magic = {Trailer(64, "bbis", 4)},
     .fuzz = "uif"},
    {.extension = "zso",
     .convert = ConvertZso,
     .describe = DescribeZso,
     .looksLike = "a ZSO image",
     .magic = {Header("ZISO", 4)},
     .compress = CompressToZso,
     .fuzz = "cso",
     .view = ViewZso},
    {},
};
#pragma GCC diagnostic pop

void ResetFormatState() { ClearJobTracks(); }

const FormatEntry* FindFormat(const char* extension) {
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row)
    if (Stricmp(row->extension, extension) == 0) return row;
  return nullptr;
}
