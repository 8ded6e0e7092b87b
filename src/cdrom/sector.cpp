/*
 * Finds a stored sector's user data from its mode and size, and recognises sync fields and volume
 * descriptors by comparing leading bytes, which the caller must supply in full.
 */
#include "cdrom/sector.h"

#include <cstring>

const uint8_t kCdSync[kCdSyncBytes] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

const uint8_t kIsoPrimaryDescriptorId[8] = {0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00};

namespace {

const uint8_t kCdiLabelId[kVolumeDescriptorIdBytes] = {0x01, 'C', 'D', '-', 'I', ' '};

}  // namespace

bool HasCdSync(const uint8_t* bytes) { return std::memcmp(bytes, kCdSync, kCdSyncBytes) == 0; }

uint32_t CdUserDataOffset(CdMode mode, uint32_t storedBytes) {
  if (mode == CdMode::Audio) return 0;
  // At least, not exactly, 2352: with 96 subchannel bytes appended, 2448 in all, the offset is
  // still 16 or 24.
  if (storedBytes >= kCdRawSectorBytes) return mode == CdMode::Mode1 ? kCdRawMode1UserDataAt : kCdRawMode2UserDataAt;
  if (storedBytes == kCdMode2SectorBytes) return kCdSubheaderBytes;
  return 0;
}

bool IsIsoPrimaryDescriptor(const uint8_t* bytes) {
  // Compares six of the eight bytes, so the version and the zero after it are not checked.
  return std::memcmp(bytes, kIsoPrimaryDescriptorId, kVolumeDescriptorIdBytes) == 0;
}

CdVolume VolumeDescriptorKind(const uint8_t* bytes) {
  if (IsIsoPrimaryDescriptor(bytes)) return CdVolume::Iso9660;
  if (std::memcmp(bytes, kCdiLabelId, kVolumeDescriptorIdBytes) == 0) return CdVolume::CdI;
  return CdVolume::None;
}
