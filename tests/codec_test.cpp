// The codec layer: every kind of damaged deflate block gives the same status
// and the same bytes through libdeflate's path (Decode) as through zlib's
// inflate alone (DecodeWithZlib), which is what the readers used to run.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/deflate.h"
#include "platform/exec.h"
#include "support/support.h"

namespace {

const char* Name(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::Ok: return "Ok";
    case DecodeStatus::Corrupt: return "Corrupt";
    case DecodeStatus::TooLong: return "TooLong";
    case DecodeStatus::TooShort: return "TooShort";
    case DecodeStatus::NoMemory: return "NoMemory";
    case DecodeStatus::CheckFailed: return "CheckFailed";
    case DecodeStatus::WrongSize: return "WrongSize";
  }
  return "?";
}

// Deflate's bits go out from the low bit of each byte up; Huffman codes are
// sent from their top bit, every other field from its low bit.
struct BitWriter {
  Bytes bytes;
  uint32_t bits = 0;
  void Put(uint32_t value, int count) {
    for (int i = 0; i < count; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(1u << (bits % 8));
    }
  }
  void Code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) Put((code >> i) & 1, 1);
  }
};

// Pieces of one final block with the fixed codes.
struct FixedBlock {
  BitWriter w;
  FixedBlock() { w.Put(1, 1), w.Put(1, 2); }  // BFINAL, BTYPE 01
  FixedBlock& Literal(uint8_t c) {
    if (c < 144)
      w.Code(0x30 + c, 8);
    else
      w.Code(0x190 + c - 144, 9);
    return *this;
  }
  // Length 3 (symbol 257) at distance code d, for the distances 1 to 4.
  FixedBlock& Match3(uint32_t distanceCode) {
    w.Code(1, 7);
    w.Code(distanceCode, 5);
    return *this;
  }
  Bytes End() {
    w.Code(0, 7);
    return w.bytes;
  }
};

uint32_t Adler32(const Bytes& data) {
  uint32_t a = 1, b = 0;
  for (uint8_t c : data) a = (a + c) % 65521, b = (b + a) % 65521;
  return b << 16 | a;
}

// A raw block in the zlib wrapper, checked against data.
Bytes Wrapped(const Bytes& raw, const Bytes& data) {
  Bytes out(2 + raw.size());
  out[0] = 0x78;  // deflate, 32 KiB window
  out[1] = 0x01;  // the lowest level, and the check bits that make 0x7801 a multiple of 31
  std::copy(raw.begin(), raw.end(), out.begin() + 2);
  AppendBe32(out, Adler32(data));
  return out;
}

Bytes Text(size_t n) {
  Bytes b;
  std::string words = "the disc image holds sectors of user data and the table says where each block begins; ";
  for (size_t i = 0; b.size() < n; ++i) {
    for (char c : words) b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(i * 7));  // not all repeats
  }
  b.resize(n);
  return b;
}

struct Decoded {
  DecodeResult result;
  Bytes out;  // the whole room, so stray writes past produced show too
};

Decoded DecodeOne(bool zlibAlone, CodecKind kind, const Bytes& in, size_t room) {
  CodecContextPtr context = NewCodecContext();
  EXPECT_TRUE(context);
  Decoded run{{}, Bytes(room, 0xA5)};
  std::span<uint8_t> out{run.out.data(), room};
  run.result = zlibAlone ? DecodeWithZlib(*context, kind, in, out) : Decode(*context, kind, in, out);
  return run;
}

// Runs in through both paths and checks they agree: status, count, and the
// bytes produced. Returns zlib's run.
Decoded ExpectSamePaths(CodecKind kind, const Bytes& in, size_t room, const std::string& what) {
  const Decoded fast = DecodeOne(false, kind, in, room);
  const Decoded slow = DecodeOne(true, kind, in, room);
  EXPECT_EQ(Name(fast.result.status), std::string(Name(slow.result.status))) << what;
  EXPECT_EQ(fast.result.produced, slow.result.produced) << what;
  const size_t n = slow.result.produced < room ? slow.result.produced : room;
  EXPECT_TRUE(std::equal(fast.out.begin(), fast.out.begin() + static_cast<ptrdiff_t>(n), slow.out.begin())) << what;
  return slow;
}

