#include "cli/names.h"

#include <cstdint>
#include <cstdio>

#include "platform/utility.h"

namespace {

// The bytes at name[at] that a message shows as they are: a printable
// ASCII character, or a well-formed UTF-8 character other than the C1
// controls (U+0080 to U+009F), which a terminal may act on as it does on
// the C0 ones. 0 for a byte that must be escaped: a control character,
// or a byte of no well-formed UTF-8 sequence.
size_t Shown(const std::string& name, size_t at) {
  const auto* text = reinterpret_cast<const unsigned char*>(name.data());
  uint32_t code = 0;
  const size_t size = Utf8Sequence(text + at, name.size() - at, code);
  if (size == 0 || code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) return 0;
  return size;
}

}  // namespace

std::string Quoted(const std::string& name) {
  bool plain = true;
  for (size_t at = 0, size = 0; plain && at < name.size(); at += size) plain = (size = Shown(name, at)) != 0;
  if (plain) return name;
  std::string text = "$'";
  for (size_t at = 0; at < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[at]);
    switch (c) {
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      case '\\': text += "\\\\"; break;
      case '\'': text += "\\'"; break;
      default:
        if (const size_t size = Shown(name, at)) {
          text.append(name, at, size);
          at += size;
          continue;
        }
        // A control character, or a byte that is no UTF-8 text: each of
        // its bytes in octal, which the shell reads back as that byte. A C1
        // control is a well-formed two-byte sequence; its two bytes go so.
        uint32_t code = 0;
        const size_t size =
            Utf8Sequence(reinterpret_cast<const unsigned char*>(name.data()) + at, name.size() - at, code);
        for (size_t i = 0; i < (size == 0 ? 1 : size); ++i) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(name[at + i]));
          text += escape;
        }
        at += size == 0 ? 1 : size;
        continue;
    }
    ++at;
  }
  return text + "'";
}
