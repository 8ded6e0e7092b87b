// libFuzzer harness: writes the fuzzed bytes to a file (or a set of
// companion files) and converts it with the real engine, through the real
// file layer, under each extension of the format being fuzzed.
//
// The format is chosen at build time with FUZZ_FORMAT. Formats whose images
// span several files take their volumes from the input: it is split at each
// occurrence of the separator "\n--VOLUME--\n" (at most four files). The
// descriptor harness writes the descriptor text first and the data file it
// names beside it, and describes the image as well as converting it: an
// image converted must be described, with the ISO size written.
//
// A format that has a view (the mount's random-access reading) is opened
// as one as well: an image converted must open, and a whole read of it give
// the ISO written; an image whose conversion failed must not read whole.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format_table.h"
#include "core/image_view.h"
#include "core/shell.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

struct QuietShell final : ShellServices {
  void SetBusy(bool) override {}
  void UpdateProgress(int32_t, int32_t) override {}
  bool CheckStop() override { return false; }
  void ShowError(int32_t, const char*) override {}
  bool AskYesNo(int32_t) override { return true; }
  int32_t OutputChoice() override { return 0; }
  int32_t LevelChoice() override { return 0; }
  void DisplayBeep() override {}
};

struct Format {
  const char* name;
  std::vector<std::vector<std::string>> fileSets;  // per extension: the names of the files in order
  bool describe = false;                           // DescribeImage too, before the conversion
};

// The file names each fuzzed image is written under. GBI, read by the DAA
// reader, shares the DAA harness.
const Format kFormats[] = {
    {"sector", {{"f.b5i"}, {"f.bin"}, {"f.c2d"}, {"f.cdi"}, {"f.img"}, {"f.mdf"}, {"f.nrg"}, {"f.pdi"}, {"f.raw"}}},
    {"cso", {{"f.cso"}, {"f.zso"}}},
    {"dax", {{"f.dax"}}},
    {"gi", {{"f.gi", "f1.gi", "f2.gi", "f3.gi"}}},
    {"uif", {{"f.uif"}}},
    {"daa",
     {{"f.daa", "f.d00", "f.d01", "f.d02"},
      {"f001.daa", "f002.daa", "f003.daa", "f004.daa"},
      {"f01.daa", "f02.daa", "f03.daa", "f04.daa"},
      {"f.gbi", "f.g00", "f.g01", "f.g02"},
      {"f.part001.gbi", "f.part002.gbi", "f.part003.gbi", "f.part004.gbi"}}},
    {"dmg", {{"f.dmg"}}},
    {"chd", {{"f.chd"}}},
    {"isz", {{"f.isz", "f.i01", "f.i02", "f.i03"}}},
    // Cue sheets, TOC, CloneCD and MDS files with the data file of the
    // name each kind's images usually have; a descriptor naming another
    // file finds this one as the stand-in of its stem.
    {"descriptor", {{"f.cue", "f.bin"}, {"f.toc", "f.bin"}, {"f.ccd", "f.img"}, {"f.mds", "f.mdf"}}, true},
};

const Format* Selected() {
  static const Format* format = [] {
    for (const Format& f : kFormats)
      if (std::string_view(f.name) == FUZZ_FORMAT) return &f;
    std::fprintf(stderr, "unknown fuzz format %s\n", FUZZ_FORMAT);
    std::abort();
    return static_cast<const Format*>(nullptr);
  }();
  return format;
}

std::vector<std::string_view> Split(const uint8_t* data, size_t size, size_t most) {
  static constexpr std::string_view kSeparator = "\n--VOLUME--\n";
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    size_t at = all.find(kSeparator);
    if (at == std::string_view::npos) break;
    parts.push_back(all.substr(0, at));
    all.remove_prefix(at + kSeparator.size());
  }
  parts.push_back(all);
  return parts;
}

