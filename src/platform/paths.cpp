// Names inside a folder, found as a descriptor or a segment's neighbour
// writes them: see paths.h.
#include "platform/paths.h"

#include <dirent.h>

#include <cstring>
#include <vector>

#include "platform/dos.h"
#include "platform/utility.h"

std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string StemOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

namespace {

// The entry of folder called part: the one spelled so, else the first (in
// byte order, so the choice does not depend on the directory's order) equal
// to it without regard to case.
int32_t FindEntry(const std::string& folder, const std::string& part, std::string& found) {
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return ERROR_OBJECT_NOT_FOUND;
  std::string best;
  bool exact = false;
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, part.c_str()) == 0) {
      exact = true;
      break;
    }
    if (Stricmp(name, part.c_str()) == 0 && (best.empty() || std::strcmp(name, best.c_str()) < 0)) best = name;
  }
  closedir(dir);
  if (exact) best = part;
  if (best.empty()) return ERROR_OBJECT_NOT_FOUND;
  found = best;
  return 0;
}

}  // namespace

int32_t ResolveInFolder(const std::string& folder, std::string_view inside, std::string& resolved) {
  if (inside.empty() || inside.front() == '/' || inside.front() == '\\') return ERROR_OBJECT_WRONG_TYPE;
  if (inside.size() >= 2 && inside[1] == ':') return ERROR_OBJECT_WRONG_TYPE;  // a drive letter
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= inside.size()) {
    size_t end = inside.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = inside.size();
    std::string part(inside.substr(start, end - start));
    if (part.empty() || part == "." || part == "..") return ERROR_OBJECT_WRONG_TYPE;
    parts.push_back(part);
    start = end + 1;
  }
  std::string path = folder;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string found;
    if (int32_t rc = FindEntry(path, parts[i], found)) return rc;
    path += found;
    if (i + 1 < parts.size()) path += '/';
  }
  resolved = path;
  return 0;
}
