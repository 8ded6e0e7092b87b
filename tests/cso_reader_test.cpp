// The CSO reader: header variants, refusals of damaged files, stop, file and
// memory failures, and round trips through the program's own writer.
#include "formats/compressed/cso_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/compressed/cso_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/libraries.h"
#include "support/cso_encoder.h"
#include "support/handler_run.h"

namespace {

using Progress = RecordingShell::Progress;

HandlerRun RunCso(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertCso, "disc.cso", file, setup);
}

// Block k of a mixed image: text, random (stored, as deflate cannot shrink
// it) or zeros, in turn.
std::vector<CsoFixtureBlock> MixedBlocks(uint32_t count, uint32_t blockSize, uint32_t seed = 1) {
  std::vector<CsoFixtureBlock> blocks;
  for (uint32_t k = 0; k < count; ++k) {
    CsoFixtureBlock block;
    switch (k % 3) {
      case 0: block.data = TextBytes(blockSize, seed + k); break;
      case 1:
        block.data = RandomBytes(blockSize, seed + k);
        block.kind = CsoFixtureBlock::Store;
        break;
      default: block.data = Bytes(blockSize, 0); break;
    }
    blocks.push_back(block);
  }
  return blocks;
}

Bytes Contents(const std::vector<CsoFixtureBlock>& blocks) {
  Bytes image;
  for (const CsoFixtureBlock& block : blocks) Append(image, block.data);
  return image;
}

void PatchLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PatchLe64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t IndexEntry(const Bytes& b, uint32_t i) {
  return static_cast<uint32_t>(b[24 + 4 * i] | b[25 + 4 * i] << 8 | b[26 + 4 * i] << 16 | b[27 + 4 * i] << 24);
}

// A file with the index given entry by entry (host order) and data after
// it; entries are positions unless they carry the stored flag.
Bytes HandIndexedCso(uint32_t blockSize, uint64_t totalBytes, const std::vector<uint32_t>& index, const Bytes& data) {
  Bytes b = {'C', 'I', 'S', 'O'};
  AppendLe32(b, 0);
  AppendLe64(b, totalBytes);
  AppendLe32(b, blockSize);
  Append(b, {1, 0, 0, 0});
  for (uint32_t entry : index) AppendLe32(b, entry);
  Append(b, data);
  return b;
}

std::vector<Progress> EveryBlockThenFull(uint32_t n) {
  std::vector<Progress> progress;
  for (uint32_t i = 0; i < n; ++i) progress.push_back({static_cast<int32_t>(i), static_cast<int32_t>(n)});
  progress.push_back({100, 100});
  return progress;
}

// A raw deflate stream that refers back into a preset dictionary: without
// the dictionary its first match reaches before the start of the output.
Bytes RawDeflateWithDictionary(const Bytes& data, const Bytes& dictionary) {
  return DeflateWith(data, 9, -15, Z_FINISH, &dictionary);
}

// A raw deflate stream flushed but never finished: complete blocks, none of
// them the final one.
Bytes RawDeflateUnfinished(const Bytes& data) { return DeflateWith(data, 9, -15, Z_SYNC_FLUSH); }

class CsoReader : public ScratchTest {};

// ---------------------------------------------------------------------------
// Files the reader accepts.

struct VariantCase {
  const char* name;
  std::function<std::vector<CsoFixtureBlock>()> blocks;
  CsoLayout layout;
  std::function<void(Bytes&)> patch;
};

