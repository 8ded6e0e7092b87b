// The program icon's tool types and the translation of its pattern.
#include "app/tool_types.h"

#include "app/main_window.h"
#include "app_support.h"

TEST(ToolTypes, NameValueLinesAreLookedUpWithoutRegardToCase) {
  ProgramIcon icon;
  // The bracketed line is kept under the name "(FILEDIR", so it counts among the five entries but
  // never answers a lookup of FILEDIR. The \r before each \n must go too, or the drawer would end
  // in it.
  ParseToolTypes("(FILEDIR=/disabled)\r\nfiledir=/home/me/Images\r\n\nPATTERNS=wrong\nPATTERN=#?.iso\nDONOTWAIT\n",
                 icon);
  EXPECT_EQ(icon.toolTypes.size(), 5u) << "empty lines are dropped";
  EXPECT_STREQ(ToolTypeOr(&icon, "FILEDIR", ""), "/home/me/Images");
  EXPECT_STREQ(ToolTypeOr(&icon, "PATTERN", "#?"), "#?.iso") << "a longer name is another tool type";
  EXPECT_STREQ(ToolTypeOr(&icon, "DONOTWAIT", "unset"), "") << "a bare name has the empty value";
  EXPECT_STREQ(ToolTypeOr(&icon, "MISSING", "fallback"), "fallback");
  EXPECT_STREQ(ToolTypeOr(nullptr, "FILEDIR", "fallback"), "fallback");
}

TEST(ToolTypes, PatternsAreTranslatedForTheFileChooser) {
  // Characters special only to the file chooser, such as braces, commas, bars and the star, come
  // out escaped. A pattern that cannot be expressed widens to "*", so the chooser shows too much
  // rather than hiding files.
  const std::pair<const char*, const char*> cases[] = {
      {"#?", "*"},
      {"#?.iso", "*.iso"},
      {"#?.(iso|bin|cso)", "*.{iso,bin,cso}"},
      {"disc?.img", "disc?.img"},
      {"#?.[bc]in", "*.[bc]in"},
      {"[~x]#?", "[^x]*"},
      {"#a.iso", "*.iso"},  // other repeats widen to any text
      {"#(ab).iso", "*.iso"},
      {"a'#b", "a#b"},  // a quoted wildcard is literal
      {"a'?b", "a\\?b"},
      {"odd{name},1|2*", "odd\\{name\\}\\,1\\|2\\*"},
      {"%.iso", ".iso"},
      {"~(#?.info)", "*"},  // negation cannot be expressed
      {"(unclosed|group", "{unclosed,group}"},
      {"", ""},
  };
  for (const auto& [amiga, filter] : cases) EXPECT_EQ(TranslatePattern(amiga), filter) << amiga;
}

class ProgramIconTest : public ScratchTest {};

TEST_F(ProgramIconTest, TheIconFileSeedsTheFileRequester) {
  // The bytes spell FILEDIR=/x and PATTERN=#?.gi, one to a line.
  WriteFile(Path("Vellumix.info"), Bytes{'F', 'I', 'L', 'E', 'D', 'I', 'R', '=', '/', 'x', '\n', 'P', 'A',
                                         'T', 'T', 'E', 'R', 'N', '=', '#', '?', '.', 'g', 'i',  '\n'});
  std::unique_ptr<ProgramIcon> icon = LoadProgramIcon(Path("Vellumix.info").c_str());
  ASSERT_NE(icon, nullptr);
  gui::MainWindow window;
  gui::InitWindowRecord(window, 4, icon.get());
  EXPECT_EQ(window.fileDrawer, "/x");
  EXPECT_EQ(window.filePattern, "#?.gi");

  // The same record is set up a second time, so the values from the icon must be replaced, not
  // just left alone when there is no icon.
  gui::InitWindowRecord(window, 4, nullptr);
  EXPECT_EQ(window.fileDrawer, "") << "without the icon the drawer is empty";
  EXPECT_EQ(window.filePattern, "#?");
}

TEST_F(ProgramIconTest, AMissingOrOversizedIconIsNone) {
  EXPECT_EQ(LoadProgramIcon(Path("missing.info").c_str()), nullptr);
  // 102400 bytes is over the size the loader accepts; the result is the same null as for a missing
  // file.
  WriteFile(Path("huge.info"), Bytes(100 * 1024, 'A'));
  EXPECT_EQ(LoadProgramIcon(Path("huge.info").c_str()), nullptr);
}
