// What an image is, told from its headers and tables alone: the facts the
// command line's --info shows. Nothing is decoded and nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;

struct TrackFacts {
  uint32_t session = 1;
  uint32_t number = 0;
  bool audio = false;
  bool chosen = false;         // the data track a conversion copies
  std::string file;            // the file that holds it
  uint64_t offset = 0;         // byte offset of its first stored sector
  bool offsetInData = false;   // offset counts in the image's decoded data (a CHD's hunks), not in file
  uint32_t stride = 0;         // stored bytes per sector
  uint32_t userDataOffset = 0;
  uint64_t sectors = 0;
  int64_t startLba = 0;
};

struct ImageFacts {
  std::string format;       // the extension of the format row that reads it, "cso"
  std::string version;      // as the format numbers it ("1", "0x100"); empty when it has none
  int64_t isoSize = -1;     // bytes of the ISO a conversion gives; -1 when only a conversion can tell
  std::string compression;  // the kinds of block it holds: "deflate", "zlib, bzip2", "none"
  uint32_t blockSize = 0;   // bytes of image per block or chunk; 0 when not cut in blocks
  uint64_t blocks = 0;
  bool encrypted = false;
  std::string tableMask;    // how the block table is masked, when it always is (GBI): "less 0xEB, XOR 0x1A"
  std::vector<std::string> files;  // every file the image is made of, the image first
  // Sector images: the layout of the sectors copied.
  uint32_t sectorSize = 0;    // stored bytes per sector; 0 for other images
  uint32_t userDataOffset = 0;
  uint64_t startOffset = 0;
  uint64_t sectors = 0;
  std::vector<TrackFacts> tracks;  // from the image's descriptor, when it has one
  std::vector<std::string> notes;  // what a conversion of it notes, filled by the front end
};

// The bound on every ISO (kMaxIsoOutput), checked where an image makes its
// size known before any output exists: 0 when bytes is within it (or -1,
// unknown), else ERROR_OBJECT_TOO_LARGE with MSG_DECLARES_TOO_LARGE.
int32_t CheckIsoSize(int64_t bytes);
// The count handler of a sector image's row (row.count), which refuses a
// count past the bound with ERROR_OBJECT_TOO_LARGE: the refusal then says why.
int32_t CountRowSectors(const struct FormatEntry& row, FileHandle* input);
// The size a container image's headers and tables declare for its ISO (its
// row's describe handler, run from byte 0 with input's position kept),
// checked against the bound. A describe that fails fails the job: it meets
// what the conversion would meet first.
int32_t CheckDeclaredIsoSize(const struct FormatEntry& row, FileHandle* input);

// Fills facts for the image called name, as a conversion with the job
// options would read it (the same format choice and the same refusals).
// Returns 0, or the error code a conversion would fail with (with
// JobState.errorMessageId and JobState.looksLike set as it would set them).
int32_t DescribeImage(const char* name, ImageFacts& facts);
