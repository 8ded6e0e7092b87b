// The deflate kinds' second decoder, zlib's streaming inflate, open to the
// tests and the fuzzer so that they can hold its results against the
// libdeflate path of Decode.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// Decodes one whole RawDeflate or Zlib block with zlib alone, giving the
// status and partial output every deflate block ends with when libdeflate
// does not accept it.
DecodeResult DecodeWithZlib(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, std::span<uint8_t> out);
