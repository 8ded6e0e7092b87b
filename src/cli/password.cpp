#include "cli/password.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Overwrites a copy of a password, and empties it.
void Wipe(std::string& password) {
  std::fill(password.begin(), password.end(), '\0');
  password.clear();
}

// The password in the first line of file ("-": standard input), without
// its line end. The file is read unbuffered, so no copy stays behind in a
// buffer and standard input is read no further than that line. A file that
// cannot be read, or holds no password on its first line, is a bad value.
std::string ReadPasswordFile(const std::string& file) {
  FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "r");
  if (in == nullptr) throw CLI::ValidationError("--password-file", file + ": " + std::strerror(errno));
  std::setvbuf(in, nullptr, _IONBF, 0);
  char line[1024];
  const bool got = std::fgets(line, sizeof line, in) != nullptr;
  const size_t length = got ? std::strcspn(line, "\r\n") : 0;
  // A full buffer with no line end is the whole line only at the file's end.
  const bool whole = !got || line[length] != '\0' || std::strlen(line) + 1 < sizeof line || std::fgetc(in) == EOF;
  const int error = std::ferror(in) ? errno : 0;
  std::string password(line, length);
  std::memset(line, 0, sizeof line);
  if (in != stdin) std::fclose(in);
  if (error != 0) throw CLI::ValidationError("--password-file", file + ": " + std::strerror(error));
  if (!whole) throw CLI::ValidationError("--password-file", file + ": its first line is longer than 1023 bytes");
  if (password.empty()) throw CLI::ValidationError("--password-file", file + ": no password on its first line");
  return password;
}

// The password of VELLUMIX_PASSWORD, wiped from the environment once taken
// (and whether or not it is used), so that it is gone from the process's
// memory as the command line's is.
std::string TakePasswordFromEnvironment() {
  char* value = std::getenv("VELLUMIX_PASSWORD");
  if (value == nullptr) return std::string();
  std::string password = value;
  std::memset(value, 0, password.size());
  unsetenv("VELLUMIX_PASSWORD");
  return password;
}