struct Case {
  std::string what;
  CodecKind kind;
  Bytes in;
  size_t room;
  DecodeStatus status;
  Bytes produced;  // the bytes expected at the front of the room
};

std::vector<Case> DamagedBlocks() {
  const Bytes text = Text(20000);
  const Bytes raw = RawDeflate(text, 9);
  const Bytes zlib = ZlibCompress(text, 9);
  const Bytes ab = {'a', 'b'};
  std::vector<Case> cases;
  for (CodecKind kind : {CodecKind::RawDeflate, CodecKind::Zlib}) {
    const bool wrapped = kind == CodecKind::Zlib;
    const std::string k = wrapped ? "zlib: " : "raw: ";
    const Bytes& valid = wrapped ? zlib : raw;
    auto wrap = [&](const Bytes& block, const Bytes& data) { return wrapped ? Wrapped(block, data) : block; };
    cases.push_back({k + "valid", kind, valid, text.size(), DecodeStatus::Ok, text});
    cases.push_back({k + "room exactly right", kind, valid, text.size(), DecodeStatus::Ok, text});
    cases.push_back({k + "room to spare", kind, valid, text.size() + 100, DecodeStatus::Ok, text});
    cases.push_back({k + "room one byte too small", kind, valid, text.size() - 1, DecodeStatus::TooLong,
                     Bytes(text.begin(), text.end() - 1)});
    Bytes trailing = valid;
    for (int i = 0; i < 7; ++i) trailing.push_back(static_cast<uint8_t>(0xF0 + i));
    cases.push_back({k + "trailing bytes after the end", kind, trailing, text.size(), DecodeStatus::Ok, text});
    for (size_t cut : {size_t{1}, size_t{2}, valid.size() / 2, valid.size() - 4, valid.size() - 1})
      cases.push_back({k + "cut to " + std::to_string(cut) + " bytes",
                       kind,
                       Bytes(valid.begin(), valid.begin() + cut),
                       text.size(),
                       DecodeStatus::TooShort,
                       {}});
    cases.push_back({k + "empty input", kind, {}, 100, DecodeStatus::TooShort, {}});
    const Bytes nothing = wrap({0x03, 0x00}, {});
    cases.push_back({k + "empty stream, no room", kind, nothing, 0, DecodeStatus::Ok, {}});
    cases.push_back({k + "empty stream, room", kind, nothing, 10, DecodeStatus::Ok, {}});
    // A match copied from before the first byte of output.
    cases.push_back({k + "distance before the start",
                     kind,
                     wrap(FixedBlock().Match3(0).End(), {}),
                     100,
                     DecodeStatus::Corrupt,
                     {}});
    // "ab" then three bytes back at distance 2; a flipped bit in the
    // distance code makes it 4 (too far back) or 1 (valid, other bytes).
    const Bytes ababa = {'a', 'b', 'a', 'b', 'a'};
    cases.push_back({k + "match", kind, wrap(FixedBlock().Literal('a').Literal('b').Match3(1).End(), ababa), 100,
                     DecodeStatus::Ok, ababa});
    cases.push_back({k + "distance flipped too far back", kind,
                     wrap(FixedBlock().Literal('a').Literal('b').Match3(3).End(), ababa), 100, DecodeStatus::Corrupt,
                     ab});
    const Bytes abbbb = {'a', 'b', 'b', 'b', 'b'};
    cases.push_back({k + "distance flipped, still valid", kind,
                     wrap(FixedBlock().Literal('a').Literal('b').Match3(0).End(), abbbb), 100, DecodeStatus::Ok,
                     abbbb});
    // Stored block: BFINAL and BTYPE 00, then LEN and its complement NLEN.
    const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'x', 'y', 'z'};
    const Bytes xyz = {'x', 'y', 'z'};
    cases.push_back({k + "stored block", kind, wrap(stored, xyz), 3, DecodeStatus::Ok, xyz});
    Bytes badLength = stored;
    badLength[3] ^= 0x01;
    cases.push_back(
        {k + "stored block, bad length complement", kind, wrap(badLength, xyz), 3, DecodeStatus::Corrupt, {}});
    cases.push_back({k + "block type 11", kind, wrap({0x07, 0x00}, {}), 10, DecodeStatus::Corrupt, {}});
  }
  Bytes badCheck = zlib;
  badCheck.back() ^= 0x40;
  cases.push_back({"zlib: bad Adler-32", CodecKind::Zlib, badCheck, text.size(), DecodeStatus::Corrupt, text});
  Bytes badHeader = zlib;
  badHeader[1] ^= 0x01;  // the header check (FCHECK) no longer divides
  cases.push_back(
      {"zlib: flipped bit in the header check", CodecKind::Zlib, badHeader, text.size(), DecodeStatus::Corrupt, {}});
  Bytes dictionary = zlib;
  dictionary[1] = 0x20 | static_cast<uint8_t>(31 - (0x78 * 256 + 0x20) % 31);  // FDICT set, FCHECK right
  cases.push_back(
      {"zlib: asks for a preset dictionary", CodecKind::Zlib, dictionary, text.size(), DecodeStatus::Corrupt, {}});
  Bytes bigWindow = zlib;
  bigWindow[0] = 0x88;  // a 64 KiB window, which deflate does not have
  bigWindow[1] = static_cast<uint8_t>(31 - (0x88 * 256) % 31);
  cases.push_back(
      {"zlib: window size above 32 KiB", CodecKind::Zlib, bigWindow, text.size(), DecodeStatus::Corrupt, {}});
  return cases;
}

