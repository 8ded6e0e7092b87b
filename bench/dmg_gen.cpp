// Writes an Apple disk image (UDIF) for the benchmark: MiB mebibytes of
// disc-like data in chunks of 1 MiB each, as real images use, zlib (level
// 6) or LZFSE (the tests' encoder, in 64 KiB bvx2 blocks), then the
// property list with the block table and the "koly" trailer, with the
// table's CRC-32 of its data and the trailer's of the data fork and of the
// tables' CRCs, so the reader checks what it would check in a real image.
//
//   dmg_gen OUT.dmg [MiB] [zlib|lzfse] [ISO]   (ISO: the data it holds)
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "support/lzfse_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kChunk = 1 << 20;

void AppendBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendBe64(Bytes& b, uint64_t v) {
  AppendBe32(b, static_cast<uint32_t>(v >> 32));
  AppendBe32(b, static_cast<uint32_t>(v));
}

// Disc-like content in runs of 16 to 272 KiB, as files lie on a disc:
// already-compressed data (3 in 8), unused zeroed sectors (1 in 8) and
// text-like data (4 in 8). The chunks compress to about half.
void FillChunk(Bytes& chunk, std::mt19937& rng) {
  static const char* words[] = {"sector ", "volume ", "track ", "the ", "image ", "file ", "data ", "disc "};
  size_t i = 0;
  while (i < chunk.size()) {
    uint32_t kind = rng() % 8;
    size_t run = 16384 + rng() % (256 * 1024);
    for (size_t end = std::min(chunk.size(), i + run); i < end;) {
      if (kind < 3) {
        chunk[i++] = static_cast<uint8_t>(rng());
      } else if (kind < 4) {
        chunk[i++] = 0;
      } else {
        for (const char* w = words[rng() % 8]; *w != '\0' && i < end; ++w) chunk[i++] = static_cast<uint8_t>(*w);
      }
    }
  }
}

std::string Base64Lines(const Bytes& data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    text += alphabet[v >> 18 & 63];
    text += alphabet[v >> 12 & 63];
    text += i + 1 < data.size() ? alphabet[v >> 6 & 63] : '=';
    text += i + 2 < data.size() ? alphabet[v & 63] : '=';
  }
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 68) lines += "\t\t\t\t" + text.substr(i, 68) + "\n";
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const bool lzfse = argc > 3 && std::strcmp(argv[3], "lzfse") == 0;
  if (argc < 2 || argc > 5 || (argc > 3 && !lzfse && std::strcmp(argv[3], "zlib") != 0)) {
    std::fprintf(stderr, "usage: dmg_gen OUT.dmg [MiB] [zlib|lzfse] [ISO]\n");
    return 2;
  }
  const size_t chunks = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return 1;
  FILE* iso = argc > 4 ? std::fopen(argv[4], "wb") : nullptr;
  if (argc > 4 && iso == nullptr) return 1;

  std::mt19937 rng(2024);
  Bytes chunk(kChunk), packed(compressBound(kChunk));
  Bytes table;
  AppendBe32(table, 0x6D697368);  // "mish"
  AppendBe32(table, 1);
  AppendBe64(table, 0);
  AppendBe64(table, chunks * (kChunk / 512));
  AppendBe64(table, 0);
  AppendBe32(table, 0x208);
  AppendBe32(table, 0);
  table.resize(table.size() + 24, 0);
  const size_t checksumAt = table.size();
  AppendBe32(table, 2);  // CRC-32
  AppendBe32(table, 32);
  table.resize(table.size() + 128, 0);
  AppendBe32(table, static_cast<uint32_t>(chunks + 1));

  uint64_t offset = 0;
  uLong dataCrc = crc32(0, nullptr, 0), forkCrc = dataCrc;
  for (size_t c = 0; c < chunks; ++c) {
    FillChunk(chunk, rng);
    dataCrc = crc32(dataCrc, chunk.data(), kChunk);
    if (iso != nullptr && std::fwrite(chunk.data(), 1, kChunk, iso) != kChunk) return 1;
    uLongf length = packed.size();
    if (lzfse) {
      packed = EncodeLzfse(chunk, LzfseBlockKind::V2);
      length = packed.size();
    } else if (compress2(packed.data(), &length, chunk.data(), kChunk, 6) != Z_OK) {
      return 1;
    }
    forkCrc = crc32(forkCrc, packed.data(), length);
    if (std::fwrite(packed.data(), 1, length, out) != length) return 1;
    AppendBe32(table, lzfse ? 0x80000007 : 0x80000005);
    AppendBe32(table, 0);
    AppendBe64(table, c * (kChunk / 512));
    AppendBe64(table, kChunk / 512);
    AppendBe64(table, offset);
    AppendBe64(table, length);
    offset += length;
  }
  if (iso != nullptr && std::fclose(iso) != 0) return 1;
  AppendBe32(table, 0xFFFFFFFF);
  AppendBe32(table, 0);
  AppendBe64(table, chunks * (kChunk / 512));
  table.resize(table.size() + 24, 0);
  PutBe32(table.data() + checksumAt + 8, static_cast<uint32_t>(dataCrc));
  // The master checksum: the CRC-32 of the tables' CRC-32s as they are stored.
  const uLong masterCrc = crc32(crc32(0, nullptr, 0), table.data() + checksumAt + 8, 4);

  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n"
      "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
      "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n" +
      Base64Lines(table) +
      "\t\t\t\t</data>\n\t\t\t\t<key>ID</key>\n\t\t\t\t<string>0</string>\n"
      "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>whole disk (Apple_HFS : 0)</string>\n"
      "\t\t\t</dict>\n\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
  if (std::fwrite(xml.data(), 1, xml.size(), out) != xml.size()) return 1;

  uint8_t trailer[512] = {};
  PutBe32(trailer, 0x6B6F6C79);  // "koly"
  PutBe32(trailer + 4, 4);
  PutBe32(trailer + 8, 512);
  PutBe32(trailer + 12, 1);
  PutBe64(trailer + 32, offset);
  PutBe32(trailer + 56, 1);
  PutBe32(trailer + 60, 1);
  PutBe32(trailer + 80, 2);  // data fork checksum: CRC-32
  PutBe32(trailer + 84, 32);
  PutBe32(trailer + 88, static_cast<uint32_t>(forkCrc));
  PutBe64(trailer + 216, offset);
  PutBe64(trailer + 224, xml.size());
  PutBe32(trailer + 352, 2);  // master checksum: CRC-32
  PutBe32(trailer + 356, 32);
  PutBe32(trailer + 360, static_cast<uint32_t>(masterCrc));
  PutBe32(trailer + 488, 1);
  PutBe64(trailer + 492, chunks * (kChunk / 512));
  if (std::fwrite(trailer, 1, sizeof trailer, out) != sizeof trailer) return 1;
  return std::fclose(out) == 0 ? 0 : 1;
}
