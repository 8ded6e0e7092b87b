// The LZFSE stream decoder against the tests' own encoders: every block kind
// and LZVN op class decodes to the bytes encoded, and damaged streams end in
// a status, never a read or write outside the buffers (the sanitizer build
// runs these on buffers of the exact size).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "codec/codec.h"
#include "codec/lzfse.h"
#include "platform/endian.h"
#include "support/lzfse_encoder.h"
#include "support/support.h"

namespace {

struct Decoded {
  DecodeResult result;
  Bytes out;
};

// Decodes a copy of stream of exactly its size into exactly size bytes.
Decoded Decode(const Bytes& stream, size_t size) {
  Decoded d;
  d.out.assign(size, 0xA5);
  const Bytes in(stream.begin(), stream.end());
  d.result = DecodeLzfse(in, d.out);
  return d;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Short periods: matches that overlap their own output.
Bytes Periodic(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>('a' + i % (1 + i / 4096 % 7)));
  return b;
}

LzSequence LiteralsOnly(const Bytes& data) { return {data, {{static_cast<uint32_t>(data.size()), 0, 0}}}; }

// ---------------------------------------------------------------------------
// Round trips

struct RoundTrip {
  const char* name;
  Bytes data;
  LzfseBlockKind kind;
  size_t blockSize;
};

TEST(LzfseTest, EncodedStreamsDecodeToTheirBytes) {
  const Bytes mixed = Concat(Concat(TextBytes(60000, 1), RandomBytes(30000, 2)), Concat(Zeros(50000), Periodic(40000)));
  // A random run seen again past 64 KiB: FSE distances beyond LZVN's reach,
  // back into earlier blocks.
  const Bytes random = RandomBytes(70000, 3);
  const Bytes far = Concat(random, random);
  const RoundTrip cases[] = {
      {"empty", {}, LzfseBlockKind::V2, 65536},
      {"one byte", {7}, LzfseBlockKind::V2, 65536},
      {"mixed stored", mixed, LzfseBlockKind::Stored, 65536},
      {"mixed lzvn", mixed, LzfseBlockKind::Lzvn, 65536},
      {"mixed lzvn small blocks", mixed, LzfseBlockKind::Lzvn, 1000},
      {"mixed v1", mixed, LzfseBlockKind::V1, 65536},
      {"mixed v2", mixed, LzfseBlockKind::V2, 65536},
      {"mixed v2 small blocks", mixed, LzfseBlockKind::V2, 777},
      {"zeros v2", Zeros(300000), LzfseBlockKind::V2, 65536},
      {"zeros lzvn", Zeros(300000), LzfseBlockKind::Lzvn, 300000},
      {"random v2", RandomBytes(100000, 4), LzfseBlockKind::V2, 65536},
      {"periodic v1", Periodic(100000), LzfseBlockKind::V1, 65536},
      {"far v2", far, LzfseBlockKind::V2, 32768},
      {"far v1", far, LzfseBlockKind::V1, 32768},
      {"far lzvn", far, LzfseBlockKind::Lzvn, 32768},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = EncodeLzfse(c.data, c.kind, c.blockSize);
    const Decoded d = Decode(stream, c.data.size());
    EXPECT_EQ(d.result.status, DecodeStatus::Ok);
    EXPECT_EQ(d.result.produced, c.data.size());
    EXPECT_TRUE(d.out == c.data);
  }
}

TEST(LzfseTest, BlocksOfEveryKindShareOneHistory) {
  // Stored, LZVN, bvx1 and bvx2 blocks in one stream, each parsed against
  // all the output before it, and literal-only FSE blocks between them.
  const Bytes text = TextBytes(40000, 9);
  const Bytes data = Concat(Concat(text, text), Concat(RandomBytes(3000, 10), text));
  LzfseStreamBuilder b;
  size_t reachBack = 0;
  auto parsed = [&](size_t start, size_t end, uint32_t maxDistance) {
    LzSequence s = ParseLz(data, start, end, maxDistance);
    size_t at = start;
    for (const LzCommand& c : s.commands) {
      at += c.literals;
      if (c.match > 0 && c.distance > at - start) ++reachBack;
      at += c.match;
    }
    return s;
  };
  b.Stored(std::span(data).first(20000));
  b.Lzvn(parsed(20000, 45000, kLzvnMaxDistance), true);
  b.Fse(parsed(45000, 70000, kLzfseMaxDistance), {1, 0});
  b.Fse(LiteralsOnly(Bytes(data.begin() + 70000, data.begin() + 71000)), {1, 0});
  b.Fse(parsed(71000, 83000, kLzfseMaxDistance), {2, 0});
  b.Fse(LiteralsOnly(Bytes(data.begin() + 83000, data.begin() + 83003)), {2, 0});
  b.Fse(parsed(83003, data.size(), kLzfseMaxDistance), {2, 0});
  b.End();
  ASSERT_TRUE(b.expected == data);
  EXPECT_GT(reachBack, 0u);  // the fixture does reach into earlier blocks
  const Decoded d = Decode(b.bytes, data.size());
  EXPECT_EQ(d.result.status, DecodeStatus::Ok);
  EXPECT_TRUE(d.out == data);
}

// Commands chosen so the LZVN encoder writes every op class; the comment
// on each names the op it becomes.
LzSequence EveryLzvnOp() {
  LzSequence s;
  s.literals = RandomBytes(40, 11);
  s.commands = {
      {20, 0, 0},     // lrg_l (E0): 20 literals
      {5, 0, 0},      // sml_l (E5)
      {1, 5, 3},      // sml_d with one literal
      {2, 5, 3},      // pre_d with two literals
      {0, 7, 3},      // sml_m: 7 at the previous distance
      {0, 40, 20},    // med_d (34), then sml_m (6)
      {0, 300, 5},    // med_d (34), then lrg_m (F0) 266
      {0, 20000, 1},  // sml_d (10), then lrg_m runs: a byte repeated
      {3, 4, 17000},  // lrg_d with three literals
      {3, 4, 2000},   // med_d with three literals
      {0, 10, 1500},  // sml_d with the largest 3-bit distance prefix
      {6, 0, 0},      // trailing literals, then the end op
  };
  return s;
}

TEST(LzfseTest, EveryLzvnOpClassDecodes) {
  LzfseStreamBuilder b;
  b.Lzvn(EveryLzvnOp(), true);
  // A second block whose first match reaches into the first block.
  LzSequence next;
  next.literals = {1, 2, 3};
  next.commands = {{3, 30, 17003}, {0, 5, 1}};
  b.Lzvn(next);
  b.End();
  const Decoded d = Decode(b.bytes, b.expected.size());
  EXPECT_EQ(d.result.status, DecodeStatus::Ok);
  EXPECT_EQ(d.result.produced, b.expected.size());
  EXPECT_TRUE(d.out == b.expected);
}

TEST(LzfseTest, FseTriplesSplitAndRepeatDistances) {
  // Literal runs past 315 and matches past 2359 are split into several
  // triples; a repeated distance is sent as D = 0.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    LzSequence s;
    s.literals = RandomBytes(1200, 12);
    s.commands = {{1000, 5000, 7}, {100, 9, 7}, {100, 3000, 250000 - 1}, {0, 0, 0}};
    LzfseStreamBuilder b;
    b.Stored(RandomBytes(250000, 13));
    b.Fse(s, {version, 0});
    b.End();
    const Decoded d = Decode(b.bytes, b.expected.size());
    EXPECT_EQ(d.result.status, DecodeStatus::Ok);
    EXPECT_TRUE(d.out == b.expected);
  }
}

