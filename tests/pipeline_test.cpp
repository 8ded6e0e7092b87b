// The ordered block pipeline on its own: blocks come back in the order they
// went in whatever the thread count and whichever worker finishes first, a
// failed block comes back at its place, a caller may leave at any point,
// every allocation failure is reported with nothing left behind, and the
// batches in flight stay within the memory policy.
#include <algorithm>
#include <atomic>
#include <string>

#include "pipeline/pipeline.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "support/support.h"

namespace {

// A block whose input starts with this fails, having produced half its bytes.
constexpr uint8_t kFailMark = 0xEE;

uint8_t Key(uint64_t number) { return static_cast<uint8_t>(number * 131 + 7); }

// Takes longer on some blocks than on others, so workers finish out of order.
void Jitter(uint64_t number) {
  volatile uint64_t sink = 0;
  const uint64_t spins = (number * 2654435761u >> 7) % 5 * 4000;
  for (uint64_t i = 0; i < spins; ++i) sink = sink + i;
}

// The test's work: each byte xor the block's key.
DecodeResult XorWork(WorkerState&, const BlockRecord& block, std::span<const uint8_t> in, std::span<uint8_t> out) {
  Jitter(block.number);
  const size_t n = std::min(in.size(), out.size());
  for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ Key(block.number);
  if (!in.empty() && in[0] == kFailMark) return {n / 2, DecodeStatus::Corrupt};
  return {n, DecodeStatus::Ok};
}
const BlockWork kXorWork{nullptr, XorWork};

// Block k of a test image: its length and bytes; every fifth is stored.
uint32_t LengthOf(uint64_t k) { return 100 + static_cast<uint32_t>(k * 37 % 900); }
bool StoredBlock(uint64_t k) { return k % 5 == 3; }
uint8_t ByteOf(uint64_t k, uint32_t i) {
  return i == 0 ? static_cast<uint8_t>(k & 0x7F) : static_cast<uint8_t>(k * 31 + i);
}

// What block k comes back as.
Bytes Expected(uint64_t k, bool fails = false) {
  const uint32_t length = LengthOf(k);
  Bytes bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = ByteOf(k, i);
  if (fails) bytes[0] = kFailMark;
  if (!StoredBlock(k))
    for (uint8_t& b : bytes) b ^= Key(k);
  if (fails && !StoredBlock(k)) bytes.resize(length / 2);
  return bytes;
}

PipelineConfig TestConfig(uint32_t threads, uint32_t blocks, FileHandle* output = nullptr) {
  PipelineConfig config;
  config.threads = threads;
  config.blocksPerBatch = 8;
  config.inputPerBatch = 8 * 1000;
  config.outputPerBatch = 6 * 1000;  // fewer whole blocks than the count allows: batches also close by room
  config.batchesOfWork = blocks / 6 + 1;
  config.work = &kXorWork;
  config.output = output;
  return config;
}

// Batches of one block of batchBytes (input and output room each), a
// thousand of them to fill.
PipelineConfig OneBlockBatches(uint32_t threads, uint64_t batchBytes, FileHandle* output) {
  PipelineConfig config;
  config.threads = threads;
  config.batchesOfWork = 1000;
  config.blocksPerBatch = 1;
  config.inputPerBatch = batchBytes;
  config.outputPerBatch = batchBytes;
  config.work = &kXorWork;
  config.output = output;
  return config;
}

struct Taken {
  std::vector<uint64_t> numbers;
  std::vector<DecodeStatus> statuses;
  Bytes bytes;  // every block's bytes, one after another
};

// The readers' loop: before each block, add what fits; then take, keep,
// release. Block failAt (if any) is marked to fail. Stops after takeUpTo
// blocks, leaving the rest in flight. With scribble the caller changes each
// block's bytes once it has it (as a reader cutting a block down in place
// does), and keeps and writes the changed bytes.
Taken Drive(BlockPipeline& pipeline, uint32_t blocks, uint32_t takeUpTo, uint32_t failAt = UINT32_MAX,
            bool scribble = false) {
  Taken taken;
  uint32_t next = 0;
  for (uint32_t j = 0; j < blocks && j < takeUpTo; ++j) {
    for (; next < blocks; ++next) {
      BlockRecord want;
      want.number = next;
      want.outputOffset = uint64_t{next} * 4096;
      want.kind = StoredBlock(next) ? CodecKind::Stored : CodecKind::Zlib;
      want.inputLength = LengthOf(next);
      want.outputSize = LengthOf(next);
      BlockRecord* block = AddBlock(pipeline, want);
      if (block == nullptr) break;
      EXPECT_EQ(block->input.size(), want.inputLength);
      for (uint32_t i = 0; i < want.inputLength; ++i) block->input[i] = ByteOf(next, i);
      if (next == failAt) block->input[0] = kFailMark;
    }
    if (next == blocks) SubmitBlocks(pipeline);
    const BlockRecord* block = TakeBlock(pipeline);
    if (block == nullptr) {
      ADD_FAILURE() << "block " << j << " was added but does not come back";
      break;
    }
    EXPECT_EQ(block->outputOffset, block->number * 4096);
    if (scribble) {
      const std::span<uint8_t> mine = block->kind == CodecKind::Stored ? block->input : block->output;
      for (uint8_t& b : mine.first(block->result.produced)) b ^= 0x5A;
    }
    taken.numbers.push_back(block->number);
    taken.statuses.push_back(block->result.status);
    const std::span<const uint8_t> bytes = BlockBytes(*block);
    if (pipeline.config.output != nullptr) {
      const auto length = static_cast<int32_t>(bytes.size());
      EXPECT_EQ(WriteByReference(pipeline.config.output, bytes.data(), length), length);
    }
    taken.bytes.insert(taken.bytes.end(), bytes.begin(), bytes.end());
    EXPECT_TRUE(ReleaseBlock(pipeline, *block));
  }
  return taken;
}

Bytes ExpectedBytes(uint32_t blocks, uint32_t failAt = UINT32_MAX) {
  Bytes all;
  for (uint32_t k = 0; k < blocks; ++k) {
    const Bytes b = Expected(k, k == failAt);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

constexpr uint32_t kThreadCounts[] = {1, 2, 3, 8};

class PipelineThreadTest : public ScratchTest {};

TEST_F(PipelineThreadTest, BlocksComeBackInOrderForEveryThreadCount) {
  // 1000 blocks of 8 or fewer travel in some 200 batches: many rounds of
  // the ring at every thread count.
  constexpr uint32_t kBlocks = 1000;
  const Bytes expected = ExpectedBytes(kBlocks);
  std::vector<uint64_t> order(kBlocks);
  for (uint32_t k = 0; k < kBlocks; ++k) order[k] = k;
  for (bool byReference : {false, true}) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (byReference ? ", written by reference" : ""));
      FileHandle* output = byReference ? Open(Path("out.bin").c_str(), MODE_NEWFILE) : nullptr;
      Taken taken;
      {
        BlockPipeline pipeline;
        ASSERT_EQ(StartPipeline(pipeline, TestConfig(threads, kBlocks, output)), PipelineStart::Started);
        EXPECT_EQ(PipelineWorkers(pipeline), threads == 1 ? 0u : threads);
        taken = Drive(pipeline, kBlocks, kBlocks);
        EXPECT_EQ(TakeBlock(pipeline), nullptr);
      }
      EXPECT_EQ(taken.numbers, order);
      EXPECT_EQ(taken.statuses, std::vector<DecodeStatus>(kBlocks, DecodeStatus::Ok));
      EXPECT_EQ(taken.bytes, expected);
      if (byReference) {
        EXPECT_TRUE(Close(output));
        // A batch filled again before its bytes were out would show here.
        EXPECT_EQ(ReadFile(Path("out.bin")), expected);
      }
    }
  }
  EXPECT_EQ(LiveAllocations(), 0);
}

