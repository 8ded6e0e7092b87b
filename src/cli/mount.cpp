// vellumix mount IMAGE [DIR] and vellumix umount DIR: an image shown as
// one read-only file, NAME.iso, through FUSE, its bytes read on demand from
// the image's view (engine/view.h), never written anywhere. The view checks
// every block a read covers as the conversion checks it; a read it refuses
// is EIO for the reading program, and said once in the daemon's log.
#define FUSE_USE_VERSION 314

#include "cli/mount.h"

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_shell.h"
#include "cli/help.h"
#include "cli/names.h"
#include "cli/password.h"
#include "cli/read_ahead_pool.h"
#include "core/format_table.h"
#include "core/messages.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/arguments.h"
#include "platform/dos.h"
#include "platform/fuse_support.h"
#include "platform/libraries.h"
#include "platform/paths.h"

namespace {

constexpr int kExitFailed = 1;

struct MountSettings {
  std::string image, folder, cache = "64M", format, password, passwordFile;
  bool foreground = false;
};

// What the daemon serves: the view, the file's name and the log.
struct Mounted {
  ImageViewPtr view;
  std::string image;     // as the user named it, for the log
  std::string fileName;  // NAME.iso
  std::string path;      // "/" + fileName, as FUSE names it
  struct timespec when {};
  bool foreground = false;
  uint64_t cacheBytes = 0;  // of the view's decoded blocks (--cache)
  ReadAheadPool readAhead;
  // Each open file's reads as read-ahead follows them, owned here: a
  // daemon ended while a file is open (its release never comes) frees them.
  std::mutex streamsLock;
  std::map<ReadStream*, std::unique_ptr<ReadStream>> streams;
  // The faults already logged, by their line: a program that retries a
  // failed read (the kernel does, page by page) is said once. Bounded, as a
  // badly damaged image has a fault per block.
  std::mutex logLock;
  std::set<std::string> logged;
  bool logFull = false;
};

Mounted& Served() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }

// "FILE: MESSAGE: REASON", as a failed conversion says it.
std::string FaultLine(const std::string& image, const ViewFault& fault) {
  const std::string& file = !fault.reason.file.empty() ? fault.reason.file : image;
  std::string line = Quoted(file) + ": ";
  const char* message = fault.messageId != 0 ? GetString(fault.messageId) : nullptr;
  if (message != nullptr && *message != '\0') line += message;
  if (fault.reason.Set()) {
    if (message != nullptr && *message != '\0') line += ": ";
    line += fault.reason.text;
  } else if (message == nullptr || *message == '\0') {
    char text[256];
    Fault(fault.code, GetString(MSG_ERROR), text, sizeof text);
    line += text;
  }
  return line;
}

void LogFault(Mounted& m, uint64_t offset, size_t length, const ViewFault& fault) {
  constexpr size_t kMaxLogged = 256;
  const std::string line = FaultLine(m.image, fault);
  {
    std::lock_guard<std::mutex> hold(m.logLock);
    if (m.logged.count(line) != 0) return;
    if (m.logged.size() >= kMaxLogged) {
      if (m.logFull) return;
      m.logFull = true;
    } else {
      m.logged.insert(line);
    }
  }
  char where[96];
  std::snprintf(where, sizeof where, " (a read of %zu bytes at byte %llu failed with EIO)", length,
                static_cast<unsigned long long>(offset));
  const std::string said =
      m.logFull ? "vellumix: more reads failed; no more of them are logged" : "vellumix: " + line + where;
  if (m.foreground)
    std::fprintf(stderr, "%s\n", said.c_str());
  else
    syslog(LOG_ERR, "%s", said.c_str());
}

// ---- The file system: a root folder holding the one file ----

void* Init(struct fuse_conn_info* /*connection*/, struct fuse_config* config) {
  // The image does not change while it is mounted: the kernel may keep
  // what it read, and its names, as long as it likes.
  config->kernel_cache = 1;
  config->entry_timeout = 3600;
  config->attr_timeout = 3600;
  config->negative_timeout = 3600;
  Mounted& m = Served();
  // The workers start here, in the daemon (after the fork that puts it in
  // the background, which keeps no threads).
  m.readAhead.Start(*m.view, m.cacheBytes);
  return &m;
}

