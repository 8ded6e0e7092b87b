// The program icon's tool types. The icon "Vellumix" is the file
// "Vellumix.info" beside the program: one tool type a line, NAME=VALUE.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ProgramIcon {
  std::string path;
  std::vector<std::string> toolTypes;  // the lines, in file order
};

constexpr const char* kProgramIconName = "Vellumix.info";

// Tool types from the text of an icon file. Line ends may be "\n" or
// "\r\n"; empty lines are dropped.
void ParseToolTypes(std::string_view text, ProgramIcon& icon);
// Loads the icon file at path; null when it cannot be read or is far larger
// than a list of tool types can be.
std::unique_ptr<ProgramIcon> LoadProgramIcon(const char* path);
// Loads the program's icon from where the program's files are found
// (locations.h); null when there is none.
std::unique_ptr<ProgramIcon> LoadProgramIcon();

// The value of tool type name (compared without regard to case; a tool type
// written without '=' has the empty value), or fallback when there is no
// icon or no such tool type.
const char* ToolTypeOr(const ProgramIcon* icon, const char* name, const char* fallback);

// An AmigaDOS pattern as the toolkit's file chooser filter writes it:
// "#?" becomes "*", "(a|b)" becomes "{a,b}", "[~x]" becomes "[^x]", and
// characters the filter treats specially but AmigaDOS does not are escaped.
// A pattern that cannot be expressed (a leading "~" negation) shows all
// files: "*".
std::string TranslatePattern(std::string_view pattern);
