// The block readers' shared loop: the reading side (FillPipeline) with a
// reader's own Plan and Load steps, the writing side (WriteBlocksInOrder),
// and the one mapping from a failed block's status to the job's result and
// message (BlockFailed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "pipeline/pipeline.h"
#include "pipeline/read_ahead.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "support/support.h"

namespace {

constexpr uint8_t kFailMark = 0xEE;  // a block whose input starts with it fails in its work

uint32_t LengthOf(uint64_t k) { return 50 + static_cast<uint32_t>(k * 37 % 300); }
// Never kFailMark at the front.
uint8_t ByteOf(uint64_t k, uint32_t i) { return static_cast<uint8_t>(i == 0 ? k & 0x7F : k * 31 + i * 7 + 1); }

// The test's work: the input as it is, Corrupt with half of it for a block
// marked to fail.
DecodeResult CopyWork(WorkerState&, const BlockRecord&, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  if (!in.empty() && in[0] == kFailMark) return {n / 2, DecodeStatus::Corrupt};
  return {n, DecodeStatus::Ok};
}
const BlockWork kCopyWork{nullptr, CopyWork};

// A reader that fails where it is told: Plan (the block cannot be
// located), Load (its read fails) or the work; and skips or stops where it
// is told. It records every step it is asked for.
struct ScriptedReader {
  ReadAhead ahead;
  uint32_t planFailsAt = UINT32_MAX;
  uint32_t loadFailsAt = UINT32_MAX;
  uint32_t workFailsAt = UINT32_MAX;
  std::vector<uint32_t> skip;
  uint32_t stopAt = UINT32_MAX;
  uint32_t plans = 0;
  std::vector<uint64_t> loaded;  // the blocks Load read, in order
  static constexpr BlockFaults faults{MSG_LZMA_ERROR, RESULT_LIBRARY};

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t& error) {
    ++plans;
    EXPECT_EQ(want.number, i);
    if (i == stopAt) return BlockPlan::Stop;
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) return BlockPlan::Skip;
    if (i == planFailsAt) {
      error = ERROR_OBJECT_WRONG_TYPE;
      return BlockPlan::Fail;
    }
    want.kind = CodecKind::Zlib;  // any kind but Stored gets the work
    want.inputLength = LengthOf(i);
    want.outputSize = LengthOf(i);
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    loaded.push_back(block.number);
    if (block.number == loadFailsAt) return ERROR_SEEK_ERROR;
    for (uint32_t i = 0; i < block.input.size(); ++i) block.input[i] = ByteOf(block.number, i);
    if (block.number == workFailsAt) block.input[0] = kFailMark;
    return RESULT_OK;
  }
};

// Small batches, so the ring fills and the reader is stopped by the
// pipeline's room again and again.
PipelineConfig SmallBatches(uint32_t threads, uint32_t blocks, FileHandle* output) {
  PipelineConfig config;
  config.threads = threads;
  config.blocksPerBatch = 4;
  config.inputPerBatch = 4 * 350;
  config.outputPerBatch = 4 * 350;
  config.batchesOfWork = blocks / 4 + 1;
  config.work = &kCopyWork;
  config.output = output;
  return config;
}

Bytes Blocks(uint32_t count) {
  Bytes all;
  for (uint32_t k = 0; k < count; ++k)
    for (uint32_t i = 0; i < LengthOf(k); ++i) all.push_back(ByteOf(k, i));
  return all;
}

std::vector<uint64_t> FirstNumbers(size_t n) {
  std::vector<uint64_t> numbers(n);
  for (size_t k = 0; k < n; ++k) numbers[k] = k;
  return numbers;
}

class BlockLoopThreadTest : public ScratchTest {};

