#include "app/app_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/locations.h"

namespace {

// The variable's value buffer holds a full path with its NUL.
constexpr size_t kLongestPath = 2048;

// Creates each missing folder of path; the first one, the configuration
// directory itself, private to the user as the base directory rules ask.
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string folder = path.substr(0, at);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string AppPathsEntry() {
  std::string config = UserConfigHome();
  return config.empty() ? std::string() : config + "/AppPaths/Vellumix";
}

bool PublishProgramDirectory(const char* directory) {
  if (directory == nullptr || *directory == '\0') return false;
  const size_t length = std::strlen(directory);
  if (length >= kLongestPath) return false;
  const std::string entry = AppPathsEntry();
  if (entry.empty()) return false;
  const std::string folder = entry.substr(0, entry.rfind('/'));
  if (!MakeFolders(folder)) return false;

  // Write a new file beside the entry and rename it over the entry: the
  // rename replaces the old value in one step.
  std::string temporary = entry + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, directory, length) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), entry.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}
