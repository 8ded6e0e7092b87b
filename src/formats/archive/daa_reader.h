// DAA images: a header, a chain of descriptors, a table of compressed chunk
// lengths and the raw-deflate chunks, possibly split over several volumes.
#pragma once

#include <cstdint>

#include "engine/shell.h"

struct FileHandle;

// The "daa" row's converter: writes the chunks' data to output in order.
int32_t ConvertDaa(MainWindow* window, FileHandle* input, FileHandle* output);
