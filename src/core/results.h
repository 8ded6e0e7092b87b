// Result numbers of handlers: 0 success, 1 a missing or failing library
// (always with errorMessageId 203..206), AmigaDOS numbers otherwise.
#pragma once

#include <cstdint>

#include "platform/dos.h"

constexpr int32_t RESULT_OK = 0;
constexpr int32_t RESULT_LIBRARY = 1;

// The last file error, or 212 when the file system reported none (a short
// read at the end of a file).
inline int32_t FileError() {
  int32_t code = IoErr();
  return code != 0 ? code : ERROR_OBJECT_WRONG_TYPE;
}
