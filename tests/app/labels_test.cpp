// Catalog texts as the toolkit's labels write them.
#include "app/labels.h"

#include <gtest/gtest.h>

TEST(Labels, ShortcutsAndTheToolkitsOwnMarksAreWrittenItsWay) {
  // Each pair is catalog text and its expected label: the underscore becomes the & mark, a literal
  // & or @ is doubled, and a trailing underscore, with no letter after it, is dropped.
  const std::pair<const char*, const char*> shortcut[] = {
      {"_Go!", "&Go!"},          {"_Stop", "&Stop"}, {"Save & _quit", "Save && &quit"}, {"mail@host", "mail@@host"},
      {"trailing_", "trailing"}, {"", ""},
  };
  for (const auto& [in, out] : shortcut) EXPECT_EQ(ShortcutLabel(in), out) << in;
  EXPECT_EQ(LiteralLabel("Level_1 & @2"), "Level_1 && @@2");
  // BoxLabel doubles only the @; the & stays single.
  EXPECT_EQ(BoxLabel("Error: a & b @ c"), "Error: a & b @@ c");
}

TEST(Labels, ButtonTextsSplitAtTheBar) {
  EXPECT_EQ(SplitButtons("_Yes|_No"), (std::vector<std::string>{"_Yes", "_No"}));
  EXPECT_EQ(SplitButtons("_Ok"), std::vector<std::string>{"_Ok"});
  // Empty text still makes one button, with an empty label.
  EXPECT_EQ(SplitButtons(""), std::vector<std::string>{""});
  EXPECT_EQ(SplitButtons("a||b"), (std::vector<std::string>{"a", "", "b"}));
}
