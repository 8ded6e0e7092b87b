#include <algorithm>
#include <cstdint>

#include "core/job.h"
#include "core/results.h"
#include "formats/sector/refusals.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/exec.h"

int32_t CountSectors(FileHandle* input) {
  if (!ChangeFilePosition(input, JobState.startOffset, OFFSET_BEGINNING)) return FileFailure(nullptr);
  int64_t size = GetFileSize(input);
  if (size == -1) return FileFailure(nullptr);

  int64_t available = size - static_cast<int64_t>(JobState.startOffset);
  // The sum of three 32-bit fields, in 64 bits so it cannot wrap.
  uint64_t stride = uint64_t{JobState.sectorSize} + JobState.headerSkip + JobState.trailerSkip;
  // A file shorter than startOffset holds no sector; the division must never
  // see a negative count.
  JobState.sectorCount = available > 0 && stride > 0 ? static_cast<uint64_t>(available) / stride : 0;
  if (JobState.sectorCount == 0)
    return RefuseSector(SectorRefusal::NoWholeSector, nullptr, size, static_cast<unsigned long long>(stride),
                        static_cast<unsigned long long>(JobState.startOffset));
  // The count stays exact; an image too large to be a disc is refused before
  // anything is written.
  if (JobState.sectorCount > kMaxSectorImageOutput / std::max<uint32_t>(JobState.sectorSize, 1))
    return RefuseSector(SectorRefusal::TooManySectors, nullptr, -1,
                        static_cast<unsigned long long>(JobState.sectorCount),
                        static_cast<unsigned long long>(JobState.sectorSize));
  return RESULT_OK;
}

namespace {

// Sectors fetched per read when the layout allows it: one system call and
// one write for many sectors, with the skipped bytes never copied.
constexpr uint32_t kBatchBytes = 512 * 1024;
// Batch buffers in turn: one is read while a helper thread writes the ones
// before it, so reading and writing overlap.
constexpr uint32_t kBatchBuffers = kBackgroundRuns + 1;

// One sector the plain way: move past the header, read the payload, write
// it, move past the trailer. Reports the exact file error of the step that
// failed.
// A file that ends before the last record (it got shorter since it was
// counted) is refused with the record it ends in; file names it (null: the
// job's input).
int32_t CopyOneSector(FileHandle* input, FileHandle* output, uint8_t* buffer, const RecordLayout& layout,
                      uint64_t index, const char* file) {
  const int32_t size = static_cast<int32_t>(layout.size);
  if (!ChangeFilePosition(input, layout.before, OFFSET_CURRENT)) return FileFailure(file);
  const int32_t got = Read(input, buffer, size);
  if (got < 0) return FileFailure(file);
  if (got != size) {
    const int64_t end = GetFilePosition(input);
    return RefuseSector(SectorRefusal::EndsInSector, file, end, static_cast<unsigned long long>(end < 0 ? 0 : end),
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(layout.count));
  }
  if (Write(output, buffer, size) != size) return FileError();
  if (!ChangeFilePosition(input, layout.after, OFFSET_CURRENT)) return FileFailure(file);
  return RESULT_OK;
}

// The gauge takes 31-bit values: counts of 2^31 sectors and more are shown
// shifted right far enough to fit, level and maximum alike.
uint8_t GaugeShift(uint64_t count) {
  uint8_t shift = 0;
  while ((count >> shift) > 0x7FFFFFFF) ++shift;
  return shift;
}

struct Gauge {
  ShellWindow* window;
  uint64_t count;
  uint8_t shift;
  void Show(uint64_t done) const {
    UpdateProgress(window, static_cast<int32_t>(done >> shift), static_cast<int32_t>(count >> shift));
  }
};

}  // namespace

int32_t CopySectors(ShellWindow* window, FileHandle* input, FileHandle* output) {
  return CopyRecords(window, input, output,
                     {JobState.headerSkip, JobState.sectorSize, JobState.trailerSkip, JobState.sectorCount});
}

int32_t CopyRecords(ShellWindow* window, FileHandle* input, FileHandle* output, const RecordLayout& layout,
                    const char* file) {
  const uint32_t size = layout.size;
  const uint64_t count = layout.count;
  // A payload is read and written in one call, which takes a signed 32-bit
  // length.
  if (size > static_cast<uint32_t>(INT32_MAX)) return ERROR_OBJECT_TOO_LARGE;
  const Gauge gauge{window, count, GaugeShift(count)};
  const bool batched = layout.before <= kMaxRecordSkip && layout.after <= kMaxRecordSkip && size > 0;
  const uint32_t perBatch =
      batched ? static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(kBatchBytes / size, count))) : 1;
  // One batch leaves nothing to overlap: it is simply written.
  const uint32_t buffers = perBatch > 1 && count > perBatch ? kBatchBuffers : 1;
  const uint64_t batchBytes = uint64_t{perBatch} * size;
  VecPtr<uint8_t> ring = AllocArray<uint8_t>(batchBytes * buffers);
  if (!ring) return ERROR_NO_FREE_STORE;
  const FlushOnExit flushWritten{output};  // before the ring goes
  // The buffer to read into next. Batches are written by reference and go
  // out on the helper thread; by the time a hand-over returns, the batch
  // that used the next buffer is out.
  uint32_t next = 0;

  int32_t result = RESULT_OK;
  uint64_t i = 0;
  while (i < count) {
    uint8_t* buffer = ring.get() + next * batchBytes;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(perBatch, count - i));
    int32_t got = perBatch > 1 ? ReadRecords(input, buffer, want, layout.before, size, layout.after) : 0;
    if (got <= 0) {
      // A read error ends the copy at sector i; the end of the data, or a
      // layout that cannot be batched, goes the plain way, which reports
      // exactly what went wrong.
      const int32_t readError = got < 0 ? FileFailure(file) : RESULT_OK;
      if (CheckStop(window)) {
        result = ERROR_BREAK;
        break;
      }
      if (i % 128 == 0) gauge.Show(i);
      if (readError != RESULT_OK) {
        result = readError;
        break;
      }
      if ((result = CopyOneSector(input, output, buffer, layout, i, file)) != RESULT_OK) break;
      ++i;
      continue;
    }
    // Stop and gauge behave per sector, as if each had been read alone.
    uint32_t taken = 0;
    bool stopped = false;
    for (; taken < static_cast<uint32_t>(got); ++taken) {
      if (CheckStop(window)) {
        stopped = true;
        break;
      }
      if ((i + taken) % 128 == 0) gauge.Show(i + taken);
    }
    // At most kBatchBytes.
    const int32_t bytes = static_cast<int32_t>(taken * size);
    if (bytes > 0) {
      const bool written = buffers > 1 ? WriteByReference(output, buffer, bytes) == bytes && FlushInBackground(output)
                                       : Write(output, buffer, bytes) == bytes;
      if (!written) {
        result = FileError();
        break;
      }
      next = (next + 1) % buffers;
    }
    i += taken;
    if (stopped) {
      result = ERROR_BREAK;
      break;
    }
  }
  gauge.Show(i);
  // A write the helper thread could not make shows up here.
  if (result == RESULT_OK && !Flush(output)) return FileError();
  return result;
}