// ---------------------------------------------------------------------------
// Hostile streams

// A small stream of every block kind: 5 blocks and the end.
LzfseStreamBuilder SmallStream() {
  const Bytes data = Concat(TextBytes(3000, 21), TextBytes(3000, 22));
  LzfseStreamBuilder b;
  b.Stored(std::span(data).first(100));
  b.Lzvn(ParseLz(data, 100, 1500, kLzvnMaxDistance));
  b.Fse(ParseLz(data, 1500, 3000, kLzfseMaxDistance), {1, 0});
  b.Fse(ParseLz(data, 3000, 4500, kLzfseMaxDistance), {2, 0});
  b.Lzvn(ParseLz(data, 4500, data.size(), kLzvnMaxDistance));
  b.End();
  return b;
}

TEST(LzfseTest, EveryCutOfAStreamIsTooShort) {
  const LzfseStreamBuilder b = SmallStream();
  ASSERT_EQ(Decode(b.bytes, b.expected.size()).result.status, DecodeStatus::Ok);
  for (size_t n = 0; n < b.bytes.size(); ++n) {
    const Decoded d = Decode(Bytes(b.bytes.begin(), b.bytes.begin() + n), b.expected.size());
    ASSERT_EQ(d.result.status, DecodeStatus::TooShort) << n;
    ASSERT_LE(d.result.produced, b.expected.size());
    // What was written is the stream's true output, in order.
    ASSERT_EQ(std::memcmp(d.out.data(), b.expected.data(), d.result.produced), 0) << n;
  }
}

