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
