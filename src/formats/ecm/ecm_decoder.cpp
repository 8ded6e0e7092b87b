#include "formats/ecm/ecm_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "cdrom/edc_ecc.h"
#include "cdrom/sector.h"
#include "platform/endian.h"

namespace {

// The decoded stream's EDC runs over every unit, but a sector's own EDC
// already covers most of it, from a start of 0. The CRC is linear, so the
// stream's EDC after a unit of L bytes is the unit's EDC from 0 XOR the
// earlier value moved through L zero bytes; these tables do that move for
// the two sector unit sizes, one row per byte of the value.
struct ShiftTable {
  uint32_t t[4][256];
};

constexpr CdEdcTable kEdcByte = MakeCdEdcTable();

constexpr uint32_t ThroughZeros(uint32_t value, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) value = (value >> 8) ^ kEdcByte.t[value & 0xFF];
  return value;
}

constexpr ShiftTable MakeShiftTable(uint32_t length) {
  uint32_t basis[32] = {};
  for (int bit = 0; bit < 32; ++bit) basis[bit] = ThroughZeros(uint32_t{1} << bit, length);
  ShiftTable table{};
  for (int row = 0; row < 4; ++row)
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t x = 0;
      for (int bit = 0; bit < 8; ++bit)
        if (v & (1u << bit)) x ^= basis[row * 8 + bit];
      table.t[row][v] = x;
    }
  return table;
}

constexpr ShiftTable kShiftSector = MakeShiftTable(kCdSectorSize);
constexpr ShiftTable kShiftMode2 = MakeShiftTable(kEcmMode2UnitSize);

uint32_t Shift(const ShiftTable& table, uint32_t v) {
  return table.t[0][v & 0xFF] ^ table.t[1][(v >> 8) & 0xFF] ^ table.t[2][(v >> 16) & 0xFF] ^ table.t[3][v >> 24];
}

void WriteEdc(uint8_t* at, uint32_t edc) { PutLe32(at, edc); }

}  // namespace

uint32_t EcmStoredSize(uint8_t type) {
  static constexpr uint32_t kStored[4] = {1, 3 + 2048, 4 + 2048, 4 + 2324};
  return kStored[type & 3];
}

uint32_t EcmUnitSize(uint8_t type) {
  static constexpr uint32_t kUnit[4] = {1, kCdSectorSize, kEcmMode2UnitSize, kEcmMode2UnitSize};
  return kUnit[type & 3];
}

void EcmRebuildMode1(uint8_t* sector) {
  std::memcpy(sector, kCdSync, kCdSyncBytes);
  sector[0x0F] = 1;
  WriteEdc(sector + 0x810, CdEdc(0, sector, 0x810));
  std::memset(sector + 0x814, 0, 8);
  CdWriteEcc(sector);
}

void EcmRebuildMode2Form1(uint8_t* sector) {
  std::memset(sector, 0, 0x10);  // the parity treats the header as zero
  std::memcpy(sector + 0x10, sector + 0x14, 4);
  WriteEdc(sector + 0x818, CdEdc(0, sector + 0x10, 0x808));
  CdWriteEcc(sector);
}

void EcmRebuildMode2Form2(uint8_t* sector) {
  std::memset(sector, 0, 0x10);
  std::memcpy(sector + 0x10, sector + 0x14, 4);
  WriteEdc(sector + 0x92C, CdEdc(0, sector + 0x10, 0x91C));
}

int32_t EcmParseTag(const uint8_t* bytes, size_t length, EcmTag& tag) {
  if (length == 0) return 0;
  tag.type = bytes[0] & 3;
  uint64_t value = (bytes[0] >> 2) & 0x1F;
  bool more = (bytes[0] & 0x80) != 0;
  uint32_t used = 1;
  // Up to four more bytes of 7 bits each, at shifts 5, 12, 19 and 26.
  for (uint32_t shift = 5; more; shift += 7) {
    if (used == 5) return -1;
    if (used == length) return 0;
    const uint8_t byte = bytes[used++];
    value |= uint64_t{byte & 0x7Fu} << shift;
    more = (byte & 0x80) != 0;
  }
  if (value > UINT32_MAX) return -1;
  tag.value = static_cast<uint32_t>(value);
  return static_cast<int32_t>(used);
}

