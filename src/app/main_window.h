// The program's one window and everything it does: the record the rest of
// the program reaches it through, the busy state, the gauge and the stop
// poll, the event loop's commands, the drop hook, and the requesters.
//
// The record keeps what the controls show in plain fields (ControlStates).
// The procedures here change those fields and then mirror them onto the
// toolkit's widgets (toolkit.h), which exist only once CreateMainWindow has
// built them; without them the same logic runs with no display at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/charset.h"
#include "app/menu.h"
#include "app/tool_types.h"
#include "core/shell.h"
#include "platform/exec.h"

class Fl_Box;
class Fl_Button;
class Fl_Choice;
class Fl_Group;
class Fl_Input;
class Fl_Menu_Bar;
class Fl_Progress;
class Fl_Window;

namespace gui {

// The code each control reports when it is released. Ids 1 and 3 are unused.
enum ControlId : int16_t {
  CONTROL_FILE = 0,  // the file chooser's button
  CONTROL_GO = 2,
  CONTROL_OUTPUT = 4,  // entry 0 "ISO", entry 1 "CSO"
  CONTROL_LEVEL = 5,   // entries 0..9: "Default", "Level 1".."Level 9"
  CONTROL_STOP = 6,
  CONTROL_MOUNT = 7,  // beside Go, where FUSE is available
};

enum class EventClass : uint8_t {
  CloseWindow,      // the window's close button
  ControlReleased,  // id names the control, code the chooser's new entry
  MenuPick,         // code is the item's MenuCommand
  Drop,             // names holds the dropped files, in order
};

struct WindowEvent {
  EventClass type;
  int16_t id = 0;
  int16_t code = 0;
  std::vector<std::string> names;
};

// What the controls show and whether they can be used.
struct ControlStates {
  bool inputDisabled = false;  // the input group: file chooser, Go, both choosers
  bool levelDisabled = true;
  bool stopDisabled = true;
  bool menuDisabled = false;
  bool busyPointer = false;
  int32_t outputEntry = 0;
  int32_t levelEntry = 0;
  int32_t gaugeLevel = 0;
  int32_t gaugeMax = 100;
  std::string path;  // the file chooser's full path name
  // The status line under the gauge: what the last job did, in the code
  // set of the catalog's texts; empty before the first.
  std::string status;
};

enum class RequesterImage : uint8_t { Plain, Error, Question };

// A requester to show: always titled "Vellumix", its texts in the window's
// code set. The answer is 1 for the first button, 2 for the second and so
// on, and 0 for the last one (or for closing the requester).
struct Requester {
  RequesterImage image;
  const char* body;
  const char* buttons;  // "|" between buttons, "_" before a shortcut letter
  // A string requester: a field under the body whose text, shown masked,
  // is put here (UTF-8) when the first button answers; null for none.
  std::string* text = nullptr;
  // What closing it (Escape, the window's close box) answers: the last
  // button's 0, or the first's 1 where that is the safe answer.
  int32_t closeAnswer = 0;
};

struct MainWindow;
// Shows a requester and waits for its answer; 0 when it cannot be shown.
using RequesterRunner = int32_t (*)(MainWindow& window, const Requester& requester);

struct FileChooser {
  Fl_Input* path = nullptr;     // the path field
  Fl_Button* button = nullptr;  // opens the file requester
};

// Toolkit objects the widgets point into (label texts, menu items, the
// banner picture), owned with the window.
struct ToolkitStorage;
void FreeToolkitStorage(ToolkitStorage* storage);
struct ToolkitStorageDeleter {
  void operator()(ToolkitStorage* storage) const { FreeToolkitStorage(storage); }
};

struct MainWindow final : ShellServices {
  uint32_t busyCount = 0;  // nesting of the busy state; 0 when idle

