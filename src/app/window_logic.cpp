// The window's behaviour: the record's set-up, the busy state, the gauge,
// the stop poll, and the commands the event loop runs.
#include <time.h>

#include <algorithm>

#include "app/catalog.h"
#include "app/drop_list.h"
#include "app/job_status.h"
#include "app/main_window.h"
#include "app/toolkit.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"

namespace gui {

namespace {

// The monotonic clock does not jump when the system time is set, which could otherwise stall the
// stop poll or make it run on every call.
int64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Events join at the back and are taken from the front, so they are handled in the order they
// happened.
void PostEvent(MainWindow& window, WindowEvent event) { window.events.push_back(std::move(event)); }

void ChooseOutput(MainWindow& window, int32_t entry) {
  // Only entry 1, CSO, has a compression level. SetBusy applies the same rule when a job ends.
  // ChooserChanged has already stored the entry itself.
  window.controls.levelDisabled = entry != 1;
  SyncControls(window);
}

// Runs one job and puts what became of it on the status line: the outputs
// and their sizes, the stop, or the failure ShowError reported.
template <typename Convert>
bool ConvertReporting(MainWindow& window, const char* name, Convert convert) {
  window.jobFailure.clear();
  window.controls.status.clear();
  SyncControls(window);
  const int64_t start = MonotonicNanoseconds();
  const bool ok = convert();
  window.controls.status =
      JobStatusText(ok, name, window.controls.outputEntry, MonotonicNanoseconds() - start, window.jobFailure);
  window.jobFailure.clear();
  SyncControls(window);
  return ok;
}

// Before Go replaces anything: each output that exists as a plain file is
// replaced only with the user's yes. (A name held by a folder or a device
// is not asked about: the job refuses it with its own message.) With no
// output there yet, the job replaces nothing either, so a file that turns
// up meanwhile is kept.
bool MayReplaceOutputs(MainWindow& window, const std::string& path) {
  JobState.options.replaceExisting = false;
  for (const std::string& out : JobOutputs(path.c_str(), window.controls.outputEntry == OUTPUT_CSO)) {
    if (!NameExists(out.c_str()) || IsNotPlainFile(out.c_str())) continue;
    const size_t slash = out.rfind('/');
    if (!AskReplace(window, slash == std::string::npos ? out : out.substr(slash + 1))) return false;
    JobState.options.replaceExisting = true;
  }
  return true;
}

}  // namespace

// ---- The record ----

void InitWindowRecord(MainWindow& window, uint32_t codeSet, const ProgramIcon* icon) {
  window.codeSet = codeSet;
  // The level texts must have consecutive message ids, in the order of the chooser's entries.
  for (size_t i = 0; i < window.levelLabels.size(); ++i)
    window.levelLabels[i] = GetString(MSG_LEVEL_DEFAULT + static_cast<int32_t>(i));
  window.menu = kMainMenu;
  LocalizeMenu(window.menu);
  window.menu[0].label = "Vellumix";  // the title is the product name in every language
  window.fileDrawer = ToolTypeOr(icon, "FILEDIR", "");
  window.filePattern = ToolTypeOr(icon, "PATTERN", "#?");
  // BuildWidgets reads the menu, the level labels and these states, so the record must be filled
  // before it is called.
  window.controls = ControlStates{};
  window.runRequester = RunRequesterWindow;
}

MainWindow* CreateMainWindow(uint32_t codeSet, const ProgramIcon* icon) {
  auto* window = new (std::nothrow) MainWindow;
  if (window == nullptr) return nullptr;
  InitWindowRecord(*window, codeSet, icon);
  window->canMount = MountAvailable();
  if (!BuildWidgets(*window)) {
    DisposeMainWindow(window);
    return nullptr;
  }
  return window;
}

// The widgets go first because their callbacks hold the record's address.
void DisposeMainWindow(MainWindow* window) {
  if (window == nullptr) return;
  DestroyWidgets(*window);
  delete window;
}

// ---- Busy state, gauge and stop ----

void SetBusy(MainWindow& window, bool busy) {
  if (busy) {
    // Calls nest, and only the outermost pair changes the controls: enter, enter, leave, leave
    // counts 1, 2, 1, 0 and updates at the first and the last.
    if (window.busyCount++ != 0) return;
  } else {
    if (window.busyCount == 0) return;  // no matching enter: nothing to leave
    if (--window.busyCount != 0) return;
  }
  ControlStates& controls = window.controls;
  controls.menuDisabled = busy;
  const int32_t output = controls.outputEntry;
  controls.inputDisabled = busy;
  // With ISO chosen the level chooser stays disabled after the job, though the rest of the input
  // comes back.
  controls.levelDisabled = busy || output != 1;
  controls.stopDisabled = !busy;
  SyncControls(window);
}

void UpdateProgress(MainWindow& window, int32_t level, int32_t max) {
  window.controls.gaugeLevel = level;
  window.controls.gaugeMax = max;
  SyncGauge(window);
}

bool CheckStop(MainWindow& window) {
  // Handlers call this once per sector or block, tens of thousands of times
  // a second: between polls of the toolkit it costs one clock read.
  const int64_t now = MonotonicNanoseconds();
  // False here means "not looked yet": a click already waiting is found at the next poll.
  if (now < window.nextInputPoll) return false;
  window.nextInputPoll = now + kInputPollInterval;
  PollToolkit(window);
  bool stop = false;
  // The queue is emptied even after a stop is found. Everything else that came in during the job
  // is dropped, so a stray click on Go does not start another job afterwards.
  while (!window.events.empty()) {
    WindowEvent event = std::move(window.events.front());
    window.events.pop_front();
    if (HandleBusyEvent(window, event)) stop = true;
  }
  return stop;
}

void DisplayBeep(MainWindow& window) {
  ++window.beeps;
  BeepScreen(window);
}

// ---- Input ----

void ControlReleased(MainWindow& window, int16_t id) { PostEvent(window, {EventClass::ControlReleased, id, 0, {}}); }

void ChooserChanged(MainWindow& window, int16_t id, int32_t entry) {
  // The record is updated at once, so a Go queued later sees the new choice. The toolkit's -1 for
  // "nothing chosen" is stored as 0.
  if (id == CONTROL_OUTPUT) window.controls.outputEntry = std::clamp(entry, 0, 1);
  if (id == CONTROL_LEVEL) window.controls.levelEntry = std::clamp(entry, 0, 9);
  PostEvent(window, {EventClass::ControlReleased, id, static_cast<int16_t>(entry), {}});
}

// Stores a copy and queues nothing, so the text is current whenever the next command reads it.
void PathEdited(MainWindow& window, std::string_view path) { window.controls.path.assign(path); }

void CloseRequested(MainWindow& window) { PostEvent(window, {EventClass::CloseWindow, 0, 0, {}}); }

void MenuPicked(MainWindow& window, uint32_t command) {
  PostEvent(window, {EventClass::MenuPick, 0, static_cast<int16_t>(command), {}});
}

void DropHook(MainWindow& window, std::string_view text) {
  // Drops are refused while a job runs; a list that yields no names queues nothing either.
  if (window.busyCount != 0) return;
  std::vector<std::string> names = ParseDropList(text);
  if (names.empty()) return;
  PostEvent(window, {EventClass::Drop, 0, 0, std::move(names)});
}

void HandleIdleEvent(MainWindow& window, const WindowEvent& event) {
  switch (event.type) {
    case EventClass::CloseWindow: window.done = true; break;
    case EventClass::ControlReleased:
      if (event.id == CONTROL_FILE) OpenFileRequester(window);
      if (event.id == CONTROL_GO) CommandGo(window);
      if (event.id == CONTROL_MOUNT) CommandMount(window);
      if (event.id == CONTROL_OUTPUT) ChooseOutput(window, event.code);
      break;
    case EventClass::MenuPick:
      if (event.code == MENU_ABOUT) ShowAbout(window);
      if (event.code == MENU_ICONIFY) IconifyWindow(window);
      if (event.code == MENU_QUIT) window.done = true;
      break;
    case EventClass::Drop: ConvertDroppedNames(window, event.names); break;
  }
}

// Only closing the window or pressing Stop ends a job. The close is used up here without setting
// done, so the window remains for the next job.
bool HandleBusyEvent(MainWindow&, const WindowEvent& event) {
  if (event.type == EventClass::CloseWindow) return true;
  return event.type == EventClass::ControlReleased && event.id == CONTROL_STOP;
}

void DrainEvents(MainWindow& window) {
  while (!window.events.empty()) {
    // The event is moved out and removed before it is handled, because its command may run a job
    // whose CheckStop empties this same queue; a reference to the front would then dangle.
    WindowEvent event = std::move(window.events.front());
    window.events.pop_front();
    HandleIdleEvent(window, event);
  }
}

void RunEventLoop(MainWindow& window) {
  window.done = false;
  while (!window.done) {
    // Ends the loop when there is no window and nothing is queued; events still waiting are
    // handled first.
    if (!WaitForInput(window) && window.events.empty()) return;
    DrainEvents(window);
  }
}

void CommandGo(MainWindow& window) {
  // The job borrows the name for its whole run; a copy stays put whatever
  // the toolkit does with the field while the job polls it.
  const std::string path = window.controls.path;
  if (!path.empty()) {
    if (MayReplaceOutputs(window, path))
      ConvertReporting(window, path.c_str(), [&] { return ConvertImage(&window, path.c_str()); });
    // Drops and start-up arguments replace what is there, as they always have.
    JobState.options.replaceExisting = true;
    ShowPartialKept(window);
    return;
  }
  DisplayBeep(window);
  ShowError(window, 1, GetString(MSG_NO_FILE));
}

bool ConvertDroppedNames(MainWindow& window, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const DroppedArg arg{NO_LOCK, name.c_str()};
    const bool ok = ConvertReporting(window, name.c_str(), [&] { return ConvertDroppedArg(&window, arg); });
    ShowPartialKept(window);
    if (!ok) return false;
  }
  return true;
}

// ---- ShellServices ----

void MainWindow::SetBusy(bool busy) { gui::SetBusy(*this, busy); }
// The gui:: prefix is needed: inside a member function the plain name would find the member
// itself, not the free function.
void MainWindow::UpdateProgress(int32_t level, int32_t max) { gui::UpdateProgress(*this, level, max); }
bool MainWindow::CheckStop() { return gui::CheckStop(*this); }
void MainWindow::ShowError(int32_t code, const char* message) { gui::ShowError(*this, code, message); }
bool MainWindow::AskYesNo(int32_t messageId) { return gui::AskYesNo(*this, messageId); }
bool MainWindow::AskPassword(std::string& password) { return gui::AskPassword(*this, password); }
void MainWindow::DisplayBeep() { gui::DisplayBeep(*this); }

}  // namespace gui
