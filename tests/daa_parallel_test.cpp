// The DAA reader inflates its chunks on the block pool: the same output,
// gauge and results for every thread count, across volume ends, for chunks
// the pool cannot hold, and for stops and failures in the middle of a run.
#include <string>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/archive/daa_reader.h"
#include "platform/dos.h"
#include "support/archive_encoders.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"

namespace {

// 16 KiB chunks travel 16 to a batch.
constexpr uint32_t kChunk = 16384;
constexpr uint32_t kSectorsPerChunk = kChunk / 2048;

constexpr uint32_t kRingChunks = (3 * 8 + kBackgroundRuns + 5) * 16;

Bytes Iso(uint32_t chunks, uint32_t seed = 1) { return MixedIso(chunks * kSectorsPerChunk, seed); }

// Where chunk k starts in the image's byte stream.
size_t ChunkStart(const DaaImage& image, uint32_t k) {
  size_t at = 76 + 3 * image.chunks.size();
  for (uint32_t i = 0; i < k; ++i) at += image.chunks[i].size();
  return at;
}

// A raw-deflate stream of data behind `padding` empty stored blocks: valid,
// and as long as one likes.
Bytes PaddedDeflate(const Bytes& data, uint32_t padding) {
  Bytes stream;
  for (uint32_t i = 0; i < padding; ++i) Append(stream, Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF});
  Append(stream, RawDeflate(data));
  return stream;
}

HandlerRun RunDaa(const Bytes& file, HandlerSetup setup = {}, const char* name = "disc.daa") {
  return RunHandler(ConvertDaa, name, file, setup);
}

class ParallelDaa : public ScratchTest {};

TEST_F(ParallelDaa, EveryThreadCountGivesTheSameRun) {
  struct Case {
    const char* name;
    Bytes iso;
    uint32_t chunkSize;
    bool padFirstChunk;  // make chunk 0 too long for the pool
  };
  const Case cases[] = {
      {"one chunk short of a batch", Iso(15), kChunk, false},
      {"exactly one batch", Iso(16), kChunk, false},
      {"one chunk past a batch", Iso(17), kChunk, false},
      // 8 threads keep 24 batches and kBackgroundRuns more in flight; 5
      // batches more go round the ring.
      {"round the ring at 8 threads, short last chunk",
       Prefix(Iso(kRingChunks, 3), (kRingChunks - 1) * size_t{kChunk} + 6144), kChunk, false},
      {"chunks larger than a batch", MixedIso(12 * 256, 5), 512 * 1024, false},
      {"chunks too large for the pool", MixedIso(3 * 1024 + 100, 6), 2 * 1024 * 1024, false},
      {"a chunk too long for the pool", Iso(40, 7), kChunk, true},
  };
  for (const Case& c : cases) {
    DaaImage image = DaaFromIso(c.iso, c.chunkSize);
    if (c.padFirstChunk) image.chunks[0] = PaddedDeflate(Prefix(c.iso, c.chunkSize), 7000);
    const Bytes file = EncodeDaa(image);
    const uint32_t chunks = static_cast<uint32_t>(image.chunks.size());
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerRun run = RunDaa(file);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.messageId, 0);
      EXPECT_EQ(run.output, c.iso);
      EXPECT_EQ(run.shell.progress, EachUnitThenFull(chunks));
    }
  }
}

TEST_F(ParallelDaa, VolumesAreReadInOrderWhileWorkersInflate) {
  const Bytes iso = Iso(300, 2);
  const DaaImage image = DaaFromIso(iso, kChunk);
  const Bytes stream = EncodeDaa(image);
  // Cuts inside a chunk, and exactly at a chunk's start.
  const std::vector<Bytes> files = SplitDaa(stream, {ChunkStart(image, 100) + 17, ChunkStart(image, 211)}, 5);
  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadCount count(threads);
    WriteVolumes({"disc002.daa", "disc003.daa"}, {files[1], files[2]});
    HandlerRun run = RunDaa(files[0], {}, "disc001.daa");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, iso);
    EXPECT_EQ(run.shell.progress, EachUnitThenFull(300));
  }
}

