#include "codec/lzma_raw.h"

#include <lzma.h>

#include <algorithm>

#include "codec/context.h"
#include "platform/endian.h"
#include "platform/exec.h"

// liblzma is given the size to decode through its LZMA1EXT filter, which
// stops at exactly that size and, with end markers not allowed, checks that
// the range coder's code is zero there, as it is after a clean flush. The
// plain LZMA1 filter knows no size: it runs on into whatever follows a
// chunk and could not tell a sound chunk from one that ends in garbage,
// and a .lzma header rebuilt around the chunk would let an end marker end
// it early.

namespace {

// A dictionary larger than the output is never reached: no match can go
// back further than the bytes decoded so far. So the dictionary is cut to
// the output (but not below liblzma's smallest), and the limit only has to
// cover the largest block a container asks for, about 64 MiB, with the
// probability tables on top.
constexpr uint32_t kSmallestDictionary = 4096;
constexpr uint64_t kDecoderMemoryLimit = 80u << 20;

void* LzmaAlloc(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return AllocVec(count * size, MEMF_SHARED);
}

void LzmaFree(void*, void* address) { FreeVec(address); }

const lzma_allocator kAllocator = {LzmaAlloc, LzmaFree, nullptr};

// Decodes the properties byte and the dictionary size; false when they
// describe no LZMA1 stream liblzma can decode (lc + lp above 4).
bool ReadProperties(std::span<const uint8_t> properties, size_t outSize, lzma_options_lzma& options) {
  if (properties.size() < kLzmaPropertiesSize) return false;
  uint32_t byte = properties[0];
  if (byte >= 9 * 5 * 5) return false;
  options.lc = byte % 9;
  byte /= 9;
  options.lp = byte % 5;
  options.pb = byte / 5;
  if (options.lc + options.lp > LZMA_LCLP_MAX) return false;
  const uint64_t wanted = std::max<uint64_t>(outSize, kSmallestDictionary);
  options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(Le32(properties.data() + 1), wanted));
  options.dict_size = std::max(options.dict_size, kSmallestDictionary);
  // No end marker: the size alone ends the stream.
  options.ext_flags = 0;
  options.ext_size_low = static_cast<uint32_t>(outSize);
  options.ext_size_high = static_cast<uint32_t>(uint64_t{outSize} >> 32);
  return true;
}

}  // namespace

DecodeResult DecodeLzmaRaw(CodecContext& context, std::span<const uint8_t> properties, std::span<const uint8_t> in,
                           std::span<uint8_t> out) {
  lzma_options_lzma options{};
  if (!ReadProperties(properties, out.size(), options)) return {0, DecodeStatus::Corrupt};
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  if (lzma_raw_decoder_memusage(filters) > kDecoderMemoryLimit) return {0, DecodeStatus::NoMemory};

  // Setting the decoder up again on a stream that has one resets it for a
  // new block: its dictionary counts as empty, so a match reaching before
  // the block's start is still refused. The allocation is kept when the
  // dictionary size is the same. Should the setup fail, liblzma ends the
  // stream itself and the next block starts from nothing.
  lzma_stream& stream = context.lzma;
  stream.allocator = &kAllocator;
  switch (lzma_raw_decoder(&stream, filters)) {
    case LZMA_OK: break;
    case LZMA_MEM_ERROR: return {0, DecodeStatus::NoMemory};
    default: return {0, DecodeStatus::Corrupt};
  }
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  // With all the input and all the room given, a call returns only once it
  // can go no further; liblzma says so with LZMA_BUF_ERROR on the next.
  lzma_ret ret;
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  const size_t produced = out.size() - stream.avail_out;
  switch (ret) {
    case LZMA_STREAM_END:
      return {produced, produced == out.size() ? DecodeStatus::Ok : DecodeStatus::TooShort,
              in.size() - stream.avail_in};
    case LZMA_BUF_ERROR: return {produced, stream.avail_in == 0 ? DecodeStatus::TooShort : DecodeStatus::Corrupt};
    case LZMA_MEM_ERROR: return {produced, DecodeStatus::NoMemory};
    default: return {produced, DecodeStatus::Corrupt};
  }
}