TEST(Codec, DamagedBlocksDecodeAlikeThroughBothPaths) {
  for (const Case& c : DamagedBlocks()) {
    const Decoded run = ExpectSamePaths(c.kind, c.in, c.room, c.what);
    EXPECT_EQ(Name(run.result.status), std::string(Name(c.status))) << c.what;
    if (c.status == DecodeStatus::Ok) {
      EXPECT_EQ(run.result.produced, c.produced.size()) << c.what;
    }
    ASSERT_GE(run.result.produced, c.produced.size()) << c.what;
    EXPECT_TRUE(std::equal(c.produced.begin(), c.produced.end(), run.out.begin())) << c.what;
  }
}

// A block among others in one buffer (DecodeWithSpare) ends as it does
// alone (Decode): its status, its counts, its words and its bytes, whatever
// the bytes after it are, and however much room follows. The bytes after a
// cut stream are the rest of it, which would let it decode; the room after
// a block too long for its own is room enough for all of it.
TEST(Codec, ABlockWithSpareBytesAfterItDecodesAsItDoesAlone) {
  std::vector<Case> cases = DamagedBlocks();
  const Bytes text = Text(6000);
  for (CodecKind kind : {CodecKind::RawDeflate, CodecKind::Zlib}) {
    const Bytes valid = kind == CodecKind::Zlib ? ZlibCompress(text, 6) : RawDeflate(text, 6);
    for (uint32_t bit = 0; bit < valid.size() * 8; bit += bit < 200 ? 3 : 97) {
      Bytes flipped = valid;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      cases.push_back({"flipped bit " + std::to_string(bit), kind, flipped, text.size(), DecodeStatus::Ok, {}});
    }
  }
  const Bytes zeros = RawDeflate(Bytes(2048, 0), 9);  // a few bytes: no room for a fast loop in it alone
  cases.push_back({"2048 zeros", CodecKind::RawDeflate, zeros, 2048, DecodeStatus::Ok, {}});
  cases.push_back(
      {"2048 zeros, cut", CodecKind::RawDeflate, Bytes(zeros.begin(), zeros.end() - 2), 2048, DecodeStatus::Ok, {}});
  const Bytes longText = Text(20000);
  const Bytes rawText = RawDeflate(longText, 9);
  const Bytes zlibText = ZlibCompress(longText, 9);
  int spared = 0;
  for (const Case& c : cases) {
    const Bytes& whole = c.kind == CodecKind::Zlib ? zlibText : rawText;
    // After the block: the rest of the stream it was cut from, or that
    // stream whole, then bytes no stream holds.
    Bytes buffer = c.in;
    if (c.in.size() < whole.size() && std::equal(c.in.begin(), c.in.end(), whole.begin()))
      buffer.insert(buffer.end(), whole.begin() + static_cast<ptrdiff_t>(c.in.size()), whole.end());
    else
      buffer.insert(buffer.end(), whole.begin(), whole.end());
    buffer.resize(buffer.size() + 64, 0x5A);
    for (size_t roomAfter : {size_t{0}, size_t{300}, size_t{70000}}) {
      const Decoded alone = DecodeOne(false, c.kind, c.in, c.room);
      CodecContextPtr context = NewCodecContext();
      ASSERT_TRUE(context);
      Bytes room(c.room + roomAfter, 0xA5);
      const std::span<const uint8_t> in{buffer.data(), c.in.size()};
      const DecodeResult r = DecodeWithSpare(*context, c.kind, in, buffer.size() - c.in.size(),
                                             std::span<uint8_t>(room.data(), c.room), roomAfter);
      const std::string what = c.what + ", " + std::to_string(roomAfter) + " bytes of room after";
      EXPECT_EQ(Name(r.status), std::string(Name(alone.result.status))) << what;
      EXPECT_EQ(r.produced, alone.result.produced) << what;
      EXPECT_EQ(r.consumed, alone.result.consumed) << what;
      EXPECT_EQ(std::string(r.why != nullptr ? r.why : "-"),
                std::string(alone.result.why != nullptr ? alone.result.why : "-"))
          << what;
      const auto n = static_cast<ptrdiff_t>(std::min(r.produced, c.room));
      EXPECT_TRUE(std::equal(room.begin(), room.begin() + n, alone.out.begin())) << what;
      if (alone.result.status != DecodeStatus::Ok) ++spared;
    }
  }
  EXPECT_GT(spared, 0);  // the failures were reached with spare bytes after them
}

