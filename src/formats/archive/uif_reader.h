// UIF images: a trailer at the end of the file points to a zlib-packed table
// of blocks, each stored, all zero or zlib-compressed, and each naming the
// sectors of the output it fills.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

// The "uif" row's converter: writes every block at its place in output.
int32_t ConvertUif(ShellWindow* window, FileHandle* input, FileHandle* output);
// The trailer and the block table: the image size, block count and kinds.
int32_t DescribeUif(FileHandle* input, struct ImageFacts& facts);
