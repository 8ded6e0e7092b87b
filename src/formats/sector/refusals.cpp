/*
 * Turns a refusal's enumerator into its result code and sentence, then passes these with the
 * caller's variable arguments to the job's reason recorder.
 */
#include "formats/sector/refusals.h"

#include <cstdarg>
#include <cstdio>

#include "core/job.h"
#include "core/results.h"

namespace {

struct SectorReason {
  int32_t code;
  const char* text;
};

// Expanded from the same list as SectorRefusal, so an enumerator's value is its row: ShortHeader
// is 0 and reads kReasons[0].
constexpr SectorReason kReasons[] = {
#define VELLUMIX_SECTOR_ENTRY(name, code, text) {code, text},
    VELLUMIX_SECTOR_REFUSALS(VELLUMIX_SECTOR_ENTRY)
#undef VELLUMIX_SECTOR_ENTRY
};

}  // namespace

int32_t RefuseSector(SectorRefusal why, const char* file, int64_t offset, ...) {
  const SectorReason& reason = kReasons[static_cast<size_t>(why)];
  va_list args;
  va_start(args, offset);
  const int32_t code = RefuseV(reason.code, file, offset, reason.text, args);
  va_end(args);
  return code;
}

int32_t SaySector(JobReason& said, SectorRefusal why, const char* file, int64_t offset, ...) {
  const SectorReason& reason = kReasons[static_cast<size_t>(why)];
  va_list args;
  va_start(args, offset);
  const int32_t code = SayReasonV(said, reason.code, file, offset, reason.text, args);
  va_end(args);
  return code;
}

// Returns the caller's own pointer, not a copy, so name must outlive its use.
const char* ReasonFile(const char* name) { return name != nullptr && name[0] != '\0' ? name : nullptr; }