// Offsets of the bvx1 header fields.
constexpr size_t kV1Raw = 4, kV1Literals = 12, kV1Matches = 16, kV1LmdPayload = 24, kV1LiteralBits = 28,
                 kV1LiteralState = 32, kV1LmdBits = 40, kV1LState = 44, kV1DState = 48, kV1Freq = 50;
constexpr size_t kFreqL = 0, kFreqD = 40, kFreqLiteral = 104;

void Put32At(Bytes& s, size_t at, uint32_t v) { PutLe32(s.data() + at, v); }
void Put16At(Bytes& s, size_t at, uint16_t v) { PutLe16(s.data() + at, v); }
void Add32At(Bytes& s, size_t at, int32_t delta) { PutLe32(s.data() + at, Le32(s.data() + at) + delta); }

// Sets bits [shift, shift + width) of the bvx2 header word at 8 + 8 * word.
void PutV2Field(Bytes& s, size_t block, int word, int shift, int width, uint64_t value) {
  uint8_t* p = s.data() + block + 8 + 8 * word;
  const uint64_t mask = ((1ull << width) - 1) << shift;
  PutLe64(p, (Le64(p) & ~mask) | (value << shift & mask));
}
uint64_t V2Field(const Bytes& s, size_t block, int word, int shift, int width) {
  return Le64(s.data() + block + 8 + 8 * word) >> shift & ((1ull << width) - 1);
}

struct Hostile {
  std::string name;
  // Changes the stream (blocks are: 0 stored, 1 LZVN, 2 bvx1, 3 bvx2, 4
  // LZVN, 5 end) and the room given.
  std::function<void(Bytes& s, const std::vector<size_t>& at, size_t& room)> damage;
  DecodeStatus status;
};

