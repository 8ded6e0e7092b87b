/*
 * Keeps the single program-wide job record and turns failures into a result code plus a readable
 * reason. Refuse, RefuseV and FileFailure all end in RecordReason, which fills JobState.reason
 * under a mutex, while SayReason and SayReasonV write to a reason the caller supplies and leave
 * JobState alone. Both paths pass the format through ReasonText before its arguments are filled
 * in. The remaining functions reset, bound or report the sector layout held in the same record.
 */
#include "core/job.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "core/facts.h"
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

// The negative test comes first because the cast would turn -1 (size unknown) into a huge unsigned
// value and refuse it.
int32_t CheckIsoSize(int64_t bytes) {
  if (bytes < 0 || static_cast<uint64_t>(bytes) <= kMaxIsoOutput) return RESULT_OK;
  JobState.errorMessageId = MSG_DECLARES_TOO_LARGE;
  return ERROR_OBJECT_TOO_LARGE;
}

namespace {

std::mutex reasonMutex;                           // a block decoder on a worker thread may refuse too
std::atomic<ReasonLookup> reasonLookup{nullptr};  // read by the block decoders' threads too

void RecordReason(const char* file, int64_t offset, const char* format, va_list args) {
  std::lock_guard<std::mutex> lock(reasonMutex);
  JobReason& reason = JobState.reason;
  if (reason.Set()) return;  // the first, most exact reason stands
  // Text beyond 255 characters is cut to fit. If the result is empty, Set() stays false and a
  // later reason can still be recorded.
  std::vsnprintf(reason.text, sizeof reason.text, ReasonText(format), args);
  reason.file = file != nullptr ? file : JobState.inputName != nullptr ? JobState.inputName : "";
  reason.offset = offset;
}

}  // namespace

int32_t RefuseV(int32_t code, const char* file, int64_t offset, const char* format, va_list args) {
  RecordReason(file, offset, format, args);
  return code;
}

int32_t Refuse(int32_t code, const char* file, int64_t offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RecordReason(file, offset, format, args);
  va_end(args);
  return code;
}

// Takes no lock and overwrites what reason held, so each thread needs its own JobReason.
int32_t SayReasonV(JobReason& reason, int32_t code, const char* file, int64_t offset, const char* format,
                   va_list args) {
  std::vsnprintf(reason.text, sizeof reason.text, ReasonText(format), args);
  reason.file = file != nullptr ? file : "";
  reason.offset = offset;
  return code;
}

int32_t SayReason(JobReason& reason, int32_t code, const char* file, int64_t offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SayReasonV(reason, code, file, offset, format, args);
  va_end(args);
  return code;
}

int32_t FileFailure(const char* file, const char* format, ...) {
  // Read before any formatting, so the code returned and the system text describe the same
  // failure.
  const int32_t code = FileError();
  char context[160] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(context, sizeof context, ReasonText(format), args);
    va_end(args);
  }
  // Without a context the format is "%s" alone, and printf ignores the surplus argument.
  return Refuse(code, file, -1, context[0] != '\0' ? "%s (%s)" : "%s", SystemErrorText(code), context);
}

void SetReasonLookup(ReasonLookup lookup) { reasonLookup.store(lookup, std::memory_order_relaxed); }

const char* ReasonText(const char* format) {
  // Loaded once, so the pointer tested for null is the one called.
  const ReasonLookup lookup = reasonLookup.load(std::memory_order_relaxed);
  if (lookup == nullptr || format == nullptr || *format == '\0') return format;
  const char* translated = lookup(format);
  return translated != nullptr ? translated : format;
}

void ClearReason() { JobState.reason = JobReason{}; }

void SectorLayoutFacts(ImageFacts& facts) {
  // Stored bytes per sector: 16 + 2048 + 288 gives 2352, while isoSize below counts only the 2048.
  facts.sectorSize = JobState.headerSkip + JobState.sectorSize + JobState.trailerSkip;
  facts.userDataOffset = JobState.headerSkip;
  facts.startOffset = JobState.startOffset;
  facts.sectors = JobState.sectorCount;
  facts.isoSize = static_cast<int64_t>(JobState.sectorCount * JobState.sectorSize);
}
