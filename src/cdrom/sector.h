// The CD-ROM sector: what every reader of CD images needs to know about a
// sector as a drive reads it (2352 bytes: a sync field, a four-byte header
// of address and mode, then the mode's data), where a track's stored sectors
// keep their 2048 bytes of user data, and the volume descriptor at sector 16
// that says which file system a data track holds.
#pragma once

#include <cstddef>
#include <cstdint>

// A whole sector as a drive reads it, without subchannel.
constexpr uint32_t kCdRawSectorBytes = 2352;
// The user data of a Mode 1 or Mode 2 Form 1 sector: one ISO sector.
constexpr uint32_t kCdUserDataBytes = 2048;

// The 12-byte sync field that opens every raw data sector.
constexpr size_t kCdSyncBytes = 12;
extern const uint8_t kCdSync[kCdSyncBytes];
// Whether bytes (kCdSyncBytes of them) are the sync field.
bool HasCdSync(const uint8_t* bytes);

// The header after the sync: three address bytes, then the mode byte.
constexpr uint32_t kCdModeByteAt = 15;

// Where the user data starts in a raw sector: after the sync and header in
// Mode 1, and after the subheader too (8 bytes: 4, written twice) in Mode 2.
constexpr uint32_t kCdRawMode1UserDataAt = 16;
constexpr uint32_t kCdRawMode2UserDataAt = 24;
// A 2336-byte sector is a Mode 2 sector from its subheader on.
constexpr uint32_t kCdMode2SectorBytes = 2336;
constexpr uint32_t kCdSubheaderBytes = 8;

// A track's kind of sectors, as far as finding its user data goes: Mode 2
// Form 1, Form 2 and mixed tracks all keep it after the subheader.
enum class CdMode : uint8_t { Audio, Mode1, Mode2 };

// Where the user data starts in a track's stored sector of storedBytes
// (subchannel stored after the sector counts in): 0 for a sector stored as
// its user data alone (2048 bytes, or a Form 2 sector's 2324), 8 for a Mode
// 2 sector stored from its subheader (2336), and for a raw sector (2352 and
// more) 16 in Mode 1 and 24 in Mode 2. An audio track has none: 0.
uint32_t CdUserDataOffset(CdMode mode, uint32_t storedBytes);

// The volume descriptors start at sector 16 of the data track.
constexpr uint32_t kVolumeDescriptorSector = 16;
// A descriptor opens with its type byte and a five-byte standard identifier.
constexpr size_t kVolumeDescriptorIdBytes = 6;
// An ISO 9660 primary volume descriptor: type 1 and "CD001", then its
// version (1) and an unused zero byte.
extern const uint8_t kIsoPrimaryDescriptorId[8];

enum class CdVolume : uint8_t {
  None,     // neither: another file system, or no data at all
  Iso9660,  // an ISO 9660 primary volume descriptor, type 1 "CD001"
  CdI,      // the disc label of CD-i, type 1 "CD-I "
};
// What the first kVolumeDescriptorIdBytes of a user-data sector 16 say.
CdVolume VolumeDescriptorKind(const uint8_t* bytes);
// Whether they open an ISO 9660 primary volume descriptor.
bool IsIsoPrimaryDescriptor(const uint8_t* bytes);
