#include "cli/cli_shell.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "cli/names.h"
#include "core/format_table.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"

namespace {

// The signal that asked the job to stop: SIGINT from Ctrl-C, or SIGTERM or
// SIGHUP from a system ending the program; 0 while none came.
volatile sig_atomic_t interrupted = 0;

// What VELLUMIX_TEST_RAISE_AT_CLEANUP asks: this signal raised as the job
// cleans up after itself, to show a second one then still removes the
// temporary file; 0 for none.
int cleanupSignal = 0;

void OnInterrupt(int signo) {
  if (interrupted) {
    // The second signal ends the program at once, though not before the
    // temporary output is gone: nothing incomplete stays behind.
    RemoveTemporaryFiles();
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    return;
  }
  interrupted = signo;
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t SizeOf(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : 0;
}

void FormatDuration(char* out, size_t size, double seconds) {
  if (seconds < 0 || seconds > 359999) {
    std::snprintf(out, size, "--:--");
    return;
  }
  long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600)
    std::snprintf(out, size, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(out, size, "%ld:%02ld", s / 60, s % 60);
}

}  // namespace

void InstallInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

bool StopRequested() { return interrupted != 0; }

void RaiseAtCleanup(int signo) { cleanupSignal = signo; }

int StopSignal() { return interrupted; }

void CliShell::StartPhase(const std::string& file) {
  phaseBytes = SizeOf(file);
  phaseStart = Now();
  lastDraw = 0;
}

void CliShell::SetBusy(bool busy) {
  if (busy) {
    if (busyCount++ != 0) return;
    showProgress = !quiet && isatty(STDERR_FILENO);
    lastLevel = 0;
    StartPhase(imageName);
  } else {
    if (--busyCount != 0) return;
    ClearProgressLine();
  }
}

void CliShell::ClearProgressLine() {
  if (!lineShown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  lineShown = false;
}

void CliShell::UpdateProgress(int32_t level, int32_t max) {
  if (!showProgress || max <= 0) return;
  // A gauge that starts over is the next pass: the compression of the ISO.
  if (level < lastLevel) StartPhase(JobOutputName(imageName.c_str(), "iso"));
  lastLevel = level;
  double now = Now();
  if (now - lastDraw < 0.1 && level < max) return;
  lastDraw = now;

  double fraction = static_cast<double>(level) / max;
  if (fraction > 1) fraction = 1;
  double elapsed = now - phaseStart;
  double rate = elapsed > 0 ? fraction * static_cast<double>(phaseBytes) / elapsed : 0;
  char left[32];
  FormatDuration(left, sizeof left, fraction > 0 ? elapsed * (1 - fraction) / fraction : -1);

  constexpr int kWidth = 30;
  char bar[kWidth + 1];
  int filled = static_cast<int>(fraction * kWidth);
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r[%s] %3d%%  %7.1f MB/s  %s left\033[K", bar, static_cast<int>(fraction * 100), rate / 1e6,
               left);
  std::fflush(stderr);
  lineShown = true;
}

bool CliShell::CheckStop() { return interrupted != 0; }

namespace {

// How a hint names a format, by its extension: as the format's row says.
const char* FormatDescription(const char* extension) {
  const FormatEntry* row = FindFormat(extension);
  return row != nullptr && row->looksLike != nullptr ? row->looksLike : "another format";
}

// Reads a yes or no from the terminal after prompt; No on anything else.
bool AskTerminal(const std::string& prompt) {
  std::fprintf(stderr, "%s [y/N] ", prompt.c_str());
  std::fflush(stderr);
  char line[16];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return false;
  return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace

std::string CliShell::ErrorText(int32_t code, const char* message) const {
  const char* header = GetString(MSG_ERROR);
  if (message == nullptr && JobState.errorMessageId != 0) message = GetString(JobState.errorMessageId);
  const JobReason& reason = JobState.reason;
  char text[512];
  if (reason.Set() && message != nullptr)
    std::snprintf(text, sizeof text, "%s", message);  // the reason follows it
  else if (reason.Set())
    text[0] = '\0';  // the reason says it all, in place of a bare fault text
  else if (message != nullptr)
    std::snprintf(text, sizeof text, "%s: %s", header, message);
  else
    Fault(code, header, text, sizeof text);
  std::string line = text;
  // The older reason of a message id alone, where no sentence says more.
  if (JobState.reasonMessageId != 0 && !reason.Set()) {
    line += line.empty() ? "(" : " (";
    line += GetString(JobState.reasonMessageId);
    line += ")";
  }
  if (reason.Set()) line += (line.empty() ? "" : ": ") + std::string(reason.text);
  if (JobState.looksLike != nullptr) {
    line += " (it looks like ";
    line += FormatDescription(JobState.looksLike);
    line += ": try --format ";
    line += JobState.looksLike;
    line += ")";
  }
  return line;
}

std::string CliShell::FailureLine(int32_t code, const char* message) const {
  const JobReason& reason = JobState.reason;
  const std::string& file = reason.Set() && !reason.file.empty() ? reason.file : imageName;
  return Quoted(file) + ": " + ErrorText(code, message);
}

void CliShell::ShowError(int32_t code, const char* message) {
  if (code == 0) return;
  ClearProgressLine();
  std::fprintf(stderr, "vellumix: %s\n", FailureLine(code, message).c_str());
}

bool CliShell::AskYesNo(int32_t /*messageId*/) {
  // The one question is whether to delete a partial output, and the answer
  // is no longer asked for: a stop (Ctrl-C, SIGTERM, SIGHUP) deletes it,
  // as the Unix compressors do, and so does a failure unless --keep-partial
  // keeps it (under NAME.partial, never its final name, where it would
  // look complete).
  if (cleanupSignal != 0) std::raise(cleanupSignal);
  if (interrupted) return true;
  if (answer == Answer::No) return false;
  if (answer == Answer::Ask) partialDeleted = true;
  return true;
}

bool CliShell::AskOverwrite(const std::string& file) {
  if (!isatty(STDIN_FILENO)) return false;
  ClearProgressLine();
  return AskTerminal("vellumix: overwrite " + Quoted(file) + "?");
}

bool CliShell::AskPassword(std::string& password) {
  if (!isatty(STDIN_FILENO)) return false;
  ClearProgressLine();
  // The typed text is not echoed: the terminal's echo is off while it is
  // read, and back as it was afterwards. It goes off before the prompt
  // shows, dropping what was typed before anything was asked; a password
  // typed as soon as the prompt shows is then neither echoed nor dropped.
  termios mode{};
  const bool restore = tcgetattr(STDIN_FILENO, &mode) == 0;
  if (restore) {
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fprintf(stderr, "vellumix: %s: password: ", Quoted(imageName).c_str());
  std::fflush(stderr);
  char line[1024];
  const bool got = std::fgets(line, sizeof line, stdin) != nullptr;
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  std::fputc('\n', stderr);
  if (got) {
    line[std::strcspn(line, "\r\n")] = '\0';
    password = line;
  }
  // No copy of it stays behind in the buffer.
  std::memset(line, 0, sizeof line);
  return got;
}

void CliShell::DisplayBeep() {
  if (!quiet && isatty(STDERR_FILENO)) std::fputc('\a', stderr);
}
