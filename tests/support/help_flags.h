// What the command line says about itself: its flags as "--help" lists
// them, read from the help text whatever its layout, so that the manual
// page and the shell completion can be checked against the program.
#pragma once

#include <set>
#include <string>

// Runs command (through the shell) and returns its standard output; the
// exit status goes to status when given.
std::string CaptureOutput(const std::string& command, int* status = nullptr);

// The flags of a help text: on each line that starts (after blanks) with
// '-', the names in its first column (up to two blanks or a tab), split at
// commas and '='. A name is "-x" (one letter or digit) or "--word" (letters,
// digits and inner dashes); placeholders such as "FILE" or "INT:INT in
// [0 - 9]" are passed over.
std::set<std::string> FlagsOfHelp(const std::string& help);

// The source tree (for files the tests read: the manual page, the
// completion scripts).
std::string SourceDirectory();
