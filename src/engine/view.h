// Opening any image as a random-access view (core/image_view.h), for
// `vellumix mount` and the desktop program's Mount.
#pragma once

#include <cstdint>

#include "core/image_view.h"
#include "core/job.h"

// Opens the image at name as a conversion would read it (its format chosen
// as a job chooses it, options.format included; its index and declared
// size checked as before a conversion's first byte) and hands its view.
// 0, or the error with JobState's code, message and reason set as a failed
// job's are, so the front ends say it in the same words.
int32_t OpenImageView(const char* name, const JobOptions& options, ImageViewPtr& view);
