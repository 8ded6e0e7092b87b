// The DAX reader: versions, stored ranges, frame order, short last frames,
// refusals of damaged files, stop, file and memory failures.
#include "formats/compressed/dax_reader.h"

#include <zlib.h>

#include <functional>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/libraries.h"
#include "support/dax_encoder.h"
#include "support/handler_run.h"

namespace {

using Progress = RecordingShell::Progress;

// Runs the converter on bytes held in memory under a fixed name. The tests that check the result
// code, message, output, progress, reads or allocations go through here; the ones at the end call
// ConvertImage on a real file instead.
HandlerRun RunDax(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertDax, "game.dax", file, setup);
}

// Text with every fourth frame random, so frames differ and some barely
// compress.
Bytes DaxImage(size_t size, uint32_t seed = 1) {
  Bytes image;
  // Each frame gets its own seed, so a decoder that mixes up two frames gives different bytes. The
  // first random frame is k = 3, so an image of three frames or fewer is text only.
  for (uint32_t k = 0; image.size() < size; ++k)
    Append(image, k % 4 == 3 ? RandomBytes(8192, seed + k) : TextBytes(8192, seed + k));
  // Whole frames are appended, so the excess is cut here: a size of 8193 builds 16384 bytes and
  // keeps 8193.
  image.resize(size);
  return image;
}

// The progress a full conversion of f frames must report: {0, f} up to {f - 1, f}, then {100,
// 100}. With f = 0 only the closing pair is left.
std::vector<Progress> EveryFrameThenFull(uint32_t f) {
  std::vector<Progress> progress;
  for (uint32_t j = 0; j < f; ++j) progress.push_back({static_cast<int32_t>(j), static_cast<int32_t>(f)});
  progress.push_back({100, 100});
  return progress;
}

// Makes a valid zlib stream that cannot be inflated without the same dictionary; its header says
// that one is needed, so inflate stops and asks for it.
Bytes ZlibCompressWithDictionary(const Bytes& data, const Bytes& dictionary) {
  return DeflateWith(data, 9, 15, Z_FINISH, &dictionary);
}

class DaxReader : public ScratchTest {};

TEST(DaxStoredFrames, IsStoredFrameChecksTheCountedRanges) {
  // A range is a first frame and a count, so {10, 5} covers 10 to 14. The last one runs past the
  // top of 32 bits: 0xFFFFFFF0 + 0x20 wraps to 0x10.
  const StoredRange ranges[] = {{10, 5}, {100, 1}, {0xFFFFFFF0u, 0x20}};
  struct Case {
    uint32_t frame, count;
    bool stored;
  };
  // The two wrap cases catch opposite mistakes. Comparing with a wrapped end of 0x10 would miss
  // frame 0xFFFFFFFF, while testing only frame - first < count would accept frame 5, since 5 -
  // 0xFFFFFFF0 wraps to 21, below 0x20.
  const Case cases[] = {
      {9, 2, false},          {10, 2, true},  {14, 2, true},   {15, 2, false},
      {99, 2, false},         {100, 2, true}, {101, 2, false}, {100, 1, false},  // the second range is not counted
      {0xFFFFFFFFu, 3, true}, {5, 3, false},                                     // no wrap past the top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(IsStoredFrame(ranges, c.frame, c.count), c.stored);
  }
  // With a count of 0 the table must not be touched, so a null pointer is allowed.
  EXPECT_FALSE(IsStoredFrame(nullptr, 10, 0));
}

// One file the reader must accept: the image to encode, which is also the expected output, and the
// way the encoder lays it out.
struct VariantCase {
  const char* name;
  Bytes image;
  DaxLayout layout;
};