// What an in-order pass saw: each block's number, status and bytes.
struct PassLog {
  std::vector<uint64_t> numbers;
  std::vector<DecodeStatus> statuses;
  Bytes bytes;
};

void LogPass(void* state, const BlockRecord& block) {
  auto& log = *static_cast<PassLog*>(state);
  log.numbers.push_back(block.number);
  log.statuses.push_back(block.result.status);
  const std::span<const uint8_t> bytes = BlockBytes(block);
  log.bytes.insert(log.bytes.end(), bytes.begin(), bytes.end());
}

// The pass sees every block once, in order, failed ones with their status,
// and before TakeBlock hands it over: the caller scribbles over each block
// it takes, which the pass would see if TakeBlock waited for the work alone.
TEST_F(PipelineThreadTest, InOrderPassSeesEveryBlockBeforeTheCallerChangesIt) {
  constexpr uint32_t kBlocks = 1000, kFails = 700;
  const Bytes expected = ExpectedBytes(kBlocks, kFails);
  Bytes scribbled = expected;
  for (uint8_t& b : scribbled) b ^= 0x5A;
  std::vector<uint64_t> order(kBlocks);
  for (uint32_t k = 0; k < kBlocks; ++k) order[k] = k;
  for (bool byReference : {false, true}) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (byReference ? ", written by reference" : ""));
      FileHandle* output = byReference ? Open(Path("out.bin").c_str(), MODE_NEWFILE) : nullptr;
      PassLog log;
      Taken taken;
      {
        BlockPipeline pipeline;
        PipelineConfig config = TestConfig(threads, kBlocks, output);
        config.inOrder = LogPass;
        config.inOrderState = &log;
        ASSERT_EQ(StartPipeline(pipeline, config), PipelineStart::Started);
        taken = Drive(pipeline, kBlocks, kBlocks, kFails, true);
      }
      EXPECT_EQ(log.numbers, order);
      ASSERT_EQ(log.statuses.size(), size_t{kBlocks});
      EXPECT_EQ(log.statuses[kFails], DecodeStatus::Corrupt);
      EXPECT_EQ(log.bytes, expected);
      EXPECT_EQ(taken.bytes, scribbled);
      if (byReference) {
        EXPECT_TRUE(Close(output));
        EXPECT_EQ(ReadFile(Path("out.bin")), scribbled);
      }
    }
  }
  EXPECT_EQ(LiveAllocations(), 0);
}

