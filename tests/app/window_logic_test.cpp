// The window's behaviour without a display: control states, busy nesting,
// the stop poll, the commands and the requesters.
#include <cstring>
#include <filesystem>
#include <regex>

#include "app/catalog.h"
#include "app/main_window.h"
#include "app_support.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/faults.h"

using namespace gui;

namespace {

// The four disabled flags as one value, so that a test compares the whole state at once and a
// wrongly changed neighbour shows up too. True means disabled.
struct Locks {
  bool input, level, stop, menu;
  bool operator==(const Locks&) const = default;
};

Locks LocksOf(const gui::MainWindow& window) {
  const ControlStates& c = window.controls;
  return {c.inputDisabled, c.levelDisabled, c.stopDisabled, c.menuDisabled};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Locks;
// without it a failed comparison would not name the flags.
void PrintTo(const Locks& l, std::ostream* os) {
  *os << "{input " << l.input << ", level " << l.level << ", stop " << l.stop << ", menu " << l.menu << "}";
}

// The values are in the order input, level, stop, menu. The two idle states differ only in the
// level chooser, which is of use for CSO output alone; when busy, Stop is the one control left
// enabled.
constexpr Locks kIdleIso{false, true, true, false};
constexpr Locks kIdleCso{false, false, true, false};
constexpr Locks kBusy{true, true, false, true};

}  // namespace

TEST_F(WindowTest, NewWindowHasItsInitialStatesAndTexts) {
  EXPECT_EQ(LocksOf(window), kIdleIso);
  EXPECT_EQ(window.OutputChoice(), 0);
  EXPECT_EQ(window.LevelChoice(), 0);
  EXPECT_EQ(window.busyCount, 0u);
  // The index into the labels is the level itself, with 0 as the default.
  EXPECT_STREQ(window.levelLabels[0], "Default");
  EXPECT_STREQ(window.levelLabels[9], "Level 9");
  EXPECT_STREQ(window.menu[0].label, "Vellumix");
  EXPECT_STREQ(window.menu[1].label, "About...");
  EXPECT_STREQ(window.menu[3].label, "Iconify");
  EXPECT_STREQ(window.menu[5].label, "Quit");
  EXPECT_EQ(window.menu[2].label, nullptr);  // separator bars keep no text
  EXPECT_EQ(window.fileDrawer, "");
  EXPECT_EQ(window.filePattern, "#?");
}

TEST_F(WindowTest, BusyStateNestsAndOnlyTheOutermostPairActs) {
  // The count runs 1, 2, 1, 0 through the next calls; the controls are locked at the first step
  // and freed only at the last.
  SetBusy(window, true);
  EXPECT_EQ(LocksOf(window), kBusy);
  SetBusy(window, true);
  SetBusy(window, false);
  EXPECT_EQ(LocksOf(window), kBusy) << "one leave of two enters must keep the window locked";
  EXPECT_EQ(window.busyCount, 1u);
  SetBusy(window, false);
  EXPECT_EQ(LocksOf(window), kIdleIso);
  // A stray leave must not wrap the counter round and lock the window.
  SetBusy(window, false);
  EXPECT_EQ(window.busyCount, 0u);
  EXPECT_EQ(LocksOf(window), kIdleIso);
}

TEST_F(WindowTest, OutputChooserEnablesTheLevelChooser) {
  ChooserChanged(window, CONTROL_OUTPUT, 1);
  // The change takes effect when the queued event is handled, so each one is drained before the
  // states are read.
  DrainEvents(window);
  EXPECT_EQ(LocksOf(window), kIdleCso);
  ChooserChanged(window, CONTROL_LEVEL, 7);
  DrainEvents(window);
  ChooserChanged(window, CONTROL_OUTPUT, 0);
  DrainEvents(window);
  EXPECT_EQ(LocksOf(window), kIdleIso);
  EXPECT_EQ(window.LevelChoice(), 7) << "the chosen level stays while its chooser is disabled";
  EXPECT_EQ(window.OutputChoice(), 0);
}

TEST_F(WindowTest, LeavingTheBusyStateReDecidesTheLevelChooser) {
  // Leaving the busy state cannot simply enable everything: with output 0 the level chooser must
  // stay disabled, with output 1 it must come back.
  for (int32_t output : {0, 1}) {
    SCOPED_TRACE(output);
    ChooserChanged(window, CONTROL_OUTPUT, output);
    DrainEvents(window);
    SetBusy(window, true);
    EXPECT_TRUE(window.controls.levelDisabled);
    SetBusy(window, false);
    EXPECT_EQ(LocksOf(window), output == 1 ? kIdleCso : kIdleIso);
  }
}

TEST_F(WindowTest, GoWithAnEmptyFieldBeepsAndReportsMessage207) {
  ControlReleased(window, CONTROL_GO);
  DrainEvents(window);
  EXPECT_EQ(window.beeps, 1u);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].image, RequesterImage::Error);
  EXPECT_EQ(shownRequesters[0].body, "Error: no diskimage file selected");
  EXPECT_EQ(shownRequesters[0].buttons, "_Ok");
  // This was recorded while the requester was up; the window's own flag on the next line is read
  // after it closed, so the pointer must have been put back.
  EXPECT_TRUE(shownRequesters[0].busyPointer);
  EXPECT_FALSE(window.controls.busyPointer);
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "nothing may be converted";
}

