#include "formats/archive/uif_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "platform/utility.h"

namespace {

// The trailer: the last 64 bytes of the file, "bbis" at 0, the sector size
// (the unit of every block's sector fields) at 20, and the 64-bit offset of
// the table header at 28.
constexpr int32_t kTrailerSize = 64;
// The table header: "blhr", then the packed table's length at 4 and the
// number of entries at 12. The packed table, one zlib stream, follows it.
constexpr int32_t kTableHeaderSize = 16;
// A table entry: 64-bit offset of the stored data, its length, the first
// output sector, the number of sectors and the block type.
constexpr uint32_t kEntrySize = 24;

constexpr uint32_t kStoredBlock = 1;  // stored data, zero-padded to the block
constexpr uint32_t kZeroBlock = 3;    // all zero; the stored data is unused
constexpr uint32_t kZlibBlock = 5;    // one zlib stream

// Deflate cannot expand its input more than 1032 times, so a packed table
// that promises more entries than that could never inflate to them.
constexpr uint64_t kDeflateRatio = 1032;
// A block is written in one call, which carries at most this many bytes.
constexpr uint64_t kLargestBlock = INT32_MAX;
// Read takes a signed 32-bit count; longer reads go in pieces.
constexpr uint64_t kLargestRead = 1u << 30;

struct UifEntry {
  uint64_t dataOffset;
  uint32_t storedSize;
  uint32_t firstSector;
  uint32_t sectorSpan;
  uint32_t type;
};

UifEntry ParseEntry(const uint8_t* p) {
  return UifEntry{Le64(p), Le32(p + 8), Le32(p + 12), Le32(p + 16), Le32(p + 20)};
}

// A working buffer that only grows. A larger one replaces it without
// keeping the old contents.
struct GrowingBuffer {
  VecPtr<uint8_t> data;
  uint64_t capacity = 0;

