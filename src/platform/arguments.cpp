/*
 * Zeroes option values in place, in one pass over argv.
 */
#include "platform/arguments.h"

#include <cstring>

void WipeOptionValues(int argc, char** argv, const char* flag) {
  const size_t length = std::strlen(flag);
  for (int i = 1; i < argc; ++i) {
    char* arg = argv[i];
    if (std::strcmp(arg, "--") == 0) return;
    if (std::strncmp(arg, flag, length) != 0) continue;
    // With flag "--pass", the argument "--password=x" has 'w' here and is left alone.
    if (arg[length] == '=') {
      std::memset(arg + length + 1, 0, std::strlen(arg + length + 1));
    } else if (arg[length] == '\0' && i + 1 < argc) {
      // Stepping onto the value keeps one that reads "--" from ending the scan.
      ++i;
      std::memset(argv[i], 0, std::strlen(argv[i]));
    }
  }
}
