/*
 * Compares text without regard to case, formats and clears buffers, and checks UTF-8. Stricmp is
 * Strnicmp with the largest length, so both fold bytes through ToLower and stop at the first
 * difference or a shared NUL. Utf8Sequence gathers a code point from its bytes and judges its
 * range at the end.
 */
#include "platform/utility.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Latin-1 lower-casing: A-Z and the accented capitals 0xC0-0xDE except the
// multiplication sign 0xD7.
static unsigned char ToLower(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<unsigned char>(c + 32);
  return c;
}

int32_t Strnicmp(const char* a, const char* b, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise the accented
    // range in ToLower would not match.
    unsigned char ca = ToLower(static_cast<unsigned char>(a[i]));
    unsigned char cb = ToLower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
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

size_t Utf8Sequence(const unsigned char* text, size_t length, uint32_t& code) {
  if (length == 0) return 0;
  const unsigned char lead = text[0];
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  // 0xC0 and 0xC1 could only start an overlong form of ASCII, and 0xF5 up
  // a code point past U+10FFFF.
  size_t size = 0;
  uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  // From here a result of 0 can leave partial bits in code, so a caller must look at the length
  // first.
  if (length < size) return 0;
  for (size_t i = 1; i < size; ++i) {
    if ((text[i] & 0xC0u) != 0x80u) return 0;
    // For C3 BC the lead byte leaves 3, and 3 << 6 | 0x3C gives 0xFC.
    code = code << 6 | (text[i] & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return size;
}