  bool Reserve(uint64_t size) {
    if (data && size <= capacity) return true;
    data.reset();
    capacity = 0;
    // Even an empty block gets a buffer, so inflate always has somewhere to
    // write.
    data = AllocArray<uint8_t>(std::max<uint64_t>(size, 1));
    if (!data) return false;
    capacity = size;
    return true;
  }
};

// Reads exactly length bytes at the handle's position.
bool ReadExactly(FileHandle* input, uint8_t* buffer, uint64_t length) {
  while (length > 0) {
    const int32_t want = static_cast<int32_t>(std::min(length, kLargestRead));
    if (Read(input, buffer, want) != want) return false;
    buffer += want;
    length -= static_cast<uint64_t>(want);
  }
  return true;
}

// True when [offset, offset + length) lies inside a file of fileSize bytes.
bool InsideFile(uint64_t offset, uint64_t length, int64_t fileSize) {
  const uint64_t size = static_cast<uint64_t>(fileSize);
  return offset <= size && length <= size - offset;
}

struct UifJob {
  MainWindow* window;
  FileHandle* input;
  FileHandle* output;
  int64_t fileSize;
  uint32_t sectorBytes;
  InflateStream stream;
  GrowingBuffer in;  // the packed table, then each block's stored data
  GrowingBuffer out;
};

// Finds the trailer and the table header, and inflates the block table,
// which must give exactly entryCount entries.
int32_t ReadBlockTable(UifJob& job, VecPtr<uint8_t>& table, uint32_t& entryCount) {
  uint8_t trailer[kTrailerSize];
  if (!ChangeFilePosition(job.input, -kTrailerSize, OFFSET_END)) return FileError();
  if (Read(job.input, trailer, kTrailerSize) != kTrailerSize) return FileError();
  if (std::memcmp(trailer, "bbis", 4) != 0) return ERROR_OBJECT_WRONG_TYPE;
  job.sectorBytes = Le32(trailer + 20);
  const uint64_t tableOffset = Le64(trailer + 28);

  uint8_t header[kTableHeaderSize];
  if (!ChangeFilePosition(job.input, static_cast<int64_t>(tableOffset), OFFSET_BEGINNING)) return FileError();
  if (Read(job.input, header, kTableHeaderSize) != kTableHeaderSize) return FileError();
  if (std::memcmp(header, "blhr", 4) != 0) return ERROR_OBJECT_WRONG_TYPE;
  const uint32_t packedSize = Le32(header + 4);
  entryCount = Le32(header + 12);

  if (job.stream.Init(15) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  // The packed table must lie in the file, and the table must be one it
  // could inflate to; neither is worth an allocation otherwise.
  const uint64_t tableBytes = uint64_t{entryCount} * kEntrySize;
  if (!InsideFile(tableOffset + kTableHeaderSize, packedSize, job.fileSize)) return ERROR_OBJECT_WRONG_TYPE;
  if (tableBytes > UINT32_MAX || tableBytes > kDeflateRatio * packedSize) return ERROR_OBJECT_WRONG_TYPE;

  if (!job.in.Reserve(packedSize)) return ERROR_NO_FREE_STORE;
  table = AllocArray<uint8_t>(std::max<uint64_t>(tableBytes, 1));
  if (!table) return ERROR_NO_FREE_STORE;
  if (!ReadExactly(job.input, job.in.data.get(), packedSize)) return FileError();
  uint32_t produced = static_cast<uint32_t>(tableBytes);
  if (int32_t rc = InflateBlock(&job.stream.z, table.get(), &produced, job.in.data.get(), packedSize)) return rc;
  // Entries the stream did not fill would be whatever the buffer held.
  return produced == tableBytes ? RESULT_OK : ERROR_OBJECT_WRONG_TYPE;
}

// Builds one block's bytes in the output buffer and writes them at the
// block's place. Lengths and positions are 64-bit products, so neither wraps.
int32_t ConvertBlock(UifJob& job, const UifEntry& entry) {
  const uint64_t blockLength = uint64_t{job.sectorBytes} * entry.sectorSpan;
  const uint64_t position = uint64_t{job.sectorBytes} * entry.firstSector;
  // Stored data outside the file could only come up short.
  if (!InsideFile(entry.dataOffset, entry.storedSize, job.fileSize)) return ERROR_OBJECT_WRONG_TYPE;
  if (blockLength > kLargestBlock || position > static_cast<uint64_t>(INT64_MAX) - blockLength)
    return ERROR_OBJECT_WRONG_TYPE;

  if (!job.in.Reserve(entry.storedSize) || !job.out.Reserve(blockLength)) return ERROR_NO_FREE_STORE;
  uint8_t* out = job.out.data.get();
  if (!ChangeFilePosition(job.input, static_cast<int64_t>(entry.dataOffset), OFFSET_BEGINNING)) return FileError();
  if (!ReadExactly(job.input, job.in.data.get(), entry.storedSize)) return FileError();

  switch (entry.type) {
    case kStoredBlock:
      if (entry.storedSize > blockLength) return ERROR_OBJECT_WRONG_TYPE;
      std::memcpy(out, job.in.data.get(), entry.storedSize);
      ClearMem(out + entry.storedSize, blockLength - entry.storedSize);
      break;
    case kZeroBlock:
      ClearMem(out, blockLength);
      break;
    case kZlibBlock: {
      uint32_t produced = static_cast<uint32_t>(blockLength);
      if (int32_t rc = InflateBlock(&job.stream.z, out, &produced, job.in.data.get(), entry.storedSize)) return rc;
      // A stream that ends early leaves zeros, as a stored block's tail
      // does, never bytes of an earlier block.
      ClearMem(out + produced, blockLength - produced);
      break;
    }
    default:
      return ERROR_OBJECT_WRONG_TYPE;
  }

  if (!ChangeFilePosition(job.output, static_cast<int64_t>(position), OFFSET_BEGINNING)) return FileError();
  const int32_t length = static_cast<int32_t>(blockLength);
  return Write(job.output, out, length) == length ? RESULT_OK : FileError();
}

}  // namespace

int32_t ConvertUif(MainWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  UifJob job{window, input, output, GetFileSize(input), 0, {}, {}, {}};
  if (job.fileSize < 0) return FileError();

  VecPtr<uint8_t> table;
  uint32_t entryCount = 0;
  if (int32_t rc = ReadBlockTable(job, table, entryCount)) return rc;

  for (uint32_t i = 0; i < entryCount; ++i) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(entryCount));
    if (int32_t rc = ConvertBlock(job, ParseEntry(table.get() + uint64_t{i} * kEntrySize))) return rc;
  }
  UpdateProgress(window, 100, 100);
  return RESULT_OK;
}
