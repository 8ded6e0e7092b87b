// vellumix: converts disc images to ISO, and optionally compresses the ISO
// to CSO.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli_shell.h"
#include "engine/format_table.h"
#include "engine/job.h"
#include "formats/compressed/block_pool.h"
#include "platform/libraries.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Names what a successful job left on disk.
void ReportWritten(const CliShell& shell, const std::string& image) {
  const char* dot = std::strrchr(image.c_str(), '.');
  const FormatEntry* row = dot != nullptr ? FindFormat(dot + 1) : nullptr;
  bool wroteIso = row != nullptr && row->convert != nullptr;
  std::string iso = OutputName(image.c_str(), "iso");
  std::string cso = OutputName(image.c_str(), "cso");
  if (shell.outputChoice == 1)
    std::printf(wroteIso ? "vellumix: wrote %s and %s\n" : "vellumix: wrote %s%s\n", wroteIso ? iso.c_str() : "",
                cso.c_str());
  else if (wroteIso)
    std::printf("vellumix: wrote %s\n", iso.c_str());
  else
    std::printf("vellumix: %s is already an ISO image; nothing written\n", image.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Converts CD and DVD images to ISO beside the input, and optionally compresses the ISO to CSO.",
               "vellumix"};
  app.set_version_flag("--version", "Vellumix 1.11");
  bool cso = false, yes = false, no = false, quiet = false;
  int level = -1;
  std::vector<std::string> images;
  app.add_flag("--cso", cso, "Also compress the ISO to CSO");
  auto* levelOption = app.add_option("--level", level, "CSO compression level: 0 (zlib's default) or 1..9")
                          ->check(CLI::Range(0, 9));
  auto* yesOption = app.add_flag("--yes", yes, "Delete a partial output after a failure without asking");
  auto* noOption = app.add_flag("--no", no, "Keep a partial output after a failure without asking");
  yesOption->excludes(noOption);
  app.add_flag("-q,--quiet", quiet, "No progress bar and no success line");
  unsigned threads = 0;
  app.add_option("--threads", threads, "Threads for CSO compression and block decompression (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  app.add_option("IMAGE", images, "Images to convert, in turn")->required();
  try {
    app.parse(argc, argv);
    if (levelOption->count() > 0 && !cso) throw CLI::ValidationError("--level", "--level needs --cso");
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  OpenOptionalLibraries();
  WorkerThreads = threads;
  InstallInterruptHandler();

  CliShell shell;
  shell.outputChoice = cso ? 1 : 0;
  shell.levelChoice = level < 0 ? 0 : level;
  shell.answer = yes ? Answer::Yes : no ? Answer::No : Answer::Ask;
  shell.quiet = quiet;

  for (const std::string& image : images) {
    shell.imageName = image;
    bool ok = ConvertImage(&shell, image.c_str());
    if (!JobState.partialKeptAs.empty())
      std::fprintf(stderr, "vellumix: %s: partial output kept as %s\n", image.c_str(), JobState.partialKeptAs.c_str());
    if (StopRequested()) return 128 + StopSignal();
    if (!ok) return kExitFailed;
    if (!quiet) ReportWritten(shell, image);
  }
  return 0;
}
