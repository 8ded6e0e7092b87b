// The names in a drop: what a file manager hands over when files are dropped
// on the window, one "file://" URI a line (the "text/uri-list" type).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Decodes "%XX" escapes. False when an escape decodes to NUL, which no file
// name can hold; a '%' not followed by two hex digits stays as it is.
bool PercentDecode(std::string_view text, std::string& out);

// The local file names in a drop, in order. Lines may end in "\r\n" or
// "\n"; empty lines and '#' comment lines are skipped. A "file:" URI names a
// file on this machine when its host is empty, "localhost" or this machine's
// name; an absolute path given as it is counts too. Everything else (other
// schemes, other hosts, names with NUL) is left out.
std::vector<std::string> ParseDropList(std::string_view text);
