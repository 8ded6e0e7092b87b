// vellumix: converts disc images to ISO, and optionally compresses the ISO
// to CSO.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_shell.h"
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
constexpr int kExitUsage = 2;

struct Settings {
  bool cso = false, force = false, yes = false, keepPartial = false, quiet = false;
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

// The outputs a conversion of image would create, by their final names.
std::vector<std::string> PlannedOutputs(const std::string& image, bool cso) {
  std::vector<std::string> names;
  const FormatEntry* row = JobFormat(image.c_str());
  if (row == nullptr) return names;
  if (row->convert != nullptr) names.push_back(JobOutputName(image.c_str(), "iso"));
  if (cso) names.push_back(JobOutputName(image.c_str(), JobState.options.compressedFormat.c_str()));
  return names;
}

// Names what a successful job left on disk.
void ReportWritten(const std::string& image, bool cso) {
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
  if (s.force || s.test) return true;
  for (const std::string& out : PlannedOutputs(image, s.cso)) {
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
    if (!ok && StopRequested()) return 128 + StopSignal();
    if (!ok) {
      ++failed;
      if (!s.keepGoing) return kExitFailed;
      continue;
    }
    if (s.test)
      std::printf("%s: OK, %s ISO\n", Quoted(image).c_str(), HumanSize(JobState.isoSize).c_str());
    else if (!s.quiet)
      ReportWritten(image, s.cso);
    for (const std::string& note : JobNotes())
      std::fprintf(stderr, "vellumix: %s: note: %s\n", Quoted(image).c_str(), note.c_str());
    // A stop that came once the job's outputs had their names did not stop
    // the job, which is done and said so; it stops the images after it.
    if (StopRequested() && i + 1 < s.images.size()) return 128 + StopSignal();
  }
  if (s.keepGoing)
    std::fprintf(stderr, "vellumix: %zu of %zu images %s, %zu failed\n", s.images.size() - failed, s.images.size(),
                 s.test ? "checked" : "converted", failed);
  return failed == 0 ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsMountCommand(argc, argv)) return RunMountCommand(argc, argv);
  CLI::App app{"Converts CD and DVD images to ISO beside the input, and optionally compresses the ISO to CSO.",
               "vellumix"};
  app.set_version_flag("--version", "Vellumix " VELLUMIX_VERSION_TEXT);
  Settings s;
  app.add_flag("--cso", s.cso, "Also compress the ISO to CSO");
  auto* levelOption = app.add_option("--level", s.level,
                                     "CSO compression level: 0 (zlib's default), 1..9 zlib's levels, 10..12 "
                                     "libdeflate's (smaller, slower); with --zso LZ4's levels 1..12")
                          ->check(CLI::Range(0, 12));
  app.add_flag("--zso", s.zso, "Also compress the ISO to ZSO (LZ4 blocks) instead of CSO");
  app.add_flag("--smallest", s.smallest,
               "With --level 10..12: each CSO block the smaller of libdeflate's and zlib's level 9");
  app.add_option("--threads", s.threads,
                 "Threads for CSO compression and block decompression (default: one per core); with 1, the "
                 "writing and a CHD's SHA-1 still run beside the decoding")
      ->check(CLI::Range(1u, 1024u));
  auto* forceOption =
      app.add_flag("-f,--force", s.force,
                   "Replace existing outputs, once the new ones are complete (never a folder, FIFO, device or socket)");
  auto* yesOption = app.add_flag("--yes", s.yes, "Delete a partial output after a failure (the default), silently");
  auto* keepOption = app.add_flag("--keep-partial,--no", s.keepPartial,
                                  "Keep a partial output after a failure, as NAME.partial (never under its final "
                                  "name); a stop by Ctrl-C or a signal always deletes it");
  yesOption->excludes(keepOption);
  app.add_flag("-q,--quiet", s.quiet, "No progress bar and no success line");
  auto* testOption = app.add_flag("-t,--test", s.test, "Decode and check every image completely; write nothing");
  auto* outputOption = app.add_option("-o,--output", s.output,
                                      "Where the ISO goes (one image only); a CSO goes "
                                      "beside it");
  auto* dirOption =
      app.add_option("-C,--output-dir", s.outputDir, "Folder the outputs go to")->check(CLI::ExistingDirectory);
  outputOption->excludes(dirOption);
  app.add_flag("-k,--keep-going", s.keepGoing, "Go on with the next image after a failure; exit 1 if any failed");
  auto* infoOption =
      app.add_flag("-l,--info", s.info, "Say what each image is, from its headers and tables; write nothing");
  auto* jsonOption = app.add_flag("--json", s.json, "With --info: one JSON object per image");
  app.add_option("--format", s.format, "Read every image as this format (an extension), whatever its name");
  auto* passwordOption =
      app.add_option("--password", s.password,
                     "The password of protected DAA images; other users may read it in ps until it is wiped at "
                     "start-up, and it stays in the shell's history: the question on a terminal, the default, is "
                     "the safe way");
  auto* passwordFileOption =
      app.add_option("--password-file", s.passwordFile,
                     "Read that password from the first line of FILE (-: standard input); without either flag, from "
                     "VELLUMIX_PASSWORD, else asked on a terminal when one is needed")
          ->type_name("FILE");
  passwordOption->excludes(passwordFileOption);
  app.add_option("IMAGE", s.images, "Images to convert, in turn")->required();
  for (CLI::Option* o : {forceOption, yesOption, keepOption, outputOption, dirOption}) {
    testOption->excludes(o);
    infoOption->excludes(o);
  }
  infoOption->excludes(testOption);
  jsonOption->needs(infoOption);
  // The variable goes from the environment before anything else happens;
  // the flags win over it.
  std::string environmentPassword = TakePasswordFromEnvironment();
  try {
    app.parse(argc, argv);
    // Other users see a process's arguments (ps, /proc/PID/cmdline): the
    // password goes from them as soon as it is read.
    WipeOptionValues(argc, argv, "--password");
    if (passwordFileOption->count() > 0)
      s.password = ReadPasswordFile(s.passwordFile);
    else if (passwordOption->count() == 0)
      s.password.swap(environmentPassword);
    if (levelOption->count() > 0 && !s.cso && !s.zso)
      throw CLI::ValidationError("--level", "--level needs --cso or --zso");
    if (s.zso && (s.cso || s.test || s.info))
      throw CLI::ValidationError("--zso", "--zso takes no --cso, --test or --info");
    if (s.smallest && (s.level < 10 || s.zso))
      throw CLI::ValidationError("--smallest", "--smallest needs --cso --level 10, 11 or 12");
    s.cso = s.cso || s.zso;  // the compression pass, in the format the job's options name
    if (s.test && s.cso) throw CLI::ValidationError("--test", "--test writes nothing, so it takes no --cso");
    if (s.info && s.cso) throw CLI::ValidationError("--info", "--info writes nothing, so it takes no --cso");
    if (!s.output.empty() && s.images.size() != 1)
      throw CLI::ValidationError("--output", "--output names the output of one image");
    if (!s.format.empty() && FindFormat(s.format.c_str()) == nullptr)
      throw CLI::ValidationError("--format", "unknown format: " + s.format);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  Wipe(environmentPassword);  // when a flag gave the password
  return Run(s);
}