TEST_F(WindowTest, GoConvertsThePathAndLeavesTheGaugeFull) {
  const Bytes image = PlainImage(300);
  WriteFile(Path("disc.img"), image);
  PathEdited(window, "disc.img");
  ControlReleased(window, CONTROL_GO);
  DrainEvents(window);
  EXPECT_EQ(ReadFile(Path("disc.iso")), image);
  EXPECT_TRUE(shownRequesters.empty());
  EXPECT_EQ(window.busyCount, 0u);
  EXPECT_EQ(LocksOf(window), kIdleIso);
  // Without this check a gauge never set, 0 of 0, would pass as full.
  EXPECT_GT(window.controls.gaugeLevel, 0);
  EXPECT_EQ(window.controls.gaugeLevel, window.controls.gaugeMax);
}

TEST_F(WindowTest, GoWithCsoChosenWritesBothFiles) {
  WriteFile(Path("disc.img"), TextBytes(64 * 2048, 3));
  // Both choices are queued ahead of Go and handled in the same pass, so Go must already see CSO
  // and level 9 when its turn comes.
  ChooserChanged(window, CONTROL_OUTPUT, 1);
  ChooserChanged(window, CONTROL_LEVEL, 9);
  PathEdited(window, Path("disc.img"));
  ControlReleased(window, CONTROL_GO);
  DrainEvents(window);
  EXPECT_TRUE(Exists(Path("disc.iso")));
  EXPECT_TRUE(Exists(Path("disc.cso")));
  EXPECT_EQ(LocksOf(window), kIdleCso);
}

TEST_F(WindowTest, CheckStopReportsStopOnceAndDiscardsOtherInput) {
  SetBusy(window, true);
  // This first call uses up the current poll and starts the interval; until it has passed, further
  // calls do not look at the queue.
  EXPECT_FALSE(CheckStop(window));

  MenuPicked(window, MENU_ABOUT);
  ControlReleased(window, CONTROL_GO);
  ChooserChanged(window, CONTROL_OUTPUT, 1);
  DropHook(window, "file:///nowhere.img\n");  // busy: lost, not queued
  // Setting the time of the next poll to 0 makes the following call look at the queue at once,
  // without the test having to wait.
  window.nextInputPoll = 0;
  EXPECT_FALSE(CheckStop(window));
  EXPECT_TRUE(window.events.empty());
  EXPECT_TRUE(shownRequesters.empty()) << "a menu pick during a conversion is discarded";

  ControlReleased(window, CONTROL_STOP);
  window.nextInputPoll = 0;
  EXPECT_TRUE(CheckStop(window));
  // Reset again, or the false below could come from the interval rather than from the stop having
  // been used up.
  window.nextInputPoll = 0;
  EXPECT_FALSE(CheckStop(window)) << "a stop request is reported once";
  SetBusy(window, false);
}

