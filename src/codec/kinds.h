// The decoder of each block kind, as Decode (codec.h) dispatches to it. Each
// keeps the rules written at Decode: produced counts the bytes written to
// the front of out, also on failure; Ok only when the stream ended within
// in and its output fitted out.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// Stored copies min(in, out) bytes and is TooLong when in is longer.
DecodeResult DecodeStored(std::span<const uint8_t> in, std::span<uint8_t> out);
// Zero fills out and ignores in.
DecodeResult DecodeZero(std::span<const uint8_t> in, std::span<uint8_t> out);

// Deflate without wrapper, and deflate in the zlib wrapper (Adler-32 checked).
DecodeResult DecodeRawDeflate(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out);
DecodeResult DecodeZlib(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out);
// The two with libdeflate alone over in and out and the spare bytes after
// them (DecodeWithSpare): true, with the result, when the stream ended
// within in and its output fitted out, or with NoMemory when libdeflate
// has none; false when Decode must decide.
bool DecodeDeflateWithSpare(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, size_t inSpare,
                            std::span<uint8_t> out, size_t outSpare, DecodeResult& result);

// One bzip2 stream (codec/bzip2.cpp).
DecodeResult DecodeBzip2(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out);
// Apple Data Compression (codec/adc.cpp); it needs no working memory.
DecodeResult DecodeAdc(std::span<const uint8_t> in, std::span<uint8_t> out);
// One zstd frame (codec/zstd.cpp), with the context's frame decoder.
DecodeResult DecodeZstd(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out);
