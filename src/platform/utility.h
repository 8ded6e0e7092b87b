// Text helpers of AmigaOS utility.library.
#pragma once

#include <cstddef>
#include <cstdint>

// Compares two texts without regard to case (ASCII and Latin-1 letters):
// negative, 0 or positive like strcmp.
int32_t Stricmp(const char* a, const char* b);
int32_t Strnicmp(const char* a, const char* b, int32_t length);
// Formats into buffer, never writing more than size bytes, always
// NUL-terminated when size > 0. Returns the length the full text would have.
int32_t SNPrintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ClearMem(void* memory, size_t size);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of the
// length bytes at text, with its code point in code; 0 when those bytes
// start none: a stray continuation byte, a lead byte that no character
// has, an overlong form, a surrogate, a code point past U+10FFFF, or a
// sequence cut short. File names and image texts are bytes, and only this
// tells whether they are text.
size_t Utf8Sequence(const unsigned char* text, size_t length, uint32_t& code);
