#include "formats/archive/uif_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "codec/streams.h"
#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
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

constexpr uint32_t kStoredBlock = kUifStoredBlock;  // stored data, zero-padded to the block
constexpr uint32_t kZeroBlock = kUifZeroBlock;      // all zero; the stored data is unused
constexpr uint32_t kZlibBlock = kUifZlibBlock;      // one zlib stream

// Deflate cannot expand its input more than 1032 times, so a packed table
// that promises more entries than that could never inflate to them.
constexpr uint64_t kDeflateRatio = 1032;
// The table is inflated in pieces of this many whole entries, with a look
// for a stop between them: a table of a large file takes a while.
constexpr uint32_t kTablePiece = kEntrySize * 43690;  // just under 1 MiB
// Encoders cut an image into blocks of a few dozen sectors; a block that
// claims more than 2 GiB is taken for damage.
constexpr uint64_t kLargestBlock = INT32_MAX;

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

// True when [offset, offset + length) lies inside a file of fileSize bytes.
bool InsideFile(uint64_t offset, uint64_t length, int64_t fileSize) {
  const uint64_t size = static_cast<uint64_t>(fileSize);
  return offset <= size && length <= size - offset;
}

// [low, high) of the output; empty when low == high.
struct DataSpan {
  uint64_t low;
  uint64_t high;
};

struct UifJob {
  ShellWindow* window;
  FileHandle* input;
  FileHandle* output;
  int64_t fileSize;
  uint32_t sectorBytes;
  // The image the table declares: the sum of its blocks' lengths. The blocks
  // of a sound table cover the image side by side, so none ends beyond it;
  // one that does would leave a hole no block accounts for.
  uint64_t imageSize;
  ZlibStream stream;    // the packed table, and the zlib blocks too large to decode whole
  GrowingBuffer in;     // the packed table, then the stored data of the blocks this thread reads
  VecPtr<uint8_t> out;  // inflated pieces; all zero while writing zero runs
  // What the output holds so far: its size, including the zero runs left as
  // holes past the end of the file (made real by FinishOutput); the span
  // that the bytes written from blocks' data lie in; and how many such bytes
  // there were.
  uint64_t outputEnd;
  DataSpan data;
  uint64_t dataWritten;
  uint64_t zerosWritten;  // zero bytes written over earlier data
};

// Inflated data and zero runs are written in pieces of this size.
constexpr uint32_t kPiece = 65536;

// The length of the block an entry describes, as a 64-bit product.
uint64_t BlockLength(const uint8_t* entry, uint32_t sectorBytes) { return uint64_t{sectorBytes} * Le32(entry + 16); }

// Inflates the packed table into table, which has room for exactly
// tableBytes, piece by piece with a look for a stop between the pieces, and
// adds up the lengths of the blocks it lists into job.imageSize (saturating:
// a block too long to be admitted makes the sum too long as well). The
// stream must end exactly at the end of the room.
int32_t InflateTable(UifJob& job, uint8_t* table, uint64_t tableBytes, uint32_t packedSize) {
  z_stream& z = job.stream.z;
  inflateReset(&z);
  z.next_in = job.in.data.get();
  z.avail_in = packedSize;
  uint64_t produced = 0;
  uint64_t summed = 0;  // entries already added to the image size
  for (;;) {
    const auto room = static_cast<uint32_t>(std::min<uint64_t>(kTablePiece, tableBytes - produced));
    z.next_out = table + produced;
    z.avail_out = room;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    produced += room - z.avail_out;
    for (; (summed + 1) * kEntrySize <= produced; ++summed) {
      const uint64_t length = BlockLength(table + summed * kEntrySize, job.sectorBytes);
      job.imageSize = length > UINT64_MAX - job.imageSize ? UINT64_MAX : job.imageSize + length;
    }
    if (rc == Z_STREAM_END) break;
    // Cut short, corrupt, or holding more entries than counted. Every call
    // that returns Z_OK took input or gave output, so this ends.
    if (rc != Z_OK) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTable, nullptr, -1,
                           "does not inflate (the zlib stream is cut short or damaged)");
    }
    // A description of the image (no window) reads the table whole.
    if (z.avail_out == 0 && produced < tableBytes && job.window != nullptr && CheckStop(job.window)) return ERROR_BREAK;
  }
  // Entries the stream did not fill would be whatever the buffer held.
  if (produced == tableBytes) return RESULT_OK;
  char what[96];
  std::snprintf(what, sizeof what, "ends after %llu of its %llu bytes of entries",
                static_cast<unsigned long long>(produced), static_cast<unsigned long long>(tableBytes));
  return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTable, nullptr, -1, what);
}

