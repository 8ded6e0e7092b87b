// Describing an image without converting it: the engine's side of the
// facts (core/facts.h), chosen and refused as a conversion would be.
#pragma once

#include <cstdint>

#include "core/facts.h"

// Fills facts for the image called name, as a conversion with the job
// options would read it (the same format choice and the same refusals).
// Returns 0, or the error code a conversion would fail with (with
// JobState.errorMessageId and JobState.looksLike set as it would set them).
int32_t DescribeImage(const char* name, ImageFacts& facts);
