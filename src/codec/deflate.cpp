// The deflate kinds. A whole block goes to libdeflate first, which decodes a
// buffer of known size in one pass and much faster than a stream can. A
// block it refuses is decoded again by zlib's inflate, so that every failure
// ends with zlib's status and zlib's partial output: those are what the
// readers have always written after a damaged block.
#include "codec/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include "codec/context.h"
#include "codec/kinds.h"
#include "platform/exec.h"

namespace {

constexpr int kRawWindowBits = -15;
constexpr int kZlibWindowBits = 15;

// libdeflate takes one allocator for the whole process, and it may only be
// set while no compressor or decompressor exists. It is set before main
// runs, by the static below, and the local static makes a later call from
// any thread a no-op.
void* DeflateAlloc(size_t size) { return AllocVec(size, MEMF_SHARED); }
void DeflateFree(void* memory) { FreeVec(memory); }
bool InstallAllocator() {
  static const bool installed = [] {
    libdeflate_set_memory_allocator(DeflateAlloc, DeflateFree);
    return true;
  }();
  return installed;
}
const bool kAllocatorInstalled = InstallAllocator();

voidpf InflateAlloc(voidpf, uInt items, uInt size) {
  const uint64_t bytes = uint64_t{items} * size;
  if (bytes > UINT32_MAX) return Z_NULL;
  return AllocVec(static_cast<size_t>(bytes), MEMF_SHARED | MEMF_CLEAR);
}
void InflateFree(voidpf, voidpf address) { FreeVec(address); }

// The context's inflate stream, set for windowBits and reset; false when
// its memory cannot be had.
bool ReadyInflate(CodecContext& context, int windowBits) {
  z_stream& z = context.inflate;
  if (!context.inflateStarted) {
    z = z_stream{};
    z.zalloc = InflateAlloc;
    z.zfree = InflateFree;
    if (inflateInit2(&z, windowBits) != Z_OK) return false;
    context.inflateStarted = true;
    context.inflateWindowBits = windowBits;
    return true;
  }
  if (context.inflateWindowBits == windowBits) return inflateReset(&z) == Z_OK;
  if (inflateReset2(&z, windowBits) != Z_OK) return false;
  context.inflateWindowBits = windowBits;
  return true;
}

// zlib's streams count in 32 bits; a whole block is far smaller, and a
// longer one is taken as cut at 4 GiB of input and of room.
uInt Clamp(size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uInt>(n); }

// inflate refuses a null output pointer even with no room behind it.
uint8_t noRoom;

DecodeResult InflateWhole(CodecContext& context, int windowBits, std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (!ReadyInflate(context, windowBits)) return {0, DecodeStatus::NoMemory};
  z_stream& z = context.inflate;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = Clamp(in.size());
  z.next_out = out.empty() ? &noRoom : out.data();
  z.avail_out = Clamp(out.size());
  int rc = inflate(&z, Z_FINISH);
  const size_t produced = z.total_out;
  switch (rc) {
    case Z_STREAM_END: return {produced, DecodeStatus::Ok, z.total_in};
    case Z_MEM_ERROR: return {produced, DecodeStatus::NoMemory};
    case Z_OK:
    case Z_BUF_ERROR: break;
    default:  // Z_DATA_ERROR, Z_NEED_DICT (no dictionary is ever given)
      return {produced, DecodeStatus::Corrupt, 0, z.msg};
  }
  if (z.avail_in != 0) return {produced, DecodeStatus::TooLong};
  if (z.avail_out != 0) return {produced, DecodeStatus::TooShort};
  // Both ran out together. One more byte of room shows which the stream
  // needed next: more output (it is too long) or more input (too short).
  uint8_t spare;
  z.next_out = &spare;
  z.avail_out = 1;
  rc = inflate(&z, Z_FINISH);
  if (rc == Z_STREAM_END || z.avail_out == 0) return {produced, DecodeStatus::TooLong};
  if (rc == Z_MEM_ERROR) return {produced, DecodeStatus::NoMemory};
  if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return {produced, DecodeStatus::Corrupt, 0, z.msg};
  return {produced, DecodeStatus::TooShort};
}

libdeflate_decompressor* Decompressor(CodecContext& context) {
  if (context.deflate == nullptr && InstallAllocator()) context.deflate = libdeflate_alloc_decompressor();
  return context.deflate;
}

// libdeflate reads neither pointer when its count is zero, but is given a
// real address all the same.
const uint8_t* InData(std::span<const uint8_t> in) { return in.empty() ? &noRoom : in.data(); }
uint8_t* OutData(std::span<uint8_t> out) { return out.empty() ? &noRoom : out.data(); }

}  // namespace

DecodeResult DecodeWithZlib(CodecContext& context, CodecKind kind, std::span<const uint8_t> in,
                            std::span<uint8_t> out) {
  return InflateWhole(context, kind == CodecKind::Zlib ? kZlibWindowBits : kRawWindowBits, in, out);
}

DecodeResult DecodeRawDeflate(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = Decompressor(context);
  if (d == nullptr) return {0, DecodeStatus::NoMemory};
  size_t used = 0;
  size_t produced = 0;
  if (libdeflate_deflate_decompress_ex(d, InData(in), in.size(), OutData(out), out.size(), &used, &produced) ==
      LIBDEFLATE_SUCCESS)
    return {produced, DecodeStatus::Ok, used};
  return InflateWhole(context, kRawWindowBits, in, out);
}

DecodeResult DecodeZlib(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out) {
  libdeflate_decompressor* d = Decompressor(context);
  if (d == nullptr) return {0, DecodeStatus::NoMemory};
  size_t used = 0;
  size_t produced = 0;
  if (libdeflate_zlib_decompress_ex(d, InData(in), in.size(), OutData(out), out.size(), &used, &produced) ==
      LIBDEFLATE_SUCCESS)
    return {produced, DecodeStatus::Ok, used};
  return InflateWhole(context, kZlibWindowBits, in, out);
}

bool DecodeDeflateWithSpare(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, size_t inSpare,
                            std::span<uint8_t> out, size_t outSpare, DecodeResult& result) {
  if (in.empty() || out.empty()) return false;
  libdeflate_decompressor* d = Decompressor(context);
  if (d == nullptr) {  // as Decode says it, asking for the memory once
    result = {0, DecodeStatus::NoMemory};
    return true;
  }
  size_t used = 0;
  size_t produced = 0;
  const libdeflate_result r = kind == CodecKind::Zlib
                                  ? libdeflate_zlib_decompress_ex(d, in.data(), in.size() + inSpare, out.data(),
                                                                  out.size() + outSpare, &used, &produced)
                                  : libdeflate_deflate_decompress_ex(d, in.data(), in.size() + inSpare, out.data(),
                                                                     out.size() + outSpare, &used, &produced);
  // Past in's end or out's, the stream is not the one Decode would see.
  if (r != LIBDEFLATE_SUCCESS || used > in.size() || produced > out.size()) return false;
  result = {produced, DecodeStatus::Ok, used};
  return true;
}