  // The widgets; all null until CreateMainWindow builds them.
  Fl_Window* windowObject = nullptr;
  FileChooser fileGadget;
  Fl_Group* inputGroup = nullptr;
  Fl_Button* goButton = nullptr;
  Fl_Button* mountButton = nullptr;  // null where images cannot be mounted
  Fl_Progress* gauge = nullptr;
  Fl_Choice* outputChooser = nullptr;
  Fl_Choice* levelChooser = nullptr;
  Fl_Button* stopButton = nullptr;
  Fl_Menu_Bar* menuBar = nullptr;
  Fl_Box* banner = nullptr;
  Fl_Box* statusLine = nullptr;
  std::unique_ptr<ToolkitStorage, ToolkitStorageDeleter> storage;

  ControlStates controls;
  uint32_t codeSet = MIB_ISO_8859_1;  // of every text shown
  // The desktop's scale factor, which every size of the window and its
  // requesters is multiplied by (BuildWidgets reads it; 1 without widgets).
  double scale = 1.0;
  std::array<const char*, 10> levelLabels{};
  MenuDescription menu = kMainMenu;
  std::string fileDrawer;   // where the file requester opens (tool type FILEDIR)
  std::string filePattern;  // its AmigaDOS pattern (tool type PATTERN)

  std::deque<WindowEvent> events;  // input the toolkit delivered, not yet handled
  bool done = false;               // the user quit
  int64_t nextInputPoll = 0;       // monotonic nanoseconds; see CheckStop
  uint32_t beeps = 0;              // screen flashes so far
  RequesterRunner runRequester = nullptr;
  // What the running job's failure says on the status line, as ShowError
  // reported it; empty when it reported none (a stop).
  std::string jobFailure;
  bool canMount = false;  // FUSE and `vellumix mount` are there: the window has Mount

