#include <algorithm>

#include "engine/job.h"
#include "engine/results.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/exec.h"

int32_t CountSectors(FileHandle* input) {
  if (!ChangeFilePosition(input, JobState.startOffset, OFFSET_BEGINNING)) return FileError();
  int64_t size = GetFileSize(input);
  if (size == -1) return FileError();

  int64_t available = size - static_cast<int64_t>(JobState.startOffset);
  uint32_t stride = JobState.sectorSize + JobState.headerSkip + JobState.trailerSkip;
  // A file shorter than startOffset holds no sector; the division must never
  // see a negative count.
  JobState.sectorCount = available > 0 && stride > 0 ? static_cast<uint32_t>(available / stride) : 0;
  return JobState.sectorCount == 0 ? ERROR_OBJECT_WRONG_TYPE : RESULT_OK;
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
int32_t CopyOneSector(FileHandle* input, FileHandle* output, uint8_t* buffer) {
  const int32_t size = static_cast<int32_t>(JobState.sectorSize);
  if (!ChangeFilePosition(input, JobState.headerSkip, OFFSET_CURRENT)) return FileError();
  if (Read(input, buffer, size) != size) return FileError();
  if (Write(output, buffer, size) != size) return FileError();
  if (!ChangeFilePosition(input, JobState.trailerSkip, OFFSET_CURRENT)) return FileError();
  return RESULT_OK;
}

}  // namespace

int32_t CopySectors(MainWindow* window, FileHandle* input, FileHandle* output) {
  const uint32_t size = JobState.sectorSize;
  const uint32_t count = JobState.sectorCount;
  const bool batched = JobState.headerSkip <= kMaxRecordSkip && JobState.trailerSkip <= kMaxRecordSkip && size > 0;
  const uint32_t perBatch = batched ? std::max<uint32_t>(1, std::min(kBatchBytes / size, count)) : 1;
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
  uint32_t i = 0;
  while (i < count) {
    uint8_t* buffer = ring.get() + next * batchBytes;
    int32_t got = perBatch > 1 ? ReadRecords(input, buffer, std::min(perBatch, count - i), JobState.headerSkip, size,
                                             JobState.trailerSkip)
                               : 0;
    if (got <= 0) {
      // A read error ends the copy at sector i; the end of the data, or a
      // layout that cannot be batched, goes the plain way, which reports
      // exactly what went wrong.
      const int32_t readError = got < 0 ? FileError() : RESULT_OK;
      if (CheckStop(window)) {
        result = ERROR_BREAK;
        break;
      }
      if (i % 128 == 0) UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(count));
      if (readError != RESULT_OK) {
        result = readError;
        break;
      }
      if ((result = CopyOneSector(input, output, buffer)) != RESULT_OK) break;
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
      if ((i + taken) % 128 == 0) UpdateProgress(window, static_cast<int32_t>(i + taken), static_cast<int32_t>(count));
    }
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
  UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(count));
  // A write the helper thread could not make shows up here.
  if (result == RESULT_OK && !Flush(output)) return FileError();
  return result;
}
