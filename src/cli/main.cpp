// vellumix: converts disc images to ISO, and optionally compresses the ISO
// to CSO.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cli/cli_shell.h"
#include "cli/help.h"
#include "cli/info.h"
#include "cli/mount.h"
#include "cli/names.h"
#include "cli/password.h"
#include "core/format_table.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "engine/version.h"
#include "platform/arguments.h"
#include "platform/dos.h"
#include "platform/faults.h"
#include "platform/libraries.h"

namespace {

constexpr int kExitFailed = 1;

struct Settings {
  bool cso = false, force = false, yes = false, keepPartial = false, quiet = false, verbose = false;
  bool toStdout = false;  // -c, "-o -": the ISO goes to standard output
  bool test = false, keepGoing = false, info = false, json = false;
  bool zso = false, smallest = false;
  int level = -1;
  unsigned threads = 0;
  std::string output, outputDir, format;
  std::string password;      // for protected images; handed to each job, which overwrites its copy
  std::string passwordFile;  // where the password is read from ("-": standard input), with --password-file
  std::vector<std::string> images;
};

// Overwrites the job's copy of the password, which a job that met no
// protected image leaves behind.
void ForgetPassword() { Wipe(JobState.options.password); }

// Names what a successful job left on disk.
void ReportWritten(const std::string& image, bool cso) {
  // The names are worked out by the same calls as in PlannedOutputs, so the job's options must
  // still be the ones it ran with.
  const FormatEntry* row = JobFormat(image.c_str());
  const bool wroteIso = row != nullptr && row->convert != nullptr;
  const std::string iso = Quoted(JobOutputName(image.c_str(), "iso"));
  const std::string csoName = Quoted(JobOutputName(image.c_str(), JobState.options.compressedFormat.c_str()));
  if (cso && wroteIso)
    std::printf("vellumix: wrote %s and %s\n", iso.c_str(), csoName.c_str());
  else if (cso)
    std::printf("vellumix: wrote %s\n", csoName.c_str());
  else if (wroteIso)
    std::printf("vellumix: wrote %s\n", iso.c_str());
  else
    std::printf("vellumix: %s is already an ISO image; nothing written\n", Quoted(image).c_str());
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t SizeOfFile(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 ? st.st_size : -1;
}

// The closing line of an image (-v, and on a terminal): its format and
// size, the ISO's and the compressed output's with its share of the ISO,
// and the time: "vellumix: game.bin: BIN image, 94.1 kB -> game.iso 81.9 kB
// -> game.cso 20.1 kB (24.5%), 0.3 s". On standard error, as the progress.
void ReportSummary(const Settings& s, const std::string& image, double seconds) {
  const FormatEntry* row = JobFormat(image.c_str());
  std::string format = row != nullptr ? row->extension : "?";
  for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string line = Quoted(image) + ": " + format + " image, " + HumanSize(std::max<int64_t>(SizeOfFile(image), 0));
  const bool wroteIso = (row != nullptr && row->convert != nullptr) || s.toStdout;
  const std::string iso = s.toStdout ? std::string("standard output") : Quoted(JobOutputName(image.c_str(), "iso"));
  if (s.test)
    line += ", checked: " + HumanSize(JobState.isoSize) + " ISO";
  else if (wroteIso)
    line += " -> " + iso + " " + HumanSize(JobState.isoSize);
  if (s.cso) {
    const std::string name = JobOutputName(image.c_str(), JobState.options.compressedFormat.c_str());
    const int64_t size = std::max<int64_t>(SizeOfFile(name), 0);
    line += " -> " + Quoted(name) + " " + HumanSize(size) + " (" + Percent(size, JobState.isoSize) + ")";
  }
  char time[32];
  std::snprintf(time, sizeof time, ", %.1f s", seconds);
  std::fprintf(stderr, "vellumix: %s%s\n", line.c_str(), time);
}

// The ISO took its final name, then the CSO pass failed or was stopped:
// the ISO is complete and has replaced any older one, the CSO is not.
void ReportIsoOnly(const Settings& s, const std::string& image) {
  const std::string iso = Quoted(JobOutputName(image.c_str(), "iso"));
  const std::string cso = Quoted(JobOutputName(image.c_str(), JobState.options.compressedFormat.c_str()));
  if (!s.quiet) std::printf("vellumix: wrote %s\n", iso.c_str());
  std::fprintf(stderr, "vellumix: %s: %s is complete, %s is not\n", Quoted(image).c_str(), iso.c_str(), cso.c_str());
}

// An output that already exists is replaced only with --force or a yes on
// the terminal. False when this image must not be converted. A name held by
// something other than a plain file is not asked about: no answer lets it
// be replaced, and the conversion refuses it with its own message.
bool MayReplaceOutputs(const Settings& s, const std::string& image, CliShell& shell) {
  JobState.options.replaceExisting = s.force;
  if (s.force || s.test || s.toStdout) return true;
  for (const std::string& out : JobOutputs(image.c_str(), s.cso)) {
    if (!NameExists(out.c_str()) || IsNotPlainFile(out.c_str())) continue;
    if (shell.AskOverwrite(out)) {
      JobState.options.replaceExisting = true;
      continue;
    }
    std::fprintf(stderr, "vellumix: %s: Error: %s already exists; --force replaces it\n", Quoted(image).c_str(),
                 Quoted(out).c_str());
    return false;
  }
  return true;
}

// --info: the facts of each image, read from its headers and tables.
int Describe(const Settings& s, CliShell& shell) {
  size_t failed = 0;
  for (const std::string& image : s.images) {
    shell.imageName = image;
    ImageFacts facts;
    JobState.options.password = s.password;
    const int32_t rc = DescribeImage(image.c_str(), facts);
    ForgetPassword();
    if (rc != 0) {
      ++failed;
      std::fprintf(stderr, "vellumix: %s\n", shell.FailureLine(rc).c_str());
      if (s.json) std::printf("%s\n", ErrorJson(image, rc, shell.ErrorText(rc)).c_str());
      continue;
    }
    facts.notes = JobNotes();
    std::fputs((s.json ? FactsJson(image, facts) + "\n" : FactsText(image, facts)).c_str(), stdout);
  }
  return failed == 0 ? 0 : kExitFailed;
}

// For the tests: VELLUMIX_TEST_RAISE_AFTER_RENAME="SIGNAL:N" raises that
// signal right after the N-th rename, the moment an output takes its final
// name, which no timing can hit reliably.
void ArmTestHooks() {
  const char* hook = std::getenv("VELLUMIX_TEST_RAISE_AFTER_RENAME");
  int signo = 0;
  long long count = 0;
  if (hook != nullptr && std::sscanf(hook, "%d:%lld", &signo, &count) == 2 && count > 0) RaiseAfterRename(signo, count);
  // VELLUMIX_TEST_RAISE_AT_WRITE="SIGNAL:N": raised as the N-th write
  // begins, a stop in the middle of a pass.
  hook = std::getenv("VELLUMIX_TEST_RAISE_AT_WRITE");
  if (hook != nullptr && std::sscanf(hook, "%d:%lld", &signo, &count) == 2 && count > 0) RaiseAtWrite(signo, count);
  // VELLUMIX_TEST_RAISE_AT_CLEANUP="SIGNAL": raised as a job that did not
  // finish cleans up its partial output.
  hook = std::getenv("VELLUMIX_TEST_RAISE_AT_CLEANUP");
  if (hook != nullptr && std::sscanf(hook, "%d", &signo) == 1) RaiseAtCleanup(signo);
}

int Run(const Settings& s) {
  OpenOptionalLibraries();
  JobState.options.threads = s.threads;
  InstallInterruptHandler();
  ArmTestHooks();

  JobState.options.outputName = s.output;
  JobState.options.outputFolder = s.outputDir;
  JobState.options.format = s.format;
  JobState.options.checkOnly = s.test;
  JobState.options.compressedFormat = s.zso ? "zso" : "cso";
  JobState.options.smallestBlocks = s.smallest;
  JobState.options.toStandardOutput = s.toStdout;

  CliShell shell;
  if (s.info) return Describe(s, shell);
  shell.outputChoice = s.cso ? OUTPUT_CSO : OUTPUT_ISO;
  shell.levelChoice = s.level < 0 ? 0 : s.level;
  shell.answer = s.yes ? Answer::Yes : s.keepPartial ? Answer::No : Answer::Ask;
  shell.quiet = s.quiet;

  size_t failed = 0;
  for (size_t i = 0; i < s.images.size(); ++i) {
    const std::string& image = s.images[i];
    shell.imageName = image;
    const double started = Now();
    bool ok = MayReplaceOutputs(s, image, shell);
    if (ok) {
      shell.partialDeleted = false;
      JobState.options.password = s.password;
      ok = ConvertImage(&shell, image.c_str());
      ForgetPassword();
      if (!JobState.partialKeptAs.empty())
        std::fprintf(stderr, "vellumix: %s: partial output kept as %s\n", Quoted(image).c_str(),
                     Quoted(JobState.partialKeptAs).c_str());
      else if (shell.partialDeleted && shell.answer == Answer::Ask && !StopRequested())
        std::fprintf(stderr, "vellumix: %s: partial output deleted (--keep-partial keeps it)\n", Quoted(image).c_str());
    }
    if (!ok && JobState.isoWritten) ReportIsoOnly(s, image);
    // What went out cannot be taken back: whoever reads it must know.
    if (!ok && s.toStdout && JobState.isoSize > 0)
      std::fprintf(stderr, "vellumix: %s: the ISO on standard output is incomplete\n", Quoted(image).c_str());
    if (!ok && StopRequested()) return 128 + StopSignal();
    if (!ok) {
      ++failed;
      if (!s.keepGoing) return kExitFailed;
      continue;
    }
    if (s.test && !s.quiet)
      std::printf("%s: OK, %s ISO\n", Quoted(image).c_str(), HumanSize(JobState.isoSize).c_str());
    else if (!s.quiet && !s.toStdout)
      ReportWritten(image, s.cso);
    if (s.verbose || (!s.quiet && isatty(STDERR_FILENO))) ReportSummary(s, image, Now() - started);
    if (!s.quiet)
      for (const std::string& note : JobNotes())
        std::fprintf(stderr, "vellumix: %s: note: %s\n", Quoted(image).c_str(), note.c_str());
    // A stop that came once the job's outputs had their names did not stop
    // the job, which is done and said so; it stops the images after it.
    if (StopRequested() && i + 1 < s.images.size()) return 128 + StopSignal();
  }
  if (s.keepGoing && !s.quiet)
    std::fprintf(stderr, "vellumix: %zu of %zu images %s, %zu failed\n", s.images.size() - failed, s.images.size(),
                 s.test ? "checked" : "converted", failed);
  return failed == 0 ? 0 : kExitFailed;
}

// "-0" .. "-9" (and "-10" .. on), as the Unix compressors take them: each
// becomes "--level N", which the option library has no short form for, and
// which bounds N. Arguments after "--" are names, and the value of a flag
// that takes one is left alone ("-o -9" names a file). The strings are
// argv's own, or static ones, so that no copy of a password is made here.
std::vector<const char*> LevelFlagsSpelledOut(int argc, char** argv) {
  static const char* const kLevelFlag = "--level";
  static const std::vector<std::string> kTakesValue = {
      "-o",         "--output",        "-C", "--output-dir", "--format",
      "--password", "--password-file", "-T", "--threads",    "--level"};
  std::vector<const char*> out{argv[0]};
  bool names = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!names && arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == std::string::npos) {
      out.push_back(kLevelFlag);
      out.push_back(argv[i] + 1);
      continue;
    }
    out.push_back(argv[i]);
    if (arg == "--") names = true;
    if (!names && i + 1 < argc && std::find(kTakesValue.begin(), kTakesValue.end(), arg) != kTakesValue.end())
      out.push_back(argv[++i]);
  }
  return out;
}