TEST_F(WindowTest, CheckStopLooksAtInputOnlyOncePerInterval) {
  SetBusy(window, true);
  EXPECT_FALSE(CheckStop(window));
  ControlReleased(window, CONTROL_STOP);
  EXPECT_FALSE(CheckStop(window)) << "polled again within the interval";
  // A call within the interval must leave the queue alone; if it emptied it, the Stop would be
  // lost.
  EXPECT_EQ(window.events.size(), 1u) << "the request waits for the next poll";
  window.nextInputPoll = 0;
  EXPECT_TRUE(CheckStop(window));
  SetBusy(window, false);
}

TEST_F(WindowTest, CloseDuringAConversionStopsItWithoutQuitting) {
  WriteFile(Path("disc.img"), PlainImage(200));
  // The request is queued before the job starts, and ConvertImage is called directly, so it is the
  // job's own stop poll that meets it and not DrainEvents.
  CloseRequested(window);
  EXPECT_FALSE(ConvertImage(&window, "disc.img"));
  EXPECT_FALSE(window.done);
  EXPECT_EQ(window.beeps, 0u) << "a stop brings no flash";
  // Stopped at its first poll, the job wrote nothing: there is nothing to
  // ask about, and no file is left.
  EXPECT_TRUE(shownRequesters.empty());
  EXPECT_FALSE(Exists(Path("disc.iso")));
  EXPECT_EQ(window.controls.gaugeLevel, 0);

  // The same request handled by DrainEvents with no job running sets done.
  CloseRequested(window);
  DrainEvents(window);
  EXPECT_TRUE(window.done) << "a close request after the conversion quits";
}

TEST_F(WindowTest, StopBeforeAnyOutputLeavesNoFileAndAsksNothing) {
  WriteFile(Path("disc.img"), PlainImage(200));
  // A question about a partial file would be answered yes and leave no file either, so the empty
  // list of requesters is what proves that none was asked.
  nextAnswer = 1;
  PathEdited(window, "disc.img");
  ControlReleased(window, CONTROL_GO);
  ControlReleased(window, CONTROL_STOP);  // still queued when the job polls first
  DrainEvents(window);
  EXPECT_FALSE(Exists(Path("disc.iso")));
  EXPECT_TRUE(shownRequesters.empty());
  EXPECT_EQ(window.beeps, 0u);
}

// A write that fails once the ISO has bytes (here: its second write, the
// disk full): the requester keeps its message, names the image and gives
// the reason with the output's name; the gauge is cleared before it shows.
// "No" to the question keeps the partial output as NAME.partial, never
// under the final name, and a requester says where it went; "Yes" deletes.
TEST_F(WindowTest, FailureNamesTheImageAndTheReasonAndNoKeepsNamePartial) {
  // 0 is the answer "No" and 1 is "Yes".
  for (int32_t answer : {0, 1}) {
    SCOPED_TRACE(answer);
    shownRequesters.clear();
    // The round answered "No" leaves this file behind, and the "Yes" round expects it to be
    // absent.
    std::filesystem::remove(Path("disc.iso.partial"));
    WriteFile(Path("disc.img"), PlainImage(300));
    nextAnswer = answer;
    PathEdited(window, "disc.img");
    FaultPlan plan;
    // Operations are counted from 0, so 1 is the second write. The first one succeeds and gives
    // the ISO its bytes; without them there would be no partial output to ask about.
    plan.failAt[static_cast<int>(FaultKind::Write)] = 1;
    plan.failError = ERROR_DISK_FULL;
    ArmFaults(plan);
    ControlReleased(window, CONTROL_GO);
    DrainEvents(window);
    DisarmFaults();
    EXPECT_EQ(window.controls.gaugeLevel, 0);
    // "No" gives the error, the question and the notice of the kept file; "Yes" ends after the
    // question. The assertion also guards the indexing below.
    ASSERT_EQ(shownRequesters.size(), answer == 0 ? 3u : 2u);
    EXPECT_EQ(shownRequesters[0].image, RequesterImage::Error);
    EXPECT_EQ(shownRequesters[0].body, "Error: disk is full\nImage: disc.img\ndisc.iso: No space left on device");
    EXPECT_EQ(shownRequesters[1].body, "Delete partial output file?");
    EXPECT_FALSE(Exists(Path("disc.iso")));
    EXPECT_EQ(Exists(Path("disc.iso.partial")), answer == 0);
    if (answer == 0) {
      EXPECT_EQ(shownRequesters[2].body, "The partial output was kept as disc.iso.partial");
    }
  }
}

