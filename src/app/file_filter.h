// The file requester's filters, as the toolkit's native chooser takes them:
// one "label<TAB>pattern" line each.
#pragma once

#include <cstdint>
#include <string>

// The pattern of every extension the format table reads: "*.{b5i,bin,...}"
// (the toolkit matches names without regard to case).
std::string DiscImagePattern();
// The filters, first the one shown: the PATTERN tool type's (translated to
// the toolkit's syntax) when it narrows anything, then every disc image the
// program reads, then all files. Labels are the catalog's, in UTF-8.
std::string FileFilters(uint32_t codeSet, const std::string& amigaPattern);
