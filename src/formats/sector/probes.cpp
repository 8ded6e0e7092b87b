// Sector layout probes: each is a fixed decision table of byte tests at fixed
// offsets. A probe sets only the layout fields that differ from the defaults
// (start 0, header 0, payload 2048, trailer 0).
#include <cstring>

#include "engine/job.h"
#include "engine/results.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"

// Sync field that opens every raw CD-ROM sector.
const uint8_t SyncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
const uint8_t AllOnesPattern[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Start of a 96-byte interleaved P-W subchannel block: P set in every byte,
// and the Q bits of the first eight bytes give 0x41 (data track, ADR 1)...
const uint8_t DataSubchannelPattern[12] = {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
// ...or 0x01 (audio track, ADR 1).
const uint8_t AudioSubchannelPattern[12] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
// ISO 9660 primary volume descriptor: type 1, "CD001", version 1, zero.
const uint8_t IsoVolumeSignature[8] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};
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

// A read that must deliver every byte asked for.
int32_t ReadExactly(FileHandle* input, uint8_t* buffer, int32_t length) {
  return Read(input, buffer, length) == length ? RESULT_OK : FileError();
}

int32_t Skip(FileHandle* input, int64_t distance) {
  return ChangeFilePosition(input, distance, OFFSET_CURRENT) ? RESULT_OK : FileError();
}

bool Equals(const uint8_t* bytes, const uint8_t* pattern, size_t length) {
  return std::memcmp(bytes, pattern, length) == 0;
}

void SetRawMode1() {
  JobState.headerSkip = 16;
  JobState.trailerSkip = 288;
}

// A plain 2048-byte image under a raw image's name (an ISO named .raw, say):
// its first sector has no sync, and sector 16 of 2048-byte sectors holds an
// ISO 9660 volume descriptor where the raw layout the probe chose finds none
// at its own sector 16. Such an image is copied as it is. Any read that
// fails or comes back short means no: the probe's layout stays.
bool IsCookedImage(FileHandle* input) {
  static const uint8_t kDescriptor[6] = {0x01, 'C', 'D', '0', '0', '1'};
  uint8_t bytes[12];
  auto readAt = [&](int64_t at, int32_t length) {
    return ChangeFilePosition(input, at, OFFSET_BEGINNING) && Read(input, bytes, length) == length;
  };
  if (!readAt(0, 12) || Equals(bytes, SyncPattern, 12)) return false;
  if (!readAt(16 * 2048, 6) || !Equals(bytes, kDescriptor, 6)) return false;
  const int64_t stride = int64_t{JobState.headerSkip} + JobState.sectorSize + JobState.trailerSkip;
  return !(readAt(JobState.startOffset + 16 * stride + JobState.headerSkip, 6) && Equals(bytes, kDescriptor, 6));
}

void MendCookedImage(FileHandle* input) {
  if (IsCookedImage(input)) ResetSectorLayout();
}

}  // namespace

int32_t ProbeB5i(FileHandle* input) {
  uint8_t head[12];
  if (int32_t rc = ReadExactly(input, head, 12)) return rc;
  JobState.headerSkip = 16;
  JobState.trailerSkip = Equals(head, AllOnesPattern, 12) ? 384 : 288;
  MendCookedImage(input);
  return RESULT_OK;
}

int32_t ProbeBin(FileHandle* input) {
  uint8_t head[16];
  if (int32_t rc = ReadExactly(input, head, 16)) return rc;
  if (!Equals(head, SyncPattern, 12)) {
    // Mode 2 sectors without sync and header.
    JobState.headerSkip = 8;
    JobState.trailerSkip = 280;
    MendCookedImage(input);
    return RESULT_OK;
  }
  switch (head[15]) {  // the mode byte
    case 1:
      SetRawMode1();
      return RESULT_OK;
    case 2:
      JobState.headerSkip = 24;
      JobState.trailerSkip = 280;
      return RESULT_OK;
    default:
      return ERROR_OBJECT_WRONG_TYPE;
  }
}

bool StartsWithSync(FileHandle* input) {
  uint8_t head[12];
  bool sync = Read(input, head, 12) == 12 && Equals(head, SyncPattern, 12);
  ChangeFilePosition(input, 0, OFFSET_BEGINNING);
  return sync;
}

int32_t ProbeImg(FileHandle* input) {
  if (StartsWithSync(input)) return ProbeBin(input);
  return RESULT_OK;
}

int32_t ProbeC2d(FileHandle* input) {
  JobState.startOffset = 131072;
  if (int32_t rc = Skip(input, 131072)) return rc;
  uint8_t head[12];
  if (int32_t rc = ReadExactly(input, head, 12)) return rc;
  if (Equals(head, SyncPattern, 12)) {
    JobState.headerSkip = 24;
    JobState.trailerSkip = 654;
  }
  return RESULT_OK;
}

int32_t ProbeCdi(FileHandle* input) {
  uint8_t head[16];
  if (int32_t rc = ReadExactly(input, head, 12)) return rc;
  if (Equals(head, SyncPattern, 12)) {
    if (int32_t rc = Skip(input, 2340)) return rc;
    if (int32_t rc = ReadExactly(input, head, 16)) return rc;
    JobState.headerSkip = 16;
    if (Equals(head, SyncPattern, 12)) {
      JobState.trailerSkip = 288;
    } else {
      if (int32_t rc = ReadExactly(input, head, 16)) return rc;
      JobState.trailerSkip = Equals(head, SyncPattern, 12) ? 304 : 384;
    }
  }
  // The image starts with a 150-sector lead-in gap.
  JobState.startOffset = 150 * (JobState.sectorSize + JobState.headerSkip + JobState.trailerSkip);
  return RESULT_OK;
}

int32_t ProbeMdf(FileHandle* input) {
  uint8_t head[12];
  if (int32_t rc = ReadExactly(input, head, 12)) return rc;
  bool sync = Equals(head, SyncPattern, 12);
  if (int32_t rc = Skip(input, 2340)) return rc;
  if (int32_t rc = ReadExactly(input, head, 12)) return rc;
  if (sync) {
    if (Equals(head, SyncPattern, 12)) {
      SetRawMode1();
      return RESULT_OK;
    }
    if (Equals(head, DataSubchannelPattern, 12)) {
      JobState.headerSkip = 16;
      JobState.trailerSkip = 384;
      return RESULT_OK;
    }
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if (Equals(head, AudioSubchannelPattern, 12)) {
    // Audio: every output sector is the whole raw sector.
    JobState.headerSkip = 0;
    JobState.sectorSize = 2352;
    JobState.trailerSkip = 96;
    return RESULT_OK;
  }
  return ERROR_OBJECT_WRONG_TYPE;
}

int32_t ProbeNrg(FileHandle*) {
  JobState.startOffset = 307200;  // 150 sectors of 2048 bytes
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
  if (int32_t rc = Skip(input, 32768)) return rc;
  if (int32_t rc = ReadExactly(input, head, 8)) return rc;
  if (Equals(head, IsoVolumeSignature, 8)) return RESULT_OK;

  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  if (int32_t rc = ReadExactly(input, head, 16)) return rc;
  if (!Equals(head, PdiSignature, 16)) return ERROR_OBJECT_WRONG_TYPE;
  if (int32_t rc = Skip(input, 288)) return rc;
  if (int32_t rc = ReadExactly(input, head, 16)) return rc;
  if (Equals(head, ScrambledHeaderPattern, 16)) return ERROR_OBJECT_WRONG_TYPE;
  if (Equals(head, Mode1HeaderPattern, 16)) SetRawMode1();
  JobState.startOffset = 304;
  return RESULT_OK;
}
