// Writes a one-file DAA 0x110 image of disc-like content in 4 MiB LZMA
// chunks after the x86 branch filter, as the "best compression" profile
// writes them, and the ISO it holds, for the archive benchmark.
//
// usage: daa110_gen IMAGE ISO MIB
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "iso_content.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kChunkUnits = 256;  // 4 MiB in the size word's 16 KiB units
constexpr uint32_t kChunkSize = kChunkUnits << 14;
constexpr uint32_t kLzmaInUse = 0x100000;
constexpr uint32_t kLengthBits = 22;  // derived: 4 MiB halves 22 times down to the type width 1
constexpr uint32_t kEntryBits = kLengthBits + 1;
constexpr uint32_t kHeaderSize = 76;

// One chunk: the x86 filter, then raw LZMA1 at preset 6 (lc 3, lp 0, pb 2)
// without an end marker, as the images have none: the chunk's size ends it.
bool Compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) return false;
  options.dict_size = kChunkSize;
  options.ext_flags = 0;
  options.ext_size_low = static_cast<uint32_t>(size);
  options.ext_size_high = 0;
  lzma_filter filters[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) return false;
  out.resize(size + size / 2 + 4096);
  stream.next_in = data;
  stream.avail_in = size;
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret;
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

void PutBits(std::vector<uint8_t>& stream, uint64_t at, uint64_t value, uint32_t width) {
  for (uint32_t i = 0; i < width; ++i, ++at)
    if ((value >> i) & 1) stream[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: daa110_gen IMAGE ISO MIB\n");
    return 2;
  }
  const uint64_t isoSize = std::strtoull(argv[3], nullptr, 10) << 20;
  std::vector<uint8_t> iso(isoSize);
  for (uint64_t s = 0; s < isoSize / 2048; ++s) bench::FillSector(s, iso.data() + s * 2048);

  const uint32_t count = static_cast<uint32_t>((isoSize + kChunkSize - 1) / kChunkSize);
  std::vector<uint8_t> table((uint64_t{count} * kEntryBits + 7) / 8);
  std::vector<std::vector<uint8_t>> chunks(count);
  uint64_t dataBytes = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t at = uint64_t{k} * kChunkSize;
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kChunkSize, isoSize - at));
    if (!Compress(iso.data() + at, size, chunks[k])) return 1;
    // A chunk LZMA cannot shrink (with room for its trailer) is stored, a
    // whole chunk size long.
    if (chunks[k].size() + 4 >= kChunkSize) {
      chunks[k].assign(iso.data() + at, iso.data() + at + size);
      chunks[k].resize(kChunkSize, 0);
    }
    // Every chunk ends in the CRC-32 of its bytes, counted in its length.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, chunks[k].data(), static_cast<uInt>(chunks[k].size())));
    for (int b = 0; b < 4; ++b) chunks[k].push_back(static_cast<uint8_t>(crc >> (8 * b)));
    PutBits(table, uint64_t{k} * kEntryBits, chunks[k].size() - 5, kLengthBits);  // type 0: LZMA
    dataBytes += chunks[k].size();
  }

  uint8_t header[kHeaderSize] = {'D', 'A', 'A'};
  const uint32_t dataOffset = kHeaderSize + static_cast<uint32_t>(table.size());
  PutLe32(header + 0x10, kHeaderSize);
  PutLe32(header + 0x14, 0x110);
  PutLe32(header + 0x18, dataOffset);
  PutLe32(header + 0x1C, 1);
  PutLe32(header + 0x24, kChunkUnits | kLzmaInUse);
  PutLe64(header + 0x28, isoSize);
  PutLe64(header + 0x30, dataOffset + dataBytes);
  header[0x38] = 2;                                              // the "best" profile
  header[0x3D] = 0x01;                                           // type width 1, length width derived
  header[0x3E] = 1;                                              // the x86 filter
  const uint8_t properties[5] = {0x5D, 0x00, 0x00, 0x40, 0x00};  // lc 3, lp 0, pb 2, 4 MiB
  std::memcpy(header + 0x3F, properties, sizeof properties);
  PutLe32(header + 0x48, static_cast<uint32_t>(crc32(0, header, 0x48)));

  std::FILE* image = std::fopen(argv[1], "wb");
  if (image == nullptr) return 1;
  bool ok = std::fwrite(header, 1, sizeof header, image) == sizeof header &&
            std::fwrite(table.data(), 1, table.size(), image) == table.size();
  for (const auto& chunk : chunks) ok = ok && std::fwrite(chunk.data(), 1, chunk.size(), image) == chunk.size();
  ok = std::fclose(image) == 0 && ok;
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  ok = std::fwrite(iso.data(), 1, iso.size(), out) == iso.size() && ok;
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : 1;
}