TEST_F(DaxReader, AcceptsVersionsRangesAndLayouts) {
  const Bytes three = DaxImage(3 * 8192);
  // Frame 1 with 100 extra bytes, 8292 in all. Stored as it is, it must still give just its first
  // 8192 bytes, or the frames after it would shift in the output.
  Bytes longStored = Bytes(three.begin() + 8192, three.begin() + 2 * 8192);
  Append(longStored, Bytes(100, 0xEE));  // bytes past the frame are not part of it
  // The case with ranges {10,5} and {100,1} has 101 frames, so its second range is the last frame,
  // stored with just 3000 bytes. Where two ranges are given with a count of 1, frame 2 must be
  // inflated although the table names it.
  const VariantCase cases[] = {
      {"version 0", three, {.version = 0}},
      {"version 1", three, {.version = 1}},
      {"one byte past three frames", DaxImage(3 * 8192 + 1), {}},
      {"frames in reverse order", DaxImage(5 * 8192 + 77), {.reverse = true}},
      {"stored ranges {10,5} and {100,1}, short stored last frame",
       DaxImage(100 * 8192 + 3000),
       {.ranges = {{10, 5}, {100, 1}}}},
      {"only the counted range is stored", three, {.ranges = {{0, 1}, {2, 1}}, .storedRangeCount = 1}},
      {"stored frame longer than a frame", three, {.ranges = {{1, 1}}, .replace = {{1, longStored}}}},
      {"compressed short last frame of 4000 bytes", DaxImage(2 * 8192 + 4000), {}},
      {"no stored-range table, one small frame", Bytes(8192, 0), {}},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    DaxFile file = BuildDax(DaxFramesOf(c.image), c.layout);
    HandlerRun run = RunDax(file.bytes);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, c.image);
    // The frame count is rounded up, so one byte past three frames gives (24577 + 8191) / 8192 = 4
    // progress steps.
    EXPECT_EQ(run.shell.progress, EveryFrameThenFull(static_cast<uint32_t>((c.image.size() + 8191) / 8192)));
  }
}

// A writer may pad the last frame to 8192 bytes before compressing or
// storing it; the header's image size says where the image ends, and
// nothing past it is written.
TEST_F(DaxReader, LastFrameIsCutAtTheImageSize) {
  // The padded flag fills the last frame up to 8192 bytes before it is encoded; storedLast puts
  // that frame in the file uncompressed.
  struct Case {
    const char* name;
    size_t size;
    bool padded;
    bool storedLast;
  };
  const Case cases[] = {
      {"compressed, padded, 3000 bytes in the last frame", 2 * 8192 + 3000, true, false},
      {"stored, padded, 3000 bytes in the last frame", 2 * 8192 + 3000, true, true},
      {"compressed, padded, one byte past a frame", 8192 + 1, true, false},
      {"stored, padded, one byte short of three frames", 3 * 8192 - 1, true, true},
      {"compressed, padded, a one-byte image", 1, true, false},
      {"compressed, short last frame", 2 * 8192 + 3000, false, false},
      {"stored, short last frame", 2 * 8192 + 3000, false, true},
      {"whole frames", 3 * 8192, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = DaxImage(c.size, 3);
    const std::vector<Bytes> frames = DaxFramesOf(image, c.padded);
    const uint32_t f = static_cast<uint32_t>(frames.size());
    // The size is given explicitly because padded frames add up to more than the image: for 2 *
    // 8192 + 3000 the header must say 19384 while the frames hold 24576 bytes.
    DaxLayout layout{.imageSize = static_cast<uint32_t>(c.size)};
    if (c.storedLast) layout.ranges = {{f - 1, 1}};
    HandlerRun run = RunDax(BuildDax(frames, layout).bytes);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, image);
    EXPECT_EQ(run.shell.progress, EveryFrameThenFull(f));
  }
}

// A file whose frames all name one compressed frame of zeros: its tables
// cost 6 bytes a frame, so past deflate's ratio of 1032 over the file the
// header's image size is not believed, and nothing is taken for it.
Bytes SharedFrameDax(uint32_t frames) {
  const Bytes zeros = ZlibCompress(Bytes(8192, 0), 9);
  Bytes b = {'D', 'A', 'X', 0};
  AppendLe32(b, frames * 8192);
  AppendLe32(b, 1);
  AppendLe32(b, 0);
  b.resize(32, 0);
  // The frame data follows the 32-byte header, a 4-byte position and a 2-byte length for each
  // frame. For two frames that is 32 + 12 = 44, and each position entry holds this same offset.
  const uint32_t data = 32 + 6 * frames;
  for (uint32_t k = 0; k < frames; ++k) AppendLe32(b, data);
  for (uint32_t k = 0; k < frames; ++k) AppendLe16(b, static_cast<uint16_t>(zeros.size()));
  Append(b, zeros);
  return b;
}

