// The command line's --help: written by hand in the layout of the Unix
// compressors' (usage, one line per option in groups, then the formats),
// with the formats taken from the format table.
#pragma once

#include <string>

// The highest --level any compressed format takes (zlib's 1..9 and
// libdeflate's 10..12 and the smallest, 13, for CSO; LZ4's 1..12 for ZSO,
// where 13 is 12).
constexpr int kMaxLevel = 13;

std::string HelpText();
// The --help of `vellumix mount` (unmount false) or `vellumix umount`, in
// the same layout.
std::string MountHelpText(bool unmount);

// Says a bad command line as "vellumix: TEXT" with a pointer to command's
// --help, on standard error, and returns the usage error's exit status, 2.
int UsageError(const std::string& text, const char* command = "vellumix");

namespace CLI {
class ParseError;
}
// What the option library says of a bad command line, without its own
// "Run with --help" tail.
std::string ParseErrorText(const CLI::ParseError& e);
