// The window on a real display: its widgets, the requester window, drops,
// and the program as a whole driven from outside with xdotool. Every test
// here skips itself when no display can be opened; CTest runs this program
// under xvfb-run.
// The test framework first: the X headers define names (None, Bool) that
// it uses.
#include "app_support.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_File_Browser.H>
#include <FL/Fl_File_Input.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/catalog.h"
#include "app/main_window.h"
#include "app/toolkit.h"
#include "engine/messages.h"

// Tests the window in two ways. The first group builds it inside this process, calls widget
// callbacks and handlers directly and lets DrainEvents do the queued work. A modal requester
// blocks its caller, so a timer set beforehand answers it from inside the toolkit's loop, using
// script pointers kept in globals. The second group starts the program as a process of its own and
// judges it by its window titles, output files and exit status.
extern char** environ;

namespace {

// The answer is found once and kept for the whole run. The connection is a separate one, closed at
// once, so the toolkit's own is not touched.
bool DisplayAvailable() {
  static const bool available = [] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
  }();
  return available;
}

bool WaitUntil(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline: the condition may have come true during the final sleep, or
  // a single slow call of done may have used up the time. A condition can have effects of its own,
  // such as sending a key, and is not called again once it has returned true.
  return done();
}

std::string BuildDir() {
  const char* dir = std::getenv("VELLUMIX_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}

// Runs a shell command and returns its output without the final newline.
std::string Capture(const std::string& command) {
  // If the command cannot be started the result is empty, the same as for a command that prints
  // nothing. Callers take an empty text as "not there".
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// "command -v" prints something only if the shell can find the name.
bool HaveTool(const char* name) { return Capture(std::string("command -v ") + name).size() > 0; }

// ---- In-process: the widgets ----

class DisplayTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A skip here keeps the test body from running, but TearDown still runs; that is why it checks
    // fl_display for null.
    if (!DisplayAvailable()) GTEST_SKIP() << "no display can be opened";
  }
  void TearDown() override {
    // The windows are gone from the server only once the requests reach it;
    // a stale one would be found in place of the program's under test.
    if (fl_display != nullptr) XSync(fl_display, False);
    WindowTest::TearDown();
  }
  gui::MainWindowPtr Create(uint32_t codeSet = 4) {
    // On a loaded machine the display server can refuse the very first
    // connection for a moment; a window that still cannot be made fails.
    gui::MainWindowPtr made(gui::CreateMainWindow(codeSet, nullptr));
    // Up to five more tries with 200 ms before each, about a second in all. The result can still
    // be null, so callers have to check it.
    for (int attempt = 0; made == nullptr && attempt < 5; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      made.reset(gui::CreateMainWindow(codeSet, nullptr));
    }
    // A real requester would wait for a click that never comes, so requesters are recorded
    // instead. Tests of the requester window put the real function back.
    if (made != nullptr) made->runRequester = RecordRequester;
    return made;
  }
};

TEST_F(DisplayTest, WidgetsShowTheInitialStatesAndFollowTheBusyState) {
  gui::MainWindowPtr w = Create();
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->windowObject->label(), "Vellumix 1.11");
  // The message is "_Go!"; the toolkit marks the shortcut letter with & instead of the underscore.
  EXPECT_STREQ(w->goButton->label(), "&Go!");
  EXPECT_STREQ(w->stopButton->label(), "&Stop");
  EXPECT_STREQ(w->outputChooser->label(), "Output");
  EXPECT_STREQ(w->levelChooser->label(), "Compression");
  EXPECT_EQ(w->outputChooser->size(), 3);  // two entries and the end
  EXPECT_STREQ(w->outputChooser->text(1), "CSO");
  // Ten levels, 0 to 9, and the end entry.
  EXPECT_EQ(w->levelChooser->size(), 11);
  EXPECT_STREQ(w->levelChooser->text(9), "Level 9");
  EXPECT_EQ(w->outputChooser->value(), 0);
  EXPECT_EQ(w->levelChooser->value(), 0);
  EXPECT_FALSE(w->levelChooser->active());
  EXPECT_FALSE(w->stopButton->active());
  EXPECT_TRUE(w->goButton->active_r());
  EXPECT_TRUE(w->fileGadget.path->active_r());
  EXPECT_TRUE(w->fileGadget.button->active_r());

  const Fl_Menu_Item* about = w->menuBar->find_item("Vellumix/About...");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->shortcut(), FL_COMMAND | '?');
  ASSERT_NE(w->menuBar->find_item("Vellumix/Iconify"), nullptr);
  const Fl_Menu_Item* quit = w->menuBar->find_item("Vellumix/Quit");
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->shortcut(), FL_COMMAND | 'q');

  gui::SetBusy(*w, true);
  EXPECT_FALSE(w->inputGroup->active());
  // active_r() also counts the parents, so it sees a widget that is off because its group is.
  // active() tells only the widget's own flag.
  EXPECT_FALSE(w->goButton->active_r());
  EXPECT_FALSE(w->menuBar->active());
  EXPECT_TRUE(w->stopButton->active());
  gui::SetBusy(*w, false);
  EXPECT_TRUE(w->inputGroup->active());
  EXPECT_TRUE(w->menuBar->active());
  EXPECT_FALSE(w->stopButton->active());

  // The gauge gets the raw counts and the label the percentage: 50 of 200 is 25%.
  gui::UpdateProgress(*w, 50, 200);
  EXPECT_FLOAT_EQ(w->gauge->value(), 50);
  EXPECT_FLOAT_EQ(w->gauge->maximum(), 200);
  EXPECT_STREQ(w->gauge->label(), "25%");
}

