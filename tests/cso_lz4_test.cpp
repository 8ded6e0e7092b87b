// The LZ4 relatives of CSO: the LZ4 block codec, ZSO files and CSO version 2
// through the one reader, with the bounds of every block and the damaged
// blocks a file may hold; the engine's zso row.
#include <algorithm>
#include <cstring>

#include "codec/codec.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/compressed/cso_reader.h"
#include "support/cso_encoder.h"
#include "support/handler_run.h"

namespace {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kFlag = 0x80000000u;

// An LZ4 block by hand: literals, then a match of matchLength bytes at
// distance back (none when matchLength is 0), then the final literals. The
// counts past 15 take their extra bytes, as the format writes them.
void AppendCount(Bytes& b, size_t extra) {
  for (; extra >= 255; extra -= 255) b.push_back(255);
  b.push_back(static_cast<uint8_t>(extra));
}
Bytes HandLz4(const Bytes& literals, uint16_t distance, size_t matchLength, const Bytes& tail) {
  Bytes b;
  const size_t lit = literals.size();
  const size_t match = matchLength >= 4 ? matchLength - 4 : 0;
  b.push_back(static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4 | std::min<size_t>(match, 15)));
  if (lit >= 15) AppendCount(b, lit - 15);
  Append(b, literals);
  b.push_back(static_cast<uint8_t>(distance));
  b.push_back(static_cast<uint8_t>(distance >> 8));
  if (match >= 15) AppendCount(b, match - 15);
  b.push_back(static_cast<uint8_t>(std::min<size_t>(tail.size(), 15) << 4));
  if (tail.size() >= 15) AppendCount(b, tail.size() - 15);
  Append(b, tail);
  return b;
}

// What HandLz4 decodes to.
Bytes HandLz4Output(const Bytes& literals, uint16_t distance, size_t matchLength, const Bytes& tail) {
  Bytes out = literals;
  for (size_t k = 0; k < matchLength; ++k) out.push_back(out[out.size() - distance]);
  Append(out, tail);
  return out;
}

struct Decoded {
  DecodeResult result;
  Bytes out;  // the bytes produced
};

Decoded DecodeLz4Block(const Bytes& in, size_t room) {
  CodecContextPtr context = NewCodecContext();
  Decoded d;
  d.out.assign(room, 0xEE);
  d.result = Decode(*context, CodecKind::Lz4, in, d.out);
  d.out.resize(d.result.produced);
  return d;
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// block followed by count bytes of alignment padding.
Bytes Padded(Bytes block, size_t count) {
  block.insert(block.end(), count, 0xA5);
  return block;
}

// ---------------------------------------------------------------------------
// The codec.

TEST(Lz4Codec, StatusAndPartialOutputOfEachKindOfBlock) {
  const Bytes text = TextBytes(kBlock, 3);
  const Bytes sound = Lz4Block(text);
  const Bytes literals = RandomBytes(40, 4), tail = RandomBytes(8, 5);
  const Bytes hand = HandLz4(literals, 3, 30, tail);
  const Bytes handOut = HandLz4Output(literals, 3, 30, tail);
  // A match too close to the end: the twelve bytes before the end are
  // never the start of a match, the last five never part of one.
  const Bytes lateMatch = HandLz4(RandomBytes(8, 6), 4, 8, {});
  struct Case {
    const char* name;
    Bytes in;
    size_t room;
    DecodeStatus status;
    Bytes produced;  // the bytes at the front of out, also on failure
  };
  const Case cases[] = {
      {"a sound block filling its room", sound, kBlock, DecodeStatus::Ok, text},
      {"a sound block, room to spare", sound, 2 * kBlock, DecodeStatus::Ok, text},
      {"high compression, a block of zeros", Lz4Block(Bytes(kBlock, 0), 12), kBlock, DecodeStatus::Ok,
       Bytes(kBlock, 0)},
      {"a match that overlaps what it copies", hand, handOut.size(), DecodeStatus::Ok, handOut},
      // A block liblz4 refuses is walked again, copying: its overlapping
      // match as well, before the cut.
      {"an overlapping match, then cut",
       Prefix(HandLz4(literals, 1, 8, tail), HandLz4(literals, 1, 8, tail).size() - 1), kBlock, DecodeStatus::TooShort,
       HandLz4Output(literals, 1, 8, {})},
      {"literals alone, a token of no literals", Bytes{0x00}, 0, DecodeStatus::Ok, {}},
      {"padding after a block that fills its room", Padded(sound, 7), kBlock, DecodeStatus::Ok, text},
      {"no room for the match", hand, literals.size() + 10, DecodeStatus::TooLong, literals},
      {"no room for the final literals", hand, handOut.size() - 1, DecodeStatus::TooLong,
       Prefix(handOut, literals.size() + 30)},
      {"empty input", {}, kBlock, DecodeStatus::TooShort, {}},
      {"cut inside the final literals", Prefix(hand, hand.size() - 1), kBlock, DecodeStatus::TooShort,
       Prefix(handOut, literals.size() + 30)},
      {"cut inside the distance", Prefix(hand, 1 + 2 + literals.size() + 1), kBlock, DecodeStatus::TooShort, literals},
      {"cut inside a length's extra bytes", Prefix(hand, 2), kBlock, DecodeStatus::TooShort, {}},
      {"ends after a match, without final literals", Prefix(hand, hand.size() - tail.size() - 1), kBlock,
       DecodeStatus::TooShort, Prefix(handOut, literals.size() + 30)},
      {"distance 0", HandLz4(literals, 0, 8, tail), kBlock, DecodeStatus::Corrupt, literals},
      {"distance before the start", HandLz4(literals, 41, 8, tail), kBlock, DecodeStatus::Corrupt, literals},
      {"a match in the last bytes", lateMatch, 16, DecodeStatus::Corrupt, HandLz4Output(RandomBytes(8, 6), 4, 8, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = DecodeLz4Block(c.in, c.room);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.out, c.produced);
  }
}

// ---------------------------------------------------------------------------
// ZSO and CSO version 2 files.

class CsoLz4Files : public ScratchTest {};

HandlerRun RunZso(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertZso, "disc.zso", file, setup);
}
HandlerRun RunCso(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertCso, "disc.cso", file, setup);
}
HandlerRun RunFlavor(CsoFlavor flavor, const Bytes& file, HandlerSetup setup = {}) {
  return flavor == CsoFlavor::Zso ? RunZso(file, setup) : RunCso(file, setup);
}

