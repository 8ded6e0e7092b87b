// Small encoders for the archive-style formats, written from their layouts,
// so the readers' tests can build images of any shape (and any fault) in code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

// ---- UIF ----
// File: block data, then the table header ("blhr", packed length, entry
// count) with the zlib-packed table of 24-byte entries, then the 64-byte
// trailer ("bbis", sector size at 20, table offset at 28).

struct UifBlock {
  uint32_t type;
  Bytes stored;  // the stored data as it lies in the file
  uint32_t firstSector;
  uint32_t sectorSpan;
  std::optional<uint64_t> dataOffset;  // overrides where the entry points
  std::optional<uint32_t> storedSize;  // overrides the entry's stored length
};

struct UifImage {
  uint32_t sectorBytes = 2048;
  std::vector<UifBlock> blocks;
  Bytes lead = Bytes(40, 0x4C);  // bytes before the first block's data
  char trailerMagic[5] = "bbis";
  char tableMagic[5] = "blhr";
  std::optional<uint32_t> entryCount;  // overrides the count written
  std::optional<Bytes> packedTable;    // replaces the packed table
  std::optional<uint32_t> packedSize;  // overrides the packed length written
};

Bytes EncodeUif(const UifImage& image);
// The packed form of the image's entries, as EncodeUif computes the offsets
// (for tests that alter the table).
Bytes UifEntries(const UifImage& image);

// Cuts iso into blocks of sectorsPerBlock sectors of 2048 bytes: all-zero
// blocks become type 3, blocks zlib does not shrink type 1, others type 5.
// The table lists the blocks last to first, so each one is written at its
// own place rather than simply in sequence.
UifImage UifFromIso(const Bytes& iso, uint32_t sectorsPerBlock);

// ---- DAA ----
// Logical image: 76 header bytes, descriptors from 76 to the chunk table,
// the 3-byte chunk table (high, low, middle byte), then raw-deflate chunks,
// each followed by the CRC-32 of its bytes.

struct DaaImage {
  uint32_t chunkSize = 16384;
  std::vector<Bytes> descriptors;   // complete descriptors, laid end to end
  std::vector<Bytes> chunks;        // compressed chunks, in table order, without their trailers
  bool trailers = true;             // each chunk followed by the CRC-32 of its bytes
  std::optional<uint64_t> isoSize;  // at 0x28; default: every chunk full
  uint32_t version = 0x100;
  uint32_t layout = 1;  // field 28
  char magic[4] = {'D', 'A', 'A', '\0'};
  std::optional<uint64_t> fileSize;          // default: the stream's size
  std::optional<uint32_t> chunkTableOffset;  // default: end of the descriptors
  std::optional<uint32_t> chunkDataOffset;   // default: end of the table
  std::vector<uint32_t> chunkLengths;        // overrides table entries (trailer included), by index
  uint32_t extraTableBytes = 0;              // bytes after the last whole entry
  std::optional<Bytes> table;                // replaces the whole chunk table
};

// A descriptor of the given whole length (at least 8), its body filled.
Bytes DaaDescriptor(uint32_t type, uint32_t length, uint8_t fill = 0x5A);
Bytes EncodeDaa(const DaaImage& image);
// Raw-deflates iso in chunks of chunkSize; the last chunk may be short, and
// the ISO size is iso's.
DaaImage DaaFromIso(const Bytes& iso, uint32_t chunkSize, int level = 6);
// The table entry bytes for a compressed length.
Bytes DaaTableEntry(uint32_t length);

// A following volume: the 80-byte "DAA VOL" header with dataStart =
// 80 + gap, gap bytes of 0xEE, then data.
Bytes DaaVolume(const Bytes& data, uint32_t gap = 0, uint8_t magicEnd = 0);
// Splits a logical image at the given offsets: the first file holds the
// bytes before cuts[0], each later volume the next stretch.
std::vector<Bytes> SplitDaa(const Bytes& image, const std::vector<size_t>& cuts, uint32_t gap = 0);
// Writes files[i] under names[i].
void WriteVolumes(const std::vector<std::string>& names, const std::vector<Bytes>& files);

// An ISO-like test image: text, random and all-zero stretches of sectors.
Bytes MixedIso(uint32_t sectors, uint32_t seed);
// A DAA 0x100 set of two volumes (disc.daa, then disc.d00) holding a mixed
// ISO of 12 sectors, the second volume its last 5000 bytes: for the tests
// of a set whose volume is missing.
std::vector<Bytes> DaaInTwoVolumes();
