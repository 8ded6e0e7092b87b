// The "ecm" row of the format table: an ECM file converted as the image it
// holds, read straight from the decoder through a stream handle.
#pragma once

#include <cstdint>

#include "core/image_view.h"
#include "core/shell.h"

struct FileHandle;
struct ImageFacts;

int32_t ConvertEcmImage(ShellWindow* window, FileHandle* input, FileHandle* output);
// The view of the ISO the conversion writes (ecm_view.h).
int32_t ViewEcmImage(const char* name, FileHandle* input, ImageViewPtr& view);
// The decoded size from a walk of the records, and the inner image's
// layout from its first sectors (the only part decoded).
int32_t DescribeEcm(FileHandle* input, ImageFacts& facts);
