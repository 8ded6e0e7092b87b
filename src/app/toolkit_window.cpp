// The window's widgets (FLTK): a vertical stack of the banner picture, the
// framed input group (file chooser and Go, then the "Output" and
// "Compression" choosers), the gauge, the status line and the Stop button,
// under the menu. Every size is the toolkit's at 96 dpi times the desktop's
// scale factor.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_File_Chooser.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Bar.H>
#include <FL/Fl_Native_File_Chooser.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "app/desktop_scale.h"
#include "app/file_filter.h"
#include "app/labels.h"
#include "app/locations.h"
#include "app/toolkit.h"
#include "core/messages.h"
#include "engine/version.h"

namespace gui {

struct ToolkitStorage {
  std::deque<std::string> texts;  // labels the widgets point at; a deque keeps them in place
  std::vector<Fl_Menu_Item> menuItems;
  std::vector<Fl_Menu_Item> outputItems;
  std::vector<Fl_Menu_Item> levelItems;
  std::unique_ptr<Fl_PNG_Image> bannerImage;
  std::unique_ptr<Fl_Image> bannerScaled;  // the banner at the window's scale
  std::string statusText;                  // the status line's label, UTF-8
  std::unique_ptr<Fl_PNG_Image> iconImage;
  // The longest text is "100%", five bytes with its terminator.
  char gaugeText[8] = {};
  // SyncGauge never computes -1, so the first call after a build always gets past its "nothing
  // changed" test and draws the label.
  int gaugeFill = -1;     // pixels of the bar last shown
  int gaugePercent = -1;  // and its label
};

// The delete sits here, where the type is complete, so the members' destructors run. A null
// pointer is accepted.
void FreeToolkitStorage(ToolkitStorage* storage) { delete storage; }

namespace {

constexpr const char* kTitle = "Vellumix " VELLUMIX_VERSION_TEXT;
// Sizes at scale 1, in pixels.
constexpr int kMargin = 8;
constexpr int kPadding = 8;
constexpr int kRowHeight = 28;
constexpr int kMenuHeight = 25;
constexpr int kMinimumWidth = 420;
constexpr int kGaugeHeight = 22;
constexpr int kStatusHeight = 22;
constexpr int kFontSize = 14;  // the toolkit's normal label size

// The window class, for the one thing the toolkit only tells a widget's own
// event handler: files dragged onto the window and dropped there.
class DropWindow : public Fl_Double_Window {
 public:
  DropWindow(int w, int h, const char* title) : Fl_Double_Window(w, h, title) {}
  int handle(int event) override;
};

// The whole window takes a drop, wherever the pointer is: the toolkit would
// hand a drag to the control under the pointer, so a drop over the path
// field would paste the file list into it, and one over a button would be
// lost. (The pointer's entering the window, reported as the drag source
// lets go of it, can make that control the target even when every drag
// message went to the window.) So the drag messages go to the window first.
int DispatchDrops(int event, Fl_Window* window) {
  if (event == FL_DND_ENTER || event == FL_DND_DRAG || event == FL_DND_RELEASE)
    if (auto* drop = dynamic_cast<DropWindow*>(window)) return drop->handle(event);
  return Fl::handle_(event, window);
}

// The widgets that are not groups, in the order they were made (the order
// Tab visits them in).
void Leaves(Fl_Group& group, std::vector<Fl_Widget*>& out) {
  for (int i = 0; i < group.children(); ++i) {
    Fl_Widget* child = group.child(i);
    if (Fl_Group* inner = child->as_group())
      Leaves(*inner, out);
    else
      out.push_back(child);
  }
}

// Tab past the last control comes round to the first, Shift+Tab before the
// first to the last. (The toolkit moves the focus between a group's
// children, but gives up where it would come back to the group it left,
// as it would from the input group here.)
bool WrapFocus(Fl_Window& window, bool backwards) {
  std::vector<Fl_Widget*> widgets;
  Leaves(window, widgets);
  if (backwards) std::reverse(widgets.begin(), widgets.end());
  for (Fl_Widget* widget : widgets)
    if (widget->active_r() && widget->visible_r() && widget->take_focus() != 0) return true;
  return false;
}

int DropWindow::handle(int event) {
  auto* window = static_cast<MainWindow*>(user_data());
  switch (event) {
    case FL_DND_ENTER:
    case FL_DND_DRAG:
    case FL_DND_RELEASE:
      // Taking the drop here, and not in the widget under the pointer (the
      // path field would paste the text), makes the paste come here too.
      Fl::belowmouse(this);
      return 1;
    case FL_DND_LEAVE: return 1;
    case FL_KEYBOARD:
      if (Fl_Double_Window::handle(event) != 0) return 1;
      return Fl::event_key() == FL_Tab && (Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) == 0 &&
             WrapFocus(*this, (Fl::event_state() & FL_SHIFT) != 0);
    case FL_PASTE:
      if (Fl::event_text() != nullptr && Fl::event_length() > 0)
        DropHook(*window, std::string_view(Fl::event_text(), static_cast<size_t>(Fl::event_length())));
      return 1;
    default: return Fl_Double_Window::handle(event);
  }
}

MainWindow& Owner(void* data) { return *static_cast<MainWindow*>(data); }

// Returns a pointer that stays valid until the storage is freed. The deque matters: a growing
// vector would move its strings, and a short string keeps its characters inside the object, so
// earlier pointers would break.
const char* Keep(MainWindow& window, std::string text) {
  window.storage->texts.push_back(std::move(text));
  return window.storage->texts.back().c_str();
}
// A catalog text as a label: converted to UTF-8, "_" shortcuts made the toolkit's.
const char* ShortcutText(MainWindow& window, const char* text) {
  return Keep(window, ShortcutLabel(ToUtf8(window.codeSet, text)));
}
const char* LiteralText(MainWindow& window, const char* text) {
  return Keep(window, LiteralLabel(ToUtf8(window.codeSet, text)));
}

void OnClose(Fl_Widget*, void* data) {
  // The toolkit also calls this for Escape; only the close button counts.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  CloseRequested(Owner(data));
}
void OnFileButton(Fl_Widget*, void* data) { ControlReleased(Owner(data), CONTROL_FILE); }
void OnGo(Fl_Widget*, void* data) { ControlReleased(Owner(data), CONTROL_GO); }
void OnMount(Fl_Widget*, void* data) { ControlReleased(Owner(data), CONTROL_MOUNT); }
void OnStop(Fl_Widget*, void* data) { ControlReleased(Owner(data), CONTROL_STOP); }
void OnPath(Fl_Widget* widget, void* data) {
  PathEdited(Owner(data), static_cast<Fl_Input*>(widget)->value());
  // Enter in the field presses Go, as it does in every such field.
  const int key = Fl::event_key();
  if (Fl::event() == FL_KEYBOARD && (key == FL_Enter || key == FL_KP_Enter)) ControlReleased(Owner(data), CONTROL_GO);
}
void OnOutput(Fl_Widget* widget, void* data) {
  ChooserChanged(Owner(data), CONTROL_OUTPUT, static_cast<Fl_Choice*>(widget)->value());
}
void OnLevel(Fl_Widget* widget, void* data) {
  ChooserChanged(Owner(data), CONTROL_LEVEL, static_cast<Fl_Choice*>(widget)->value());
}
void OnMenu(Fl_Widget* widget, void* data) {
  const Fl_Menu_Item* item = static_cast<Fl_Menu_Bar*>(widget)->mvalue();
  if (item != nullptr) MenuPicked(Owner(data), static_cast<uint32_t>(item->argument()));
}

// The number is stored in the pointer-sized user data and read back with argument(); it is never
// dereferenced. A null text makes the item a list terminator.
Fl_Menu_Item MenuItem(const char* text, int shortcut, long userData, int flags) {
  Fl_Menu_Item item{};
  item.text = text;
  item.shortcut_ = shortcut;
  item.user_data_ = reinterpret_cast<void*>(userData);
  item.flags = flags;
  return item;
}

// The menu description as the toolkit's item list: a separator entry
// becomes a divider under the item before it; the command keys go with
// the command qualifier (Ctrl).
void BuildMenu(MainWindow& window) {
  std::vector<Fl_Menu_Item>& items = window.storage->menuItems;
  items.clear();
  for (const MenuEntry& entry : window.menu) {
    if (entry.type == MenuType::End) break;
    if (entry.type == MenuType::Title) {
      if (!items.empty()) items.push_back(MenuItem(nullptr, 0, 0, 0));
      items.push_back(MenuItem(LiteralText(window, entry.label != nullptr ? entry.label : ""), 0, 0, FL_SUBMENU));
      continue;
    }
    if (entry.labelId == MENU_SEPARATOR) {
      if (!items.empty()) items.back().flags |= FL_MENU_DIVIDER;
      continue;
    }
    int key = entry.commandKey != 0
                  ? FL_COMMAND | (entry.commandKey >= 'A' && entry.commandKey <= 'Z' ? entry.commandKey - 'A' + 'a'
                                                                                     : entry.commandKey)
                  : 0;
    items.push_back(MenuItem(LiteralText(window, entry.label != nullptr ? entry.label : ""), key,
                             static_cast<long>(entry.userData), 0));
  }
  items.push_back(MenuItem(nullptr, 0, 0, 0));  // end of the submenu
  items.push_back(MenuItem(nullptr, 0, 0, 0));  // end of the bar
}

// The items keep the label pointers, so the labels must be literals or come from Keep. The null
// item at the end is how the toolkit finds the list's length.
void ChooserItems(std::vector<Fl_Menu_Item>& items, const std::vector<const char*>& labels) {
  items.clear();
  for (const char* label : labels) items.push_back(MenuItem(label, 0, 0, 0));
  items.push_back(MenuItem(nullptr, 0, 0, 0));
}

// A size at scale 1 at the window's scale.
int Scaled(const MainWindow& window, int pixels) { return static_cast<int>(std::lround(pixels * window.scale)); }

// Needs an open display, which is why BuildWidgets connects before it measures anything. The width
// starts at 0 because fl_measure takes a non-zero value as a wrapping width; the last argument
// turns off "@" symbols.
int TextWidth(const char* label) {
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  int w = 0, h = 0;
  fl_measure(label, w, h, 0);
  return w;
}

int ButtonWidth(const MainWindow& window, const char* label) {
  return std::max(Scaled(window, 72), TextWidth(label) + Scaled(window, 24));
}

// The desktop's scale factor: GDK_SCALE, else the X resource Xft.dpi. The
// toolkit's labels, fields and menus are made at FL_NORMAL_SIZE, so setting
// it scales every text made after it, the requesters' too.
void ReadDesktopScale(MainWindow& window) {
  window.scale = DesktopScale(std::getenv("GDK_SCALE"), XGetDefault(fl_display, "Xft", "dpi"));
  FL_NORMAL_SIZE = Scaled(window, kFontSize);
}

// The picture beside the program, masked by its alpha; none when it is
// missing or unreadable, and the window is built without it.
void LoadBanner(MainWindow& window) {
  std::string path = FindProgramFile("vellumix.png");
  if (!path.empty()) {
    auto image = std::make_unique<Fl_PNG_Image>(path.c_str());
    // Only a picture that decoded without error and has a size is kept; a rejected one is freed at
    // the end of this block, and bannerImage stays null.
    if (image->w() > 0 && image->h() > 0 && image->fail() == 0) window.storage->bannerImage = std::move(image);
  }
  path = FindProgramFile("vellumix-icon.png");
  if (!path.empty()) {
    auto image = std::make_unique<Fl_PNG_Image>(path.c_str());
    if (image->w() > 0 && image->h() > 0 && image->fail() == 0) window.storage->iconImage = std::move(image);
  }
}

// The two choosers' row: label, chooser, label, chooser.
int BuildChooserRow(MainWindow& window, int x, int y) {
  const char* outputLabel = LiteralText(window, GetString(MSG_OUTPUT));
  const char* levelLabel = LiteralText(window, GetString(MSG_COMPRESSION));

  std::vector<const char*> levels;
  int levelWidth = 0;
  for (const char* text : window.levelLabels) {
    levels.push_back(LiteralText(window, text));
    levelWidth = std::max(levelWidth, TextWidth(levels.back()));
  }
  ChooserItems(window.storage->outputItems, {"ISO", "CSO"});
  ChooserItems(window.storage->levelItems, levels);

  const int gap = Scaled(window, 6), rowHeight = Scaled(window, kRowHeight);
  x += TextWidth(outputLabel) + gap;
  window.outputChooser = new Fl_Choice(x, y, TextWidth("CSO") + Scaled(window, 40), rowHeight, outputLabel);
  window.outputChooser->menu(window.storage->outputItems.data());
  window.outputChooser->callback(OnOutput, &window);
  x += window.outputChooser->w() + Scaled(window, 16) + TextWidth(levelLabel) + gap;
  window.levelChooser = new Fl_Choice(x, y, levelWidth + Scaled(window, 40), rowHeight, levelLabel);
  window.levelChooser->menu(window.storage->levelItems.data());
  window.levelChooser->callback(OnLevel, &window);
  return x + window.levelChooser->w();
}

// The file row: the path field takes the spare width, and the buttons
// after it (the file requester's, then Go) keep their own. The widgets are
// made left to right, the order Tab visits them in. A command that belongs
// beside Go is one more button at the row's end.
void BuildFileRow(MainWindow& window, const char* goLabel, int x, int y, int width) {
  const int rowHeight = Scaled(window, kRowHeight), gap = Scaled(window, 6);
  const int fileButtonWidth = rowHeight + Scaled(window, 4);
  const int goWidth = ButtonWidth(window, goLabel);
  // Mount, where there is FUSE, between the file chooser and Go.
  const char* mountLabel = window.canMount ? ShortcutText(window, GetString(MSG_MOUNT)) : nullptr;
  const int mountWidth = mountLabel != nullptr ? ButtonWidth(window, mountLabel) + gap : 0;
  const int fieldWidth = width - fileButtonWidth - gap - mountWidth - goWidth;

  window.fileGadget.path = new Fl_Input(x, y, fieldWidth, rowHeight);
  window.fileGadget.path->when(FL_WHEN_CHANGED | FL_WHEN_ENTER_KEY_ALWAYS);
  window.fileGadget.path->callback(OnPath, &window);
  x += fieldWidth;
  window.fileGadget.button = new Fl_Button(x, y, fileButtonWidth, rowHeight, "@fileopen");
  window.fileGadget.button->callback(OnFileButton, &window);
  window.fileGadget.button->labelcolor(FL_DARK3);
  x += fileButtonWidth + gap;
  if (mountLabel != nullptr) {
    window.mountButton = new Fl_Button(x, y, mountWidth - gap, rowHeight, mountLabel);
    window.mountButton->callback(OnMount, &window);
    x += mountWidth;
  }
  window.goButton = new Fl_Button(x, y, goWidth, rowHeight, goLabel);
  window.goButton->callback(OnGo, &window);
}

}  // namespace

bool BuildWidgets(MainWindow& window) {
  if (fl_display == nullptr) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    fl_open_display(display);
  }
  ReadDesktopScale(window);
  window.storage.reset(new ToolkitStorage);
  LoadBanner(window);
  Fl_Image* banner = window.storage->bannerImage.get();
  if (banner != nullptr && window.scale != 1.0) {
    window.storage->bannerScaled.reset(banner->copy(Scaled(window, banner->w()), Scaled(window, banner->h())));
    banner = window.storage->bannerScaled.get();
  }