// Each way a block fails ends the run at that block, with its result and
// message, whatever the thread count; every block is read once, in order,
// though the reader is asked to plan blocks again when the pipeline had no
// room for them.
TEST_F(BlockLoopThreadTest, AFailureEndsTheRunAtItsBlockForEveryThreadCount) {
  constexpr uint32_t kBlocks = 300;
  const struct {
    const char* what;
    uint32_t planFailsAt, loadFailsAt, workFailsAt;
    int32_t result, messageId;
    uint32_t written;    // blocks in the output
    const char* reason;  // the start of the job's reason ("": none)
  } cases[] = {
      {"every block sound", UINT32_MAX, UINT32_MAX, UINT32_MAX, RESULT_OK, 0, kBlocks, ""},
      {"a block that cannot be located", 137, UINT32_MAX, UINT32_MAX, ERROR_OBJECT_WRONG_TYPE, 0, 137,
       "block 137 of 300 cannot be located"},
      {"a block whose read fails", UINT32_MAX, 137, UINT32_MAX, ERROR_SEEK_ERROR, 0, 137,
       "block 137 of 300 cannot be read ("},
      {"a block whose work fails", UINT32_MAX, UINT32_MAX, 137, RESULT_LIBRARY, MSG_LZMA_ERROR, 137,
       "block 137 of 300 does not inflate (not a valid stream)"},
      // The reading may reach block 140 before block 137 is decoded; the
      // job fails at 137, and its reason says so.
      {"a block whose work fails before one that cannot be located", 140, UINT32_MAX, 137, RESULT_LIBRARY,
       MSG_LZMA_ERROR, 137, "block 137 of 300 does not inflate"},
      {"the first block fails to read", UINT32_MAX, 0, UINT32_MAX, ERROR_SEEK_ERROR, 0, 0,
       "block 0 of 300 cannot be read"},
      {"the last block fails in its work", UINT32_MAX, UINT32_MAX, kBlocks - 1, RESULT_LIBRARY, MSG_LZMA_ERROR,
       kBlocks - 1, "block 299 of 300 does not inflate"},
  };
  const Bytes all = Blocks(kBlocks);
  for (const auto& c : cases) {
    for (uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads");
      JobState.errorMessageId = 0;
      ClearReason();
      RecordingShell shell;
      ScriptedReader reader;
      reader.ahead.count = kBlocks;
      reader.planFailsAt = c.planFailsAt;
      reader.loadFailsAt = c.loadFailsAt;
      reader.workFailsAt = c.workFailsAt;
      FileHandle* output = Open(Path("out.bin").c_str(), MODE_NEWFILE);
      ASSERT_NE(output, nullptr);
      int32_t result;
      {
        BlockPipeline pipeline;
        ASSERT_EQ(StartPipeline(pipeline, SmallBatches(threads, kBlocks, output)), PipelineStart::Started);
        result = WriteBlocksInOrder(&shell, output, pipeline, reader, kBlocks);
      }
      ASSERT_TRUE(Close(output));
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(JobState.errorMessageId, c.messageId);
      EXPECT_EQ(std::string(JobState.reason.text).substr(0, std::strlen(c.reason)), c.reason) << JobState.reason.text;
      EXPECT_EQ(JobState.reason.Set(), c.reason[0] != '\0');
      Bytes expected(all.begin(), all.begin() + static_cast<ptrdiff_t>(Blocks(c.written).size()));
      EXPECT_EQ(ReadFile(Path("out.bin")), expected);
      // Read once each, in order, up to the block that failed to read (and
      // no further when it could not be located or read).
      ASSERT_GE(reader.loaded.size(), std::min(c.written + 1, kBlocks) - (c.planFailsAt != UINT32_MAX ? 1 : 0));
      EXPECT_EQ(reader.loaded, FirstNumbers(reader.loaded.size()));
      if ((c.planFailsAt != UINT32_MAX || c.loadFailsAt != UINT32_MAX) && c.workFailsAt == UINT32_MAX) {
        EXPECT_EQ(reader.loaded.size(), c.written + (c.loadFailsAt != UINT32_MAX ? 1 : 0));
      }
      if (c.result == RESULT_OK) {
        EXPECT_GT(reader.plans, kBlocks);  // the full ring had the reader plan blocks again
        EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
      }
      EXPECT_EQ(shell.progress.size(), c.written + 1);  // the gauge before each block, and 100 at the end
    }
  }
}

