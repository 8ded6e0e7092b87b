// The GI reader: part sequences, the gauge scale, stop, file and memory
// failures.
#include "formats/compressed/gi_reader.h"

#include <filesystem>
#include <utility>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "platform/dos.h"
#include "platform/libraries.h"
#include "support/handler_run.h"

namespace {

using Progress = RecordingShell::Progress;
using Part = std::pair<std::string, Bytes>;

class GiReader : public ScratchTest {};

TEST(GiProgressShift, BringsValuesBelowTwoToTheThirtyOne) {
  const std::pair<int64_t, uint8_t> cases[] = {
      {-1, 0},
      {INT64_MIN, 0},
      {0, 0},
      {0x7FFFFFFE, 0},
      {0x7FFFFFFF, 1},
      {0xFFFFFFFDll, 1},
      {0xFFFFFFFEll, 2},  // one shift leaves exactly 0x7FFFFFFF
      {int64_t{1} << 32, 2},
      {int64_t{5} << 30, 2},  // 5 GiB: maximum 1342177280
      {INT64_MAX, 33},
  };
  for (const auto& [value, shift] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ProgressShift(value), shift);
  }
  EXPECT_EQ((int64_t{5} << 30) >> ProgressShift(int64_t{5} << 30), 1342177280);
}

struct SequenceCase {
  const char* name;
  std::vector<Part> files;  // the first one is the picked file
  std::vector<size_t> copied;  // indexes into files, in output order
};

TEST_F(GiReader, CopiesEachPartUntilANumberDoesNotOpen) {
  const auto part = [](const char* name, size_t size, uint32_t seed) { return Part{name, RandomBytes(size, seed)}; };
  std::vector<Part> eleven;
  eleven.push_back(part("game.gi", 3000, 100));
  for (int k = 1; k <= 10; ++k)
    eleven.push_back({"game" + std::to_string(k) + ".gi", RandomBytes(100 + static_cast<size_t>(k), 100 + k)});
  const SequenceCase cases[] = {
      {"single part", {part("game.gi", 70000, 1)}, {0}},
      {"three parts", {part("game.gi", 70000, 1), part("game1.gi", 5, 2), part("game2.gi", 140000, 3)}, {0, 1, 2}},
      {"a gap ends the set", {part("game.gi", 1000, 1), part("game2.gi", 1000, 3)}, {0}},
      {"an empty part adds nothing and the next is tried",
       {part("game.gi", 1000, 1), part("game1.gi", 0, 2), part("game2.gi", 1000, 3)}, {0, 1, 2}},
      {"upper case name, lower case continuations",
       {part("GAME.GI", 1000, 1), part("GAME1.gi", 1000, 2), part("GAME1.GI", 1000, 9), part("GAME2.gi", 1000, 3)},
       {0, 1, 3}},
      {"parts beside a picked file in a folder",
       {part("sub/disc.gi", 1000, 1), part("disc1.gi", 1000, 9), part("sub/disc1.gi", 1000, 2)}, {0, 2}},
      {"dots before the extension", {part("my.disc.gi", 1000, 1), part("my.disc1.gi", 1000, 2)}, {0, 1}},
      {"a name that is only the extension", {part(".gi", 1000, 1), part("1.gi", 1000, 2), part("2.gi", 10, 3)},
       {0, 1, 2}},
      {"two-digit part numbers", eleven, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories("sub");
    for (size_t i = 1; i < c.files.size(); ++i) WriteFile(c.files[i].first, c.files[i].second);
    Bytes expected;
    for (size_t i : c.copied) Append(expected, c.files[i].second);

    HandlerRun run = RunHandler(ConvertGi, c.files[0].first, c.files[0].second);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, expected);
    // The picked file's duplicate, each continuation, and the number that
    // did not open.
    EXPECT_EQ(run.opens, static_cast<int64_t>(c.copied.size()) + 1);
    EXPECT_EQ(run.shell.progress.back(), (Progress{100, 100}));
    for (const Part& p : c.files) std::filesystem::remove(p.first);
  }
}

TEST_F(GiReader, GaugeRestartsForEveryPart) {
  WriteFile("game1.gi", {});
  WriteFile("game2.gi", Bytes(10, 7));
  HandlerRun run = RunHandler(ConvertGi, "game.gi", RandomBytes(200000, 1));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{
                                    {65536, 200000}, {131072, 200000}, {196608, 200000}, {200000, 200000},
                                    {10, 10},  // the empty part made no update
                                    {100, 100}}));
}