  const int margin = Scaled(window, kMargin), padding = Scaled(window, kPadding);
  const int rowHeight = Scaled(window, kRowHeight);
  const char* goLabel = ShortcutText(window, GetString(MSG_GO));
  const char* stopLabel = ShortcutText(window, GetString(MSG_STOP));
  const int innerWidth = std::max(Scaled(window, kMinimumWidth), banner != nullptr ? banner->w() : 0);
  const int width = innerWidth + 2 * margin;

  auto* top = new DropWindow(width, 100, kTitle);
  Fl::event_dispatch(DispatchDrops);
  window.windowObject = top;
  top->user_data(&window);
  top->callback(OnClose, &window);

  BuildMenu(window);
  const int menuHeight = Scaled(window, kMenuHeight);
  window.menuBar = new Fl_Menu_Bar(0, 0, width, menuHeight);
  window.menuBar->menu(window.storage->menuItems.data());
  window.menuBar->callback(OnMenu, &window);

  int y = menuHeight + margin;
  const int bannerHeight = banner != nullptr ? banner->h() : 0;
  window.banner = new Fl_Box(margin, y, innerWidth, bannerHeight);
  if (banner != nullptr) {
    window.banner->image(banner);
    y += bannerHeight + margin;
  }

  const int groupHeight = 2 * rowHeight + 3 * padding;
  window.inputGroup = new Fl_Group(margin, y, innerWidth, groupHeight);
  window.inputGroup->box(FL_ENGRAVED_FRAME);
  {
    const int rowX = margin + padding, rowY = y + padding, rowWidth = innerWidth - 2 * padding;
    BuildFileRow(window, goLabel, rowX, rowY, rowWidth);
    BuildChooserRow(window, rowX, rowY + rowHeight + padding);
  }
  window.inputGroup->end();
  y += groupHeight + margin;

