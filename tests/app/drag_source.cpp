// A stand-in for a file manager in the end-to-end test: a small window that
// starts a drag of its first argument's text when pressed. It tells the test
// what it is doing, one line each on its standard output, so that the test
// waits for these and not for a guessed time:
//
//   shown WINDOW      its window is on the screen (the X id, in decimal)
//   pressed           the button went down in the window: the pointer is
//                     held by this program until the release, and the drag
//                     has begun
//   accepted WINDOW   the window under the pointer answered that it takes
//                     the drop
//   dropped           the button came up and the drop has been sent
//   finished WINDOW   that window is done with the drop
//
//   drag_source TEXT
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <cstdio>
#include <cstring>

namespace {

const char* dragText = "";
Atom statusAtom = 0, finishedAtom = 0;
unsigned long acceptedBy = 0;  // the last window that said it takes this drag's drop

void Say(const char* word, unsigned long window = 0) {
  if (window != 0)
    std::printf("%s %lu\n", word, window);
  else
    std::printf("%s\n", word);
  std::fflush(stdout);
}

// Sees the answers of the window under the pointer before the toolkit does.
int WatchAnswers(void* event, void*) {
  const XEvent* x = static_cast<const XEvent*>(event);
  if (x->type != ClientMessage) return 0;
  const unsigned long from = static_cast<unsigned long>(x->xclient.data.l[0]);
  if (x->xclient.message_type == statusAtom) {
    const bool accepts = (x->xclient.data.l[1] & 1) != 0;
    if (accepts && from != acceptedBy) Say("accepted", from);
    acceptedBy = accepts ? from : 0;
  } else if (x->xclient.message_type == finishedAtom) {
    Say("finished", from);
  }
  return 0;
}

class DragBox : public Fl_Box {
 public:
  DragBox(int w, int h) : Fl_Box(0, 0, w, h, "drag") {}
  int handle(int event) override {
    if (event != FL_PUSH) return Fl_Box::handle(event);
    acceptedBy = 0;
    Say("pressed");
    Fl::copy(dragText, static_cast<int>(std::strlen(dragText)), 0);
    Fl::dnd();
    Say("dropped");
    return 1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dragText = argv[1];
  Fl_Window window(600, 0, 120, 80, "vellumix drag source");
  DragBox box(120, 80);
  window.end();
  window.show();
  statusAtom = XInternAtom(fl_display, "XdndStatus", False);
  finishedAtom = XInternAtom(fl_display, "XdndFinished", False);
  Fl::add_system_handler(WatchAnswers, nullptr);
  // Mapped and drawn once: the server gives the window the pointer's events.
  window.wait_for_expose();
  Say("shown", static_cast<unsigned long>(fl_xid(&window)));
  return Fl::run();
}
