// The DAA reader decodes its chunks on the block pipeline: the same output,
// gauge and results for every thread count across volume ends, for chunks
// of every size and for a volume missing in the middle of a run. What every
// block format shares (batch and ring boundaries, damaged chunks, stops,
// allocation failures) is in parallel_formats_test.cpp.
#include <string>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/archive/daa_reader.h"
#include "platform/dos.h"
#include "support/archive_encoders.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"

namespace {

// 16 KiB chunks travel 16 to a batch.
constexpr uint32_t kChunk = 16384;
constexpr uint32_t kSectorsPerChunk = kChunk / 2048;

// Chunks enough to go round the pipeline's ring at 8 threads.
constexpr uint32_t kRingChunks = (2 * 8 + kBackgroundRuns + 5) * 16;

Bytes Iso(uint32_t chunks, uint32_t seed = 1) { return MixedIso(chunks * kSectorsPerChunk, seed); }

// Where chunk k starts in the image's byte stream.
size_t ChunkStart(const DaaImage& image, uint32_t k) {
  size_t at = 76 + 3 * image.chunks.size();
  for (uint32_t i = 0; i < k; ++i) at += image.chunks[i].size() + 4;  // and its trailer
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
    bool padFirstChunk;  // make chunk 0 far longer than its output
  };
  const Case cases[] = {
      {"round the ring at 8 threads, short last chunk",
       Prefix(Iso(kRingChunks, 3), (kRingChunks - 1) * size_t{kChunk} + 6144), kChunk, false},
      {"chunks larger than a batch", MixedIso(12 * 256, 5), 512 * 1024, false},
      // Batches of one chunk, fewer of them within the pipeline's memory.
      {"chunks of 2 MiB", MixedIso(3 * 1024 + 100, 6), 2 * 1024 * 1024, false},
      {"a chunk of 35 KiB stored bytes for 16 KiB", Iso(40, 7), kChunk, true},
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

// The next volume missing at chunk 200 of 300, behind the reading that runs
// ahead: the chunks before it are written, and nothing after.
TEST_F(ParallelDaa, MissingVolumeInTheMiddleKeepsExactlyTheChunksBefore) {
  constexpr uint32_t kBad = 200;
  const Bytes iso = Iso(300, 5);
  const DaaImage image = DaaFromIso(iso, kChunk);
  // The second volume is missing: chunk 200 starts in the first file and
  // goes on in it.
  const std::vector<Bytes> files = SplitDaa(EncodeDaa(image), {ChunkStart(image, kBad) + 9});

  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadCount count(threads);
    HandlerRun run = RunDaa(files[0], {}, "disc001.daa");
    EXPECT_EQ(run.result, ERROR_OBJECT_NOT_FOUND);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, Prefix(iso, size_t{kBad} * kChunk));
    EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, 300));
  }
}

}  // namespace