TEST_F(DaxReader, ClaimsTheFileCannotHoldAreRefusedBeforeAllocating) {
  const Bytes file = BuildDax(DaxFramesOf(DaxImage(2 * 8192))).bytes;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Bytes 4 to 7 are the image size, low byte first. 0xFFFFFFFF means 524288 frames; rounding up
  // in 32 bits would wrap to 8190 and give no frames at all.
  Bytes huge = file;
  for (int i = 0; i < 4; ++i) huge[4 + i] = 0xFF;  // 4 GiB: 3 MB of tables
  Bytes longer = file;
  // The size becomes 16384 + 16777216 bytes, which is 2050 frames and so 12300 bytes of position
  // and length tables.
  longer[7] = 0x01;  // 16 MiB more: tables past the end of the file
  Bytes rangesPastTheEnd = BuildDax({Bytes(8192, 0)}, {.ranges = {{0, 1}}}).bytes;
  // The one frame is stored, so the full file is longer than 8192 bytes. The cut leaves the
  // header, 6 bytes of position and length, and 1000 bytes of what follows.
  rangesPastTheEnd.resize(32 + 6 + 1000);
  // With 1000 shared frames the claim is 8192000 bytes, while the tables and header of 6032 bytes
  // allow about 6.2 million at 1032 to 1, and the single small frame adds little.
  const Case cases[] = {
      {"a 4 GiB image in a small file", huge},
      {"tables longer than the file", longer},
      {"a stored-range table past the end of the file", rangesPastTheEnd},
      {"a thousand frames sharing one frame's bytes", SharedFrameDax(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRun run = RunDax(c.bytes);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.allocations, 0);
    EXPECT_TRUE(run.output.empty());
  }
  // Frames may share bytes as long as the image is one the file can hold.
  HandlerRun two = RunDax(SharedFrameDax(2));
  // Two frames claim 16384 bytes, well below 44 * 1032 = 45408 for the header and tables alone.
  EXPECT_EQ(two.result, 0);
  EXPECT_EQ(two.output, Bytes(2 * 8192, 0));
}

TEST_F(DaxReader, ImageSizeZeroGivesEmptyImage) {
  HandlerRun run = RunDax(BuildDax({}).bytes);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{{100, 100}}));
}

// One damaged file, built when its case runs, with the exact result and message expected and the
// number of whole frames that must already be in the output.
struct RefusalCase {
  const char* name;
  std::function<Bytes()> build;
  int32_t result;
  int32_t messageId;
  size_t framesWritten;
};

TEST_F(DaxReader, RefusesDamagedFiles) {
  const Bytes image = DaxImage(3 * 8192);
  const std::vector<Bytes> frames = DaxFramesOf(image);
  // Both helpers start from the same valid frames: one changes the layout, the other overwrites a
  // single byte of the finished file, so each case has one thing wrong.
  const auto with = [&](DaxLayout layout) { return BuildDax(frames, layout).bytes; };
  const auto patched = [&](size_t at, uint8_t value) {
    Bytes b = with({});
    b[at] = value;
    return b;
  };
  const Bytes compressed = ZlibCompress(frames[1]);
  Bytes badAdler = compressed;
  // A zlib stream ends with the Adler-32 of its data, so this flips one bit of the checksum and
  // leaves the compressed data intact.
  badAdler.back() ^= 0x01;
  // Damage to the header or tables must leave no output. Damage to frame 1 must leave frame 0,
  // because frames are written as they are decoded. An error from zlib itself gives
  // RESULT_LIBRARY; the reader's own checks give ERROR_OBJECT_WRONG_TYPE.
  const RefusalCase cases[] = {
      {"header cut short",
       [&] {
         Bytes b = with({});
         b.resize(31);
         return b;
       },
       ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"wrong magic", [&] { return patched(3, 1); }, ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"version 2", [&] { return with({.version = 2}); }, ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"stored-range count 193",
       [&] {
         return with({.ranges = {{0, 1}}, .storedRangeCount = 193});
       },
       ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"stored-range table cut short",
       [&] {
         DaxFile file = BuildDax(frames, {.ranges = {{0, 1}, {2, 1}}});
         file.bytes.resize(file.tablesEnd - 1);
         return file.bytes;
       },
       ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"frame longer than the input buffer, with data after it",
       [&] {
         // Frame 2 still follows this one, so the file does not end early and only the frame's
         // length can be the cause of the refusal.
         Bytes big = RandomBytes(9217, 5);
         return with({.ranges = {{1, 1}}, .replace = {{1, big}}});
       },
       ERROR_OBJECT_WRONG_TYPE, 0, 1},
      {"frame that inflates past 8192 bytes",
       [&] {
         // The stream itself is valid and just one byte too long, so this is reported as a damaged
         // block and not as a zlib error.
         return with({.replace = {{1, ZlibCompress(TextBytes(8193, 3))}}});
       },
       ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, 1},
      {"wrong Adler-32",
       [&] {
         return with({.replace = {{1, badAdler}}});
       },
       RESULT_LIBRARY, MSG_ZLIB_ERROR, 1},
      {"stream that needs a preset dictionary",
       [&] {
         return with({.replace = {{1, ZlibCompressWithDictionary(frames[1], frames[0])}}});
       },
       RESULT_LIBRARY, MSG_ZLIB_ERROR, 1},
      {"reserved block type",
       [&] {
         // 0x78 0x9C is a valid zlib header. 0x07 is binary 111: the last-block bit, then block
         // type 3, which deflate reserves.
         return with({.replace = {{1, {0x78, 0x9C, 0x07, 0, 0, 0, 0, 0}}}});
       },
       RESULT_LIBRARY, MSG_ZLIB_ERROR, 1},
      {"stream cut short",
       [&] {
         // The length table agrees with the 40 bytes, so the file is whole and the missing end is
         // noticed only by zlib.
         return with({.replace = {{1, Bytes(compressed.begin(), compressed.begin() + 40)}}});
       },
       RESULT_LIBRARY, MSG_ZLIB_ERROR, 1},
      {"empty compressed frame",
       [&] {
         return with({.replace = {{1, {}}}});
       },
       RESULT_LIBRARY, MSG_ZLIB_ERROR, 1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerRun run = RunDax(c.build());
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, c.messageId);
    EXPECT_EQ(run.output, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(8192 * c.framesWritten)));
  }
}

