// LZFSE: the stream of blocks Apple's compression library writes (and
// Apple disk images of the ULFO kind hold), decoded whole into a buffer of known
// size. A stream is a run of blocks, each opened by a four-byte magic:
//   bvx-  stored bytes
//   bvxn  LZVN, a byte-oriented LZ77 code
//   bvx1  LZ77 triples and literals, entropy-coded with finite-state
//         entropy (FSE), frequency tables stored plainly
//   bvx2  the same with the frequency tables packed in a prefix code
//   bvx$  the end of the stream
// Matches may reach back into the output of earlier blocks of the stream.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"

// Decodes the stream in in into out, which it must fill exactly.
//
// Stricter than the general rule of codec.h, because a disk-image chunk is
// one stream and nothing else: Ok only when the bvx$ block ends exactly at
// the end of in and the blocks produced exactly out.size() bytes.
// - bytes after bvx$, a stream that ends with room left in out, and every
//   inconsistency inside a block: Corrupt;
// - in ends before bvx$ or inside a block its header declares: TooShort;
// - a block that would write past the end of out: TooLong, before it
//   writes anything.
// produced counts the bytes written in order before the failure; no byte
// of in outside the blocks' declared sizes is ever read.
// Needs no working memory beyond about 48 KiB of stack.
DecodeResult DecodeLzfse(std::span<const uint8_t> in, std::span<uint8_t> out);