TEST_F(CsoReader, AcceptsHeaderAndLayoutVariants) {
  const VariantCase cases[] = {
      {"align 0, mixed blocks", [] { return MixedBlocks(6, 2048); }, {}, nullptr},
      {"header size 0x18, version 0", [] { return MixedBlocks(3, 2048); }, {.headerSize = 0x18, .version = 0}, nullptr},
      {"header size and version nonsense",
       [] { return MixedBlocks(3, 2048); },
       {.headerSize = 0xFFFFFFFF, .version = 2},
       nullptr},
      {"2352-byte blocks", [] { return MixedBlocks(4, 2352); }, {.blockSize = 2352}, nullptr},
      {"512-byte blocks", [] { return MixedBlocks(7, 512); }, {.blockSize = 512}, nullptr},
      {"1 MiB blocks, the largest accepted", [] { return MixedBlocks(3, 1 << 20); }, {.blockSize = 1 << 20}, nullptr},
      {"align 1, zero padding", [] { return MixedBlocks(5, 2048); }, {.align = 1}, nullptr},
      {"align 2, junk padding", [] { return MixedBlocks(5, 2048); }, {.align = 2, .padByte = 0xA5}, nullptr},
      {"align 11, junk padding", [] { return MixedBlocks(5, 2048); }, {.align = 11, .padByte = 0xFF}, nullptr},
      {"total bytes with a 100-byte tail",
       [] { return MixedBlocks(10, 2048); },
       {.totalBytes = 10 * 2048 + 100},
       nullptr},
      {"short deflated last block of 1000 bytes",
       [] {
         auto blocks = MixedBlocks(3, 2048);
         blocks.push_back({TextBytes(1000, 9), CsoFixtureBlock::Deflate});
         return blocks;
       },
       {.totalBytes = 3 * 2048 + 1000},
       nullptr},
      {"deflated block filling the whole input buffer",
       [] {
         Bytes raw = RawDeflate(TextBytes(2048, 4));
         raw.resize(2 * 2048, 0xEE);  // the stream's end, then bytes to be ignored
         return std::vector<CsoFixtureBlock>{{raw, CsoFixtureBlock::Raw}, {Bytes(2048, 0), CsoFixtureBlock::Deflate}};
       },
       {},
       nullptr},
      {"stored block with alignment bytes before the next",
       [] {
         return std::vector<CsoFixtureBlock>{{RandomBytes(2048, 3), CsoFixtureBlock::Store},
                                             {TextBytes(2048, 4), CsoFixtureBlock::Deflate}};
       },
       {.align = 4, .padByte = 0x5A},
       nullptr},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CsoFixtureBlock> blocks = c.blocks();
    CsoFile file = BuildCso(blocks, c.layout);
    if (c.patch) c.patch(file.bytes);
    // A hand-made stream's contents come from zlib's own inflate.
    Bytes expected;
    for (const CsoFixtureBlock& block : blocks)
      Append(expected, block.kind == CsoFixtureBlock::Raw
                           ? RawInflate(block.data.data(), block.data.size(), c.layout.blockSize)
                           : block.data);

    HandlerRun run = RunCso(file.bytes);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.shell.progress, EveryBlockThenFull(static_cast<uint32_t>(blocks.size())));
  }
}

TEST_F(CsoReader, TotalBelowOneBlockGivesEmptyImage) {
  CsoFile file = BuildCso({}, {.totalBytes = 2047});
  HandlerRun run = RunCso(file.bytes);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{{100, 100}}));
}

