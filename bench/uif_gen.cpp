// Writes a UIF image of disc-like content in zlib blocks, and optionally
// the ISO it holds, for the archive benchmark.
//
// usage: uif_gen UIF MIB [ISO]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "iso_content.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kSectorsPerBlock = 32;  // 64 KiB blocks
constexpr uint32_t kBlockBytes = kSectorsPerBlock * bench::kSector;

bool WriteAll(std::FILE* file, const void* data, size_t length) {
  return length == 0 || std::fwrite(data, 1, length, file) == length;
}

// Packs one buffer as a complete zlib stream of its own. The reset drops the previous call's data
// and counters but keeps the level, so one z_stream serves the blocks and the table. deflateBound
// sizes the output so that a single Z_FINISH call can end the stream; any other result exits the
// program.
std::vector<uint8_t> ZlibPack(z_stream& z, const uint8_t* data, uint32_t length) {
  deflateReset(&z);
  std::vector<uint8_t> out(deflateBound(&z, length));
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = length;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(1);
  out.resize(z.total_out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: uif_gen UIF MIB [ISO]\n");
    return 2;
  }
  const uint64_t isoBytes = std::strtoull(argv[2], nullptr, 10) << 20;
  std::FILE* out = std::fopen(argv[1], "wb");
  std::FILE* iso = argc > 3 ? std::fopen(argv[3], "wb") : nullptr;
  if (out == nullptr) return 1;

  z_stream z{};
  deflateInit(&z, 6);
  std::vector<uint8_t> block(kBlockBytes);
  std::vector<uint8_t> entries;
  uint64_t offset = 0;
  // Rounds up to whole blocks: 1 MiB gives 1048576 / 65536 = 16.
  const uint32_t count = static_cast<uint32_t>((isoBytes + kBlockBytes - 1) / kBlockBytes);
  for (uint32_t b = 0; b < count; ++b) {
    const uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(kBlockBytes, isoBytes - uint64_t{b} * kBlockBytes));
    for (uint32_t s = 0; s < length / bench::kSector; ++s)
      bench::FillSector(uint64_t{b} * kSectorsPerBlock + s, block.data() + s * bench::kSector);
    if (iso != nullptr && !WriteAll(iso, block.data(), length)) return 1;
    const std::vector<uint8_t> packed = ZlibPack(z, block.data(), length);
    if (!WriteAll(out, packed.data(), packed.size())) return 1;
    uint8_t entry[24];
    // The blocks are written from the start of the file, so the running sum of packed sizes is
    // also this block's file position.
    PutLe64(entry, offset);
    PutLe32(entry + 8, static_cast<uint32_t>(packed.size()));
    // Position and length on the disc count sectors, not bytes: block 3 starts at sector 96 and
    // holds 32.
    PutLe32(entry + 12, b * kSectorsPerBlock);
    PutLe32(entry + 16, length / bench::kSector);
    PutLe32(entry + 20, 5);  // zlib block
    entries.insert(entries.end(), entry, entry + 24);
    offset += packed.size();
  }
  if (iso != nullptr && std::fclose(iso) != 0) return 1;

  // The table goes through the same stream, so deflateEnd has to wait until after it.
  const std::vector<uint8_t> table = ZlibPack(z, entries.data(), static_cast<uint32_t>(entries.size()));
  deflateEnd(&z);
  uint8_t header[16] = {'b', 'l', 'h', 'r'};
  PutLe32(header + 4, static_cast<uint32_t>(table.size()));
  PutLe32(header + 12, count);
  uint8_t trailer[64] = {'b', 'b', 'i', 's'};
  PutLe32(trailer + 20, bench::kSector);
  // By now offset is the sum of all packed blocks, which is where the blhr header lands.
  PutLe64(trailer + 28, offset);
  if (!WriteAll(out, header, sizeof header) || !WriteAll(out, table.data(), table.size()) ||
      !WriteAll(out, trailer, sizeof trailer))
    return 1;
  // Buffered data may only reach the disk here, so a failed close counts as a failed write.
  return std::fclose(out) == 0 ? 0 : 1;
}
