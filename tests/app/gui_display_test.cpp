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
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "app/catalog.h"
#include "app/file_filter.h"
#include "app/main_window.h"
#include "app/toolkit.h"
#include "core/job.h"
#include "core/messages.h"
#include "engine/job.h"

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

// Runs a command whose outcome the test finds out otherwise (a key sent,
// a picture taken).
void Shell(const char* command) {
  const int status = std::system(command);
  static_cast<void>(status);
}

// "command -v" prints something only if the shell can find the name.
bool HaveTool(const char* name) { return Capture(std::string("command -v ") + name).size() > 0; }

// ---- In-process: the widgets ----

class DisplayTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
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
    for (int attempt = 0; made == nullptr && attempt < 5; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      made.reset(gui::CreateMainWindow(codeSet, nullptr));
    }
    if (made != nullptr) made->runRequester = RecordRequester;
    return made;
  }
  // Puts the build's German catalog in the user's data folder, chooses
  // German as the user's language, and opens the catalog into info: false
  // when VELLUMIX_BUILD_DIR does not name the build folder.
  bool OpenGermanCatalog(CatalogInfo& info) {
    const char* build = std::getenv("VELLUMIX_BUILD_DIR");
    if (build == nullptr) return false;
    const std::filesystem::path folder = dir_ / "data" / "vellumix" / "catalogs" / "de";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::string(build) + "/catalogs/de/Vellumix.catalog", folder / "Vellumix.catalog");
    environment.Set("XDG_DATA_HOME", Path("data"));
    environment.Set("LANG", "de_DE.UTF-8");
    OpenCatalogInfo(info, "Vellumix.catalog");
    return true;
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

// Sends a key to the window as the display server would: to the widget
// with the focus first, then up through its groups.
void PressKey(Fl_Window* window, int key, const char* text, int state = 0) {
  static char buffer[4];
  std::snprintf(buffer, sizeof buffer, "%s", text);
  Fl::e_keysym = key;
  Fl::e_state = state;
  Fl::e_text = buffer;
  Fl::e_length = static_cast<int>(std::strlen(buffer));
  Fl::handle(FL_KEYBOARD, window);
  Fl::e_text = nullptr;
  Fl::e_length = 0;
  Fl::e_state = 0;
}

// Enter in the path field presses Go, and the line under the gauge then
// says what was written, how large and how fast.
TEST_F(DisplayTest, EnterInThePathFieldPressesGoAndTheStatusLineSaysWhatItWrote) {
  gui::MainWindowPtr w = Create();
  ASSERT_NE(w, nullptr);
  gui::OpenMainWindow(*w);
  const Bytes image = PlainImage(50, 9);
  WriteFile(Path("typed.img"), image);
  Fl::focus(w->fileGadget.path);
  for (const char c : Path("typed.img")) {
    const char text[2] = {c, '\0'};
    PressKey(w->windowObject, static_cast<unsigned char>(c), text);
  }
  EXPECT_EQ(w->controls.path, Path("typed.img"));
  EXPECT_TRUE(w->events.empty()) << "typing presses nothing";
  PressKey(w->windowObject, FL_Enter, "\r");
  ASSERT_EQ(w->events.size(), 1u);
  EXPECT_EQ(w->events.front().id, gui::CONTROL_GO);
  gui::DrainEvents(*w);
  EXPECT_EQ(ReadFile(Path("typed.iso")), image);
  ASSERT_NE(w->statusLine->label(), nullptr);
  const std::string status = w->statusLine->label();
  EXPECT_TRUE(std::regex_match(status, std::regex(R"(Wrote typed\.iso \(102 kB\) in [0-9]+ ms)"))) << status;
  EXPECT_GT(w->statusLine->y(), w->gauge->y()) << "under the gauge";
  EXPECT_LT(w->statusLine->y(), w->stopButton->y());
}

