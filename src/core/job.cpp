#include "core/job.h"

JobStateRecord JobState;

void ResetSectorLayout() {
  JobState.trailerSkip = 0;
  JobState.headerSkip = 0;
  JobState.startOffset = 0;
  JobState.sectorSize = 2048;
  JobState.absoluteAddresses = false;
  JobState.noIsoFileSystem = false;
}
