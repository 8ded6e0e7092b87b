// Texts as the toolkit's labels write them. The catalog marks a button's
// keyboard shortcut with "_" before the letter; the toolkit uses "&". Its
// labels give '@' (symbols) a meaning everywhere and '&' on buttons, menu
// items and choosers; doubled, each shows as itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A button or menu label: "_Go!" becomes "&Go!". A "_" with nothing after it
// is dropped.
std::string ShortcutLabel(std::string_view text);
// A button, menu item or chooser label that shows text as it is.
std::string LiteralLabel(std::string_view text);
// A plain box's label (a requester's body), which takes '&' literally.
std::string BoxLabel(std::string_view text);
// The buttons of a requester's button text: "_Yes|_No" gives "_Yes", "_No".
// Always at least one button.
std::vector<std::string> SplitButtons(std::string_view text);