  // ShellServices, as the engine and the format handlers call them.
  void SetBusy(bool busy) override;
  void UpdateProgress(int32_t level, int32_t max) override;
  bool CheckStop() override;
  void ShowError(int32_t code, const char* message) override;
  bool AskYesNo(int32_t messageId) override;
  bool AskPassword(std::string& password) override;
  int32_t OutputChoice() override { return controls.outputEntry; }
  int32_t LevelChoice() override { return controls.levelEntry; }
  void DisplayBeep() override;
};

// ---- The record and its window ----

// Fills a new record: the level list and the menu from the catalog, the
// menu title, the file requester's drawer and pattern from the icon's tool
// types, and the initial control states (level chooser and Stop disabled,
// "ISO" chosen).
void InitWindowRecord(MainWindow& window, uint32_t codeSet, const ProgramIcon* icon);
// A record with its widgets built, the window not yet shown; null when the
// display cannot be opened or the widgets cannot be made.
MainWindow* CreateMainWindow(uint32_t codeSet, const ProgramIcon* icon);
// Disposes of the widgets and the record; null allowed.
void DisposeMainWindow(MainWindow* window);
struct MainWindowDeleter {
  void operator()(MainWindow* window) const { DisposeMainWindow(window); }
};
using MainWindowPtr = std::unique_ptr<MainWindow, MainWindowDeleter>;

// ---- Busy state, gauge and stop ----

// Calls nest; only the outermost pair locks or unlocks the input group and
// the menu, enables or disables Stop, and re-decides the level chooser.
void SetBusy(MainWindow& window, bool busy);
void UpdateProgress(MainWindow& window, int32_t level, int32_t max);
// True when the user asked to stop (Stop, or the close button) since the
// last call. Pending toolkit input is looked at no more often than every
// kInputPollInterval; in between the call only reads the clock.
bool CheckStop(MainWindow& window);
constexpr int64_t kInputPollInterval = 5'000'000;  // nanoseconds
void DisplayBeep(MainWindow& window);

// ---- Input ----

// What the widgets report; each queues an event for the loop (or for
// CheckStop during a conversion). A chooser's and the path field's values
// are kept at once, as the control itself keeps them.
void ControlReleased(MainWindow& window, int16_t id);
void ChooserChanged(MainWindow& window, int16_t id, int32_t entry);
void PathEdited(MainWindow& window, std::string_view path);
void CloseRequested(MainWindow& window);
void MenuPicked(MainWindow& window, uint32_t command);
// A drop of files on the window, as the text the toolkit pastes. Ignored
// while busy (drops during a conversion are lost, not queued) and when it
// names no local file.
void DropHook(MainWindow& window, std::string_view text);

// Handles one event while idle: Go, the file requester, the output chooser,
// the menu, closing, drops.
void HandleIdleEvent(MainWindow& window, const WindowEvent& event);
// Handles one event during a conversion; true for a stop request. Everything
// but Stop and the close button is discarded.
bool HandleBusyEvent(MainWindow& window, const WindowEvent& event);
// Handles every queued event while idle.
void DrainEvents(MainWindow& window);
// Waits for input and handles it until the user quits.
void RunEventLoop(MainWindow& window);

// Go: converts the file chooser's path, or beeps and reports message 207
// when the field is empty. An output that already exists as a plain file
// is replaced only when the user answers yes to "Replace NAME?"; without
// that, nothing is converted. (Start-up arguments and drops replace
// without asking, as they always have.)
void CommandGo(MainWindow& window);
// Converts each name in turn (a drop, or the start-up arguments), each with
// ConvertDroppedArg, stopping at the first that fails. True when all did.
bool ConvertDroppedNames(MainWindow& window, const std::vector<std::string>& names);
// Mount (app/mount_action.cpp): mounts the file chooser's path with
// `vellumix mount` and says where its ISO is shown, or beeps and reports
// message 207 when the field is empty. Busy while the command runs; Stop
// ends it.
void CommandMount(MainWindow& window);
// Where `vellumix mount` is: beside this program, else on PATH; empty when
// it is nowhere.
std::string MountProgram();
// FUSE can be used here and the command is there.
bool MountAvailable();

// ---- Requesters ----

// Shows the requester with the window's busy pointer on; 0 for no requester.
int32_t ShowModal(MainWindow& window, const Requester* requester);
void ShowAbout(MainWindow& window);
// code 0 shows nothing. Otherwise the body is "Error: message", or "Error:
// " and the system's description of code when message is null, cut to the
// text buffer (see FormatErrorText); during a job, then a line naming the
// image and one with the job's reason (its file first when that is not the
// image).
void ShowError(MainWindow& window, int32_t code, const char* message);
// True when the answer is the first button ("Yes"); a requester that cannot
// be shown answers "No".
// The question whether to delete a partial output answers Yes when it is
// closed without an answer (Escape).
bool AskYesNo(MainWindow& window, int32_t messageId);
// Asks whether the existing output called name may be replaced; closing
// the question answers "No".
bool AskReplace(MainWindow& window, const std::string& name);
// After a job whose partial output the user kept: says where it went.
void ShowPartialKept(MainWindow& window);
// Says where a mounted image's ISO is shown (message 310).
void ShowMounted(MainWindow& window, const std::string& file);
// Asks for a protected image's password with a masked string requester;
// false when it is cancelled or cannot be shown.
bool AskPassword(MainWindow& window, std::string& password);

// The error text's buffer: 128 bytes, or 64, 32 or 16 when memory is short.
struct ErrorText {
  VecPtr<char> text;
  size_t capacity = 0;
};
using Allocator = void* (*)(size_t size, uint32_t flags);
// Fills text as ShowError shows it; false when no buffer could be had.
bool FormatErrorText(int32_t code, const char* message, ErrorText& text, Allocator allocate = AllocVec);
// The about requester's body: message 200 filled with "Vellumix", 1 and 11.
// A translation whose conversions differ from the built-in text's is not
// trusted with the arguments, and the built-in text is used instead.
std::string FormatAboutText();
// Message id with each "%s" filled with the next of values, in order; a
// translation whose conversions differ from the built-in text's is not
// trusted, and the built-in text is used.
std::string FormatTexts(int32_t id, const std::vector<std::string>& values);

}  // namespace gui