TEST_F(DisplayTest, ChoosingCsoOnTheWidgetEnablesTheLevelChooser) {
  gui::MainWindowPtr w = Create();
  ASSERT_NE(w, nullptr);
  w->outputChooser->value(1);
  // Setting the value in code does not run the callback, so it is called by hand, as a user's pick
  // would do. The level chooser is enabled only when DrainEvents handles the event this queues.
  w->outputChooser->do_callback();
  gui::DrainEvents(*w);
  EXPECT_TRUE(w->levelChooser->active());
  EXPECT_EQ(w->OutputChoice(), 1);
  w->levelChooser->value(4);
  w->levelChooser->do_callback();
  EXPECT_EQ(w->LevelChoice(), 4);
}

TEST_F(DisplayTest, ACatalogInAnotherCodeSetShowsAsUtf8) {
  WriteFile(Path("latin1.catalog"), BuildMo({HeaderMessage("ISO-8859-1"), IdMessage(101, "\xDC" "ber..."),
                                             IdMessage(0, "_L\xF6s!"), IdMessage(5, "Voreinstellung")}));
  CatalogInfo info;
  ASSERT_TRUE(OpenCatalogFile(info, Path("latin1.catalog").c_str()));
  EXPECT_EQ(info.codeSet, 4u);
  gui::MainWindowPtr w = Create(info.codeSet);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->codeSet, 4u);
  // The byte F6 of the catalog arrives as C3 B6. The catalog itself stays in its own code set, and
  // the conversion happens on the way to the widgets.
  EXPECT_STREQ(w->goButton->label(), "&L\xC3\xB6s!");
  EXPECT_NE(w->menuBar->find_item("Vellumix/\xC3\x9C" "ber..."), nullptr);
  EXPECT_STREQ(w->levelChooser->text(0), "Voreinstellung");
  // The window goes before the catalog, so that none of its labels can outlive the texts they were
  // taken from.
  w.reset();
  CloseCatalogInfo(info);
}

TEST_F(DisplayTest, FilesDroppedOnTheWindowAreConverted) {
  gui::MainWindowPtr w = Create();
  ASSERT_NE(w, nullptr);
  gui::OpenMainWindow(*w);
  WriteFile(Path("first disc.img"), PlainImage(20, 1));
  WriteFile(Path("second.img"), PlainImage(20, 2));
  EXPECT_EQ(w->windowObject->handle(FL_DND_ENTER), 1);
  EXPECT_EQ(Fl::belowmouse(), w->windowObject) << "the paste after the drop must come to the window";

  std::string list = "file://" + Path("first%20disc.img") + "\r\nfile://" + Path("second.img") + "\r\n";
  // The toolkit passes pasted text in these two globals. They are filled by hand here and cleared
  // afterwards, because they point into a local string.
  Fl::e_text = list.data();
  Fl::e_length = static_cast<int>(list.size());
  gui::SetBusy(*w, true);
  // Even while busy the window answers 1: the paste is taken and dropped, not offered to another
  // widget.
  EXPECT_EQ(w->windowObject->handle(FL_PASTE), 1);
  EXPECT_TRUE(w->events.empty()) << "a drop during a conversion is lost";
  gui::SetBusy(*w, false);
  EXPECT_EQ(w->windowObject->handle(FL_PASTE), 1);
  Fl::e_text = nullptr;
  Fl::e_length = 0;
  gui::DrainEvents(*w);
  EXPECT_TRUE(Exists(Path("first disc.iso")));
  EXPECT_TRUE(Exists(Path("second.iso")));
  EXPECT_TRUE(shownRequesters.empty());
}

