// What the window's stop poll costs a conversion: the time of one CheckStop
// call, and the throughput of one image converted through the window versus
// through a shell whose CheckStop does nothing.
//
//   gui_stop_poll_bench WORK_FOLDER [MEBIBYTES]
//
// With a display the window is built and shown, so the poll really reaches
// the toolkit; without one the same logic runs on the bare record.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/toolkit.h"
#include "engine/job.h"
#include "platform/libraries.h"

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A shell that answers everything at once: the floor to compare against.
struct QuietShell final : ShellServices {
  void SetBusy(bool) override {}
  void UpdateProgress(int32_t, int32_t) override {}
  bool CheckStop() override { return false; }
  void ShowError(int32_t, const char*) override {}
  bool AskYesNo(int32_t) override { return false; }
  int32_t OutputChoice() override { return 0; }
  int32_t LevelChoice() override { return 0; }
  void DisplayBeep() override {}
};

void WriteImage(const std::string& path, size_t mebibytes) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < mebibytes; ++i) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Each run starts with no output and nothing left to write back, so one
// run's write-back does not land on the next one's time.
double Convert(ShellWindow* shell, const std::string& image) {
  std::remove(OutputName(image.c_str(), "iso").c_str());
  sync();
  const double start = Now();
  if (!ConvertImage(shell, image.c_str())) std::fprintf(stderr, "conversion failed\n");
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_FOLDER [MEBIBYTES]\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  const size_t mebibytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  OpenOptionalLibraries();

  gui::MainWindowPtr window(gui::CreateMainWindow(4, nullptr));
  const bool shown = window != nullptr;
  if (!shown) {
    window.reset(new gui::MainWindow);
    gui::InitWindowRecord(*window, 4, nullptr);
  }
  window->runRequester = nullptr;  // nothing may wait for an answer here
  gui::OpenMainWindow(*window);

  constexpr int kCalls = 20'000'000;
  gui::SetBusy(*window, true);
  double start = Now();
  int stops = 0;
  for (int i = 0; i < kCalls; ++i) stops += gui::CheckStop(*window) ? 1 : 0;
  const double perCall = (Now() - start) / kCalls * 1e9;
  gui::SetBusy(*window, false);
  std::printf("CheckStop (%s): %.1f ns a call over %d calls%s\n", shown ? "window shown" : "no display", perCall,
              kCalls, stops != 0 ? " (stopped!)" : "");

  const std::string image = work + "/stop_poll.img";
  WriteImage(image, mebibytes);
  QuietShell quiet;
  Convert(&quiet, image);  // warm the page cache
  // Alternate the two, best of three each.
  double floor = 1e9, windowed = 1e9;
  for (int round = 0; round < 3; ++round) {
    windowed = std::min(windowed, Convert(window.get(), image));
    floor = std::min(floor, Convert(&quiet, image));
  }
  const double bytes = static_cast<double>(mebibytes) * (1 << 20);
  std::printf("%-34s %8.1f MB/s (%6.2f s) | %-16s %8.1f MB/s (%6.2f s) | ratio %.2f\n",
              shown ? "img->iso through the window" : "img->iso through the record", bytes / windowed / 1e6, windowed,
              "no-op shell", bytes / floor / 1e6, floor, floor / windowed);
  std::remove(image.c_str());
  std::remove((work + "/stop_poll.iso").c_str());
  return 0;
}
