// What the window says about a job: the outputs a conversion would write
// (asked about before Go replaces one), and the status line under the gauge
// once the job has ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The outputs a conversion of name writes under the current job options:
// the ISO (unless the image is already one), then the compressed image
// when output is OUTPUT_CSO. Empty when no format row takes the name.
std::vector<std::string> PlannedOutputs(const char* name, int32_t output);

// A size as the status line shows it: "512 bytes", "12 kB", "700 MB",
// "4.7 GB" (decimal units; one decimal below ten of a unit).
std::string SizeText(int64_t bytes);
// A duration: "350 ms" below a second, "4 s", "2 min 5 s".
std::string DurationText(int64_t nanoseconds);

// The status line after a job on name, in the catalog's code set: what a
// successful one wrote, with the sizes on disk and the time it took; what
// stopped one; the failure's text as ShowError recorded it (failure) for
// any other.
std::string JobStatusText(bool ok, const char* name, int32_t output, int64_t nanoseconds, const std::string& failure);
