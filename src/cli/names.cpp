/*
 * Returns a name unchanged unless it has a byte below 0x20 or a 0x7F; bytes from 0x80 up count as
 * plain.
 */
#include "cli/names.h"

#include <cstdio>

std::string Quoted(const std::string& name) {
  bool plain = true;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7F;
  if (plain) return name;
  std::string text = "$'";
  for (unsigned char c : name) {
    switch (c) {
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      case '\\': text += "\\\\"; break;
      case '\'': text += "\\'"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          // Always three octal digits, so a following digit stays separate: byte 1 before "2"
          // gives \0012.
          std::snprintf(escape, sizeof escape, "\\%03o", c);
          text += escape;
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  return text + "'";
}