// Tab visits every control that can be used, in the order they are laid
// out, and comes round to the first again.
TEST_F(DisplayTest, TabCyclesThroughEveryControl) {
  gui::MainWindowPtr w = Create();
  ASSERT_NE(w, nullptr);
  gui::OpenMainWindow(*w);
  w->outputChooser->value(1);  // "CSO": the level chooser can be used too
  w->outputChooser->do_callback();
  gui::DrainEvents(*w);
  Fl::focus(w->fileGadget.path);
  const std::vector<Fl_Widget*> order{w->fileGadget.button, w->goButton,        w->outputChooser,
                                      w->levelChooser,      w->fileGadget.path, w->fileGadget.button};
  std::vector<Fl_Widget*> visited;
  for (size_t i = 0; i < order.size(); ++i) {
    PressKey(w->windowObject, FL_Tab, "\t");
    visited.push_back(Fl::focus());
  }
  EXPECT_EQ(visited, order);
  std::vector<Fl_Widget*> back;
  for (size_t i = 0; i < 2; ++i) {
    PressKey(w->windowObject, FL_Tab, "\t", FL_SHIFT);
    back.push_back(Fl::focus());
  }
  EXPECT_EQ(back, (std::vector<Fl_Widget*>{w->fileGadget.path, w->levelChooser})) << "Shift+Tab goes back round";
}

// At GDK_SCALE=2 (a 192 dpi desktop) every size doubles, the texts' too.
TEST_F(DisplayTest, TheWindowFollowsTheDesktopsScaleFactor) {
  environment.Unset("GDK_SCALE");
  gui::MainWindowPtr plain = Create();
  ASSERT_NE(plain, nullptr);
  const int width = plain->windowObject->w(), height = plain->windowObject->h();
  const int goHeight = plain->goButton->h(), labelSize = plain->goButton->labelsize();
  plain.reset();
  environment.Set("GDK_SCALE", "2");
  gui::MainWindowPtr scaled = Create();
  ASSERT_NE(scaled, nullptr);
  EXPECT_DOUBLE_EQ(scaled->scale, 2.0);
  EXPECT_EQ(scaled->windowObject->w(), 2 * width);
  EXPECT_EQ(scaled->windowObject->h(), 2 * height);
  EXPECT_EQ(scaled->goButton->h(), 2 * goHeight);
  EXPECT_EQ(scaled->goButton->labelsize(), 2 * labelSize);
  EXPECT_EQ(scaled->levelChooser->textsize(), 2 * labelSize);
  EXPECT_EQ(scaled->menuBar->textsize(), 2 * labelSize);
  scaled.reset();
  environment.Unset("GDK_SCALE");
  plain = Create();  // and back, for the tests after this one
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->windowObject->w(), width);
}

TEST_F(DisplayTest, ACatalogInAnotherCodeSetShowsAsUtf8) {
  WriteFile(Path("latin1.catalog"), BuildMo({HeaderMessage("ISO-8859-1"),
                                             IdMessage(101,
                                                       "\xDC"
                                                       "ber..."),
                                             IdMessage(0, "_L\xF6s!"), IdMessage(5, "Voreinstellung")}));
  CatalogInfo info;
  ASSERT_TRUE(OpenCatalogFile(info, Path("latin1.catalog").c_str()));
  EXPECT_EQ(info.codeSet, 4u);
  gui::MainWindowPtr w = Create(info.codeSet);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->codeSet, 4u);
  EXPECT_STREQ(w->goButton->label(), "&L\xC3\xB6s!");
  EXPECT_NE(w->menuBar->find_item("Vellumix/\xC3\x9C"
                                  "ber..."),
            nullptr);
  EXPECT_STREQ(w->levelChooser->text(0), "Voreinstellung");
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
    if (auto* button = dynamic_cast<Fl_Button*>(child)) {
      buttons.push_back(button);
      script->buttons.push_back(button->label());
    } else if (child->label() != nullptr && child->w() > 60) {
      script->body = child->label();
    }
  }
  if (!script->screenshot.empty()) {
    Fl::flush();
    Shell(("import -window " + std::to_string(fl_xid(dialog)) + " '" + script->screenshot + "'").c_str());
  }
  if (script->button < 0)
    dialog->do_callback();
  else
    buttons.at(static_cast<size_t>(script->button))->do_callback();
}

class RequesterWindowTest : public DisplayTest {
 protected:
  int32_t Answer(RequesterScript& s, const std::function<int32_t(gui::MainWindow&)>& show, uint32_t codeSet = 4) {
    gui::MainWindowPtr w = Create(codeSet);
    if (w == nullptr) return -100;
    w->runRequester = gui::RunRequesterWindow;
    gui::OpenMainWindow(*w);
    script = &s;
    mainWindowUnderTest = w->windowObject;
    Fl::add_timeout(0.05, PressRequesterButton);
    int32_t answer = show(*w);
    Fl::remove_timeout(PressRequesterButton);
    script = nullptr;
    return answer;
  }
};

