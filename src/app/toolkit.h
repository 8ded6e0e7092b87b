// The window's toolkit side (FLTK): building the widgets, mirroring the
// control states onto them, and the few things only the toolkit can do.
// Every procedure accepts a record without widgets and then does nothing
// visible, so the window logic also runs with no display.
#pragma once

#include "app/main_window.h"

namespace gui {

// Opens the display and builds the window's widgets; false when the display
// cannot be opened.
bool BuildWidgets(MainWindow& window);
void DestroyWidgets(MainWindow& window);
// Shows the window and waits until it is on the screen.
void OpenMainWindow(MainWindow& window);

// Mirrors ControlStates onto the widgets (the gauge too).
void SyncControls(MainWindow& window);
void SyncGauge(MainWindow& window);
void SyncBusyPointer(MainWindow& window);

// Lets the toolkit handle whatever input is pending, without waiting; the
// widgets' callbacks queue their events meanwhile. Also draws what changed.
void PollToolkit(MainWindow& window);
// Waits until the toolkit has handled some input; false when there is no
// toolkit to wait for.
bool WaitForInput(MainWindow& window);

void IconifyWindow(MainWindow& window);
void BeepScreen(MainWindow& window);
// The file requester of the file chooser, in the path's drawer (or the
// FILEDIR drawer) with the PATTERN filter; a picked file becomes the path.
void OpenFileRequester(MainWindow& window);
// The requester window, modal to the main window (toolkit_requester.cpp).
int32_t RunRequesterWindow(MainWindow& window, const Requester& requester);

}  // namespace gui