TEST_F(WindowTest, MenuPicksInOnePassShowAboutThenQuit) {
  MenuPicked(window, MENU_ABOUT);
  MenuPicked(window, MENU_QUIT);
  // Both picks are queued before the loop starts, so it ends by itself once it reaches Quit.
  RunEventLoop(window);
  EXPECT_TRUE(window.done);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].image, RequesterImage::Plain);
  EXPECT_EQ(shownRequesters[0].buttons, "_Ok");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the text free.
  EXPECT_EQ(shownRequesters[0].body.rfind("Vellumix version 1.11\n\n", 0), 0u) << shownRequesters[0].body;
}

TEST_F(WindowTest, CloseQuitsAndTheRestOfThePassIsStillHandled) {
  CloseRequested(window);
  // Queued behind the close request: setting done must not cut the pass short, so About is still
  // shown.
  MenuPicked(window, MENU_ABOUT);
  DrainEvents(window);
  EXPECT_TRUE(window.done);
  EXPECT_EQ(shownRequesters.size(), 1u);
}

TEST_F(WindowTest, EngineErrorsReachTheErrorRequester) {
  WriteFile(Path("notes.txt"), TextBytes(100, 1));
  PathEdited(window, "notes.txt");
  ControlReleased(window, CONTROL_GO);
  DrainEvents(window);
  EXPECT_EQ(window.beeps, 1u);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].body, "Error: unsupported diskimage format\nImage: notes.txt");
}

// ---- Requesters ----

TEST_F(WindowTest, ErrorTextShowsTheMessageOrTheSystemsDescription) {
  struct Case {
    int32_t code;
    const char* message;
    const char* body;  // null: nothing shown
  };
  // Code 0 means no error and shows nothing, even with a message. Otherwise a given message wins
  // over the code, as with 212, and a null message leaves the code to choose the text, as 103
  // gives "not enough memory available".
  const Case cases[] = {
      {0, "unsupported diskimage format", nullptr},
      {0, nullptr, nullptr},
      {212, GetString(MSG_UNSUPPORTED), "Error: unsupported diskimage format"},
      {103, nullptr, "Error: not enough memory available"},
      {205, nullptr, "Error: object not found"},
      {1, GetString(MSG_ZLIB_REQUIRED), "Error: z.library required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    shownRequesters.clear();
    ShowError(window, c.code, c.message);
    if (c.body == nullptr) {
      EXPECT_TRUE(shownRequesters.empty());
      continue;
    }
    ASSERT_EQ(shownRequesters.size(), 1u);
    EXPECT_EQ(shownRequesters[0].body, c.body);
    EXPECT_EQ(shownRequesters[0].image, RequesterImage::Error);
  }
}

namespace {
size_t largestGranted = 0;  // RefuseFrom refuses every larger block
std::vector<size_t> askedSizes;
// Stands in for the allocator and notes each size before deciding, so refused requests are
// recorded too. Granted blocks come from AllocVec, which keeps them in the count of live
// allocations.
void* RefuseFrom(size_t size, uint32_t flags) {
  askedSizes.push_back(size);
  return size > largestGranted ? nullptr : AllocVec(size, flags);
}
}  // namespace

TEST_F(WindowTest, ErrorTextSettlesForASmallerBufferWhenMemoryIsShort) {
  // Longer than the largest buffer, so the text fills whichever size is granted.
  const std::string longMessage(300, 'x');
  const int64_t before = LiveAllocations();
  for (size_t largest : {size_t{4096}, size_t{64}, size_t{32}, size_t{16}}) {
    SCOPED_TRACE(largest);
    largestGranted = largest;
    askedSizes.clear();
    ErrorText text;
    // With 64 as the largest grant, 128 is refused and 64 given: the capacity is 64 and the text
    // 63 characters plus the NUL.
    ASSERT_TRUE(FormatErrorText(1, longMessage.c_str(), text, RefuseFrom));
    // 128 is the first size asked for, so an allowance of 4096 makes the buffer no larger.
    const size_t expected = std::min<size_t>(largest, 128);
    EXPECT_EQ(text.capacity, expected);
    EXPECT_EQ(askedSizes.front(), 128u);
    EXPECT_EQ(std::strlen(text.text.get()), expected - 1) << "cut to the buffer, NUL kept";
    EXPECT_EQ(std::string(text.text.get(), 7), "Error: ");
  }
  // The sizes halve down to 16 and stop there. A block of 8 would be granted but is never asked
  // for, so the call fails.
  largestGranted = 8;
  askedSizes.clear();
  ErrorText none;
  EXPECT_FALSE(FormatErrorText(1, "x", none, RefuseFrom));
  EXPECT_EQ(askedSizes, (std::vector<size_t>{128, 64, 32, 16}));
  // Each text belongs to its round of the loop and frees its buffer at the end of it, so the count
  // must be back where it started.
  EXPECT_EQ(LiveAllocations(), before) << "every buffer is released";
}

TEST_F(WindowTest, ShowErrorWithShortMemoryShowsTheShorterText) {
  // Counted from 0, so the very next allocation fails. The text then falls back to 64 bytes, which
  // hold 63 characters and the NUL.
  FailAllocationAt(0);  // the 128-byte buffer
  ShowError(window, 1, std::string(200, 'y').c_str());
  FailAllocationAt(-1);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].body.size(), 63u);
}

