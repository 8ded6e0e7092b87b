// Decoding one CHD hunk: each codec's framing, the CD codecs' split of
// sector data and subcode with the sync and parity they left out, and the
// hunk's check value. A hunk travels to a worker as a small descriptor in
// front of its stored bytes, so the work needs nothing but the record.
#pragma once

#include <cstdint>
#include <span>

#include "codec/codec.h"
#include "formats/chd/chd_map.h"

// The descriptor before a hunk's stored bytes: type, codec, check flags
// and the check value.
constexpr uint32_t kChdHunkTagBytes = 8;
void PutChdHunkTag(const ChdHunk& hunk, uint8_t* tag);

// Decodes tag and stored bytes (in) into out, which is one whole hunk.
// Ok only when the codec fills out exactly and the check value matches;
// Corrupt for a mismatch, a stream too short or too long for the hunk, or
// a CD hunk whose lengths pass its block. inSpare and outSpare are the
// bytes after in and the room after out that belong to hunks decoded after
// this one (DecodeWithSpare): its deflate streams run faster with them, to
// the same result.
DecodeResult DecodeChdHunk(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out,
                           size_t inSpare = 0, size_t outSpare = 0);

// The dictionary size an LZMA encoder at its highest level chooses for n
// bytes: at least 4 KiB, rounded up to 2^k or 3 * 2^k.
uint32_t ChdLzmaDictionary(uint32_t n);