TEST_F(GiReader, StopDuringAPartOpensNoFurtherPart) {
  const Bytes first = RandomBytes(100000, 1), second = RandomBytes(100000, 2);
  WriteFile("game1.gi", second);
  WriteFile("game2.gi", RandomBytes(100000, 3));
  HandlerSetup setup;
  setup.shell.stopAtCheck = 2;  // after the first chunk of game1.gi
  HandlerRun run = RunHandler(ConvertGi, "game.gi", first, setup);
  EXPECT_EQ(run.result, ERROR_BREAK);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.begin() + 65536);
  EXPECT_EQ(run.output, expected);
  EXPECT_EQ(run.opens, 2);  // the duplicate and game1.gi, never game2.gi
  EXPECT_EQ(run.shell.progress.back(), (Progress{100, 100}));
}

// Chunks are written from a few buffers in turn while the next ones are
// read: parts much longer than those buffers, and a stop deep inside one,
// keep every byte in place.
TEST_F(GiReader, LongPartsGoRoundTheChunkBuffers) {
  const Bytes first = RandomBytes(11 * 65536 + 123, 1), second = RandomBytes(300000, 2);
  const Bytes third = RandomBytes(3 * 65536, 3);
  WriteFile("game1.gi", second);
  WriteFile("game2.gi", third);
  Bytes all = first;
  Append(all, second);
  Append(all, third);
  HandlerRun run = RunHandler(ConvertGi, "game.gi", first);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, all);

  HandlerSetup setup;
  setup.shell.stopAtCheck = 14;  // after the third chunk of game1.gi
  run = RunHandler(ConvertGi, "game.gi", first, setup);
  EXPECT_EQ(run.result, ERROR_BREAK);
  EXPECT_EQ(run.output, Bytes(all.begin(), all.begin() + first.size() + 3 * 65536));
}

TEST_F(GiReader, FileErrorsEndTheConversion) {
  // Reads: game.gi gives its chunk, then 0; game1.gi's first read is #2.
  struct Case {
    const char* name;
    FaultPlan plan;
    int32_t result;
    size_t bytesWritten;
  };
  const Case cases[] = {
      {"input cannot be duplicated", {.failAt = {-1, -1, -1, 0}, .failError = ERROR_OBJECT_IN_USE},
       ERROR_OBJECT_IN_USE, 0},
      {"read in a continuation fails", {.failAt = {2, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED, 1000},
      {"write fails", {.failAt = {-1, 1, -1, -1}, .failError = ERROR_DISK_FULL}, ERROR_DISK_FULL, 1000},
  };
  WriteFile("game1.gi", RandomBytes(1000, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerSetup setup;
    setup.faults = c.plan;
    HandlerRun run = RunHandler(ConvertGi, "game.gi", RandomBytes(1000, 1), setup);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output.size(), c.bytesWritten);
  }
}

TEST_F(GiReader, AllocationFailuresReleaseEverything) {
  WriteFile("game1.gi", RandomBytes(1000, 2));
  int64_t allocations = ForEachAllocationFailure(ConvertGi, "game.gi", RandomBytes(1000, 1),
                                                 [](int64_t, const HandlerRun& run) {
                                                   EXPECT_EQ(run.result, ERROR_NO_FREE_STORE);
                                                   EXPECT_TRUE(run.output.empty());
                                                 });
  EXPECT_EQ(allocations, 2);  // the copy buffer and the name buffer
}

TEST_F(GiReader, NeedsNoCompressionLibrary) {
  ZlibAvailability missing(false);
  const Bytes image = RandomBytes(5000, 1);
  HandlerRun run = RunHandler(ConvertGi, "game.gi", image);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, image);
}

TEST_F(GiReader, ConvertImageJoinsThePartsIntoTheIso) {
  const Bytes first = RandomBytes(70000, 1), second = RandomBytes(3000, 2);
  WriteFile("disc.gi", first);
  WriteFile("disc1.gi", second);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.gi"));
  Bytes expected = first;
  Append(expected, second);
  EXPECT_EQ(ReadFile("disc.iso"), expected);
  EXPECT_TRUE(shell.errors.empty());
}

TEST_F(GiReader, ConvertImageStoppedAsksAboutThePartialIso) {
  WriteFile("disc.gi", RandomBytes(70000, 1));
  RecordingShell shell;
  shell.stopAtCheck = 0;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disc.gi"));
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_EQ(shell.beeps, 0);
  EXPECT_EQ(shell.questions, std::vector<int32_t>{MSG_DELETE_PARTIAL});
  EXPECT_FALSE(Exists("disc.iso"));
}

}  // namespace
