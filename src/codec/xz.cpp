#include "codec/xz.h"

#include <lzma.h>

#include "platform/exec.h"

namespace {

// liblzma takes its memory from the program's allocator, so its failures
// can be provoked like every other allocation's.
void* XzAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return AllocVec(count * size, MEMF_ANY);
}
void XzFree(void*, void* memory) { FreeVec(memory); }
const lzma_allocator kXzAllocator = {XzAlloc, XzFree, nullptr};

struct XzStream {
  lzma_stream stream = LZMA_STREAM_INIT;
  XzStream() = default;
  XzStream(const XzStream&) = delete;
  XzStream& operator=(const XzStream&) = delete;
  ~XzStream() { lzma_end(&stream); }
};

DecodeStatus StatusOf(lzma_ret ret) { return ret == LZMA_MEM_ERROR ? DecodeStatus::NoMemory : DecodeStatus::Corrupt; }

}  // namespace

DecodeResult DecodeXz(std::span<const uint8_t> in, std::span<uint8_t> out) {
  XzStream xz;
  lzma_stream& s = xz.stream;
  s.allocator = &kXzAllocator;
  // One stream, its integrity check verified; no concatenated streams.
  lzma_ret ret = lzma_stream_decoder(&s, kXzMemoryLimit, 0);
  if (ret != LZMA_OK) return {0, StatusOf(ret)};
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  // liblzma answers LZMA_OK while it makes progress and LZMA_BUF_ERROR once
  // it can make none: then it wants more input or more room.
  do {
    ret = lzma_code(&s, LZMA_FINISH);
  } while (ret == LZMA_OK);
  const size_t produced = out.size() - s.avail_out;
  switch (ret) {
    case LZMA_STREAM_END:
      if (s.avail_in != 0 || s.avail_out != 0) return {produced, DecodeStatus::Corrupt};
      return {produced, DecodeStatus::Ok};
    case LZMA_BUF_ERROR: {
      if (s.avail_out == 0 && s.avail_in > 0) return {produced, DecodeStatus::TooLong};
      if (s.avail_out > 0) return {produced, DecodeStatus::TooShort};
      // Both used up: one byte of room tells whether the stream had more
      // to write or more to read.
      uint8_t probe = 0;
      s.next_out = &probe;
      s.avail_out = 1;
      ret = lzma_code(&s, LZMA_FINISH);
      if (s.avail_out == 0) return {produced, DecodeStatus::TooLong};
      if (ret == LZMA_STREAM_END) return {produced, DecodeStatus::Ok};
      return {produced, ret == LZMA_BUF_ERROR ? DecodeStatus::TooShort : StatusOf(ret)};
    }
    default: return {produced, StatusOf(ret)};
  }
}
