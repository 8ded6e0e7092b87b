/*
 * Turns dropped text into local file names. ParseDropList takes it line by line, keeps absolute
 * paths as they are and passes other lines to FileUriPath, which checks scheme and host and has
 * PercentDecode undo the escapes. A line that fails a step is skipped without ending the list.
 */
#include "app/drop_list.h"

#include <limits.h>
#include <unistd.h>

#include "platform/utility.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsThisMachine(std::string_view host) {
  if (host.empty() || host == "localhost") return true;
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is held back, so name is terminated even if the
  // host name is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  return host == name;
}

// The local path a "file:" URI names, or false. The forms are
// file:///path, file://host/path and file:/path.
bool FileUriPath(std::string_view uri, std::string& path) {
  // The size test comes first because a string_view need not be NUL-terminated.
  if (uri.size() < 5 || Strnicmp(uri.data(), "file:", 5) != 0) return false;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !IsThisMachine(rest.substr(0, slash))) return false;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest[0] != '/') return false;
  // A query or fragment is no part of a file name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoding comes after the cut, so an escaped "%3F" or "%23" stays in the name as "?" or "#".
  return PercentDecode(rest, path);
}

}  // namespace

bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    int high = -1, low = -1;
    // An escape needs two more characters: "%4" at the end is copied as it stands, while "%20"
    // becomes 2 << 4 | 0, a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      high = HexValue(text[i + 1]);
      low = HexValue(text[i + 2]);
    }
    if (high < 0 || low < 0) {
      out.push_back(text[i]);
      continue;
    }
    char c = static_cast<char>(high << 4 | low);
    // out may already hold part of the name here, so a caller must not use it after false.
    if (c == '\0') return false;
    out.push_back(c);
    i += 2;
  }
  return true;
}

std::vector<std::string> ParseDropList(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line.find('\0') != std::string_view::npos) continue;
    std::string path;
    if (line[0] == '/')
      path.assign(line);
    else if (!FileUriPath(line, path))
      continue;
    names.push_back(std::move(path));
  }
  return names;
}
