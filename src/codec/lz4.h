// LZ4 blocks (the raw block format, no frame), as ZSO files and CSO
// version 2 hold them, decoded whole with liblz4.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// Decodes one LZ4 block from in into out. A raw block has no end marker:
// it ends where its input does, or where its output fills out, for a block
// may be followed by alignment padding (the rule of every kind: bytes after
// the end are ignored). Ok when it ends so after a sequence, the last one
// of a block that ends with its input a run of literals; its output may be
// shorter than out. On failure produced counts the bytes decoded before the
// fault (the literals of a sequence whose match is bad among them):
// - in ends inside a sequence, or after a match with no final literals:
//   TooShort;
// - a sequence would write past the end of out: TooLong;
// - a match reaches before the start of the output or has distance 0, or
//   the block breaks the format's end rules (the last five bytes of output
//   are literals, the last match starts twelve bytes or more before the
//   end): Corrupt.
DecodeResult DecodeLz4(std::span<const uint8_t> in, std::span<uint8_t> out);
