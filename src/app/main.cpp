// vellumix-gui: the desktop program. It opens the catalog, loads the tool
// types, publishes its directory, opens the window, converts the images
// named on its command line in turn, and then runs the event loop until the
// user quits. --version and --help only print and exit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_paths.h"
#include "app/catalog.h"
#include "app/main_window.h"
#include "app/tool_types.h"
#include "app/toolkit.h"
#include "engine/version.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

// The version string, findable in the binary.
[[gnu::used]] constexpr char kVersionCookie[] = "$VER: Vellumix " VELLUMIX_VERSION_TEXT " (13.3.2008)";

// Without a display the program has nothing to show anything on.
constexpr int kExitNoDisplay = 1;

constexpr char kHelp[] =
    "Usage: vellumix-gui [IMAGE...]\n"
    "Opens the Vellumix window, where a disc image is converted to ISO, and\n"
    "optionally to CSO, beside it. Each IMAGE named is converted in turn once\n"
    "the window is open, replacing an older output of the same name.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "The command line program is vellumix; see vellumix(1).\n";

// --help and --version answer at once, before anything opens a window;
// true when one did. Names after "--" are images, whatever they look like.
bool AnswerInformationFlags(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return true;
    }
    if (arg == "-V" || arg == "--version") {
      std::printf("vellumix-gui (Vellumix) %s\n", VELLUMIX_VERSION_TEXT);
      return true;
    }
  }
  return false;
}

// Why no window could open, in one line.
void ReportNoDisplay() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0')
    std::fprintf(stderr, "vellumix-gui: no display to open the window on (DISPLAY is not set)\n");
  else
    std::fprintf(stderr, "vellumix-gui: cannot open the display %s\n", display);
}

}  // namespace

int main(int argc, char** argv) {
  if (AnswerInformationFlags(argc, argv)) return 0;
  OpenOptionalLibraries();
  CatalogInfo catalog;
  OpenCatalogInfo(catalog, "Vellumix.catalog");
  std::unique_ptr<ProgramIcon> icon = LoadProgramIcon();
  PublishProgramDirectory(ProgramDirectory());

  gui::MainWindowPtr window(gui::CreateMainWindow(catalog.codeSet, icon.get()));
  if (window == nullptr) {
    ReportNoDisplay();
    CloseCatalogInfo(catalog);
    return kExitNoDisplay;
  }
  gui::OpenMainWindow(*window);

  // The files named on the command line are what the desktop hands over
  // when images are opened with the program: each is converted in turn.
  std::vector<std::string> names;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    if (!optionsEnded && std::string_view(argv[i]) == "--")
      optionsEnded = true;
    else
      names.push_back(argv[i]);
  }
  gui::ConvertDroppedNames(*window, names);

  gui::RunEventLoop(*window);
  window.reset();
  icon.reset();
  CloseCatalogInfo(catalog);
  return 0;
}