TEST_F(WindowTest, AskYesNoIsYesOnlyForTheFirstButton) {
  // Any answer other than 1 counts as no, including the 2 of a button that a yes-or-no question
  // does not have.
  const std::pair<int32_t, bool> answers[] = {{1, true}, {0, false}, {2, false}};
  for (const auto& [answer, yes] : answers) {
    nextAnswer = answer;
    EXPECT_EQ(AskYesNo(window, MSG_DELETE_PARTIAL), yes) << answer;
  }
  // With nothing to show the requester, the answer is 0 and so "No": a partial output is not
  // deleted unless the user agreed.
  window.runRequester = nullptr;  // a requester that cannot be shown
  EXPECT_FALSE(AskYesNo(window, MSG_DELETE_PARTIAL));
  EXPECT_EQ(ShowModal(window, nullptr), 0);
}

// ---- Go over an existing output, and the status line ----

// Go replaces an output that is already there only when the user says yes
// to "Replace NAME?", for each output the job would write; "No" converts
// nothing and leaves the old file as it was.
TEST_F(WindowTest, GoAsksBeforeReplacingAnExistingOutput) {
  struct Case {
    const char* name;
    int32_t output;
    std::vector<std::string> existing;
    int32_t answer;
    std::vector<std::string> asked;
    bool converted;
  };
  // Only files that exist are asked about: a CSO job with just disc.cso there asks one question,
  // although it writes the ISO as well. With both there, the ISO comes first.
  const Case cases[] = {
      {"nothing there", OUTPUT_ISO, {}, 0, {}, true},
      {"ISO there, no", OUTPUT_ISO, {"disc.iso"}, 0, {"Replace disc.iso?"}, false},
      {"ISO there, yes", OUTPUT_ISO, {"disc.iso"}, 1, {"Replace disc.iso?"}, true},
      {"CSO there, no", OUTPUT_CSO, {"disc.cso"}, 0, {"Replace disc.cso?"}, false},
      {"both there, yes", OUTPUT_CSO, {"disc.iso", "disc.cso"}, 1, {"Replace disc.iso?", "Replace disc.cso?"}, true},
  };
  const Bytes image = PlainImage(20, 3);
  // Three bytes that no output can equal, so a replaced file is easily told from an untouched one.
  const Bytes old{'o', 'l', 'd'};
  WriteFile(Path("disc.img"), image);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shownRequesters.clear();
    // Earlier rounds may have written either output, and a leftover would bring a question the
    // case does not expect.
    std::filesystem::remove(Path("disc.iso"));
    std::filesystem::remove(Path("disc.cso"));
    for (const std::string& name : c.existing) WriteFile(Path(name), old);
    ChooserChanged(window, CONTROL_OUTPUT, c.output);
    DrainEvents(window);
    nextAnswer = c.answer;
    PathEdited(window, Path("disc.img"));
    ControlReleased(window, CONTROL_GO);
    DrainEvents(window);
    std::vector<std::string> asked;
    for (const ShownRequester& r : shownRequesters) {
      // Every requester shown must be a question, so an error from the job fails here as well.
      EXPECT_EQ(r.image, RequesterImage::Question);
      EXPECT_EQ(r.buttons, "_Yes|_No");
      asked.push_back(r.body);
    }
    EXPECT_EQ(asked, c.asked);
    if (c.converted) {
      EXPECT_EQ(ReadFile(Path("disc.iso")), image);
      if (c.output == OUTPUT_CSO) {
        // Only the disappearance of the old bytes is checked; the compressed content is not
        // compared.
        EXPECT_NE(ReadFile(Path("disc.cso")), old);
      }
    } else {
      for (const std::string& name : c.existing) EXPECT_EQ(ReadFile(Path(name)), old) << name;
      // After "No" the ISO is either absent, as when only the CSO was there, or still the old
      // file.
      EXPECT_FALSE(Exists(Path("disc.iso")) && ReadFile(Path("disc.iso")) != old) << "nothing converted";
    }
  }
  // Drops (and start-up arguments) replace without asking, as before.
  shownRequesters.clear();
  // Set back to ISO because the last case left CSO chosen.
  ChooserChanged(window, CONTROL_OUTPUT, OUTPUT_ISO);
  WriteFile(Path("disc.iso"), old);
  EXPECT_TRUE(ConvertDroppedNames(window, {Path("disc.img")}));
  EXPECT_TRUE(shownRequesters.empty());
  EXPECT_EQ(ReadFile(Path("disc.iso")), image);
}

