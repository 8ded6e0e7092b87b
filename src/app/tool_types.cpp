/*
 * Reads the program's icon file into a list of lines, looks values up in that list, and rewrites
 * AmigaDOS patterns for the toolkit's file filter. Loading checks the size, reads the whole file
 * and hands the text to the parser, which fills a ProgramIcon. A value found by lookup points into
 * that icon's strings, so it holds only while the icon lives unchanged. The pattern rewriting
 * shares no state with the rest.
 */
#include "app/tool_types.h"

#include <algorithm>
#include <cstring>

#include "app/locations.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/utility.h"

namespace {

constexpr int64_t kLargestIcon = 64 * 1024;

// Characters with a meaning in the toolkit's filter syntax that AmigaDOS
// takes literally outside its own constructs.
bool NeedsEscape(char c) {
  return c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\' || c == ',' || c == '|';
}

void AppendLiteral(std::string& out, char c) {
  if (NeedsEscape(c)) out.push_back('\\');
  out.push_back(c);
}

// Index just past the item that an AmigaDOS "#" repeats: one character, a
// quoted character, a [class] or a (group).
size_t SkipItem(std::string_view p, size_t at) {
  if (at >= p.size()) return at;
  char c = p[at];
  if (c == '\'') return std::min(at + 2, p.size());
  if (c == '[') {
    size_t close = p.find(']', at + 1);
    return close == std::string_view::npos ? p.size() : close + 1;
  }
  if (c == '(') {
    int depth = 0;
    // Counts nested groups and steps over quoted characters, so in "(a')b)" the quoted bracket
    // does not end the group and the result is 6.
    for (size_t i = at; i < p.size(); ++i) {
      if (p[i] == '\'') {
        ++i;
        continue;
      }
      if (p[i] == '(') ++depth;
      if (p[i] == ')' && --depth == 0) return i + 1;
    }
    return p.size();
  }
  return at + 1;
}

}  // namespace

void ParseToolTypes(std::string_view text, ProgramIcon& icon) {
  icon.toolTypes.clear();
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) icon.toolTypes.emplace_back(line);
    // Must come before the removal below: npos + 1 wraps to 0, which would remove nothing and loop
    // for ever on a last line without "\n".
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::unique_ptr<ProgramIcon> LoadProgramIcon(const char* path) {
  FileHandle* file = Open(path, MODE_OLDFILE);
  if (file == nullptr) return nullptr;
  int64_t size = GetFileSize(file);
  if (size < 0 || size > kLargestIcon) {
    Close(file);
    return nullptr;
  }
  // The extra element keeps the request above zero for an empty file; parsing goes by size and
  // needs no terminator.
  VecPtr<char> data = AllocArray<char>(static_cast<size_t>(size) + 1);
  bool read = data && Read(file, data.get(), static_cast<int32_t>(size)) == static_cast<int32_t>(size);
  Close(file);
  if (!read) return nullptr;
  auto icon = std::make_unique<ProgramIcon>();
  icon->path = path;
  ParseToolTypes(std::string_view(data.get(), static_cast<size_t>(size)), *icon);
  return icon;
}

std::unique_ptr<ProgramIcon> LoadProgramIcon() {
  std::string path = FindProgramFile(kProgramIconName);
  return path.empty() ? nullptr : LoadProgramIcon(path.c_str());
}

const char* ToolTypeOr(const ProgramIcon* icon, const char* name, const char* fallback) {
  if (icon == nullptr) return fallback;
  const size_t length = std::strlen(name);
  for (const std::string& toolType : icon->toolTypes) {
    // Only a prefix is compared here, so "FILEDIR=x" passes for the name "FILE"; the two tests
    // below then reject it because "D" follows. The first match in file order wins.
    if (toolType.size() < length || Strnicmp(toolType.c_str(), name, static_cast<int32_t>(length)) != 0) continue;
    if (toolType.size() == length) return toolType.c_str() + length;  // a bare NAME: empty value
    if (toolType[length] == '=') return toolType.c_str() + length + 1;
  }
  return fallback;
}

std::string TranslatePattern(std::string_view p) {
  if (!p.empty() && p[0] == '~') return "*";
  std::string out;
  // Groups still open at the end are closed there, so "(a|b" gives "{a,b}".
  int depth = 0;  // open groups
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    switch (c) {
      case '#':
        out.push_back('*');  // "#?" exactly; any other repeat widens to "*"
        // One less, because the loop's ++i follows: in "#?.iso" SkipItem returns 2, i becomes 1,
        // and the next character handled is the dot.
        i = SkipItem(p, i + 1) - 1;
        break;
      case '\'':
        // The quoted character loses its AmigaDOS meaning, so "'?" gives "\?"; a quote at the very
        // end adds nothing.
        if (i + 1 < p.size()) AppendLiteral(out, p[++i]);
        break;
      case '%': break;  // matches the empty string
      case '(':
        ++depth;
        out.push_back('{');
        break;
      case ')':
        if (depth > 0) {
          --depth;
          out.push_back('}');
        } else {
          out.push_back(')');
        }
        break;
      case '|':
        if (depth > 0)
          out.push_back(',');
        else
          AppendLiteral(out, c);
        break;
      case '?':
        out.push_back('?');  // any one character in both
        break;
      case '[': {
        // A class reads the same in both syntaxes but for its negation.
        size_t close = p.find(']', i + 1);
        if (close == std::string_view::npos) {
          AppendLiteral(out, c);
          break;
        }
        std::string_view members = p.substr(i + 1, close - i - 1);
        out.push_back('[');
        if (!members.empty() && members[0] == '~') {
          out.push_back('^');
          members.remove_prefix(1);
        }
        out.append(members);
        out.push_back(']');
        i = close;
        break;
      }
      default: AppendLiteral(out, c);
    }
  }
  while (depth-- > 0) out.push_back('}');
  return out;
}
