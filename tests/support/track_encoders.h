// Small encoders for the tracks a descriptor describes: the user data of a
// tiny ISO 9660 volume, its sectors stored in each layout a CD image uses,
// audio that looks like noise, and Alcohol's binary MDS descriptor. Text
// descriptors (cue sheets, TOC and CloneCD files) are written inline by the
// tests, where the fault each one shows can be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

namespace track_fixtures {

// How a data sector is stored: its size and where its user data starts.
struct Layout {
  uint32_t stride;
  uint32_t userDataOffset;
};
constexpr Layout kCooked{2048, 0};
constexpr Layout kMode2Subheader{2336, 8};
constexpr Layout kRawMode1{2352, 16};
constexpr Layout kRawMode2{2352, 24};
constexpr Layout kRawMode1Subchannel{2448, 16};

// The user data of an ISO 9660 volume of count sectors (count > 18): sector
// 16 a primary volume descriptor giving volumeSectors (count when 0) and a
// root directory at rootLba, sector 17 the set terminator, every other
// sector filler that tells which sector and which seed it is.
std::vector<Bytes> IsoUserData(uint32_t count, uint32_t seed, uint32_t rootLba = 18, uint32_t volumeSectors = 0);
// The user data laid end to end: the ISO a converter should write.
Bytes Joined(const std::vector<Bytes>& userData);
// The sectors stored in layout, the first at disc address firstLba.
Bytes Store(const Layout& layout, uint32_t firstLba, const std::vector<Bytes>& userData);
// count 2352-byte sectors of noise, as music looks to a copier.
Bytes Audio(uint32_t count, uint32_t seed);

// ---- Alcohol's MDS (version 1) ----

struct MdsTrack {
  uint8_t mode;  // 0xA9 audio, 0xAA Mode 1, 0xAB Mode 2, 0xAC Mode 2 Form 1
  uint8_t point;
  uint16_t sectorSize;
  uint32_t startLba;
  uint64_t offset;  // in the data file
  uint32_t length;  // sectors
  uint32_t pregap = 150;
};
struct MdsSession {
  std::vector<MdsTrack> tracks;
};
// A descriptor of those sessions; every track's footer names fileName
// ("*.mdf" for the descriptor's stem).
Bytes Mds(const std::vector<MdsSession>& sessions, const std::string& fileName = "*.mdf");

}  // namespace track_fixtures