// ---- In-process: the requester window ----

// Presses a button of the requester on the screen once it is up, then takes
// a picture of it when asked.
struct RequesterScript {
  int button;  // index from the left, or -1 to close the requester
  std::string screenshot;
  std::string title, body;
  std::vector<std::string> buttons;
  bool pointerWasBusy = false;
};
// The timer function reads what to do from here and writes what it saw back. It points to a local
// of the running test and is null between runs.
RequesterScript* script = nullptr;
// Lets the timer functions tell the requester from the main window, should that be the modal one.
Fl_Window* mainWindowUnderTest = nullptr;

// Runs inside the requester's own event loop. Until a modal window other than the main one is on
// the screen it sets itself again every 0.05 seconds.
void PressRequesterButton(void*) {
  Fl_Window* dialog = Fl::modal();
  if (dialog == nullptr || dialog == mainWindowUnderTest || !dialog->shown()) {
    Fl::repeat_timeout(0.05, PressRequesterButton);
    return;
  }
  script->title = dialog->label() != nullptr ? dialog->label() : "";
  std::vector<Fl_Button*> buttons;
  for (int i = 0; i < dialog->children(); ++i) {
    Fl_Widget* child = dialog->child(i);
    // Buttons are counted in child order. The body is a labelled child that is no button and more
    // than 60 pixels wide; a narrower one is passed over.
    if (auto* button = dynamic_cast<Fl_Button*>(child)) {
      buttons.push_back(button);
      script->buttons.push_back(button->label());
    } else if (child->label() != nullptr && child->w() > 60) {
      script->body = child->label();
    }
  }
  if (!script->screenshot.empty()) {
    // Draws what is still pending, since the picture is taken from the display server by another
    // program and would miss it.
    Fl::flush();
    std::system(("import -window " + std::to_string(fl_xid(dialog)) + " '" + script->screenshot + "'").c_str());
  }
  // For -1 the window's own callback is called, which is what closing the window by its frame
  // does.
  if (script->button < 0)
    dialog->do_callback();
  else
    buttons.at(static_cast<size_t>(script->button))->do_callback();
}

class RequesterWindowTest : public DisplayTest {
 protected:
  // Shows a requester through show and returns its answer while the timer plays the user. show
  // does not come back until the requester is answered, so script and timer have to be in place
  // first. -100 means that no window could be made.
  int32_t Answer(RequesterScript& s, const std::function<int32_t(gui::MainWindow&)>& show) {
    gui::MainWindowPtr w = Create();
    if (w == nullptr) return -100;
    w->runRequester = gui::RunRequesterWindow;
    gui::OpenMainWindow(*w);
    script = &s;
    mainWindowUnderTest = w->windowObject;
    Fl::add_timeout(0.05, PressRequesterButton);
    int32_t answer = show(*w);
    // If show came back without opening a requester, the timer would still be waiting and would
    // later run with a null script.
    Fl::remove_timeout(PressRequesterButton);
    script = nullptr;
    return answer;
  }
};

TEST_F(RequesterWindowTest, QuestionAnswersYesOnlyForItsFirstButton) {
  struct Case {
    int button;
    bool yes;
  };
  // Closing the requester counts as No, just like the second button.
  for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}}) {
    SCOPED_TRACE(c.button);
    RequesterScript s{c.button, "", "", "", {}};
    int32_t yes = Answer(s, [](gui::MainWindow& w) { return gui::AskYesNo(w, MSG_DELETE_PARTIAL) ? 1 : 0; });
    EXPECT_EQ(yes == 1, c.yes);
    EXPECT_EQ(s.title, "Vellumix");
    EXPECT_EQ(s.body, "Delete partial output file?");
    EXPECT_EQ(s.buttons, (std::vector<std::string>{"&Yes", "&No"}));
  }
}

