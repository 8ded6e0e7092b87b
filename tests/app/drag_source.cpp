// A stand-in for a file manager in the end-to-end test: a small window that
// starts a drag of its first argument's text when pressed.
//
//   drag_source TEXT
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Window.H>

#include <cstring>

namespace {

const char* dragText = "";

class DragBox : public Fl_Box {
 public:
  DragBox(int w, int h) : Fl_Box(0, 0, w, h, "drag") {}
  int handle(int event) override {
    if (event != FL_PUSH) return Fl_Box::handle(event);
    Fl::copy(dragText, static_cast<int>(std::strlen(dragText)), 0);
    Fl::dnd();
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
  return Fl::run();
}
