// Texts as the toolkit's labels write them. The catalog marks a button's
// keyboard shortcut with "_" before the letter; the toolkit uses "&", and it
// gives '&' and '@' (symbols) a meaning of their own, so those are doubled
// to show as themselves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A button or menu label: "_Go!" becomes "&Go!". A "_" with nothing after it
// is dropped.
std::string ShortcutLabel(std::string_view text);
// A label that shows text as it is, with no shortcut (requester bodies and
// other texts that may hold any character).
std::string PlainLabel(std::string_view text);
// The buttons of a requester's button text: "_Yes|_No" gives "_Yes", "_No".
// Always at least one button.
std::vector<std::string> SplitButtons(std::string_view text);