// Positions are computed in 64 bits, so blocks beyond 4 GiB are addressed;
// a block never reaches into the next one.
TEST_F(CsoReader, LocatesBlocksWithSixtyFourBitPositions) {
  struct Case {
    const char* name;
    uint32_t entry, next;
    uint8_t align;
    uint64_t totalBytes;  // of an image of 2048-byte blocks; block 0 is located
    bool ok;
    uint64_t position;
    uint32_t length;
    bool stored;
  };
  constexpr uint32_t kStored = 0x80000000u;
  constexpr uint64_t kTwo = 2 * 2048;
  const Case cases[] = {
      {"align 2 scales position and length", 0x100, 0x180, 2, kTwo, true, 0x400, 0x200, false},
      {"position beyond 4 GiB", 0x40000000, 0x40000100, 3, kTwo, true, 0x200000000ull, 0x800, false},
      {"stored block beyond 4 GiB", kStored | 0x7FFFF000, 0x7FFFFFFF, 1, kTwo, true, 0xFFFFE000ull, 2048, true},
      {"largest align", 0x7FFFFFFF, 0x7FFFFFFF, 32, kTwo, true, 0x7FFFFFFF00000000ull, 0, false},
      {"stored block beyond a 64-bit file position", kStored | 0x7FFFFFFF, 0x7FFFFFFF, 33, kTwo, false, 0, 0, false},
      {"align past any shift", 1, 2, 200, kTwo, false, 0, 0, false},
      {"length exactly the input buffer", 100, 100 + 4096, 0, kTwo, true, 100, 4096, false},
      {"length one past the input buffer", 100, 100 + 4097, 0, kTwo, false, 0, 0, false},
      {"length past the buffer after the shift", 0, 1025, 2, kTwo, false, 0, 0, false},
      {"next entry smaller", 200, 199, 0, kTwo, false, 0, 0, false},
      {"next entry's stored flag does not count", 10, kStored | 20, 0, kTwo, true, 10, 10, false},
      {"stored block ending where the next begins", kStored | 100, 100 + 2048, 0, kTwo, true, 100, 2048, true},
      {"stored block whose next entry lies inside it", kStored | 100, 100 + 2047, 0, kTwo, false, 0, 0, false},
      {"stored block whose next entry is smaller", kStored | 100, 0, 0, kTwo, false, 0, 0, false},
      {"stored short last block: the rest of the image", kStored | 100, 100 + 2048, 0, 700, true, 100, 700, true},
      {"stored short last block, not padded", kStored | 100, 100 + 700, 0, 700, true, 100, 700, true},
      {"stored short last block reaching into the next", kStored | 100, 100 + 699, 0, 700, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t index[2] = {c.entry, c.next};
    const CsoGeometry geometry{c.totalBytes, 2048, c.align, 1};
    CsoBlockSpan span{};
    ASSERT_EQ(LocateCsoBlock(index, 0, geometry, &span), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(span.position, c.position);
    EXPECT_EQ(span.length, c.length);
    EXPECT_EQ(span.stored, c.stored);
  }
}

// ---------------------------------------------------------------------------
// Exact sizes: an image that is not a whole number of blocks.

// Text, random and empty stretches, cut so that blocks of every size see
// each kind.
Bytes PatchworkImage(size_t size, uint32_t seed) {
  Bytes image;
  for (uint32_t k = 0; image.size() < size; ++k) {
    Bytes part = k % 3 == 0 ? TextBytes(3000, seed + k) : k % 3 == 1 ? RandomBytes(5000, seed + k) : Bytes(7000, 0);
    Append(image, part);
  }
  image.resize(size);
  return image;
}

TEST_F(CsoReader, ReadsTheExactImageUnderEitherIndexRule) {
  // Files that keep the tail give the image exactly, however the tail was
  // written; files of the older rule give their whole blocks, as before.
  struct Tail {
    const char* name;
    CsoTail tail;
  } tails[] = {{"tail dropped (older rule)", CsoTail::Dropped},
               {"short deflated tail", CsoTail::Short},
               {"tail deflated from a padded block", CsoTail::PaddedDeflated},
               {"tail stored padded", CsoTail::PaddedStored}};
  struct Align {
    uint8_t align;
    uint8_t padByte;
  } aligns[] = {{0, 0}, {2, 0}, {3, 0xA5}, {11, 0}};
  for (uint32_t blockSize : {16384u, 4096u}) {
    const size_t sizes[] = {4 * size_t{blockSize},     4 * size_t{blockSize} + 1,
                            5 * size_t{blockSize} - 1, 3 * size_t{blockSize} + blockSize / 2,
                            size_t{blockSize} - 1,     1};
    for (size_t size : sizes) {
      const Bytes image = PatchworkImage(size, static_cast<uint32_t>(size));
      const size_t whole = size / blockSize * blockSize;
      for (const Tail& t : tails) {
        for (const Align& a : aligns) {
          SCOPED_TRACE(std::string(t.name) + ", block size " + std::to_string(blockSize) + ", image " +
                       std::to_string(size) + ", align " + std::to_string(a.align));
          const CsoFile file =
              BuildCsoOfImage(image, t.tail, {.blockSize = blockSize, .align = a.align, .padByte = a.padByte});
          const Bytes expected = t.tail == CsoTail::Dropped ? Bytes(image.begin(), image.begin() + whole) : image;
          const uint32_t blocks =
              static_cast<uint32_t>((t.tail == CsoTail::Dropped ? whole : size + blockSize - 1) / blockSize);
          HandlerRun run = RunCso(file.bytes);
          EXPECT_EQ(run.result, 0);
          EXPECT_EQ(run.messageId, 0);
          EXPECT_EQ(run.output, expected);
          EXPECT_EQ(run.shell.progress, EveryBlockThenFull(blocks));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Files the reader refuses.

struct RefusalCase {
  const char* name;
  std::function<Bytes(Bytes& expectedOutput)> build;
  int32_t result;
  int32_t messageId;
};

TEST_F(CsoReader, RefusesDamagedFiles) {
  // One text block; the patches break its header or index.
  const auto oneBlock = [] { return BuildCso(MixedBlocks(1, 2048, 5)); };
  const auto textBlocks = [](uint32_t n) {
    std::vector<CsoFixtureBlock> blocks;
    for (uint32_t k = 0; k < n; ++k) blocks.push_back({TextBytes(2048, 40 + k), CsoFixtureBlock::Deflate});
    return blocks;
  };
  const RefusalCase cases[] = {
      {"header cut short",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         b.resize(20);
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"wrong magic",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         b[3] = 'P';
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"block size 0",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         PatchLe32(b, 16, 0);
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"total bytes 0, as written for an empty ISO",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         PatchLe64(b, 8, 0);
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"index too large for one read",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         PatchLe64(b, 8, (uint64_t{1} << 29) * 2048);
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"align beyond a 64-bit position",
       [&](Bytes&) {
         Bytes b = oneBlock().bytes;
         b[21] = 200;
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"deflated block longer than the input buffer, with data after it",
       [&](Bytes&) {
         std::vector<CsoFixtureBlock> blocks = textBlocks(1);
         for (uint32_t k = 0; k < 4; ++k) blocks.push_back({RandomBytes(2048, k), CsoFixtureBlock::Store});
         CsoFile file = BuildCso(blocks);
         PatchLe32(file.bytes, 28, IndexEntry(file.bytes, 0) + 2 * 2048 + 1);
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"stored last block whose end entry lies before its end",
       [&](Bytes&) {
         CsoFile file = BuildCso({{RandomBytes(2048, 3), CsoFixtureBlock::Store}});
         PatchLe32(file.bytes, 28, 0);
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"stored block whose bytes run into the next block",
       [&](Bytes&) {
         const std::vector<CsoFixtureBlock> blocks = {{RandomBytes(2048, 3), CsoFixtureBlock::Store},
                                                      {TextBytes(2048, 4), CsoFixtureBlock::Deflate}};
         CsoFile file = BuildCso(blocks);
         PatchLe32(file.bytes, 28, static_cast<uint32_t>(file.blockOffsets[0] + 1024));
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"stored entries sharing one block: nothing out, not a thousand blocks",
       [&](Bytes&) {
         // 1000 entries naming the same 2048 bytes; the header's size is
         // within deflate's ratio over the file, so only the index shows it.
         const uint32_t data = 24 + 4 * 1001;
         std::vector<uint32_t> index(1000, 0x80000000u | data);
         index.push_back(data + 2048);
         return HandIndexedCso(2048, 1000 * 2048, index, RandomBytes(2048, 8));
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"first block inside the index",
       [&](Bytes&) {
         CsoFile file = BuildCso(textBlocks(3));
         PatchLe32(file.bytes, 24, 24 + 4 * 3);  // room for three entries, not four
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
      {"entries decreasing at the second block",
       [&](Bytes& expected) {
         std::vector<CsoFixtureBlock> blocks = textBlocks(3);
         expected = blocks[0].data;
         CsoFile file = BuildCso(blocks);
         PatchLe32(file.bytes, 24 + 8, IndexEntry(file.bytes, 1) - 1);
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes expected;
    Bytes file = c.build(expected);
    HandlerRun run = RunCso(file);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, c.messageId);
    EXPECT_EQ(run.output, expected);
  }
}

// Found by fuzzing: a header that claims more than the file can hold must be
// refused before anything is allocated for it.
TEST_F(CsoReader, ClaimsTheFileCannotHoldAreRefusedBeforeAllocating) {
  const Bytes file = BuildCso(MixedBlocks(2, 2048, 9)).bytes;
  struct Claim {
    const char* name;
    uint64_t totalBytes;
    uint32_t blockSize;
  } claims[] = {
      {"an 800 MB block in a small file", 2 * uint64_t{800000000}, 800000000},
      {"a 1 GiB block", uint64_t{2} << 30, 1u << 30},
      {"a 2 GiB block", uint64_t{4} << 30, 2u << 30},
      {"a block one byte past 1 MiB", 2 * ((uint64_t{1} << 20) + 1), (1u << 20) + 1},
      {"an index far longer than the file", uint64_t{1} << 31, 2048},
      {"a terabyte image", uint64_t{1} << 40, 2048},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.name);
    Bytes b = file;
    PatchLe64(b, 8, c.totalBytes);
    PatchLe32(b, 16, c.blockSize);
    HandlerRun run = RunCso(b);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(run.allocations, 0);
    EXPECT_TRUE(run.output.empty());
  }
}

// An image larger than deflate could make of the whole file is refused
// before its index is taken, even when the index fits: the same 5 KB file
// holds one block of 1 MiB of zeros, and cannot hold a thousand.
TEST_F(CsoReader, AnImageBeyondDeflatesRatioIsRefusedBeforeAllocating) {
  const uint32_t data = 24 + 4 * 1001;
  const Bytes zeros = RawDeflate(Bytes(1 << 20, 0), 9);
  // Every entry after the first ends block 0: the blocks after it are empty.
  std::vector<uint32_t> index(1001, data + static_cast<uint32_t>(zeros.size()));
  index[0] = data;

  HandlerRun one = RunCso(HandIndexedCso(1 << 20, uint64_t{1} << 20, index, zeros));
  EXPECT_EQ(one.result, 0);
  EXPECT_EQ(one.output, Bytes(1 << 20, 0));

  HandlerRun thousand = RunCso(HandIndexedCso(1 << 20, uint64_t{1000} << 20, index, zeros));
  EXPECT_EQ(thousand.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(thousand.messageId, 0);
  EXPECT_EQ(thousand.allocations, 0);
  EXPECT_TRUE(thousand.output.empty());
}

// Each broken stream sits in the second of three blocks: the first block is
// written, then the reader fails with "z.library error", or, for a stream
// that holds more than a block, with the damaged-block message.
TEST_F(CsoReader, CorruptDeflateDataIsAnError) {
  const Bytes text = TextBytes(2048, 77);
  const Bytes full = RawDeflate(text);
  struct Case {
    const char* name;
    Bytes raw;
    int32_t messageId = MSG_ZLIB_ERROR;
  };
  const Case cases[] = {
      {"reserved block type", {0x07, 0x00, 0x00, 0x00}},
      {"stored block whose lengths disagree", {0x01, 0x05, 0x00, 0x05, 0x00, 'a', 'b', 'c', 'd', 'e'}},
      {"distance before the start of the block", RawDeflateWithDictionary(text, text)},
      {"stream cut short", Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2))},
      {"no final block", RawDeflateUnfinished(text)},
      {"more output than one block", RawDeflate(TextBytes(2049, 78)), MSG_DAMAGED_BLOCK},
      {"zero-length block", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CsoFixtureBlock> blocks = {{text, CsoFixtureBlock::Deflate},
                                           {c.raw, CsoFixtureBlock::Raw},
                                           {TextBytes(2048, 79), CsoFixtureBlock::Deflate}};
    HandlerRun run = RunCso(BuildCso(blocks).bytes);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(run.messageId, c.messageId);
    EXPECT_EQ(run.output, text);
  }
}

TEST_F(CsoReader, TruncationAtAnyOffsetIsAnError) {
  // Small blocks with align 2 keep the file short enough to cut everywhere:
  // header, index, alignment, stored and deflated block data.
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(5, 512, 11);
  blocks.push_back({TextBytes(512, 99), CsoFixtureBlock::Deflate});
  CsoFile file = BuildCso(blocks, {.blockSize = 512, .align = 2, .padByte = 0x33});
  ASSERT_EQ(RunCso(file.bytes).output, Contents(blocks));
  for (size_t cut = 0; cut < file.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    HandlerRun run = RunCso(Bytes(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    ASSERT_EQ(run.messageId, 0);
  }
}

// ---------------------------------------------------------------------------
// Stop, file errors, memory, and the missing library.

TEST_F(CsoReader, StopBeforeABlockKeepsTheBlocksWritten) {
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(5, 2048);
  HandlerSetup setup;
  setup.shell.stopAtCheck = 2;
  HandlerRun run = RunCso(BuildCso(blocks).bytes, setup);
  EXPECT_EQ(run.result, ERROR_BREAK);
  EXPECT_EQ(run.output, Contents({blocks[0], blocks[1]}));
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{{0, 5}, {1, 5}, {100, 100}}));
}

TEST_F(CsoReader, FileErrorsEndTheConversion) {
  // Reads: 0 header, 1 index, then one per block; one seek and one write per
  // block.
  struct Case {
    const char* name;
    FaultPlan plan;
    int32_t result;
    size_t blocksWritten;
  };
  const Case cases[] = {
      {"header read fails", {.failAt = {0, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 0},
      {"index read fails", {.failAt = {1, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 0},
      {"index read short", {.shortReadAt = 1}, ERROR_OBJECT_WRONG_TYPE, 0},
      {"block read fails", {.failAt = {3, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 1},
      {"block read short", {.shortReadAt = 3}, ERROR_OBJECT_WRONG_TYPE, 1},
      {"seek fails", {.failAt = {-1, -1, 2, -1}, .failError = ERROR_SEEK_ERROR}, ERROR_SEEK_ERROR, 2},
      {"write fails", {.failAt = {-1, 1, -1, -1}, .failError = ERROR_DISK_FULL}, ERROR_DISK_FULL, 1},
  };
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(3, 2048);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerSetup setup;
    setup.faults = c.plan;
    HandlerRun run = RunCso(BuildCso(blocks).bytes, setup);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output.size(), c.blocksWritten * 2048);
  }
}

TEST_F(CsoReader, AllocationFailuresReleaseEverything) {
  const Bytes file = BuildCso(MixedBlocks(4, 2048)).bytes;
  int noMemory = 0, zlibFailures = 0;
  int64_t lastNoMemory = -1, firstZlibFailure = -1;
  int64_t allocations = ForEachAllocationFailure(ConvertCso, "disc.cso", file, [&](int64_t k, const HandlerRun& run) {
    // The index and the buffers, all taken before the first block, give
    // 103; the decoder's memory, taken on the first deflated block, gives
    // "z.library error" for that block.
    if (run.result == ERROR_NO_FREE_STORE) {
      EXPECT_EQ(run.messageId, 0);
      EXPECT_TRUE(run.output.empty());
      ++noMemory;
      lastNoMemory = k;
    } else {
      EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
      EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
      ++zlibFailures;
      if (firstZlibFailure < 0) firstZlibFailure = k;
    }
  });
  EXPECT_GE(noMemory, 3);  // the index, the input and the output room at least
  EXPECT_GE(zlibFailures, 1);
  EXPECT_LT(lastNoMemory, firstZlibFailure);
  EXPECT_EQ(allocations, noMemory + zlibFailures);
}

TEST_F(CsoReader, MissingZlibReadsNothing) {
  ZlibAvailability missing(false);
  HandlerRun run = RunCso(BuildCso(MixedBlocks(2, 2048)).bytes);
  EXPECT_EQ(run.result, RESULT_LIBRARY);
  EXPECT_EQ(run.messageId, MSG_ZLIB_REQUIRED);
  EXPECT_EQ(run.reads, 0);
  EXPECT_TRUE(run.output.empty());
}

// ---------------------------------------------------------------------------
// Round trips through the program's writer.

// Compresses image with CompressToCso into x.cso and returns the file.
Bytes WriteCso(const Bytes& image, int32_t level, int64_t stopAtCheck = -1) {
  WriteFile("x.iso", image);
  FileHandle* in = Open("x.iso", MODE_OLDFILE);
  FileHandle* out = Open("x.cso", MODE_NEWFILE);
  RecordingShell shell;
  shell.stopAtCheck = stopAtCheck;
  int32_t rc = CompressToCso(&shell, in, out, level);
  EXPECT_EQ(rc, stopAtCheck >= 0 ? ERROR_BREAK : 0);
  Close(in);
  Close(out);
  return ReadFile("x.cso");
}

Bytes MixedImage(size_t size) {
  Bytes image;
  for (uint32_t k = 0; image.size() < size; ++k) {
    Bytes part = k % 3 == 0 ? TextBytes(2048, k) : k % 3 == 1 ? RandomBytes(2048, k) : Bytes(2048, 0);
    Append(image, part);
  }
  image.resize(size);
  return image;
}

// Every byte of the image comes back, whatever its size: a tail short of a
// block is a short last block, deflated, or stored padded when deflate
// does not beat a stored block (random bytes nearly a block long).
TEST_F(CsoReader, ReadsBackEveryFileOurWriterMakes) {
  struct Case {
    const char* name;
    Bytes image;
    uint32_t blockSize;
  };
  Bytes randomTail = MixedImage(3 * 2048);
  Append(randomTail, RandomBytes(2047, 5));
  const Case cases[] = {
      {"2048-byte sectors", MixedImage(24 * 2048), 2048},
      {"2352-byte sectors", MixedImage(5 * 2352), 2352},
      {"a 500-byte tail", MixedImage(3 * 2048 + 500), 2048},
      {"a random tail of 2047 bytes", randomTail, 2048},
      {"one byte", MixedImage(1), 2048},
      {"one byte short of a block", MixedImage(2047), 2048},
      {"one block", MixedImage(2048), 2048},
      {"one byte past a block", MixedImage(2049), 2048},
      {"one byte short of three blocks", MixedImage(3 * 2048 - 1), 2048},
      {"one byte past three blocks", MixedImage(3 * 2048 + 1), 2048},
      {"one byte past five 2352-byte sectors", MixedImage(5 * 2352 + 1), 2048},
  };
  for (const Case& c : cases) {
    for (int32_t level : {-1, 0, 1, 9}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      const Bytes cso = WriteCso(c.image, level);
      ASSERT_GE(cso.size(), 24u);
      EXPECT_EQ(Le32(cso.data() + 16), c.blockSize);
      EXPECT_EQ(Le64(cso.data() + 8), c.image.size());
      HandlerRun run = RunCso(cso);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.output, c.image);
    }
  }
}

// An empty ISO gives a CSO of its header and one entry, which says the
// image has no bytes; the reader refuses such a header, as it always has.
TEST_F(CsoReader, AnEmptyIsoRoundTripsToARefusal) {
  const Bytes cso = WriteCso({}, 9);
  EXPECT_EQ(cso.size(), 28u);
  EXPECT_EQ(Le64(cso.data() + 8), 0u);
  HandlerRun run = RunCso(cso);
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
}

// A stopped compression leaves the entries after the last block at 0; the
// reader writes the blocks it has and refuses the rest.
TEST_F(CsoReader, StoppedWriterOutputIsRefusedAfterItsBlocks) {
  const Bytes image = MixedImage(5 * 2048);
  const Bytes cso = WriteCso(image, 9, 2);
  HandlerRun run = RunCso(cso);
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.output, Bytes(image.begin(), image.begin() + 2 * 2048));
}

// ---------------------------------------------------------------------------
// Through the engine and the command line.

TEST_F(CsoReader, ConvertImageWritesTheIso) {
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(6, 2048);
  WriteFile("disc.cso", BuildCso(blocks, {.align = 2}).bytes);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.cso"));
  EXPECT_EQ(ReadFile("disc.iso"), Contents(blocks));
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_EQ(shell.progress.back(), (Progress{100, 100}));
}

TEST_F(CsoReader, CsoOutputOfACsoInputWritesIsoThenAFreshCso) {
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(6, 2048);
  const Bytes original = BuildCso(blocks, {.align = 2, .headerSize = 0x18, .version = 0}).bytes;
  WriteFile("disc.cso", original);
  RecordingShell shell;
  shell.outputChoice = 1;
  shell.levelChoice = 9;
  ASSERT_TRUE(ConvertImage(&shell, "disc.cso"));
  EXPECT_EQ(ReadFile("disc.iso"), Contents(blocks));

  const Bytes fresh = ReadFile("disc.cso");
  ASSERT_GE(fresh.size(), 24u);
  EXPECT_NE(fresh, original);
  EXPECT_EQ(fresh[20], 1);  // the writer's version
  EXPECT_EQ(fresh[21], 0);  // and align
  EXPECT_EQ(RunHandler(ConvertCso, "again.cso", fresh).output, Contents(blocks));
}

TEST_F(CsoReader, ConvertImageReportsACorruptBlockAndOffersToDelete) {
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(3, 2048);
  blocks[2] = {{0x07, 0, 0, 0}, CsoFixtureBlock::Raw};
  WriteFile("disc.cso", BuildCso(blocks).bytes);
  RecordingShell shell;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disc.cso"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(shell.errors[0].message, "z.library error");
  EXPECT_EQ(shell.questions, std::vector<int32_t>{MSG_DELETE_PARTIAL});
  EXPECT_EQ(shell.progress.back(), (Progress{0, 100}));
  EXPECT_FALSE(Exists("disc.iso"));
}

TEST_F(CsoReader, ConvertImageWithoutZlibSaysSo) {
  WriteFile("disc.cso", BuildCso(MixedBlocks(2, 2048)).bytes);
  ZlibAvailability missing(false);
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "disc.cso"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, RESULT_LIBRARY);
  EXPECT_EQ(shell.errors[0].message, "z.library required");
  EXPECT_EQ(ReadFile("disc.iso").size(), 0u);
}

TEST_F(CsoReader, CommandLineNamesTheRefusal) {
  const char* program = std::getenv("VELLUMIX_BIN");
  if (program == nullptr) GTEST_SKIP() << "VELLUMIX_BIN not set";
  std::vector<CsoFixtureBlock> blocks = MixedBlocks(2, 2048);
  blocks[1] = {{0x07, 0, 0, 0}, CsoFixtureBlock::Raw};
  WriteFile("bad.cso", BuildCso(blocks).bytes);
  std::string command = std::string("'") + program + "' --no bad.cso 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) text += line;
  int status = pclose(pipe);
  EXPECT_NE(status, 0);
  // --no keeps the partial output, and says where.
  EXPECT_EQ(text,
            "vellumix: bad.cso: z.library error: block 1 of 2 at byte 417 does not inflate (invalid block type)\n"
            "vellumix: bad.cso: partial output kept as bad.iso.partial\n");
  EXPECT_TRUE(Exists("bad.iso.partial"));
  EXPECT_FALSE(Exists("bad.iso"));
}

}  // namespace