TEST_F(DaxReader, TruncationAtASpreadOfOffsetsIsAnError) {
  const Bytes image = DaxImage(2 * 8192 + 3000, 7);
  DaxFile file = BuildDax(DaxFramesOf(image), {.ranges = {{1, 1}}});
  // The uncut file must convert, or the errors below would prove nothing about the cuts. It has
  // both compressed and stored frames and a short last one.
  ASSERT_EQ(RunDax(file.bytes).output, image);
  // Every offset through the header and tables, then a stride through the
  // frames, and the last bytes.
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < file.tablesEnd + 64; ++cut) cuts.push_back(cut);
  for (size_t cut = file.tablesEnd + 64; cut < file.bytes.size(); cut += 97) cuts.push_back(cut);
  // The stride of 97 could step over the end of the file, so the last eight cut points are added
  // one by one.
  for (size_t back = 1; back <= 8; ++back) cuts.push_back(file.bytes.size() - back);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    HandlerRun run = RunDax(Bytes(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    // A cut inside a frame must be reported as a wrong file, not as a zlib error: the missing
    // bytes are noticed before the frame is decoded. ASSERT ends the test at the first bad cut.
    ASSERT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    ASSERT_EQ(run.messageId, 0);
  }
}

TEST_F(DaxReader, StopBeforeAFrameKeepsTheFramesWritten) {
  const Bytes image = DaxImage(4 * 8192);
  HandlerSetup setup;
  // Checks count from 0, so the one before frame 0 passes and the one before frame 1 stops. Frame
  // 1 never reports progress, but the closing {100, 100} is still sent.
  setup.shell.stopAtCheck = 1;
  HandlerRun run = RunDax(BuildDax(DaxFramesOf(image)).bytes, setup);
  EXPECT_EQ(run.result, ERROR_BREAK);
  EXPECT_EQ(run.output, Bytes(image.begin(), image.begin() + 8192));
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{{0, 4}, {100, 100}}));
}

