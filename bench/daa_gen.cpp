// Writes a DAA image of disc-like content split into three volumes
// (PREFIX001.daa, PREFIX002.daa, PREFIX003.daa), and optionally the ISO it
// holds, for the archive benchmark.
//
// usage: daa_gen PREFIX MIB [ISO]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iso_content.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kChunkSize = 65536;
constexpr uint32_t kVolumes = 3;

bool WriteAll(std::FILE* file, const uint8_t* data, size_t length) {
  return length == 0 || std::fwrite(data, 1, length, file) == length;
}

// Writes the logical image stream into the volumes, each after its
// "DAA VOL" header, cutting wherever the share of a volume is used up.
struct VolumeWriter {
  std::string prefix;
  std::vector<uint64_t> ends;  // stream offset where each volume ends
  uint32_t index = 0;
  uint64_t position = 0;
  std::FILE* file = nullptr;

  bool Open() {
    char name[32];
    std::snprintf(name, sizeof name, "%03u.daa", index + 1);
    file = std::fopen((prefix + name).c_str(), "wb");
    if (file == nullptr || index == 0) return file != nullptr;
    uint8_t header[80] = {'D', 'A', 'A', ' ', 'V', 'O', 'L', 0};
    PutLe32(header + 16, 80);  // the data starts right after the header
    return WriteAll(file, header, sizeof header);
  }
  bool Write(const uint8_t* data, size_t length) {
    while (length > 0) {
      if (file == nullptr && !Open()) return false;
      uint64_t room = index + 1 < ends.size() ? ends[index] - position : length;
      size_t n = static_cast<size_t>(std::min<uint64_t>(room, length));
      if (!WriteAll(file, data, n)) return false;
      data += n;
      length -= n;
      position += n;
      if (index + 1 < ends.size() && position == ends[index]) {
        if (std::fclose(file) != 0) return false;
        file = nullptr;
        ++index;
      }
    }
    return true;
  }
  bool Close() { return file == nullptr || std::fclose(file) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: daa_gen PREFIX MIB [ISO]\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const uint64_t isoBytes = std::strtoull(argv[2], nullptr, 10) << 20;
  std::FILE* iso = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;

  // Compress every chunk first: the table in front of them needs their
  // lengths.
  const uint32_t count = static_cast<uint32_t>((isoBytes + kChunkSize - 1) / kChunkSize);
  std::vector<uint8_t> chunk(kChunkSize);
  std::vector<std::vector<uint8_t>> packed(count);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kChunkSize, isoBytes - uint64_t{c} * kChunkSize));
    for (uint32_t s = 0; s < length / bench::kSector; ++s)
      bench::FillSector(uint64_t{c} * (kChunkSize / bench::kSector) + s, chunk.data() + s * bench::kSector);
    if (iso != nullptr && !WriteAll(iso, chunk.data(), length)) return 1;
    deflateReset(&z);
    packed[c].resize(deflateBound(&z, length));
    z.next_in = chunk.data();
    z.avail_in = length;
    z.next_out = packed[c].data();
    z.avail_out = static_cast<uInt>(packed[c].size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
    packed[c].resize(z.total_out);
    // Every chunk ends in the CRC-32 of its stream, counted in its length.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, packed[c].data(), static_cast<uInt>(packed[c].size())));
    for (int b = 0; b < 4; ++b) packed[c].push_back(static_cast<uint8_t>(crc >> (8 * b)));
  }
  deflateEnd(&z);
  if (iso != nullptr && std::fclose(iso) != 0) return 1;

  // Header, a split descriptor and one other, then the table.
  const uint32_t descriptors = 24 + 32;
  const uint32_t tableOffset = 76 + descriptors;
  const uint32_t dataOffset = tableOffset + 3 * count;
  std::vector<uint8_t> head(tableOffset, 0);
  std::memcpy(head.data(), "DAA", 4);
  PutLe32(head.data() + 16, tableOffset);
  PutLe32(head.data() + 20, 0x100);
  PutLe32(head.data() + 24, dataOffset);
  PutLe32(head.data() + 28, 1);
  PutLe32(head.data() + 36, kChunkSize);
  PutLe64(head.data() + 40, isoBytes);  // the ISO the chunks fill, each its share
  PutLe32(head.data() + 76, 1);         // split over several volumes
  PutLe32(head.data() + 80, 24);
  PutLe32(head.data() + 100, 2);
  PutLe32(head.data() + 104, 32);
  std::vector<uint8_t> table;
  uint64_t total = dataOffset;
  for (const auto& p : packed) {
    const uint32_t n = static_cast<uint32_t>(p.size());
    table.push_back(static_cast<uint8_t>(n >> 16));
    table.push_back(static_cast<uint8_t>(n));
    table.push_back(static_cast<uint8_t>(n >> 8));
    total += n;
  }
  PutLe64(head.data() + 48, total);  // not the first volume's size: split

  VolumeWriter out;
  out.prefix = prefix;
  for (uint32_t v = 1; v <= kVolumes; ++v) out.ends.push_back(total * v / kVolumes);
  if (!out.Write(head.data(), head.size()) || !out.Write(table.data(), table.size())) return 1;
  for (const auto& p : packed)
    if (!out.Write(p.data(), p.size())) return 1;
  return out.Close() ? 0 : 1;
}
