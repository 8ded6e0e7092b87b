/*
 * Obtains a program's flags by running it and parsing what it prints. CaptureOutput collects the
 * output of a shell command, and FlagsOfHelp reduces help text to a sorted set of names without
 * duplicates.
 */
#include "support/help_flags.h"

#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>

std::string CaptureOutput(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int raw = ::pclose(pipe);
  // A command ended by a signal has no exit code and reports -1, as a failed popen does.
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::set<std::string> FlagsOfHelp(const std::string& help) {
  static const std::regex name("-[A-Za-z0-9]|--[A-Za-z0-9]+(-[A-Za-z0-9]+)*");
  std::set<std::string> flags;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] != '-') continue;
    std::string column = line.substr(start);
    // With neither separator present both finds give npos, and the whole line is kept.
    column = column.substr(0, std::min(column.find("  "), column.find('\t')));
    std::istringstream words(column);
    std::string word;
    while (words >> word) {
      std::istringstream pieces(word);
      std::string piece;
      while (std::getline(pieces, piece, ',')) {
        // "-o, --output=FILE" splits into "-o" and "--output"; the empty piece or placeholder left
        // over fails the full match below.
        piece = piece.substr(0, piece.find('='));
        if (std::regex_match(piece, name)) flags.insert(piece);
      }
    }
  }
  return flags;
}

std::string SourceDirectory() { return VELLUMIX_SOURCE_DIR; }
