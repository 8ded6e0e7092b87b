// The random-access view of a DMG (core/image_view.h), for the "dmg" row.
#pragma once

#include <cstdint>

#include "core/image_view.h"

struct FileHandle;

// Reads and checks the block tables of the image named name (open as
// input) as a conversion does before its first chunk, and hands its view.
// 0, or the error with the job's message and reason.
int32_t ViewDmg(const char* name, FileHandle* input, ImageViewPtr& view);
