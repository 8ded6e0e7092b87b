/*
 * Builds the line shown when a job ends. The written files are not passed in: PlannedOutputs
 * derives their names again from the input name and output mode, and their sizes are then read
 * from disk. JobStatusText therefore has to run after the files are complete and while JobState
 * still holds the job's options.
 */
#include "app/job_status.h"

#include <cstdio>
#include <filesystem>
#include <iterator>

#include "app/main_window.h"
#include "core/format_table.h"
#include "core/job.h"
#include "core/messages.h"
#include "engine/job.h"

// The ISO comes before the compressed file, the order in which JobStatusText fills its two-file
// message. An unrecognised input gives an empty list.
std::vector<std::string> PlannedOutputs(const char* name, int32_t output) {
  std::vector<std::string> names;
  const FormatEntry* row = JobFormat(name);
  if (row == nullptr) return names;
  // A row without a converter is an ISO already: only the second pass writes.
  if (row->convert != nullptr) names.push_back(JobOutputName(name, "iso"));
  if (output == OUTPUT_CSO) names.push_back(JobOutputName(name, JobState.options.compressedFormat.c_str()));
  return names;
}

std::string SizeText(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  size_t unit = 0;
  // The limit is 999.5 because "%.0f" would round anything above it to 1000: 999,600 bytes become
  // "1.0 MB", not "1000 kB".
  while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // From 9.95 on, one decimal could print "10.0", so 9,960 bytes take the other form, "10 kB".
  if (value < 9.95)
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  return text;
}

std::string DurationText(int64_t nanoseconds) {
  const int64_t ms = nanoseconds / 1'000'000;
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounding happens before the split into minutes, so 59.6 s gives "1 min 0 s" and never "60 s".
  const int64_t seconds = (nanoseconds + 500'000'000) / 1'000'000'000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

namespace {

// The last part of a path, as the user knows the file.
std::string NamePart(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string SizeOnDisk(const std::string& path) {
  std::error_code error;
  // The error_code overload does not throw for a missing file; the size then shows as "?".
  const uintmax_t size = std::filesystem::file_size(path, error);
  return error ? std::string("?") : SizeText(static_cast<int64_t>(size));
}

}  // namespace

std::string JobStatusText(bool ok, const char* name, int32_t output, int64_t nanoseconds, const std::string& failure) {
  if (!ok) return failure.empty() ? GetString(MSG_STOPPED) : failure;
  const std::vector<std::string> written = PlannedOutputs(name, output);
  const std::string time = DurationText(nanoseconds);
  if (written.empty()) return gui::FormatTexts(MSG_NOTHING_WRITTEN, {NamePart(name)});
  if (written.size() == 1) return gui::FormatTexts(MSG_WROTE, {NamePart(written[0]), SizeOnDisk(written[0]), time});
  return gui::FormatTexts(MSG_WROTE_TWO, {NamePart(written[0]), SizeOnDisk(written[0]), NamePart(written[1]),
                                          SizeOnDisk(written[1]), time});
}
