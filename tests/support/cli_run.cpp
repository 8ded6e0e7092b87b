/*
 * Runs the program under test as a child process and collects its exit status and output. Start
 * sends the output to files, and Finish, given the same paths, waits for the child and reads them
 * back. RunOnTerminal does the whole run on a pseudo-terminal instead, typing answers as prompts
 * appear.
 */
#include "support/cli_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

// execv does not search PATH, so the fallback name is looked up in the current directory.
std::string Binary() {
  const char* bin = std::getenv("VELLUMIX_BIN");
  return bin != nullptr ? bin : "vellumix";
}

// A file that cannot be opened reads as empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

[[noreturn]] void Exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string bin = Binary();
  argv.push_back(bin.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(bin.c_str(), argv.data());
  // Ends the child with the shell's status for a command that could not be run, skipping the exit
  // handlers inherited from the parent.
  _exit(127);
}

// Death by signal maps to 128 plus its number, so SIGKILL gives 137.
int ExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& err, rlim_t fileSizeLimit,
            const std::string& input) {
  pid_t pid = fork();
  if (pid == 0) {
    if (fileSizeLimit != RLIM_INFINITY) {
      // An ignored signal stays ignored across exec, so a write past the limit fails with EFBIG
      // instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{fileSizeLimit, fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    dup2(open(input.c_str(), O_RDONLY), 0);
    dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    Exec(args);
  }
  return pid;
}

CliRun Finish(pid_t pid, const std::string& out, const std::string& err) {
  int status = 0;
  waitpid(pid, &status, 0);
  CliRun r;
  r.status = ExitStatus(status);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

CliRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& input, bool echo,
                     const std::function<void(pid_t)>& atQuestion, unsigned short columns) {
  CliRun r{-1, "", ""};
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
  const std::string slaveName = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a terminal can take the slave as its controlling one.
    setsid();
    int slave = open(slaveName.c_str(), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    termios mode{};
    tcgetattr(slave, &mode);
    // Typed answers stay out of the transcript, unless the echo is wanted
    // to show that the program itself turns it off.
    if (!echo) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &mode);
    if (columns != 0) {
      const winsize size{24, columns, 0, 0};
      ioctl(slave, TIOCSWINSZ, &size);
    }
    for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
    close(master);
    Exec(args);
  }
  // Each answer is typed once the program has shown a question ("[y/N] ",
  // or a password prompt) since the last one, so it is read by the
  // question it belongs to.
  size_t answered = 0;
  // Where the search resumes in the whole transcript, so a prompt split over two reads is still
  // found, and found once.
  size_t asked = 0;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    int ready = poll(&p, 1, 20000);
    if (ready <= 0) break;  // a hang ends the run; the status then tells
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has closed the terminal
    r.out.append(buffer, static_cast<size_t>(n));
    for (;;) {
      const size_t question = r.out.find("[y/N] ", asked);
      const size_t password = r.out.find("password: ", asked);
      // npos is the largest value, so the minimum is the earlier prompt that was found.
      const size_t at = std::min(question, password);
      if (at == std::string::npos) break;
      asked = at + (at == question ? 6 : 10);
      if (atQuestion) atQuestion(pid);
      // With the answers used up, later questions still reach atQuestion.
      if (answered >= input.size()) continue;
      const std::string line = input[answered++] + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
    }
  }
  int status = 0;
  // A child still running is killed and reaped, so none outlives the call.
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  r.status = ExitStatus(status);
  return r;
}
