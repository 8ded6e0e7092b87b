#include "cdrom/edc_ecc.h"

#include <cstring>

#include "platform/endian.h"

namespace {

// ---- EDC ----------------------------------------------------------------

// Slice-by-16 tables: row 0 is the plain byte table, row k advances a byte
// that still has k more bytes after it, so 16 bytes take 16 independent
// lookups instead of a chain of 16.
constexpr int kEdcSlices = 16;
struct EdcTables {
  uint32_t t[kEdcSlices][256];
};

constexpr EdcTables MakeEdcTables() {
  EdcTables tables{};
  constexpr CdEdcTable kByte = MakeCdEdcTable();
  for (uint32_t n = 0; n < 256; ++n) tables.t[0][n] = kByte.t[n];
  for (uint32_t n = 0; n < 256; ++n)
    for (int k = 1; k < kEdcSlices; ++k)
      tables.t[k][n] = (tables.t[k - 1][n] >> 8) ^ tables.t[0][tables.t[k - 1][n] & 0xFF];
  return tables;
}

constexpr EdcTables kEdc = MakeEdcTables();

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
  for (uint32_t x = 0; x < 256; ++x)
    table.t[static_cast<uint8_t>(x ^ Mul2(static_cast<uint8_t>(x)))] = static_cast<uint8_t>(x);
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

}  // namespace

uint32_t CdEdc(uint32_t edc, const uint8_t* bytes, size_t length) {
  const auto& t = kEdc.t;
  while (length >= 16) {
    const uint32_t w0 = edc ^ Le32(bytes), w1 = Le32(bytes + 4), w2 = Le32(bytes + 8), w3 = Le32(bytes + 12);
    edc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^
          t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFF] ^
          t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^ t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^
          t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    bytes += 16;
    length -= 16;
  }
  while (length-- > 0) edc = (edc >> 8) ^ t[0][(edc ^ *bytes++) & 0xFF];
  return edc;
}

void CdWriteEcc(uint8_t* sector) {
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