void EcmDecoderInit(EcmDecoder& decoder, uint64_t fileSize) {
  decoder.stage = EcmDecoder::Stage::kMagic;
  decoder.failure = EcmStatus::kMore;
  decoder.fileSize = fileSize;
  decoder.consumed = 0;
  decoder.produced = 0;
  decoder.edc = 0;
  decoder.smallLength = 0;
  decoder.type = 0;
  decoder.unitsLeft = 0;
  decoder.storedHave = 0;
  decoder.outAt = decoder.outEnd = 0;
}

void EcmDecoderResume(EcmDecoder& decoder, uint64_t fileSize, const EcmResumePoint& point) {
  EcmDecoderInit(decoder, fileSize);
  decoder.stage = EcmDecoder::Stage::kUnits;
  decoder.consumed = point.consumed;
  decoder.produced = point.produced;
  decoder.type = point.type;
  decoder.unitsLeft = point.unitsLeft;
}

namespace {

using Stage = EcmDecoder::Stage;

// Rebuilds the unit whose stored bytes are in place and folds it into the
// stream's EDC. The CRC register right after a sector's EDC field was
// computed holds that EDC, so running on from the stored value over the
// rest of the unit gives the unit's EDC from 0 for the price of its tail.
void FinishUnit(EcmDecoder& d) {
  uint8_t* s = d.sector;
  switch (d.type) {
    case kEcmMode1:
      EcmRebuildMode1(s);
      d.edc = CdEdc(Le32(s + 0x810), s + 0x810, kCdSectorSize - 0x810) ^ Shift(kShiftSector, d.edc);
      d.outAt = 0;
      break;
    case kEcmMode2Form1:
      EcmRebuildMode2Form1(s);
      d.edc = CdEdc(Le32(s + 0x818), s + 0x818, kCdSectorSize - 0x818) ^ Shift(kShiftMode2, d.edc);
      d.outAt = 0x10;
      break;
    default:
      EcmRebuildMode2Form2(s);
      d.edc = CdEdc(Le32(s + 0x92C), s + 0x92C, kCdSectorSize - 0x92C) ^ Shift(kShiftMode2, d.edc);
      d.outAt = 0x10;
      break;
  }
  d.outEnd = kCdSectorSize;
}

// Copies stored bytes [from, from + length) of the current unit to their
// places in the sector: a Mode 1 unit's three address bytes sit before the
// mode byte at 0x0F, its data after it; a Mode 2 unit is contiguous from
// the subheader at 0x14.
void PlaceStored(EcmDecoder& d, const uint8_t* bytes, uint32_t from, uint32_t length) {
  if (d.type != kEcmMode1) {
    std::memcpy(d.sector + 0x14 + from, bytes, length);
    return;
  }
  while (length > 0 && from < 3) {
    d.sector[0x0C + from++] = *bytes++;
    --length;
  }
  std::memcpy(d.sector + 0x10 + (from - 3), bytes, length);
}

}  // namespace

