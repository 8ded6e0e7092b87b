// Bare FLAC frames: the audio frames of a FLAC stream without the "fLaC"
// marker and metadata blocks before them, as containers of CD audio store
// them. Every frame header carries its block size; the frames must be
// stereo with 16-bit samples, the only layout such containers write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec.h"

struct FlacFramesResult {
  DecodeResult result;
  size_t consumed = 0;  // input bytes of the whole frames decoded
};

// Decodes frames from in until out holds out.size() / 4 stereo sample
// pairs, each sample written as 16 bits in the byte order asked for, left
// before right. Ok only when the last frame ends exactly at the last pair;
// TooLong when a frame would pass it; TooShort when in ends first; Corrupt
// for a bad header or CRC-8, a bad frame CRC-16, a reserved code, a layout
// other than 16-bit stereo, a runaway Rice code, or a sample outside 16 bits.
FlacFramesResult DecodeFlacFrames(std::span<const uint8_t> in, std::span<uint8_t> out, bool bigEndian);

// The frame checks, also used by encoders: CRC-8 (polynomial 0x07) of a
// frame header and CRC-16 (polynomial 0x8005) of a whole frame, both from 0.
uint8_t FlacCrc8(std::span<const uint8_t> bytes);
uint16_t FlacCrc16(std::span<const uint8_t> bytes);
