// The random-access views of the archive family's images (DAA, GBI, UIF,
// ISZ), the "view" handlers of their rows: each reads its image's index as
// the conversion reads it (ReadDaaIndex, ReadUifIndex, ReadIszLayout), opens
// every file the image's bytes lie in (its volumes, its segments) once, and
// hands a block view whose blocks decode with the conversion's own work and
// are held to the conversion's checks. A view keeps the decoded blocks
// JobState.options.viewCache allows.
#pragma once

#include <cstdint>

#include "core/image_view.h"

struct FileHandle;

// The "daa" and "gbi" rows: versions 0x100 and 0x110, split over volumes or
// not, protected (the password is the job's, as the conversion takes it).
int32_t ViewDaa(const char* name, FileHandle* input, ImageViewPtr& view);
// The "uif" row.
int32_t ViewUif(const char* name, FileHandle* input, ImageViewPtr& view);
// The "isz" row, with its segment files.
int32_t ViewIsz(const char* name, FileHandle* input, ImageViewPtr& view);