// Finds the trailer and the table header, and inflates the block table,
// which must give exactly entryCount entries.
int32_t ReadBlockTable(UifJob& job, VecPtr<uint8_t>& table, uint32_t& entryCount) {
  uint8_t trailer[kTrailerSize];
  const char* name = JobState.inputName;
  if (job.fileSize < kTrailerSize) return ShortRead(name, job.fileSize, "the 64-byte trailer");
  if (!ChangeFilePosition(job.input, -kTrailerSize, OFFSET_END)) return FileFailure(name);
  if (Read(job.input, trailer, kTrailerSize) != kTrailerSize)
    return ShortRead(name, job.fileSize, "the 64-byte trailer");
  const int64_t trailerAt = job.fileSize - kTrailerSize;
  if (std::memcmp(trailer, "bbis", 4) != 0)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTrailer, nullptr, trailerAt,
                         static_cast<unsigned long long>(trailerAt));
  job.sectorBytes = Le32(trailer + 20);
  const uint64_t tableOffset = Le64(trailer + 28);

  uint8_t header[kTableHeaderSize];
  if (tableOffset > static_cast<uint64_t>(job.fileSize) ||
      !ChangeFilePosition(job.input, static_cast<int64_t>(tableOffset), OFFSET_BEGINNING) ||
      Read(job.input, header, kTableHeaderSize) != kTableHeaderSize)
    return ShortRead(name, job.fileSize, "the block table header the trailer points to");
  if (std::memcmp(header, "blhr", 4) != 0)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTableHeader, nullptr,
                         static_cast<int64_t>(tableOffset), static_cast<unsigned long long>(tableOffset));
  const uint32_t packedSize = Le32(header + 4);
  entryCount = Le32(header + 12);

  // The packed table must lie in the file, and the table must be one it
  // could inflate to and one the file could describe; none is worth an
  // allocation otherwise.
  const uint64_t tableBytes = uint64_t{entryCount} * kEntrySize;
  const auto headerAt = static_cast<int64_t>(tableOffset);
  if (!InsideFile(tableOffset + kTableHeaderSize, packedSize, job.fileSize))
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::EndsInside, nullptr, job.fileSize,
                         static_cast<unsigned long long>(job.fileSize), "the packed block table");
  if (tableBytes > UINT32_MAX || tableBytes > kDeflateRatio * packedSize)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTableSize, nullptr, headerAt, entryCount,
                         packedSize);
  // Each entry stands for a block that keeps its stored data in the file, or
  // for a run of zeros that a writer cuts no finer than its data blocks, so
  // a table is a small part of its file; one larger than the whole file is
  // taken for damage (a few kilobytes could otherwise ask for 4 GiB).
  if (tableBytes > static_cast<uint64_t>(job.fileSize))
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifTableSize, nullptr, headerAt, entryCount,
                         packedSize);

  if (StartZlibStream(job.stream) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if (!job.in.Reserve(packedSize)) return ERROR_NO_FREE_STORE;
  table = AllocArray<uint8_t>(std::max<uint64_t>(tableBytes, 1));
  if (!table) return ERROR_NO_FREE_STORE;
  if (!ReadExactly(job.input, job.in.data.get(), packedSize))
    return ShortRead(name, job.fileSize, "the packed block table");
  return InflateTable(job, table.get(), tableBytes, packedSize);
}

// Notes that length bytes of data now lie at position.
void NoteData(UifJob& job, uint64_t position, uint32_t length) {
  const uint64_t end = position + length;
  if (job.dataWritten == 0) {
    job.data = {position, end};
  } else {
    job.data = {std::min(job.data.low, position), std::max(job.data.high, end)};
  }
  job.dataWritten += length;
  job.outputEnd = std::max(job.outputEnd, end);
}

