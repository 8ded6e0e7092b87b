#include "cli/cli_shell.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/names.h"
#include "core/format_table.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/utility.h"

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
    // An image with a converter and a compressed output goes through two
    // passes: the ISO's, then the compression of it.
    const FormatEntry* row = JobFormat(imageName.c_str());
    const bool converts = row != nullptr && row->convert != nullptr;
    const bool compresses = outputChoice == OUTPUT_CSO && !JobState.options.checkOnly;
    passes = converts && compresses ? 2 : 1;
    pass = 1;
    passLabel = JobState.options.checkOnly ? "checking" : converts ? "reading" : compresses ? "compressing" : "copying";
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

namespace {

// A rate or a time left is said only once this much of a pass went by: an
// interval near zero makes any rate absurd.
constexpr double kRateAfterSeconds = 0.5;

// The columns of the terminal standard error shows on, measured at each
// redraw so that a resized window is followed; 80 when it cannot say.
int TerminalColumns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The columns a character takes on a terminal: two for the wide ones of
// the East Asian scripts and the emoji, one for any other (a combining
// mark counted as one errs on the short side). The line's own words are
// ASCII, and a name is shown Quoted: well-formed UTF-8.
size_t CharacterColumns(uint32_t code) {
  static const struct {
    uint32_t first, last;
  } kWide[] = {{0x1100, 0x115F}, {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
               {0xA000, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},
               {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  for (const auto& range : kWide)
    if (code >= range.first && code <= range.last) return 2;
  return 1;
}

// The character at text[at]: its bytes (1 for a byte of no character) and,
// in columns, its width.
size_t CharacterAt(const std::string& text, size_t at, size_t& columns) {
  uint32_t code = 0;
  const size_t size = Utf8Sequence(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, code);
  columns = size == 0 ? 1 : CharacterColumns(code);
  return size == 0 ? 1 : size;
}

size_t Columns(const std::string& text) {
  size_t total = 0;
  for (size_t at = 0, columns = 0; at < text.size(); total += columns) at += CharacterAt(text, at, columns);
  return total;
}

// text in at most columns columns: its end kept, the start replaced by
// "...", as the end of a file name tells it apart from its neighbours.
std::string ShortenedStart(const std::string& text, size_t columns) {
  if (Columns(text) <= columns) return text;
  if (columns <= 3) return std::string(columns, '.');
  // Where each character starts, and its width.
  std::vector<std::pair<size_t, size_t>> characters;
  for (size_t at = 0, width = 0; at < text.size();) {
    const size_t size = CharacterAt(text, at, width);
    characters.emplace_back(at, width);
    at += size;
  }
  size_t from = text.size(), kept = 0;
  for (auto it = characters.rbegin(); it != characters.rend() && kept + it->second <= columns - 3; ++it) {
    kept += it->second;
    from = it->first;
  }
  return "..." + text.substr(from);
}

// text cut to at most columns columns, at a character's start.
std::string Cut(const std::string& text, size_t columns) {
  size_t at = 0, used = 0;
  while (at < text.size()) {
    size_t width = 0;
    const size_t size = CharacterAt(text, at, width);
    if (used + width > columns) break;
    used += width;
    at += size;
  }
  return text.substr(0, at);
}

// "12.3 MB": the short sizes of a progress line.
std::string ShortSize(double bytes) {
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

void CliShell::UpdateProgress(int32_t level, int32_t max) {
  if (!showProgress || max <= 0) return;
  // The ISO has its name once its pass is done: the gauge is now the
  // compression's. (A gauge that starts over says less: some readers
  // start it over for each part of a set.)
  if (pass < passes && JobState.isoWritten) {
    ++pass;
    passLabel = "compressing";
    StartPhase(JobOutputName(imageName.c_str(), "iso"));
  }
  const double now = Now();
  if (now - lastDraw < 0.1 && level < max) return;
  lastDraw = now;

  double fraction = static_cast<double>(level) / max;
  if (fraction > 1) fraction = 1;
  if (fraction < 0) fraction = 0;
  const double elapsed = now - phaseStart;
  const double done = fraction * static_cast<double>(phaseBytes);

  // The fields after the name, in the order shown.
  char percent[16];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  const std::string counted = passes > 1 ? std::to_string(pass) + " of " + std::to_string(passes) : "";
  const std::string passLong = passes > 1 ? "pass " + counted + ", " + passLabel : passLabel;
  const std::string passShort =
      passes > 1 ? std::to_string(pass) + "/" + std::to_string(passes) + " " + passLabel : passLabel;
  const std::string sizes =
      phaseBytes > 0 ? ShortSize(done) + " / " + ShortSize(static_cast<double>(phaseBytes)) : std::string();
  std::string rate, left;
  if (elapsed >= kRateAfterSeconds && phaseBytes > 0) {
    rate = ShortSize(done / elapsed) + "/s";
    char text[32];
    FormatDuration(text, sizeof text, fraction > 0 ? elapsed * (1 - fraction) / fraction : -1);
    left = std::string(text) + " left";
  }
  // The first of these that leaves the name some room, from the whole
  // line down to the percentage alone: a narrow terminal loses the time
  // left first, the pass's words last.
  const std::vector<std::vector<const std::string*>> layouts = {{&passLong, &sizes, &rate, &left},
                                                                {&passLong, &sizes, &rate},
                                                                {&passLong, &sizes},
                                                                {&passShort, &sizes},
                                                                {&passLong},
                                                                {&passShort},
                                                                {}};
  // One column short of the width: a line that fills the last column
  // makes some terminals wrap at once.
  const size_t width = static_cast<size_t>(std::max(TerminalColumns() - 1, 1));
  constexpr size_t kLeastName = 8;
  std::string tail;
  for (const auto& layout : layouts) {
    tail = std::string("  ") + percent;
    for (const std::string* field : layout)
      if (!field->empty()) tail += "  " + *field;
    if (Columns(tail) + kLeastName <= width) break;
  }
  const size_t nameColumns = width > Columns(tail) ? width - Columns(tail) : 0;
  const std::string line = Cut(ShortenedStart(Quoted(imageName), nameColumns) + tail, width);
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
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
