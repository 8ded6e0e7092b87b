// A random-access view of an image: the ISO bytes its conversion would
// write, read at any offset without writing them. A view holds its own
// state (its files, its index, a bounded cache of decoded blocks), so
// several views may be open and read at once, from several threads each;
// the conversion and its program-wide job record are not touched by a
// read. Every check the conversion makes of a block applies to each block
// a read covers: a block that fails one fails the read, never giving
// bytes that are not the image's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/job.h"

// Why a read of a view failed, in the terms of a job's failure.
struct ViewFault {
  int32_t code = 0;       // the result: an AmigaDOS error or a RESULT_* code
  int32_t messageId = 0;  // the program's message, where it has one of its own
  JobReason reason;       // what was wrong and where
};

struct ImageView {
  virtual ~ImageView() = default;
  // Bytes in the image: the size its ISO would have.
  virtual uint64_t Size() const = 0;
  // Copies the image's bytes from offset into out, all of out unless the
  // image ends first: the count (0 at or past the end), or -1 with fault
  // said when a block the range covers cannot be read or fails a check.
  // Safe to call from several threads at once.
  virtual int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) = 0;
};

using ImageViewPtr = std::unique_ptr<ImageView>;