void Destroy(void* data) { static_cast<Mounted*>(data)->readAhead.Stop(); }

int GetAttributes(const char* path, struct stat* st, struct fuse_file_info* /*file*/) {
  Mounted& m = Served();
  *st = {};
  st->st_uid = ::getuid();
  st->st_gid = ::getgid();
  st->st_atim = st->st_mtim = st->st_ctim = m.when;
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (m.path != path) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(m.view->Size());
  st->st_blksize = 65536;
  st->st_blocks = static_cast<blkcnt_t>((m.view->Size() + 511) / 512);
  return 0;
}

int ReadFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t /*offset*/, struct fuse_file_info* /*file*/,
               enum fuse_readdir_flags /*flags*/) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  Mounted& m = Served();
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, m.fileName.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int OpenFile(const char* path, struct fuse_file_info* file) {
  Mounted& m = Served();
  if (m.path != path) return -ENOENT;
  if ((file->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  file->keep_cache = 1;
  auto stream = std::make_unique<ReadStream>();
  file->fh = reinterpret_cast<uint64_t>(stream.get());
  std::lock_guard<std::mutex> hold(m.streamsLock);
  m.streams.emplace(stream.get(), std::move(stream));
  return 0;
}

int Release(const char* /*path*/, struct fuse_file_info* file) {
  Mounted& m = Served();
  std::lock_guard<std::mutex> hold(m.streamsLock);
  m.streams.erase(reinterpret_cast<ReadStream*>(file->fh));
  file->fh = 0;
  return 0;
}

int ReadFile(const char* /*path*/, char* buffer, size_t size, off_t offset, struct fuse_file_info* file) {
  Mounted& m = Served();
  if (offset < 0) return -EINVAL;
  ViewFault fault;
  const auto at = static_cast<uint64_t>(offset);
  const int64_t got = m.view->ReadAt(at, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer), size), fault);
  if (got < 0) {
    LogFault(m, at, size, fault);
    return -EIO;
  }
  if (file->fh != 0) m.readAhead.Follow(*reinterpret_cast<ReadStream*>(file->fh), at, static_cast<uint64_t>(got));
  return static_cast<int>(got);
}

int FolderStatus(const char* /*path*/, struct statvfs* st) {
  Mounted& m = Served();
  *st = {};
  st->f_bsize = st->f_frsize = 2048;
  st->f_blocks = (m.view->Size() + 2047) / 2048;
  st->f_files = 2;
  st->f_namemax = 255;
  st->f_flag = ST_RDONLY;
  return 0;
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttributes;
  ops.open = OpenFile;
  ops.read = ReadFile;
  ops.statfs = FolderStatus;
  ops.release = Release;
  ops.readdir = ReadFolder;
  ops.init = Init;
  ops.destroy = Destroy;
  return ops;
}

// ---- The command ----

// A byte count with an optional K, M or G (powers of 1024; "KiB", "MB" and
// the like said the same); false for anything else or past 64 bits.
bool ParseSize(const std::string& text, uint64_t& bytes) {
  size_t i = 0;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++i;
  }
  if (i == 0) return false;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  unsigned shift = 0;
  if (!unit.empty()) {
    const char* units = "KMGT";
    const char* found = std::strchr(units, unit[0]);
    if (found == nullptr) return false;
    shift = 10 * static_cast<unsigned>(found - units + 1);
    const std::string rest = unit.substr(1);
    if (!rest.empty() && rest != "B" && rest != "IB") return false;
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

std::string Absolute(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof here) == nullptr) return name;
  return std::string(here) + "/" + name;
}

