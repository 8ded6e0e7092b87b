// The DMG reader decodes its compressed chunks whole on the block pipeline:
// the same output, results, gauge and polls for every thread count,
// failures and stops in the middle of a parallel run, and memory and file
// failures while the pipeline runs.
#include <zlib.h>

#include <optional>
#include <string>

#include "core/messages.h"
#include "formats/dmg/dmg.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"
#include "platform/faults.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/udif_writer.h"

namespace {

// Words mixed with noise, different for every seed, so a chunk written out
// of place shows.
Bytes MixedBytes(size_t n, uint32_t seed) {
  Bytes text = TextBytes(n, seed), noise = RandomBytes(n, seed + 1);
  for (size_t i = 0; i < n; ++i)
    if ((i / 64) % 3 == 0) text[i] = noise[i];
  return text;
}

// A zlib chunk of content (whole sectors), deflated fast to keep big
// fixtures cheap.
void AddZlib(UdifWriter& w, const Bytes& content) {
  w.AddRaw(kUdifZlib, content.size() / 512, ZlibCompress(content, 1));
  Append(w.expected, content);
}

// count zlib chunks of size bytes each, with seeds from seed on.
void AddZlibRun(UdifWriter& w, uint32_t count, size_t size, uint32_t seed) {
  for (uint32_t k = 0; k < count; ++k) AddZlib(w, MixedBytes(size, seed + k));
}

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

bool IsPrefixOf(const Bytes& output, const Bytes& expected) {
  return output.size() <= expected.size() && output == Prefix(expected, output.size());
}

HandlerRun RunDmg(const Bytes& image, HandlerSetup setup = {}) {
  return RunHandler(ConvertDmg, "disk.dmg", image, setup);
}

// Runs image at every thread count, expects the same run from each, and
// returns the run on one thread.
HandlerRun SameRunAtEveryThreadCount(const Bytes& image, const std::string& what, const HandlerSetup& setup = {}) {
  std::optional<HandlerRun> first;
  for (uint32_t n : kThreadCounts) {
    ThreadCount threads(n);
    HandlerRun run = RunDmg(image, setup);
    if (!first) {
      first = run;
      continue;
    }
    const std::string at = what + ", " + std::to_string(n) + " threads";
    EXPECT_EQ(run.result, first->result) << at;
    EXPECT_EQ(run.messageId, first->messageId) << at;
    EXPECT_EQ(run.output.size(), first->output.size()) << at;
    EXPECT_TRUE(run.output == first->output) << at;
    EXPECT_EQ(run.shell.progress, first->shell.progress) << at;
    EXPECT_EQ(run.shell.checks, first->shell.checks) << at;
  }
  return *first;
}

// What zlib makes of a stream before it fails: the bytes any reader that
// writes all it inflates has written when the error shows.
Bytes InflatedBeforeError(const Bytes& stream, size_t capacity) {
  Bytes out(capacity);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_NE(inflate(&z, Z_NO_FLUSH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

class ParallelDmg : public ScratchTest {};

struct ImageCase {
  const char* name;
  UdifWriter (*build)();
};

TEST_F(ParallelDmg, EveryThreadCountGivesTheSameImage) {
  // A batch goes to a worker at 1 MiB of output or 64 chunks; at 8 threads
  // two batches per worker are in flight and kBackgroundRuns more are held
  // while their bytes go out.
  const ImageCase cases[] = {
      {"63 small chunks",
       [] {
         UdifWriter w;
         AddZlibRun(w, 63, 8192, 1);
         w.EndTable();
         return w;
       }},
      {"64 small chunks, a full batch",
       [] {
         UdifWriter w;
         AddZlibRun(w, 64, 8192, 1);
         w.EndTable();
         return w;
       }},
      {"65 small chunks",
       [] {
         UdifWriter w;
         AddZlibRun(w, 65, 8192, 1);
         w.EndTable();
         return w;
       }},
      {"two batches by bytes and one more chunk",
       [] {
         UdifWriter w;
         AddZlibRun(w, 9, 256 * 1024, 3);
         w.EndTable();
         return w;
       }},
      {"round the ring of batches at 8 threads",
       [] {
         UdifWriter w;
         // 8 threads keep 2 x 8 + kBackgroundRuns batches of four chunks.
         AddZlibRun(w, (2 * 8 + kBackgroundRuns) * 4 + 5, 256 * 1024, 5);
         w.EndTable();
         return w;
       }},
      {"every kind between zlib chunks, and two tables",
       [] {
         UdifWriter w;
         AddZlibRun(w, 3, 64 * 1024, 1);
         w.Add(kUdifStored, MixedBytes(4096, 10));
         AddZlib(w, MixedBytes(700 * 1024, 11));
         w.AddZeros(kUdifZero, 100);
         w.AddEntry({kUdifComment, w.sector, 0, 0, 0});
         AddZlibRun(w, 2, 512 * 1024, 12);
         w.Add(kUdifBzip2, MixedBytes(20 * 1024, 14));
         AddZlib(w, MixedBytes(4096, 15));
         w.Add(kUdifAdc, MixedBytes(20 * 1024, 16));
         w.Add(kUdifLzfse, MixedBytes(300 * 1024, 24));
         w.Add(kUdifXz, MixedBytes(100 * 1024, 25));
         w.AddZeros(kUdifZeroFill, 3);
         // Too big for a batch: 4 MiB and one sector of output.
         AddZlib(w, TextBytes((4 << 20) + 512, 17));
         AddZlibRun(w, 3, 300 * 1024, 18);
         // Stored data past twice the output: the chunk is read as ever,
         // up to its stream's end only.
         Bytes padded = ZlibCompress(MixedBytes(2048, 21));
         Append(padded, RandomBytes(8192, 22));
         w.AddRaw(kUdifZlib, 4, padded);
         Append(w.expected, MixedBytes(2048, 21));
         AddZlibRun(w, 2, 64 * 1024, 23);
         w.EndTable();
         AddZlibRun(w, 20, 128 * 1024, 30);
         w.Add(kUdifStored, MixedBytes(1024, 50));
         AddZlibRun(w, 20, 128 * 1024, 51);
         w.EndTable();
         return w;
       }},
  };
  for (const ImageCase& c : cases) {
    const UdifWriter w = c.build();
    const HandlerRun run = SameRunAtEveryThreadCount(w.Image(), c.name);
    EXPECT_EQ(run.result, 0) << c.name;
    EXPECT_EQ(run.output.size(), w.expected.size()) << c.name;
    EXPECT_TRUE(run.output == w.expected) << c.name;
  }
}

TEST_F(ParallelDmg, AStreamShorterOrLongerThanItsSectorsFails) {
  // A chunk must decode to exactly its sectors: one that gave less would
  // shift every chunk after it, one that gave more would write over the
  // next. Both fail at every thread count, having written the chunks before
  // them and no more of theirs than its sectors.
  const Bytes shorter = MixedBytes(4096, 5), longer = MixedBytes(3 * 16384 + 1000, 6);
  struct Case {
    const char* name;
    const Bytes* content;
    uint64_t sectors;
  };
  const Case cases[] = {{"shorter by 4 KiB", &shorter, 16},
                        {"shorter by one sector", &shorter, 9},
                        {"longer than its 8 sectors", &longer, 8},
                        {"longer by a byte", &longer, longer.size() / 512}};
  for (const Case& c : cases) {
    UdifWriter w;
    AddZlibRun(w, 3, 256 * 1024, 1);
    const Bytes before = w.expected;
    w.AddRaw(kUdifZlib, c.sectors, ZlibCompress(*c.content));
    AddZlibRun(w, 3, 256 * 1024, 7);
    w.EndTable();
    const HandlerRun run = SameRunAtEveryThreadCount(w.Image(), c.name);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(run.messageId, MSG_DAMAGED_BLOCK) << c.name;
    // The output goes out in pieces: of the chunk, no more than its sectors.
    Bytes expected = before;
    Append(expected, Prefix(*c.content, std::min<size_t>(c.content->size(), c.sectors * 512)));
    EXPECT_GE(run.output.size(), before.size()) << c.name;
    EXPECT_LE(run.output.size(), expected.size()) << c.name;
    EXPECT_TRUE(run.output == Prefix(expected, run.output.size())) << c.name;
  }
}

TEST_F(ParallelDmg, AFailingChunkMidRunLeavesWhatOneThreadLeaves) {
  // Forty chunks of 64 KiB, enough for three batches; chunk 25 fails.
  // Everything before it is written, then what its stream gave before the
  // failure.
  struct Case {
    const char* name;
    int32_t result, messageId;
    Bytes (*spoil)(const Bytes& stream);
  };
  const Case cases[] = {
      {"corrupt stream", 1, MSG_ZLIB_ERROR,
       [](const Bytes& stream) {
         Bytes bad = stream;
         for (size_t i = bad.size() / 2; i < bad.size() / 2 + 64; ++i) bad[i] ^= 0x5A;
         return bad;
       }},
      {"stream cut short by its stored length", ERROR_OBJECT_WRONG_TYPE, 0,
       [](const Bytes& stream) { return Prefix(stream, stream.size() * 2 / 3); }},
      {"wrong check value", 1, MSG_ZLIB_ERROR,
       [](const Bytes& stream) {
         Bytes bad = stream;
         bad.back() ^= 1;
         return bad;
       }},
  };
  for (const Case& c : cases) {
    UdifWriter w;
    AddZlibRun(w, 25, 64 * 1024, 1);
    const Bytes before = w.expected;
    const Bytes content = MixedBytes(64 * 1024, 100);
    const Bytes stream = c.spoil(ZlibCompress(content, 1));
    w.AddRaw(kUdifZlib, 128, stream);
    AddZlibRun(w, 14, 64 * 1024, 200);
    w.EndTable();
    AddZlibRun(w, 3, 64 * 1024, 300);  // a table never reached
    w.EndTable();
    const HandlerRun run = SameRunAtEveryThreadCount(w.Image(), c.name);
    // A damaged stream that inflates past its chunk's sectors before zlib
    // sees the damage is stopped at their end.
    const Bytes inflated = InflatedBeforeError(stream, 2 * content.size());
    const bool overruns = inflated.size() > content.size();
    EXPECT_EQ(run.result, overruns ? ERROR_OBJECT_WRONG_TYPE : c.result) << c.name;
    EXPECT_EQ(run.messageId, overruns ? MSG_DAMAGED_BLOCK : c.messageId) << c.name;
    Bytes expected = before;
    Append(expected, Prefix(inflated, std::min(inflated.size(), content.size())));
    if (overruns) {
      // The output goes out in pieces: no piece goes past the sectors.
      EXPECT_GE(run.output.size(), before.size()) << c.name;
      EXPECT_LE(run.output.size(), expected.size()) << c.name;
      EXPECT_TRUE(run.output == Prefix(expected, run.output.size())) << c.name;
    } else {
      EXPECT_EQ(run.output.size(), expected.size()) << c.name;
      EXPECT_TRUE(run.output == expected) << c.name;
    }
  }
}

TEST_F(ParallelDmg, AFailingLzfseOrXzChunkMidRunLeavesWhatOneThreadLeaves) {
  // Forty chunks of 64 KiB of each kind, and a damaged one in the middle:
  // everything before it is written, then no more than its sectors.
  struct Case {
    const char* name;
    uint32_t type;
    int32_t result, messageId;
  };
  const Case cases[] = {
      {"corrupt LZFSE", kUdifLzfse, 1, MSG_ZLIB_ERROR},
      {"corrupt xz", kUdifXz, 1, MSG_ZLIB_ERROR},
  };
  for (const Case& c : cases) {
    UdifWriter w;
    for (uint32_t k = 0; k < 25; ++k) w.Add(c.type, MixedBytes(64 * 1024, 1 + k));
    const Bytes before = w.expected;
    const Bytes content = MixedBytes(64 * 1024, 100);
    UdifWriter one;
    one.Add(c.type, content);
    Bytes stream = Prefix(one.dataFork, one.dataFork.size());
    for (size_t i = stream.size() / 2; i < stream.size() / 2 + 64; ++i) stream[i] ^= 0x5A;
    w.AddRaw(c.type, 128, stream);
    for (uint32_t k = 0; k < 14; ++k) w.Add(c.type, MixedBytes(64 * 1024, 200 + k));
    w.EndTable();
    const HandlerRun run = SameRunAtEveryThreadCount(w.Image(), c.name);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    ASSERT_GE(run.output.size(), before.size()) << c.name;
    EXPECT_TRUE(Prefix(run.output, before.size()) == before) << c.name;
    // What the damaged stream decoded to before the failure showed.
    EXPECT_LE(run.output.size(), before.size() + content.size()) << c.name;
  }
}

TEST_F(ParallelDmg, StopEndsALargeTableAfterTheChunkInHand) {
  // One table of 6000 zlib chunks of 1 KiB. Stop is polled before every
  // chunk, so a stop k polls into the table leaves exactly k chunks, at
  // every thread count; what is read ahead of the walk is bounded by the
  // pipeline's batches, not by the table.
  constexpr uint32_t kChunks = 6000;
  UdifWriter w;
  AddZlibRun(w, kChunks, 1024, 1);
  w.EndTable();
  const Bytes image = w.Image();

  // The polls of a whole run: those between pieces of the list, one per
  // chunk, and a last one before the run is called a success.
  HandlerSetup whole;
  whole.shell.stopAtCheck = int64_t{1} << 40;
  const HandlerRun full = RunDmg(image, whole);
  ASSERT_EQ(full.result, 0);
  ASSERT_TRUE(full.output == w.expected);
  const int64_t beforeTable = full.shell.checks - kChunks - 1;
  ASSERT_GT(beforeTable, 0);  // the list spans several pieces

  for (uint32_t k : {0u, 1u, 100u, kChunks - 1}) {
    for (uint32_t n : kThreadCounts) {
      ThreadCount threads(n);
      HandlerSetup setup;
      setup.shell.stopAtCheck = beforeTable + k;
      const HandlerRun run = RunDmg(image, setup);
      const std::string at = std::to_string(k) + " chunks, " + std::to_string(n) + " threads";
      EXPECT_EQ(run.result, ERROR_BREAK) << at;
      EXPECT_EQ(run.shell.checks, beforeTable + k + 1) << at;
      EXPECT_TRUE(run.output == Prefix(w.expected, size_t{k} * 1024)) << at;
      if (k < kChunks / 2) {
        EXPECT_LT(run.reads, full.reads / 2) << at;
      }
      for (const auto& p : run.shell.progress) EXPECT_NE(p, (RecordingShell::Progress{100, 100})) << at;
    }
  }
  // A stop asked for while the last chunk is written is a stop too.
  HandlerSetup last;
  last.shell.stopAtCheck = full.shell.checks - 1;
  const HandlerRun run = SameRunAtEveryThreadCount(image, "stop after the last chunk", last);
  EXPECT_EQ(run.result, ERROR_BREAK);
  EXPECT_EQ(run.shell.checks, full.shell.checks);
}

TEST_F(ParallelDmg, ChunksThatCannotBeReadTakeNoPipelineMemory) {
  // 600 zlib chunks of 4 MiB each whose stored data lies past the end of a
  // small file: the table is refused at its first chunk, and the
  // pipeline's buffers (tens of MiB at eight threads) are never made for it. Through
  // the allocation hook: the run takes exactly the allocations of the same
  // table with every entry a comment, which decodes nothing.
  ThreadCount threads(8);
  std::vector<UdifEntry> hostile, comments;
  for (uint64_t i = 0; i < 600; ++i) {
    hostile.push_back({kUdifZlib, i * 8192, 8192, uint64_t{1} << 30, uint64_t{1} << 22});
    comments.push_back({kUdifComment, i * 8192, 8192, uint64_t{1} << 30, uint64_t{1} << 22});
  }
  auto image = [](const std::vector<UdifEntry>& entries) {
    UdifWriter w;
    w.AddTable(entries);
    return w.Image();
  };
  const HandlerRun refused = RunDmg(image(hostile));
  const HandlerRun nothing = RunDmg(image(comments));
  EXPECT_EQ(refused.result, ERROR_OBJECT_WRONG_TYPE);
  // An image of no sectors is refused too, once its table was read.
  EXPECT_EQ(nothing.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(nothing.messageId, MSG_TABLES_UNCOVERED);
  EXPECT_TRUE(refused.output.empty());
  EXPECT_EQ(refused.allocations, nothing.allocations);
}

// 520 chunks of 1 KiB: nine batches, so eight threads take part.
UdifWriter ManySmallChunks() {
  UdifWriter w;
  AddZlibRun(w, 200, 1024, 1);
  w.Add(kUdifStored, MixedBytes(2048, 500));
  AddZlibRun(w, 320, 1024, 600);
  w.EndTable();
  return w;
}

TEST_F(ParallelDmg, AllocationFailureWithEightThreads) {
  // Every allocation of the run fails in turn, the workers' and the
  // batches' among them: each ends the run with 103 or the zlib error, and
  // nothing leaks (every run checks that).
  const UdifWriter w = ManySmallChunks();
  auto reported = [](int64_t k, const HandlerRun& run) {
    EXPECT_TRUE(run.result == ERROR_NO_FREE_STORE || (run.result == 1 && run.messageId == MSG_ZLIB_ERROR))
        << k << ": " << run.result;
  };
  int64_t alone = 0;
  {
    ThreadCount threads(1);
    alone = ForEachAllocationFailure(ConvertDmg, "disk.dmg", w.Image(), reported);
  }
  ThreadCount threads(8);
  const int64_t allocations = ForEachAllocationFailure(ConvertDmg, "disk.dmg", w.Image(), reported);
  // The workers' state and their batches are more than one thread takes,
  // so the loop above went through them too.
  EXPECT_GT(allocations, alone);
}

TEST_F(ParallelDmg, FileFaultsWithEightThreads) {
  // Reads ahead of the walk fail at the chunk whose data they were for.
  // Every fault ends the run with the file system's error and leaves
  // whole, ordered output; the search for the list counts a failed read as
  // no list.
  // 130 chunks of 1 KiB fill three batches, for three threads.
  ThreadCount threads(8);
  UdifWriter w;
  AddZlibRun(w, 60, 1024, 1);
  w.Add(kUdifStored, MixedBytes(2048, 500));
  AddZlibRun(w, 70, 1024, 600);
  w.EndTable();
  const Bytes image = w.Image();
  for (FaultKind kind : {FaultKind::Read, FaultKind::Seek, FaultKind::Write}) {
    int64_t i = 0;
    for (;; ++i) {
      HandlerSetup setup;
      FaultPlan plan;
      plan.failAt[static_cast<int>(kind)] = i;
      plan.failError = ERROR_SEEK_ERROR;
      setup.faults = plan;
      const HandlerRun run = RunDmg(image, setup);
      if (run.result == 0) break;  // past the last operation of the kind
      const std::string what = std::to_string(static_cast<int>(kind)) + " " + std::to_string(i);
      if (kind != FaultKind::Read || run.result != ERROR_OBJECT_WRONG_TYPE) {
        EXPECT_EQ(run.result, ERROR_SEEK_ERROR) << what;
      }
      EXPECT_TRUE(IsPrefixOf(run.output, w.expected)) << what;
      ASSERT_LT(i, 5000);
    }
    EXPECT_GT(i, 2) << static_cast<int>(kind);
  }
  // A short read ahead is followed by another, as the decoder's reads are;
  // only a short read in the search for the list may fail the run.
  int whole = 0;
  for (int64_t i = 0; i < 40; ++i) {
    HandlerSetup setup;
    FaultPlan plan;
    plan.shortReadAt = i;
    setup.faults = plan;
    const HandlerRun run = RunDmg(image, setup);
    EXPECT_TRUE(run.result == 0 || run.result == ERROR_OBJECT_WRONG_TYPE) << i << ": " << run.result;
    if (run.result != 0) continue;
    EXPECT_TRUE(run.output == w.expected) << i;
    ++whole;
  }
  EXPECT_GT(whole, 30);
}

}  // namespace
