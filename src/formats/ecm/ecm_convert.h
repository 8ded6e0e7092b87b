// Converting an ECM file: its decoded stream is the original image, which
// then goes through the handlers of the format named under the ".ecm"
// (game.bin.ecm is read as a BIN, game.img.ecm as an IMG, game.iso.ecm is
// the ISO itself), straight from the decoder, with no copy of the image on
// the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/format_table.h"
#include "core/shell.h"
#include "formats/ecm/decoded_input.h"
#include "formats/ecm/ecm_decoder.h"

struct FileHandle;

// Where a view of the decoded stream may start decoding, found by the walk
// of the records: a point at the start of the unit that holds every
// interval-th decoded byte. Whenever more than kMaxEcmPoints would be kept,
// every other point is dropped and the interval doubled, so the places of
// a file of any size take at most kMaxEcmPoints points (2 MiB).
constexpr uint64_t kEcmFirstInterval = 256 * 1024;
constexpr size_t kMaxEcmPoints = 65536;
struct EcmPlaces {
  std::vector<EcmResumePoint> points;  // by produced, the first at 0
  uint64_t interval = kEcmFirstInterval;
  uint64_t unitsEnd = 0;        // the byte of the file where the end tag starts, after the last unit
  size_t most = kMaxEcmPoints;  // the bound on points, kept by the walk (smaller in tests)
};

// Walks the records of the ECM file open as file without decoding them:
// the magic, every tag, every count against the bytes left after it, the
// end tag and the four trailer bytes. Sets decodedSize (and places, when
// given) and leaves the file at 0. 212 when the file is not a well-formed
// ECM file.
int32_t ScanEcm(FileHandle* file, uint64_t& decodedSize, EcmPlaces* places = nullptr);

// How the driver turns a decoded stream into a handle the format handlers
// read: open gives a read-only handle whose reads are DecodedRead and whose
// moves are DecodedSeek, and whose size is the stream's; close ends it.
struct DecodedFileOps {
  FileHandle* (*open)(DecodedInput* input);  // null with IoErr set on failure
  void (*close)(FileHandle* file);
};

// Decodes input into output as the inner row would convert the image: its
// probe and count run on the decoded stream, then its converter (a row
// without one, the ISO's, has the decoded stream copied as it is). Once the
// converter is done, the rest of the stream is decoded and its trailer
// checked; a mismatch fails with 212 after everything else was written.
int32_t ConvertEcm(ShellWindow* window, FileHandle* input, FileHandle* output, const FormatEntry& inner,
                   const DecodedFileOps& ops);

// Runs the inner row's probe and count on the decoded stream, which decodes
// only the first sectors: the layout a conversion would use, in JobState,
// and the decoded size from a walk of the records.
int32_t ProbeEcm(FileHandle* input, const FormatEntry& inner, const DecodedFileOps& ops, uint64_t& decodedSize,
                 EcmPlaces* places = nullptr);

// The name of the image inside: name without its ".ecm" ("game.bin.ecm"
// gives "game.bin"), or name itself when nothing before the ".ecm" has an
// extension ("game.ecm"). The output is named from it as from any input, so
// "game.bin.ecm" becomes "game.iso" (a "game.bin.iso" would mislead).
std::string EcmImageName(const char* name);
// The extension of that image ("bin"), in the name's own case; "img" when
// it has none, since the IMG handling takes both raw and plain images.
std::string EcmInnerExtension(const char* name);
