// The random-access view of an ECM file (core/image_view.h).
#pragma once

#include <cstdint>

#include "core/format_table.h"
#include "core/image_view.h"
#include "formats/ecm/ecm_convert.h"

struct FileHandle;

// Walks the records of the ECM file named name (open as input) once,
// keeping where decoding may start, runs the inner row's probe and count on
// the decoded stream as a conversion does, and hands the view of the ISO
// the conversion would write: the image's user data at the layout found,
// or the stream itself for an ISO. 0, or the error with the job's message
// and reason.
int32_t ViewEcm(const char* name, FileHandle* input, const FormatEntry& inner, const DecodedFileOps& ops,
                ImageViewPtr& view);
