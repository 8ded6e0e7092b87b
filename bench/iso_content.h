// Disc-like content for the benchmark generators: runs of text-like sectors
// (compress well), random sectors (do not compress) and empty sectors, the
// same for every run.
#pragma once

#include <cstdint>
#include <cstring>

namespace bench {

constexpr uint32_t kSector = 2048;

inline uint32_t NextRandom(uint64_t& state) {
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return static_cast<uint32_t>(state >> 33);
}

// Fills sector number index. Of every 16 sectors, 10 are text, 4 random
// and 2 empty, in runs so each block or chunk mixes a few kinds.
inline void FillSector(uint64_t index, uint8_t* sector) {
  static const char* const words[] = {"disc ", "image ", "sector ", "track ", "volume ", "data ", "the ",    "of ",
                                      "file ", "table ", "chunk ",  "block ", "index ",  "zlib ", "header ", "and "};
  uint64_t state = index * 0x9E3779B97F4A7C15ull + 1;
  const uint32_t kind = static_cast<uint32_t>(index / 5 % 16);
  if (kind < 10) {
    uint32_t at = 0;
    while (at < kSector) {
      const char* w = words[NextRandom(state) % 16];
      while (*w != '\0' && at < kSector) sector[at++] = static_cast<uint8_t>(*w++);
    }
  } else if (kind < 14) {
    for (uint32_t at = 0; at < kSector; at += 4) {
      uint32_t v = NextRandom(state);
      std::memcpy(sector + at, &v, 4);
    }
  } else {
    std::memset(sector, 0, kSector);
  }
}

}  // namespace bench