EcmResult EcmDecode(EcmDecoder& d, std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (d.stage == Stage::kFailed) return {d.failure, 0, 0};
  size_t in = 0, out = 0;
  const auto finish = [&](EcmStatus status) -> EcmResult {
    d.consumed += in;
    if (status != EcmStatus::kMore && status != EcmStatus::kDone) {
      d.stage = Stage::kFailed;
      d.failure = status;
    }
    return {status, in, out};
  };
  // No more input will come: what the file has left is taken.
  const auto atEnd = [&] { return d.consumed + in >= d.fileSize; };

  while (true) {
    // A rebuilt unit goes out before anything else is read.
    if (d.outAt < d.outEnd) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(d.outEnd - d.outAt, output.size() - out));
      std::memcpy(output.data() + out, d.sector + d.outAt, n);
      d.outAt += n;
      out += n;
      d.produced += n;
      if (d.outAt < d.outEnd) return finish(EcmStatus::kMore);
    }
    switch (d.stage) {
      case Stage::kMagic:
        while (d.smallLength < 4 && in < input.size()) d.small[d.smallLength++] = input[in++];
        if (d.smallLength < 4) return finish(atEnd() ? EcmStatus::kBadMagic : EcmStatus::kMore);
        if (std::memcmp(d.small, kEcmMagic, 4) != 0) return finish(EcmStatus::kBadMagic);
        d.smallLength = 0;
        d.stage = Stage::kTag;
        break;

      case Stage::kTag: {
        EcmTag tag;
        int32_t used;
        while ((used = EcmParseTag(d.small, d.smallLength, tag)) == 0) {
          if (in == input.size()) return finish(atEnd() ? EcmStatus::kTruncated : EcmStatus::kMore);
          d.small[d.smallLength++] = input[in++];
        }
        if (used < 0) return finish(EcmStatus::kBadRecord);
        d.smallLength = 0;
        if (tag.value == kEcmEndValue) {
          d.stage = Stage::kTrailer;
          break;
        }
        // The record's stored bytes, the end tag and the trailer must all
        // fit in what the file has left; a count checked only as it runs
        // would let a few bytes ask for billions of loops.
        const uint64_t count = uint64_t{tag.value} + 1;
        const uint64_t taken = d.consumed + in;
        const uint64_t left = d.fileSize > taken ? d.fileSize - taken : 0;
        if (left < kEcmEndBytes || count > (left - kEcmEndBytes) / EcmStoredSize(tag.type))
          return finish(EcmStatus::kTruncated);
        d.type = tag.type;
        d.unitsLeft = count;
        d.storedHave = 0;
        d.stage = Stage::kUnits;
        break;
      }

      case Stage::kUnits: {
        if (d.unitsLeft == 0) {
          d.stage = Stage::kTag;
          break;
        }
        if (d.type == kEcmLiteral) {
          const size_t n = std::min<uint64_t>(d.unitsLeft, std::min(input.size() - in, output.size() - out));
          if (n == 0) return finish(in == input.size() && atEnd() ? EcmStatus::kTruncated : EcmStatus::kMore);
          std::memcpy(output.data() + out, input.data() + in, n);
          d.edc = CdEdc(d.edc, input.data() + in, n);
          in += n;
          out += n;
          d.produced += n;
          d.unitsLeft -= n;
          break;
        }
        const uint32_t stored = EcmStoredSize(d.type);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(stored - d.storedHave, input.size() - in));
        if (n == 0) return finish(atEnd() ? EcmStatus::kTruncated : EcmStatus::kMore);
        PlaceStored(d, input.data() + in, d.storedHave, n);
        in += n;
        d.storedHave += n;
        if (d.storedHave < stored) return finish(EcmStatus::kMore);
        FinishUnit(d);
        d.storedHave = 0;
        --d.unitsLeft;
        break;
      }

      case Stage::kTrailer:
        while (d.smallLength < 4 && in < input.size()) d.small[d.smallLength++] = input[in++];
        if (d.smallLength < 4) return finish(atEnd() ? EcmStatus::kTruncated : EcmStatus::kMore);
        if (Le32(d.small) != d.edc) return finish(EcmStatus::kBadChecksum);
        d.stage = Stage::kDone;
        return finish(EcmStatus::kDone);

      case Stage::kDone: return finish(EcmStatus::kDone);

      case Stage::kFailed: return finish(d.failure);
    }
  }
}
