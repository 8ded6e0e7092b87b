#include "formats/ecm/ecm_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/endian.h"

namespace {

// ---- EDC ----------------------------------------------------------------

constexpr uint32_t kEdcPolynomial = 0xD8018001;

// Slice-by-16 tables: row 0 is the plain byte table, row k advances a byte
// that still has k more bytes after it, so 16 bytes take 16 independent
// lookups instead of a chain of 16.
constexpr int kEdcSlices = 16;
struct EdcTables {
  uint32_t t[kEdcSlices][256];
};

constexpr EdcTables MakeEdcTables() {
  EdcTables tables{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kEdcPolynomial : c >> 1;
    tables.t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < kEdcSlices; ++k) tables.t[k][n] = (tables.t[k - 1][n] >> 8) ^ tables.t[0][tables.t[k - 1][n] & 0xFF];
  return tables;
}

constexpr EdcTables kEdc = MakeEdcTables();

// The decoded stream's EDC runs over every unit, but a sector's own EDC
// already covers most of it, from a start of 0. The CRC is linear, so the
// stream's EDC after a unit of L bytes is the unit's EDC from 0 XOR the
// earlier value moved through L zero bytes; these tables do that move for
// the two sector unit sizes, one row per byte of the value.
struct ShiftTable {
  uint32_t t[4][256];
};

constexpr uint32_t ThroughZeros(uint32_t value, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) value = (value >> 8) ^ kEdc.t[0][value & 0xFF];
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

// ---- ECC ----------------------------------------------------------------

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
constexpr uint8_t Mul2(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1D : 0)); }

// div3[y] is the x with x ^ Mul2(x) == y: the division by alpha + 1 that
// turns a codeword's two sums into its two parity bytes.
struct Div3Table {
  uint8_t t[256];
};
constexpr Div3Table MakeDiv3() {
  Div3Table table{};
  for (uint32_t x = 0; x < 256; ++x) table.t[static_cast<uint8_t>(x ^ Mul2(static_cast<uint8_t>(x)))] = static_cast<uint8_t>(x);
  return table;
}
constexpr Div3Table kDiv3 = MakeDiv3();

// The protected bytes: the 4 header bytes and the sector from 0x10 up to
// the P parity (2064 bytes), then P (172 bytes) for Q.
constexpr uint32_t kEccData = 2064;
constexpr uint32_t kPCount = 86, kPLength = 24;
constexpr uint32_t kQCount = 52, kQLength = 43;
constexpr uint32_t kQData = kEccData + 2 * kPCount;  // 2236

// P codeword m takes the bytes m, m + 86, m + 172, ...: read as 24 rows of
// 86 bytes, codeword m is column m, so the rows are summed side by side.
// Q codeword m starts at (m / 2) * 86 + m % 2 and steps 88 bytes (a diagonal
// of the 16-bit words), wrapping at 2236; codewords 2j and 2j + 1 take the
// two bytes of one word, which starts at an even offset and so never
// straddles the wrap. This table lists, for each step, the word of each
// codeword pair.
constexpr uint32_t kQPairs = kQCount / 2;
struct QIndexTable {
  uint16_t at[kQLength][kQPairs];
};
constexpr QIndexTable MakeQIndex() {
  QIndexTable table{};
  for (uint32_t j = 0; j < kQPairs; ++j)
    for (uint32_t k = 0; k < kQLength; ++k) table.at[k][j] = static_cast<uint16_t>((j * 86 + 88 * k) % kQData);
  return table;
}
constexpr QIndexTable kQIndex = MakeQIndex();

// Codeword sums kept eight to a 64-bit word: the multiplication by alpha of
// eight field elements at once is a shift of each byte and, for the bytes
// whose top bit fell out, an XOR with the low byte of 0x11D.
constexpr uint64_t kHighBits = 0x8080808080808080ull;
inline uint64_t Mul2Lanes(uint64_t x) {
  const uint64_t high = x & kHighBits;
  return ((x & ~kHighBits) << 1) ^ ((high >> 7) * 0x1D);
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// For each codeword: a = b = 0; per byte v: a ^= v, b ^= v, a = a * alpha.
// Then the first parity byte is (a * alpha ^ b) / (alpha + 1), the second
// that ^ b, so that the whole codeword sums to 0 plain and weighted.
// a and b hold Words * 8 lanes, of which the first count are codewords.
template <uint32_t Words>
void WriteParity(const uint64_t (&a)[Words], const uint64_t (&b)[Words], uint32_t count, uint8_t* parity) {
  uint8_t la[Words * 8], lb[Words * 8];
  std::memcpy(la, a, sizeof la);
  std::memcpy(lb, b, sizeof lb);
  for (uint32_t m = 0; m < count; ++m) {
    const uint8_t first = kDiv3.t[Mul2(la[m]) ^ lb[m]];
    parity[m] = first;
    parity[m + count] = static_cast<uint8_t>(first ^ lb[m]);
  }
}

template <uint32_t Words>
inline void Step(uint64_t (&a)[Words], uint64_t (&b)[Words], const uint64_t* row) {
  for (uint32_t w = 0; w < Words; ++w) {
    a[w] = Mul2Lanes(a[w] ^ row[w]);
    b[w] ^= row[w];
  }
}

void WriteEdc(uint8_t* at, uint32_t edc) { PutLe32(at, edc); }

constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

}  // namespace