// Writes length bytes of data at position and notes where data now lies.
int32_t WriteData(UifJob& job, uint64_t position, const uint8_t* data, uint32_t length) {
  if (length == 0) return RESULT_OK;
  if (!ChangeFilePosition(job.output, static_cast<int64_t>(position), OFFSET_BEGINNING)) return FileError();
  if (Write(job.output, data, static_cast<int32_t>(length)) != static_cast<int32_t>(length)) return FileError();
  NoteData(job, position, length);
  return RESULT_OK;
}

// The same for bytes that stay put until the output is flushed: a block's
// bytes in a batch of the pipeline.
int32_t WriteDataByReference(UifJob& job, uint64_t position, const uint8_t* data, uint32_t length) {
  if (length == 0) return RESULT_OK;
  if (!ChangeFilePosition(job.output, static_cast<int64_t>(position), OFFSET_BEGINNING)) return FileError();
  if (WriteByReference(job.output, data, static_cast<int32_t>(length)) != static_cast<int32_t>(length))
    return FileError();
  NoteData(job, position, length);
  return RESULT_OK;
}

// Makes [position, position + length) of the output zero: a zero block, the
// padding after a stored block's data, the rest of a zlib block after its
// stream. Only bytes that earlier blocks wrote data to can be anything but
// zero, so only the part inside their span (before, taken before the block
// itself wrote) is written; the rest is a hole already, or lies past the end
// and the output just grows to cover it. With blocks in order, front to back
// or back to front, nothing is written here at all; a block that overwrites
// an earlier one erases at most what that one wrote. Zeros beyond all the
// data written so far can only come from a table that zeroes the same
// sectors over and over, which could make the reader write without end, and
// is refused.
int32_t ZeroRun(UifJob& job, const DataSpan& before, uint64_t position, uint64_t length) {
  const uint64_t end = position + length;
  const uint64_t from = std::max(position, before.low);
  const uint64_t to = std::min(end, before.high);
  if (from < to) {
    if (to - from > job.dataWritten - job.zerosWritten) return ERROR_OBJECT_WRONG_TYPE;
    job.zerosWritten += to - from;
    if (!job.out) {
      job.out = AllocArray<uint8_t>(kPiece);
      if (!job.out) return ERROR_NO_FREE_STORE;
    }
    ClearMem(job.out.get(), kPiece);
    if (!ChangeFilePosition(job.output, static_cast<int64_t>(from), OFFSET_BEGINNING)) return FileError();
    for (uint64_t left = to - from; left > 0;) {
      const int32_t k = static_cast<int32_t>(std::min<uint64_t>(left, kPiece));
      if (Write(job.output, job.out.get(), k) != k) return FileError();
      left -= static_cast<uint64_t>(k);
    }
  }
  job.outputEnd = std::max(job.outputEnd, end);
  return RESULT_OK;
}

// A zlib block's stream must fill its block: one that ends early would
// leave the rest of the block as zeros that are not the image's. 0, or 212
// with the damaged-block message.
int32_t CheckFilled(uint64_t produced, uint64_t blockLength) {
  if (produced == blockLength) return RESULT_OK;
  JobState.errorMessageId = MSG_DAMAGED_BLOCK;
  return ERROR_OBJECT_WRONG_TYPE;
}

// Where the streamed inflation of a block takes its input (the block's
// stored data, all at once) and puts its output (in pieces, at the block's
// place): the io object of InflateStreamed.
struct BlockStreamIo {
  UifJob& job;
  std::span<const uint8_t> stored;
  uint64_t position;
  uint64_t length;    // the block's: the stream may produce no more
  uint64_t produced;  // bytes written so far
  int32_t result;     // a write's failure, which stops the stream

  int32_t Refill(const uint8_t*& data) {
    data = stored.data();
    const auto n = static_cast<int32_t>(stored.size());
    stored = {};
    return n;
  }
  // One byte of room past the block, so that a stream holding more than
  // the block shows it.
  std::span<uint8_t> Window() {
    return {job.out.get(), static_cast<size_t>(std::min<uint64_t>(kPiece, length + 1 - produced))};
  }
  bool Emit(uint32_t have) {
    if (have > length - produced) {
      JobState.errorMessageId = MSG_DAMAGED_BLOCK;
      result = ERROR_OBJECT_WRONG_TYPE;
      return false;
    }
    result = WriteData(job, position + produced, job.out.get(), have);
    produced += have;
    return result == RESULT_OK;
  }
};