void Put(const std::string& name, std::string_view bytes) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// The description of an image a conversion read is the conversion's: it
// refuses nothing the conversion takes, and the ISO size it tells is the
// size written.
void CheckFacts(int32_t described, const ImageFacts& facts, const std::string& output) {
  if (described != 0) {
    std::fprintf(stderr, "converted, but the description failed with %d\n", described);
    std::abort();
  }
  std::error_code error;
  const uintmax_t written = std::filesystem::file_size(output, error);
  if (error || (facts.isoSize >= 0 && written != static_cast<uintmax_t>(facts.isoSize))) {
    std::fprintf(stderr, "the description tells an ISO of %lld bytes, the conversion wrote %llu\n",
                 static_cast<long long>(facts.isoSize), static_cast<unsigned long long>(error ? 0 : written));
    std::abort();
  }
}

// The view of an image is its conversion: opened and read whole (in two
// reads that meet inside a block, and one byte at the end), it gives what
// the conversion wrote when that succeeded, and fails when it failed.
void CheckView(const std::string& name, bool converted, const std::string& output) {
  const FormatEntry* row = JobFormat(name.c_str());
  if (row == nullptr || row->view == nullptr) return;
  ImageViewPtr view;
  const int32_t opened = OpenImageView(name.c_str(), JobOptions{}, view);
  if (opened != 0) {
    if (converted) {
      std::fprintf(stderr, "converted, but the view failed to open with %d\n", opened);
      std::abort();
    }
    return;
  }
  const uint64_t size = view->Size();
  std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(size, 64u << 20)));
  ViewFault fault;
  const size_t half = bytes.size() / 2 + 1001;
  const std::span<uint8_t> all(bytes);
  const bool whole = size == bytes.size() &&
                     (bytes.empty() || (view->ReadAt(0, all.first(std::min(half, bytes.size())), fault) >= 0 &&
                                        (half >= bytes.size() || view->ReadAt(half, all.subspan(half), fault) >= 0)));
  uint8_t past = 0;
  if (view->ReadAt(size, {&past, 1}, fault) != 0) {
    std::fprintf(stderr, "a read at the view's end gave bytes\n");
    std::abort();
  }
  if (!converted) {
    if (whole && size == bytes.size()) {
      std::fprintf(stderr, "the conversion failed, but the view read whole\n");
      std::abort();
    }
    return;
  }
  std::error_code error;
  const uintmax_t written = std::filesystem::file_size(output, error);
  std::vector<uint8_t> iso(error ? 0 : static_cast<size_t>(written));
  if (FILE* f = std::fopen(output.c_str(), "rb")) {
    if (!iso.empty() && std::fread(iso.data(), 1, iso.size(), f) != iso.size()) iso.clear();
    std::fclose(f);
  }
  if (size != written || (size == bytes.size() && (!whole || bytes != iso))) {
    std::fprintf(stderr, "the view (%llu bytes) does not give the %llu bytes the conversion wrote\n",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(written));
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OpenOptionalLibraries();
  // Work in a private folder in memory, so runs are fast and leave nothing.
  std::string dir = "/dev/shm/vellumix-fuzz-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietShell shell;
  for (const std::vector<std::string>& names : Selected()->fileSets) {
    std::vector<std::string_view> parts = Split(data, size, names.size());
    for (size_t i = 0; i < parts.size(); ++i) Put(names[i], parts[i]);
    ImageFacts facts;
    const int32_t described = Selected()->describe ? DescribeImage(names[0].c_str(), facts) : 0;
    const bool converted = ConvertImage(&shell, names[0].c_str());
    if (OpenHandleCount() != 0) {
      std::fprintf(stderr, "a file handle was left open\n");
      std::abort();
    }
    if (Selected()->describe && converted) CheckFacts(described, facts, OutputName(names[0].c_str(), "iso"));
    CheckView(names[0], converted, OutputName(names[0].c_str(), "iso"));
    if (OpenHandleCount() != 0) {
      std::fprintf(stderr, "a view left a file handle open\n");
      std::abort();
    }
    for (const std::string& name : names) ::unlink(name.c_str());
    ::unlink(OutputName(names[0].c_str(), "iso").c_str());
  }
  return 0;
}
