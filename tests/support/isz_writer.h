// The tests' own ISZ writer: an image cut into chunks of the kinds asked
// for, the masked chunk and segment tables, optional split into segment
// files, and both CRCs. Fields are placed as the reader's header comment
// describes them; the edit helpers let a test damage a table entry or a
// header field and keep the rest sound.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "support/support.h"

enum class IszKind : uint8_t { Zero = 0, Stored = 1, Zlib = 2, Bzip2 = 3 };

struct IszOptions {
  uint32_t chunkSize = 8192;
  uint16_t sectorSize = 2048;
  uint8_t headerSize = 64;  // 48: the short header, without the CRCs
  uint8_t pointerLength = 3;
  uint32_t serial = 0x5A1E5EED;
  uint8_t encryption = 0;
  bool chunkTable = true;      // false: the image stored as it is after the header
  bool rawChunkFields = true;  // without a chunk table: still fill chunk size and count
  // Bytes each file holds at most, its header included; 0 keeps one file.
  uint64_t segmentSize = 0;
  // Bytes left between the tables and the data, as real files have.
  uint32_t dataGap = 2;
  // Where the segment table goes: before the chunk table (true) or after it.
  bool segmentTableFirst = true;
  // The three bytes a bzip2 chunk's "BZh" is overwritten with.
  uint8_t bzip2Cover[3] = {0, 0, 0};
  // Chunk number -> the stored bytes it gets instead of its own (a zlib
  // stream of other data, say); its table entry gives their length.
  std::map<uint32_t, Bytes> replace{};
};

struct IszImage {
  std::vector<Bytes> files;  // the .isz, then .i01, .i02, ...
  uint32_t chunkTable = 0;   // offsets in files[0]; 0 when absent
  uint32_t segmentTable = 0;
  uint32_t dataOffset = 0;
  std::vector<uint32_t> storedLengths;  // per chunk, as the table gives them
  std::vector<uint32_t> tails;          // per file: bytes of its last chunk in the next file
};

// Writes image with chunk i of kinds[i % kinds.size()]. A Zero chunk is
// written as zero whatever its bytes; the CRCs are those of image.
IszImage WriteIsz(const Bytes& image, const std::vector<IszKind>& kinds, const IszOptions& options = {});

// Options that split the image into `files` files (give or take one when
// chunks fall badly): the segment size of an even share.
IszOptions SplitInto(const Bytes& image, const std::vector<IszKind>& kinds, size_t files, IszOptions options = {});

// Replaces chunk i's table entry in the first file with kind and length,
// masked as the writer masks it.
void SetIszEntry(IszImage& isz, const IszOptions& options, uint32_t i, uint32_t kind, uint64_t length);
// Replaces a 32-bit field of segment entry k (field 0 count, 1 first chunk,
// 2 chunk offset, 3 left; the size is at byte 0 and 64 bits wide).
void SetIszSegmentField(IszImage& isz, uint32_t k, uint32_t field, uint32_t value);