  const int gaugeHeight = Scaled(window, kGaugeHeight);
  window.gauge = new Fl_Progress(margin, y, innerWidth, gaugeHeight);
  window.gauge->selection_color(fl_rgb_color(110, 165, 220));
  window.gauge->labelcolor(FL_FOREGROUND_COLOR);
  y += gaugeHeight;

  // What the last job did, under the gauge that showed it running.
  const int statusHeight = Scaled(window, kStatusHeight);
  window.statusLine = new Fl_Box(margin, y, innerWidth, statusHeight);
  window.statusLine->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  y += statusHeight + margin;

  window.stopButton = new Fl_Button(margin, y, innerWidth, rowHeight, stopLabel);
  window.stopButton->callback(OnStop, &window);
  y += rowHeight + margin;

  top->end();
  top->size(width, y);
  top->iconlabel("Vellumix");
  top->xclass("vellumix");
  if (window.storage->iconImage) top->icon(window.storage->iconImage.get());
  SyncControls(window);
  return true;
}

void DestroyWidgets(MainWindow& window) {
  // Deleting the window deletes every widget inside it.
  delete window.windowObject;
  window.windowObject = nullptr;
  window.fileGadget = FileChooser{};
  window.inputGroup = nullptr;
  window.goButton = nullptr;
  window.mountButton = nullptr;
  window.gauge = nullptr;
  window.outputChooser = nullptr;
  window.levelChooser = nullptr;
  window.stopButton = nullptr;
  window.menuBar = nullptr;
  window.banner = nullptr;
  window.statusLine = nullptr;
  window.storage.reset();
}

