#include "formats/chd/chd_hunks.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "cdrom/edc_ecc.h"
#include "cdrom/sector.h"
#include "codec/crc16.h"
#include "codec/flac_frames.h"
#include "codec/lzma_raw.h"
#include "formats/chd/chd_huffman.h"
#include "platform/endian.h"

namespace {

constexpr uint8_t kHasCrc = 1;
constexpr uint8_t kCrc32 = 2;
constexpr uint32_t kSubcodeBytes = kChdCdFrameBytes - kChdCdSectorBytes;
constexpr uint32_t kMaxFrames = kChdMaxHunkBytes / kChdCdFrameBytes;

// Exactly out.size() bytes, or the hunk is damaged.
DecodeResult Exact(DecodeResult r, size_t size) {
  // A decoder's own failure passes through unchanged; only a success of the wrong size becomes
  // Corrupt.
  if (r.status == DecodeStatus::Ok && r.produced != size) r.status = DecodeStatus::Corrupt;
  return r;
}

DecodeResult Lzma(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out) {
  // lc=3, lp=0, pb=2, and the dictionary the encoder chose for this size.
  uint8_t properties[kLzmaPropertiesSize] = {0x5D};
  // The stored stream carries no properties, so the dictionary is worked out from the output size:
  // 8 CD frames hold 18816 sector bytes, which gives 24576.
  PutLe32(properties + 1, ChdLzmaDictionary(static_cast<uint32_t>(out.size())));
  return Exact(DecodeLzmaRaw(context, properties, in, out), out.size());
}

DecodeResult Huff(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // The lookup table alone takes 128 KiB, so the tree lives on the heap, and a failed allocation
  // is reported rather than thrown.
  std::unique_ptr<ChdHuffman> tree(new (std::nothrow) ChdHuffman);
  if (!tree) return {0, DecodeStatus::NoMemory};
  tree->symbols = kChdHuffMaxSymbols;
  tree->maxBits = kChdHuffMaxBits;
  ChdBits bits{in.data(), in.size()};
  if (!ReadChdHuffmanTwoStage(*tree, bits)) return {0, DecodeStatus::Corrupt};
  for (size_t i = 0; i < out.size(); ++i) {
    const int32_t symbol = DecodeChdSymbol(*tree, bits);
    if (symbol < 0) return {i, DecodeStatus::Corrupt};
    out[i] = static_cast<uint8_t>(symbol);
  }
  // Zeros read past the end may still decode to symbols, so a truncated stream shows only here.
  if (bits.overrun) return {out.size(), DecodeStatus::TooShort};
  return {out.size(), DecodeStatus::Ok};
}

// A hunk of frames: the codec's sector bytes in front of out, its subcode
// in subcode; frame f is then moved to f * 2448 with its subcode after it,
// from the last frame down, so no sector is overwritten before it moves.
void Interleave(std::span<uint8_t> out, const uint8_t* subcode, uint32_t frames) {
  for (uint32_t f = frames; f-- > 0;) {
    // Frame 1 moves from 2352 to 2448, overlapping itself, hence memmove; the subcode comes from a
    // separate buffer.
    std::memmove(out.data() + f * kChdCdFrameBytes, out.data() + f * kChdCdSectorBytes, kChdCdSectorBytes);
    std::memcpy(out.data() + f * kChdCdFrameBytes + kChdCdSectorBytes, subcode + f * kSubcodeBytes, kSubcodeBytes);
  }
}

// A frame the encoder found with a valid sync and parity was stored with
// both zeroed; they are put back. Mode 2 parity counts its header as zero.
void RestoreFrame(uint8_t* sector) {
  std::memcpy(sector, kCdSync, kCdSyncBytes);
  if (sector[kCdModeByteAt] == 2) {
    uint8_t header[4];
    std::memcpy(header, sector + 12, 4);
    std::memset(sector + 12, 0, 4);
    CdWriteEcc(sector);
    std::memcpy(sector + 12, header, 4);
  } else {
    CdWriteEcc(sector);
  }
}

// The bytes after a hunk's stored bytes and the room after its output that
// its deflate streams may use (DecodeWithSpare): those of the hunks after
// it in its batch, which are decoded after it.
struct Spare {
  size_t in = 0;
  size_t out = 0;
};

DecodeResult Cd(CodecContext& context, ChdCodec codec, std::span<const uint8_t> in, std::span<uint8_t> out,
                Spare spare) {
  const auto frames = static_cast<uint32_t>(out.size() / kChdCdFrameBytes);
  if (frames == 0 || frames > kMaxFrames || out.size() % kChdCdFrameBytes != 0) return {0, DecodeStatus::Corrupt};
  const std::span<uint8_t> sectors = out.first(size_t{frames} * kChdCdSectorBytes);
  uint8_t subcode[kMaxFrames * kSubcodeBytes];
  const std::span<uint8_t> subRoom(subcode, size_t{frames} * kSubcodeBytes);
  const size_t subSpare = sizeof subcode - subRoom.size();

  if (codec == ChdCodec::CdFlac) {
    // Audio samples big-endian, then the subcode deflated after the last frame.
    const FlacFramesResult flac = DecodeFlacFrames(in, sectors, true);
    if (flac.result.status != DecodeStatus::Ok) return {0, flac.result.status};
    const DecodeResult sub =
        Exact(DecodeWithSpare(context, CodecKind::RawDeflate, in.subspan(flac.consumed), spare.in, subRoom, subSpare),
              subRoom.size());
    if (sub.status != DecodeStatus::Ok) return {0, sub.status};
    Interleave(out, subcode, frames);
    return {out.size(), DecodeStatus::Ok};
  }

  // The bitmap of restored frames, the base block's length, the base
  // block, and the subcode block in the rest.
  const uint32_t bitmapBytes = (frames + 7) / 8;
  const uint32_t lengthBytes = out.size() < 65536 ? 2 : 3;
  if (in.size() < bitmapBytes + lengthBytes) return {0, DecodeStatus::Corrupt};
  const uint8_t* l = in.data() + bitmapBytes;
  const uint32_t baseLength = lengthBytes == 2 ? Be16(l) : uint32_t{l[0]} << 16 | Be16(l + 1);
  const size_t header = bitmapBytes + lengthBytes;
  if (baseLength > in.size() - header) return {0, DecodeStatus::Corrupt};
  const std::span<const uint8_t> base = in.subspan(header, baseLength);
  const std::span<const uint8_t> rest = in.subspan(header + baseLength);

  DecodeResult b, s;
  if (codec == ChdCodec::CdLzma) {
    b = Lzma(context, base, sectors);
  } else {
    // The subcode's stream follows the base block, and the frames' room
    // is filled again when the frames are laid out.
    b = Exact(DecodeWithSpare(context, codec == ChdCodec::CdZstd ? CodecKind::Zstd : CodecKind::RawDeflate, base,
                              rest.size() + spare.in, sectors, out.size() - sectors.size() + spare.out),
              sectors.size());
  }
  if (b.status != DecodeStatus::Ok) return {0, b.status};
  s = Exact(DecodeWithSpare(context, codec == ChdCodec::CdZstd ? CodecKind::Zstd : CodecKind::RawDeflate, rest,
                            spare.in, subRoom, subSpare),
            subRoom.size());
  if (s.status != DecodeStatus::Ok) return {0, s.status};
  Interleave(out, subcode, frames);
  for (uint32_t f = 0; f < frames; ++f)
    if ((in[f >> 3] >> (f & 7)) & 1) RestoreFrame(out.data() + f * kChdCdFrameBytes);
  return {out.size(), DecodeStatus::Ok};
}

DecodeResult Codec(CodecContext& context, ChdCodec codec, std::span<const uint8_t> in, std::span<uint8_t> out,
                   Spare spare) {
  switch (codec) {
    case ChdCodec::Zlib:
      return Exact(DecodeWithSpare(context, CodecKind::RawDeflate, in, spare.in, out, spare.out), out.size());
    case ChdCodec::Lzma: return Lzma(context, in, out);
    case ChdCodec::Huff: return Huff(in, out);
    case ChdCodec::Flac: {
      // The byte order of the samples, then the frames.
      if (in.empty() || (in[0] != 'L' && in[0] != 'B') || out.size() % 4 != 0) return {0, DecodeStatus::Corrupt};
      return DecodeFlacFrames(in.subspan(1), out, in[0] == 'B').result;
    }
    case ChdCodec::Zstd: return Exact(Decode(context, CodecKind::Zstd, in, out), out.size());
    default: return Cd(context, codec, in, out, spare);
  }
}

}  // namespace

