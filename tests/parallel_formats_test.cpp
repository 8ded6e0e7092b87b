// The block formats on the block pipeline, each run through the same tests:
// every thread count gives the run one thread gives (output, gauge, result
// and message), a block whose decoder fails leaves exactly the one-thread
// partial output, a stop in the middle keeps the blocks before it, and every
// allocation failure ends in 103 or the format's library error with nothing
// leaked (RunHandler checks the memory of every run).
#include <functional>
#include <optional>
#include <string>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/archive/daa_reader.h"
#include "formats/archive/uif_reader.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/dax_reader.h"
#include "platform/dos.h"
#include "support/archive_encoders.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"

namespace {

using Progress = RecordingShell::Progress;

// What the tests change in a sound file: block k's stored bytes, given the
// sound ones.
struct Damage {
  uint32_t block;
  std::function<Bytes(const Bytes& stored)> replace;
};

// One block format as the tests see it: an image of whole units (blocks,
// frames, chunks), each decoded on its own, and the file that holds it.
struct BlockFormat {
  const char* name;
  ConvertHandler convert;
  const char* inputName;
  uint32_t unitBytes;  // the output of one block
  uint32_t perBatch;   // blocks of unitBytes a batch of the pipeline holds
  bool zlibWrapped;    // the blocks are zlib streams, not raw deflate
  // The file of image (a whole number of units), with one block damaged.
  std::function<Bytes(const Bytes& image, const std::optional<Damage>& damage)> encode;
  int32_t libraryError;  // the result of a block the codec refuses, with MSG_ZLIB_ERROR
  bool writesPartial;    // a failing block's bytes before the fault are written
  int minimumNoMemory;   // allocations made before any block: tables and the batches at least
};

std::vector<Bytes> Units(const Bytes& image, uint32_t unitBytes) {
  std::vector<Bytes> units;
  for (size_t at = 0; at < image.size(); at += unitBytes)
    units.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(at),
                       image.begin() + static_cast<std::ptrdiff_t>(at + unitBytes));
  return units;
}

Bytes EncodeCso(const Bytes& image, const std::optional<Damage>& damage) {
  std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(image, 2048);
  if (damage) blocks[damage->block] = {damage->replace(RawDeflate(blocks[damage->block].data)), CsoFixtureBlock::Raw};
  return BuildCso(blocks).bytes;
}

Bytes EncodeDaxFile(const Bytes& image, const std::optional<Damage>& damage) {
  const std::vector<Bytes> frames = DaxFramesOf(image);
  DaxLayout layout;
  if (damage) layout.replace[damage->block] = damage->replace(ZlibCompress(frames[damage->block], 9));
  return BuildDax(frames, layout).bytes;
}

Bytes EncodeDaaFile(const Bytes& image, const std::optional<Damage>& damage) {
  DaaImage daa = DaaFromIso(image, 16384);
  if (damage) daa.chunks[damage->block] = damage->replace(daa.chunks[damage->block]);
  return EncodeDaa(daa);
}

// Zlib blocks of 4 sectors, front to back.
Bytes EncodeUifFile(const Bytes& image, const std::optional<Damage>& damage) {
  UifImage uif;
  const std::vector<Bytes> units = Units(image, 4 * 2048);
  for (uint32_t b = 0; b < units.size(); ++b)
    uif.blocks.push_back(UifBlock{5, ZlibCompress(units[b]), 4 * b, 4, {}, {}});
  if (damage) uif.blocks[damage->block].stored = damage->replace(uif.blocks[damage->block].stored);
  return EncodeUif(uif);
}

const BlockFormat kFormats[] = {
    {"cso", ConvertCso, "disc.cso", 2048, 64, false, EncodeCso, ERROR_OBJECT_WRONG_TYPE, false, 2},
    {"dax", ConvertDax, "game.dax", 8192, 16, true, EncodeDaxFile, RESULT_LIBRARY, false, 3},
    {"daa", ConvertDaa, "disc.daa", 16384, 16, false, EncodeDaaFile, ERROR_OBJECT_WRONG_TYPE, false, 2},
    {"uif", ConvertUif, "disc.uif", 8192, 64, true, EncodeUifFile, ERROR_OBJECT_WRONG_TYPE, true, 3},
};

