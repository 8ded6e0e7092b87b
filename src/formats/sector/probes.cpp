// Sector layout probes: each is a fixed decision table of byte tests at fixed
// offsets. A probe sets only the layout fields that differ from the defaults
// (start 0, header 0, payload 2048, trailer 0).
#include <cstring>

#include "cdrom/sector.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/sector/refusals.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"

const uint8_t AllOnesPattern[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Start of a 96-byte interleaved P-W subchannel block: P set in every byte,
// and the Q bits of the first eight bytes give 0x41 (data track, ADR 1)...
const uint8_t DataSubchannelPattern[12] = {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
// ...or 0x01 (audio track, ADR 1).
const uint8_t AudioSubchannelPattern[12] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
// "TTAFMPVOBCDIMG", 01, 00.
const uint8_t PdiSignature[16] = {0x54, 0x54, 0x41, 0x46, 0x4D, 0x50, 0x56, 0x4F,
                                  0x42, 0x43, 0x44, 0x49, 0x4D, 0x47, 0x01, 0x00};
// Sync and Mode 1 header of the sector at 00:02:00, the first of the data area.
const uint8_t Mode1HeaderPattern[16] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x01};
// The same sector with its header scrambled as on the disc.
const uint8_t ScrambledHeaderPattern[16] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x82, 0x00, 0x61};

namespace {

// The parts of the sectors the probes look at, by their sizes in bytes.
constexpr int32_t kSync = kCdSyncBytes;                    // the sync field of a raw sector
constexpr int32_t kSyncAndHeader = kCdRawMode1UserDataAt;  // sync, address and mode byte
constexpr int32_t kModeByte = kCdModeByteAt;               // where the mode byte sits
constexpr uint32_t kMode2Header = kCdRawMode2UserDataAt;   // sync, header and the subheader twice
constexpr uint32_t kSubheader = kCdSubheaderBytes;         // the subheader twice, in a 2336-byte sector
constexpr uint32_t kRawSector = kCdRawSectorBytes;
constexpr uint32_t kMode1Tail = 288;                               // EDC, zeros and ECC after Mode 1 user data
constexpr uint32_t kForm1Tail = 280;                               // EDC and ECC after Mode 2 Form 1 user data
constexpr uint32_t kSubchannel = 96;                               // interleaved P-W subchannel after a raw sector
constexpr uint32_t kQSubchannel = 16;                              // the Q subchannel alone after a raw sector
constexpr int64_t kDescriptorAt = kVolumeDescriptorSector * 2048;  // the first volume descriptor of a plain image
constexpr uint32_t kLeadIn = 150;                                  // sectors of the lead-in gap before the first track
constexpr uint32_t kC2dHeader = 131072;                            // the header before a C2D image's sectors
constexpr uint32_t kC2dTail = 654;    // the rest of a 2726-byte C2D sector after its user data
constexpr uint32_t kPdiHeader = 304;  // the header before a PDI image's sectors

// A read that must deliver every byte asked for: 0, the file error, or for
// a file that ends first a refusal that says where and inside what.
int32_t ReadAll(FileHandle* input, uint8_t* buffer, int32_t length, const char* what) {
  if (ReadExactly(input, buffer, static_cast<uint64_t>(length))) return RESULT_OK;
  if (IoErr() != 0) return FileFailure(nullptr);
  const int64_t size = GetFileSize(input);
  return RefuseSector(SectorRefusal::ShortHeader, nullptr, size, static_cast<unsigned long long>(size < 0 ? 0 : size),
                      ReasonText(what));
}

int32_t Skip(FileHandle* input, int64_t distance) {
  return ChangeFilePosition(input, distance, OFFSET_CURRENT) ? RESULT_OK : FileFailure(nullptr);
}

bool Equals(const uint8_t* bytes, const uint8_t* pattern, size_t length) {
  return std::memcmp(bytes, pattern, length) == 0;
}

void SetRawMode1() {
  JobState.headerSkip = kSyncAndHeader;
  JobState.trailerSkip = kMode1Tail;
}

// A plain 2048-byte image under a raw image's name (an ISO named .raw, say):
// its first sector has no sync, and sector 16 of 2048-byte sectors holds an
// ISO 9660 volume descriptor where the raw layout the probe chose finds none
// at its own sector 16. Such an image is copied as it is. Any read that
// fails or comes back short means no: the probe's layout stays.
bool IsCookedImage(FileHandle* input) {
  uint8_t bytes[12];
  auto readAt = [&](int64_t at, int32_t length) {
    return ChangeFilePosition(input, at, OFFSET_BEGINNING) && Read(input, bytes, length) == length;
  };
  constexpr int32_t kId = kVolumeDescriptorIdBytes;
  if (!readAt(0, kSync) || HasCdSync(bytes)) return false;
  if (!readAt(kDescriptorAt, kId) || !IsIsoPrimaryDescriptor(bytes)) return false;
  const int64_t stride = int64_t{JobState.headerSkip} + JobState.sectorSize + JobState.trailerSkip;
  return !(readAt(JobState.startOffset + kVolumeDescriptorSector * stride + JobState.headerSkip, kId) &&
           IsIsoPrimaryDescriptor(bytes));
}

void MendCookedImage(FileHandle* input) {
  if (IsCookedImage(input)) ResetSectorLayout();
}

// A file without sync that the Mode 2 layout is guessed for (no descriptor
// says what it holds) is a data track only when that layout's sector 16
// holds a volume descriptor: ISO 9660's "CD001", or the disc label of CD-i,
// "CD-I ". Anything else would come out as an ISO of slices of noise. Audio
// ripped as raw sectors, the usual such file, is a whole number of 2352-byte
// sectors, and the refusal says so. A cooked image the mend found stays. A
// CD-i disc is copied with the note that it holds no ISO 9660.
int32_t RefuseWithoutVolume(FileHandle* input) {
  if (JobState.headerSkip == 0 && JobState.trailerSkip == 0) return RESULT_OK;
  const int64_t stride = int64_t{JobState.headerSkip} + JobState.sectorSize + JobState.trailerSkip;
  uint8_t bytes[kVolumeDescriptorIdBytes];
  constexpr int32_t kId = kVolumeDescriptorIdBytes;
  CdVolume volume = CdVolume::None;
  if (ChangeFilePosition(input, JobState.startOffset + kVolumeDescriptorSector * stride + JobState.headerSkip,
                         OFFSET_BEGINNING) &&
      Read(input, bytes, kId) == kId)
    volume = VolumeDescriptorKind(bytes);
  if (volume != CdVolume::None) {
    JobState.noIsoFileSystem = volume == CdVolume::CdI;
    return ChangeFilePosition(input, 0, OFFSET_BEGINNING) ? RESULT_OK : FileFailure(nullptr);
  }
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileFailure(nullptr);
  JobState.errorMessageId = MSG_NO_DATA_TRACK;
  JobState.reasonMessageId = size > 0 && size % kRawSector == 0 ? MSG_LOOKS_LIKE_CD_AUDIO : MSG_NO_VOLUME_DESCRIPTOR;
  // The same words as the reason message (translated where a catalog is
  // installed, as the reasons' phrases are), where the volume descriptor
  // was looked for.
  return RefuseSector(SectorRefusal::NoVolume, nullptr,
                      JobState.startOffset + kVolumeDescriptorSector * stride + JobState.headerSkip,
                      GetString(JobState.reasonMessageId));
}

}  // namespace