// After every job the status line says what happened: the outputs written
// with their sizes and the time, the failure's reason (as the requester
// gives it), or the stop.
TEST_F(WindowTest, TheStatusLineSaysWhatTheJobDid) {
  WriteFile(Path("disc.img"), PlainImage(300, 4));  // 614400 bytes of ISO, more than one write
  WriteFile(Path("plain.iso"), PlainImage(20, 5));
  WriteFile(Path("notes.txt"), TextBytes(100, 1));
  enum Fault { NONE, DISK_FULL, STOP };
  struct Case {
    const char* name;
    int32_t output;
    Fault fault;
    // The whole status has to match, so literal dots are escaped. 614400 bytes show as 614 kB, in
    // units of 1000; the time and the CSO's size vary and are matched as digits.
    const char* status;  // a regular expression
  };
  const Case cases[] = {
      {"disc.img", OUTPUT_ISO, NONE, R"(Wrote disc\.iso \(614 kB\) in [0-9]+ ms)"},
      {"disc.img", OUTPUT_CSO, NONE, R"(Wrote disc\.iso \(614 kB\) and disc\.cso \([0-9.]+ kB\) in [0-9]+ ms)"},
      {"plain.iso", OUTPUT_ISO, NONE, R"(plain\.iso is already an ISO image: nothing written)"},
      {"notes.txt", OUTPUT_ISO, NONE, R"(Error: unsupported diskimage format)"},
      {"disc.img", OUTPUT_ISO, DISK_FULL, R"(Error: disc\.iso: No space left on device)"},
      {"disc.img", OUTPUT_ISO, STOP, R"(Stopped)"},
  };
  nextAnswer = 1;  // replace the outputs of the case before; delete partial outputs
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.status);
    // A marker that matches none of the patterns, so a job that leaves the status line alone fails
    // instead of passing on an earlier text.
    window.controls.status = "from the job before";
    ChooserChanged(window, CONTROL_OUTPUT, c.output);
    DrainEvents(window);
    PathEdited(window, c.name);
    window.nextInputPoll = 0;  // the job's first poll sees a queued Stop
    FaultPlan plan;
    if (c.fault == DISK_FULL) {
      // Again the second write, which is why disc.img must be larger than one write.
      plan.failAt[static_cast<int>(FaultKind::Write)] = 1;
      plan.failError = ERROR_DISK_FULL;
      ArmFaults(plan);
    }
    ControlReleased(window, CONTROL_GO);
    // Queued behind Go, so it is still waiting when Go starts the job, and the job's poll picks it
    // up.
    if (c.fault == STOP) ControlReleased(window, CONTROL_STOP);
    DrainEvents(window);
    // Done in each round, so that a planned failure cannot reach the next case.
    DisarmFaults();
    EXPECT_TRUE(std::regex_match(window.controls.status, std::regex(c.status))) << window.controls.status;
  }
}
