/*
 * Looks up a refusal's code and sentence by enum value and hands them to RefuseV with the caller's
 * numbers.
 */
#include "formats/ecm/ecm_refusals.h"

#include <cstdarg>
#include <cstdio>

#include "core/job.h"
#include "core/results.h"

namespace {

struct EcmReason {
  int32_t code;
  const char* text;
};

// Expands the same list as EcmRefusal, so a row's index is its enum value.
constexpr EcmReason kReasons[] = {
#define VELLUMIX_ECM_ENTRY(name, code, text) {code, text},
    VELLUMIX_ECM_REFUSALS(VELLUMIX_ECM_ENTRY)
#undef VELLUMIX_ECM_ENTRY
};

}  // namespace

// The arguments after offset must match the sentence's conversions in count and order:
// RecordPastEnd takes four, StreamLong one.
int32_t RefuseEcm(EcmRefusal why, int64_t offset, ...) {
  const EcmReason& reason = kReasons[static_cast<size_t>(why)];
  va_list args;
  va_start(args, offset);
  const int32_t code = RefuseV(reason.code, nullptr, offset, reason.text, args);
  va_end(args);
  return code;
}