TEST_F(DaxReader, FileErrorsEndTheConversion) {
  // Reads: 0 header, 1 positions, 2 lengths, 3 stored ranges, then one per
  // frame; one seek and one write per frame.
  struct Case {
    const char* name;
    FaultPlan plan;
    int32_t result;
    size_t framesWritten;
  };
  // The first three places in failAt are reads, writes and seeks, counted from 0, with -1 for no
  // failure. Read 5 is the frame read for frame 1, so one frame is out; seek 2 belongs to frame 2,
  // so two are. A short read carries no error of its own and counts as a wrong file.
  const Case cases[] = {
      {"header read fails", {.failAt = {0, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 0},
      {"position table read fails",
       {.failAt = {1, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED,
       0},
      {"length table read short", {.shortReadAt = 2}, ERROR_OBJECT_WRONG_TYPE, 0},
      {"stored-range table read fails",
       {.failAt = {3, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED,
       0},
      {"frame read fails", {.failAt = {5, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 1},
      {"seek fails", {.failAt = {-1, -1, 2, -1}, .failError = ERROR_SEEK_ERROR}, ERROR_SEEK_ERROR, 2},
      {"write fails", {.failAt = {-1, 0, -1, -1}, .failError = ERROR_DISK_FULL}, ERROR_DISK_FULL, 0},
  };
  const Bytes image = DaxImage(3 * 8192);
  // The stored range is there so that the file has a table for read 3 to fetch, which the read
  // numbers above depend on.
  const Bytes file = BuildDax(DaxFramesOf(image), {.ranges = {{1, 1}}}).bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerSetup setup;
    setup.faults = c.plan;
    HandlerRun run = RunDax(file, setup);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output.size(), c.framesWritten * 8192);
  }
}

TEST_F(DaxReader, AllocationFailuresReleaseEverything) {
  const Bytes file = BuildDax(DaxFramesOf(DaxImage(3 * 8192)), {.ranges = {{1, 1}}}).bytes;
  int noMemory = 0, zlibFailures = 0;
  // -1 means not seen yet. The two values let the test compare the last failure among the tables
  // and buffers with the first one inside zlib.
  int64_t lastNoMemory = -1, firstZlibFailure = -1;
  int64_t allocations = ForEachAllocationFailure(ConvertDax, "game.dax", file, [&](int64_t k, const HandlerRun& run) {
    // The tables and buffers, all taken before the first frame, give 103;
    // the decoder's memory, taken on the first compressed frame, gives
    // "z.library error".
    if (run.result == ERROR_NO_FREE_STORE) {
      EXPECT_EQ(run.messageId, 0);
      EXPECT_TRUE(run.output.empty());
      ++noMemory;
      lastNoMemory = k;
    } else {
      EXPECT_EQ(run.result, RESULT_LIBRARY);
      EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
      ++zlibFailures;
      if (firstZlibFailure < 0) firstZlibFailure = k;
    }
  });
  EXPECT_GE(noMemory, 5);  // positions, lengths, stored ranges, input and output room at least
  EXPECT_GE(zlibFailures, 1);
  EXPECT_LT(lastNoMemory, firstZlibFailure);
  // Each failed allocation must end in one of the two errors, so no run may lose memory and still
  // report success.
  EXPECT_EQ(allocations, noMemory + zlibFailures);
}

TEST_F(DaxReader, MissingZlibReadsNothing) {
  ZlibAvailability missing(false);
  HandlerRun run = RunDax(BuildDax(DaxFramesOf(DaxImage(8192))).bytes);
  EXPECT_EQ(run.result, RESULT_LIBRARY);
  EXPECT_EQ(run.messageId, MSG_ZLIB_REQUIRED);
  // No reads at all shows that zlib is looked for before even the header is read.
  EXPECT_EQ(run.reads, 0);
  EXPECT_TRUE(run.output.empty());
}

TEST_F(DaxReader, ConvertImageWritesTheIso) {
  const Bytes image = DaxImage(6 * 8192 + 123);
  // Seven frames laid out backwards, with 3 and 4 stored and a last one of 123 bytes, so the
  // positions in the table must be followed to get the image in order.
  WriteFile("game.dax", BuildDax(DaxFramesOf(image), {.ranges = {{3, 2}}, .reverse = true}).bytes);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "game.dax"));
  EXPECT_EQ(ReadFile("game.iso"), image);
  EXPECT_TRUE(shell.errors.empty());
}

TEST_F(DaxReader, ConvertImageReportsACorruptFrame) {
  const Bytes image = DaxImage(2 * 8192);
  // Frame 1 is again a reserved block type, so frame 0 is already written when the conversion
  // fails and there is a partial file to ask about.
  WriteFile("game.dax", BuildDax(DaxFramesOf(image), {.replace = {{1, {0x78, 0x9C, 0x07, 0}}}}).bytes);
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "game.dax"));
  // ASSERT, because the next lines index the first error.
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, RESULT_LIBRARY);
  EXPECT_EQ(shell.errors[0].message, "z.library error");
  EXPECT_EQ(shell.questions, std::vector<int32_t>{MSG_DELETE_PARTIAL});
  // Kept (the answer was no), beside the final name.
  EXPECT_EQ(ReadFile("game.iso.partial"), Bytes(image.begin(), image.begin() + 8192));
  EXPECT_FALSE(Exists("game.iso"));
}

TEST_F(DaxReader, ConvertImageWithoutZlibSaysSo) {
  // The file is valid, so the missing library is the only reason left for the conversion to fail.
  WriteFile("game.dax", BuildDax(DaxFramesOf(DaxImage(8192))).bytes);
  ZlibAvailability missing(false);
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "game.dax"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].message, "z.library required");
}

}  // namespace
