// One bzip2 stream decoded whole: the streamed loop run over the input in
// memory, so the bytes produced before a failure are the ones the streamed
// decoder hands on.
#include <algorithm>
#include <cstring>

#include "codec/kinds.h"
#include "codec/streams.h"

namespace {

// The streamed decoder reads 16 KiB of input and fills 16 KiB of output per
// call; where bzip2 stops and which piece goes past the limit follow from
// those sizes, so they are kept here.
constexpr uint32_t kPiece = 16384;

struct MemoryIo {
  std::span<const uint8_t> in;
  std::span<uint8_t> out;
  size_t taken = 0;     // input handed to bzip2
  size_t produced = 0;  // output placed in out
  // The last window, when less than a whole window of out is left: bzip2
  // fills it and the bytes that fit are copied from it.
  uint8_t spill[kPiece] = {};
  bool spilling = false;

  int32_t Refill(const uint8_t*& data) {
    const size_t n = std::min<size_t>(in.size() - taken, kPiece);
    data = in.data() + taken;
    taken += n;
    return static_cast<int32_t>(n);
  }
  std::span<uint8_t> Window() {
    spilling = out.size() - produced < kPiece;
    return spilling ? std::span<uint8_t>(spill, kPiece) : out.subspan(produced, kPiece);
  }
  bool Emit(uint32_t length) {
    // The loop emits nothing past its limit, out.size().
    if (spilling) std::memcpy(out.data() + produced, spill, length);
    produced += length;
    return true;
  }
};

}  // namespace

// bzip2 keeps nothing worth keeping between streams (it has no reset, and
// its tables are sized by each stream's block size), so the context holds no
// bzip2 state.
DecodeResult DecodeBzip2(CodecContext&, std::span<const uint8_t> in, std::span<uint8_t> out) {
  Bzip2Stream stream;
  if (!StartBzip2Stream(stream)) return {0, DecodeStatus::NoMemory};
  MemoryIo io;
  io.in = in;
  io.out = out;
  const StreamEnd end = Bunzip2Streamed(stream, out.size(), io);
  return {io.produced, end.status};
}