void PrintTo(const BlockFormat& format, std::ostream* os) { *os << format.name; }

// Text units, every fourth one random (stored by deflate), each different, so
// a block written out of place shows.
Bytes Image(const BlockFormat& format, uint32_t units, uint32_t seed) {
  Bytes image;
  for (uint32_t k = 0; k < units; ++k)
    Append(image, k % 4 == 3 ? RandomBytes(format.unitBytes, seed + k) : TextBytes(format.unitBytes, seed + k));
  return image;
}

// Batches enough to go round the ring of the pipeline at 8 threads (two
// batches per worker and those the background writer holds) more than once.
constexpr uint32_t kPastTheRingAt8 = 2 * 8 + kBackgroundRuns + 5;

class ParallelFormats : public ScratchTest, public ::testing::WithParamInterface<BlockFormat> {
 protected:
  const BlockFormat& format() const { return GetParam(); }
  HandlerRun Run(const Bytes& file, HandlerSetup setup = {}) {
    return RunHandler(format().convert, format().inputName, file, setup);
  }
  size_t Units(uint32_t n) const { return size_t{n} * format().unitBytes; }
};

TEST_P(ParallelFormats, EveryThreadCountGivesTheOneThreadRun) {
  const uint32_t b = format().perBatch;
  const struct {
    const char* name;
    uint32_t units;
  } cases[] = {
      {"one block", 1},
      {"one block short of a batch", b - 1},
      {"exactly one batch", b},
      {"one block past a batch", b + 1},
      {"round the ring at 8 threads", kPastTheRingAt8 * b + 1},
  };
  for (const auto& c : cases) {
    const Bytes image = Image(format(), c.units, c.units);
    const Bytes file = format().encode(image, std::nullopt);
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerRun run = Run(file);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.messageId, 0);
      EXPECT_EQ(run.output, image);
      EXPECT_EQ(run.shell.progress, EachUnitThenFull(c.units));
    }
  }
}

// A block at the start, at a batch's start, far behind the reading that runs
// ahead, and last, fails in its decoder in three ways: at its first bits,
// half way through, or (zlib) at its check value. The blocks before it are
// written, nothing after it, and of it what one thread writes.
TEST_P(ParallelFormats, FailureAtBlockKLeavesTheOneThreadPartialOutput) {
  constexpr uint32_t kUnits = 300;
  const Bytes image = Image(format(), kUnits, 5);
  const bool zlib = format().zlibWrapped;
  struct Kind {
    const char* name;
    std::function<Bytes(const Bytes&)> replace;
    bool keepsWholeBlock;  // where the format writes a partial block, it is all there
  };
  const Kind kinds[] = {
      // Deflate's reserved block type, after a zlib header when wrapped.
      {"reserved block type",
       [zlib](const Bytes&) {
         return zlib ? Bytes{0x78, 0x9C, 0x07, 0, 0, 0} : Bytes{0x07, 0, 0, 0};
       },
       false},
      {"stream cut in half",
       [](const Bytes& stored) {
         return Bytes(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
       },
       false},
  };
  std::vector<Kind> all(std::begin(kinds), std::end(kinds));
  if (zlib) {
    all.push_back({"wrong Adler-32",
                   [](const Bytes& stored) {
                     Bytes bad = stored;
                     bad.back() ^= 0x01;
                     return bad;
                   },
                   true});
  }
  for (const Kind& kind : all) {
    for (uint32_t k : {0u, format().perBatch, 200u, kUnits - 1}) {
      const Bytes file = format().encode(image, Damage{k, kind.replace});
      std::optional<Bytes> oneThread;
      for (uint32_t threads : kThreadCounts) {
        SCOPED_TRACE(std::string(kind.name) + " at block " + std::to_string(k) + ", " + std::to_string(threads) +
                     " threads");
        ThreadCount count(threads);
        HandlerRun run = Run(file);
        EXPECT_EQ(run.result, format().libraryError);
        EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
        EXPECT_EQ(run.shell.progress, EachUnitUpTo(k, kUnits));
        if (!oneThread) {
          oneThread = run.output;
          // The one-thread run: the blocks before k, and a start of block k
          // where the format writes one.
          if (!format().writesPartial) {
            EXPECT_EQ(run.output, Prefix(image, Units(k)));
          } else if (kind.keepsWholeBlock) {
            EXPECT_EQ(run.output, Prefix(image, Units(k + 1)));
          } else {
            EXPECT_GE(run.output.size(), Units(k));
            EXPECT_LT(run.output.size(), Units(k + 1));
            EXPECT_EQ(run.output, Prefix(image, run.output.size()));
          }
        }
        EXPECT_EQ(run.output, *oneThread);
      }
    }
  }
}

// A write failing at block k: the blocks before it are out, nothing after.
TEST_P(ParallelFormats, WriteFailureAtBlockKKeepsTheBlocksBefore) {
  constexpr uint32_t kUnits = 300, kBad = 200;
  const Bytes image = Image(format(), kUnits, 6);
  const Bytes file = format().encode(image, std::nullopt);
  for (uint32_t threads : kThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadCount count(threads);
    HandlerSetup setup;
    // One write per block.
    setup.faults = FaultPlan{.failAt = {-1, kBad, -1, -1}, .failError = ERROR_DISK_FULL};
    HandlerRun run = Run(file, setup);
    EXPECT_EQ(run.result, ERROR_DISK_FULL);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, Prefix(image, Units(kBad)));
    EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, kUnits));
  }
}

