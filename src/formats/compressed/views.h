// The views of the compressed family (core/image_view.h): CSO and ZSO
// (cso_view.cpp), DAX (dax_view.cpp) and GI sets (gi_view.cpp). Each reads
// its index with the conversion's own parser, from its own handles.
#pragma once

#include <cstdint>

#include "core/image_view.h"

struct FileHandle;

// "cso" needs zlib, as its conversion does; "zso" reads LZ4 and stored
// blocks only.
int32_t ViewCso(const char* name, FileHandle* input, ImageViewPtr& view);
int32_t ViewZso(const char* name, FileHandle* input, ImageViewPtr& view);
// Needs zlib, as its conversion does.
int32_t ViewDax(const char* name, FileHandle* input, ImageViewPtr& view);
// The parts of a GI set, found as the conversion finds them.
int32_t ViewGi(const char* name, FileHandle* input, ImageViewPtr& view);
