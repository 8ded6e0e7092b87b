// The user data of sectors laid at a fixed stride, read for a view: a
// sector image's records in its file, or those of the image an ECM file
// holds in its decoded stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "core/image_view.h"
#include "core/job.h"
#include "core/results.h"

// Where the image's bytes lie: count records from first on, each of before
// skipped bytes, size bytes of user data and after skipped bytes; bytes of
// user data in all (the last record may be cut short, as a plain file's
// last sector is).
struct SectorRun {
  uint64_t first = 0;
  uint32_t before = 0;
  uint32_t size = 2048;
  uint32_t after = 0;
  uint64_t count = 0;
  uint64_t bytes = 0;
  uint64_t Stride() const { return uint64_t{before} + size + after; }
};

// The run of the sector layout the job's probe found (JobState's), whose
// count CountSectors bounds by the largest ISO. Its size is 0 when no
// layout was found.
inline SectorRun JobSectorRun() {
  SectorRun run;
  run.first = JobState.startOffset;
  run.before = JobState.headerSkip;
  run.size = JobState.sectorSize;
  run.after = JobState.trailerSkip;
  run.count = JobState.sectorCount;
  run.bytes = run.count * run.size;
  return run;
}

// Raw bytes read at once when the records have bytes to skip.
constexpr uint64_t kSectorRunBytes = 256 * 1024;

// Copies the user data of run from offset into out, which lies inside
// run.bytes, reading the raw bytes with read(position, into, fault): 0, or
// the error with fault said, for exactly into.size() bytes. Records with
// nothing between them are read straight into out; others whole strides
// at a time, their user data copied out.
template <typename ReadRaw>
int32_t CopyUserData(const SectorRun& run, uint64_t offset, std::span<uint8_t> out, ReadRaw&& read, ViewFault& fault) {
  if (run.before == 0 && run.after == 0) return read(run.first + offset, out, fault);
  const uint64_t stride = run.Stride();
  const uint64_t perRun = std::max<uint64_t>(1, kSectorRunBytes / stride);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[perRun * stride]);
  if (!buffer) {
    fault.code = ERROR_NO_FREE_STORE;
    return fault.code;
  }
  uint64_t done = 0;
  while (done < out.size()) {
    const uint64_t sector = (offset + done) / run.size;
    const uint64_t sectors = std::min(perRun, (offset + out.size() - 1) / run.size - sector + 1);
    // From the first sector's user data to the last one's end.
    const uint64_t from = run.first + sector * stride + run.before;
    const uint64_t length = (sectors - 1) * stride + run.size;
    if (int32_t rc = read(from, std::span<uint8_t>(buffer.get(), length), fault)) return rc;
    for (uint64_t s = 0; s < sectors && done < out.size(); ++s) {
      const uint64_t within = (offset + done) - (sector + s) * run.size;
      const uint64_t n = std::min<uint64_t>(run.size - within, out.size() - done);
      std::memcpy(out.data() + done, buffer.get() + s * stride + within, n);
      done += n;
    }
  }
  return RESULT_OK;
}