TEST_P(ParallelFormats, StopInTheMiddleKeepsExactlyTheBlocksBefore) {
  constexpr uint32_t kUnits = 300;
  const Bytes image = Image(format(), kUnits, 3);
  const Bytes file = format().encode(image, std::nullopt);
  for (uint32_t threads : kThreadCounts) {
    for (uint32_t stopAt : {1u, format().perBatch, 250u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, stop at block " + std::to_string(stopAt));
      ThreadCount count(threads);
      HandlerSetup setup;
      setup.shell.stopAtCheck = stopAt;
      HandlerRun run = Run(file, setup);
      EXPECT_EQ(run.result, ERROR_BREAK);
      EXPECT_EQ(run.output, Prefix(image, Units(stopAt)));
      std::vector<Progress> progress = EachUnitUpTo(stopAt - 1, kUnits);
      progress.push_back({100, 100});
      EXPECT_EQ(run.shell.progress, progress);
    }
  }
}

// Everything the reader needs besides its decoders' state is allocated
// before the first block: each of those allocations failing ends the run
// with 103 and nothing written. A decoder's memory, taken on a worker's
// first block, fails that block as a damaged one does, after the blocks
// before it. No run leaves memory behind.
TEST_P(ParallelFormats, EveryAllocationFailureEndsInNoMemoryOrTheLibraryError) {
  ThreadCount count(4);
  const uint32_t units = 10 * format().perBatch;
  const Bytes image = Image(format(), units, 11);
  int noMemory = 0, libraryErrors = 0;
  int64_t lastNoMemory = -1, firstBlockWritten = -1;
  ForEachAllocationFailure(format().convert, format().inputName, format().encode(image, std::nullopt),
                           [&](int64_t k, const HandlerRun& run) {
                             SCOPED_TRACE(k);
                             EXPECT_TRUE(IsWholeUnitPrefix(run.output, image, format().unitBytes));
                             if (run.result == ERROR_NO_FREE_STORE) {
                               EXPECT_EQ(run.messageId, 0);
                               EXPECT_TRUE(run.output.empty());
                               ++noMemory;
                               lastNoMemory = k;
                             } else {
                               EXPECT_EQ(run.result, format().libraryError);
                               EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
                               ++libraryErrors;
                               if (firstBlockWritten < 0 && !run.output.empty()) firstBlockWritten = k;
                             }
                           });
  EXPECT_GE(noMemory, format().minimumNoMemory);
  EXPECT_GE(libraryErrors, 1);
  // Nothing is allocated on the caller's side once blocks flow.
  if (firstBlockWritten >= 0) {
    EXPECT_LT(lastNoMemory, firstBlockWritten);
  }
}

INSTANTIATE_TEST_SUITE_P(BlockFormats, ParallelFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<BlockFormat>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
