// The requester window (FLTK): title "Vellumix", an optional image, the
// body text, for a string requester a masked field, and a row of buttons,
// modal to the main window.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>

#include "app/labels.h"
#include "app/toolkit.h"

namespace gui {

namespace {

// Sizes at scale 1, in pixels; the window's scale multiplies them all.
struct Sizes {
  int margin = 12;
  int imageSize = 50;
  int imageFont = 34;
  int buttonHeight = 28;
  int buttonWidth = 80;  // at least
  int buttonPadding = 24;
  int widestBody = 480;
  // A left-aligned label is drawn 3 pixels in from each side of its box.
  int labelInset = 6;
  int fieldHeight = 28;
  int fieldWidth = 240;
};

Sizes ScaledSizes(double scale) {
  Sizes s;
  for (int* size : {&s.margin, &s.imageSize, &s.imageFont, &s.buttonHeight, &s.buttonWidth, &s.buttonPadding,
                    &s.widestBody, &s.labelInset, &s.fieldHeight, &s.fieldWidth})
    *size = static_cast<int>(std::lround(*size * scale));
  return s;
}

struct Answer {
  int32_t value = 0;   // the answer so far
  int32_t closed = 0;  // what closing the requester answers: Requester::closeAnswer
};

struct ButtonChoice {
  Answer* answer;
  int32_t value;
};

void OnButton(Fl_Widget* widget, void* data) {
  auto* choice = static_cast<ButtonChoice*>(data);
  choice->answer->value = choice->value;
  widget->window()->hide();
}

void OnRequesterClose(Fl_Widget* widget, void* data) {
  auto* answer = static_cast<Answer*>(data);
  answer->value = answer->closed;
  widget->hide();
}

// The body's size when wrapped to the widest body allowed.
void MeasureBody(const char* body, int widest, int& w, int& h) {
  fl_font(FL_HELVETICA, FL_NORMAL_SIZE);
  w = 0;
  h = 0;
  fl_measure(body, w, h, 1);
  if (w > widest) {
    w = widest;
    h = 0;
    fl_measure(body, w, h, 1);
  }
}

const char* ImageLabel(RequesterImage image) {
  switch (image) {
    case RequesterImage::Error: return "!";
    case RequesterImage::Question: return "?";
    default: return nullptr;
  }
}

// Centred on the main window while it is on the screen, else on the screen.
void Place(Fl_Window& dialog, MainWindow& window) {
  Fl_Window* main = window.windowObject;
  if (main != nullptr && main->shown() && main->visible()) {
    dialog.position(main->x() + (main->w() - dialog.w()) / 2, main->y() + (main->h() - dialog.h()) / 2);
  } else {
    dialog.position((Fl::w() - dialog.w()) / 2, (Fl::h() - dialog.h()) / 2);
  }
}

}  // namespace

int32_t RunRequesterWindow(MainWindow& window, const Requester& requester) {
  if (window.windowObject == nullptr) return 0;
  const std::string body = BoxLabel(ToUtf8(window.codeSet, requester.body != nullptr ? requester.body : ""));
  std::vector<std::string> labels;
  for (const std::string& text : SplitButtons(requester.buttons != nullptr ? requester.buttons : ""))
    labels.push_back(ShortcutLabel(ToUtf8(window.codeSet, text)));

  const Sizes z = ScaledSizes(window.scale);
  const int margin = z.margin, imageSize = z.imageSize, buttonHeight = z.buttonHeight;
  const int labelInset = z.labelInset, fieldHeight = z.fieldHeight, fieldWidth = z.fieldWidth;
  int bodyWidth = 0, bodyHeight = 0;
  MeasureBody(body.c_str(), z.widestBody, bodyWidth, bodyHeight);
  const char* image = ImageLabel(requester.image);
  const int imageWidth = image != nullptr ? imageSize + margin : 0;

  std::vector<int> buttonWidths;
  int buttonsWidth = 0;
  for (const std::string& label : labels) {
    int w = 0, h = 0;
    fl_measure(label.c_str(), w, h, 0);
    buttonWidths.push_back(std::max(z.buttonWidth, w + z.buttonPadding));
    buttonsWidth += buttonWidths.back() + (buttonWidths.size() > 1 ? margin : 0);
  }
  const int contentHeight = std::max(bodyHeight, image != nullptr ? imageSize : 0);
  bodyWidth += labelInset;
  const bool asksText = requester.text != nullptr;
  const int fieldRow = asksText ? fieldHeight + margin : 0;
  const int width =
      std::max({imageWidth + bodyWidth, buttonsWidth, asksText ? imageWidth + fieldWidth : 0}) + 2 * margin;
  const int height = margin + contentHeight + margin + fieldRow + buttonHeight + margin;

  Answer answer{requester.closeAnswer, requester.closeAnswer};
  std::vector<ButtonChoice> choices(labels.size());
  choices.reserve(labels.size() + 1);  // the field's choice, kept where it was made
  Fl_Double_Window dialog(width, height, "Vellumix");
  dialog.callback(OnRequesterClose, &answer);
  if (image != nullptr) {
    auto* box = new Fl_Box(margin, margin, imageSize, imageSize, image);
    box->box(FL_THIN_UP_BOX);
    box->labelfont(FL_TIMES_BOLD);
    box->labelsize(z.imageFont);
    box->color(FL_WHITE);
    box->labelcolor(FL_BLUE);
  }
  auto* text = new Fl_Box(margin + imageWidth, margin, bodyWidth, contentHeight, body.c_str());
  text->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);

  // What is typed is drawn as dots, and Return answers as the first button.
  Fl_Secret_Input* field = nullptr;
  if (asksText) {
    field = new Fl_Secret_Input(margin + imageWidth, margin + contentHeight + margin, width - 2 * margin - imageWidth,
                                fieldHeight);
    field->when(FL_WHEN_ENTER_KEY_ALWAYS);
    choices.push_back({&answer, 1});
    field->callback(OnButton, &choices.back());
  }

  // Buttons left to right: the first answers 1, the next 2..., the last 0.
  int x = width - margin - buttonsWidth;
  const int y = height - margin - buttonHeight;
  for (size_t i = 0; i < labels.size(); ++i) {
    const bool only = labels.size() == 1;
    Fl_Button* button = only ? new Fl_Return_Button(x, y, buttonWidths[i], buttonHeight, labels[i].c_str())
                             : new Fl_Button(x, y, buttonWidths[i], buttonHeight, labels[i].c_str());
    choices[i] = {&answer, i + 1 == labels.size() ? 0 : static_cast<int32_t>(i + 1)};
    button->callback(OnButton, &choices[i]);
    x += buttonWidths[i] + margin;
  }
  dialog.end();
  dialog.set_modal();
  Place(dialog, window);
  dialog.show();
  if (field != nullptr) Fl::focus(field);
  while (dialog.shown()) Fl::wait();
  if (field != nullptr) {
    if (answer.value == 1) *requester.text = field->value();
    field->value("");  // the field's copy goes with the requester
  }
  return answer.value;
}

}  // namespace gui
