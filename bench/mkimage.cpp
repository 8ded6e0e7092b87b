// Writes generated disc images for the sample run and the benchmarks:
//   mkimage bin OUT SECTORS   raw Mode 1 BIN (2352-byte sectors) holding a
//                             small ISO 9660 volume descriptor at sector 16
//   mkimage mixed OUT BYTES   an ISO of mixed content: a third random, a
//                             third text, a third zeros
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

void Payload(uint32_t lba, uint8_t* p, std::mt19937& rng) {
  if (lba == 16) {
    // Primary volume descriptor: type 1, "CD001", version 1.
    std::memset(p, 0, 2048);
    p[0] = 1;
    std::memcpy(p + 1, "CD001", 5);
    p[6] = 1;
    std::memcpy(p + 40, "VELLUMIX_SAMPLE                 ", 32);
    return;
  }
  if (lba == 17) {  // volume descriptor set terminator
    std::memset(p, 0, 2048);
    p[0] = 255;
    std::memcpy(p + 1, "CD001", 5);
    p[6] = 1;
    return;
  }
  for (int i = 0; i < 2048; i += 4) {
    uint32_t v = (lba % 3 == 0) ? static_cast<uint32_t>(rng()) : lba * 2654435761u + static_cast<uint32_t>(i);
    std::memcpy(p + i, &v, 4);
  }
}

int WriteBin(const char* path, uint64_t sectors) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::mt19937 rng(1);
  std::vector<uint8_t> s(2352);
  for (uint64_t lba = 0; lba < sectors; ++lba) {
    std::memset(s.data(), 0, 16);
    std::memset(s.data() + 1, 0xFF, 10);
    uint32_t a = static_cast<uint32_t>(lba + 150);
    s[12] = Bcd(a / 4500);
    s[13] = Bcd(a / 75 % 60);
    s[14] = Bcd(a % 75);
    s[15] = 1;
    Payload(static_cast<uint32_t>(lba), s.data() + 16, rng);
    std::memset(s.data() + 16 + 2048, 0xEC, 288);  // EDC/ECC area, not checked by readers
    if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int WriteMixed(const char* path, uint64_t bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  static const char* words[] = {"disc ", "image ", "sector ", "track ", "volume ", "the ", "data ", "of ", "and "};
  std::mt19937 rng(7);
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t third = bytes / 3;
  for (uint64_t done = 0; done < bytes;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    for (size_t i = 0; i < n;) {
      uint64_t at = done + i;
      if (at < third) {
        chunk[i++] = static_cast<uint8_t>(rng());
      } else if (at < 2 * third) {
        const char* w = words[rng() % 9];
        while (*w && i < n) chunk[i++] = static_cast<uint8_t>(*w++);
      } else {
        chunk[i++] = 0;
      }
    }
    if (std::fwrite(chunk.data(), 1, n, f) != n) return 1;
    done += n;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "bin") return WriteBin(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 4 && std::string(argv[1]) == "mixed") return WriteMixed(argv[2], std::strtoull(argv[3], nullptr, 10));
  std::fprintf(stderr, "usage: mkimage bin OUT SECTORS | mkimage mixed OUT BYTES\n");
  return 2;
}
