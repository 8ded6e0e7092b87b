/*
 * Doubles or replaces the characters that have a meaning in toolkit labels, and splits requester
 * button texts.
 */
#include "app/labels.h"

std::string ShortcutLabel(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      if (i + 1 < text.size()) out.push_back('&');
    } else if (c == '&' || c == '@') {
      // Doubled so that the character shows as itself: "R&D" becomes "R&&D".
      out.append(2, c);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string LiteralLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&' || c == '@') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::string BoxLabel(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '@') out.push_back('@');
    out.push_back(c);
  }
  return out;
}

// Empty parts are kept, so each button keeps its position: "a||b" gives three buttons, and an
// empty text gives one empty button.
std::vector<std::string> SplitButtons(std::string_view text) {
  std::vector<std::string> buttons;
  while (true) {
    size_t bar = text.find('|');
    buttons.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return buttons;
}
