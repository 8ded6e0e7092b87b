// Where the program finds its files: beside the program first, then in the
// user's and the system's data directories, as the desktop's base directory
// rules name them.
#pragma once

#include <string>
#include <vector>

// The user's data directory ($XDG_DATA_HOME, else ~/.local/share); empty
// when neither is known.
std::string UserDataHome();
// The user's configuration directory ($XDG_CONFIG_HOME, else ~/.config).
std::string UserConfigHome();

// The data directories, most specific first: the user's data directory,
// the share directory of the program's install prefix (the "share" beside
// the program's "bin"), then each system data directory.
std::vector<std::string> DataDirectories();

// Candidate paths for a file of the program, most specific first:
// the program's directory, then each data directory, which holds the
// program's files in a "vellumix" folder.
std::vector<std::string> ProgramFileCandidates(const std::string& relative);
// The first candidate that names a regular file, or empty.
std::string FindProgramFile(const std::string& relative);

// The user's preferred languages for messages, in order, as the gettext
// rules give them: the entries of LANGUAGE, then the locale (the first set
// of LC_ALL, LC_MESSAGES and LANG). A "C" or "POSIX" locale, or none, means
// no translation, and LANGUAGE is then not consulted.
std::vector<std::string> PreferredLanguages();
// The folder names to try for one language, most specific first:
// "de_DE.UTF-8@euro" gives itself, "de_DE@euro", "de_DE", "de@euro", "de".
std::vector<std::string> LanguageVariants(const std::string& language);
