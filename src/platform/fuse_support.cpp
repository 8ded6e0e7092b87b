/*
 * Tells whether a mount could work by opening the device and looking for the helper program.
 * FuseUnavailableReason reports the first obstacle it meets, and asks FindOnPath for the helper
 * only when the effective user is not root.
 */
#include "platform/fuse_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The test is <= so that an empty last entry counts: with "/bin:" start becomes 5, the length of
  // the list, and the current folder is still tried.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    // An empty entry is the current folder.
    std::string candidate = end > start ? folders.substr(start, end - start) : std::string(".");
    candidate += '/';
    candidate += program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

std::string FuseUnavailableReason() {
  const char* device = std::getenv("VELLUMIX_TEST_FUSE_DEVICE");
  if (device == nullptr || *device == '\0') device = "/dev/fuse";
  const int fd = ::open(device, O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string(device) + ": " + std::strerror(errno);
  ::close(fd);
  // Root mounts by itself; anyone else through the set-user-id helper.
  if (::geteuid() != 0 && FindOnPath("fusermount3").empty()) return "fusermount3 is not installed";
  return std::string();
}
