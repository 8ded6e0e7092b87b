// Apple Data Compression, decoded whole into the block's output, which
// serves as its own history: no ring and no working memory.
#include <cstring>

#include "codec/kinds.h"
#include "codec/streams.h"

namespace {

// Places the output straight into out. On overflow it fills out to the end
// and stops, so the bytes in front of the overflow are all there.
struct FlatOut {
  std::span<uint8_t> out;
  bool overflow = false;

  bool Literal(uint64_t& produced, const uint8_t* from, uint32_t count) {
    const uint64_t room = out.size() - produced;
    const uint32_t k = count < room ? count : static_cast<uint32_t>(room);
    std::memcpy(out.data() + produced, from, k);
    produced += k;
    overflow = k < count;
    return !overflow;
  }
  bool Copy(uint64_t& produced, uint32_t length, uint32_t distance) {
    const uint64_t room = out.size() - produced;
    const uint32_t k = length < room ? length : static_cast<uint32_t>(room);
    // Byte by byte: a copy may overlap its own output (distance < length).
    uint8_t* to = out.data() + produced;
    const uint8_t* from = to - distance;
    for (uint32_t i = 0; i < k; ++i) to[i] = from[i];
    produced += k;
    overflow = k < length;
    return !overflow;
  }
};

}  // namespace

// The streamed decoder hands its output on in 16 KiB quarters and, when the
// block ends cleanly, the tail; a block that fails leaves the whole
// quarters before the failure. The produced count on failure is the same.
DecodeResult DecodeAdc(std::span<const uint8_t> in, std::span<uint8_t> out) {
  FlatOut flat{out};
  uint64_t produced = 0;
  uint32_t literal = 0, used = 0;
  StreamEnd end = DecodeAdcCodes(produced, literal, in, used, flat);
  DecodeStatus status = end.status;
  if (end.stopped)
    status = DecodeStatus::TooLong;
  else if (status == DecodeStatus::Ok && (used < in.size() || literal > 0))
    status = DecodeStatus::TooShort;
  if (status == DecodeStatus::Ok) return {static_cast<size_t>(produced), status};
  return {static_cast<size_t>(produced & ~uint64_t{kAdcQuarter - 1}), status};
}
