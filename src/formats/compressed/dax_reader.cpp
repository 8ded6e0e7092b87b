#include "formats/compressed/dax_reader.h"

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr int32_t kHeaderSize = 32;
constexpr uint8_t kMagic[4] = {'D', 'A', 'X', 0};
constexpr uint32_t kFrameShift = 13;
constexpr uint32_t kFrameSize = 1u << kFrameShift;  // 8192
// A compressed frame may take a little more room than the frame itself.
constexpr uint32_t kInputBufferSize = kFrameSize + 1024;
// The stored-range table always has this many slots on disk.
constexpr uint32_t kStoredRangeSlots = 192;
constexpr int32_t kStoredRangeBytes = kStoredRangeSlots * 8;

struct DaxHeader {
  uint32_t imageSize;
  uint32_t storedRangeCount;
};

// A stored-range count beyond the table's slots would consult entries that
// are not in the file.
bool ParseHeader(const uint8_t* raw, DaxHeader& header) {
  for (int i = 0; i < 4; ++i)
    if (raw[i] != kMagic[i]) return false;
  header.imageSize = Le32(raw + 4);
  const uint32_t version = Le32(raw + 8);
  header.storedRangeCount = Le32(raw + 12);
  return version <= 1 && header.storedRangeCount <= kStoredRangeSlots;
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

// Reads frame j and writes its contents. A stored frame holds its bytes as
// they are: 8192 of them, or fewer in a short last frame, which then writes
// only its own length.
int32_t CopyFrame(FileHandle* input, FileHandle* output, uint32_t position, uint16_t length, bool stored,
                  uint8_t* in, uint8_t* out) {
  if (length > kInputBufferSize) return ERROR_OBJECT_WRONG_TYPE;
  if (!ChangeFilePosition(input, position, OFFSET_BEGINNING)) return FileError();
  if (Read(input, in, length) != length) return FileError();

  const uint8_t* data = in;
  uint32_t produced = length < kFrameSize ? length : kFrameSize;
  if (!stored) {
    produced = kFrameSize;
    if (UncompressBuffer(out, &produced, in, length) != Z_OK) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RESULT_LIBRARY;
    }
    data = out;
  }
  if (Write(output, data, static_cast<int32_t>(produced)) != static_cast<int32_t>(produced)) return FileError();
  return RESULT_OK;
}

}  // namespace

bool IsStoredFrame(const StoredRange* ranges, uint32_t frame, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (frame >= ranges[i].firstFrame && frame - ranges[i].firstFrame < ranges[i].frameCount) return true;
  return false;
}

int32_t ConvertDax(MainWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  uint8_t raw[kHeaderSize];
  if (Read(input, raw, kHeaderSize) != kHeaderSize) return FileError();
  DaxHeader header{};
  if (!ParseHeader(raw, header)) return ERROR_OBJECT_WRONG_TYPE;

  const uint32_t frames = FrameCount(header.imageSize);
  VecPtr<uint32_t> positions = AllocArray<uint32_t>(frames);
  VecPtr<uint16_t> lengths = AllocArray<uint16_t>(frames);
  if (!positions || !lengths) return ERROR_NO_FREE_STORE;
  if (!ReadTable32(input, positions.get(), frames)) return FileError();
  if (!ReadTable16(input, lengths.get(), frames)) return FileError();

  VecPtr<StoredRange> ranges;
  if (header.storedRangeCount != 0) {
    ranges = AllocArray<StoredRange>(kStoredRangeSlots);
    if (!ranges) return ERROR_NO_FREE_STORE;
    if (!ReadStoredRanges(input, ranges.get())) return FileError();
  }

  VecPtr<uint8_t> in = AllocArray<uint8_t>(kInputBufferSize);
  VecPtr<uint8_t> out = AllocArray<uint8_t>(kFrameSize);
  if (!in || !out) return ERROR_NO_FREE_STORE;

  for (uint32_t j = 0; j < frames; ++j) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(frames));
    const bool stored = IsStoredFrame(ranges.get(), j, header.storedRangeCount);
    if (int32_t rc = CopyFrame(input, output, positions[j], lengths[j], stored, in.get(), out.get())) return rc;
  }
  UpdateProgress(window, 100, 100);
  return RESULT_OK;
}
