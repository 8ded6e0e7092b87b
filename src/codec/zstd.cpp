#include <zstd.h>
#include <zstd_errors.h>

#include "codec/context.h"
#include "codec/kinds.h"

// One zstd frame decoded whole. The frame's own content size, when it
// records one, is not trusted: the output room bounds what is written, and
// libzstd checks the frame's checksum when it carries one. The decoder is
// the thread's own, made on its first frame; every frame begins afresh.
DecodeResult DecodeZstd(CodecContext& codec, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
  if (ZSTD_isError(frame)) {
    if (ZSTD_getErrorCode(frame) == ZSTD_error_srcSize_wrong) return {0, DecodeStatus::TooShort};
    return {0, DecodeStatus::Corrupt, 0, ZSTD_getErrorName(frame)};
  }
  if (codec.zstd == nullptr) codec.zstd = ZSTD_createDCtx();
  if (codec.zstd == nullptr) return {0, DecodeStatus::NoMemory};
  const size_t produced = ZSTD_decompressDCtx(codec.zstd, out.data(), out.size(), in.data(), frame);
  if (!ZSTD_isError(produced)) return {produced, DecodeStatus::Ok};
  switch (ZSTD_getErrorCode(produced)) {
    case ZSTD_error_dstSize_tooSmall: return {0, DecodeStatus::TooLong};
    case ZSTD_error_memory_allocation: return {0, DecodeStatus::NoMemory};
    default:  // libzstd's words for it are a static text
      return {0, DecodeStatus::Corrupt, 0, ZSTD_getErrorName(produced)};
  }
}
