// Raw deflate whose block-type codes are permuted: some writers number the
// three kinds of deflate block differently. zlib and libdeflate cannot be
// told another numbering, so these streams have a small inflater of their
// own; streams with the usual numbering stay on the codec layer.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// Which 2-bit block-type code means stored, fixed and dynamic blocks. The
// fourth code is invalid in every numbering.
struct DeflateBlockCodes {
  uint8_t stored;
  uint8_t fixed;
  uint8_t dynamic;
};

// The numberings selected by a 2-bit value: 0 the usual one (0, 1, 2),
// 1 (1, 2, 0), 2 (0, 2, 1), 3 (1, 0, 2), each as stored, fixed, dynamic.
DeflateBlockCodes DeflateBlockCodesFor(uint32_t selector);

// Inflates one raw deflate stream with that numbering, keeping the rules of
// Decode (codec.h): Ok when the final block ends within in and its output
// fits out; TooLong when the stream would write past out, with out full;
// TooShort when in ends first; Corrupt otherwise. produced counts the bytes
// written before a failure.
DecodeResult InflatePermuted(DeflateBlockCodes codes, std::span<const uint8_t> in, std::span<uint8_t> out);
