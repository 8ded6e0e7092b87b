// Writes a DAX image of disc-like content (8 KiB zlib frames, version 1, no
// stored ranges) for the benchmarks.
//
// usage: dax_gen OUT MIB [ISO]   (ISO: the image it holds, to compare with)
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "iso_content.h"
#include "platform/endian.h"

// Compresses the content frame by frame into memory, noting each frame's file position and length,
// and writes the header and tables only after the last frame, since they stand before the data and
// need those values. The optional ISO gets the same frames uncompressed along the way.
int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: dax_gen OUT MIB [ISO]\n");
    return 2;
  }
  constexpr uint32_t kFrame = 8192;
  const uint64_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
  const uint32_t frames = static_cast<uint32_t>(bytes / kFrame);
  std::vector<uint8_t> data;
  std::vector<uint32_t> positions(frames);
  std::vector<uint16_t> lengths(frames);
  // A 32-byte header, then 4 bytes of position and 2 of length per frame. For 1 MiB that is 128
  // frames and 800 bytes, so the first frame lies at 800.
  const uint64_t tables = 32 + 6 * uint64_t{frames};
  std::vector<uint8_t> frame(kFrame), packed(compressBound(kFrame));
  FILE* iso = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
  if (argc > 3 && iso == nullptr) return 1;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t s = 0; s < kFrame / bench::kSector; ++s)
      bench::FillSector(uint64_t{f} * (kFrame / bench::kSector) + s, frame.data() + s * bench::kSector);
    if (iso != nullptr && std::fwrite(frame.data(), 1, kFrame, iso) != kFrame) return 1;
    // Set anew for each frame: compress2 reads it as the room available and overwrites it with the
    // compressed size, which must fit the 16-bit length table.
    uLongf length = packed.size();
    if (compress2(packed.data(), &length, frame.data(), kFrame, 6) != Z_OK || length > 0xFFFF) return 1;
    positions[f] = static_cast<uint32_t>(tables + data.size());
    lengths[f] = static_cast<uint16_t>(length);
    data.insert(data.end(), packed.begin(), packed.begin() + static_cast<long>(length));
  }
  if (iso != nullptr && std::fclose(iso) != 0) return 1;
  std::vector<uint8_t> head(tables);
  head[0] = 'D', head[1] = 'A', head[2] = 'X', head[3] = 0;
  PutLe32(head.data() + 4, static_cast<uint32_t>(bytes));
  PutLe32(head.data() + 8, 1);
  for (uint32_t f = 0; f < frames; ++f) {
    PutLe32(head.data() + 32 + 4 * f, positions[f]);
    // The lengths start after all the positions, at 544 for 128 frames.
    PutLe16(head.data() + 32 + 4 * uint64_t{frames} + 2 * f, lengths[f]);
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
            std::fwrite(data.data(), 1, data.size(), out) == data.size();
  return std::fclose(out) == 0 && ok ? 0 : 1;
}