int32_t ProbeB5i(FileHandle* input) {
  uint8_t head[kSync];
  if (int32_t rc = ReadAll(input, head, kSync, "the sync of sector 0")) return rc;
  JobState.headerSkip = kSyncAndHeader;
  JobState.trailerSkip = Equals(head, AllOnesPattern, kSync) ? kMode1Tail + kSubchannel : kMode1Tail;
  MendCookedImage(input);
  return RESULT_OK;
}

int32_t ProbeBin(FileHandle* input) {
  uint8_t head[kSyncAndHeader];
  if (int32_t rc = ReadAll(input, head, kSyncAndHeader, "the header of sector 0")) return rc;
  if (!HasCdSync(head)) {
    // Mode 2 sectors without sync and header.
    JobState.headerSkip = kSubheader;
    JobState.trailerSkip = kForm1Tail;
    MendCookedImage(input);
    return RefuseWithoutVolume(input);
  }
  switch (head[kModeByte]) {
    case 1: SetRawMode1(); return RESULT_OK;
    case 2:
      JobState.headerSkip = kMode2Header;
      JobState.trailerSkip = kForm1Tail;
      return RESULT_OK;
    default:
      return RefuseSector(SectorRefusal::UnknownMode, nullptr, kModeByte,
                          static_cast<unsigned long long>(head[kModeByte]));
  }
}

bool StartsWithSync(FileHandle* input) {
  uint8_t head[kSync];
  bool sync = Read(input, head, kSync) == kSync && HasCdSync(head);
  ChangeFilePosition(input, 0, OFFSET_BEGINNING);
  return sync;
}

int32_t ProbeImg(FileHandle* input) {
  if (StartsWithSync(input)) return ProbeBin(input);
  return RESULT_OK;
}

