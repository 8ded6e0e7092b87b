// The views of sector images (core/image_view.h): the user data of each
// sector at its fixed stride, read straight from the file, as CopySectors
// and CopyTrack copy it; and of a plain ISO, which is its own image.
#pragma once

#include <cstdint>

#include "core/image_view.h"

struct FileHandle;

// The view of a sector image whose layout its probe and count set in
// JobState (the rows of CountSectors and CopySectors).
int32_t ViewSectors(const char* name, FileHandle* input, ImageViewPtr& view);
// The view of the rows of CountJobTrack and CopyJobTrack: the chosen data
// track's user data when a descriptor gave a track list, read from that
// track's data file; else ViewSectors.
int32_t ViewJobTrack(const char* name, FileHandle* input, ImageViewPtr& view);
// The view of a file that is an ISO already ("iso", "toast"): its bytes.
int32_t ViewPlainFile(const char* name, FileHandle* input, ImageViewPtr& view);
