// A small DAX builder for fixtures, written from the file format alone: a
// 32-byte header, the frame position and length tables, the stored-range
// table of 192 slots when there are ranges, then the frames, each a zlib
// stream unless it lies in a stored range.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "support/support.h"

struct DaxLayout {
  uint32_t version = 1;
  uint32_t imageSize = 0;                               // 0: the sum of the frames' sizes
  std::vector<std::pair<uint32_t, uint32_t>> ranges{};  // {first frame, frame count}
  // Header field; -1: ranges.size(). Frames are stored only in the ranges it
  // counts, though all of ranges go into the table.
  int64_t storedRangeCount = -1;
  bool reverse = false;                 // frames laid out last to first
  std::map<uint32_t, Bytes> replace{};  // frame number -> bytes put in the file instead
  int level = 9;
};

struct DaxFile {
  Bytes bytes;
  std::vector<uint64_t> frameOffsets;
  uint64_t tablesEnd = 0;  // end of the length table, or of the stored-range table
};

// frames: each frame's contents (8192 bytes, the last perhaps fewer).
DaxFile BuildDax(const std::vector<Bytes>& frames, const DaxLayout& layout = {});
// image cut into 8192-byte frames; with padLast a short last frame is
// padded with zeros to a whole frame, as some writers do (the header's image
// size then has to be given in the layout).
std::vector<Bytes> DaxFramesOf(const Bytes& image, bool padLast = false);
