// The working memory of one thread's decoders, made on first use and kept
// for every block the thread decodes, so a conversion does not set a
// decoder up per block.
#pragma once

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

struct libdeflate_decompressor;

struct CodecContext {
  // libdeflate's whole-buffer decompressor, for both deflate kinds.
  libdeflate_decompressor* deflate = nullptr;
  // zlib's streaming inflate, the path a block takes when libdeflate
  // refuses it, so that the status and the partial output are zlib's.
  // inflateWindowBits is the wrapper it was last set for (-15 raw, 15 zlib).
  z_stream inflate{};
  bool inflateStarted = false;
  int inflateWindowBits = 0;
  // The bzip2 decoder's state, owned by codec/bzip2.cpp: it sets bzip2 to
  // its own record on first use and bzip2Release to the function that ends
  // and frees it; the context calls bzip2Release(bzip2) when it goes away.
  void* bzip2 = nullptr;
  void (*bzip2Release)(void* state) = nullptr;
  // liblzma's raw LZMA1 decoder, set up again for every block on this same
  // stream: the memory of its dictionary and probability tables is kept
  // (both are reset per block) and only reallocated when a block needs a
  // different dictionary size. All zero is LZMA_STREAM_INIT.
  lzma_stream lzma{};
  // libzstd's frame decoder, made on the first zstd block and kept: each
  // frame starts it afresh, and its window memory is reused.
  ZSTD_DCtx* zstd = nullptr;
};

// Ends and frees every decoder state the context holds, leaving it empty; the
// deleter of a CodecContextPtr calls it, as does an owner of a context that
// lives on the stack for one block.
void ReleaseCodecState(CodecContext& context);