// Inflates a zlib block piece by piece into its place in the output; the
// stream must end exactly at the block's end. Returns the bytes it
// produced. For blocks too large to decode whole.
int32_t InflateToOutput(UifJob& job, uint32_t storedSize, uint64_t position, uint64_t blockLength, uint64_t& produced) {
  if (!job.out) {
    job.out = AllocArray<uint8_t>(kPiece);
    if (!job.out) return ERROR_NO_FREE_STORE;
  }
  BlockStreamIo io{job, {job.in.data.get(), storedSize}, position, blockLength, 0, RESULT_OK};
  const StreamEnd end =
      ResetZlibStream(job.stream) == Z_OK ? InflateStreamed(job.stream, io) : StreamEnd{DecodeStatus::NoMemory};
  produced = io.produced;
  if (end.stopped) return io.result;
  // The stream was cut short or is corrupt.
  if (end.status != DecodeStatus::Ok) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  return CheckFilled(io.produced, blockLength);
}

// Where a block's bytes go and how many there are. Both are 64-bit
// products, so neither wraps.
struct BlockPlace {
  uint64_t position;
  uint64_t length;
};

// The checks a block must pass before anything is read for it, in the order
// the conversion makes them; storedTotal is the stored bytes of the stored
// and zlib blocks admitted before, and grows by this block's when it is one
// of them.
// The refusal of block i of n, with the rule it breaks.
int32_t RefuseBlock(uint32_t i, uint32_t n, const char* rule) {
  return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifBlock, nullptr, -1, i, n, rule);
}

int32_t AdmitBlock(const UifEntry& entry, uint32_t sectorBytes, int64_t fileSize, uint64_t imageSize,
                   uint64_t& storedTotal, BlockPlace& place, uint32_t i, uint32_t n) {
  place.length = uint64_t{sectorBytes} * entry.sectorSpan;
  place.position = uint64_t{sectorBytes} * entry.firstSector;
  // Stored data outside the file could only come up short.
  if (!InsideFile(entry.dataOffset, entry.storedSize, fileSize))
    return RefuseBlock(i, n, "its stored data lies outside the file");
  if (place.length > kLargestBlock || place.position > static_cast<uint64_t>(INT64_MAX) - place.length)
    return RefuseBlock(i, n, "it covers more than 2 GiB, or lies past any image");
  // The output never grows past the image the table declares, not even by
  // a hole.
  if (place.position + place.length > imageSize)
    return RefuseBlock(i, n, "it reaches past the image its table's blocks add up to");
  if (entry.type == kZeroBlock) return RESULT_OK;  // its stored data is unused
  if (entry.type != kStoredBlock && entry.type != kZlibBlock) return RefuseBlock(i, n, "its type is not 1, 3 or 5");
  if (entry.type == kStoredBlock && entry.storedSize > place.length)
    return RefuseBlock(i, n, "its stored data is longer than the block");
  // Every block keeps its own stored data, so in a sound image they add up
  // to no more than the file; more would mean reading the same bytes again
  // and again, which a small table could ask for without end.
  if (entry.storedSize > static_cast<uint64_t>(fileSize) - storedTotal)
    return RefuseBlock(i, n, "the stored data of the blocks up to it add up to more than the file");
  storedTotal += entry.storedSize;
  return RESULT_OK;
}

// Reads a stored block's data, or a zlib block's too large to decode whole,
// and writes the block at its place; before is the span of data written
// before this block.
int32_t ConvertStoredData(UifJob& job, const UifEntry& entry, const BlockPlace& place, const DataSpan& before) {
  if (!job.in.Reserve(entry.storedSize)) return ERROR_NO_FREE_STORE;
  if (!ChangeFilePosition(job.input, static_cast<int64_t>(entry.dataOffset), OFFSET_BEGINNING) ||
      !ReadExactly(job.input, job.in.data.get(), entry.storedSize))
    return ShortRead(JobState.inputName, job.fileSize, "a block's stored data");

  uint64_t produced = entry.storedSize;
  if (entry.type == kStoredBlock) {
    if (int32_t rc = WriteData(job, place.position, job.in.data.get(), entry.storedSize)) return rc;
  } else if (int32_t rc = InflateToOutput(job, entry.storedSize, place.position, place.length, produced)) {
    return rc;
  }
  // A stored block is padded with zeros, never bytes of an earlier block; a
  // zlib block filled its place.
  return ZeroRun(job, before, place.position + produced, place.length - produced);
}