// Every bit of a dynamic block flipped in turn, in its header (the code
// counts and the code length code) and through its Huffman data and
// trailer: whatever each flip does, both paths end alike.
TEST(Codec, FlippedBitsDecodeAlikeThroughBothPaths) {
  const Bytes text = Text(6000);
  for (CodecKind kind : {CodecKind::RawDeflate, CodecKind::Zlib}) {
    const Bytes valid = kind == CodecKind::Zlib ? ZlibCompress(text, 6) : RawDeflate(text, 6);
    int failures = 0;
    for (uint32_t bit = 0; bit < valid.size() * 8; bit += bit < 200 ? 1 : 37) {
      Bytes flipped = valid;
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const Decoded run = ExpectSamePaths(kind, flipped, text.size(), "bit " + std::to_string(bit));
      if (run.result.status != DecodeStatus::Ok) ++failures;
    }
    EXPECT_GT(failures, 0);  // the flips did reach the failure paths
  }
}

// One context decodes block after block, of either wrapper, with no history
// carried from one to the next, on both paths.
TEST(Codec, OneContextDecodesBlocksIndependently) {
  const Bytes first = Text(3000);
  Bytes second = first;
  second[0] = 'X';
  CodecContextPtr context = NewCodecContext();
  ASSERT_TRUE(context);
  for (bool zlibAlone : {false, true}) {
    for (int round = 0; round < 2; ++round) {
      for (CodecKind kind : {CodecKind::RawDeflate, CodecKind::Zlib, CodecKind::RawDeflate}) {
        const Bytes& data = round == 0 ? first : second;
        const Bytes in = kind == CodecKind::Zlib ? ZlibCompress(data) : RawDeflate(data);
        Bytes out(data.size());
        const DecodeResult r = zlibAlone ? DecodeWithZlib(*context, kind, in, out) : Decode(*context, kind, in, out);
        EXPECT_EQ(r.status, DecodeStatus::Ok);
        EXPECT_EQ(out, data);
      }
    }
  }
}