// The checks that need more than one flag: a usage error's text, or empty.
std::string CombinationError(Settings& s, const CLI::Option* levelOption) {
  if (s.info && s.test) return "--info and --test do not go together";
  if (levelOption->count() > 0 && !s.cso && !s.zso) return "--level needs --cso or --zso";
  if (s.zso && (s.cso || s.test || s.info)) return "--zso takes no --cso, --test or --info";
  if (s.smallest && (s.level < 10 || s.level > 12 || s.zso)) return "--smallest needs --cso --level 10, 11 or 12";
  s.cso = s.cso || s.zso;  // the compression pass, in the format the job's options name
  if (s.test && s.cso) return "--test writes nothing, so it takes no --cso";
  if (s.info && s.cso) return "--info writes nothing, so it takes no --cso";
  if (s.json && !s.info) return "--json needs --info";
  // "-o -" and "-o /dev/stdout" are standard output, as -c is.
  if (s.output == "-" || s.output == "/dev/stdout") {
    s.output.clear();
    s.toStdout = true;
  }
  if (s.toStdout && (s.test || s.info)) return "--stdout writes the ISO, so it takes no --test or --info";
  if (s.toStdout && !s.outputDir.empty()) return "--stdout takes no --output-dir";
  if (s.toStdout && s.images.size() > 1) return "--stdout writes the ISO of one image";
  if (!s.output.empty() && s.images.size() != 1) return "--output names the output of one image";
  if (!s.outputDir.empty() && !s.output.empty()) return "--output and --output-dir do not go together";
  if ((s.test || s.info) && (!s.output.empty() || !s.outputDir.empty() || s.force || s.yes || s.keepPartial))
    return std::string(s.test ? "--test" : "--info") + " writes nothing, so it takes no output flags";
  if (s.yes && s.keepPartial) return "--yes and --keep-partial do not go together";
  if (!s.format.empty() && FindFormat(s.format.c_str()) == nullptr) return "unknown format: " + s.format;
  if (s.images.empty()) return "no IMAGE named";
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  // A subcommand is dispatched here, before the options of a conversion
  // are read: argv[1] names it, and its own options follow.
  if (IsMountCommand(argc, argv)) return RunMountCommand(argc, argv);

  CLI::App app{"", "vellumix"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", "Vellumix " VELLUMIX_VERSION_TEXT);
  Settings s;
  app.add_flag("--cso", s.cso);
  auto* levelOption = app.add_option("--level", s.level)->check(CLI::Range(0, kMaxLevel));
  app.add_flag("--zso", s.zso);
  app.add_flag("--smallest", s.smallest);
  app.add_option("-T,--threads", s.threads)->check(CLI::Range(0u, 1024u));
  app.add_flag("-f,--force", s.force);
  app.add_flag("--yes", s.yes);
  app.add_flag("--keep-partial,--no", s.keepPartial);
  app.add_flag("-q,--quiet", s.quiet);
  app.add_flag("-v,--verbose", s.verbose);
  app.add_flag("-t,--test", s.test);
  app.add_option("-o,--output", s.output);
  app.add_flag("-c,--stdout", s.toStdout);
  app.add_option("-C,--output-dir", s.outputDir)->check(CLI::ExistingDirectory);
  app.add_flag("-k,--keep-going", s.keepGoing);
  app.add_flag("-l,--info", s.info);
  app.add_flag("--json", s.json);
  app.add_option("--format", s.format);
  auto* passwordOption = app.add_option("--password", s.password);
  auto* passwordFileOption = app.add_option("--password-file", s.passwordFile);
  app.add_option("IMAGE", s.images);
  // The variable goes from the environment before anything else happens;
  // the flags win over it.
  std::string environmentPassword = TakePasswordFromEnvironment();
  // Overwritten on every way out, a usage error's too.
  struct WipeOnExit {
    std::string& password;
    ~WipeOnExit() { Wipe(password); }
  } wipeEnvironmentPassword{environmentPassword};
  std::vector<const char*> args = LevelFlagsSpelledOut(argc, argv);
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("Vellumix %s\n", VELLUMIX_VERSION_TEXT);
    return 0;
  } catch (const CLI::ParseError& e) {
    WipeOptionValues(argc, argv, "--password");
    return UsageError(ParseErrorText(e));
  }
  // Other users see a process's arguments (ps, /proc/PID/cmdline): the
  // password goes from them as soon as it is read.
  WipeOptionValues(argc, argv, "--password");
  if (passwordOption->count() > 0 && passwordFileOption->count() > 0)
    return UsageError("--password and --password-file do not go together");
  try {
    if (passwordFileOption->count() > 0)
      s.password = ReadPasswordFile(s.passwordFile);
    else if (passwordOption->count() == 0)
      s.password.swap(environmentPassword);
  } catch (const CLI::ValidationError& e) {
    return UsageError(ParseErrorText(e));
  }
  Wipe(environmentPassword);  // when a flag gave the password, before any work
  const std::string error = CombinationError(s, levelOption);
  if (!error.empty()) return UsageError(error);
  // Images are read at any place, again and again: a pipe cannot be.
  for (const std::string& image : s.images)
    if (image == "-") {
      std::fprintf(stderr, "vellumix: -: images are read with random access: name a file\n");
      return kExitFailed;
    }
  if (s.toStdout && s.cso) {
    std::fprintf(stderr,
                 "vellumix: a %s cannot be written to standard output: its index is written last; name a file "
                 "with -o\n",
                 s.zso ? "ZSO" : "CSO");
    return kExitFailed;
  }
  // An ISO is no text for a terminal to show, as the compressors say.
  if (s.toStdout && isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "vellumix: the ISO is not written to a terminal: redirect standard output, or name a file with "
                 "-o\n");
    return kExitFailed;
  }
  return Run(s);
}