uint32_t ChdLzmaDictionary(uint32_t n) {
  if (n < 4096) n = 4096;
  // The candidates rise in turn, 4096, 6144, 8192, 12288 and so on, so the first that fits is the
  // smallest: 19584 gives 24576.
  for (uint32_t k = 12; k < 31; ++k) {
    if ((1u << k) >= n) return 1u << k;
    if ((3u << (k - 1)) >= n) return 3u << (k - 1);
  }
  return 1u << 31;
}

// The layout must stay in step with DecodeChdHunk. Offset and length are left out, as the stored
// bytes follow the tag and their span gives the length.
void PutChdHunkTag(const ChdHunk& hunk, uint8_t* tag) {
  tag[0] = static_cast<uint8_t>(hunk.type);
  tag[1] = static_cast<uint8_t>(hunk.codec);
  tag[2] = static_cast<uint8_t>((hunk.hasCrc ? kHasCrc : 0) | (hunk.crc32 ? kCrc32 : 0));
  tag[3] = 0;
  PutBe32(tag + 4, hunk.crc);
}

DecodeResult DecodeChdHunk(CodecContext& context, std::span<const uint8_t> in, std::span<uint8_t> out, size_t inSpare,
                           size_t outSpare) {
  if (in.size() < kChdHunkTagBytes) return {0, DecodeStatus::Corrupt};
  const auto type = static_cast<ChdHunkType>(in[0]);
  const auto codec = static_cast<ChdCodec>(in[1]);
  const uint8_t flags = in[2];
  const uint32_t crc = Be32(in.data() + 4);
  const std::span<const uint8_t> data = in.subspan(kChdHunkTagBytes);
  DecodeResult r{out.size(), DecodeStatus::Ok};
  switch (type) {
    case ChdHunkType::Codec: r = Codec(context, codec, data, out, {inSpare, outSpare}); break;
    case ChdHunkType::Stored:
      if (data.size() != out.size()) return {0, DecodeStatus::Corrupt};
      std::memcpy(out.data(), data.data(), out.size());
      break;
    case ChdHunkType::Zero: std::memset(out.data(), 0, out.size()); break;
    case ChdHunkType::Mini: {
      // The entry's 8-byte offset field, repeated.
      if (data.size() != 8) return {0, DecodeStatus::Corrupt};
      for (size_t i = 0; i < out.size(); ++i) out[i] = data[i & 7];
      break;
    }
  }
  if (r.status != DecodeStatus::Ok) return r;
  if ((flags & kHasCrc) != 0) {
    const uint32_t actual = (flags & kCrc32) != 0
                                ? static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())))
                                : Crc16Ccitt(out);
    if (actual != crc) return {out.size(), DecodeStatus::CheckFailed};
  }
  return {out.size(), DecodeStatus::Ok};
}
