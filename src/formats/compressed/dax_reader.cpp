#include "formats/compressed/dax_reader.h"

#include <string>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/compressed/refusals.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr int32_t kHeaderSize = 32;
constexpr uint8_t kMagic[4] = {'D', 'A', 'X', 0};
constexpr uint32_t kFrameShift = 13;
constexpr uint32_t kFrameSize = 1u << kFrameShift;  // 8192
static_assert(kFrameSize == kDaxFrameSize);
// A compressed frame may take a little more room than the frame itself.
constexpr uint32_t kInputBufferSize = kFrameSize + 1024;
// The stored-range table always has this many slots on disk.
constexpr uint32_t kStoredRangeSlots = 192;
constexpr int32_t kStoredRangeBytes = kStoredRangeSlots * 8;
constexpr uint64_t kMaxInflateRatio = 1032;

struct DaxHeader {
  uint32_t imageSize;
  uint32_t version;
  uint32_t storedRangeCount;
};

// A stored-range count beyond the table's slots would consult entries that
// are not in the file.
int32_t ParseHeader(const uint8_t* raw, DaxHeader& header) {
  for (int i = 0; i < 4; ++i)
    if (raw[i] != kMagic[i]) return RefuseCompressed(CompressedRefusal::NotDax, 0);
  header.imageSize = Le32(raw + 4);
  header.version = Le32(raw + 8);
  header.storedRangeCount = Le32(raw + 12);
  if (header.version > 1) return RefuseCompressed(CompressedRefusal::DaxVersion, 8, header.version);
  if (header.storedRangeCount > kStoredRangeSlots)
    return RefuseCompressed(CompressedRefusal::DaxRanges, 12, header.storedRangeCount);
  return RESULT_OK;
}

uint32_t FrameCount(uint32_t imageSize) {
  return (imageSize >> kFrameShift) + ((imageSize & (kFrameSize - 1)) != 0 ? 1 : 0);
}

// Reads count little-endian records of 4 or 2 bytes with one read and
// converts them in place. False on a short read.
bool ReadTable32(FileHandle* input, uint32_t* table, uint32_t count) {
  const int32_t bytes = static_cast<int32_t>(4 * count);
  if (Read(input, table, bytes) != bytes) return false;
  const auto* raw = reinterpret_cast<const uint8_t*>(table);
  for (uint32_t i = 0; i < count; ++i) table[i] = Le32(raw + 4 * i);
  return true;
}

bool ReadTable16(FileHandle* input, uint16_t* table, uint32_t count) {
  const int32_t bytes = static_cast<int32_t>(2 * count);
  if (Read(input, table, bytes) != bytes) return false;
  const auto* raw = reinterpret_cast<const uint8_t*>(table);
  for (uint32_t i = 0; i < count; ++i) table[i] = Le16(raw + 2 * i);
  return true;
}

bool ReadStoredRanges(FileHandle* input, StoredRange* ranges) {
  if (Read(input, ranges, kStoredRangeBytes) != kStoredRangeBytes) return false;
  const auto* raw = reinterpret_cast<const uint8_t*>(ranges);
  for (uint32_t i = 0; i < kStoredRangeSlots; ++i) {
    const uint32_t first = Le32(raw + 8 * i);
    const uint32_t count = Le32(raw + 8 * i + 4);
    ranges[i] = {first, count};
  }
  return true;
}

// Frames handed to a worker at a time: 128 KiB of output.
constexpr uint32_t kFramesPerBatch = 16;

// The reading side of a conversion (FillPipeline): each frame where the
// tables place it. A frame longer than its buffer ends the reading.
struct FrameReader {
  FileHandle* input;
  const uint32_t* positions;
  const uint16_t* lengths;
  const StoredRange* ranges;
  uint32_t rangeCount;
  ReadAhead ahead;
  // A frame whose stream holds more than a frame, or that decoded to
  // another size than its place in the image, is damaged; any other frame
  // that does not decode is a failed zlib stream, a library error, also
  // when its decoder had no memory.
  static constexpr BlockFaults faults{MSG_ZLIB_ERROR, RESULT_LIBRARY, true, false, false, "frame"};

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t& error) const {
    const DaxTables tables{positions, lengths, ranges, rangeCount, ahead.count};
    if (!LocateDaxFrame(tables, i, want)) {
      error =
          RefuseCompressed(CompressedRefusal::FrameTooLong, DaxLengthEntry(ahead.count, i), i, ahead.count, lengths[i]);
      return BlockPlan::Fail;
    }
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& frame) const {
    const auto i = static_cast<uint32_t>(frame.number);
    const uint16_t length = lengths[i];
    if (!ChangeFilePosition(input, positions[i], OFFSET_BEGINNING) || Read(input, frame.input.data(), length) != length)
      return FileError();
    return RESULT_OK;
  }
};

}  // namespace

const BlockFaults kDaxFrameFaults = FrameReader::faults;

