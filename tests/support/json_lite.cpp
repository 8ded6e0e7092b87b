/*
 * Turns JSON text into a JsonValue tree by recursive descent. ParseJson runs one Parser, whose
 * position in the text is the state its methods share: Value looks at the next character, picks a
 * branch and calls itself for members and items, while Text reads strings and keys. A parse error
 * leaves as an exception carrying the offset reached, so no partial tree comes back.
 */
#include "support/json_lite.h"

#include <cstdlib>
#include <stdexcept>

namespace {

struct Parser {
  const std::string& s;
  size_t at = 0;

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
  // Needs a position inside the text, which Value has checked. Near the end compare sees a shorter
  // piece and reports a mismatch.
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
      char c = s[at++];
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at >= s.size()) Fail("cut escape");
      char e = s[at++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          // Four characters must be left before substr, or a cut escape would be read as a shorter
          // number.
          if (at + 4 > s.size()) Fail("cut \\u escape");
          const long code = std::strtol(s.substr(at, 4).c_str(), nullptr, 16);
          if (code >= 0x80) Fail("\\u escape beyond ASCII");
          out += static_cast<char>(code);
          at += 4;
          break;
        }
        default: Fail("unknown escape");
      }
    }
    if (at >= s.size()) Fail("unterminated string");
    ++at;
    return out;
  }

  JsonValue Value() {
    Space();
    JsonValue v;
    if (at >= s.size()) Fail("value missing");
    const char c = s[at];
    if (c == '{') {
      ++at;
      v.kind = JsonValue::Object;
      if (Take('}')) return v;
      do {
        Space();
        std::string key = Text();
        Expect(':');
        // A repeated key keeps its last value. After a comma Text insists on a quote, so {"a":1,}
        // is refused.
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
      // Both words end in e, so the letter before it decides: u in true, s in false.
      v.boolean = s[at - 1] == 'e' && s[at - 2] == 'u';
    } else if (Word("null")) {
      v.kind = JsonValue::Null;
    } else {
      char* end = nullptr;
      v.number = std::strtod(s.c_str() + at, &end);
      // strtod hands back its starting point when it could read no number, which is how the ] of
      // [1,] is caught.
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
  if (kind != Object || it == members.end()) throw std::runtime_error("JSON: no member " + key);
  return it->second;
}

JsonValue ParseJson(const std::string& text) {
  Parser p{text};
  JsonValue v = p.Value();
  p.Space();
  if (p.at != text.size()) p.Fail("text after the value");
  return v;
}