// One thread asked for: the work runs on the caller, and a caller writing
// by reference keeps the background writer's batches (and one for the
// pass) when they fit in kOneThreadMemory, else one batch at a time.
TEST_F(PipelineThreadTest, OneThreadKeepsTheWritersBatchesWhenTheyAreSmall) {
  FileHandle* output = Open(Path("out.bin").c_str(), MODE_NEWFILE);
  struct Case {
    const char* name;
    uint64_t batchBytes;
    FileHandle* output;
    bool pass;
    uint32_t inFlight;
  };
  const Case cases[] = {
      {"copied out", 64 * 1024, nullptr, false, 1},
      {"copied out, with a pass", 64 * 1024, nullptr, true, 2},
      {"by reference", 1u << 20, output, false, 1 + kBackgroundRuns},
      {"by reference, with a pass", 1u << 20, output, true, 2 + kBackgroundRuns},
      {"by reference, too large to hold", 2u << 20, output, true, 1},
  };
  PassLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config = OneBlockBatches(1, c.batchBytes, c.output);
    if (c.pass) {
      config.inOrder = LogPass;
      config.inOrderState = &log;
    }
    BlockPipeline pipeline;
    ASSERT_EQ(StartPipeline(pipeline, config), PipelineStart::Started);
    EXPECT_EQ(PipelineWorkers(pipeline), 0u);
    uint32_t inFlight = 0;
    BlockRecord want;
    want.kind = CodecKind::Zlib;
    want.inputLength = static_cast<uint32_t>(c.batchBytes);
    want.outputSize = static_cast<uint32_t>(c.batchBytes);
    while (AddBlock(pipeline, want) != nullptr) ++inFlight;
    EXPECT_EQ(inFlight, c.inFlight);
    EXPECT_LE((inFlight == 1 ? 0 : inFlight) * 2 * c.batchBytes, kOneThreadMemory);
  }
  EXPECT_TRUE(Close(output));
}

TEST_F(PipelineThreadTest, BlocksOfABatchLieEndToEndAndDroppedOnesGiveBackTheirRoom) {
  BlockPipeline pipeline;
  ASSERT_EQ(StartPipeline(pipeline, TestConfig(1, 10)), PipelineStart::Started);
  BlockRecord want;
  want.kind = CodecKind::Zlib;
  want.inputLength = 300;
  want.outputSize = 300;
  BlockRecord* first = AddBlock(pipeline, want);
  BlockRecord* second = AddBlock(pipeline, want);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->input.data(), first->input.data() + 300);
  uint8_t* const secondInput = second->input.data();
  DropLastBlocks(pipeline, 1);
  want.number = 7;
  BlockRecord* again = AddBlock(pipeline, want);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->input.data(), secondInput);
  // A block larger than a whole batch is never taken in.
  want.inputLength = 8001;
  EXPECT_EQ(AddBlock(pipeline, want), nullptr);
  const BlockRecord* taken = TakeBlock(pipeline);
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(ReleaseBlock(pipeline, *taken));
  taken = TakeBlock(pipeline);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->number, 7u);
  EXPECT_TRUE(ReleaseBlock(pipeline, *taken));
  EXPECT_EQ(TakeBlock(pipeline), nullptr);
}