TEST_F(ParallelDaa, StopInTheMiddleKeepsExactlyTheChunksBefore) {
  const Bytes iso = Iso(300, 4);
  const Bytes file = EncodeDaa(DaaFromIso(iso, kChunk));
  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadCount count(threads);
    HandlerSetup setup;
    setup.shell.stopAtCheck = 123;
    HandlerRun run = RunDaa(file, setup);
    EXPECT_EQ(run.result, ERROR_BREAK);
    EXPECT_EQ(run.output, Prefix(iso, 123 * size_t{kChunk}));
    std::vector<RecordingShell::Progress> progress = EachUnitUpTo(122, 300);
    progress.push_back({100, 100});
    EXPECT_EQ(run.shell.progress, progress);
  }
}

// Each failure strikes chunk 200 of 300, behind the reading that runs
// ahead: the chunks before it are written, and nothing after.
TEST_F(ParallelDaa, FailureInTheMiddleKeepsExactlyTheChunksBefore) {
  constexpr uint32_t kBad = 200;
  const Bytes iso = Iso(300, 5);
  const DaaImage image = DaaFromIso(iso, kChunk);
  const Bytes good = EncodeDaa(image);
  DaaImage corrupt = image;
  corrupt.chunks[kBad] = {0x07, 0x00, 0x00, 0x00};  // reserved deflate block type
  DaaImage cut = image;
  cut.chunks[kBad].resize(cut.chunks[kBad].size() / 2);
  // The second volume is missing: chunk 200 starts in the first file and
  // goes on in it.
  const std::vector<Bytes> files = SplitDaa(good, {ChunkStart(image, kBad) + 9});

  struct Case {
    const char* name;
    Bytes file;
    std::optional<FaultPlan> faults;
    int32_t result;
    int32_t messageId;
  };
  const Case cases[] = {
      {"corrupt deflate stream", EncodeDaa(corrupt), {}, ERROR_OBJECT_WRONG_TYPE, MSG_ZLIB_ERROR},
      {"chunk cut short", EncodeDaa(cut), {}, ERROR_OBJECT_WRONG_TYPE, MSG_ZLIB_ERROR},
      {"next volume missing", files[0], {}, ERROR_OBJECT_NOT_FOUND, 0},
      {"write fails", good, FaultPlan{.failAt = {-1, kBad, -1, -1}, .failError = ERROR_DISK_FULL}, ERROR_DISK_FULL,
       0},
  };
  for (const Case& c : cases) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerSetup setup;
      setup.faults = c.faults;
      HandlerRun run = RunDaa(c.file, setup, "disc001.daa");
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messageId, c.messageId);
      EXPECT_EQ(run.output, Prefix(iso, size_t{kBad} * kChunk));
      EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, 300));
    }
  }
}

TEST_F(ParallelDaa, AllocationFailuresInsideThePool) {
  // 160 chunks: 10 batches, so 4 threads with 12 batches in flight and
  // kBackgroundRuns more held while their bytes go out.
  ThreadCount count(4);
  const Bytes iso = Iso(160, 9);
  int noMemory = 0, initFailures = 0, workerFailures = 0;
  ForEachAllocationFailure(ConvertDaa, "disc.daa", EncodeDaa(DaaFromIso(iso, kChunk)),
                           [&](int64_t k, const HandlerRun& run) {
                             SCOPED_TRACE(k);
                             EXPECT_TRUE(IsWholeUnitPrefix(run.output, iso, kChunk));
                             if (run.result == ERROR_NO_FREE_STORE) {
                               EXPECT_EQ(run.messageId, 0);
                               EXPECT_TRUE(run.output.empty());
                               ++noMemory;
                             } else if (run.result == RESULT_LIBRARY) {  // a stream's state at set-up
                               EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
                               EXPECT_TRUE(run.output.empty());
                               ++initFailures;
                             } else {  // the window a worker's stream takes on its first chunk
                               EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
                               EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
                               ++workerFailures;
                             }
                           });
  EXPECT_EQ(noMemory, 1 + 2 * (12 + kBackgroundRuns));  // the table, and two for each batch
  EXPECT_EQ(initFailures, 4);                            // one stream per thread
  EXPECT_GE(workerFailures, 1);
}

}  // namespace
