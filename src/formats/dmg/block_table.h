// Block tables ("mish"), as the base64 "data" elements of the property list
// hold them, and the chunk records they are made of.
#pragma once

#include <cstdint>

// A block table: a 204-byte header that starts with "mish" and holds the
// table's first sector in the image at 8, then 40-byte chunk entries. An
// entry holds its type at 0, a comment word at 4, its first sector (counted
// from the table's) at 8, its sector count at 16, and where its stored data
// lies in the file (offset at 24, length at 32), all big-endian.
constexpr uint32_t kTableHeaderSize = 204;
constexpr uint32_t kTableFirstSector = 8;
// The header also holds the table's sector count at 16 (what its entries
// cover together), its data offset at 24 (where its entries' stored data
// offsets count from, in the data fork) and its entry count at 200 (the
// end entry included).
constexpr uint32_t kTableSectors = 16;
constexpr uint32_t kTableDataOffset = 24;
constexpr uint32_t kTableEntryCount = 200;
// The header's check value of the data its chunks decode to: a type word at
// 64, the value's size in bits at 68, and the value in the 128 bytes from 72
// (a CRC-32 in the first four, big-endian). Type 2 is CRC-32 (the zlib
// polynomial), type 0 none.
constexpr uint32_t kTableChecksumType = 64;
constexpr uint32_t kTableChecksumBits = 68;
constexpr uint32_t kTableChecksumValue = 72;
constexpr uint32_t kChecksumCrc32 = 2;
constexpr uint32_t kEntrySize = 40;
constexpr uint8_t kTableSignature[4] = {'m', 'i', 's', 'h'};
constexpr uint32_t kSectorSize = 512;
// The byte count of a chunk must fit a signed 64-bit file position.
constexpr uint64_t kMaxSectors = INT64_MAX / kSectorSize;

constexpr uint32_t kChunkZeroFill = 0x00000000;  // zeros (older images)
constexpr uint32_t kChunkStored = 0x00000001;    // raw bytes
constexpr uint32_t kChunkZero = 0x00000002;      // zeros ("ignore")
constexpr uint32_t kChunkComment = 0x7FFFFFFE;   // covers no data
constexpr uint32_t kChunkAdc = 0x80000004;       // Apple Data Compression
constexpr uint32_t kChunkZlib = 0x80000005;      // one zlib-wrapped stream
constexpr uint32_t kChunkBzip2 = 0x80000006;     // one bzip2 stream
constexpr uint32_t kChunkLzfse = 0x80000007;     // one LZFSE stream
constexpr uint32_t kChunkXz = 0x80000008;        // one .xz stream (LZMA2)
constexpr uint32_t kChunkEnd = 0xFFFFFFFF;       // end of the table

struct Chunk {
  uint32_t type;
  uint64_t first;  // its first sector, counted from the table's
  uint64_t sectors;
  uint64_t offset;  // of the stored data in the image file
  uint64_t length;  // of the stored data
  uint64_t bytes;   // sectors x 512: what the chunk covers
};

// The fields of a 40-byte table entry; bytes is left for CheckChunk, as a
// sector count beyond kMaxSectors has no byte count.
Chunk ReadEntry(const uint8_t* entry);
// Entry e of a table, its stored data's offset counted from the start of
// the file: the table's data offset added (UINT64_MAX when the sum
// overflows, which no file holds).
Chunk ReadTableEntry(const uint8_t* table, uint32_t e);

// The entries of a table that passed TakeBlockTable's checks: those before
// its end entry, within its entry count.
uint32_t TableEntries(const uint8_t* table, uint32_t length);

// The CRC-32 a table's header gives for its data, in crc; false when it
// gives none or one of a kind this reader does not check (any type but 2,
// or a size other than 32 bits), which is then not checked.
bool TableCrc32(const uint8_t* table, uint32_t& crc);

// Entry e of a table.
inline const uint8_t* TableEntry(const uint8_t* table, uint32_t e) { return table + kTableHeaderSize + e * kEntrySize; }
