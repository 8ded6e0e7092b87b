// zlib glue shared by every compressed format: the allocator pair given to
// every stream, one-block inflation with a long-lived stream, one-shot
// inflation of a zlib-wrapped buffer, and owners that end streams on every
// path. The whole-block inflations decode through the codec layer, so they
// run on libdeflate and fall back to zlib exactly where zlib would fail.
#pragma once

#include <zlib.h>

#include <cstdint>

#include "codec/codec.h"

// Zero-filled blocks from the system allocator; items x size must fit 32 bits.
voidpf StreamAlloc(voidpf opaque, uInt items, uInt size);
void StreamFree(voidpf opaque, voidpf address);

// Inflates one complete compressed block with stream, which the caller set up
// (its window bits fix the block format) and keeps for the whole conversion.
// The stream must be an InflateStream's: its codec context does the work.
// destLen: in, the capacity of dest; out, the bytes produced. Returns 0, or
// 212 with JobState.errorMessageId = 206 when the block does not end inside
// srcLen bytes or does not fit dest. Bytes after the stream's end are ignored.
int32_t InflateBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);
// The same inflation without touching JobState: true when the block ended
// inside srcLen bytes and fitted dest. Worker threads use it, and the caller
// reports a failure only when its loop reaches the block.
bool InflateWholeBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);

// zlib's uncompress contract with the program's allocator: Z_OK, or a
// negative zlib code (Z_DATA_ERROR for input that ends early or needs a
// dictionary, Z_BUF_ERROR when the output does not fit).
int UncompressBuffer(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen);

// A zero-filled z_stream with the allocator pair, ended when it goes away.
// The whole-block inflations find the stream's owner through z.opaque (the
// allocator ignores it) and decode with the owner's codec context, made on
// the first block, in the format Init's window bits chose.
struct InflateStream {
  z_stream z{};
  bool started = false;
  int windowBits = 0;
  CodecContextPtr codec;
  InflateStream();
  ~InflateStream();
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;
  int Init(int windowBits);  // inflateInit2; Z_OK on success
};

struct DeflateStream {
  z_stream z{};
  bool started = false;
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  // Raw deflate, 32 KiB window, memLevel 8, default strategy.
  int Init(int level);
};