TEST_F(RequesterWindowTest, ErrorAndAboutShowTheirTexts) {
  RequesterScript error{0, BuildDir() + "/vellumix-gui-error.png", "", "", {}};
  Answer(error, [](gui::MainWindow& w) {
    gui::ShowError(w, 205, nullptr);
    return 0;
  });
  EXPECT_EQ(error.body, "Error: object not found");
  EXPECT_EQ(error.buttons, std::vector<std::string>{"&Ok"});

  RequesterScript about{0, BuildDir() + "/vellumix-gui-about.png", "", "", {}};
  Answer(about, [](gui::MainWindow& w) {
    gui::ShowAbout(w);
    return 0;
  });
  EXPECT_EQ(about.body.rfind("Vellumix version 1.11\n\n", 0), 0u) << about.body;
}

// The file requester's window: what it lists, and picking one file.
struct ChooserScript {
  std::string title;
  std::vector<std::string> listed;
  std::string pick;
};
ChooserScript* chooserScript = nullptr;

// Searches depth first and returns the first match, or null. A child is tested before its own
// children, so a wanted widget that is itself a group is found and not entered.
template <typename T>
T* FindChild(Fl_Group* group) {
  for (int i = 0; i < group->children(); ++i) {
    Fl_Widget* child = group->child(i);
    if (auto* found = dynamic_cast<T*>(child)) return found;
    if (Fl_Group* inner = child->as_group())
      if (T* found = FindChild<T>(inner)) return found;
  }
  return nullptr;
}

void PickInChooser(void*) {
  Fl_Window* dialog = Fl::modal();
  if (dialog == nullptr || dialog == mainWindowUnderTest || !dialog->shown()) {
    Fl::repeat_timeout(0.05, PickInChooser);
    return;
  }
  chooserScript->title = dialog->label() != nullptr ? dialog->label() : "";
  auto* list = FindChild<Fl_File_Browser>(dialog);
  auto* name = FindChild<Fl_File_Input>(dialog);
  auto* ok = FindChild<Fl_Return_Button>(dialog);
  // Closing the dialog lets the waiting caller go on; the test then fails on the empty list
  // instead of hanging.
  if (list == nullptr || name == nullptr || ok == nullptr) {
    dialog->hide();
    return;
  }
  // Browser lines count from 1, so the last index is size() itself.
  for (int i = 1; i <= list->size(); ++i) chooserScript->listed.push_back(list->text(i));
  name->value(chooserScript->pick.c_str());
  ok->do_callback();
}

TEST_F(DisplayTest, TheFileRequesterOpensInTheDrawerWithThePattern) {
  std::filesystem::create_directories(Path("images"));
  for (const char* file : {"a.iso", "b.BIN", "notes.txt"}) WriteFile(Path(std::string("images/") + file), Bytes{1});
  ProgramIcon icon;
  // The pattern accepts any name ending in .iso or .bin. b.BIN has to match too, so upper and
  // lower case are treated alike.
  ParseToolTypes("FILEDIR=" + Path("images") + "\nPATTERN=#?.(iso|bin)\n", icon);
  // Built directly because Create passes no icon, and the drawer and the pattern come from the
  // icon's tool types.
  gui::MainWindowPtr w(gui::CreateMainWindow(4, &icon));
  ASSERT_NE(w, nullptr);
  gui::OpenMainWindow(*w);
  ChooserScript s{"", {}, Path("images/b.BIN")};
  chooserScript = &s;
  mainWindowUnderTest = w->windowObject;
  Fl::add_timeout(0.05, PickInChooser);
  gui::ControlReleased(*w, gui::CONTROL_FILE);
  // Handling the event opens the modal requester and returns only after the timer has picked the
  // file, so the results can be checked right after it.
  gui::DrainEvents(*w);
  Fl::remove_timeout(PickInChooser);
  chooserScript = nullptr;
  EXPECT_EQ(s.title, "Vellumix");
  EXPECT_NE(std::find(s.listed.begin(), s.listed.end(), "a.iso"), s.listed.end());
  EXPECT_NE(std::find(s.listed.begin(), s.listed.end(), "b.BIN"), s.listed.end());
  EXPECT_EQ(std::find(s.listed.begin(), s.listed.end(), "notes.txt"), s.listed.end()) << "outside the pattern";
  EXPECT_EQ(w->controls.path, Path("images/b.BIN"));
  EXPECT_STREQ(w->fileGadget.path->value(), Path("images/b.BIN").c_str());
}

// ---- The program, driven from outside ----

class ProgramTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    if (!DisplayAvailable()) GTEST_SKIP() << "no display can be opened";
    if (!HaveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    const char* program = std::getenv("VELLUMIX_GUI");
    if (program == nullptr) GTEST_SKIP() << "VELLUMIX_GUI does not name the program";
    program_ = program;
  }
  void TearDown() override {
    // pid_ is still set only if Quit did not finish, so a program left by a failed test is ended
    // here with the helpers. waitpid collects each one, so none stays behind as a zombie.
    if (pid_ > 0) helpers_.push_back(pid_);
    for (pid_t pid : helpers_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ScratchTest::TearDown();
  }

  // Starts the program with a fresh home (so its AppPaths entry lands in
  // the scratch directory) and the given language.
  void Start(const std::vector<std::string>& arguments, const std::string& language = "C") {
    // A failed ASSERT in this helper leaves only Start and not the test, which then ends at its
    // own check for a window.
    pid_ = Spawn(program_, arguments, language);
    ASSERT_GT(pid_, 0);
  }

  pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& language) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // The inherited home and language settings are left out so that the fresh ones below are the
      // only ones; two entries with one name would leave it open which of them counts.
      for (const char* drop : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "LANGUAGE=", "LC_ALL=",
                               "LC_MESSAGES=", "LANG="})
        if (entry.rfind(drop, 0) == 0) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("HOME=" + dir_.string());
    env.push_back("LANG=" + language);
    // LANGUAGE gets the first two letters: de_DE.UTF-8 gives "de".
    if (language != "C") env.push_back("LANGUAGE=" + language.substr(0, 2));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers are taken only after both string vectors are complete, because adding a string
    // can move the ones already there.
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number and does not search PATH, so program has to be a path.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
  }

  // The id of the program's window, once it is mapped on the screen.
  std::string WaitForWindow() {
    std::string id;
    WaitUntil(
        [&] {
          // The pattern is anchored and includes the version, so a requester titled just
          // "Vellumix" cannot be taken for the main window.
          id = Capture("xdotool search --onlyvisible --name '^Vellumix 1\\.11$' 2>/dev/null | head -n 1");
          return !id.empty();
        },
        20);
    return id;
  }

  // Gives the window the keyboard (there is no window manager to do it).
  void Focus(const std::string& window) {
    WaitUntil(
        [&] {
          // The request is repeated until the server reports this window as the holder of the
          // focus; keys sent earlier could go elsewhere. After 10 seconds it gives up silently,
          // and the test fails on what the keys should have done.
          std::system(("xdotool windowfocus " + window + " >/dev/null 2>&1").c_str());
          return Capture("xdotool getwindowfocus 2>/dev/null") == window;
        },
        10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  void Screenshot(const std::string& window, const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Pictures are an aid and no check, so without the tool none is taken and the test goes on.
    if (!HaveTool("import")) return;
    std::system(("import -window " + window + " '" + BuildDir() + "/" + name + "'").c_str());
  }

  // Quits with the menu's key and expects a clean exit. The key is sent
  // again while the program lives: one that arrives while a conversion is
  // still finishing finds the menu locked.
  void Quit(const std::string& window) {
    int status = -1;
    bool exited = WaitUntil(
        [&] {
          Focus(window);
          std::system("xdotool key ctrl+q");
          // waitpid returns 0 while the program runs and its pid once it has ended. Each key gets
          // one second to work before the outer wait sends another.
          return WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 1);
        },
        20);
    ASSERT_TRUE(exited) << "the program did not quit";
    // The process has been collected and its number may be given to another one, so TearDown must
    // not kill it.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  bool Converted(const std::string& iso, const Bytes& image) {
    // The file can exist while it is still being written, so the wait goes on until the contents
    // match too. A plain image comes out as an identical copy.
    return WaitUntil([&] { return Exists(iso) && ReadFile(iso) == image; }, 20);
  }

  std::string program_;
  pid_t pid_ = -1;                // the program under test
  std::vector<pid_t> helpers_;    // other programs the test started
};

TEST_F(ProgramTest, AnImageNamedAtStartIsConvertedOnceTheWindowIsOpen) {
  const Bytes image = PlainImage(400, 5);
  WriteFile(Path("start.img"), image);
  Start({Path("start.img")});
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  EXPECT_TRUE(Converted(Path("start.iso"), image));
  Quit(window);

  // Start-up published the program's directory.
  const Bytes entry = ReadFile(Path(".config/AppPaths/Vellumix"));
  char resolved[PATH_MAX];
  // The published entry holds the resolved path, while the build folder may be relative or lead
  // through links.
  ASSERT_NE(realpath(BuildDir().c_str(), resolved), nullptr);
  EXPECT_EQ(std::string(entry.begin(), entry.end()), resolved);
}

