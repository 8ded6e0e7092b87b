// An ECM encoder for fixtures and benchmarks, with its own generator of the
// sector EDC and ECC. The generator is written apart from the decoder's (a
// bit-at-a-time CRC, and parity solved with log and antilog tables), so the
// two check each other. No test framework here: the benchmarks link it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ecmfix {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSector = 2352;

// The sector EDC, one bit at a time.
uint32_t ReferenceEdc(const uint8_t* bytes, size_t length);
// P and Q parity at 0x81C and 0x8C8 over the header at 0x0C and the bytes
// from 0x10 on (the caller zeroes the header of a Mode 2 Form 1 sector).
void ReferenceEcc(uint8_t* sector);

// Whole raw sectors as a drive reads them, at disc address lba + 150.
Bytes MakeMode1Sector(uint32_t lba, const Bytes& data);                                          // 2048 data bytes
Bytes MakeMode2Sector(uint32_t lba, bool form2, const uint8_t subheader[4], const Bytes& data);  // 2048 / 2324
// Data that differs from sector to sector.
Bytes SectorData(uint32_t index, uint32_t size);

// Writes a record tag: type, and value = count - 1 (0xFFFFFFFF ends the records).
void AppendTag(Bytes& out, uint8_t type, uint32_t value);
// The end tag and the trailer for a stream whose decoded bytes are decoded.
void AppendEnd(Bytes& out, const Bytes& decoded);

// Encodes an image: every 2352 bytes that are a Mode 1 sector whose EDC and
// ECC rebuild exactly become a Mode 1 unit; a Mode 2 sector's 16 sync and
// header bytes become literals and the rest a Form 1 or Form 2 unit when it
// rebuilds exactly; everything else is literal. Runs of one type share a
// record.
Bytes Encode(const Bytes& image);

// The records of an encoded file as (type, count), in order; empty when the
// file is malformed.
struct Run {
  uint8_t type;
  uint64_t count;
  bool operator==(const Run&) const = default;
};
std::vector<Run> Records(const Bytes& file);

}  // namespace ecmfix
