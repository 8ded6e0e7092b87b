// Publishing the program's directory, so that other programs find Vellumix
// by name: the saved global variable "AppPaths/Vellumix", kept as a file in
// the user's configuration directory and holding the directory's full path.
#pragma once

#include <string>

// The file that holds the variable, or empty when there is no configuration
// directory.
std::string AppPathsEntry();
// Writes directory into the entry, replacing any earlier value at once (a
// reader sees the old or the new value, never a mix). False when there is no
// configuration directory, the path does not fit, or the file system fails.
bool PublishProgramDirectory(const char* directory);
