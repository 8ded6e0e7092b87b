// The CSO and DAX readers decompress on the block pipeline: the same output,
// gauge and results for every thread count for the layouts of each format
// (stored blocks and ranges, block sizes and alignments, padded last
// blocks, frames out of order), and failures of their own in the middle of
// a parallel run. What every block format shares (batch and ring
// boundaries, damaged blocks, write failures, stops, allocation failures)
// is in parallel_formats_test.cpp.
#include <functional>
#include <optional>
#include <string>

#include "core/results.h"
#include "engine/job.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/dax_reader.h"
#include "platform/dos.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"

namespace {

// Batches enough to go round the ring of the pipeline at 8 threads (two
// batches per worker and those the background writer holds) more than once.
constexpr uint32_t kPastTheRingAt8 = 4 * 8 + kBackgroundRuns + 5;

// ---------------------------------------------------------------------------
// CSO

// Block k: text, random (stored), zeros, text deflated at level 1, in turn;
// every text block differs, so a block written out of place shows.
std::vector<CsoFixtureBlock> CsoBlocks(uint32_t count, uint32_t blockSize, uint32_t seed = 1) {
  std::vector<CsoFixtureBlock> blocks;
  for (uint32_t k = 0; k < count; ++k) {
    CsoFixtureBlock block;
    switch (k % 4) {
      case 1:
        block.data = RandomBytes(blockSize, seed + k);
        block.kind = CsoFixtureBlock::Store;
        break;
      case 2: block.data = Bytes(blockSize, 0); break;
      default: block.data = TextBytes(blockSize, seed + k); break;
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

HandlerRun RunCso(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertCso, "disc.cso", file, setup);
}

class ParallelCso : public ScratchTest {};

struct CsoCase {
  const char* name;
  std::function<std::vector<CsoFixtureBlock>()> blocks;
  CsoLayout layout;
};

TEST_F(ParallelCso, EveryThreadCountGivesTheSameRun) {
  // 2048-byte blocks travel 64 to a batch; kPastTheRingAt8 batches go round
  // the ring of batches at 8 threads.
  const CsoCase cases[] = {
      {"stored and deflated blocks round the ring at 8 threads",
       [] { return CsoBlocks(kPastTheRingAt8 * 64 + 1, 2048, 7); },
       {}},
      {"every block stored",
       [] {
         std::vector<CsoFixtureBlock> blocks;
         for (uint32_t k = 0; k < 200; ++k) blocks.push_back({RandomBytes(2048, k), CsoFixtureBlock::Store});
         return blocks;
       },
       {}},
      {"short deflated last block",
       [] {
         auto blocks = CsoBlocks(130, 2048);
         blocks.push_back({TextBytes(1000, 9), CsoFixtureBlock::Deflate});
         return blocks;
       },
       {.totalBytes = 130 * 2048 + 1000}},
      {"2352-byte blocks, 55 to a batch", [] { return CsoBlocks(3 * 55 + 1, 2352); }, {.blockSize = 2352}},
      {"512-byte blocks with align 2 and junk padding",
       [] { return CsoBlocks(2 * 256 + 7, 512); },
       {.blockSize = 512, .align = 2, .padByte = 0xA5}},
      {"blocks of 512 KiB, one to a batch", [] { return CsoBlocks(5, 512 * 1024); }, {.blockSize = 512 * 1024}},
      // An image that ends inside its last block: the padding is cut.
      {"16 KiB blocks, 8 to a batch, the last deflated from a padded block",
       [] {
         auto blocks = CsoBlocks(5 * 8, 16384);
         Bytes tail = TextBytes(5000, 3);
         tail.resize(16384, 0);
         blocks.push_back({tail, CsoFixtureBlock::Deflate});
         return blocks;
       },
       {.blockSize = 16384, .totalBytes = 5 * 8 * 16384 + 5000}},
      {"4 KiB blocks, the last stored padded",
       [] {
         auto blocks = CsoBlocks(3 * 32, 4096);
         Bytes tail = RandomBytes(4095, 3);
         tail.resize(4096, 0);
         blocks.push_back({tail, CsoFixtureBlock::Store});
         return blocks;
       },
       {.blockSize = 4096, .totalBytes = 3 * 32 * 4096 + 4095}},
  };
  for (const CsoCase& c : cases) {
    const std::vector<CsoFixtureBlock> blocks = c.blocks();
    const Bytes file = BuildCso(blocks, c.layout).bytes;
    const Bytes all = Contents(blocks);
    const Bytes image = c.layout.totalBytes != 0 ? Prefix(all, c.layout.totalBytes) : all;
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerRun run = RunCso(file);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.messageId, 0);
      EXPECT_EQ(run.output, image);
      EXPECT_EQ(run.shell.progress, EachUnitThenFull(static_cast<uint32_t>(blocks.size())));
    }
  }
}

// Each failure strikes block 600 of 1000, far behind the reading that runs
// ahead: the blocks before it are written, and nothing after.
TEST_F(ParallelCso, FailureInTheMiddleKeepsExactlyTheBlocksBefore) {
  constexpr uint32_t kBad = 600;
  std::vector<CsoFixtureBlock> blocks = CsoBlocks(1000, 2048, 5);
  const Bytes image = Contents(blocks);
  const Bytes good = BuildCso(blocks).bytes;
  CsoFile decreasing = BuildCso(blocks);
  const uint32_t entry = static_cast<uint32_t>(decreasing.blockOffsets[kBad] - 1);
  for (int i = 0; i < 4; ++i) decreasing.bytes[24 + 4 * (kBad + 1) + i] = static_cast<uint8_t>(entry >> (8 * i));
  CsoFile cut = BuildCso(blocks);
  cut.bytes.resize(cut.blockOffsets[kBad] + 10);

  struct Case {
    const char* name;
    Bytes file;
    std::optional<FaultPlan> faults;
    int32_t result;
    int32_t messageId;
  };
  const Case cases[] = {
      {"index entries decreasing", decreasing.bytes, {}, ERROR_OBJECT_WRONG_TYPE, 0},
      {"file cut inside the block", cut.bytes, {}, ERROR_OBJECT_WRONG_TYPE, 0},
      // Reads: header, index, then one per block; one seek and one write per
      // block.
      {"block read fails", good, FaultPlan{.failAt = {2 + kBad, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED, 0},
      {"seek fails", good, FaultPlan{.failAt = {-1, -1, kBad, -1}, .failError = ERROR_SEEK_ERROR}, ERROR_SEEK_ERROR, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerSetup setup;
      setup.faults = c.faults;
      HandlerRun run = RunCso(c.file, setup);
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messageId, c.messageId);
      EXPECT_EQ(run.output, Prefix(image, size_t{kBad} * 2048));
      EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, 1000));
    }
  }
}