// Closed without an answer (Escape), the question whether to delete the
// partial output answers Yes, so nothing is kept by accident.
TEST_F(RequesterWindowTest, QuestionAnswersYesForItsFirstButtonAndWhenClosed) {
  struct Case {
    int button;
    bool yes;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, true}}) {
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

// A conversion that fails on a file the image names: the requester on the
// screen keeps the message, names the image, and gives the reason with the
// file at fault on a line of its own.
TEST_F(RequesterWindowTest, AFailedConversionNamesTheImageAndTheReason) {
  const std::string sheet = "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  WriteFile(Path("disc.cue"), Bytes(sheet.begin(), sheet.end()));
  RequesterScript s{0, BuildDir() + "/vellumix-gui-reason.png", "", "", {}};
  bool ok = true;
  Answer(s, [&ok](gui::MainWindow& w) {
    ok = ConvertImage(&w, "disc.cue");
    return 0;
  });
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      s.body,
      "Error: object not found\nImage: disc.cue\ngone.bin: No such file or directory (named by disc.cue, line 1)");
  EXPECT_EQ(s.buttons, std::vector<std::string>{"&Ok"});
  EXPECT_FALSE(Exists(Path("disc.iso")));
}

// The same failure with the German catalog chosen by the user's language:
// the requester's texts and the reason's fixed phrases in German, the names
// and the line number filled in, the system's own text as the system gives it.
TEST_F(RequesterWindowTest, AFailedConversionGivesTheReasonInTheUsersLanguage) {
  CatalogInfo info;
  if (!OpenGermanCatalog(info)) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  ASSERT_NE(info.catalog, nullptr);
  const std::string sheet = "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  WriteFile(Path("disc.cue"), Bytes(sheet.begin(), sheet.end()));
  RequesterScript s{0, BuildDir() + "/vellumix-gui-de-reason.png", "", "", {}};
  bool ok = true;
  Answer(
      s,
      [&ok](gui::MainWindow& w) {
        ok = ConvertImage(&w, "disc.cue");
        return 0;
      },
      info.codeSet);
  CloseCatalogInfo(info);
  EXPECT_FALSE(ok);
  EXPECT_EQ(s.body,
            "Fehler: Objekt nicht gefunden\nAbbild: disc.cue\ngone.bin: No such file or directory (genannt in "
            "disc.cue, Zeile 1)");
  EXPECT_FALSE(Exists(Path("disc.iso")));
}

// The file requester's window: what it lists, and picking one file.
struct ChooserScript {
  std::string title;
  std::vector<std::string> listed;
  std::string pick;
  std::vector<std::string> filters;  // the filter chooser's entries
  std::string showLabel;             // the filter chooser's label
  std::vector<std::string> buttons;  // the labels of its buttons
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
  if (list == nullptr || name == nullptr || ok == nullptr) {
    dialog->hide();
    return;
  }
  for (int i = 1; i <= list->size(); ++i) chooserScript->listed.push_back(list->text(i));
  if (auto* filters = FindChild<Fl_Choice>(dialog)) {
    for (int i = 0; i < filters->size() - 1; ++i)
      if (filters->text(i) != nullptr) chooserScript->filters.push_back(filters->text(i));
    if (filters->label() != nullptr) chooserScript->showLabel = filters->label();
  }
  chooserScript->buttons.push_back(ok->label() != nullptr ? ok->label() : "");
  name->value(chooserScript->pick.c_str());
  ok->do_callback();
}