// Text, random (stored) and zero blocks, cut so that blocks of every kind
// and a short tail appear.
Bytes MixedImage(size_t size, uint32_t seed) {
  Bytes image;
  for (uint32_t k = 0; image.size() < size; ++k)
    Append(image, k % 3 == 0 ? TextBytes(3000, seed + k) : k % 3 == 1 ? RandomBytes(5000, seed + k) : Bytes(5000, 0));
  image.resize(size);
  return image;
}

Bytes Contents(const std::vector<CsoFixtureBlock>& blocks) {
  Bytes image;
  for (const CsoFixtureBlock& block : blocks) Append(image, block.data);
  return image;
}

TEST_F(CsoLz4Files, ReadBackEveryLayout) {
  struct Case {
    const char* name;
    CsoFlavor flavor;
    size_t size;
    CsoLayout layout;
  };
  const Case cases[] = {
      {"ZSO", CsoFlavor::Zso, 20 * kBlock, {.flavor = CsoFlavor::Zso}},
      {"ZSO with a short last block", CsoFlavor::Zso, 20 * kBlock + 700, {.flavor = CsoFlavor::Zso}},
      {"ZSO, align 3, junk padding",
       CsoFlavor::Zso,
       12 * kBlock,
       {.flavor = CsoFlavor::Zso, .align = 3, .padByte = 0x5A}},
      {"ZSO of 2352-byte blocks", CsoFlavor::Zso, 9 * 2352, {.flavor = CsoFlavor::Zso, .blockSize = 2352}},
      {"CSO version 2", CsoFlavor::Cso2, 20 * kBlock, {.flavor = CsoFlavor::Cso2}},
      {"CSO version 2, short last block", CsoFlavor::Cso2, 20 * kBlock + 900, {.flavor = CsoFlavor::Cso2}},
      {"CSO version 2, 512-byte blocks", CsoFlavor::Cso2, 40 * 512, {.flavor = CsoFlavor::Cso2, .blockSize = 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = MixedImage(c.size, 7);
    CsoLayout layout = c.layout;
    layout.totalBytes = image.size();
    const std::vector<CsoFixtureBlock> blocks = Lz4BlocksOf(image, layout.blockSize, c.flavor);
    bool lz4 = false, stored = false;
    for (const CsoFixtureBlock& b : blocks) {
      lz4 |= b.kind == CsoFixtureBlock::Lz4;
      stored |= b.kind == CsoFixtureBlock::Store;
    }
    ASSERT_TRUE(lz4 && stored);  // the image exercises both
    const Bytes file = BuildCso(blocks, layout).bytes;
    for (uint32_t threads : {1u, 4u}) {
      JobState.options.threads = threads;
      const HandlerRun run = RunFlavor(c.flavor, file);
      EXPECT_EQ(run.result, RESULT_OK) << threads;
      EXPECT_EQ(run.output, image) << threads;
    }
    JobState.options.threads = 0;
  }
}

TEST_F(CsoLz4Files, EachRowRefusesTheOthersMagic) {
  const Bytes image = MixedImage(6 * kBlock, 2);
  const Bytes zso = BuildCso(Lz4BlocksOf(image, kBlock, CsoFlavor::Zso), {.flavor = CsoFlavor::Zso}).bytes;
  const Bytes cso = BuildCso(CsoBlocksOf(image, kBlock)).bytes;
  EXPECT_EQ(RunCso(zso).result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(RunZso(cso).result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(RunCso(zso).output.empty());
  // Without zlib a ZSO still reads: it holds no deflate block.
  ZlibAvailability noZlib(false);
  const HandlerRun run = RunZso(zso);
  EXPECT_EQ(run.result, RESULT_OK);
  EXPECT_EQ(run.output, image);
}

// A version 2 header needs both fields: version 2 alone, or a header size
// of 24 alone, leaves bit 31 the stored flag.
TEST_F(CsoLz4Files, VersionTwoNeedsItsHeaderSize) {
  const Bytes raw = RandomBytes(kBlock, 9);  // stored, bit 31 set
  const Bytes text = TextBytes(kBlock, 10);
  std::vector<CsoFixtureBlock> blocks = {{raw, CsoFixtureBlock::Store}, {text, CsoFixtureBlock::Deflate}};
  for (const CsoLayout layout : {CsoLayout{.headerSize = 24, .version = 1}, CsoLayout{.headerSize = 0, .version = 2}}) {
    const HandlerRun run = RunCso(BuildCso(blocks, layout).bytes);
    EXPECT_EQ(run.result, RESULT_OK);
    EXPECT_EQ(run.output, Contents(blocks));
  }
  // As version 2, the same stored block still reads as stored: its length
  // is a whole block, whatever bit 31 says.
  const HandlerRun run = RunCso(BuildCso(blocks, {.flavor = CsoFlavor::Cso2}).bytes);
  EXPECT_EQ(run.result, RESULT_OK);
  EXPECT_EQ(run.output, Contents(blocks));
}

// At exactly the block size a version 2 block is stored, one byte shorter
// it is LZ4 (bit 31) or deflate; a ZSO block's length says nothing, its bit
// 31 alone marks it stored.
TEST_F(CsoLz4Files, StoredOrCompressedAtExactlyTheBlockSize) {
  // LZ4 blocks of 2047 and 2048 bytes that decode to a whole block.
  const Bytes head = RandomBytes(2030, 11), tail = RandomBytes(5, 12);
  const Bytes lz4Short = HandLz4(head, 1, 13, tail);
  const Bytes lz4Whole = HandLz4(Prefix(RandomBytes(2031, 11), 2031), 1, 12, tail);
  ASSERT_EQ(lz4Short.size(), kBlock - 1);
  ASSERT_EQ(lz4Whole.size(), kBlock);
  const Bytes shortOut = HandLz4Output(head, 1, 13, tail);
  const Bytes wholeOut = HandLz4Output(Prefix(RandomBytes(2031, 11), 2031), 1, 12, tail);
  ASSERT_EQ(shortOut.size(), kBlock);
  ASSERT_EQ(wholeOut.size(), kBlock);
  const Bytes text = TextBytes(kBlock, 13);
  struct Case {
    const char* name;
    CsoFlavor flavor;
    CsoFixtureBlock block;
    Bytes image;  // what the block reads as
  };
  const Case cases[] = {
      {"v2: bit 31, one byte short of a block: LZ4", CsoFlavor::Cso2, {lz4Short, CsoFixtureBlock::Raw, 1}, shortOut},
      {"v2: bit 31, a whole block: stored", CsoFlavor::Cso2, {lz4Whole, CsoFixtureBlock::Raw, 1}, lz4Whole},
      {"v2: no bit 31, a whole block: stored", CsoFlavor::Cso2, {lz4Whole, CsoFixtureBlock::Raw, 0}, lz4Whole},
      {"v2: no bit 31, shorter: deflate", CsoFlavor::Cso2, {RawDeflate(text, 9), CsoFixtureBlock::Raw, 0}, text},
      {"ZSO: a whole block without bit 31: LZ4", CsoFlavor::Zso, {lz4Whole, CsoFixtureBlock::Raw, 0}, wholeOut},
      {"ZSO: bit 31, a whole block: stored", CsoFlavor::Zso, {lz4Whole, CsoFixtureBlock::Raw, 1}, lz4Whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CsoFixtureBlock last{text, c.flavor == CsoFlavor::Zso ? CsoFixtureBlock::Lz4 : CsoFixtureBlock::Deflate};
    const HandlerRun run = RunFlavor(c.flavor, BuildCso({c.block, last}, {.flavor = c.flavor}).bytes);
    EXPECT_EQ(run.result, RESULT_OK);
    Bytes want = c.image;
    Append(want, text);
    EXPECT_EQ(run.output, want);
  }
}

// A damaged LZ4 block ends the conversion as a failed compression stream
// (212, "z.library error"), or, when it holds more than a block, as a
// damaged block, with the blocks before it in the output.
TEST_F(CsoLz4Files, DamagedLz4BlocksStopAtTheBlock) {
  const Bytes first = TextBytes(kBlock, 21), second = TextBytes(kBlock, 22), third = TextBytes(kBlock, 23);
  const Bytes sound = Lz4Block(second);
  struct Case {
    const char* name;
    Bytes block;
    int32_t messageId = MSG_ZLIB_ERROR;
  };
  const Case cases[] = {
      {"corrupt: a distance before the start", HandLz4(RandomBytes(20, 1), 500, 40, RandomBytes(10, 2))},
      {"corrupt: distance 0", HandLz4(RandomBytes(20, 1), 0, 40, RandomBytes(10, 2))},
      {"too long: a block and a byte", HandLz4(RandomBytes(2000, 3), 1, 44, RandomBytes(5, 4)), MSG_DAMAGED_BLOCK},
      {"too short: cut before its end", Prefix(sound, sound.size() - 3)},
      {"too short: no final literals", Prefix(HandLz4(RandomBytes(20, 1), 4, 40, {}), 20 + 3)},
  };
  for (CsoFlavor flavor : {CsoFlavor::Zso, CsoFlavor::Cso2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(flavor == CsoFlavor::Zso ? "ZSO, " : "v2, ") + c.name);
      ASSERT_LT(c.block.size(), kBlock);
      const std::vector<CsoFixtureBlock> blocks = {{first, CsoFixtureBlock::Lz4},
                                                   {c.block, CsoFixtureBlock::RawLz4},
                                                   {third, CsoFixtureBlock::Lz4}};
      for (uint32_t threads : {1u, 3u}) {
        JobState.options.threads = threads;
        const HandlerRun run = RunFlavor(flavor, BuildCso(blocks, {.flavor = flavor}).bytes);
        EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
        EXPECT_EQ(run.messageId, c.messageId);
        EXPECT_EQ(run.output, first);
      }
      JobState.options.threads = 0;
    }
  }
}

// The reader's bounds are the same for every rule: a compressed block no
// longer than twice the block, entries that do not run backwards, a stored
// block not overlapping the next.
TEST_F(CsoLz4Files, BlockBoundsUnderEachRule) {
  struct Case {
    const char* name;
    CsoBlockRules rules;
    uint32_t entry, next;
    uint64_t totalBytes;
    bool ok;
    uint32_t length;
    CodecKind kind;
  };
  constexpr uint64_t kTwo = 2 * kBlock;
  const Case cases[] = {
      {"ZSO: LZ4", CsoBlockRules::Lz4, 100, 600, kTwo, true, 500, CodecKind::Lz4},
      {"ZSO: LZ4 of twice the block", CsoBlockRules::Lz4, 100, 100 + 4096, kTwo, true, 4096, CodecKind::Lz4},
      {"ZSO: LZ4 past twice the block", CsoBlockRules::Lz4, 100, 100 + 4097, kTwo, false, 0, CodecKind::Lz4},
      {"ZSO: stored", CsoBlockRules::Lz4, kFlag | 100, 100 + kBlock, kTwo, true, kBlock, CodecKind::Stored},
      {"ZSO: stored overlapping the next", CsoBlockRules::Lz4, kFlag | 100, 100 + kBlock - 1, kTwo, false, 0,
       CodecKind::Stored},
      {"ZSO: next entry smaller", CsoBlockRules::Lz4, 200, 199, kTwo, false, 0, CodecKind::Lz4},
      {"v2: bit 31, shorter than a block", CsoBlockRules::Mixed, kFlag | 100, 100 + kBlock - 1, kTwo, true, kBlock - 1,
       CodecKind::Lz4},
      {"v2: deflate, shorter than a block", CsoBlockRules::Mixed, 100, 100 + 10, kTwo, true, 10, CodecKind::RawDeflate},
      {"v2: a whole block is stored", CsoBlockRules::Mixed, kFlag | 100, 100 + kBlock, kTwo, true, kBlock,
       CodecKind::Stored},
      {"v2: more than a block is stored, read as one", CsoBlockRules::Mixed, 100, 100 + 3 * kBlock, kTwo, true, kBlock,
       CodecKind::Stored},
      {"v2: a stored short last block, padded", CsoBlockRules::Mixed, 100, 100 + kBlock, 700, true, 700,
       CodecKind::Stored},
      {"v2: next entry smaller", CsoBlockRules::Mixed, kFlag | 200, 199, kTwo, false, 0, CodecKind::Lz4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t index[2] = {c.entry, c.next};
    const CsoGeometry geometry{c.totalBytes, kBlock, 0, 1, c.rules};
    CsoBlockSpan span{};
    ASSERT_EQ(LocateCsoBlock(index, 0, geometry, &span), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(span.position, 100u);
    EXPECT_EQ(span.length, c.length);
    EXPECT_EQ(span.kind, c.kind);
    EXPECT_EQ(span.stored, c.kind == CodecKind::Stored);
  }
}

TEST_F(CsoLz4Files, EveryAllocationFailureEndsIn103) {
  const Bytes image = MixedImage(10 * kBlock, 5);
  const Bytes zso = BuildCso(Lz4BlocksOf(image, kBlock, CsoFlavor::Zso), {.flavor = CsoFlavor::Zso}).bytes;
  const int64_t total = ForEachAllocationFailure(ConvertZso, "disc.zso", zso, [](int64_t index, const HandlerRun& run) {
    EXPECT_EQ(run.result, ERROR_NO_FREE_STORE) << index;
    EXPECT_EQ(run.messageId, 0) << index;
    EXPECT_TRUE(run.output.empty()) << index;
  });
  EXPECT_GT(total, 0);
}

// ---------------------------------------------------------------------------
// Through the engine.

class ZsoEngine : public ScratchTest {};

TEST_F(ZsoEngine, ConvertsDescribesAndRefusesByMagic) {
  const Bytes image = MixedImage(9 * kBlock + 300, 31);
  CsoLayout layout{.flavor = CsoFlavor::Zso};
  layout.totalBytes = image.size();
  const Bytes zso = BuildCso(Lz4BlocksOf(image, kBlock, CsoFlavor::Zso), layout).bytes;
  WriteFile(Path("game.zso"), zso);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, Path("game.zso").c_str()));
  EXPECT_EQ(ReadFile(Path("game.iso")), image);

  ImageFacts facts;
  ASSERT_EQ(DescribeImage(Path("game.zso").c_str(), facts), RESULT_OK);
  EXPECT_EQ(facts.format, "zso");
  EXPECT_EQ(facts.compression, "lz4, stored");
  EXPECT_EQ(facts.blocks, 10u);
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(image.size()));

  // A version 2 CSO says which kinds it holds.
  CsoLayout two{.flavor = CsoFlavor::Cso2};
  two.totalBytes = image.size();
  const Bytes cso2 = BuildCso(Lz4BlocksOf(image, kBlock, CsoFlavor::Cso2), two).bytes;
  WriteFile(Path("two.cso"), cso2);
  ASSERT_EQ(DescribeImage(Path("two.cso").c_str(), facts), RESULT_OK);
  EXPECT_EQ(facts.version, "2");
  EXPECT_EQ(facts.compression, "deflate, lz4, stored");

  // A ZSO under a CSO's name is refused for what it is.
  WriteFile(Path("wrong.cso"), zso);
  EXPECT_FALSE(ConvertImage(&shell, Path("wrong.cso").c_str()));
  ASSERT_NE(JobState.looksLike, nullptr);
  EXPECT_STREQ(JobState.looksLike, "zso");
}

}  // namespace