// ---- the blocks on the block pipeline ----
//
// Every block goes through the pipeline in table order, whatever the thread
// count. A zlib block up to the cap below is a Zlib record: its stored data
// is read ahead into the pipeline and a worker (or this thread, when there
// are none) decodes it whole. Every other block is a Stored record with no
// input, which costs the pipeline nothing and keeps the block's place in the
// order: this thread writes it when the loop reaches it, a stored block from
// its data, a zero block as a run of zeros, a larger zlib block streamed
// piece by piece. The record carries the block's place: outputOffset where
// it starts, outputSize how long it is.

// A batch holds up to kSlotsPerBatch blocks; its zlib blocks share
// kBatchOutputBytes of output room and kBatchInputBytes of stored data. A
// zlib block larger than either is streamed instead. A sound stream hardly
// ever takes more room than its bytes, so the input room is the output room
// and a little.
constexpr uint32_t kSlotsPerBatch = 64;
constexpr uint32_t kBatchOutputBytes = 512 * 1024;
constexpr uint32_t kBatchInputBytes = kBatchOutputBytes + 64 * 1024;
// Encoders write blocks of a few dozen sectors: some 8 to a batch.
constexpr uint32_t kTypicalBlocksPerBatch = 8;

bool DecodedWhole(uint32_t type, uint32_t storedSize, uint64_t length) {
  return type == kZlibBlock && length <= kBatchOutputBytes && storedSize <= kBatchInputBytes;
}

// What a zlib block that fails is said to do: decoded whole, its stream
// holds more than the block, ends early or is damaged; streamed, it does
// not fill its block (too long or too short) or is cut short or damaged.
constexpr const char* kHoldsMore = "holds more than its block's bytes";
constexpr const char* kEndsEarly = "does not inflate (the zlib stream ends early)";
constexpr const char* kDamaged = "does not inflate (the zlib stream is damaged)";
constexpr const char* kUnfilled = "does not fill its block";
constexpr const char* kStreamDamaged = "does not inflate (the zlib stream is cut short or damaged)";