void OpenMainWindow(MainWindow& window) {
  if (window.windowObject == nullptr) return;
  window.windowObject->show();
  // Waits until the window is really on screen, so the flush below draws its whole contents before
  // the caller goes on.
  window.windowObject->wait_for_expose();
  Fl::flush();
}

void SyncControls(MainWindow& window) {
  if (window.windowObject == nullptr) return;
  const ControlStates& controls = window.controls;
  const auto enable = [](Fl_Widget* widget, bool disabled) {
    if (disabled)
      widget->deactivate();
    else
      widget->activate();
  };
  enable(window.menuBar, controls.menuDisabled);
  enable(window.inputGroup, controls.inputDisabled);
  enable(window.levelChooser, controls.levelDisabled);
  enable(window.stopButton, controls.stopDisabled);
  window.outputChooser->value(controls.outputEntry);
  window.levelChooser->value(controls.levelEntry);
  if (controls.path != window.fileGadget.path->value()) window.fileGadget.path->value(controls.path.c_str());
  std::string status = BoxLabel(ToUtf8(window.codeSet, controls.status));
  if (status != window.storage->statusText) {
    window.storage->statusText = std::move(status);
    window.statusLine->label(window.storage->statusText.c_str());
    window.statusLine->tooltip(window.storage->statusText.c_str());  // the whole text, where the line cuts it
  }
  SyncGauge(window);
}

