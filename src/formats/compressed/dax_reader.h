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
#include "platform/exec.h"

struct BlockFaults;
struct BlockRecord;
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

// The frame size, and the header's size, where the position table starts.
constexpr uint32_t kDaxFrameSize = 8192;

// The header's image size and the tables, read and checked as far as they
// can be without reading a frame.
struct DaxIndex {
  uint32_t imageSize = 0;
  uint32_t frames = 0;
  uint32_t rangeCount = 0;  // of the stored-range table's slots in use
  VecPtr<uint32_t> positions;
  VecPtr<uint16_t> lengths;
  VecPtr<StoredRange> ranges;  // null when rangeCount is 0
};
// Reads the header and the tables from byte 0 at input's position: 0, or
// the refusal recorded as the job's. The one parser of the tables, for the
// conversion and the view alike.
int32_t ReadDaxIndex(FileHandle* input, DaxIndex& dax);

// The tables as LocateDaxFrame reads them.
struct DaxTables {
  const uint32_t* positions;
  const uint16_t* lengths;
  const StoredRange* ranges;
  uint32_t rangeCount;
  uint32_t frames;
};
// Fills kind, inputLength, outputSize and storedAt of frame i (i < frames)
// in want. False when its length is more than a frame may take
// (CompressedRefusal::FrameTooLong, at DaxLengthEntry).
bool LocateDaxFrame(const DaxTables& tables, uint32_t i, BlockRecord& want);
// The byte of frame's entry in the length table, where a bad length lies.
int64_t DaxLengthEntry(uint32_t frames, uint32_t frame);

// How a frame that fails to decode is said (pipeline/sequential_writer.h).
extern const BlockFaults kDaxFrameFaults;
