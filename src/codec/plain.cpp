// The kinds that need no decoder: stored bytes and runs of zeros.
#include <cstring>

#include "codec/kinds.h"

DecodeResult DecodeStored(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t n = in.size() < out.size() ? in.size() : out.size();
  if (n != 0) std::memcpy(out.data(), in.data(), n);
  return {n, in.size() > out.size() ? DecodeStatus::TooLong : DecodeStatus::Ok};
}

DecodeResult DecodeZero(std::span<const uint8_t>, std::span<uint8_t> out) {
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  return {out.size(), DecodeStatus::Ok};
}
