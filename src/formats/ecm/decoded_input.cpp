#include "formats/ecm/decoded_input.h"

#include <algorithm>
#include <cstring>

#include "core/results.h"
#include "formats/ecm/ecm_refusals.h"
#include "platform/dos.h"

namespace {

// Takes up to length bytes from the source into buffer, keeping those that
// fall in the head window. The count, 0 at the end, -1 on failure.
int32_t Produce(DecodedInput& in, uint8_t* buffer, uint32_t length) {
  if (in.error != 0) return -1;
  if (in.ended) return 0;
  int32_t error = ERROR_OBJECT_WRONG_TYPE;
  const int32_t got = in.source.produce(in.source.context, buffer, length, &error);
  if (got < 0) {
    in.error = error != 0 ? error : ERROR_OBJECT_WRONG_TYPE;
    return -1;
  }
  if (got == 0) {
    // A stream that ends short of (or, below, runs past) the length it
    // declared is broken, however it checked out.
    if (in.produced != in.source.size) {
      in.error = RefuseEcm(EcmRefusal::StreamShort, -1, static_cast<unsigned long long>(in.produced),
                           static_cast<unsigned long long>(in.source.size));
      return -1;
    }
    in.ended = true;
    return 0;
  }
  if (static_cast<uint64_t>(got) > in.source.size - in.produced) {
    in.error = RefuseEcm(EcmRefusal::StreamLong, -1, static_cast<unsigned long long>(in.source.size));
    return -1;
  }
  if (in.produced < kDecodedHeadWindow) {
    const uint32_t keep = static_cast<uint32_t>(std::min<uint64_t>(got, kDecodedHeadWindow - in.produced));
    std::memcpy(in.head.get() + in.produced, buffer, keep);
    in.headLength += keep;
  }
  in.produced += static_cast<uint64_t>(got);
  return got;
}

// Decodes and drops bytes until produced reaches target (or the stream ends).
int32_t SkipTo(DecodedInput& in, uint64_t target) {
  uint8_t scratch[16384];
  while (in.produced < target) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof scratch, target - in.produced));
    const int32_t got = Produce(in, scratch, want);
    if (got <= 0) return got;
  }
  return 1;
}

}  // namespace

int32_t DecodedOpen(DecodedInput& input, const DecodedSource& source) {
  input = DecodedInput{};
  input.source = source;
  input.head = AllocArray<uint8_t>(static_cast<size_t>(std::min<uint64_t>(source.size, kDecodedHeadWindow)) + 1);
  return input.head ? RESULT_OK : ERROR_NO_FREE_STORE;
}

int32_t DecodedRead(DecodedInput& in, uint8_t* buffer, uint32_t length) {
  if (in.error != 0) {
    SetIoErr(in.error);
    return -1;
  }
  length = std::min<uint32_t>(length, INT32_MAX);  // the count goes back in 31 bits
  uint32_t done = 0;
  // Bytes kept in the head window. A read that runs on past the window into
  // bytes already decoded and dropped cannot be served.
  if (in.position < in.headLength) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, in.headLength - in.position));
    if (n < length && in.produced > in.headLength) {
      SetIoErr(ERROR_SEEK_ERROR);
      return -1;
    }
    std::memcpy(buffer, in.head.get() + in.position, n);
    done = n;
    in.position += n;
  }
  // A forward move left a gap: decode through it first.
  if (done < length && in.position > in.produced && SkipTo(in, in.position) < 0) {
    SetIoErr(in.error);
    return -1;
  }
  while (done < length && in.position == in.produced) {
    const int32_t got = Produce(in, buffer + done, length - done);
    if (got < 0) {
      SetIoErr(in.error);
      return -1;
    }
    if (got == 0) break;
    done += static_cast<uint32_t>(got);
    in.position += static_cast<uint64_t>(got);
  }
  SetIoErr(0);
  return static_cast<int32_t>(done);
}

bool DecodedSeek(DecodedInput& in, uint64_t position) {
  // Bytes between the head window and what was decoded so far are gone.
  if (position >= in.headLength && position < in.produced) {
    SetIoErr(ERROR_SEEK_ERROR);
    return false;
  }
  in.position = position;
  SetIoErr(0);
  return true;
}

int32_t DecodedFinish(DecodedInput& in) {
  if (SkipTo(in, in.source.size) < 0) return in.error;
  uint8_t probe[1];
  // One more call lets the source read and check its trailer.
  const int32_t got = Produce(in, probe, 1);
  if (got < 0) return in.error;
  if (got > 0) return ERROR_OBJECT_WRONG_TYPE;  // unreachable: Produce refuses bytes past size
  return RESULT_OK;
}