void SyncGauge(MainWindow& window) {
  if (window.gauge == nullptr) return;
  // A maximum of zero or less becomes 1, which avoids dividing by zero and gives clamp a valid
  // range.
  const int32_t max = window.controls.gaugeMax > 0 ? window.controls.gaugeMax : 1;
  const int32_t level = std::clamp(window.controls.gaugeLevel, 0, max);
  // The 64-bit product is needed because level * 100 overflows 32 bits above about 21 million.
  // Level 50 of 200 on a 420-pixel gauge gives 25% and a fill of 105.
  const int percent = static_cast<int>(static_cast<int64_t>(level) * 100 / max);
  // Handlers report progress hundreds of times a second; redraw only when
  // the bar or its label would change on the screen.
  const int fill = static_cast<int>(static_cast<int64_t>(level) * window.gauge->w() / max);
  ToolkitStorage& storage = *window.storage;
  if (fill == storage.gaugeFill && percent == storage.gaugePercent) return;
  storage.gaugeFill = fill;
  storage.gaugePercent = percent;
  window.gauge->minimum(0);
  window.gauge->maximum(static_cast<float>(max));
  window.gauge->value(static_cast<float>(level));
  std::snprintf(storage.gaugeText, sizeof storage.gaugeText, "%d%%", percent);
  // The toolkit keeps the pointer, not the characters. It is set again although it is the same
  // buffer, because this call requests the label's redraw.
  window.gauge->label(storage.gaugeText);
}

