// Names of files beside another: a folder part, a stem, and a name looked up
// part by part in a folder, first as written, then without regard to case
// (a descriptor written on another system, a segment named in other case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The folder part of a name, with its trailing '/', or empty.
std::string FolderOf(const std::string& name);
// The file part of a name up to its last dot.
std::string StemOf(const std::string& name);

// Finds the file named inside (a descriptor's data file, a segment beside
// an image): each part of inside ('/' or '\\' between parts) is looked up
// in folder, first as written, then without regard to case. 0, or
// ERROR_OBJECT_WRONG_TYPE (212) for an empty name, an absolute name, a
// drive letter or a part "." or "..", or ERROR_OBJECT_NOT_FOUND (205) when
// no entry matches.
int32_t ResolveInFolder(const std::string& folder, std::string_view inside, std::string& resolved);