uint32_t EcmStoredSize(uint8_t type) {
  static constexpr uint32_t kStored[4] = {1, 3 + 2048, 4 + 2048, 4 + 2324};
  return kStored[type & 3];
}

uint32_t EcmUnitSize(uint8_t type) {
  static constexpr uint32_t kUnit[4] = {1, kCdSectorSize, kEcmMode2UnitSize, kEcmMode2UnitSize};
  return kUnit[type & 3];
}

uint32_t EcmEdc(uint32_t edc, const uint8_t* bytes, size_t length) {
  const auto& t = kEdc.t;
  while (length >= 16) {
    const uint32_t w0 = edc ^ Le32(bytes), w1 = Le32(bytes + 4), w2 = Le32(bytes + 8), w3 = Le32(bytes + 12);
    edc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
          t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
          t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
          t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    bytes += 16;
    length -= 16;
  }
  while (length-- > 0) edc = (edc >> 8) ^ t[0][(edc ^ *bytes++) & 0xFF];
  return edc;
}

void EcmWriteEcc(uint8_t* sector) {
  const uint8_t* data = sector + 0x0C;  // header, then 0x10 onwards: contiguous
  uint8_t* p = sector + 0x81C;
  uint8_t* q = sector + 0x8C8;

  // 86 columns in 11 words; the two lanes past them read the next row's
  // first bytes (for the last row, the old parity) and are never used.
  constexpr uint32_t kPWords = 11;
  uint64_t a[kPWords] = {}, b[kPWords] = {}, row[kPWords];
  for (uint32_t k = 0; k < kPLength; ++k) {
    for (uint32_t w = 0; w < kPWords; ++w) row[w] = Load64(data + k * kPCount + w * 8);
    Step(a, b, row);
  }
  WriteParity(a, b, kPCount, p);

  // P follows the data directly, so data covers all 2236 bytes Q protects.
  constexpr uint32_t kQWords = 7;
  uint64_t qa[kQWords] = {}, qb[kQWords] = {}, qrow[kQWords] = {};
  for (uint32_t k = 0; k < kQLength; ++k) {
    uint16_t pairs[kQWords * 4] = {};
    for (uint32_t j = 0; j < kQPairs; ++j) std::memcpy(&pairs[j], data + kQIndex.at[k][j], 2);
    std::memcpy(qrow, pairs, sizeof qrow);
    Step(qa, qb, qrow);
  }
  WriteParity(qa, qb, kQCount, q);
}

void EcmRebuildMode1(uint8_t* sector) {
  std::memcpy(sector, kSync, sizeof kSync);
  sector[0x0F] = 1;
  WriteEdc(sector + 0x810, EcmEdc(0, sector, 0x810));
  std::memset(sector + 0x814, 0, 8);
  EcmWriteEcc(sector);
}

void EcmRebuildMode2Form1(uint8_t* sector) {
  std::memset(sector, 0, 0x10);  // the parity treats the header as zero
  std::memcpy(sector + 0x10, sector + 0x14, 4);
  WriteEdc(sector + 0x818, EcmEdc(0, sector + 0x10, 0x808));
  EcmWriteEcc(sector);
}

void EcmRebuildMode2Form2(uint8_t* sector) {
  std::memset(sector, 0, 0x10);
  std::memcpy(sector + 0x10, sector + 0x14, 4);
  WriteEdc(sector + 0x92C, EcmEdc(0, sector + 0x10, 0x91C));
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
      d.edc = EcmEdc(Le32(s + 0x810), s + 0x810, kCdSectorSize - 0x810) ^ Shift(kShiftSector, d.edc);
      d.outAt = 0;
      break;
    case kEcmMode2Form1:
      EcmRebuildMode2Form1(s);
      d.edc = EcmEdc(Le32(s + 0x818), s + 0x818, kCdSectorSize - 0x818) ^ Shift(kShiftMode2, d.edc);
      d.outAt = 0x10;
      break;
    default:
      EcmRebuildMode2Form2(s);
      d.edc = EcmEdc(Le32(s + 0x92C), s + 0x92C, kCdSectorSize - 0x92C) ^ Shift(kShiftMode2, d.edc);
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
          d.edc = EcmEdc(d.edc, input.data() + in, n);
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

      case Stage::kDone:
        return finish(EcmStatus::kDone);

      case Stage::kFailed:
        return finish(d.failure);
    }
  }
}