TEST(LzfseTest, HostileHeadersAndCountsAreRefused) {
  const LzfseStreamBuilder base = SmallStream();
  using V = std::vector<size_t>;
  const DecodeStatus corrupt = DecodeStatus::Corrupt;
  const Hostile cases[] = {
      {"bad first magic", [](Bytes& s, const V&, size_t&) { s[3] = '3'; }, corrupt},
      {"bad magic after a block", [](Bytes& s, const V& at, size_t&) { s[at[2] + 3] = '0'; }, corrupt},
      {"byte after the end", [](Bytes& s, const V&, size_t&) { s.push_back(0); }, corrupt},
      {"second stream after the end",
       [](Bytes& s, const V&, size_t&) {
         s.insert(s.end(), {'b', 'v', 'x', '$'});
       },
       corrupt},
      {"stream shorter than the room", [](Bytes&, const V&, size_t& room) { ++room; }, corrupt},
      {"room one byte short", [](Bytes&, const V&, size_t& room) { --room; }, DecodeStatus::TooLong},
      {"stored block past the room", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[0] + 4, 0xFFFFFFFF); },
       DecodeStatus::TooLong},
      {"lzvn payload past the input", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[1] + 8, 0xFFFFFFF0); },
       DecodeStatus::TooShort},
      {"lzvn n_raw one more", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[1] + 4, 1); }, corrupt},
      {"lzvn n_raw one less", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[1] + 4, -1); }, corrupt},
      {"lzvn payload one byte short of its end op", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[1] + 8, -1); },
       corrupt},
      {"v1 n_raw one more", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[2] + kV1Raw, 1); }, corrupt},
      {"v1 n_raw one less", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[2] + kV1Raw, -1); }, corrupt},
      {"v1 literals fewer than the triples take",
       [](Bytes& s, const V& at, size_t&) { Add32At(s, at[2] + kV1Literals, -5); }, corrupt},
      {"v1 literals past the limit", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1Literals, 40001); },
       corrupt},
      {"v1 triples past the limit", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1Matches, 10001); },
       corrupt},
      {"v1 one triple fewer", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[2] + kV1Matches, -1); }, corrupt},
      {"v1 l/m/d payload past the input",
       [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1LmdPayload, 0xFFFFFFF0); }, DecodeStatus::TooShort},
      {"v1 literal bits above 0", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1LiteralBits, 1); },
       corrupt},
      {"v1 literal bits below -7",
       [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1LiteralBits, static_cast<uint32_t>(-8)); }, corrupt},
      {"v1 l/m/d bits above 0", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[2] + kV1LmdBits, 1); }, corrupt},
      {"v1 literal state past 1023",
       [](Bytes& s, const V& at, size_t&) { Put16At(s, at[2] + kV1LiteralState + 6, 1024); }, corrupt},
      {"v1 l state past 63", [](Bytes& s, const V& at, size_t&) { Put16At(s, at[2] + kV1LState, 64); }, corrupt},
      {"v1 d state past 255", [](Bytes& s, const V& at, size_t&) { Put16At(s, at[2] + kV1DState, 256); }, corrupt},
      {"v1 l frequencies sum past 64",
       [](Bytes& s, const V& at, size_t&) {
         const size_t f = at[2] + kV1Freq + 2 * kFreqL;
         Put16At(s, f, static_cast<uint16_t>(Le16(s.data() + f) + 64));
       },
       corrupt},
      {"v1 d frequencies sum past 256",
       [](Bytes& s, const V& at, size_t&) { Put16At(s, at[2] + kV1Freq + 2 * (kFreqD + 63), 257); }, corrupt},
      {"v1 literal table empty, literals to decode",
       [](Bytes& s, const V& at, size_t&) {
         for (size_t i = 0; i < 256; ++i) Put16At(s, at[2] + kV1Freq + 2 * (kFreqLiteral + i), 0);
       },
       corrupt},
      {"v1 l table empty, triples to decode",
       [](Bytes& s, const V& at, size_t&) {
         for (size_t i = 0; i < 20; ++i) Put16At(s, at[2] + kV1Freq + 2 * (kFreqL + i), 0);
       },
       corrupt},
      {"v1 padding bit above the literals set",
       [](Bytes& s, const V& at, size_t&) {
         // The literal payload's last byte, its top bit (literal bits < 0).
         const size_t end = at[2] + 772 + Le32(s.data() + at[2] + 20);
         s[end - 1] |= 0x80;
       },
       corrupt},
      {"v2 n_raw one more", [](Bytes& s, const V& at, size_t&) { Add32At(s, at[3] + 4, 1); }, corrupt},
      {"v2 literals fewer than the triples take",
       [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 0, 0, 20, V2Field(s, at[3], 0, 0, 20) - 5); },
       corrupt},
      {"v2 literals past the limit", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 0, 0, 20, 40001); },
       corrupt},
      {"v2 l state past 63", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 32, 10, 64); }, corrupt},
      {"v2 m state past 63", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 42, 10, 1023); }, corrupt},
      {"v2 d state past 255", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 52, 10, 256); }, corrupt},
      {"v2 header size below 32", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 0, 32, 31); }, corrupt},
      {"v2 header size past 662", [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 0, 32, 663); }, corrupt},
      {"v2 header one byte longer than its codes",
       [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 0, 32, V2Field(s, at[3], 2, 0, 32) + 1); },
       corrupt},
      {"v2 header of fixed fields only, literals to decode",
       [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 2, 0, 32, 32); }, corrupt},
      {"v2 l/m/d payload past the input",
       [](Bytes& s, const V& at, size_t&) { PutV2Field(s, at[3], 1, 40, 20, 0xFFFFF); }, DecodeStatus::TooShort},
      {"v2 block past the room", [](Bytes& s, const V& at, size_t&) { Put32At(s, at[3] + 4, 0x7FFFFFFF); },
       DecodeStatus::TooLong},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes s = base.bytes;
    size_t room = base.expected.size();
    c.damage(s, base.blockStarts, room);
    const Decoded d = Decode(s, room);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_LE(d.result.produced, room);
  }
  // The padding case above relies on the literals not filling their top byte.
  EXPECT_LT(static_cast<int32_t>(Le32(base.bytes.data() + base.blockStarts[2] + kV1LiteralBits)), 0);
}

TEST(LzfseTest, FrequencyTablesPastTheirStatesAreRefused) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    LzfseStreamBuilder b;
    b.Fse(ParseLz(TextBytes(2000, 31), 0, 2000, kLzfseMaxDistance), {version, 1});
    b.End();
    EXPECT_EQ(Decode(b.bytes, b.expected.size()).result.status, DecodeStatus::Corrupt);
  }
}