void SyncBusyPointer(MainWindow& window) {
  if (window.windowObject == nullptr || !window.windowObject->shown()) return;
  window.windowObject->cursor(window.controls.busyPointer ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
}

// Handles what is pending without waiting. The callbacks that run in here queue events, which
// CheckStop reads right after.
void PollToolkit(MainWindow& window) {
  if (window.windowObject != nullptr) Fl::check();
}

bool WaitForInput(MainWindow& window) {
  if (window.windowObject == nullptr) return false;
  // Queuing a close makes the loop end, where waiting on a hidden window might never return. An
  // iconified window still counts as shown.
  if (!window.windowObject->shown()) {
    // Nothing left to take input from: as good as closed.
    CloseRequested(window);
    return true;
  }
  Fl::wait();
  return true;
}

void IconifyWindow(MainWindow& window) {
  // The shown() test matters: iconize() on a window not yet shown would open it as an icon.
  if (window.windowObject != nullptr && window.windowObject->shown()) window.windowObject->iconize();
}

void BeepScreen(MainWindow& window) {
  if (window.windowObject != nullptr) fl_beep(FL_BEEP_ERROR);
}

namespace {

// The toolkit's own file requester, shown where the desktop's dialog cannot
// be reached, takes its texts from program-wide labels: in the catalog's
// words, kept for as long as the program runs.
void TranslateToolkitChooser(uint32_t codeSet) {
  static std::deque<std::string> texts;
  texts.clear();
  const auto text = [&](int32_t id) {
    texts.push_back(ToUtf8(codeSet, GetString(id)));
    return texts.back().c_str();
  };
  Fl_File_Chooser::filename_label = text(MSG_CHOOSER_FILENAME);
  Fl_File_Chooser::show_label = text(MSG_CHOOSER_SHOW);
  Fl_File_Chooser::preview_label = text(MSG_CHOOSER_PREVIEW);
  Fl_File_Chooser::favorites_label = text(MSG_CHOOSER_FAVORITES);
  Fl_File_Chooser::custom_filter_label = text(MSG_CHOOSER_CUSTOM_FILTER);
  Fl_File_Chooser::hidden_label = text(MSG_CHOOSER_HIDDEN);
  Fl_File_Chooser::filesystems_label = text(MSG_CHOOSER_FILE_SYSTEMS);
  texts.push_back(ShortcutLabel(ToUtf8(codeSet, GetString(MSG_OK))));
  fl_ok = texts.back().c_str();
  fl_cancel = text(MSG_CHOOSER_CANCEL);
}

}  // namespace

void OpenFileRequester(MainWindow& window) {
  if (window.windowObject == nullptr) return;
  // Open where the current path points, else in the FILEDIR drawer.
  std::string drawer = window.fileDrawer;
  const std::string& path = window.controls.path;
  if (size_t slash = path.rfind('/'); slash != std::string::npos) drawer = path.substr(0, slash + 1);
  if (drawer.empty()) drawer = ".";
  // The desktop's own file dialog where the toolkit can reach one (it then
  // speaks the user's language), else the toolkit's.
  const std::string filters = FileFilters(window.codeSet, window.filePattern);
  TranslateToolkitChooser(window.codeSet);
  Fl_Native_File_Chooser chooser(Fl_Native_File_Chooser::BROWSE_FILE);
  chooser.title("Vellumix");
  chooser.directory(drawer.c_str());
  chooser.filter(filters.c_str());
  chooser.filter_value(0);
  if (chooser.show() == 0 && chooser.filename() != nullptr && *chooser.filename() != '\0') {
    window.controls.path = chooser.filename();
    SyncControls(window);
  }
}

}  // namespace gui
