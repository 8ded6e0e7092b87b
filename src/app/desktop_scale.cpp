#include "app/desktop_scale.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The number text holds, all of it; 0 for none or a partial one.
double PositiveNumber(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == nullptr || *end != '\0' || !(value > 0)) return 0;
  return value;
}

}  // namespace

double DesktopScale(const char* gdkScale, const char* xftDpi) {
  double scale = PositiveNumber(gdkScale);
  if (scale == 0) scale = PositiveNumber(xftDpi) / 96;
  if (!(scale >= 1)) return 1;
  return std::min(scale, 4.0);
}
