/*
 * Routes one compressed block to the decoder of its kind and manages the state that decoders reuse
 * from block to block. A context starts empty, and release frees only what a decoder has set up in
 * it since. DecodeWithSpare tries a shortcut for the deflate kinds and falls back on Decode when
 * that declines.
 */
#include "codec/codec.h"

#include <libdeflate.h>

#include <new>

#include "codec/context.h"
#include "codec/kinds.h"
#include "codec/lz4.h"
#include "codec/lzfse.h"
#include "codec/xz.h"
#include "platform/exec.h"

void ReleaseCodecState(CodecContext& context) {
  if (context.deflate != nullptr) libdeflate_free_decompressor(context.deflate);
  // The zlib stream lies inside the context, so no null pointer can show that it was never set up;
  // the flag does.
  if (context.inflateStarted) inflateEnd(&context.inflate);
  if (context.bzip2Release != nullptr) context.bzip2Release(context.bzip2);
  lzma_end(&context.lzma);
  ZSTD_freeDCtx(context.zstd);  // null is allowed
  // Forgets the freed pointers, or a second release would free them again.
  context = CodecContext{};
}

// Placement new built the context in AllocVec memory, so plain delete would not fit: the
// destructor is run by hand, then FreeVec. unique_ptr never calls this with null.
void CodecContextDeleter::operator()(CodecContext* context) const {
  ReleaseCodecState(*context);
  context->~CodecContext();
  FreeVec(context);
}

CodecContextPtr NewCodecContext() {
  void* memory = AllocVec(sizeof(CodecContext), MEMF_SHARED | MEMF_CLEAR);
  if (memory == nullptr) return CodecContextPtr();
  return CodecContextPtr(new (memory) CodecContext());
}

DecodeResult Decode(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, std::span<uint8_t> out) {
  switch (kind) {
    case CodecKind::Stored: return DecodeStored(in, out);
    case CodecKind::Zero: return DecodeZero(in, out);
    case CodecKind::RawDeflate: return DecodeRawDeflate(context, in, out);
    case CodecKind::Zlib: return DecodeZlib(context, in, out);
    case CodecKind::Bzip2: return DecodeBzip2(context, in, out);
    case CodecKind::Adc: return DecodeAdc(in, out);
    case CodecKind::Lzfse: return DecodeLzfse(in, out);
    case CodecKind::Xz: return DecodeXz(in, out);
    case CodecKind::Zstd: return DecodeZstd(context, in, out);
    case CodecKind::Lz4: return DecodeLz4(in, out);
  }
  // Reached only by a value outside the enum.
  return {0, DecodeStatus::Corrupt};
}

DecodeResult DecodeWithSpare(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, size_t inSpare,
                             std::span<uint8_t> out, size_t outSpare) {
  if ((kind == CodecKind::RawDeflate || kind == CodecKind::Zlib) && (inSpare > 0 || outSpare > 0)) {
    DecodeResult result;
    // On false, result is discarded and Decode starts the block afresh.
    if (DecodeDeflateWithSpare(context, kind, in, inSpare, out, outSpare, result)) return result;
  }
  return Decode(context, kind, in, out);
}

const char* DecodeStatusWords(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "no fault";
    case DecodeStatus::Corrupt: return "not a valid stream";
    case DecodeStatus::TooLong: return "the stream is longer than its block";
    case DecodeStatus::TooShort: return "the stream is cut short";
    case DecodeStatus::NoMemory: return "no memory for the decoder";
    case DecodeStatus::CheckFailed: return "its check value does not match";
    case DecodeStatus::WrongSize: return "it decodes to another size than its block";
  }
  return "not a valid stream";
}