TEST(LzfseTest, ImpossibleDistancesAreRefusedBeforeAnyOutput) {
  struct Case {
    const char* name;
    LzSequence first;  // a block at the start of the stream
    bool lzvn;
    size_t produced;  // what the ops before the fault wrote
  };
  const Bytes abcd = {'a', 'b', 'c', 'd'};
  const Case cases[] = {
      {"fse distance past the output", {abcd, {{4, 4, 5}}}, false, 0},
      {"fse distance unset", {abcd, {{4, 4, 0}}}, false, 0},
      // The LZVN encoder sends the first literal in an op of its own, and
      // the match op carries the other three.
      {"lzvn distance past the output", {abcd, {{4, 4, 5}}}, true, 1},
      {"lzvn distance 0", {abcd, {{4, 4, 0}}}, true, 1},
      {"lzvn far distance past the output", {abcd, {{4, 4, 20000}}}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LzfseStreamBuilder b;
    if (c.lzvn)
      b.Lzvn(c.first);
    else
      b.Fse(c.first, {2, 0});
    b.End();
    const Decoded d = Decode(b.bytes, 8);
    EXPECT_EQ(d.result.status, DecodeStatus::Corrupt);
    EXPECT_EQ(d.result.produced, c.produced);
  }
  // A distance the stream's earlier blocks satisfy is good; one past them
  // is not, even by a byte.
  for (uint32_t distance : {100u, 101u}) {
    LzfseStreamBuilder b;
    b.Stored(RandomBytes(96, 5));
    b.Fse({abcd, {{4, 4, distance}}}, {1, 0});
    b.End();
    const Decoded d = Decode(b.bytes, 104);
    EXPECT_EQ(d.result.status, distance == 100 ? DecodeStatus::Ok : DecodeStatus::Corrupt) << distance;
    EXPECT_EQ(d.result.produced, distance == 100 ? 104u : 96u);
  }
}

// A stream of one bvxn block with the payload given as is.
Bytes LzvnStream(const Bytes& payload, uint32_t nRaw) {
  Bytes s = {'b', 'v', 'x', 'n', 0, 0, 0, 0, 0, 0, 0, 0};
  PutLe32(s.data() + 4, nRaw);
  PutLe32(s.data() + 8, static_cast<uint32_t>(payload.size()));
  s.insert(s.end(), payload.begin(), payload.end());
  s.insert(s.end(), {'b', 'v', 'x', '$'});
  return s;
}

TEST(LzfseTest, MalformedLzvnPayloadsAreRefused) {
  const Bytes eos = {0x06, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t nRaw;
    DecodeStatus status;
  };
  const Case cases[] = {
      {"literals, a match, a match at its distance", Concat({0xE4, 'a', 'b', 'c', 'd', 0x00, 4, 0xF1}, eos), 8,
       DecodeStatus::Ok},
      {"match at the previous distance with none yet", Concat({0xE4, 'a', 'b', 'c', 'd', 0xF4}, eos), 8,
       DecodeStatus::Corrupt},
      {"long match at the previous distance with none yet", Concat({0xE4, 'a', 'b', 'c', 'd', 0xF0, 0}, eos), 20,
       DecodeStatus::Corrupt},
      {"undefined op 1E", Concat({0xE1, 'a', 0x1E}, eos), 1, DecodeStatus::Corrupt},
      {"undefined op 70", Concat({0xE1, 'a', 0x70, 1}, eos), 1, DecodeStatus::Corrupt},
      {"undefined op D0", Concat({0xE1, 'a', 0xD0, 1}, eos), 1, DecodeStatus::Corrupt},
      {"no end op", {0xE1, 'a'}, 1, DecodeStatus::Corrupt},
      {"end op cut", {0xE1, 'a', 0x06, 0, 0}, 1, DecodeStatus::Corrupt},
      {"bytes after the end op", Concat(Concat({0xE1, 'a'}, eos), {0}), 1, DecodeStatus::Corrupt},
      {"end op before n_raw", Concat({0xE1, 'a'}, eos), 2, DecodeStatus::Corrupt},
      {"literals past the payload", {0xE0, 200, 'a', 'b'}, 216, DecodeStatus::Corrupt},
      {"op cut before its distance", {0xE1, 'a', 0x07, 1}, 4, DecodeStatus::Corrupt},
      {"op cut before its length", {0xE1, 'a', 0xE0}, 1, DecodeStatus::Corrupt},
      {"match past n_raw", Concat({0xE1, 'a', 0x00, 1}, eos), 3, DecodeStatus::Corrupt},
      {"nops only", Concat({0x0E, 0x16}, eos), 0, DecodeStatus::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(LzvnStream(c.payload, c.nRaw), c.nRaw);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_LE(d.result.produced, c.nRaw);
    if (c.status == DecodeStatus::Ok && c.nRaw == 8) {
      EXPECT_TRUE(d.out == Bytes({'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
    }
  }
  // The previous distance starts unset in every block, whatever the block
  // before used.
  Bytes first = LzvnStream(Concat({0xE4, 'a', 'b', 'c', 'd', 0x00, 4, 0xF1}, eos), 8);
  first.resize(first.size() - 4);
  const Bytes two = Concat(first, LzvnStream(Concat({0xF4}, eos), 4));
  const Decoded d = Decode(two, 12);
  EXPECT_EQ(d.result.status, DecodeStatus::Corrupt);
  EXPECT_EQ(d.result.produced, 8u);
}

}  // namespace
