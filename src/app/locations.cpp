/*
 * Builds ordered lists of places to search and of language names to try, from environment
 * variables and the program's own directory. ProgramFileCandidates extends the list from
 * DataDirectories, and FindProgramFile takes its first regular file, so the order decides which
 * copy wins. PreferredLanguages yields names that LanguageVariants widens into folder names.
 * Nothing is cached, so each call reads the environment again.
 */
#include "app/locations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/dos.h"

namespace {

// Carries both slashes, because it is joined between a directory and a relative name: "/usr/share"
// and "x" give "/usr/share/vellumix/x".
constexpr const char* kFolder = "/vellumix/";

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// A base directory from the environment, or home + fallback when the
// variable is unset or not absolute (relative values are to be ignored).
std::string BaseDirectory(const char* variable, const char* homeRelative) {
  std::string value = Environment(variable);
  if (!value.empty() && value[0] == '/') return value;
  std::string home = Environment("HOME");
  if (home.empty() || home[0] != '/') return std::string();
  return home + homeRelative;
}

// Empty parts are dropped: "a::b:" gives "a" and "b". DataDirectories relies on this when it reads
// dir[0].
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// stat follows symbolic links, so a link to a regular file counts; a failed stat counts as no
// file.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Language names become folder names, so only the characters a locale name
// uses are accepted: no '/', and nothing that could climb out of the folder.
bool IsPlainLanguageName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '@' || c == '-';
  });
}

// The prefix test also catches names such as "C.UTF-8".
bool MeansUntranslated(const std::string& name) {
  return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0;
}

// Keeps the first position of a repeated item. Skipping empty ones lets callers pass an unknown
// directory unchecked.
void AddUnique(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

std::string UserDataHome() { return BaseDirectory("XDG_DATA_HOME", "/.local/share"); }
std::string UserConfigHome() { return BaseDirectory("XDG_CONFIG_HOME", "/.config"); }

std::vector<std::string> DataDirectories() {
  std::vector<std::string> dirs;
  AddUnique(dirs, UserDataHome());
  // Paths are compared as text, so this "/../share" spelling does not match the same directory
  // listed plainly below.
  AddUnique(dirs, std::string(ProgramDirectory()) + "/../share");
  std::string system = Environment("XDG_DATA_DIRS");
  if (system.empty()) system = "/usr/local/share:/usr/share";
  for (const std::string& dir : Split(system, ':'))
    if (dir[0] == '/') AddUnique(dirs, dir);
  return dirs;
}

std::vector<std::string> ProgramFileCandidates(const std::string& relative) {
  std::vector<std::string> paths;
  AddUnique(paths, std::string(ProgramDirectory()) + "/" + relative);
  for (const std::string& dir : DataDirectories()) AddUnique(paths, dir + kFolder + relative);
  return paths;
}

std::string FindProgramFile(const std::string& relative) {
  for (const std::string& path : ProgramFileCandidates(relative))
    if (IsRegularFile(path)) return path;
  return std::string();
}

std::vector<std::string> PreferredLanguages() {
  std::string locale;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = Environment(variable);
    if (!locale.empty()) break;
  }
  std::vector<std::string> languages;
  // Must come before LANGUAGE is read, or its entries would override an untranslated locale.
  if (MeansUntranslated(locale)) return languages;
  for (const std::string& entry : Split(Environment("LANGUAGE"), ':'))
    if (!MeansUntranslated(entry) && IsPlainLanguageName(entry)) AddUnique(languages, entry);
  if (IsPlainLanguageName(locale)) AddUnique(languages, locale);
  return languages;
}

std::vector<std::string> LanguageVariants(const std::string& language) {
  // language[_territory][.codeset][@modifier]
  std::string modifier, rest = language;
  // The modifier comes off first, then the codeset: "de_DE.UTF-8@euro" leaves modifier "@euro",
  // rest "de_DE" and base "de".
  if (size_t at = rest.find('@'); at != std::string::npos) {
    modifier = rest.substr(at);
    rest.resize(at);
  }
  if (size_t dot = rest.find('.'); dot != std::string::npos) rest.resize(dot);
  std::string base = rest.substr(0, rest.find('_'));
  std::vector<std::string> variants;
  AddUnique(variants, language);
  if (!modifier.empty()) AddUnique(variants, rest + modifier);
  AddUnique(variants, rest);
  if (!modifier.empty()) AddUnique(variants, base + modifier);
  // For plain "de", language, rest and base are equal, and AddUnique leaves one entry.
  AddUnique(variants, base);
  return variants;
}