// A reader whose entries do not each have a block (DMG's table) skips them
// and may stop early: no record for those, and no read; the reading is done.
TEST_F(BlockLoopThreadTest, SkippedBlocksHaveNoRecordAndAStopEndsTheReading) {
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ScriptedReader reader;
    reader.ahead.count = 12;
    reader.skip = {0, 2, 5};
    reader.stopAt = 8;
    BlockPipeline pipeline;
    PipelineConfig config = SmallBatches(threads, 12, nullptr);
    config.blocksPerBatch = 16;
    config.inputPerBatch = config.outputPerBatch = 16 * 350;
    ASSERT_EQ(StartPipeline(pipeline, config), PipelineStart::Started);
    FillPipeline(pipeline, reader);
    EXPECT_TRUE(reader.ahead.done);
    EXPECT_EQ(reader.ahead.next, 8u);
    EXPECT_EQ(reader.ahead.failsAt, UINT32_MAX);
    const std::vector<uint64_t> records = {1, 3, 4, 6, 7};
    EXPECT_EQ(reader.loaded, records);
    std::vector<uint64_t> taken;
    while (const BlockRecord* block = TakeBlock(pipeline)) {
      taken.push_back(block->number);
      EXPECT_EQ(block->result.status, DecodeStatus::Ok);
      ASSERT_TRUE(ReleaseBlock(pipeline, *block));
    }
    EXPECT_EQ(taken, records);
    const uint32_t plans = reader.plans;
    FillPipeline(pipeline, reader);  // done: asks nothing more
    EXPECT_EQ(reader.plans, plans);
  }
}

