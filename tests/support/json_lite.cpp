/*
 * Reads one JSON text by recursive descent over a single cursor. ParseJson runs Value over the
 * text; Value calls itself for nested members and items, and Text for strings and keys. The
 * matching helpers either move the cursor past what they find or leave it, white space aside, for
 * the next alternative. An error leaves through Fail as an exception, so a caller gets no partial
 * value.
 */
#include "support/json_lite.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

struct Parser {
  // A reference, not a copy: the text must outlive the parser.
  const std::string& s;
  size_t at = 0;

  // The noreturn mark lets Utf8Size and Value call this in a branch that yields no result. The
  // offset is where the cursor stands, which for a bad escape is already past the character at
  // fault.
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(at));
  }
  void Space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\t' || s[at] == '\r')) ++at;
  }
  bool Take(char c) {
    Space();
    if (at < s.size() && s[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail("unexpected character");
  }
  bool Word(const char* word) {
    const std::string w(word);
    if (s.compare(at, w.size(), w) != 0) return false;
    at += w.size();
    return true;
  }

  std::string Text() {
    Expect('"');
    std::string out;
    while (at < s.size() && s[at] != '"') {
      char c = s[at];
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and pass for a control character.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (static_cast<unsigned char>(c) >= 0x80) {
        const size_t size = Utf8Size();
        out.append(s, at, size);
        at += size;
        continue;
      }
      ++at;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= s.size()) Fail("cut escape");
      char e = s[at++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          uint32_t code = Hex4();
          if (code >= 0xDC00 && code <= 0xDFFF) Fail("lone low surrogate");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!Word("\\u")) Fail("high surrogate without its pair");
            const uint32_t low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("high surrogate without its pair");
            // Each half carries ten bits. For D83D DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, code);
          break;
        }
        default: Fail("unknown escape");
      }
    }
    if (at >= s.size()) Fail("unterminated string");
    ++at;
    return out;
  }

  uint32_t Hex4() {
    if (at + 4 > s.size()) Fail("cut \\u escape");
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s[at++];
      const int digit = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
      if (digit < 0) Fail("bad \\u escape");
      code = code << 4 | static_cast<uint32_t>(digit);
    }
    return code;
  }

  // Shifts bind tighter than the bit operators, so 0xE0 | code >> 12 takes the top bits first.
  // 0x20AC becomes E2 82 AC. Text has already joined or refused surrogates, so none arrives here.
  static void AppendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The size of the UTF-8 character at at, by the table of well-formed
  // byte sequences (RFC 3629): the lead byte fixes the range of the second.
  size_t Utf8Size() {
    // Reads as 0 past the end, which no continuation range includes, so a character cut off by the
    // end of the text fails the range checks below.
    const auto byte = [&](size_t i) { return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u; };
    const unsigned lead = byte(0);
    size_t size = 0;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
      size = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
      size = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
      size = 4;
    else
      Fail("byte of no UTF-8 character");
    // The narrowed ranges refuse longer forms than needed (E0, F0), coded surrogates (ED) and
    // values above 0x10FFFF (F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (byte(1) < low || byte(1) > high) Fail("ill-formed UTF-8");
    for (size_t i = 2; i < size; ++i)
      if (byte(i) < 0x80 || byte(i) > 0xBF) Fail("ill-formed UTF-8");
    return size;
  }

  JsonValue Value() {
    Space();
    JsonValue v;
    if (at >= s.size()) Fail("value missing");
    const char c = s[at];
    if (c == '{') {
      ++at;
      v.kind = JsonValue::Object;
      // The empty object is handled before the loop, because after a comma another key is
      // required: {"a":1,} fails at the closing brace.
      if (Take('}')) return v;
      do {
        Space();
        std::string key = Text();
        Expect(':');
        // A repeated key overwrites the earlier value, so the last one counts.
        v.members[key] = Value();
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++at;
      v.kind = JsonValue::Array;
      if (Take(']')) return v;
      do v.items.push_back(Value());
      while (Take(','));
      Expect(']');
    } else if (c == '"') {
      v.kind = JsonValue::String;
      v.text = Text();
    } else if (Word("true") || Word("false")) {
      v.kind = JsonValue::Bool;
      // Either word may have matched; the ending tells them apart, "ue" for true and "se" for
      // false.
      v.boolean = s[at - 1] == 'e' && s[at - 2] == 'u';
    } else if (Word("null")) {
      v.kind = JsonValue::Null;
    } else {
      char* end = nullptr;
      // strtod finds the end of the number itself. An end equal to the start means that nothing
      // was converted, which is also how [1,] fails at its bracket.
      v.number = std::strtod(s.c_str() + at, &end);
      if (end == s.c_str() + at) Fail("not a value");
      v.kind = JsonValue::Number;
      at = static_cast<size_t>(end - s.c_str());
    }
    return v;
  }
};

}  // namespace

const JsonValue& JsonValue::operator[](const std::string& key) const {
  auto it = members.find(key);
  // The iterator is read only after this check, and a missing key is not added as std::map's own
  // operator would do.
  if (kind != Object || it == members.end()) throw std::runtime_error("JSON: no member " + key);
  return it->second;
}

JsonValue ParseJson(const std::string& text) {
  Parser p{text};
  JsonValue v = p.Value();
  p.Space();
  // White space may follow the value but nothing else: "1 2" fails at offset 2.
  if (p.at != text.size()) p.Fail("text after the value");
  return v;
}
