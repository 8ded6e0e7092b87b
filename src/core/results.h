// Result numbers of handlers: 0 success, 1 a missing or failing library
// (always with errorMessageId 203..206), AmigaDOS numbers otherwise.
#pragma once

#include <cstdint>

#include "platform/dos.h"

constexpr int32_t RESULT_OK = 0;
constexpr int32_t RESULT_LIBRARY = 1;

// The largest ISO any image may give. The biggest optical disc holds
// 128 GB, so nothing real comes near; a larger size comes from a file that
// is mostly a hole, or from a few bytes of tables that declare runs of
// zeros, whose copy would still write (or at least walk) every byte.
constexpr uint64_t kMaxIsoOutput = uint64_t{1} << 40;

// The last file error, or 212 when the file system reported none (a short
// read at the end of a file).
inline int32_t FileError() {
  int32_t code = IoErr();
  return code != 0 ? code : ERROR_OBJECT_WRONG_TYPE;
}
