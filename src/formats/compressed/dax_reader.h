// Reads a DAX file back into the plain ISO image it was made from.
//
// A DAX file is an image cut into frames of 8192 bytes, each a zlib stream of
// its own, except frames inside the stored ranges, which hold their bytes
// unchanged. All numbers are little-endian:
//
//   offset  size  field
//    0       4    magic "DAX\0"
//    4       4    image size in bytes; frames f = size / 8192, rounded up
//    8       4    version, 0 or 1
//   12       4    stored-range count (0: no stored-range table)
//   16      16    reserved
//   32            f frame positions of 4 bytes (absolute file offsets)
//                 f frame lengths of 2 bytes (bytes the frame takes)
//                 when the count is not 0: a table of 192 stored ranges of
//                 8 bytes, {first frame, frame count}, of which the first
//                 count entries are used
//
// Frames are read by position, so their order in the file does not matter.
// Some writers pad the last frame to 8192 bytes; the image size says where
// the image ends, and nothing past it is written.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

struct StoredRange {
  uint32_t firstFrame;
  uint32_t frameCount;
};

int32_t ConvertDax(ShellWindow* window, FileHandle* input, FileHandle* output);
// The header: image size, frame count, and whether some frames are stored.
int32_t DescribeDax(FileHandle* input, struct ImageFacts& facts);

// True when frame lies in one of the first count ranges. With count 0,
// ranges is not looked at and may be null.
bool IsStoredFrame(const StoredRange* ranges, uint32_t frame, uint32_t count);