// The toolkit's own file requester, the one shown where the desktop's
// dialog cannot be reached (a desktop's own dialog cannot be driven from
// here): in the FILEDIR drawer, showing the PATTERN tool type's files
// first, then every disc image the format table knows, then all files.
TEST_F(DisplayTest, TheFileRequesterOpensInTheDrawerWithThePattern) {
  Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
  std::filesystem::create_directories(Path("images"));
  const char* files[] = {"a.iso", "b.BIN", "c.chd", "d.Cue", "e.zso", "f.ecm", "notes.txt"};
  for (const char* file : files) WriteFile(Path(std::string("images/") + file), Bytes{1});
  struct Case {
    const char* toolTypes;
    std::vector<std::string> listed;  // in the drawer, as the first filter shows it
    std::vector<std::string> filters;
  };
  const std::string images = "Disc images(" + DiscImagePattern() + ")";
  const Case cases[] = {
      {"PATTERN=#?.(iso|bin)\n", {"a.iso", "b.BIN"}, {"*.{iso,bin}(*.{iso,bin})", images, "All files(*)"}},
      {"", {"a.iso", "b.BIN", "c.chd", "d.Cue", "e.zso", "f.ecm"}, {images, "All files(*)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toolTypes);
    ProgramIcon icon;
    ParseToolTypes("FILEDIR=" + Path("images") + "\n" + c.toolTypes, icon);
    gui::MainWindowPtr w(gui::CreateMainWindow(4, &icon));
    ASSERT_NE(w, nullptr);
    gui::OpenMainWindow(*w);
    ChooserScript s{"", {}, Path("images/b.BIN"), {}, "", {}};
    chooserScript = &s;
    mainWindowUnderTest = w->windowObject;
    Fl::add_timeout(0.05, PickInChooser);
    gui::ControlReleased(*w, gui::CONTROL_FILE);
    gui::DrainEvents(*w);
    Fl::remove_timeout(PickInChooser);
    chooserScript = nullptr;
    EXPECT_EQ(s.title, "Vellumix");
    std::vector<std::string> listed;
    for (const std::string& name : s.listed)
      if (name.back() != '/') listed.push_back(name);  // the folders to go to
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed);
    ASSERT_GE(s.filters.size(), c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) EXPECT_EQ(s.filters[i], c.filters[i]);
    EXPECT_EQ(w->controls.path, Path("images/b.BIN"));
    EXPECT_STREQ(w->fileGadget.path->value(), Path("images/b.BIN").c_str());
  }
  Fl::option(Fl::OPTION_FNFC_USES_GTK, true);
}

// The toolkit's own file requester speaks the user's language.
TEST_F(DisplayTest, TheToolkitsFileRequesterSpeaksTheUsersLanguage) {
  CatalogInfo info;
  if (!OpenGermanCatalog(info)) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  ASSERT_NE(info.catalog, nullptr);
  Fl::option(Fl::OPTION_FNFC_USES_GTK, false);
  WriteFile(Path("a.iso"), Bytes{1});
  ProgramIcon icon;
  ParseToolTypes("FILEDIR=" + dir_.string() + "\n", icon);
  gui::MainWindowPtr w(gui::CreateMainWindow(info.codeSet, &icon));
  ASSERT_NE(w, nullptr);
  gui::OpenMainWindow(*w);
  ChooserScript s{"", {}, Path("a.iso"), {}, "", {}};
  chooserScript = &s;
  mainWindowUnderTest = w->windowObject;
  Fl::add_timeout(0.05, PickInChooser);
  gui::ControlReleased(*w, gui::CONTROL_FILE);
  gui::DrainEvents(*w);
  Fl::remove_timeout(PickInChooser);
  chooserScript = nullptr;
  Fl::option(Fl::OPTION_FNFC_USES_GTK, true);
  EXPECT_EQ(w->controls.path, Path("a.iso"));
  w.reset();
  CloseCatalogInfo(info);
  EXPECT_EQ(s.showLabel, "Zeigen:");
  ASSERT_GE(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[0], "Disc-Abbilder(" + DiscImagePattern() + ")");
  EXPECT_EQ(s.filters[1], "Alle Dateien(*)");
  EXPECT_EQ(s.buttons, std::vector<std::string>{"&Ok"});
}

// ---- The program, driven from outside ----

// The lines a helper program writes on its standard output, read as they
// come.
class HelperLines {
 public:
  explicit HelperLines(int fd) : fd_(fd) {}
  ~HelperLines() {
    if (fd_ >= 0) close(fd_);
  }
  HelperLines(const HelperLines&) = delete;
  HelperLines& operator=(const HelperLines&) = delete;

  // Waits, for at most `seconds`, for a line after the ones already taken
  // that is `word` or begins with it and a space; takes it and puts the
  // rest of it in `rest`. False once the deadline passes or the helper has
  // closed its output without such a line.
  bool WaitFor(const std::string& word, double seconds, std::string* rest = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (; next_ < lines_.size(); ++next_) {
        const std::string& line = lines_[next_];
        if (line == word || line.rfind(word + " ", 0) == 0) {
          if (rest != nullptr) *rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
          ++next_;
          return true;
        }
      }
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return false;
      Read(static_cast<int>(std::min<milliseconds::rep>(left.count(), 100)));
    }
  }

  // All it has said, for a failure's message.
  std::string Transcript() const {
    std::string all = "the helper said:";
    for (const std::string& line : lines_) all += "\n  " + line;
    return all;
  }

 private:
  // Takes in what comes within `milliseconds`; the end of the output
  // closes the pipe.
  void Read(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0) return;
    char chunk[512];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
      lines_.push_back(pending_.substr(0, end));
  }

  int fd_;
  std::string pending_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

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
    arguments_ = arguments;
    language_ = language;
    pid_ = Spawn(program_, arguments, language);
    ASSERT_GT(pid_, 0);
  }

  // With `output`, the program's standard output comes to the pipe whose
  // reading end is put there.
  pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, const std::string& language,
              int* output = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      for (const char* drop :
           {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="})
        if (entry.rfind(drop, 0) == 0) entry.clear();
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("HOME=" + dir_.string());
    env.push_back("LANG=" + language);
    if (language != "C") env.push_back("LANGUAGE=" + language.substr(0, 2));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (output != nullptr) {
      close(pipeEnds[1]);
      if (spawned)
        *output = pipeEnds[0];
      else
        close(pipeEnds[0]);
    }
    return spawned ? pid : -1;
  }

  struct Geometry {
    bool valid = false;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where a window is on the screen.
  static Geometry WindowGeometry(const std::string& window) {
    Geometry g;
    const std::string shell = Capture("xdotool getwindowgeometry --shell " + window + " 2>/dev/null");
    int found = 0;
    size_t at = 0;
    while (at < shell.size()) {
      size_t end = shell.find('\n', at);
      if (end == std::string::npos) end = shell.size();
      const std::string line = shell.substr(at, end - at);
      at = end + 1;
      const size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = line.substr(0, equals);
      const int value = std::atoi(line.c_str() + equals + 1);
      if (name == "X") g.x = value, ++found;
      if (name == "Y") g.y = value, ++found;
      if (name == "WIDTH") g.width = value, ++found;
      if (name == "HEIGHT") g.height = value, ++found;
    }
    g.valid = found == 4 && g.width > 0 && g.height > 0;
    return g;
  }

  // One xdotool command on the pointer; a hung one is ended.
  static bool Pointer(const std::string& arguments) {
    return std::system(("timeout 20 xdotool " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

  // The id of the program's window, once it is mapped on the screen.
  // A program that could not open the display (on a loaded machine the
  // server can refuse a connection for a moment) is started again, a few
  // times; one that ended otherwise has no window to wait for.
  std::string WaitForWindow() {
    constexpr int kExitNoDisplay = 1;
    std::string id;
    int starts = 1;
    WaitUntil(
        [&] {
          id = Capture("xdotool search --onlyvisible --name '^Vellumix 1\\.11$' 2>/dev/null | head -n 1");
          if (!id.empty()) return true;
          int status = 0;
          if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          if (!WIFEXITED(status) || WEXITSTATUS(status) != kExitNoDisplay || starts == 5) return true;
          ++starts;
          pid_ = Spawn(program_, arguments_, language_);
          return false;
        },
        20);
    return id;
  }

  // Gives the window the keyboard (there is no window manager to do it).
  void Focus(const std::string& window) {
    WaitUntil(
        [&] {
          Shell(("xdotool windowfocus " + window + " >/dev/null 2>&1").c_str());
          return Capture("xdotool getwindowfocus 2>/dev/null") == window;
        },
        10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  void Screenshot(const std::string& window, const std::string& name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!HaveTool("import")) return;
    Shell(("import -window " + window + " '" + BuildDir() + "/" + name + "'").c_str());
  }

  // Quits with the menu's key and expects a clean exit. The key is sent
  // again while the program lives: one that arrives while a conversion is
  // still finishing finds the menu locked.
  void Quit(const std::string& window) {
    int status = -1;
    bool exited = WaitUntil(
        [&] {
          Focus(window);
          Shell("xdotool key ctrl+q");
          return WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 1);
        },
        20);
    ASSERT_TRUE(exited) << "the program did not quit";
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  bool Converted(const std::string& iso, const Bytes& image) {
    // The file can exist while it is still being written, so the wait goes on until the contents
    // match too. A plain image comes out as an identical copy.
    return WaitUntil([&] { return Exists(iso) && ReadFile(iso) == image; }, 20);
  }

  std::string program_;
  std::vector<std::string> arguments_;  // what it was last started with
  std::string language_;
  pid_t pid_ = -1;              // the program under test
  std::vector<pid_t> helpers_;  // other programs the test started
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
  Shell(("xdotool type --delay 2 '" + Path("typed.img") + "'").c_str());
  Shell("xdotool key alt+g");
  EXPECT_TRUE(Converted(Path("typed.iso"), image));
  Screenshot(window, "vellumix-gui.png");
  Quit(window);
}

// Files dragged from another program and dropped anywhere on the window are
// converted: on its margin, on the path field (which must not take the list
// as pasted text) and on a button.
TEST_F(ProgramTest, FilesDraggedFromAnotherProgramAreConverted) {
  const char* source = std::getenv("VELLUMIX_DRAG_SOURCE");
  if (source == nullptr) GTEST_SKIP() << "VELLUMIX_DRAG_SOURCE does not name the drag source";
  Start({});
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  const Geometry end = WindowGeometry(window);
  ASSERT_TRUE(end.valid) << window;
  // Drop points from the window's layout, counted from its bottom: the Stop
  // button's row, the status line, the gauge, then the frame around the
  // path field's row.
  struct Place {
    const char* name;
    int x, y;
  };
  const Place places[] = {
      {"margin", 4, end.height / 2},
      {"path field", 8 + 8 + 40, end.height - 8 - 28 - 8 - 22 - 22 - 8 - 80 + 8 + 14},
      {"stop button", end.width / 2, end.height - 8 - 14},
  };
  for (size_t n = 0; n < std::size(places); ++n) {
    const Place& place = places[n];
    SCOPED_TRACE(place.name);
    const std::string tag = std::to_string(n);
    const Bytes first = PlainImage(40, 7 + 2 * static_cast<uint32_t>(n)),
                second = PlainImage(30, 8 + 2 * static_cast<uint32_t>(n));
    WriteFile(Path("first disc " + tag + ".img"), first);
    WriteFile(Path("second" + tag + ".img"), second);
    const std::string list =
        "file://" + Path("first%20disc%20" + tag + ".img") + "\r\nfile://" + Path("second" + tag + ".img") + "\r\n";
    int sourceOutput = -1;
    const pid_t dragger = Spawn(source, {list}, "C", &sourceOutput);
    ASSERT_GT(dragger, 0);
    helpers_.push_back(dragger);
    HelperLines said(sourceOutput);

    // Every step of the gesture waits for the drag source to tell that the
    // one before has happened: its window is on the screen, it has the
    // press (and with it the pointer), the window under the pointer takes
    // the drop, the drop has been sent.
    std::string from;
    ASSERT_TRUE(said.WaitFor("shown", 20, &from)) << "the drag source did not appear\n" << said.Transcript();
    const Geometry start = WindowGeometry(from);
    ASSERT_TRUE(start.valid) << from;
    ASSERT_TRUE(Pointer("mousemove --sync " + std::to_string(start.x + 60) + " " + std::to_string(start.y + 40)));
    ASSERT_TRUE(Pointer("mousedown 1"));
    const bool pressed = said.WaitFor("pressed", 20);
    bool moved = true, accepted = false;
    if (pressed) {
      const int toX = end.x + place.x, toY = end.y + place.y;
      const int steps = 12;
      for (int i = 1; i <= steps; ++i) {
        const int x = start.x + 60 + (toX - start.x - 60) * i / steps;
        const int y = start.y + 40 + (toY - start.y - 40) * i / steps;
        moved = Pointer("mousemove --sync " + std::to_string(x) + " " + std::to_string(y)) && moved;
      }
      accepted = said.WaitFor("accepted " + window, 20);
    }
    // Released in any case: a button left down would hold the pointer for
    // the tests after this one.
    ASSERT_TRUE(Pointer("mouseup 1"));
    ASSERT_TRUE(pressed) << "the drag source did not get the press\n" << said.Transcript();
    ASSERT_TRUE(moved) << "the pointer did not follow";
    ASSERT_TRUE(accepted) << "the window did not take the drag\n" << said.Transcript();
    ASSERT_TRUE(said.WaitFor("dropped", 20)) << "the drag did not end\n" << said.Transcript();
    EXPECT_TRUE(Converted(Path("first disc " + tag + ".iso"), first)) << said.Transcript();
    EXPECT_TRUE(Converted(Path("second" + tag + ".iso"), second)) << said.Transcript();
  }
  Quit(window);
}

// Enter in the path field converts; Enter again finds the output there and
// asks before replacing it: closing the question keeps the file, "Yes"
// replaces it.
TEST_F(ProgramTest, EnterConvertsAndGoOverAnExistingOutputAsksFirst) {
  const Bytes image = PlainImage(300, 11);
  WriteFile(Path("again.img"), image);
  Start({});
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  Focus(window);
  Shell(("xdotool type --delay 2 '" + Path("again.img") + "'").c_str());
  Shell("xdotool key Return");
  ASSERT_TRUE(Converted(Path("again.iso"), image));
  Screenshot(window, "vellumix-gui-status.png");

  const Bytes old{'o', 'l', 'd'};
  WriteFile(Path("again.iso"), old);
  const auto question = [&] {
    std::string requester;
    WaitUntil(
        [&] {
          requester = Capture("xdotool search --onlyvisible --name '^Vellumix$' 2>/dev/null | head -n 1");
          return !requester.empty();
        },
        20);
    return requester;
  };
  const auto closed = [&] {
    return WaitUntil([&] { return Capture("xdotool search --onlyvisible --name '^Vellumix$' 2>/dev/null").empty(); },
                     20);
  };
  for (const char* answer : {"Escape", "alt+y"}) {
    SCOPED_TRACE(answer);
    Focus(window);
    Shell("xdotool key Return");
    const std::string requester = question();
    ASSERT_FALSE(requester.empty()) << "no question appeared";
    if (std::string(answer) == "Escape") Screenshot(requester, "vellumix-gui-replace.png");
    Focus(requester);
    Shell(("xdotool key " + std::string(answer)).c_str());
    EXPECT_TRUE(closed()) << "the question did not close";
    if (std::string(answer) == "Escape") {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(ReadFile(Path("again.iso")), old) << "replaced without a yes";
    } else {
      EXPECT_TRUE(Converted(Path("again.iso"), image));
    }
  }
  Quit(window);
}

TEST_F(ProgramTest, GoWithAnEmptyFieldShowsTheErrorInTheUsersLanguage) {
  Start({}, "de_DE.UTF-8");
  const std::string window = WaitForWindow();
  ASSERT_FALSE(window.empty()) << "no window appeared";
  Screenshot(window, "vellumix-gui-de.png");
  Focus(window);
  Shell("xdotool key alt+l");  // "_Los!"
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
  Shell("xdotool key Return");
  EXPECT_TRUE(WaitUntil([&] { return Capture("xdotool search --name '^Vellumix$' 2>/dev/null").empty(); }, 20))
      << "the requester did not close";
  Quit(window);
}

// --version and --help answer without a display and without opening a
// window; with no display to open one on, the program says so in one line
// and ends with 1.
TEST(ProgramOptions, InformationFlagsNeedNoDisplayAndNoDisplayIsOneLine) {
  const char* program = std::getenv("VELLUMIX_GUI");
  if (program == nullptr) GTEST_SKIP() << "VELLUMIX_GUI does not name the program";
  struct Case {
    const char* arguments;
    int status;
    const char* output;  // a regular expression for what it printed
  };
  const Case cases[] = {
      {"--version", 0, R"(vellumix-gui \(Vellumix\) 1\.11)"},
      {"-V", 0, R"(vellumix-gui \(Vellumix\) 1\.11)"},
      {"--help", 0, R"(Usage: vellumix-gui \[IMAGE\.\.\.\]\n[\s\S]*\n  -V, --version [\s\S]*)"},
      {"disc.img --help", 0, R"(Usage: vellumix-gui [\s\S]*)"},
      {"", 1, R"(vellumix-gui: no display to open the window on \(DISPLAY is not set\))"},
      {"-- --version", 1, R"(vellumix-gui: no display to open the window on \(DISPLAY is not set\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string out = Capture("env -u DISPLAY -u WAYLAND_DISPLAY HOME=/nonexistent '" + std::string(program) +
                                    "' " + c.arguments + " 2>&1; echo \"status=$?\"");
    const size_t at = out.rfind("status=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::atoi(out.c_str() + at + 7), c.status) << out;
    std::string printed = out.substr(0, at);
    if (!printed.empty() && printed.back() == '\n') printed.pop_back();
    EXPECT_TRUE(std::regex_match(printed, std::regex(c.output))) << printed;
  }
}

}  // namespace
