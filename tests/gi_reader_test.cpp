// The GI reader: part sequences, the gauge scale, stop, file and memory
// failures.
#include "formats/compressed/gi_reader.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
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
  std::vector<Part> files;     // the first one is the picked file
  std::vector<size_t> copied;  // indexes into files, in output order
  // Open calls: the picked file's duplicate, then one per spelling tried
  // for each number, the one that ends the set included.
  int64_t opens;
};

// Each continuation is looked for under the picked file's spelling of the
// extension first, then in lower and upper case; the rest of the name keeps
// the picked file's case, and only a number found under no spelling ends
// the set.
TEST_F(GiReader, CopiesEachPartUntilANumberIsNotThere) {
  const auto part = [](const char* name, size_t size, uint32_t seed) { return Part{name, RandomBytes(size, seed)}; };
  std::vector<Part> eleven;
  eleven.push_back(part("game.gi", 3000, 100));
  for (int k = 1; k <= 10; ++k)
    eleven.push_back({"game" + std::to_string(k) + ".gi", RandomBytes(100 + static_cast<size_t>(k), 100 + k)});
  const SequenceCase cases[] = {
      {"single part", {part("game.gi", 70000, 1)}, {0}, 3},
      {"three parts", {part("game.gi", 70000, 1), part("game1.gi", 5, 2), part("game2.gi", 140000, 3)}, {0, 1, 2}, 5},
      {"a gap ends the set", {part("game.gi", 1000, 1), part("game2.gi", 1000, 3)}, {0}, 3},
      {"an empty part adds nothing and the next is tried",
       {part("game.gi", 1000, 1), part("game1.gi", 0, 2), part("game2.gi", 1000, 3)},
       {0, 1, 2},
       5},
      {"upper case throughout", {part("G.GI", 1000, 1), part("G1.GI", 1000, 2), part("G2.GI", 70000, 3)}, {0, 1, 2}, 5},
      {"upper case first, lower case continuations",
       {part("GAME.GI", 1000, 1), part("GAME1.gi", 1000, 2), part("GAME2.gi", 1000, 3)},
       {0, 1, 2},
       7},
      {"lower case first, upper case continuations",
       {part("game.gi", 1000, 1), part("game1.GI", 1000, 2), part("game2.GI", 1000, 3)},
       {0, 1, 2},
       7},
      {"the case changes from part to part",
       {part("G.GI", 1000, 1), part("G1.gi", 1000, 2), part("G2.GI", 1000, 3), part("G3.gi", 1000, 4)},
       {0, 1, 2, 3},
       8},
      {"a mixed-case extension, then each spelling",
       {part("Disc.Gi", 1000, 1), part("Disc1.Gi", 1000, 2), part("Disc2.gi", 1000, 3), part("Disc3.GI", 1000, 4)},
       {0, 1, 2, 3},
       10},
      {"both spellings of a number: upper case picked file's wins",
       {part("GAME.GI", 1000, 1), part("GAME1.gi", 1000, 2), part("GAME1.GI", 1000, 9), part("GAME2.gi", 1000, 3)},
       {0, 2, 3},
       6},
      {"both spellings of a number: lower case picked file's wins",
       {part("game.gi", 1000, 1), part("game1.GI", 1000, 9), part("game1.gi", 1000, 2)},
       {0, 2},
       4},
      {"the name before the number keeps its case", {part("game.gi", 1000, 1), part("GAME1.GI", 1000, 2)}, {0}, 3},
      {"parts beside a picked file in a folder",
       {part("sub/disc.gi", 1000, 1), part("disc1.gi", 1000, 9), part("sub/disc1.gi", 1000, 2)},
       {0, 2},
       4},
      {"dots before the extension", {part("my.disc.gi", 1000, 1), part("my.disc1.gi", 1000, 2)}, {0, 1}, 4},
      {"a name that is only the extension",
       {part(".gi", 1000, 1), part("1.gi", 1000, 2), part("2.gi", 10, 3)},
       {0, 1, 2},
       5},
      {"two-digit part numbers", eleven, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 13},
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
    EXPECT_EQ(run.opens, c.opens);
    EXPECT_EQ(run.shell.progress.back(), (Progress{100, 100}));
    for (const Part& p : c.files) std::filesystem::remove(p.first);
  }
}