bool IsFolder(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the image's view as the conversion opens its image: the same
// options, and the password asked on the terminal when it is needed and
// none was given.
int32_t OpenView(const MountSettings& s, uint64_t cacheBytes, ImageViewPtr& view) {
  CliShell shell;
  shell.imageName = s.image;
  JobOptions options = JobState.options;
  options.format = s.format;
  options.password = s.password;
  options.viewCache = cacheBytes;
  int32_t rc = OpenImageView(s.image.c_str(), options, view);
  if (rc != 0 && JobState.errorMessageId == MSG_PASSWORD_REQUIRED && shell.AskPassword(options.password))
    rc = OpenImageView(s.image.c_str(), options, view);
  Wipe(options.password);
  if (rc != 0) std::fprintf(stderr, "vellumix: %s\n", shell.FailureLine(rc).c_str());
  return rc;
}

int CannotMount(const std::string& why) {
  std::fprintf(stderr, "vellumix: cannot mount: %s\n", why.c_str());
  return kExitFailed;
}

// Serves m on folder until it is unmounted or a signal ends the daemon.
int Serve(Mounted& m, const std::string& folder, bool foreground, bool createdFolder) {
  // The file system's name in the mount table, without the commas that
  // separate the options.
  std::string source = m.image;
  for (char& c : source)
    if (c == ',' || c == '\\') c = '_';
  const std::string options = "ro,default_permissions,subtype=vellumix,fsname=" + source;
  std::vector<std::string> words = {"vellumix", "-o", options};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = Operations();
  fuse* f = fuse_new(&args, &ops, sizeof ops, &m);
  fuse_opt_free_args(&args);
  auto removeFolder = [&] {
    if (createdFolder) ::rmdir(folder.c_str());
  };
  if (f == nullptr) {
    removeFolder();
    return CannotMount("FUSE refused its options");
  }
  if (fuse_mount(f, folder.c_str()) != 0) {
    fuse_destroy(f);
    removeFolder();
    return CannotMount(Quoted(folder) + ": FUSE could not mount it (see the line above)");
  }
  fuse_session* session = fuse_get_session(f);
  std::printf("vellumix: %s is mounted as %s\n", Quoted(m.image).c_str(), Quoted(folder + "/" + m.fileName).c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // In the background: the command returns once the daemon runs, with the
  // folder already mounted (the kernel holds the first reads until the
  // daemon answers them).
  if (!foreground) openlog("vellumix", LOG_PID, LOG_DAEMON);
  fuse_daemonize(foreground ? 1 : 0);
  int rc = fuse_set_signal_handlers(session);
  if (rc == 0) {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 16);
    rc = fuse_loop_mt(f, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(session);
  }
  fuse_unmount(f);
  fuse_destroy(f);
  removeFolder();
  // A signal or an unmount is the way a mount ends: a success.
  return rc < 0 ? kExitFailed : 0;
}

int Mount(const MountSettings& s) {
  // The daemon holds no file it was handed but the three standard ones,
  // which it puts on /dev/null once in the background: a terminal or a
  // pipe left open beyond them (a shell's, a test's) would never see its
  // end while the image is mounted. The password file has been read.
  ::close_range(3, ~0u, 0);
  const std::string why = FuseUnavailableReason();
  if (!why.empty()) return CannotMount("FUSE is not available here (" + why + ")");
  // A folder named that cannot be mounted on is said before the image is
  // opened (and a password asked for nothing).
  if (!s.folder.empty() && !IsFolder(s.folder))
    return CannotMount(Quoted(s.folder) + ": " +
                       (NameExists(s.folder.c_str()) ? "not a folder" : std::strerror(ENOENT)));
  OpenOptionalLibraries();
  JobState.options.format = s.format;  // for the ISO's name, too

  Mounted m;
  m.image = s.image;
  m.foreground = s.foreground;
  m.cacheBytes = kDefaultViewCache;
  ParseSize(s.cache, m.cacheBytes);  // checked when the command line was read
  if (OpenView(s, m.cacheBytes, m.view) != 0) return kExitFailed;

  std::string iso = JobOutputName(s.image.c_str(), "iso");
  const size_t slash = iso.rfind('/');
  m.fileName = slash == std::string::npos ? iso : iso.substr(slash + 1);
  m.path = "/" + m.fileName;
  struct stat st {};
  if (::stat(s.image.c_str(), &st) == 0) m.when = st.st_mtim;

  // With no folder named: a new one beside the image, named as its ISO is
  // without ".iso", made here and removed again once unmounted.
  std::string folder = s.folder;
  bool created = false;
  if (folder.empty()) {
    const std::string stem = m.fileName.size() > 4 ? m.fileName.substr(0, m.fileName.size() - 4) : m.fileName;
    folder = FolderOf(s.image) + stem;
    if (Absolute(folder) == Absolute(s.image))
      return CannotMount(Quoted(s.image) + " has no extension to name a folder after: name the folder to mount on");
    if (!IsFolder(folder)) {
      if (::mkdir(folder.c_str(), 0755) != 0) return CannotMount(Quoted(folder) + ": " + std::strerror(errno));
      created = true;
    }
  }
  // The daemon works from "/": every name it keeps is whole.
  folder = Absolute(folder);
  return Serve(m, folder, s.foreground, created);
}

// Runs program with args and waits for it: its exit status, or -1 when it
// could not be started.
int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> argv;
    std::vector<std::string> words = args;
    words.insert(words.begin(), program);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Unmount(const std::string& folder) {
  // Root unmounts by itself; anyone else through the helper, which checks
  // that the mount is theirs.
  if (::geteuid() == 0) {
    if (::umount2(folder.c_str(), 0) == 0) return 0;
    return CannotMount(Quoted(folder) + ": cannot unmount: " + std::strerror(errno));
  }
  const std::string helper = FindOnPath("fusermount3");
  if (helper.empty()) return CannotMount("FUSE is not available here (fusermount3 is not installed)");
  const int rc = RunProgram(helper, {"-u", folder});
  return rc == 0 ? 0 : kExitFailed;
}

}  // namespace

int RunMountCommand(int argc, char** argv) {
  const bool unmount = std::strcmp(argv[1], "umount") == 0;
  CLI::App app{unmount ? "Unmounts a folder that vellumix mount mounted an image on."
                       : "Shows an image as one read-only file, NAME.iso, in DIR (by default a new folder beside the "
                         "image, named after it), read on demand without converting it.",
               std::string("vellumix ") + argv[1]};
  MountSettings s;
  std::string environmentPassword = TakePasswordFromEnvironment();
  CLI::Option* passwordFileOption = nullptr;
  CLI::Option* passwordOption = nullptr;
  if (unmount) {
    app.add_option("DIR", s.folder, "The folder the image is mounted on")->required();
  } else {
    app.add_option("IMAGE", s.image, "The image to mount")->required();
    app.add_option("DIR", s.folder, "The folder to show NAME.iso in (it must exist)");
    app.add_flag("-f,--foreground", s.foreground, "Stay in the foreground; the log goes to stderr");
    app.add_option("--cache", s.cache, "Bytes of decoded blocks kept for reads (K, M, G: powers of 1024; default 64M)")
        ->check([](const std::string& text) {
          uint64_t bytes = 0;
          return ParseSize(text, bytes) ? std::string() : std::string("not a size (say 64M): ") + text;
        })
        ->type_name("SIZE");
    app.add_option("--format", s.format, "Read the image as this format (an extension), whatever its name");
    passwordOption = app.add_option("--password", s.password, "The password of a protected DAA image");
    passwordFileOption = app.add_option("--password-file", s.passwordFile,
                                        "Read that password from the first line of FILE (-: standard input)")
                             ->type_name("FILE");
    passwordOption->excludes(passwordFileOption);
  }
  try {
    app.parse(argc - 1, argv + 1);
    WipeOptionValues(argc, argv, "--password");
    if (passwordFileOption != nullptr && passwordFileOption->count() > 0)
      s.password = ReadPasswordFile(s.passwordFile);
    else if (passwordOption != nullptr && passwordOption->count() == 0)
      s.password.swap(environmentPassword);
    if (!s.format.empty() && FindFormat(s.format.c_str()) == nullptr)
      throw CLI::ValidationError("--format", "unknown format: " + s.format);
  } catch (const CLI::CallForHelp&) {
    std::fputs(MountHelpText(unmount).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    WipeOptionValues(argc, argv, "--password");
    return UsageError(ParseErrorText(e), unmount ? "vellumix umount" : "vellumix mount");
  }
  Wipe(environmentPassword);
  return unmount ? Unmount(s.folder) : Mount(s);
}

bool IsMountCommand(int argc, char** argv) {
  return argc > 1 && (std::strcmp(argv[1], "mount") == 0 || std::strcmp(argv[1], "umount") == 0);
}