TEST_F(ProgramTest, APathTypedIntoTheFieldIsConvertedByGo) {
  const Bytes image = PlainImage(300, 6);
  WriteFile(Path("typed.img"), image);
  Start({});
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  Focus(window);
  // Typed without a click first, so the path field has to hold the keyboard when the window opens.
  std::system(("xdotool type --delay 2 '" + Path("typed.img") + "'").c_str());
  std::system("xdotool key alt+g");
  EXPECT_TRUE(Converted(Path("typed.iso"), image));
  Screenshot(window, "vellumix-gui.png");
  Quit(window);
}

TEST_F(ProgramTest, FilesDraggedFromAnotherProgramAreConverted) {
  const char* source = std::getenv("VELLUMIX_DRAG_SOURCE");
  if (source == nullptr) GTEST_SKIP() << "VELLUMIX_DRAG_SOURCE does not name the drag source";
  const Bytes first = PlainImage(40, 7), second = PlainImage(30, 8);
  WriteFile(Path("first disc.img"), first);
  WriteFile(Path("second.img"), second);
  Start({});
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  const std::string list = "file://" + Path("first%20disc.img") + "\r\nfile://" + Path("second.img") + "\r\n";
  const pid_t dragger = Spawn(source, {list}, "C");
  ASSERT_GT(dragger, 0);
  // Noted before anything else can fail, so that TearDown ends the drag source in any case.
  helpers_.push_back(dragger);
  std::string from;
  WaitUntil(
      [&] {
        from = Capture("xdotool search --onlyvisible --name '^vellumix drag source$' 2>/dev/null | head -n 1");
        return !from.empty();
      },
      20);
  ASSERT_FALSE(from.empty()) << "the drag source did not appear";
  // Press in the source, move over the window in steps (the toolkits
  // follow the pointer), release there. A pointer gesture on a loaded
  // machine can be lost between the two programs, so it is tried again a
  // few times, each more slowly; the drop itself must convert both files.
  bool dropped = false;
  for (int attempt = 1; attempt <= 4 && !dropped; ++attempt) {
    const auto pause = std::chrono::milliseconds(200 * attempt);
    // Positions are relative to the named window: 60 40 is the middle of the source's 120 by 80
    // box. The button stays down until the mouseup below.
    std::system(("xdotool mousemove --window " + from + " 60 40 mousedown 1").c_str());
    for (const char* step : {"100 150", "150 170", "180 180"}) {
      std::this_thread::sleep_for(pause);
      std::system(("xdotool mousemove --window " + window + " " + step).c_str());
    }
    std::this_thread::sleep_for(pause);
    std::system("xdotool mouseup 1");
    // Only the first file decides whether the gesture arrived; both get the full waiting time
    // below.
    dropped = WaitUntil([&] { return Exists(Path("first disc.iso")); }, 5);
  }
  EXPECT_TRUE(Converted(Path("first disc.iso"), first));
  EXPECT_TRUE(Converted(Path("second.iso"), second));
  Quit(window);
}

TEST_F(ProgramTest, GoWithAnEmptyFieldShowsTheErrorInTheUsersLanguage) {
  Start({}, "de_DE.UTF-8");
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  Screenshot(window, "vellumix-gui-de.png");
  Focus(window);
  // The key comes from the translated label, so with English texts no requester would appear.
  std::system("xdotool key alt+l");  // "_Los!"
  std::string requester;
  ASSERT_TRUE(WaitUntil(
      [&] {
        requester = Capture("xdotool search --onlyvisible --name '^Vellumix$' 2>/dev/null | head -n 1");
        return !requester.empty();
      },
      20))
      << "no error requester appeared";
  Screenshot(requester, "vellumix-gui-de-error.png");
  Focus(requester);
  std::system("xdotool key Return");
  // Searches hidden windows as well, so the requester has to be gone and not merely off the
  // screen.
  EXPECT_TRUE(WaitUntil([&] { return Capture("xdotool search --name '^Vellumix$' 2>/dev/null").empty(); }, 20))
      << "the requester did not close";
  Quit(window);
}

}  // namespace