// The reading side (FillPipeline): admits the blocks in table order, adds
// each to the pipeline and reads the stored data of those decoded whole. A
// block that fails its checks is not added, and nothing is read for it; it
// ends the reading. The writing side (WriteBlocksInOrder) writes each block
// at its place.
struct BlockWalk {
  UifJob& job;
  const uint8_t* table;
  ReadAhead ahead;
  uint64_t storedTotal = 0;  // stored bytes of the stored and zlib blocks admitted so far
  uint64_t planned = 0;      // and with the block planned last
  UifEntry entry{};          // the block planned last
  // A stream that holds more than the block is damaged; one cut short or
  // corrupt, or whose decoder had no memory, a failed zlib stream.
  static constexpr BlockFaults faults{MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, true};

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t& error) {
    entry = ParseEntry(table + uint64_t{i} * kEntrySize);
    BlockPlace place{};
    planned = storedTotal;
    if (int32_t rc = AdmitBlock(entry, job.sectorBytes, job.fileSize, job.imageSize, planned, place, i, ahead.count)) {
      // Found ahead of the writing loop: the reason waits for it.
      error = rc;
      return BlockPlan::Fail;
    }
    const bool whole = DecodedWhole(entry.type, entry.storedSize, place.length);
    want.outputOffset = place.position;
    want.outputSize = static_cast<uint32_t>(place.length);  // at most kLargestBlock
    want.kind = whole ? CodecKind::Zlib : CodecKind::Stored;
    want.inputLength = whole ? entry.storedSize : 0;
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    if (block.kind == CodecKind::Zlib &&
        (!ChangeFilePosition(job.input, static_cast<int64_t>(entry.dataOffset), OFFSET_BEGINNING) ||
         !ReadExactly(job.input, block.input.data(), entry.storedSize))) {
      const int32_t rc =
          FileFailure(JobState.inputName, "reading block %u of %u", static_cast<unsigned>(block.number), ahead.count);
      return rc;
    }
    storedTotal = planned;
    return RESULT_OK;
  }

  // A zlib block decoded whole that failed writes the bytes before the
  // fault, as streaming it would have written them.
  int32_t Failed(const BlockRecord& block) {
    const std::span<const uint8_t> bytes = BlockBytes(block);
    if (int32_t rc = WriteDataByReference(job, block.outputOffset, bytes.data(), static_cast<uint32_t>(bytes.size())))
      return rc;
    const auto i = static_cast<uint32_t>(block.number);
    const UifEntry at = ParseEntry(table + uint64_t{i} * kEntrySize);
    const char* what = block.result.status == DecodeStatus::TooLong    ? kHoldsMore
                       : block.result.status == DecodeStatus::TooShort ? kEndsEarly
                                                                       : kDamaged;
    // The reason goes first, so that it stands beside anything the shared
    // mapping may say of the block.
    RefuseArchive(RESULT_OK, ArchiveFault::UifBlockStream, nullptr, static_cast<int64_t>(at.dataOffset), i, ahead.count,
                  static_cast<unsigned long long>(at.dataOffset), what);
    return BlockFailed(faults, block);
  }

  // Writes a block at its place: a zlib block decoded whole from what it
  // produced, any other block on this thread.
  int32_t Emit(FileHandle* output, const BlockRecord& block, uint32_t j) {
    const int32_t rc = EmitBlock(output, block, j);
    if (rc != ERROR_OBJECT_WRONG_TYPE || JobState.reason.Set()) return rc;
    // Refused on this thread: a block streamed or written here.
    const UifEntry at = ParseEntry(table + uint64_t{j} * kEntrySize);
    const char* what = JobState.errorMessageId == MSG_DAMAGED_BLOCK ? kUnfilled
                       : JobState.errorMessageId == MSG_ZLIB_ERROR
                           ? kStreamDamaged
                           : "zeroes more than the blocks before it wrote (the table repeats itself)";
    return RefuseArchive(rc, ArchiveFault::UifBlockStream, nullptr, static_cast<int64_t>(at.dataOffset), j, ahead.count,
                         static_cast<unsigned long long>(at.dataOffset), what);
  }

  int32_t EmitBlock(FileHandle*, const BlockRecord& block, uint32_t j) {
    const UifEntry at = ParseEntry(table + uint64_t{j} * kEntrySize);
    const BlockPlace place{block.outputOffset, block.outputSize};
    const DataSpan before = job.data;
    if (at.type == kZeroBlock) return ZeroRun(job, before, place.position, place.length);
    if (block.kind != CodecKind::Zlib) return ConvertStoredData(job, at, place, before);
    const std::span<const uint8_t> bytes = BlockBytes(block);
    if (int32_t rc = WriteDataByReference(job, place.position, bytes.data(), static_cast<uint32_t>(bytes.size())))
      return rc;
    if (int32_t rc = CheckFilled(bytes.size(), place.length)) return rc;
    // Nothing is left to zero; the output still reaches the block's end.
    return ZeroRun(job, before, place.position + place.length, 0);
  }
};

// Converts the n blocks of the table in order, polling for a stop and
// moving the gauge before each, and filling it after the last.
int32_t ConvertBlocks(UifJob& job, const uint8_t* table, uint32_t n) {
  if (n == 0) {
    UpdateProgress(job.window, 100, 100);
    return RESULT_OK;
  }
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{n} + kTypicalBlocksPerBatch - 1) / kTypicalBlocksPerBatch;
  config.blocksPerBatch = kSlotsPerBatch;
  config.inputPerBatch = kBatchInputBytes;
  config.outputPerBatch = kBatchOutputBytes;
  config.output = job.output;
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;

  BlockWalk walk{job, table, {.count = n}, 0, 0, {}};
  const int32_t rc = WriteBlocksInOrder(job.window, job.output, pipeline, walk, n);
  return rc;
}

// Gives the output its full size when zero runs reach past its last bytes.
int32_t FinishOutput(UifJob& job) {
  const int64_t size = GetFileSize(job.output);
  if (size < 0) return FileError();
  if (job.outputEnd > static_cast<uint64_t>(size) && !SetFileSize(job.output, static_cast<int64_t>(job.outputEnd)))
    return FileError();
  return RESULT_OK;
}

}  // namespace

