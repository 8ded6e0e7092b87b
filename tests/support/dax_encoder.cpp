/*
 * Assembles a DAX image in memory. BuildDax reserves zeroed position and length tables behind the
 * 32-byte header, then fills in both as it appends each frame's payload. InRanges picks between
 * the raw bytes and a zlib stream, unless the layout replaces the payload outright. DaxFramesOf
 * supplies the frames by cutting a flat image.
 */
#include "support/dax_encoder.h"

namespace {

// Only the ranges the header counts make frames stored.
bool InRanges(const DaxLayout& layout, uint32_t frame, uint32_t used) {
  for (size_t i = 0; i < layout.ranges.size() && i < used; ++i) {
    const auto& [first, count] = layout.ranges[i];
    // Testing frame >= first before subtracting keeps the unsigned difference from wrapping, and
    // first + count, which could overflow, is never formed. The range {4, 2} covers frames 4 and
    // 5.
    if (frame >= first && frame - first < count) return true;
  }
  return false;
}

}  // namespace

DaxFile BuildDax(const std::vector<Bytes>& frames, const DaxLayout& layout) {
  const uint32_t f = static_cast<uint32_t>(frames.size());
  uint64_t imageSize = 0;
  for (const Bytes& frame : frames) imageSize += frame.size();
  const uint32_t count =
      static_cast<uint32_t>(layout.storedRangeCount >= 0 ? layout.storedRangeCount : layout.ranges.size());

  DaxFile file;
  Bytes& b = file.bytes;
  b = {'D', 'A', 'X', 0};
  AppendLe32(b, layout.imageSize != 0 ? layout.imageSize : static_cast<uint32_t>(imageSize));
  AppendLe32(b, layout.version);
  AppendLe32(b, count);
  b.resize(32, 0);
  const size_t positionsAt = b.size();
  b.resize(positionsAt + 4 * size_t{f}, 0);
  const size_t lengthsAt = b.size();
  b.resize(lengthsAt + 2 * size_t{f}, 0);
  if (count != 0) {
    for (size_t i = 0; i < 192; ++i) {
      uint32_t first = i < layout.ranges.size() ? layout.ranges[i].first : 0;
      uint32_t n = i < layout.ranges.size() ? layout.ranges[i].second : 0;
      AppendLe32(b, first);
      AppendLe32(b, n);
    }
  }
  file.tablesEnd = b.size();

  file.frameOffsets.assign(f, 0);
  for (uint32_t k = 0; k < f; ++k) {
    // Reversing changes only the order of the payloads; both tables stay indexed by frame number.
    // With 3 frames, frame 2 is written first and its offset still goes into slot 2.
    const uint32_t j = layout.reverse ? f - 1 - k : k;
    Bytes payload;
    if (auto it = layout.replace.find(j); it != layout.replace.end())
      payload = it->second;
    else
      payload = InRanges(layout, j, count) ? frames[j] : ZlibCompress(frames[j], layout.level);
    file.frameOffsets[j] = b.size();
    // b.size() is this payload's offset only until the Append below, so the entry has to be filled
    // in first.
    for (int i = 0; i < 4; ++i) b[positionsAt + 4 * j + i] = static_cast<uint8_t>(b.size() >> (8 * i));
    b[lengthsAt + 2 * j] = static_cast<uint8_t>(payload.size());
    b[lengthsAt + 2 * j + 1] = static_cast<uint8_t>(payload.size() >> 8);
    Append(b, payload);
  }
  return file;
}

std::vector<Bytes> DaxFramesOf(const Bytes& image, bool padLast) {
  std::vector<Bytes> frames;
  for (size_t at = 0; at < image.size(); at += 8192) {
    size_t length = std::min<size_t>(8192, image.size() - at);
    frames.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  if (padLast && !frames.empty()) frames.back().resize(8192, 0);
  return frames;
}