int64_t DaxLengthEntry(uint32_t frames, uint32_t frame) {
  return kHeaderSize + 4 * int64_t{frames} + 2 * int64_t{frame};
}

bool LocateDaxFrame(const DaxTables& tables, uint32_t i, BlockRecord& want) {
  const uint16_t length = tables.lengths[i];
  if (length > kInputBufferSize) return false;
  // A stored frame holds its bytes as they are: 8192 of them, or fewer
  // in a short last frame, which then writes only its own length. Any
  // other frame is one zlib stream of a whole frame (the last, of the
  // rest of the image or a whole frame padded past it).
  want.kind = IsStoredFrame(tables.ranges, i, tables.rangeCount) ? CodecKind::Stored : CodecKind::Zlib;
  want.inputLength = length;
  want.outputSize = kFrameSize;
  want.storedAt = tables.positions[i];
  return true;
}

bool IsStoredFrame(const StoredRange* ranges, uint32_t frame, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (frame >= ranges[i].firstFrame && frame - ranges[i].firstFrame < ranges[i].frameCount) return true;
  return false;
}

namespace {

// Reads and checks the header. Nothing is allocated later for what the file
// cannot hold: tables that do not fit in it, or an image beyond zlib's ratio
// over the whole file (deflate expands its input at most 1032 times; stored
// frames not at all).
int32_t ReadHeader(FileHandle* input, DaxHeader& header, uint32_t& frames) {
  uint8_t raw[kHeaderSize];
  const int32_t got = Read(input, raw, kHeaderSize);
  if (got < 0) return FileFailure(nullptr);
  if (got != kHeaderSize) return RefuseCompressed(CompressedRefusal::EndsInHeader, got, got);
  if (int32_t rc = ParseHeader(raw, header)) return rc;
  frames = FrameCount(header.imageSize);
  const int64_t fileSize = GetFileSize(input);
  if (fileSize < 0) return FileFailure(nullptr);
  const auto size = static_cast<uint64_t>(fileSize);
  const uint64_t tablesEnd =
      kHeaderSize + 6 * uint64_t{frames} + (header.storedRangeCount != 0 ? kStoredRangeBytes : 0);
  if (tablesEnd > size) return RefuseCompressed(CompressedRefusal::EndsInTables, fileSize, size);
  if (header.imageSize / kMaxInflateRatio > size)
    return RefuseCompressed(CompressedRefusal::BeyondRatio, 4, header.imageSize, size);
  return RESULT_OK;
}

}  // namespace

int32_t DescribeDax(FileHandle* input, ImageFacts& facts) {
  DaxHeader header{};
  uint32_t frames = 0;
  if (int32_t rc = ReadHeader(input, header, frames)) return rc;
  facts.version = std::to_string(header.version);
  facts.isoSize = header.imageSize;
  facts.blockSize = kFrameSize;
  facts.blocks = frames;
  facts.compression = header.storedRangeCount != 0 ? "zlib, stored" : "zlib";
  return RESULT_OK;
}

int32_t ReadDaxIndex(FileHandle* input, DaxIndex& dax) {
  DaxHeader header{};
  if (int32_t rc = ReadHeader(input, header, dax.frames)) return rc;
  dax.imageSize = header.imageSize;
  dax.rangeCount = header.storedRangeCount;
  const uint32_t frames = dax.frames;
  dax.positions = AllocArray<uint32_t>(frames);
  dax.lengths = AllocArray<uint16_t>(frames);
  if (!dax.positions || !dax.lengths) return ERROR_NO_FREE_STORE;
  if (!ReadTable32(input, dax.positions.get(), frames) || !ReadTable16(input, dax.lengths.get(), frames))
    return FileFailure(nullptr);  // the tables lie inside the file: the system failed to read them
  if (header.storedRangeCount != 0) {
    dax.ranges = AllocArray<StoredRange>(kStoredRangeSlots);
    if (!dax.ranges) return ERROR_NO_FREE_STORE;
    if (!ReadStoredRanges(input, dax.ranges.get())) return FileFailure(nullptr);
  }
  return RESULT_OK;
}

int32_t ConvertDax(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  DaxIndex dax;
  if (int32_t rc = ReadDaxIndex(input, dax)) return rc;
  const uint32_t frames = dax.frames;

  // Frames are decompressed by the pipeline's workers, each on its own, and
  // written in frame order on this thread.
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{frames} + kFramesPerBatch - 1) / kFramesPerBatch;
  config.blocksPerBatch = kFramesPerBatch;
  config.inputPerBatch = kFramesPerBatch * kInputBufferSize;
  config.outputPerBatch = kFramesPerBatch * kFrameSize;
  config.output = output;
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;

  FrameReader reader{input,
                     dax.positions.get(),
                     dax.lengths.get(),
                     dax.ranges.get(),
                     dax.rangeCount,
                     {.count = frames, .unit = "frame"}};
  // A last frame padded to a whole frame (some writers do) is cut at the
  // image's end.
  return WriteBlocksInOrder(window, output, pipeline, reader, frames, dax.imageSize);
}
