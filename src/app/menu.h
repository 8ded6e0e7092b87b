// The menu description: entries laid out in order up to an end entry, each
// label holding a message id until the catalog's texts are filled in.
#pragma once

#include <array>
#include <cstdint>

enum class MenuType : uint8_t { End, Title, Item };

// A label id of -1 marks a separator bar among items; on the title it says
// the label is set after localisation (to the product name).
constexpr int32_t MENU_SEPARATOR = -1;

// What an item does when picked: the event loop dispatches on it.
enum MenuCommand : uint32_t { MENU_NONE = 0, MENU_ABOUT = 1, MENU_ICONIFY = 2, MENU_QUIT = 3 };

struct MenuEntry {
  MenuType type;
  int32_t labelId;    // message id, 0 for none, or MENU_SEPARATOR
  const char* label;  // the text shown; null until localised
  char commandKey;    // the key pressed with the command qualifier, or 0
  uint32_t userData;  // a MenuCommand
};

constexpr size_t kMenuEntries = 7;
using MenuDescription = std::array<MenuEntry, kMenuEntries>;

// The program's one menu, "Vellumix", before localisation.
constexpr MenuDescription kMainMenu = {{
    {MenuType::Title, MENU_SEPARATOR, nullptr, 0, MENU_NONE},
    {MenuType::Item, 101, nullptr, '?', MENU_ABOUT},
    {MenuType::Item, MENU_SEPARATOR, nullptr, 0, MENU_NONE},
    {MenuType::Item, 102, nullptr, 'I', MENU_ICONIFY},
    {MenuType::Item, MENU_SEPARATOR, nullptr, 0, MENU_NONE},
    {MenuType::Item, 103, nullptr, 'Q', MENU_QUIT},
    {MenuType::End, 0, nullptr, 0, MENU_NONE},
}};
