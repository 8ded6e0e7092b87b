// Helpers for the tests of the readers that work on the block pipeline: a thread
// count for a scope, and the gauge and output a run is expected to leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/job.h"
#include "platform/dos.h"
#include "support/support.h"

// Sets the job's thread count for a scope.
struct ThreadCount {
  explicit ThreadCount(uint32_t n) : saved(JobState.options.threads) { JobState.options.threads = n; }
  ~ThreadCount() { JobState.options.threads = saved; }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;
  uint32_t saved;
};

inline constexpr uint32_t kThreadCounts[] = {1, 2, 3, 8};

// The gauge of a whole run of n units: each unit, then full.
inline std::vector<RecordingShell::Progress> EachUnitThenFull(uint32_t n) {
  std::vector<RecordingShell::Progress> progress;
  for (uint32_t i = 0; i < n; ++i) progress.push_back({static_cast<int32_t>(i), static_cast<int32_t>(n)});
  progress.push_back({100, 100});
  return progress;
}

// The gauge of a run that failed at unit k: every unit up to k, no more.
inline std::vector<RecordingShell::Progress> EachUnitUpTo(uint32_t k, uint32_t n) {
  std::vector<RecordingShell::Progress> progress;
  for (uint32_t i = 0; i <= k; ++i) progress.push_back({static_cast<int32_t>(i), static_cast<int32_t>(n)});
  return progress;
}

inline Bytes Prefix(const Bytes& image, size_t bytes) {
  return Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(bytes));
}

// True when output is the image's first m units for some m.
inline bool IsWholeUnitPrefix(const Bytes& output, const Bytes& image, size_t unit) {
  return output.size() % unit == 0 && output.size() <= image.size() && output == Prefix(image, output.size());
}