// The one mapping from a failed block's status to the result and message,
// with each format's own words where they differ.
TEST(BlockFailedTest, EachStatusGivesTheFormatsResultAndMessage) {
  const BlockFaults chd{MSG_DAMAGED_BLOCK};
  const BlockFaults cso{MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, true};
  const BlockFaults dax{MSG_ZLIB_ERROR, RESULT_LIBRARY, true};
  const BlockFaults isz{MSG_ZLIB_ERROR, RESULT_LIBRARY};
  const BlockFaults daa110{MSG_LZMA_ERROR, ERROR_OBJECT_WRONG_TYPE, false, true, true};
  const BlockFaults daa100{MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, true, true, true};
  const struct {
    const char* what;
    const BlockFaults& faults;
    DecodeStatus status;
    int32_t result, messageId;
    int64_t chunk;  // JobState.errorChunk afterwards
  } cases[] = {
      {"CHD, corrupt", chd, DecodeStatus::Corrupt, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, -1},
      {"CHD, check value", chd, DecodeStatus::CheckFailed, ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, -1},
      {"CHD, no memory", chd, DecodeStatus::NoMemory, ERROR_NO_FREE_STORE, 0, -1},
      {"CSO, cut short", cso, DecodeStatus::TooShort, ERROR_OBJECT_WRONG_TYPE, MSG_ZLIB_ERROR, -1},
      {"CSO, too long", cso, DecodeStatus::TooLong, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, -1},
      {"CSO, wrong size", cso, DecodeStatus::WrongSize, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, -1},
      {"CSO, no memory", cso, DecodeStatus::NoMemory, ERROR_OBJECT_WRONG_TYPE, MSG_ZLIB_ERROR, -1},
      {"DAX, corrupt", dax, DecodeStatus::Corrupt, RESULT_LIBRARY, MSG_ZLIB_ERROR, -1},
      {"DAX, no memory", dax, DecodeStatus::NoMemory, RESULT_LIBRARY, MSG_ZLIB_ERROR, -1},
      {"DAX, wrong size", dax, DecodeStatus::WrongSize, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, -1},
      {"ISZ, corrupt", isz, DecodeStatus::Corrupt, RESULT_LIBRARY, MSG_ZLIB_ERROR, -1},
      {"ISZ, no memory", isz, DecodeStatus::NoMemory, ERROR_NO_FREE_STORE, 0, -1},
      {"DAA 0x110, too long", daa110, DecodeStatus::TooLong, ERROR_OBJECT_WRONG_TYPE, MSG_LZMA_ERROR, 9},
      {"DAA 0x110, trailer", daa110, DecodeStatus::CheckFailed, ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, 9},
      {"DAA 0x110, no memory", daa110, DecodeStatus::NoMemory, ERROR_NO_FREE_STORE, 0, -1},
      {"DAA 0x100, no memory", daa100, DecodeStatus::NoMemory, ERROR_OBJECT_WRONG_TYPE, MSG_ZLIB_ERROR, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobState.errorMessageId = 0;
    JobState.errorChunk = -1;
    BlockRecord block;
    block.number = 9;
    block.result.status = c.status;
    EXPECT_EQ(BlockFailed(c.faults, block), c.result);
    EXPECT_EQ(JobState.errorMessageId, c.messageId);
    EXPECT_EQ(JobState.errorChunk, c.chunk);
  }
  JobState.errorChunk = -1;
}

// The reason every block format gets from the one verdict: the block of how
// many, the file and byte of its stored bytes, and the rule, in the
// format's word for its blocks; a reason the reader recorded first stands.
TEST(BlockFailedTest, TheReasonSaysWhichBlockWhereAndWhy) {
  const BlockFaults cso{MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, true};
  const BlockFaults hunks{MSG_DAMAGED_BLOCK, ERROR_OBJECT_WRONG_TYPE, false, false, false, "hunk"};
  const struct {
    const BlockFaults& faults;
    CodecKind kind;
    DecodeResult result;
    const char* text;
  } cases[] = {
      {cso,
       CodecKind::RawDeflate,
       {0, DecodeStatus::Corrupt, 0, "invalid distance too far back"},
       "block 812 of 4096 at byte 70000 does not inflate (invalid distance too far back)"},
      {cso,
       CodecKind::Lz4,
       {0, DecodeStatus::TooShort},
       "block 812 of 4096 at byte 70000 does not decode (the stream is cut short)"},
      {cso,
       CodecKind::Zlib,
       {100, DecodeStatus::WrongSize},
       "block 812 of 4096 at byte 70000 decodes to 100 bytes, not 2048"},
      {cso,
       CodecKind::RawDeflate,
       {2048, DecodeStatus::TooLong},
       "block 812 of 4096 at byte 70000 decodes to more than its 2048 bytes"},
      {hunks,
       CodecKind::Zero,
       {2048, DecodeStatus::CheckFailed},
       "hunk 812 of 4096 at byte 70000 fails its check value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClearReason();
    BlockRecord block;
    block.number = 812;
    block.total = 4096;
    block.file = "disc.d01";
    block.storedAt = 70000;
    block.kind = c.kind;
    block.outputSize = 2048;
    block.result = c.result;
    BlockFailed(c.faults, block);
    EXPECT_STREQ(JobState.reason.text, c.text);
    EXPECT_EQ(JobState.reason.file, "disc.d01");
    EXPECT_EQ(JobState.reason.offset, 70000);
  }
  // Without a count or a place, the sentence leaves them out.
  ClearReason();
  BlockRecord bare;
  bare.number = 3;
  bare.kind = CodecKind::Zlib;
  bare.result.status = DecodeStatus::Corrupt;
  BlockFailed(cso, bare);
  EXPECT_STREQ(JobState.reason.text, "block 3 does not inflate (not a valid stream)");
  EXPECT_EQ(JobState.reason.offset, -1);
  // The reader's own reason, recorded first, is the one kept.
  ClearReason();
  Refuse(ERROR_OBJECT_WRONG_TYPE, "disc.dmg", 512, "chunk 14 of table 2 does not inflate");
  BlockFailed(cso, bare);
  EXPECT_STREQ(JobState.reason.text, "chunk 14 of table 2 does not inflate");
  ClearReason();
  JobState.errorMessageId = 0;
  JobState.errorChunk = -1;
}

}  // namespace
