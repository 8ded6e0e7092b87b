// Mount: the chosen image mounted by the command line's `vellumix mount`,
// run as a program, so the daemon that serves the reads outlives the
// window, which needs no FUSE of its own; then where the ISO is shown is
// said in a requester, or the command's one line of failure in the error
// requester. A protected image's password is asked for as a conversion
// asks, and handed to the command on its standard input, never on its
// command line.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/fuse_support.h"

namespace gui {

namespace {

// What a run of `vellumix mount` said and how it ended.
struct MountRun {
  int status = -1;   // its exit status, or -1 when it could not be run
  std::string said;  // its standard error
};

void Sleep(long nanoseconds) {
  timespec pause{0, nanoseconds};
  nanosleep(&pause, nullptr);
}

// Runs program mount IMAGE, with the password on its standard input when
// one is given, and waits for it while the window stays alive: Stop (or
// closing the window) ends it with SIGTERM, which unmounts what it mounted.
MountRun RunMount(MainWindow& window, const std::string& program, const std::string& image,
                  const std::string* password) {
  MountRun run;
  int input[2], errors[2];
  if (pipe2(input, O_CLOEXEC) != 0) return run;
  if (pipe2(errors, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return run;
  }
  std::vector<std::string> words = {program, "mount", image};
  if (password != nullptr) words.insert(words.begin() + 2, {"--password-file", "-"});
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(input[0], STDIN_FILENO);
    dup2(quiet, STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(input[0]);
  close(errors[1]);
  if (child > 0 && password != nullptr) {
    const std::string line = *password + "\n";
    const ssize_t written = write(input[1], line.data(), line.size());
    (void)written;  // a command that reads nothing fails, and says why
  }
  close(input[1]);
  if (child < 0) {
    close(errors[0]);
    return run;
  }
  fcntl(errors[0], F_SETFL, O_NONBLOCK);
  bool stopped = false;
  int status = 0;
  for (;;) {
    char buffer[512];
    ssize_t got;
    while ((got = read(errors[0], buffer, sizeof buffer)) > 0) run.said.append(buffer, static_cast<size_t>(got));
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (!stopped && window.CheckStop()) {
      kill(child, SIGTERM);
      stopped = true;
    }
    Sleep(10'000'000);
  }
  char buffer[512];
  ssize_t got;
  while ((got = read(errors[0], buffer, sizeof buffer)) > 0) run.said.append(buffer, static_cast<size_t>(got));
  close(errors[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The command's failure as the error requester shows it: its first line,
// without the program's name before it, nor the "Error: " the requester
// puts before it itself.
std::string FailureOf(const MountRun& run) {
  std::string line = run.said.substr(0, run.said.find('\n'));
  const std::string name = "vellumix: ";
  if (line.rfind(name, 0) == 0) line.erase(0, name.size());
  const std::string header = std::string(": ") + GetBuiltinString(MSG_ERROR) + ": ";
  if (size_t at = line.find(header); at != std::string::npos) line.replace(at, header.size(), ": ");
  return line.empty() ? GetString(MSG_MOUNT_FAILED) : line;
}

// Where `vellumix mount IMAGE` shows the ISO: a folder beside the image,
// named as its ISO is without ".iso", holding the ISO's name.
std::string MountedFile(const std::string& image) {
  const std::string iso = JobOutputName(image.c_str(), "iso");
  const size_t slash = iso.rfind('/');
  const std::string name = slash == std::string::npos ? iso : iso.substr(slash + 1);
  return iso.substr(0, iso.size() - std::min<size_t>(4, iso.size())) + "/" + name;
}

}  // namespace

std::string MountProgram() {
  // Beside this program first (the build folder, an install's bin), then
  // on PATH.
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string beside(self, static_cast<size_t>(length));
    beside = beside.substr(0, beside.rfind('/') + 1) + "vellumix";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return FindOnPath("vellumix");
}

bool MountAvailable() { return FuseUnavailableReason().empty() && !MountProgram().empty(); }

void CommandMount(MainWindow& window) {
  const std::string path = window.controls.path;
  const std::string program = MountProgram();
  if (path.empty() || program.empty()) {
    DisplayBeep(window);
    ShowError(window, 1, GetString(path.empty() ? MSG_NO_FILE : MSG_MOUNT_FAILED));
    return;
  }
  SetBusy(window, true);
  MountRun run = RunMount(window, program, path, nullptr);
  // A protected image: asked for its password, and mounted again with it.
  if (run.status == 1 && run.said.find(GetBuiltinString(MSG_PASSWORD_REQUIRED)) != std::string::npos) {
    std::string password;
    if (AskPassword(window, password)) run = RunMount(window, program, path, &password);
    std::fill(password.begin(), password.end(), '\0');
  }
  SetBusy(window, false);
  if (run.status == 0) {
    ShowMounted(window, MountedFile(path));
    return;
  }
  if (run.status == 128 + SIGTERM) return;  // stopped: nothing to say
  DisplayBeep(window);
  ClearReason();  // the command said it all; no earlier job's reason with it
  const std::string failure = FailureOf(run);
  ShowError(window, 1, failure.c_str());
}

}  // namespace gui
