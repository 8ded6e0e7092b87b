// CHD images of CDs and DVDs, read into the ISO they hold: a DVD's logical
// bytes, or a CD's first data track, its user data only. Every hunk is
// decoded and checked (its CRC, and the SHA-1 of all logical data when the
// header records one), whatever part of it the ISO takes.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

int32_t ConvertChd(ShellWindow* window, FileHandle* input, FileHandle* output);
// The header, map and metadata: version, codecs, hunk size and count, and
// the tracks of a CD.
int32_t DescribeChd(FileHandle* input, struct ImageFacts& facts);
