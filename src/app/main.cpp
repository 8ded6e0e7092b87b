// vellumix-gui: the desktop program. It opens the catalog, loads the tool
// types, publishes its directory, opens the window, converts the images
// named on its command line in turn, and then runs the event loop until the
// user quits.
#include <cstdio>
#include <string>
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
constexpr int kExitNoDisplay = 20;

}  // namespace

int main(int argc, char** argv) {
  OpenOptionalLibraries();
  CatalogInfo catalog;
  OpenCatalogInfo(catalog, "Vellumix.catalog");
  std::unique_ptr<ProgramIcon> icon = LoadProgramIcon();
  PublishProgramDirectory(ProgramDirectory());

  gui::MainWindowPtr window(gui::CreateMainWindow(catalog.codeSet, icon.get()));
  if (window == nullptr) {
    std::fprintf(stderr, "vellumix-gui: cannot open the display\n");
    CloseCatalogInfo(catalog);
    return kExitNoDisplay;
  }
  gui::OpenMainWindow(*window);

  // The files named on the command line are what the desktop hands over
  // when images are opened with the program: each is converted in turn.
  std::vector<std::string> names(argv + 1, argv + argc);
  gui::ConvertDroppedNames(*window, names);

  gui::RunEventLoop(*window);
  window.reset();
  icon.reset();
  CloseCatalogInfo(catalog);
  return 0;
}
