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

int32_t CopySectors(MainWindow* window, FileHandle* input, FileHandle* output) {
  const uint32_t size = JobState.sectorSize;
  const uint32_t count = JobState.sectorCount;
  VecPtr<uint8_t> buffer = AllocArray<uint8_t>(size);
  if (!buffer) return ERROR_NO_FREE_STORE;

  int32_t result = RESULT_OK;
  uint32_t i = 0;
  for (; i < count; ++i) {
    if (CheckStop(window)) {
      result = ERROR_BREAK;
      break;
    }
    if (i % 128 == 0) UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(count));
    // Skipped bytes are passed over by moving, never read.
    if (!ChangeFilePosition(input, JobState.headerSkip, OFFSET_CURRENT)) {
      result = FileError();
      break;
    }
    if (Read(input, buffer.get(), static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
      result = FileError();
      break;
    }
    if (Write(output, buffer.get(), static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
      result = FileError();
      break;
    }
    if (!ChangeFilePosition(input, JobState.trailerSkip, OFFSET_CURRENT)) {
      result = FileError();
      break;
    }
  }
  UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(count));
  return result;
}
