// The "ecm" row of the format table: an ECM file converted as the image it
// holds, read straight from the decoder through a stream handle.
#pragma once

#include <cstdint>

#include "core/format_table.h"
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

// The most an ECM file's image can be per byte of the file: a Mode 1
// record's 2352-byte sector from 2051 stored bytes (its 3 address bytes and
// 2048 of data), the largest ratio of the four record types (Mode 2 Form 1
// gives 2336 from 2052, Form 2 2336 from 2328, a literal 1 from 1); every
// tag, the magic, the end tag and the trailer only lower it. The ISO a
// conversion writes is never more than the decoded image.
constexpr FileGrowth kEcmGrowth = {.isoBytes = 2352, .fileBytes = 2051};