// The zstd decoder is the context's, made on the first frame and kept for
// every frame after it, a frame that fails too; each frame starts afresh.
TEST(Codec, OneZstdDecoderServesEveryFrameOfAContext) {
  const auto compress = [](const Bytes& data, int level) {
    Bytes frame(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    frame.resize(n);
    return frame;
  };
  const Bytes first = Text(5000);
  Bytes second = first;
  second[10] = 'Q';
  const Bytes good = compress(first, 3);
  Bytes damaged = compress(second, 19);
  damaged[damaged.size() / 2] ^= 0x55;
  CodecContextPtr context = NewCodecContext();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->zstd, nullptr);  // nothing made before a frame needs it
  Bytes out(first.size());
  ASSERT_EQ(Decode(*context, CodecKind::Zstd, good, out).status, DecodeStatus::Ok);
  EXPECT_EQ(out, first);
  const ZSTD_DCtx* made = context->zstd;
  ASSERT_NE(made, nullptr);
  const struct {
    const Bytes* frame;
    size_t room;
    DecodeStatus status;
    const Bytes* data;
  } frames[] = {
      {&damaged, first.size(), DecodeStatus::Corrupt, nullptr},
      {&good, first.size() - 1, DecodeStatus::TooLong, nullptr},
      {&good, first.size(), DecodeStatus::Ok, &first},
      {&good, first.size() + 9, DecodeStatus::Ok, &first},
  };
  for (const auto& f : frames) {
    Bytes room(f.room);
    const DecodeResult r = Decode(*context, CodecKind::Zstd, *f.frame, room);
    EXPECT_EQ(r.status, f.status);
    if (f.data != nullptr) {
      EXPECT_TRUE(std::equal(f.data->begin(), f.data->end(), room.begin()));
    }
    EXPECT_EQ(context->zstd, made);
  }
  ReleaseCodecState(*context);
  EXPECT_EQ(context->zstd, nullptr);
}

TEST(Codec, StoredAndZeroBlocks) {
  CodecContextPtr context = NewCodecContext();
  ASSERT_TRUE(context);
  const Bytes in = {1, 2, 3, 4};
  struct Row {
    CodecKind kind;
    size_t room;
    DecodeStatus status;
    Bytes out;
  } rows[] = {
      {CodecKind::Stored, 4, DecodeStatus::Ok, {1, 2, 3, 4}},
      {CodecKind::Stored, 6, DecodeStatus::Ok, {1, 2, 3, 4, 9, 9}},  // a short block leaves the rest
      {CodecKind::Stored, 3, DecodeStatus::TooLong, {1, 2, 3}},
      {CodecKind::Zero, 6, DecodeStatus::Ok, {0, 0, 0, 0, 0, 0}},
      {CodecKind::Zero, 0, DecodeStatus::Ok, {}},
  };
  for (const Row& row : rows) {
    Bytes out(row.room, 9);
    const DecodeResult r = Decode(*context, row.kind, in, out);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.produced, row.kind == CodecKind::Zero ? row.room : std::min(row.room, in.size()));
    EXPECT_EQ(out, row.out);
  }
}

// The decoders' memory comes from the program's allocator: it is counted
// while the context lives, returned with it, and a failed allocation is
// NoMemory on either path, after which the context still works.
TEST(Codec, DecoderMemoryComesFromTheProgramsAllocator) {
  const Bytes text = Text(4000);
  const Bytes raw = RawDeflate(text);
  Bytes bad = raw;
  bad.resize(bad.size() / 2);  // refused by libdeflate, so zlib's stream is made
  const int64_t before = LiveAllocations();
  for (int64_t failAt = 0; failAt < 4; ++failAt) {
    CodecContextPtr context = NewCodecContext();
    ASSERT_TRUE(context);
    Bytes out(text.size());
    FailAllocationAt(failAt);
    const DecodeResult r = Decode(*context, CodecKind::RawDeflate, bad, out);
    FailAllocationAt(-1);
    EXPECT_TRUE(r.status == DecodeStatus::NoMemory || r.status == DecodeStatus::TooShort) << failAt;
    if (failAt == 0) {
      EXPECT_EQ(r.status, DecodeStatus::NoMemory);  // the decompressor itself
    }
    EXPECT_EQ(Decode(*context, CodecKind::RawDeflate, raw, out).status, DecodeStatus::Ok);
    EXPECT_EQ(out, text);
    EXPECT_GT(LiveAllocations(), before);
  }
  EXPECT_EQ(LiveAllocations(), before);
  {
    CodecContextPtr context = NewCodecContext();
    ASSERT_TRUE(context);
    Bytes out(text.size());
    FailAllocationAt(0);
    EXPECT_EQ(DecodeWithZlib(*context, CodecKind::RawDeflate, raw, out).status, DecodeStatus::NoMemory);
    FailAllocationAt(-1);
    EXPECT_EQ(DecodeWithZlib(*context, CodecKind::RawDeflate, raw, out).status, DecodeStatus::Ok);
  }
  EXPECT_EQ(LiveAllocations(), before);
  FailAllocationAt(0);
  EXPECT_FALSE(NewCodecContext());
  FailAllocationAt(-1);
}

}  // namespace
