// A small JSON reader for tests that parse the program's --json output
// back: objects, arrays, strings (UTF-8, with \uXXXX escapes and their
// surrogate pairs, given back as UTF-8), numbers, true, false and null.
// Throws std::runtime_error on anything malformed, a string that is not
// well-formed UTF-8 among it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // The member called key; throws when this is not an object holding it.
  const JsonValue& operator[](const std::string& key) const;
};

JsonValue ParseJson(const std::string& text);
