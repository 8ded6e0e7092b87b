// libFuzzer harness: decodes a deflate block with the codec (libdeflate, then
// zlib when libdeflate refuses it) and with zlib alone, and traps when the
// two differ in status, in the bytes produced or in their count; and traps
// when the same block with spare bytes and room after it (DecodeWithSpare)
// ends otherwise than alone.
//
// Input: a flags byte, the room in bytes (16 bits, little-endian), an edit
// (16 bits), then the block. Flags bit 0 picks the kind (raw deflate or
// zlib). With bit 1 set the rest is not a block but data to compress first,
// at level (flags >> 2) % 10, so that the fuzzer spends its time near valid
// streams; the edit then flips that bit of the compressed stream (or, above
// the stream's bits, cuts the stream at edit % length bytes).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/context.h"
#include "codec/deflate.h"

namespace {

std::vector<uint8_t> Compress(const uint8_t* data, size_t size, int level, bool zlib) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, zlib ? 15 : -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, size));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib refusals that libdeflate, by its design, decodes instead: the
// length symbols 286 and 287 and the distance symbols 30 and 31, which no
// encoder writes, a dynamic header that declares them, and a dynamic
// header whose last code-length repeat runs past the count it declares
// (libdeflate drops the extra lengths).
bool KnownLeniency(const CodecContext& zlibSide) {
  const char* msg = zlibSide.inflate.msg;
  if (msg == nullptr) return false;
  return std::strcmp(msg, "invalid literal/length code") == 0 || std::strcmp(msg, "invalid distance code") == 0 ||
         std::strcmp(msg, "too many length or distance symbols") == 0 ||
         std::strcmp(msg, "invalid bit length repeat") == 0;
}

const char* Name(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::Ok: return "Ok";
    case DecodeStatus::Corrupt: return "Corrupt";
    case DecodeStatus::TooLong: return "TooLong";
    case DecodeStatus::TooShort: return "TooShort";
    case DecodeStatus::NoMemory: return "NoMemory";
    case DecodeStatus::CheckFailed: return "CheckFailed";
  }
  return "?";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const CodecKind kind = (flags & 1) != 0 ? CodecKind::Zlib : CodecKind::RawDeflate;
  const size_t room = data[1] | size_t{data[2]} << 8;
  const uint32_t edit = data[3] | uint32_t{data[4]} << 8;
  std::vector<uint8_t> block(data + 5, data + size);
  std::vector<uint8_t> whole;  // the stream before an edit cut it
  if ((flags & 2) != 0) {
    block = Compress(block.data(), block.size(), (flags >> 2) % 10, kind == CodecKind::Zlib);
    if (block.empty()) return 0;
    whole = block;
    if (edit < block.size() * 8)
      block[edit / 8] ^= static_cast<uint8_t>(1u << (edit % 8));
    else if (edit != 0xFFFF)
      block.resize(edit % block.size());
  }

  static CodecContextPtr both = NewCodecContext();
  static CodecContextPtr zlibOnly = NewCodecContext();
  if (!both || !zlibOnly) std::abort();
  // Guards on each side show writes past the room.
  std::vector<uint8_t> a(room + 16, 0xA5);
  std::vector<uint8_t> b(room + 16, 0xA5);
  const DecodeResult ra = Decode(*both, kind, block, {a.data(), room});
  const DecodeResult rb = DecodeWithZlib(*zlibOnly, kind, block, {b.data(), room});
  for (size_t i = room; i < room + 16; ++i)
    if (a[i] != 0xA5 || b[i] != 0xA5) __builtin_trap();
  // The same block among others (DecodeWithSpare): the rest of the stream
  // it was cut from and more bytes after it, room to spare after its own,
  // and the result Decode gave, to the byte.
  {
    std::vector<uint8_t> buffer = block;
    if (whole.size() > block.size()) buffer.insert(buffer.end(), whole.begin() + block.size(), whole.end());
    buffer.insert(buffer.end(), data, data + size);
    std::vector<uint8_t> c(room + 70000, 0xA5);
    const DecodeResult rc = DecodeWithSpare(*both, kind, {buffer.data(), block.size()}, buffer.size() - block.size(),
                                            {c.data(), room}, c.size() - room);
    if (rc.status != ra.status || rc.produced != ra.produced || rc.consumed != ra.consumed ||
        std::strcmp(rc.why != nullptr ? rc.why : "", ra.why != nullptr ? ra.why : "") != 0 ||
        std::memcmp(a.data(), c.data(), ra.produced < room ? ra.produced : room) != 0) {
      std::fprintf(stderr, "codec with spare bytes: %s %zu bytes, alone: %s %zu bytes\n", Name(rc.status), rc.produced,
                   Name(ra.status), ra.produced);
      __builtin_trap();
    }
  }
  const bool same = ra.status == rb.status && ra.produced == rb.produced &&
                    std::memcmp(a.data(), b.data(), ra.produced < room ? ra.produced : room) == 0;
  if (same) return 0;
  if (ra.status == DecodeStatus::Ok && rb.status == DecodeStatus::Corrupt && KnownLeniency(*zlibOnly)) return 0;
  std::fprintf(stderr, "codec: %s %zu bytes, zlib alone: %s %zu bytes (%s)\n", Name(ra.status), ra.produced,
               Name(rb.status), rb.produced, zlibOnly->inflate.msg ? zlibOnly->inflate.msg : "");
  __builtin_trap();
}