// A part that is there but does not open ends the conversion with its
// error, under whichever spelling it was met; what came before it is kept
// for the engine to decide about.
TEST_F(GiReader, APartThatIsThereButDoesNotOpenFailsTheConversion) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made beside the picked file
    std::vector<Part> files;
    std::optional<FaultPlan> faults;  // Open #0 is the duplicate of game.gi
    int32_t result;
    size_t bytesWritten;
  };
  const Bytes first = RandomBytes(1000, 1);
  const Case cases[] = {
      {"a folder named like part 1", {"game1.gi"}, {}, std::nullopt, ERROR_OBJECT_WRONG_TYPE, 1000},
      {"a folder under the other spelling", {"game1.GI"}, {}, std::nullopt, ERROR_OBJECT_WRONG_TYPE, 1000},
      {"a folder named like part 2",
       {"game2.gi"},
       {{"game1.gi", RandomBytes(500, 2)}},
       std::nullopt,
       ERROR_OBJECT_WRONG_TYPE,
       1500},
      {"part 1 refuses to open",
       {},
       {{"game1.gi", RandomBytes(500, 2)}},
       FaultPlan{.failAt = {-1, -1, -1, 1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED,
       1000},
      {"part 1 under the other spelling refuses to open",
       {},
       {{"game1.GI", RandomBytes(500, 2)}},
       FaultPlan{.failAt = {-1, -1, -1, 2}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED,
       1000},
      {"looking for the part after the last fails",
       {},
       {{"game1.gi", RandomBytes(500, 2)}},
       FaultPlan{.failAt = {-1, -1, -1, 2}, .failError = ERROR_DIR_NOT_FOUND},
       ERROR_DIR_NOT_FOUND,
       1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : c.folders) std::filesystem::create_directory(folder);
    for (const Part& p : c.files) WriteFile(p.first, p.second);
    HandlerSetup setup;
    setup.faults = c.faults;
    HandlerRun run = RunHandler(ConvertGi, "game.gi", first, setup);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output.size(), c.bytesWritten);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), run.output.begin()));
    for (const std::string& folder : c.folders) std::filesystem::remove(folder);
    for (const Part& p : c.files) std::filesystem::remove(p.first);
  }
}

TEST_F(GiReader, GaugeRestartsForEveryPart) {
  WriteFile("game1.gi", {});
  WriteFile("game2.gi", Bytes(10, 7));
  HandlerRun run = RunHandler(ConvertGi, "game.gi", RandomBytes(200000, 1));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.shell.progress, (std::vector<Progress>{{65536, 200000},
                                                       {131072, 200000},
                                                       {196608, 200000},
                                                       {200000, 200000},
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
      {"input cannot be duplicated",
       {.failAt = {-1, -1, -1, 0}, .failError = ERROR_OBJECT_IN_USE},
       ERROR_OBJECT_IN_USE,
       0},
      {"read in a continuation fails",
       {.failAt = {2, -1, -1, -1}, .failError = ERROR_READ_PROTECTED},
       ERROR_READ_PROTECTED,
       1000},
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
  int64_t allocations =
      ForEachAllocationFailure(ConvertGi, "game.gi", RandomBytes(1000, 1), [](int64_t, const HandlerRun& run) {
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

// A part that is the job's own output under another name (here a link to
// the ISO being written) is refused: the conversion would read what it
// writes.
TEST_F(GiReader, ConvertImageRefusesAPartThatIsTheOutput) {
  WriteFile("disc.gi", RandomBytes(70000, 1));
  WriteFile("disc.iso", RandomBytes(5000, 2));
  std::filesystem::create_symlink("disc.iso", "disc1.GI");
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "disc.gi"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_IN_USE);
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