int32_t ProbeC2d(FileHandle* input) {
  JobState.startOffset = kC2dHeader;
  if (int32_t rc = Skip(input, kC2dHeader)) return rc;
  uint8_t head[kSync];
  if (int32_t rc = ReadAll(input, head, kSync, "the sync of sector 0")) return rc;
  if (HasCdSync(head)) {
    JobState.headerSkip = kMode2Header;
    JobState.trailerSkip = kC2dTail;
  }
  return RESULT_OK;
}

int32_t ProbeCdi(FileHandle* input) {
  uint8_t head[kSyncAndHeader];
  if (int32_t rc = ReadAll(input, head, kSync, "the sync of sector 0")) return rc;
  if (HasCdSync(head)) {
    // The second sector's sync follows right after a 2352-byte sector, 16
    // bytes later after one with Q subchannel, 96 later after one with all.
    if (int32_t rc = Skip(input, kRawSector - kSync)) return rc;
    if (int32_t rc = ReadAll(input, head, kSyncAndHeader, "the sync of sector 1")) return rc;
    JobState.headerSkip = kSyncAndHeader;
    if (HasCdSync(head)) {
      JobState.trailerSkip = kMode1Tail;
    } else {
      if (int32_t rc = ReadAll(input, head, kSyncAndHeader, "the sync of sector 1")) return rc;
      JobState.trailerSkip = HasCdSync(head) ? kMode1Tail + kQSubchannel : kMode1Tail + kSubchannel;
    }
  }
  // The image starts with the lead-in gap.
  JobState.startOffset = kLeadIn * (JobState.sectorSize + JobState.headerSkip + JobState.trailerSkip);
  return RESULT_OK;
}

int32_t ProbeMdf(FileHandle* input) {
  uint8_t head[kSync];
  if (int32_t rc = ReadAll(input, head, kSync, "the sync of sector 0")) return rc;
  bool sync = HasCdSync(head);
  if (int32_t rc = Skip(input, kRawSector - kSync)) return rc;
  if (int32_t rc = ReadAll(input, head, kSync, "the start of sector 1")) return rc;
  if (sync) {
    if (HasCdSync(head)) {
      SetRawMode1();
      return RESULT_OK;
    }
    if (Equals(head, DataSubchannelPattern, kSync)) {
      JobState.headerSkip = kSyncAndHeader;
      JobState.trailerSkip = kMode1Tail + kSubchannel;
      return RESULT_OK;
    }
    return RefuseSector(SectorRefusal::NoSecondSector, nullptr, kRawSector);
  }
  if (Equals(head, AudioSubchannelPattern, kSync)) {
    // Audio: every output sector is the whole raw sector.
    JobState.headerSkip = 0;
    JobState.sectorSize = kRawSector;
    JobState.trailerSkip = kSubchannel;
    return RESULT_OK;
  }
  return RefuseSector(SectorRefusal::NoAudioPattern, nullptr, kRawSector);
}

int32_t ProbeNrg(FileHandle*) {
  JobState.startOffset = kLeadIn * 2048;  // the lead-in gap, in 2048-byte sectors
  return RESULT_OK;
}

int32_t ProbeRaw(FileHandle* input) {
  SetRawMode1();
  MendCookedImage(input);
  return RESULT_OK;
}

int32_t ProbePdi(FileHandle* input) {
  uint8_t head[16];
  // Sector 16 of a plain image holds the ISO 9660 volume descriptor.
  if (int32_t rc = Skip(input, kDescriptorAt)) return rc;
  if (int32_t rc = ReadAll(input, head, 8, "the volume descriptor at sector 16")) return rc;
  if (Equals(head, kIsoPrimaryDescriptorId, 8)) return RESULT_OK;

  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
  if (int32_t rc = ReadAll(input, head, 16, "the PDI signature")) return rc;
  if (!Equals(head, PdiSignature, 16)) return RefuseSector(SectorRefusal::NoPdiSignature, nullptr, 0);
  // The first sector follows the header: the signature read, then the rest.
  if (int32_t rc = Skip(input, kPdiHeader - 16)) return rc;
  if (int32_t rc = ReadAll(input, head, kSyncAndHeader, "the header of sector 0")) return rc;
  if (Equals(head, ScrambledHeaderPattern, kSyncAndHeader))
    return RefuseSector(SectorRefusal::ScrambledPdi, nullptr, kPdiHeader);
  if (Equals(head, Mode1HeaderPattern, kSyncAndHeader)) SetRawMode1();
  JobState.startOffset = kPdiHeader;
  return RESULT_OK;
}
