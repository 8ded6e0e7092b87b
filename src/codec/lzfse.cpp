// LZFSE stream decoding (see lzfse.h for the block kinds).
//
// Every length a header declares is checked against the input before the
// block is read, and every triple or LZVN op against the literals, the
// block's declared output and the output written so far before it copies a
// byte, so hostile streams end in a status and never in a read or write
// outside the buffers.
#include "codec/lzfse.h"

#include <bit>
#include <cstring>

#include "platform/endian.h"

namespace {

constexpr uint32_t kMagicEnd = 0x24787662;     // "bvx$"
constexpr uint32_t kMagicStored = 0x2D787662;  // "bvx-"
constexpr uint32_t kMagicLzvn = 0x6E787662;    // "bvxn"
constexpr uint32_t kMagicV1 = 0x31787662;      // "bvx1"
constexpr uint32_t kMagicV2 = 0x32787662;      // "bvx2"

// The number of states of each FSE table and of symbols it codes.
constexpr uint32_t kLiteralStates = 1024;
constexpr uint32_t kLStates = 64;
constexpr uint32_t kMStates = 64;
constexpr uint32_t kDStates = 256;
constexpr uint32_t kLiteralSymbols = 256;
constexpr uint32_t kLSymbols = 20;
constexpr uint32_t kMSymbols = 20;
constexpr uint32_t kDSymbols = 64;
constexpr uint32_t kFrequencies = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;

// The encoder's limits per block; they bound the literal buffer, and a
// header claiming more is not one the format allows.
constexpr uint32_t kMaxLiterals = 40000;
constexpr uint32_t kMaxMatches = 10000;

// bvx1: 770 bytes of fields, padded to 772. bvx2: 32 fixed bytes, then the
// packed frequencies, at most 14 bits each.
constexpr size_t kV1HeaderSize = 772;
constexpr size_t kV2FixedSize = 32;
constexpr size_t kV2MaxHeaderSize = kV2FixedSize + (kFrequencies * 14 + 7) / 8;
constexpr size_t kLzvnHeaderSize = 12;
constexpr size_t kStoredHeaderSize = 8;

// Extra bits after each L, M and D symbol; the symbol's base value is the
// sum of 2^extra over the symbols before it.
constexpr uint8_t kLExtra[kLSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr uint8_t kMExtra[kMSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr uint8_t DExtra(uint32_t symbol) { return static_cast<uint8_t>(symbol >> 2); }

// One FSE state of the literal table: the symbol it emits, and the next
// state, delta + the next nbits bits.
struct LiteralEntry {
  uint8_t nbits;
  uint8_t symbol;
  uint16_t delta;
};

// One state of an L, M or D table: the value is base + the low extra bits
// of the totalBits (= state bits + extra) read at once, the next state
// delta + the rest.
struct ValueEntry {
  uint8_t totalBits;
  uint8_t extra;
  uint16_t delta;
  uint32_t base;
};

// The fields of a bvx1 or bvx2 header, in one form.
struct FseHeader {
  uint32_t nRaw = 0;
  uint32_t nLiterals = 0;
  uint32_t nMatches = 0;
  uint32_t nLiteralPayload = 0;
  uint32_t nLmdPayload = 0;
  int32_t literalBits = 0;
  int32_t lmdBits = 0;
  uint32_t literalState[4] = {};
  uint32_t lState = 0;
  uint32_t mState = 0;
  uint32_t dState = 0;
  // L[20], M[20], D[64], literal[256], in the order both headers store them.
  uint16_t freq[kFrequencies] = {};
};

constexpr size_t kFreqL = 0;
constexpr size_t kFreqM = kFreqL + kLSymbols;
constexpr size_t kFreqD = kFreqM + kMSymbols;
constexpr size_t kFreqLiteral = kFreqD + kDSymbols;

// ---------------------------------------------------------------------------
// FSE tables

// Lays out the states of one table: symbol s with frequency f owns the next
// f states. With k = log2(N) - floor(log2 f), so that f << k lies in
// [N, 2N), the first j0 = (2N >> k) - f of them read k bits and the others
// k - 1, which makes the states' ranges of next states tile [0, N).
// Calls put(state, symbol, nbits, delta) for each owned state and returns
// the number of states owned, or N + 1 when the frequencies sum past N.
template <typename Put>
uint32_t LayOutStates(const uint16_t* freq, uint32_t symbols, uint32_t states, Put put) {
  uint32_t sum = 0;
  for (uint32_t s = 0; s < symbols; ++s) sum += freq[s];
  if (sum > states) return states + 1;
  const int logN = std::bit_width(states) - 1;
  uint32_t state = 0;
  for (uint32_t s = 0; s < symbols; ++s) {
    const uint32_t f = freq[s];
    if (f == 0) continue;
    const int k = logN - (std::bit_width(f) - 1);
    const uint32_t j0 = ((2 * states) >> k) - f;
    for (uint32_t j = 0; j < f; ++j, ++state) {
      if (j < j0)
        put(state, s, k, ((f + j) << k) - states);
      else
        put(state, s, k - 1, (j - j0) << (k - 1));
    }
  }
  return sum;
}

// Builds the literal table; states past the owned ones (a table summing to
// less than N) lead to themselves and read nothing, so a decoder that
// reaches one stays there, and one check of the final states finds it.
// False when the frequencies sum past N.
bool BuildLiteralTable(const uint16_t* freq, LiteralEntry* table, uint32_t& owned) {
  owned =
      LayOutStates(freq, kLiteralSymbols, kLiteralStates, [&](uint32_t state, uint32_t s, int nbits, uint32_t delta) {
        table[state] = {static_cast<uint8_t>(nbits), static_cast<uint8_t>(s), static_cast<uint16_t>(delta)};
      });
  if (owned > kLiteralStates) return false;
  for (uint32_t state = owned; state < kLiteralStates; ++state) table[state] = {0, 0, static_cast<uint16_t>(state)};
  return true;
}

bool BuildValueTable(const uint16_t* freq, uint32_t symbols, uint32_t states, const uint8_t* extra, ValueEntry* table,
                     uint32_t& owned) {
  uint32_t base[kDSymbols];
  uint32_t next = 0;
  for (uint32_t s = 0; s < symbols; ++s) {
    base[s] = next;
    next += 1u << extra[s];
  }
  owned = LayOutStates(freq, symbols, states, [&](uint32_t state, uint32_t s, int nbits, uint32_t delta) {
    table[state] = {static_cast<uint8_t>(nbits + extra[s]), extra[s], static_cast<uint16_t>(delta), base[s]};
  });
  if (owned > states) return false;
  for (uint32_t state = owned; state < states; ++state) table[state] = {0, 0, static_cast<uint16_t>(state), 0};
  return true;
}

// ---------------------------------------------------------------------------
// Backward bit reader
//
// An FSE payload is one little-endian integer of 8 * len bits, read from its
// top downwards, most significant bit first. The reader keeps the next bits
// in the low nbits bits of accum, the highest-placed first to come out.
// Below bit 0 it feeds zeros and counts them in phantom: a block whose
// reads went past the start is refused once phantom exceeds what is left.

struct BackBits {
  uint64_t accum = 0;
  int nbits = 0;
  int phantom = 0;
  const uint8_t* begin = nullptr;
  const uint8_t* next = nullptr;  // bytes [begin, next) are still to load
};

// Brings nbits to at least 56 (every read between refills needs at most 54:
// four literal steps of 10 bits, or an L, M and D step of 14 + 17 + 23).
inline void Refill(BackBits& b) {
  if (b.nbits >= 56) return;
  const int bytes = (63 - b.nbits) >> 3;
  if (b.next - b.begin >= 8) {
    b.next -= bytes;
    const uint64_t word = Le64(b.next + bytes - 8);
    b.accum = b.accum << (8 * bytes) | word >> (64 - 8 * bytes);
  } else {
    for (int i = 0; i < bytes; ++i) {
      uint64_t byte = 0;
      if (b.next > b.begin)
        byte = *--b.next;
      else
        b.phantom += 8;
      b.accum = b.accum << 8 | byte;
    }
  }
  b.nbits += 8 * bytes;
}

inline uint32_t Read(BackBits& b, int n) {
  b.nbits -= n;
  return static_cast<uint32_t>(b.accum >> b.nbits) & ((1u << n) - 1);
}

// True when the reads so far stayed at or above bit 0.
inline bool WithinPayload(const BackBits& b) { return b.nbits >= b.phantom; }

// Starts at bit 8 * len + bitsField (bitsField in -7..0); the bits above
// it are padding and must be zero.
bool StartBackBits(BackBits& b, const uint8_t* data, size_t len, int32_t bitsField) {
  b = BackBits{};
  b.begin = data;
  b.next = data + len;
  Refill(b);
  return Read(b, -bitsField) == 0 && WithinPayload(b);
}

// ---------------------------------------------------------------------------
// Copies

// Appends a match of length bytes from distance back. Overlapping matches
// repeat the pattern, as a byte-at-a-time copy in increasing order would;
// where room allows, wider copies may write up to 15 bytes past the match,
// bytes that later output overwrites.
inline void CopyMatch(uint8_t* dst, size_t distance, size_t length, size_t room) {
  const uint8_t* src = dst - distance;
  if (distance >= 16 && room >= length + 16) {
    for (size_t i = 0; i < length; i += 16) std::memcpy(dst + i, src + i, 16);
  } else if (distance >= 8 && room >= length + 8) {
    for (size_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    for (size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// Appends length bytes from src, which has at least 16 readable bytes past
// them when wide is set.
inline void CopyLiterals(uint8_t* dst, const uint8_t* src, size_t length, size_t room, bool wide) {
  if (wide && length <= 16 && room >= 16)
    std::memcpy(dst, src, 16);
  else
    std::memcpy(dst, src, length);
}

// ---------------------------------------------------------------------------
// Headers

// Reads the packed frequencies of a bvx2 header from [p, end): prefix codes
// read LSB-first, refilled a byte at a time. The codes must use up the
// bytes, leaving fewer than 8 bits of padding.
bool ReadPackedFrequencies(const uint8_t* p, const uint8_t* end, uint16_t* freq) {
  uint32_t accum = 0;
  int nbits = 0;
  for (uint32_t i = 0; i < kFrequencies; ++i) {
    while (nbits <= 24 && p < end) {
      accum |= static_cast<uint32_t>(*p++) << nbits;
      nbits += 8;
    }
    int length;
    uint32_t value;
    if ((accum & 1) == 0) {  // x0: 0..1
      length = 2;
      value = accum >> 1 & 1;
    } else if ((accum & 2) == 0) {  // x01: 2..3
      length = 3;
      value = 2 + (accum >> 2 & 1);
    } else if ((accum & 4) == 0) {  // xx011: 4..7
      length = 5;
      value = 4 + (accum >> 3 & 3);
    } else if ((accum & 8) == 0) {  // 0111 + 4 bits: 8..23
      length = 8;
      value = 8 + (accum >> 4 & 15);
    } else {  // 1111 + 10 bits: 24..1047
      length = 14;
      value = 24 + (accum >> 4 & 1023);
    }
    if (length > nbits) return false;
    freq[i] = static_cast<uint16_t>(value);
    accum >>= length;
    nbits -= length;
  }
  return p == end && nbits < 8;
}

// Parses a bvx2 header at the front of block; size gets its length.
DecodeStatus ParseV2Header(std::span<const uint8_t> block, FseHeader& h, size_t& size) {
  if (block.size() < kV2FixedSize) return DecodeStatus::TooShort;
  const uint8_t* p = block.data();
  const uint64_t w0 = Le64(p + 8);
  const uint64_t w1 = Le64(p + 16);
  const uint64_t w2 = Le64(p + 24);
  h.nRaw = Le32(p + 4);
  h.nLiterals = static_cast<uint32_t>(w0 & 0xFFFFF);
  h.nLiteralPayload = static_cast<uint32_t>(w0 >> 20 & 0xFFFFF);
  h.nMatches = static_cast<uint32_t>(w0 >> 40 & 0xFFFFF);
  h.literalBits = static_cast<int32_t>(w0 >> 60 & 7) - 7;
  for (int q = 0; q < 4; ++q) h.literalState[q] = static_cast<uint32_t>(w1 >> (10 * q) & 0x3FF);
  h.nLmdPayload = static_cast<uint32_t>(w1 >> 40 & 0xFFFFF);
  h.lmdBits = static_cast<int32_t>(w1 >> 60 & 7) - 7;
  size = static_cast<uint32_t>(w2);
  h.lState = static_cast<uint32_t>(w2 >> 32 & 0x3FF);
  h.mState = static_cast<uint32_t>(w2 >> 42 & 0x3FF);
  h.dState = static_cast<uint32_t>(w2 >> 52 & 0x3FF);
  if (size < kV2FixedSize || size > kV2MaxHeaderSize) return DecodeStatus::Corrupt;
  if (block.size() < size) return DecodeStatus::TooShort;
  // A header of the fixed fields alone says every frequency is 0.
  if (size == kV2FixedSize) return DecodeStatus::Ok;
  return ReadPackedFrequencies(p + kV2FixedSize, p + size, h.freq) ? DecodeStatus::Ok : DecodeStatus::Corrupt;
}

// Parses a bvx1 header, whose fields stand plainly at fixed offsets.
DecodeStatus ParseV1Header(std::span<const uint8_t> block, FseHeader& h) {
  if (block.size() < kV1HeaderSize) return DecodeStatus::TooShort;
  const uint8_t* p = block.data();
  h.nRaw = Le32(p + 4);
  // p + 8 holds the payload total, the sum of the two lengths below.
  h.nLiterals = Le32(p + 12);
  h.nMatches = Le32(p + 16);
  h.nLiteralPayload = Le32(p + 20);
  h.nLmdPayload = Le32(p + 24);
  h.literalBits = static_cast<int32_t>(Le32(p + 28));
  for (int q = 0; q < 4; ++q) h.literalState[q] = Le16(p + 32 + 2 * q);
  h.lmdBits = static_cast<int32_t>(Le32(p + 40));
  h.lState = Le16(p + 44);
  h.mState = Le16(p + 46);
  h.dState = Le16(p + 48);
  for (uint32_t i = 0; i < kFrequencies; ++i) h.freq[i] = Le16(p + 50 + 2 * i);
  return DecodeStatus::Ok;
}

// ---------------------------------------------------------------------------
// Blocks

struct Output {
  std::span<uint8_t> out;
  size_t pos = 0;  // bytes written, all of them in order
};

// Decodes the literals and L/M/D triples of a bvx1 or bvx2 block whose
// header h has been read; payload holds exactly the two payloads.
DecodeStatus DecodeFseBlock(const FseHeader& h, const uint8_t* payload, Output& o) {
  if (h.nLiterals > kMaxLiterals || h.nMatches > kMaxMatches) return DecodeStatus::Corrupt;
  if (h.literalBits < -7 || h.literalBits > 0 || h.lmdBits < -7 || h.lmdBits > 0) return DecodeStatus::Corrupt;
  for (uint32_t state : h.literalState)
    if (state >= kLiteralStates) return DecodeStatus::Corrupt;
  if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates) return DecodeStatus::Corrupt;

  LiteralEntry literalTable[kLiteralStates];
  ValueEntry lTable[kLStates];
  ValueEntry mTable[kMStates];
  ValueEntry dTable[kDStates];
  uint8_t dExtra[kDSymbols];
  for (uint32_t s = 0; s < kDSymbols; ++s) dExtra[s] = DExtra(s);
  uint32_t literalOwned, lOwned, mOwned, dOwned;
  if (!BuildLiteralTable(h.freq + kFreqLiteral, literalTable, literalOwned) ||
      !BuildValueTable(h.freq + kFreqL, kLSymbols, kLStates, kLExtra, lTable, lOwned) ||
      !BuildValueTable(h.freq + kFreqM, kMSymbols, kMStates, kMExtra, mTable, mOwned) ||
      !BuildValueTable(h.freq + kFreqD, kDSymbols, kDStates, dExtra, dTable, dOwned))
    return DecodeStatus::Corrupt;

  // The literals, decoded in groups of four (the encoder pads their count
  // with zero literals), literal i from state i mod 4. The 16 bytes past
  // them let the triples copy literals 16 at a time.
  uint8_t literals[kMaxLiterals + 16];
  const uint32_t count = (h.nLiterals + 3) & ~3u;
  BackBits bits;
  if (!StartBackBits(bits, payload, h.nLiteralPayload, h.literalBits)) return DecodeStatus::Corrupt;
  uint32_t s0 = h.literalState[0], s1 = h.literalState[1], s2 = h.literalState[2], s3 = h.literalState[3];
  for (uint32_t i = 0; i < count; i += 4) {
    Refill(bits);
    LiteralEntry e = literalTable[s0];
    literals[i] = e.symbol;
    s0 = e.delta + Read(bits, e.nbits);
    e = literalTable[s1];
    literals[i + 1] = e.symbol;
    s1 = e.delta + Read(bits, e.nbits);
    e = literalTable[s2];
    literals[i + 2] = e.symbol;
    s2 = e.delta + Read(bits, e.nbits);
    e = literalTable[s3];
    literals[i + 3] = e.symbol;
    s3 = e.delta + Read(bits, e.nbits);
  }
  // Unowned states hold on to themselves, so any one reached shows here.
  if (count > 0 &&
      (!WithinPayload(bits) || s0 >= literalOwned || s1 >= literalOwned || s2 >= literalOwned || s3 >= literalOwned))
    return DecodeStatus::Corrupt;
  std::memset(literals + count, 0, 16);

  if (!StartBackBits(bits, payload + h.nLiteralPayload, h.nLmdPayload, h.lmdBits)) return DecodeStatus::Corrupt;
  const uint8_t* literal = literals;
  const uint8_t* const literalEnd = literals + h.nLiterals;
  uint8_t* const out = o.out.data();
  const size_t outSize = o.out.size();
  const size_t end = o.pos + h.nRaw;
  size_t pos = o.pos;
  uint32_t ls = h.lState, ms = h.mState, ds = h.dState;
  size_t distance = 0;  // unset at the start of each block
  DecodeStatus status = DecodeStatus::Ok;
  for (uint32_t i = 0; i < h.nMatches; ++i) {
    Refill(bits);
    ValueEntry e = lTable[ls];
    uint32_t v = Read(bits, e.totalBits);
    const size_t l = e.base + (v & ((1u << e.extra) - 1));
    ls = e.delta + (v >> e.extra);
    e = mTable[ms];
    v = Read(bits, e.totalBits);
    const size_t m = e.base + (v & ((1u << e.extra) - 1));
    ms = e.delta + (v >> e.extra);
    e = dTable[ds];
    v = Read(bits, e.totalBits);
    const size_t d = e.base + (v & ((1u << e.extra) - 1));
    ds = e.delta + (v >> e.extra);
    if (!WithinPayload(bits) || ls >= lOwned || ms >= mOwned || ds >= dOwned) {
      status = DecodeStatus::Corrupt;
      break;
    }
    // D = 0 keeps the distance of the triple before.
    if (d != 0) distance = d;
    // The literals must be the block's own, the output within its n_raw,
    // and the match within the stream's output once the literals are in.
    if (l > static_cast<size_t>(literalEnd - literal) || l + m > end - pos || distance == 0 || distance > pos + l) {
      status = DecodeStatus::Corrupt;
      break;
    }
    CopyLiterals(out + pos, literal, l, outSize - pos, true);
    literal += l;
    pos += l;
    CopyMatch(out + pos, distance, m, outSize - pos);
    pos += m;
  }
  o.pos = pos;
  if (status == DecodeStatus::Ok && pos != end) status = DecodeStatus::Corrupt;
  return status;
}

// The kinds of LZVN opcode. The first byte alone tells the kind, how many
// bytes follow it, and the L, M and D fields it holds.
enum class LzvnOp : uint8_t {
  SmallDistance,     // LLMMMddd, ddd 0..5: D = ddd:next byte
  PreviousDistance,  // LLMMM110: the distance of the last match
  LargeDistance,     // LLMMM111: D = next two bytes
  MediumDistance,    // 101LLMMM: two bytes hold 2 more bits of M and a 14-bit D
  SmallLiteral,      // 1110LLLL: L = 1..15 literals, no match
  LargeLiteral,      // E0: L = 16 + next byte
  SmallMatch,        // 1111MMMM: M = 1..15 bytes at the last distance
  LargeMatch,        // F0: M = 16 + next byte at the last distance
  EndOfStream,       // 06 and seven bytes more
  Nop,               // 0E, 16
  Undefined,
};

constexpr LzvnOp ClassifyLzvnOp(uint32_t op) {
  if (op == 0x06) return LzvnOp::EndOfStream;
  if (op == 0x0E || op == 0x16) return LzvnOp::Nop;
  if (op == 0xE0) return LzvnOp::LargeLiteral;
  if (op == 0xF0) return LzvnOp::LargeMatch;
  if (op >= 0xF1) return LzvnOp::SmallMatch;
  if (op >= 0xE1) return LzvnOp::SmallLiteral;
  if (op >= 0xD0 || (op >= 0x70 && op <= 0x7F)) return LzvnOp::Undefined;
  if (op >= 0xA0 && op <= 0xBF) return LzvnOp::MediumDistance;
  // LLMMMddd: with L = 0 and ddd = 6 only 06, 0E and 16 mean anything.
  if ((op & 7) == 6) return op < 0x40 ? LzvnOp::Undefined : LzvnOp::PreviousDistance;
  if ((op & 7) == 7) return LzvnOp::LargeDistance;
  return LzvnOp::SmallDistance;
}

struct LzvnOpTable {
  LzvnOp kind[256];
  constexpr LzvnOpTable() : kind() {
    for (uint32_t op = 0; op < 256; ++op) kind[op] = ClassifyLzvnOp(op);
  }
};
constexpr LzvnOpTable kLzvnOps;

// Decodes one LZVN payload (exactly n_payload bytes) into end - o.pos
// bytes. Each op is the opcode, its extra bytes, L literal bytes, then a
// match of M bytes.
DecodeStatus DecodeLzvn(std::span<const uint8_t> payload, size_t end, Output& o) {
  const uint8_t* p = payload.data();
  const uint8_t* const stop = p + payload.size();
  uint8_t* const out = o.out.data();
  const size_t outSize = o.out.size();
  size_t pos = o.pos;
  size_t distance = 0;  // the previous distance starts at 0 in each block
  DecodeStatus status = DecodeStatus::Corrupt;
  while (p < stop) {
    const uint32_t op = *p;
    const size_t left = static_cast<size_t>(stop - p);
    size_t extra = 0, l = 0, m = 0;
    switch (kLzvnOps.kind[op]) {
      case LzvnOp::SmallDistance:
        extra = 1;
        if (left < 2) goto done;
        l = op >> 6;
        m = (op >> 3 & 7) + 3;
        distance = (op & 7) << 8 | p[1];
        break;
      case LzvnOp::PreviousDistance:
        l = op >> 6;
        m = (op >> 3 & 7) + 3;
        break;
      case LzvnOp::LargeDistance:
        extra = 2;
        if (left < 3) goto done;
        l = op >> 6;
        m = (op >> 3 & 7) + 3;
        distance = Le16(p + 1);
        break;
      case LzvnOp::MediumDistance: {
        extra = 2;
        if (left < 3) goto done;
        const uint32_t w = Le16(p + 1);
        l = op >> 3 & 3;
        m = ((op & 7) << 2 | (w & 3)) + 3;
        distance = w >> 2;
        break;
      }
      case LzvnOp::SmallLiteral: l = op & 15; break;
      case LzvnOp::LargeLiteral:
        extra = 1;
        if (left < 2) goto done;
        l = p[1] + 16u;
        break;
      case LzvnOp::SmallMatch: m = op & 15; break;
      case LzvnOp::LargeMatch:
        extra = 1;
        if (left < 2) goto done;
        m = p[1] + 16u;
        break;
      case LzvnOp::EndOfStream:
        // Eight bytes that must close the payload, after exactly n_raw bytes.
        if (left == 8 && pos == end) status = DecodeStatus::Ok;
        goto done;
      case LzvnOp::Nop: p += 1; continue;
      case LzvnOp::Undefined: goto done;
    }
    p += 1 + extra;
    if (l > static_cast<size_t>(stop - p) || l + m > end - pos) goto done;
    if (m > 0 && (distance == 0 || distance > pos + l)) goto done;
    std::memcpy(out + pos, p, l);
    p += l;
    pos += l;
    CopyMatch(out + pos, distance, m, outSize - pos);
    pos += m;
  }
done:
  o.pos = pos;
  return status;
}

}  // namespace

DecodeResult DecodeLzfse(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Output o{out, 0};
  size_t at = 0;
  for (;;) {
    const std::span<const uint8_t> block = in.subspan(at);
    if (block.size() < 4) return {o.pos, DecodeStatus::TooShort};
    const uint32_t magic = Le32(block.data());
    const size_t room = out.size() - o.pos;
    DecodeStatus status = DecodeStatus::Ok;
    switch (magic) {
      case kMagicEnd:
        // A chunk is one stream: nothing may follow it, and it must have
        // filled the chunk.
        if (block.size() != 4 || o.pos != out.size()) return {o.pos, DecodeStatus::Corrupt};
        return {o.pos, DecodeStatus::Ok};
      case kMagicStored: {
        if (block.size() < kStoredHeaderSize) return {o.pos, DecodeStatus::TooShort};
        const uint32_t nRaw = Le32(block.data() + 4);
        if (nRaw > room) return {o.pos, DecodeStatus::TooLong};
        const size_t have = block.size() - kStoredHeaderSize;
        const size_t copy = nRaw < have ? nRaw : have;
        std::memcpy(out.data() + o.pos, block.data() + kStoredHeaderSize, copy);
        o.pos += copy;
        if (copy < nRaw) return {o.pos, DecodeStatus::TooShort};
        at += kStoredHeaderSize + nRaw;
        break;
      }
      case kMagicLzvn: {
        if (block.size() < kLzvnHeaderSize) return {o.pos, DecodeStatus::TooShort};
        const uint32_t nRaw = Le32(block.data() + 4);
        const uint32_t nPayload = Le32(block.data() + 8);
        if (block.size() - kLzvnHeaderSize < nPayload) return {o.pos, DecodeStatus::TooShort};
        if (nRaw > room) return {o.pos, DecodeStatus::TooLong};
        status = DecodeLzvn(block.subspan(kLzvnHeaderSize, nPayload), o.pos + nRaw, o);
        at += kLzvnHeaderSize + nPayload;
        break;
      }
      case kMagicV1:
      case kMagicV2: {
        FseHeader h;
        size_t headerSize = kV1HeaderSize;
        status = magic == kMagicV1 ? ParseV1Header(block, h) : ParseV2Header(block, h, headerSize);
        if (status != DecodeStatus::Ok) return {o.pos, status};
        const uint64_t payload = static_cast<uint64_t>(h.nLiteralPayload) + h.nLmdPayload;
        if (block.size() - headerSize < payload) return {o.pos, DecodeStatus::TooShort};
        if (h.nRaw > room) return {o.pos, DecodeStatus::TooLong};
        status = DecodeFseBlock(h, block.data() + headerSize, o);
        at += headerSize + payload;
        break;
      }
      default: return {o.pos, DecodeStatus::Corrupt};
    }
    if (status != DecodeStatus::Ok) return {o.pos, status};
  }
}
