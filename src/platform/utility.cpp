/*
 * Compares texts through one Latin-1 folding function and wraps formatting and clearing of memory.
 */
#include "platform/utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Latin-1 lower-casing: A-Z and the accented capitals 0xC0-0xDE except the
// multiplication sign 0xD7.
static unsigned char ToLower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  // For example 0xC9 becomes 0xE9, while 0xDF and above have no capital in this range and stay as
  // they are.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

int32_t Strnicmp(const char* a, const char* b, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    unsigned char ca = ToLower(static_cast<unsigned char>(a[i]));
    unsigned char cb = ToLower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    // Both texts end here together. A shorter text has already lost above, since its terminator is
    // smaller than any other byte.
    if (ca == 0) return 0;
  }
  return 0;
}

int32_t Stricmp(const char* a, const char* b) { return Strnicmp(a, b, INT32_MAX); }

int32_t SNPrintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void ClearMem(void* memory, size_t size) {
  if (size > 0) std::memset(memory, 0, size);
}
