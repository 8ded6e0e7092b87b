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

constexpr SectorReason kReasons[] = {
#define VELLUMIX_SECTOR_ENTRY(name, code, text) {code, text},
    VELLUMIX_SECTOR_REFUSALS(VELLUMIX_SECTOR_ENTRY)
#undef VELLUMIX_SECTOR_ENTRY
};

}  // namespace

int32_t RefuseSector(SectorRefusal why, const char* file, int64_t offset, ...) {
  const SectorReason& reason = kReasons[static_cast<size_t>(why)];
  char text[sizeof JobReason::text];
  va_list args;
  va_start(args, offset);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof text, ReasonText(reason.text), args);
#pragma GCC diagnostic pop
  va_end(args);
  return Refuse(reason.code, file, offset, "%s", text);
}

const char* ReasonFile(const char* name) { return name != nullptr && name[0] != '\0' ? name : nullptr; }
