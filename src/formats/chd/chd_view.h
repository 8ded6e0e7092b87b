// The random-access view of a CHD (core/image_view.h), for the "chd" row.
#pragma once

#include <cstdint>

#include "core/image_view.h"

struct FileHandle;

// Reads and checks the header, metadata and map of the CHD named name
// (open as input) as a conversion does before its first hunk, and hands
// its view: a DVD's logical bytes, or a CD's first data track's user data,
// what the conversion writes. Every hunk a read covers is decoded and its
// CRC checked; the SHA-1 of the whole logical data is --test's. 0, or the
// error with the job's message and reason.
int32_t ViewChd(const char* name, FileHandle* input, ImageViewPtr& view);
