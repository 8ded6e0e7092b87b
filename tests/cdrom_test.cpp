// The CD-sector layer: the sector EDC and parity against the fixture
// encoder's generator (written apart from them), where each kind of stored
// sector keeps its user data, and the volume descriptor check at sector 16.
#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/edc_ecc.h"
#include "cdrom/sector.h"
#include "support/ecm_encoder.h"
#include "support/support.h"

TEST(CdEdcTest, MatchesTheBitwiseDefinitionAtEveryLength) {
  const Bytes data = RandomBytes(300, 5);
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 299, 300})
    EXPECT_EQ(CdEdc(0, data.data(), n), ecmfix::ReferenceEdc(data.data(), n)) << n;
  // Run on in two pieces, the value is that of the whole.
  EXPECT_EQ(CdEdc(CdEdc(0, data.data(), 13), data.data() + 13, 287), ecmfix::ReferenceEdc(data.data(), 300));
}

// The parity of sectors of arbitrary bytes, with whatever the parity fields
// held before, is the reference generator's; it covers the header, and the
// bytes before the header (the sync) are not part of it.
TEST(CdEccTest, MatchesTheReferenceParityOverHeaderAndData) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Bytes sector = RandomBytes(kCdRawSectorBytes, seed);
    Bytes reference = sector;
    CdWriteEcc(sector.data());
    ecmfix::ReferenceEcc(reference.data());
    EXPECT_EQ(sector, reference);

    Bytes moved = sector;
    moved[0x0C] ^= 0x40;  // the address
    CdWriteEcc(moved.data());
    EXPECT_NE(Bytes(moved.begin() + 0x81C, moved.end()), Bytes(sector.begin() + 0x81C, sector.end()));

    Bytes synced = sector;
    std::memset(synced.data(), 0x5A, 12);
    CdWriteEcc(synced.data());
    EXPECT_EQ(Bytes(synced.begin() + 0x81C, synced.end()), Bytes(sector.begin() + 0x81C, sector.end()));
  }
}

TEST(CdSectorTest, SyncIsTheTwelveByteField) {
  const uint8_t sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_TRUE(HasCdSync(sync));
  for (size_t i = 0; i < sizeof sync; ++i) {
    uint8_t changed[12];
    std::memcpy(changed, sync, sizeof sync);
    changed[i] ^= 0x01;
    EXPECT_FALSE(HasCdSync(changed)) << i;
  }
}

// Every stored layout the readers meet, with the offset a drive's sector
// puts the user data at.
TEST(CdSectorTest, UserDataOffsetOfEachStoredLayout) {
  struct Case {
    const char* name;
    CdMode mode;
    uint32_t stored;
    uint32_t offset;
  };
  const Case cases[] = {
      {"mode 1 user data alone", CdMode::Mode1, 2048, 0},
      {"mode 2 form 1 user data alone", CdMode::Mode2, 2048, 0},
      {"mode 2 form 2 user data alone", CdMode::Mode2, 2324, 0},
      {"mode 2 from the subheader", CdMode::Mode2, 2336, 8},
      {"raw mode 1", CdMode::Mode1, 2352, 16},
      {"raw mode 2", CdMode::Mode2, 2352, 24},
      {"raw mode 1 and Q subchannel", CdMode::Mode1, 2368, 16},
      {"raw mode 2 and Q subchannel", CdMode::Mode2, 2368, 24},
      {"raw mode 1 and all subchannel", CdMode::Mode1, 2448, 16},
      {"raw mode 2 and all subchannel", CdMode::Mode2, 2448, 24},
      {"audio", CdMode::Audio, 2352, 0},
      {"audio and subchannel", CdMode::Audio, 2448, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CdUserDataOffset(c.mode, c.stored), c.offset) << c.name;
}

TEST(CdSectorTest, VolumeDescriptorKinds) {
  struct Case {
    const char* name;
    const char* bytes;  // the first six bytes of user-data sector 16
    CdVolume kind;
  };
  const Case cases[] = {
      {"iso 9660 primary", "\001CD001", CdVolume::Iso9660},
      {"cd-i disc label", "\001CD-I ", CdVolume::CdI},
      {"iso 9660 supplementary", "\002CD001", CdVolume::None},
      {"iso 9660 terminator", "\377CD001", CdVolume::None},
      {"lower case", "\001cd001", CdVolume::None},
      {"cd-i without its blank", "\001CD-I\0", CdVolume::None},
      {"high sierra", "\001CDROM", CdVolume::None},
      {"zeros", "\0\0\0\0\0\0", CdVolume::None},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes);
    EXPECT_EQ(VolumeDescriptorKind(bytes), c.kind) << c.name;
    EXPECT_EQ(IsIsoPrimaryDescriptor(bytes), c.kind == CdVolume::Iso9660) << c.name;
  }
}
