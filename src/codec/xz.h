// .xz streams (LZMA2 blocks in the xz container, as LZMA chunks of Apple
// disk images hold them), decoded whole with liblzma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec.h"

// The most memory one decoder may take, in bytes. Every xz preset up to -9
// (a 64 MiB dictionary, about 65 MiB of decoder memory) fits under it;
// Apple's encoder writes preset 6 (8 MiB). A stream that asks for more
// (LZMA2 dictionaries reach 1.5 GiB) is refused before liblzma allocates
// it, so no chunk can make each worker take that much.
constexpr uint64_t kXzMemoryLimit = 96ull << 20;

// Decodes one .xz stream from in into out. Stricter than the general rule
// of codec.h, because a chunk is one stream and nothing else: Ok only when
// the stream uses all of in and fills out exactly.
// - bytes after the stream, a stream that ends with room left in out, a
//   bad integrity check, a malformed stream, and one needing more memory
//   than kXzMemoryLimit: Corrupt;
// - in ends before the stream does: TooShort;
// - the stream would write past the end of out: TooLong;
// - liblzma's memory (taken with AllocVec) could not be had: NoMemory.
DecodeResult DecodeXz(std::span<const uint8_t> in, std::span<uint8_t> out);