// ---------------------------------------------------------------------------
// DAX

// Text frames with every fourth one random, each different.
Bytes DaxImage(size_t size, uint32_t seed = 1) {
  Bytes image;
  for (uint32_t k = 0; image.size() < size; ++k)
    Append(image, k % 4 == 3 ? RandomBytes(8192, seed + k) : TextBytes(8192, seed + k));
  image.resize(size);
  return image;
}

HandlerRun RunDax(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertDax, "game.dax", file, setup);
}

class ParallelDax : public ScratchTest {};

TEST_F(ParallelDax, EveryThreadCountGivesTheSameRun) {
  // Frames travel 16 to a batch; kPastTheRingAt8 batches go round the ring
  // of batches at 8 threads.
  struct Case {
    const char* name;
    Bytes image;
    DaxLayout layout;
  };
  const Case cases[] = {
      {"round the ring at 8 threads, stored ranges, short stored last frame",
       DaxImage(kPastTheRingAt8 * 16 * 8192 + 4 * 8192 + 300),
       {.ranges = {{10, 5}, {100, 1}, {380, 9}}}},
      {"frames in reverse order, short compressed last frame", DaxImage(70 * 8192 + 4000), {.reverse = true}},
      {"last frame padded to 8192 bytes and cut", DaxImage(3 * 16 * 8192 + 4000), {.imageSize = 3 * 16 * 8192 + 4000}},
  };
  for (const Case& c : cases) {
    const Bytes file = BuildDax(DaxFramesOf(c.image, c.layout.imageSize != 0), c.layout).bytes;
    const uint32_t frames = static_cast<uint32_t>((c.image.size() + 8191) / 8192);
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerRun run = RunDax(file);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.messageId, 0);
      EXPECT_EQ(run.output, c.image);
      EXPECT_EQ(run.shell.progress, EachUnitThenFull(frames));
    }
  }
}

TEST_F(ParallelDax, FailureInTheMiddleKeepsExactlyTheFramesBefore) {
  constexpr uint32_t kBad = 150;
  const Bytes image = DaxImage(300 * 8192, 5);
  const std::vector<Bytes> frames = DaxFramesOf(image);
  const Bytes good = BuildDax(frames).bytes;
  struct Case {
    const char* name;
    Bytes file;
    std::optional<FaultPlan> faults;
    int32_t result;
    int32_t messageId;
  };
  const Case cases[] = {
      {"frame longer than the input buffer",
       BuildDax(frames, {.replace = {{kBad, RandomBytes(9217, 1)}}}).bytes,
       {},
       ERROR_OBJECT_WRONG_TYPE,
       0},
      // Reads: header, positions, lengths, then one per frame; one seek and
      // one write per frame.
      {"frame read fails", good, FaultPlan{.failAt = {3 + kBad, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED, 0},
      {"seek fails", good, FaultPlan{.failAt = {-1, -1, kBad, -1}, .failError = ERROR_SEEK_ERROR}, ERROR_SEEK_ERROR, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerSetup setup;
      setup.faults = c.faults;
      HandlerRun run = RunDax(c.file, setup);
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messageId, c.messageId);
      EXPECT_EQ(run.output, Prefix(image, size_t{kBad} * 8192));
      EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, 300));
    }
  }
}

}  // namespace