// The pipeline does not judge a block: a failed one comes back at its place
// with the bytes its work produced before failing, and the caller decides.
TEST_F(PipelineThreadTest, FailedBlockComesBackAtItsPlace) {
  constexpr uint32_t kBlocks = 400;
  constexpr uint32_t kBad = 251;  // not a stored block
  ASSERT_FALSE(StoredBlock(kBad));
  const Bytes expected = ExpectedBytes(kBlocks, kBad);
  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    BlockPipeline pipeline;
    ASSERT_EQ(StartPipeline(pipeline, TestConfig(threads, kBlocks)), PipelineStart::Started);
    const Taken taken = Drive(pipeline, kBlocks, kBlocks, kBad);
    ASSERT_EQ(taken.statuses.size(), kBlocks);
    for (uint32_t k = 0; k < kBlocks; ++k)
      EXPECT_EQ(taken.statuses[k], k == kBad ? DecodeStatus::Corrupt : DecodeStatus::Ok) << k;
    EXPECT_EQ(taken.bytes, expected);
  }
}

// A caller leaving early (a stop, a failed write) leaves batches queued and
// in work: the pipeline waits for what is in hand, drops the rest, and what
// was written by reference is in the file.
TEST_F(PipelineThreadTest, LeavingInTheMiddleLeavesNothingBehind) {
  constexpr uint32_t kBlocks = 2000;
  const Bytes expected = ExpectedBytes(kBlocks);
  for (uint32_t threads : kThreadCounts) {
    for (uint32_t stopAt : {0u, 1u, 333u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, leaving after " + std::to_string(stopAt) + " blocks");
      FileHandle* output = Open(Path("out.bin").c_str(), MODE_NEWFILE);
      Taken taken;
      {
        BlockPipeline pipeline;
        ASSERT_EQ(StartPipeline(pipeline, TestConfig(threads, kBlocks, output)), PipelineStart::Started);
        taken = Drive(pipeline, kBlocks, stopAt);
      }
      EXPECT_EQ(taken.numbers.size(), stopAt);
      EXPECT_TRUE(Close(output));
      EXPECT_EQ(ReadFile(Path("out.bin")),
                Bytes(expected.begin(), expected.begin() + static_cast<long>(taken.bytes.size())));
      EXPECT_EQ(LiveAllocations(), 0);
    }
  }
}

TEST_F(PipelineThreadTest, EveryAllocationFailureAtStartIsReported) {
  const PipelineConfig configs[] = {
      TestConfig(4, 100),
      [] {
        PipelineConfig decode = TestConfig(4, 100);
        decode.work = &kDecodeWork;  // a codec context per worker
        return decode;
      }(),
      [] {
        PipelineConfig deflate = TestConfig(4, 100);
        deflate.work = &kDeflateWork;
        deflate.level = 6;
        return deflate;
      }(),
  };
  for (const PipelineConfig& config : configs) {
    int64_t k = 0;
    for (;; ++k) {
      SCOPED_TRACE(k);
      FailAllocationAt(k);
      PipelineStart started;
      {
        BlockPipeline pipeline;
        started = StartPipeline(pipeline, config);
        if (started != PipelineStart::Started) {
          EXPECT_EQ(PipelineWorkers(pipeline), 0u);
        }
      }
      const bool reached = AllocationCount() > k;
      FailAllocationAt(-1);
      EXPECT_EQ(LiveAllocations(), 0);
      if (!reached) {
        EXPECT_EQ(started, PipelineStart::Started);
        break;
      }
      // zlib's deflate state refused is the work's refusal, not the pipeline's.
      EXPECT_TRUE(started == PipelineStart::NoMemory ||
                  (config.work == &kDeflateWork && started == PipelineStart::WorkRefused));
    }
    // At least every batch's three buffers failed in turn.
    EXPECT_GE(k, 3);
  }
}

TEST_F(PipelineThreadTest, TheWorksOwnRefusalIsReportedAsSuch) {
  PipelineConfig config = TestConfig(3, 100);
  config.work = &kDeflateWork;
  config.level = 42;  // not a zlib level
  BlockPipeline pipeline;
  EXPECT_EQ(StartPipeline(pipeline, config), PipelineStart::WorkRefused);
  EXPECT_EQ(PipelineWorkers(pipeline), 0u);
}

// However large the batches and however many threads are asked for, a
// caller that takes nothing back can have no more than kPipelineMemory of
// batches in flight; batches too large for the policy's least ring run on
// the caller's thread alone, one at a time. Either way every block comes
// back as it went in.
TEST_F(PipelineThreadTest, BatchesInFlightStayWithinTheMemoryPolicy) {
  struct Case {
    const char* name;
    uint64_t batchBytes;  // input and output room each
    FileHandle* output;
  };
  FileHandle* output = Open(Path("out.bin").c_str(), MODE_NEWFILE);
  const Case cases[] = {
      {"small batches", 64 * 1024, nullptr},
      {"1 MiB batches written by reference", 1u << 20, output},
      {"4 MiB batches", 4u << 20, nullptr},
      {"batches too large for the least ring", kPipelineMemory / (2 * (kBackgroundRuns + 2)) + 4096, output},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineConfig config = OneBlockBatches(64, c.batchBytes, c.output);
    BlockPipeline pipeline;
    ASSERT_EQ(StartPipeline(pipeline, config), PipelineStart::Started);
    uint32_t inFlight = 0;
    BlockRecord want;
    want.kind = CodecKind::Zlib;
    want.inputLength = static_cast<uint32_t>(c.batchBytes);
    want.outputSize = static_cast<uint32_t>(c.batchBytes);
    for (BlockRecord* block; (block = AddBlock(pipeline, want)) != nullptr; ++want.number) {
      std::fill(block->input.begin(), block->input.end(), static_cast<uint8_t>(want.number));
      ++inFlight;
    }
    EXPECT_LE(inFlight * 2 * c.batchBytes, kPipelineMemory);
    const uint32_t workers = PipelineWorkers(pipeline);
    if (workers == 0) {
      EXPECT_EQ(inFlight, 1u);
    } else {
      // Each worker has a batch beyond those the writer holds and the one
      // the caller takes from.
      EXPECT_GE(inFlight, workers + 1 + (c.output != nullptr ? kBackgroundRuns : 0));
    }
    EXPECT_EQ(workers == 0, c.batchBytes > kPipelineMemory / (2 * (kBackgroundRuns + 2)));
    for (uint64_t k = 0; k < inFlight; ++k) {
      const BlockRecord* block = TakeBlock(pipeline);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(block->number, k);
      const std::span<const uint8_t> bytes = BlockBytes(*block);
      EXPECT_EQ(bytes.size(), c.batchBytes);
      EXPECT_TRUE(
          std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == (static_cast<uint8_t>(k) ^ Key(k)); }));
      EXPECT_TRUE(ReleaseBlock(pipeline, *block));
    }
    // Released batches are filled again.
    EXPECT_NE(AddBlock(pipeline, want), nullptr);
  }
  EXPECT_TRUE(Close(output));
}

