#include "core/job.h"

#include "core/messages.h"
#include "platform/dos.h"

JobStateRecord JobState;

void ResetSectorLayout() {
  JobState.trailerSkip = 0;
  JobState.headerSkip = 0;
  JobState.startOffset = 0;
  JobState.sectorSize = 2048;
  JobState.absoluteAddresses = false;
  JobState.noIsoFileSystem = false;
}

int32_t CheckIsoSize(int64_t bytes) {
  if (bytes < 0 || static_cast<uint64_t>(bytes) <= kMaxIsoOutput) return RESULT_OK;
  JobState.errorMessageId = MSG_DECLARES_TOO_LARGE;
  return ERROR_OBJECT_TOO_LARGE;
}
