// Raw LZMA1 blocks: an LZMA stream with no header of its own and no end
// marker, whose five property bytes and decoded size come from the
// container. The decoder stops at exactly out.size() bytes.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// The properties are the usual five bytes: (pb * 5 + lp) * 9 + lc, then
// the dictionary size as a little-endian u32.
constexpr size_t kLzmaPropertiesSize = 5;

// Decodes in into exactly out.size() bytes. Ok only when out is filled and
// the range coder ends cleanly there; TooShort when in ends first; Corrupt
// for bad properties or data; NoMemory when the decoder's memory could not
// be had or would pass the decoder's limit. produced counts the bytes
// decoded before a failure. Bytes of in after the stream's end are ignored.
// The decoder's state stays in context for the thread's next block and is
// freed with the context; no block sees anything of the one before it.
DecodeResult DecodeLzmaRaw(CodecContext& context, std::span<const uint8_t> properties, std::span<const uint8_t> in,
                           std::span<uint8_t> out);
