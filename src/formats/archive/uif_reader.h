// UIF images: a trailer at the end of the file points to a zlib-packed table
// of blocks, each stored, all zero or zlib-compressed, and each naming the
// sectors of the output it fills.
#pragma once

#include <cstdint>

#include "engine/shell.h"

struct FileHandle;

// The "uif" row's converter: writes every block at its place in output.
int32_t ConvertUif(MainWindow* window, FileHandle* input, FileHandle* output);
