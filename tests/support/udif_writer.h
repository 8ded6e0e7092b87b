// A small writer of Apple disk images (UDIF) for fixtures: a data fork of
// chunks, the XML property list whose "resource-fork" dictionary holds the
// base64 block tables ("blkx" resources, wrapped at 68 columns like real
// images), and the 512-byte "koly" trailer that points at the list. Tables
// and trailer carry CRC-32s as real images do: each table's of the data its
// chunks decode to ("ignore" zero runs left out), the trailer's of the data
// fork and of the tables' CRCs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

// Chunk types of a block table entry.
constexpr uint32_t kUdifZeroFill = 0x00000000;
constexpr uint32_t kUdifStored = 0x00000001;
constexpr uint32_t kUdifZero = 0x00000002;
constexpr uint32_t kUdifComment = 0x7FFFFFFE;
constexpr uint32_t kUdifAdc = 0x80000004;
constexpr uint32_t kUdifZlib = 0x80000005;
constexpr uint32_t kUdifBzip2 = 0x80000006;
constexpr uint32_t kUdifLzfse = 0x80000007;
constexpr uint32_t kUdifXz = 0x80000008;
constexpr uint32_t kUdifEnd = 0xFFFFFFFF;

// One 40-byte entry of a block table.
struct UdifEntry {
  uint32_t type;
  uint64_t firstSector;  // counted from the table's first sector
  uint64_t sectors;
  uint64_t offset;  // of the chunk's stored data in the file
  uint64_t length;  // of the stored data
};

// A check value as a table header or the trailer holds it: a type word
// (2 CRC-32, 0 none), the value's size in bits, and the value (the first
// four of its 128 bytes).
struct UdifChecksum {
  uint32_t type = 0;
  uint32_t bits = 0;
  uint32_t value = 0;
};
constexpr uint32_t kUdifCrc32 = 2;
inline UdifChecksum UdifCrc(uint32_t value) { return {kUdifCrc32, 32, value}; }

// Where the check values lie: in a table header, and in the trailer (that
// of the data fork, and the master checksum over the tables' CRCs).
constexpr size_t kMishChecksum = 64;
constexpr size_t kKolyDataForkChecksum = 80;
constexpr size_t kKolyMasterChecksum = 352;
void PutChecksum(uint8_t* at, const UdifChecksum& checksum);
// zlib's CRC-32 of data, as the check values hold it.
uint32_t UdifCrc32Of(const Bytes& data);

// A block table as a "blkx" resource holds it: the 204-byte "mish" header
// (first sector, sector count, check value, entry count) and the entries.
Bytes MishTable(const std::vector<UdifEntry>& entries, uint64_t firstSector = 0, const UdifChecksum& checksum = {});

// Builds an image front to back. Chunks are appended to the data fork and
// entered in the current table; expected collects what a sound reader
// writes for them. sector is the image's size so far, which the trailer
// declares. EndTable gives a table the CRC-32 of what expected gained while
// it was built (an entry added raw counts as the caller appends its
// content); a table that gained nothing, whose content the writer was never
// told, carries no check value, nor does one given whole to AddTable.
struct UdifWriter {
  Bytes dataFork;
  std::vector<Bytes> resources;    // "blkx" data contents in document order
  std::vector<UdifEntry> entries;  // the table being built
  Bytes expected;
  uint64_t sector = 0;
  uint64_t tableStart = 0;
  size_t tableExpected = 0;                        // where the table being built starts in expected
  std::vector<std::pair<size_t, size_t>> ignored;  // its "ignore" runs in expected: offset, length

  // content (a whole number of sectors), stored or compressed as type says
  // (LZFSE in bvx2 blocks of 32 KiB).
  void Add(uint32_t type, const Bytes& content);
  // A zero chunk (type 0 or 2) of so many sectors; nothing in the data fork.
  // Runs of type 2 ("ignore") are left out of the table's CRC.
  void AddZeros(uint32_t type, uint64_t sectors);
  // An entry whose stored data is given as it is; expected is left alone.
  void AddRaw(uint32_t type, uint64_t sectors, const Bytes& stored);
  // An entry exactly as given; sector is left alone.
  void AddEntry(const UdifEntry& entry) { entries.push_back(entry); }
  // Closes the table, with the end entry unless told otherwise.
  void EndTable(bool endEntry = true);
  // A whole table of entries as given, after the tables so far; the image
  // grows to the end of its farthest entry.
  void AddTable(const std::vector<UdifEntry>& table);

  // The property list; other goes into a "plst" array after "blkx".
  std::string PropertyList(const std::vector<Bytes>& other = {}) const;
  Bytes Image(const std::vector<Bytes>& other = {}, bool trailer = true) const;
};

// The data fork, then the list, then (optionally) a trailer pointing at it.
// The trailer's data fork checksum is the CRC-32 of dataFork.
Bytes AssembleUdif(const Bytes& dataFork, const std::string& xml, bool trailer = true, uint64_t sectors = 0,
                   const UdifChecksum& master = {});
Bytes UdifTrailer(uint64_t dataForkLength, uint64_t xmlOffset, uint64_t xmlLength, uint64_t sectors,
                  const UdifChecksum& dataFork = {}, const UdifChecksum& master = {});

// Base64 in lines of 68 characters, each after indent and ended by "\n".
std::string Base64Lines(const Bytes& data, const std::string& indent);
std::string Base64(const Bytes& data);

Bytes Bzip2Compress(const Bytes& data);
// One .xz stream (LZMA2, CRC-64), as liblzma's encoder writes it.
Bytes XzCompress(const Bytes& data, uint32_t preset = 6);
// A greedy Apple Data Compression encoder: literal runs, 2-byte and 3-byte
// copy codes.
Bytes AdcCompress(const Bytes& data);
