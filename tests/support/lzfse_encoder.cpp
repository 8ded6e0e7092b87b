/*
 * Writes LZFSE streams block by block from LZ77 commands and keeps the output a decoder should
 * give for them. Matcher turns data into an LzSequence; LzvnPayload codes that as byte ops, while
 * FseBlock splits it into triples, scales the symbol counts into tables and codes backwards, since
 * the decoder reads the bits from the top down. Matches may reach earlier blocks, so blocks must
 * be added in stream order, and EncodeLzfse uses one Matcher for the whole stream.
 */
#include "support/lzfse_encoder.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

using Buffer = std::vector<uint8_t>;

void Put32(Buffer& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(Buffer& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put64(Buffer& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// The decoder's output after a block's commands, which the builder keeps
// as the expected bytes. Distances outside the output add zeros.
void Expand(Buffer& out, const LzSequence& sequence) {
  size_t literal = 0;
  for (const LzCommand& c : sequence.commands) {
    for (uint32_t i = 0; i < c.literals; ++i) out.push_back(sequence.literals.at(literal++));
    for (uint32_t i = 0; i < c.match; ++i) {
      // Copied byte by byte, as a match may overlap its own output: distance 1 with match 5
      // repeats the last byte five times. out still holds earlier blocks, so a distance may reach
      // into them.
      const bool valid = c.distance >= 1 && c.distance <= out.size();
      out.push_back(valid ? out[out.size() - c.distance] : 0);
    }
  }
}

uint32_t RawSize(const LzSequence& sequence) {
  uint32_t n = 0;
  for (const LzCommand& c : sequence.commands) n += c.literals + c.match;
  return n;
}

// Hash-chain-free greedy matcher: one candidate per 4-byte hash, kept
// across calls so that a stream's blocks find matches in earlier blocks.
struct Matcher {
  std::span<const uint8_t> data;
  std::vector<uint32_t> head = std::vector<uint32_t>(1u << 16, 0);  // position + 1
  size_t inserted = 0;

  static uint32_t Hash(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return (v * 2654435761u) >> 16;
  }
  // A later position replaces an older one with the same hash. The last three positions of data
  // have no four bytes to hash, so inserted just steps over them.
  void InsertUpTo(size_t end) {
    for (; inserted < end && inserted + 4 <= data.size(); ++inserted)
      head[Hash(data.data() + inserted)] = static_cast<uint32_t>(inserted + 1);
    if (inserted < end) inserted = end;
  }
  // Calls on one Matcher must take rising ranges, so that head holds only positions before i and
  // the distance cannot wrap. The opening InsertUpTo matters for ParseLz, whose table is still
  // empty when it starts in mid-data.
  LzSequence Parse(size_t start, size_t end, uint32_t maxDistance) {
    InsertUpTo(start);
    LzSequence s;
    size_t pending = start;
    size_t i = start;
    while (i + 4 <= end) {
      const uint32_t h = Hash(data.data() + i);
      const size_t candidate = head[h];
      // Done after the candidate is read, or the position would find itself at distance 0.
      head[h] = static_cast<uint32_t>(i + 1);
      inserted = i + 1;
      size_t length = 0;
      if (candidate != 0 && i - (candidate - 1) <= maxDistance) {
        // The comparison may run past i, giving an overlapping match, but stops at end so that the
        // match stays within the block.
        const size_t from = candidate - 1;
        while (i + length < end && data[from + length] == data[i + length]) ++length;
      }
      // Equal hashes do not prove equal bytes, and a candidate too far back leaves length at 0.
      // Matches thus have at least 4 bytes, and the LZVN ops can code the length less 3.
      if (length < 4) {
        ++i;
        continue;
      }
      s.literals.insert(s.literals.end(), data.begin() + pending, data.begin() + i);
      s.commands.push_back({static_cast<uint32_t>(i - pending), static_cast<uint32_t>(length),
                            static_cast<uint32_t>(i - (candidate - 1))});
      InsertUpTo(i + length);
      i += length;
      pending = i;
    }
    if (pending < end) {
      s.literals.insert(s.literals.end(), data.begin() + pending, data.begin() + end);
      s.commands.push_back({static_cast<uint32_t>(end - pending), 0, 0});
    }
    InsertUpTo(end);
    return s;
  }
};

// ---------------------------------------------------------------------------
// LZVN

void LzvnLiterals(Buffer& b, const uint8_t*& literal, uint32_t n) {
  // 16 to 271 literals take a second byte holding the length less 16; 1 to 15 fit in the op. For
  // 300 that is E0 FF with 271 literals, then E0 0D with 29. literal is the caller's pointer and
  // moves on.
  while (n > 0) {
    const uint32_t take = std::min<uint32_t>(n, 271);
    if (take >= 16) {
      b.push_back(0xE0);
      b.push_back(static_cast<uint8_t>(take - 16));
    } else {
      b.push_back(static_cast<uint8_t>(0xE0 | take));
    }
    b.insert(b.end(), literal, literal + take);
    literal += take;
    n -= take;
  }
}

// Match bytes at the previous distance, without literals.
void LzvnRepeat(Buffer& b, uint32_t n) {
  while (n > 0) {
    const uint32_t take = std::min<uint32_t>(n, 271);
    if (take >= 16) {
      b.push_back(0xF0);
      b.push_back(static_cast<uint8_t>(take - 16));
    } else {
      b.push_back(static_cast<uint8_t>(0xF0 | take));
    }
    n -= take;
  }
}

// The longest match an LLMMMddd op can carry with L literals (larger M
// would land on other ops or on undefined codes).
constexpr uint32_t kShortOpMaxMatch[4] = {10, 8, 6, 4};

Buffer LzvnPayload(const LzSequence& sequence, bool nops) {
  Buffer b;
  if (nops) b.insert(b.end(), {0x0E, 0x16});
  const uint8_t* literal = sequence.literals.data();
  uint32_t previous = 0;
  for (const LzCommand& c : sequence.commands) {
    // Up to three literals travel inside the match op and the rest go ahead of it: of 10 literals,
    // 7 go first and 3 stay. Without a match there is no op to carry them.
    const uint32_t keep = c.match > 0 ? std::min<uint32_t>(c.literals, 3) : 0;
    LzvnLiterals(b, literal, c.literals - keep);
    if (c.match == 0) continue;
    const uint32_t d = c.distance;
    uint32_t m = c.match;
    // A match under 3 cannot go in an op that codes the length less 3, so it is sent as separate
    // literal and repeat ops. previous starts at 0, hence a distance of 0 must not count as a
    // repeat.
    if (d == previous && d != 0 && (keep == 0 || m < 3)) {
      LzvnLiterals(b, literal, keep);
      LzvnRepeat(b, m);
      continue;
    }
    uint32_t first;
    if (d == previous && d != 0) {
      first = std::min(m, kShortOpMaxMatch[keep]);
      b.push_back(static_cast<uint8_t>(keep << 6 | (first - 3) << 3 | 6));
    } else if (d < 16384 && d != 0 && (d >= 1536 || m > kShortOpMaxMatch[keep])) {
      // The match length less 3 is split, high bits in the op and the low two under the 14-bit
      // distance. Keep 1, match 20, distance 100: 17 splits into 4 and 1, giving AC 91 01.
      first = std::min<uint32_t>(m, 34);
      b.push_back(static_cast<uint8_t>(0xA0 | keep << 3 | (first - 3) >> 2));
      Put16(b, ((first - 3) & 3) | d << 2);
    } else if (d < 1536) {
      // d >> 8 is at most 5 here, which leaves 6 and 7 in the low bits for the repeat op above and
      // the 16-bit distance below. Keep 2, match 5, distance 1000 gives 93 E8. A distance of 0
      // lands here too.
      first = std::min(m, kShortOpMaxMatch[keep]);
      b.push_back(static_cast<uint8_t>(keep << 6 | (first - 3) << 3 | d >> 8));
      b.push_back(static_cast<uint8_t>(d));
    } else {
      first = std::min(m, kShortOpMaxMatch[keep]);
      b.push_back(static_cast<uint8_t>(keep << 6 | (first - 3) << 3 | 7));
      Put16(b, d);
    }
    b.insert(b.end(), literal, literal + keep);
    literal += keep;
    LzvnRepeat(b, m - first);
    previous = d;
  }
  if (nops) b.insert(b.end(), {0x0E, 0x16});
  b.insert(b.end(), {0x06, 0, 0, 0, 0, 0, 0, 0});
  return b;
}

// ---------------------------------------------------------------------------
// FSE

constexpr uint32_t kLiteralStates = 1024, kLStates = 64, kMStates = 64, kDStates = 256;
// Symbols 0 to 15 stand for the value itself, the last four for ranges. For L these begin at 16,
// 20, 28 and 60, and 60 + 255 gives the limit of 315; for M the last begins at 312, and 312 + 2047
// gives 2359.
constexpr uint8_t kLExtra[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr uint8_t kMExtra[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
uint8_t kDExtra[64];
// Its initialiser fills kDExtra at start-up. Each extra-bit count from 0 to 15 serves four
// symbols, so the values end at 4 * 65535 - 1 = 262139, which is kLzfseMaxDistance.
const bool kDExtraReady = [] {
  for (int s = 0; s < 64; ++s) kDExtra[s] = static_cast<uint8_t>(s >> 2);
  return true;
}();

constexpr uint32_t kMaxL = 315, kMaxM = 2359;

struct Triple {
  uint32_t l, m, d;
};

// Scales counts to frequencies that sum to states, each used symbol at
// least 1.
std::vector<uint16_t> Normalize(const std::vector<uint32_t>& counts, uint32_t states) {
  std::vector<uint16_t> f(counts.size(), 0);
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  if (total == 0) return f;
  uint32_t sum = 0;
  for (size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    f[s] = static_cast<uint16_t>(std::max<uint64_t>(1, counts[s] * states / total));
    sum += f[s];
  }
  // Lifting rare symbols to 1 can overshoot: counts 1000, 1, 1 over 64 states give 63, 1, 1, and
  // the largest drops to 62.
  while (sum > states) {
    const size_t s = std::max_element(f.begin(), f.end()) - f.begin();
    --f[s];
    --sum;
  }
  // Rounding down can leave states over, and the table needs them all: counts 1, 1, 1 over 64
  // states give 21 each, so the first one becomes 22.
  f[std::max_element(f.begin(), f.end()) - f.begin()] += static_cast<uint16_t>(states - sum);
  return f;
}

// The encoder's view of one table: for each used symbol s and each state
// S' the decoder goes to next, the state of s that leads there, and what
// the decoder reads on the way.
struct EncodeTable {
  std::vector<uint8_t> nbits;
  std::vector<uint16_t> delta;
  std::vector<std::vector<uint16_t>> from;  // [symbol][next state]

  // Symbols own runs of consecutive states in symbol order, so freq must sum to states. An unused
  // symbol leaves from[s] empty and must not be coded.
  EncodeTable(const std::vector<uint16_t>& freq, uint32_t states) : nbits(states), delta(states), from(freq.size()) {
    const int logN = std::bit_width(states) - 1;
    uint32_t state = 0;
    for (size_t s = 0; s < freq.size(); ++s) {
      const uint32_t f = freq[s];
      if (f == 0) continue;
      from[s].assign(states, 0);
      const int k = logN - (std::bit_width(f) - 1);
      // The first j0 states of a run read k bits and the rest k - 1, so their ranges cover each
      // next state once. For f 3 of 64 states, k is 5 and j0 is 1: the first state leads to
      // 32..63, the others to 0..15 and 16..31.
      const uint32_t j0 = ((2 * states) >> k) - f;
      for (uint32_t j = 0; j < f; ++j, ++state) {
        const int n = j < j0 ? k : k - 1;
        const uint32_t d = j < j0 ? ((f + j) << k) - states : (j - j0) << (k - 1);
        nbits[state] = static_cast<uint8_t>(n);
        delta[state] = static_cast<uint16_t>(d);
        for (uint32_t next = d; next < d + (1u << n); ++next) from[s][next] = static_cast<uint16_t>(state);
      }
    }
  }
};

// Writes bits upwards from bit 0; the decoder reads them from the top down.
struct BitWriter {
  Buffer bytes;
  uint64_t accum = 0;
  int n = 0;
  void Put(uint64_t value, int bits) {
    accum |= value << n;
    n += bits;
    while (n >= 8) {
      bytes.push_back(static_cast<uint8_t>(accum));
      accum >>= 8;
      n -= 8;
    }
  }
  // The bits field: how far below the top byte's end the first bit lies.
  int Finish() {
    // A full last byte gives 0. Otherwise the result lies between -7 and -1: 3 bits left over give
    // -5.
    if (n == 0) return 0;
    bytes.push_back(static_cast<uint8_t>(accum));
    const int field = n - 8;
    accum = 0;
    n = 0;
    return field;
  }
};

// The symbol of a value and the value's extra bits.
uint32_t ValueSymbol(uint32_t value, const uint8_t* extra, uint32_t symbols, uint32_t& low) {
  uint32_t base = 0;
  for (uint32_t s = 0; s < symbols; ++s) {
    if (value < base + (1u << extra[s])) {
      low = value - base;
      return s;
    }
    base += 1u << extra[s];
  }
  std::abort();  // past the table: the caller split badly
}

// One FSE step backwards: from the state the decoder reaches next to the
// state it must be in before, writing the bits it reads (state bits above
// the extra bits).
void EncodeStep(BitWriter& w, const EncodeTable& t, uint32_t symbol, uint32_t& state, uint32_t low, int extra) {
  const uint32_t previous = t.from[symbol][state];
  const uint64_t v = static_cast<uint64_t>(state - t.delta[previous]) << extra | low;
  w.Put(v, t.nbits[previous] + extra);
  state = previous;
}

// Splits what exceeds the L and M limits and codes a repeated distance as 0. A match of 5000
// becomes 2359, 2359 and 282; of 700 literals, two runs of 315 go first and 70 stay with the
// match.
std::vector<Triple> Triples(const LzSequence& sequence) {
  std::vector<Triple> t;
  uint32_t current = 0;  // the decoder's distance, unset at block start
  for (const LzCommand& c : sequence.commands) {
    uint32_t l = c.literals;
    auto literalRun = [&](uint32_t n) {
      // A run without a match must still name a distance. At the block start none is set, so it
      // gives 1, and 0 from then on.
      t.push_back({n, 0, current != 0 ? 0u : 1u});
      if (current == 0) current = 1;
    };
    while (l > kMaxL) {
      literalRun(kMaxL);
      l -= kMaxL;
    }
    if (c.match == 0) {
      if (l > 0) literalRun(l);
      continue;
    }
    uint32_t m = c.match;
    const uint32_t first = std::min(m, kMaxM);
    t.push_back({l, first, c.distance == current && current != 0 ? 0u : c.distance});
    if (c.distance != 0) current = c.distance;
    m -= first;
    while (m > 0) {
      const uint32_t take = std::min(m, kMaxM);
      t.push_back({0, take, 0});
      m -= take;
    }
  }
  return t;
}

// Packs the 360 frequencies of a bvx2 header, LSB first.
Buffer PackFrequencies(const std::vector<uint16_t>& all) {
  BitWriter w;
  // The low bits tell the code's length: 2 bits for values up to 1, 3 up to 3, 5 up to 7, 8 up to
  // 23, 14 above. For example, 10 becomes 2 << 4 | 7 = 39 in 8 bits.
  for (uint32_t v : all) {
    if (v < 2)
      w.Put(v << 1, 2);
    else if (v < 4)
      w.Put((v - 2) << 2 | 1, 3);
    else if (v < 8)
      w.Put((v - 4) << 3 | 3, 5);
    else if (v < 24)
      w.Put((v - 8) << 4 | 7, 8);
    else
      w.Put((v - 24) << 4 | 15, 14);
  }
  w.Finish();
  return w.bytes;
}

void FseBlock(Buffer& out, const LzSequence& sequence, const FseBlockOptions& options) {
  const std::vector<Triple> triples = Triples(sequence);
  Buffer literals = sequence.literals;
  // Taken before padding, so the header gives the true count. The padding zeros do enter the
  // frequencies below, or there might be no state to code them with.
  const uint32_t nLiterals = static_cast<uint32_t>(literals.size());
  while (literals.size() % 4 != 0) literals.push_back(0);
  if (literals.size() > 40000 || triples.size() > 10000) std::abort();

  std::vector<uint32_t> literalCounts(256), lCounts(20), mCounts(20), dCounts(64);
  for (uint8_t c : literals) ++literalCounts[c];
  struct Coded {
    uint32_t symbol[3], low[3];
  };
  std::vector<Coded> coded(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) {
    Coded& c = coded[i];
    c.symbol[0] = ValueSymbol(triples[i].l, kLExtra, 20, c.low[0]);
    c.symbol[1] = ValueSymbol(triples[i].m, kMExtra, 20, c.low[1]);
    c.symbol[2] = ValueSymbol(triples[i].d, kDExtra, 64, c.low[2]);
    ++lCounts[c.symbol[0]];
    ++mCounts[c.symbol[1]];
    ++dCounts[c.symbol[2]];
  }
  const std::vector<uint16_t> literalFreq = Normalize(literalCounts, kLiteralStates);
  const std::vector<uint16_t> lFreq = Normalize(lCounts, kLStates);
  const std::vector<uint16_t> mFreq = Normalize(mCounts, kMStates);
  const std::vector<uint16_t> dFreq = Normalize(dCounts, kDStates);

  // Literals backwards, literal i on state i mod 4, every state ending at 0.
  BitWriter lw;
  uint32_t literalState[4] = {0, 0, 0, 0};
  if (!literals.empty()) {
    const EncodeTable t(literalFreq, kLiteralStates);
    for (size_t i = literals.size(); i-- > 0;) EncodeStep(lw, t, literals[i], literalState[i % 4], 0, 0);
  }
  const int literalBits = lw.Finish();

  // Triples backwards, D then M then L, after 8 zero bytes.
  BitWriter mw;
  mw.Put(0, 32);
  mw.Put(0, 32);
  uint32_t ls = 0, ms = 0, ds = 0;
  if (!triples.empty()) {
    const EncodeTable lt(lFreq, kLStates), mt(mFreq, kMStates), dt(dFreq, kDStates);
    // Last triple first, and D, M, L inside it, so a reader coming from the top meets L, M, D of
    // the first triple first. The states left after the loop are the decoder's starting states,
    // hence their place in the header.
    for (size_t i = triples.size(); i-- > 0;) {
      const Coded& c = coded[i];
      EncodeStep(mw, dt, c.symbol[2], ds, c.low[2], kDExtra[c.symbol[2]]);
      EncodeStep(mw, mt, c.symbol[1], ms, c.low[1], kMExtra[c.symbol[1]]);
      EncodeStep(mw, lt, c.symbol[0], ls, c.low[0], kLExtra[c.symbol[0]]);
    }
  }
  const int lmdBits = mw.Finish();

  std::vector<uint16_t> all;
  all.insert(all.end(), lFreq.begin(), lFreq.end());
  all.insert(all.end(), mFreq.begin(), mFreq.end());
  all.insert(all.end(), dFreq.begin(), dFreq.end());
  all.insert(all.end(), literalFreq.begin(), literalFreq.end());
  // Index 104 is the first literal frequency, after 20 L, 20 M and 64 D entries. Coding is already
  // done, so the payload does not change.
  all[104] = static_cast<uint16_t>(all[104] + options.literalFreqExcess);

  const uint32_t nRaw = RawSize(sequence);
  const uint32_t nLitPayload = static_cast<uint32_t>(lw.bytes.size());
  const uint32_t nLmdPayload = static_cast<uint32_t>(mw.bytes.size());
  const uint32_t nMatches = static_cast<uint32_t>(triples.size());
  if (options.version == 1) {
    Put32(out, 0x31787662);
    Put32(out, nRaw);
    Put32(out, nLitPayload + nLmdPayload);
    Put32(out, nLiterals);
    Put32(out, nMatches);
    Put32(out, nLitPayload);
    Put32(out, nLmdPayload);
    Put32(out, static_cast<uint32_t>(literalBits));
    for (uint32_t s : literalState) Put16(out, s);
    Put32(out, static_cast<uint32_t>(lmdBits));
    Put16(out, ls);
    Put16(out, ms);
    Put16(out, ds);
    for (uint16_t f : all) Put16(out, f);
    // Two bytes of padding take the header from 770 to 772 bytes.
    Put16(out, 0);
  } else {
    const Buffer packed = PackFrequencies(all);
    // Counts and payload sizes get 20 bits each and states 10, as none reaches 1024. The bits
    // fields, -7 to 0, are stored plus 7 to fit in 3 bits.
    const uint64_t w0 = nLiterals | static_cast<uint64_t>(nLitPayload) << 20 | static_cast<uint64_t>(nMatches) << 40 |
                        static_cast<uint64_t>(literalBits + 7) << 60;
    const uint64_t w1 = literalState[0] | static_cast<uint64_t>(literalState[1]) << 10 |
                        static_cast<uint64_t>(literalState[2]) << 20 | static_cast<uint64_t>(literalState[3]) << 30 |
                        static_cast<uint64_t>(nLmdPayload) << 40 | static_cast<uint64_t>(lmdBits + 7) << 60;
    // The header size is 32 fixed bytes (magic, raw size, three words) plus the packed
    // frequencies, and so marks where the payloads start.
    const uint64_t w2 = (32 + packed.size()) | static_cast<uint64_t>(ls) << 32 | static_cast<uint64_t>(ms) << 42 |
                        static_cast<uint64_t>(ds) << 52;
    Put32(out, 0x32787662);
    Put32(out, nRaw);
    Put64(out, w0);
    Put64(out, w1);
    Put64(out, w2);
    out.insert(out.end(), packed.begin(), packed.end());
  }
  out.insert(out.end(), lw.bytes.begin(), lw.bytes.end());
  out.insert(out.end(), mw.bytes.begin(), mw.bytes.end());
}

}  // namespace

LzSequence ParseLz(std::span<const uint8_t> data, size_t start, size_t end, uint32_t maxDistance) {
  Matcher matcher;
  matcher.data = data.first(end);
  return matcher.Parse(start, end, maxDistance);
}

void LzfseStreamBuilder::Stored(std::span<const uint8_t> data) {
  blockStarts.push_back(bytes.size());
  Put32(bytes, 0x2D787662);
  Put32(bytes, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  expected.insert(expected.end(), data.begin(), data.end());
}

void LzfseStreamBuilder::Lzvn(const LzSequence& sequence, bool nops) {
  blockStarts.push_back(bytes.size());
  const Buffer payload = LzvnPayload(sequence, nops);
  Put32(bytes, 0x6E787662);
  Put32(bytes, RawSize(sequence));
  Put32(bytes, static_cast<uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  Expand(expected, sequence);
}

void LzfseStreamBuilder::Fse(const LzSequence& sequence, const FseBlockOptions& options) {
  blockStarts.push_back(bytes.size());
  FseBlock(bytes, sequence, options);
  Expand(expected, sequence);
}

void LzfseStreamBuilder::End() {
  blockStarts.push_back(bytes.size());
  Put32(bytes, 0x24787662);
}

std::vector<uint8_t> EncodeLzfse(std::span<const uint8_t> data, LzfseBlockKind kind, size_t blockSize) {
  LzfseStreamBuilder b;
  Matcher matcher;
  matcher.data = data;
  // With matches of 4 bytes or more, 32768 bytes give about 8192 triples at most, below the 10000
  // at which FseBlock aborts.
  if (kind == LzfseBlockKind::V1 || kind == LzfseBlockKind::V2) blockSize = std::min<size_t>(blockSize, 32768);
  // blockSize must not be 0, or at would never advance. Empty data gives just the end marker.
  for (size_t at = 0; at < data.size(); at += blockSize) {
    const size_t end = std::min(data.size(), at + blockSize);
    switch (kind) {
      case LzfseBlockKind::Stored: b.Stored(data.subspan(at, end - at)); break;
      case LzfseBlockKind::Lzvn: b.Lzvn(matcher.Parse(at, end, kLzvnMaxDistance)); break;
      case LzfseBlockKind::V1: b.Fse(matcher.Parse(at, end, kLzfseMaxDistance), {1, 0}); break;
      case LzfseBlockKind::V2: b.Fse(matcher.Parse(at, end, kLzfseMaxDistance), {2, 0}); break;
    }
  }
  b.End();
  return b.bytes;
}