int32_t ReadUifIndex(FileHandle* input, UifIndex& index) {
  UifJob job{nullptr, input, nullptr, GetFileSize(input), 0, 0, {}, {}, {}, 0, {0, 0}, 0, 0};
  if (job.fileSize < 0) return FileError();
  VecPtr<uint8_t> table;
  uint32_t entryCount = 0;
  if (int32_t rc = ReadBlockTable(job, table, entryCount)) return rc;
  index.fileSize = job.fileSize;
  index.imageSize = job.imageSize;
  index.blocks.clear();
  index.blocks.reserve(entryCount);
  uint64_t storedTotal = 0;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const UifEntry entry = ParseEntry(table.get() + uint64_t{i} * kEntrySize);
    BlockPlace place{};
    if (int32_t rc = AdmitBlock(entry, job.sectorBytes, job.fileSize, job.imageSize, storedTotal, place, i, entryCount))
      return rc;
    index.blocks.push_back({entry.dataOffset, entry.storedSize, entry.type, place.position, place.length});
  }
  return RESULT_OK;
}

int32_t SayUifBlockFailure(const UifBlockPlace& block, uint32_t number, uint32_t count, DecodeStatus status,
                           const char* image, JobReason& reason, int32_t& messageId) {
  const bool streamed = !DecodedWhole(block.type, block.storedSize, block.length);
  // A stream that holds more than the block, or gives less, is a damaged
  // block; any other fault (a decoder without memory too) a failed stream.
  const bool size = status == DecodeStatus::TooLong || status == DecodeStatus::WrongSize;
  const char* what = streamed                            ? (size ? kUnfilled : kStreamDamaged)
                     : status == DecodeStatus::TooLong   ? kHoldsMore
                     : status == DecodeStatus::WrongSize ? kUnfilled
                     : status == DecodeStatus::TooShort  ? kEndsEarly
                                                         : kDamaged;
  messageId = size ? MSG_DAMAGED_BLOCK : MSG_ZLIB_ERROR;
  return SayArchive(reason, ERROR_OBJECT_WRONG_TYPE, ArchiveFault::UifBlockStream, image,
                    static_cast<int64_t>(block.dataOffset), number, count,
                    static_cast<unsigned long long>(block.dataOffset), what);
}

int32_t DescribeUif(FileHandle* input, ImageFacts& facts) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  UifJob job{nullptr, input, nullptr, GetFileSize(input), 0, 0, {}, {}, {}, 0, {0, 0}, 0, 0};
  if (job.fileSize < 0) return FileError();
  VecPtr<uint8_t> table;
  uint32_t entryCount = 0;
  if (int32_t rc = ReadBlockTable(job, table, entryCount)) return rc;
  bool stored = false, zero = false, zlib = false;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint32_t type = ParseEntry(table.get() + uint64_t{i} * kEntrySize).type;
    stored = stored || type == kStoredBlock;
    zero = zero || type == kZeroBlock;
    zlib = zlib || type == kZlibBlock;
  }
  std::string kinds;
  for (const auto& [present, name] : {std::pair{zlib, "zlib"}, {stored, "stored"}, {zero, "zero"}})
    if (present) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  facts.compression = kinds.empty() ? "none" : kinds;
  // A sum that saturated is past every bound, and said to be so.
  facts.isoSize = static_cast<int64_t>(std::min<uint64_t>(job.imageSize, INT64_MAX));
  facts.blocks = entryCount;
  return RESULT_OK;
}

int32_t ConvertUif(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  UifJob job{window, input, output, GetFileSize(input), 0, 0, {}, {}, {}, 0, {0, 0}, 0, 0};
  if (job.fileSize < 0) return FileError();

  VecPtr<uint8_t> table;
  uint32_t entryCount = 0;
  if (int32_t rc = ReadBlockTable(job, table, entryCount)) {
    if (rc == ERROR_BREAK) UpdateProgress(window, 100, 100);
    return rc;
  }

  // The blocks written so far stay, with their zero runs, even after a
  // failure; the first error is the one reported.
  const int32_t result = ConvertBlocks(job, table.get(), entryCount);
  const int32_t finished = FinishOutput(job);
  return result != RESULT_OK ? result : finished;
}
