// The command line's --help: written by hand in the layout of the Unix
// compressors' (usage, one line per option in groups, then the formats),
// with the formats taken from the format table.
#pragma once

#include <string>

// The highest --level any compressed format takes (zlib's 1..9 and
// libdeflate's 10..12 for CSO, LZ4's 1..12 for ZSO).
constexpr int kMaxLevel = 12;

std::string HelpText();