// The CSO writer's work: each block deflated exactly as a fresh raw deflate
// stream at the level would, whichever worker and whatever it did before.
TEST_F(PipelineThreadTest, DeflateWorkMatchesAFreshStreamPerBlock) {
  std::vector<Bytes> blocks;
  for (uint32_t k = 0; k < 300; ++k)
    blocks.push_back(k % 3 == 0 ? RandomBytes(2048, k) : TextBytes(k == 299 ? 1000 : 2048, k));
  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    PipelineConfig config;
    config.threads = threads;
    config.batchesOfWork = 300 / 16;
    config.blocksPerBatch = 16;
    config.inputPerBatch = 16 * 2048;
    config.outputPerBatch = 16 * 2 * 2048;
    config.work = &kDeflateWork;
    config.level = 9;
    BlockPipeline pipeline;
    ASSERT_EQ(StartPipeline(pipeline, config), PipelineStart::Started);
    size_t next = 0;
    for (size_t j = 0; j < blocks.size(); ++j) {
      for (; next < blocks.size(); ++next) {
        BlockRecord want;
        want.number = next;
        want.kind = CodecKind::RawDeflate;
        want.inputLength = static_cast<uint32_t>(blocks[next].size());
        want.outputSize = 2 * 2048;
        BlockRecord* block = AddBlock(pipeline, want);
        if (block == nullptr) break;
        std::copy(blocks[next].begin(), blocks[next].end(), block->input.begin());
      }
      SubmitBlocks(pipeline);
      const BlockRecord* block = TakeBlock(pipeline);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(block->result.status, DecodeStatus::Ok);
      const std::span<const uint8_t> bytes = BlockBytes(*block);
      EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), RawDeflate(blocks[j], 9)) << "block " << j;
      EXPECT_TRUE(ReleaseBlock(pipeline, *block));
    }
  }
}

}  // namespace
