#include "formats/archive/daa_volumes.h"

#include <algorithm>
#include <cstring>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/utility.h"

DaaVolumeSetRecord DaaVolumeSet;

namespace {

// Room after the prefix for the longest suffix and its NUL: "%03d.daa" of
// any 32-bit number takes 15 bytes.
constexpr size_t kSuffixRoom = 16;

// Every volume after the first starts with this header: "DAA VOL" and a NUL,
// and at offset 16 a signed 32-bit offset where the volume's data begins.
constexpr int32_t kVolumeHeaderSize = 80;
constexpr char kVolumeMagic[8] = {'D', 'A', 'A', ' ', 'V', 'O', 'L', '\0'};
constexpr char kGbiVolumeMagic[8] = {'G', 'B', 'I', ' ', 'V', 'O', 'L', '\0'};
constexpr int kDataStartField = 16;

// Read takes a signed 32-bit count; longer spans are read in pieces.
constexpr size_t kLargestRead = 1u << 30;

void UpperCase(char* text) {
  for (; *text != '\0'; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// Opens the volume named in nameBuffer. Volumes written on a system that
// keeps names in capitals (MOVIE002.DAA beside MOVIE001.DAA) are not found
// under the lower-case suffix where letter case counts, so that spelling is
// tried next. Only "not found" does that: a volume that is there but cannot
// be opened (unreadable, or not a plain file) fails with its own error, as
// the other spelling could only be some other file.
FileHandle* OpenSpelling(const char* format) {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  SNPrintf(set.suffixPosition, kSuffixRoom, format, static_cast<int>(set.nextNumber));
  FileHandle* file = Open(set.nameBuffer.get(), MODE_OLDFILE);
  if (file != nullptr || IoErr() != ERROR_OBJECT_NOT_FOUND) return file;
  char tried[kSuffixRoom];
  std::memcpy(tried, set.suffixPosition, kSuffixRoom);
  UpperCase(set.suffixPosition);
  file = Open(set.nameBuffer.get(), MODE_OLDFILE);
  // Missing under both: the name the user is told of is the usual one.
  if (file == nullptr && IoErr() == ERROR_OBJECT_NOT_FOUND) std::memcpy(set.suffixPosition, tried, kSuffixRoom);
  return file;
}

// The same for a GBI volume's second name: ".g00" first, then ".d00";
// when neither is there, the message says both were tried.
FileHandle* OpenVolumeFile() {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  FileHandle* file = OpenSpelling(set.suffixFormat);
  if (file != nullptr || set.fallbackFormat == nullptr || IoErr() != ERROR_OBJECT_NOT_FOUND) return file;
  file = OpenSpelling(set.fallbackFormat);
  if (file == nullptr && IoErr() == ERROR_OBJECT_NOT_FOUND) JobState.errorMessageId = MSG_GBI_VOLUME_MISSING;
  return file;
}

// Leaves the exhausted current volume for the next one.
int32_t MoveToNextVolume() {
  Close(DaaVolumeSet.current);
  DaaVolumeSet.current = nullptr;
  return OpenNextVolume();
}

}  // namespace

int32_t OpenVolumeSet(FileHandle* input) {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  set.style = 0;
  set.nextNumber = 0;
  set.volumesOpened = 0;
  set.dataStartMask = 0xFFFFFFFF;
  set.gbi = false;
  set.fallbackFormat = nullptr;
  set.nameBuffer.reset();
  set.suffixPosition = nullptr;
  set.suffixFormat = nullptr;
  set.current = DupFileHandle(input);
  return set.current != nullptr ? RESULT_OK : FileError();
}

const char* FindSuffix(const char* name, const char* suffix) {
  size_t nameLength = std::strlen(name);
  size_t suffixLength = std::strlen(suffix);
  if (nameLength < suffixLength) return nullptr;
  const char* tail = name + (nameLength - suffixLength);
  return Stricmp(tail, suffix) == 0 ? tail : nullptr;
}

int32_t SetUpVolumeNames(const char* inputName) {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  const char* end = nullptr;
  set.fallbackFormat = nullptr;
  if ((end = FindSuffix(inputName, set.gbi ? "001.gbi" : "001.daa")) != nullptr) {
    set.style = 1;
    set.nextNumber = 2;
    set.suffixFormat = set.gbi ? "%03d.gbi" : "%03d.daa";
  } else if ((end = FindSuffix(inputName, set.gbi ? "01.gbi" : "01.daa")) != nullptr) {
    set.style = 2;
    set.nextNumber = 2;
    set.suffixFormat = set.gbi ? "%02d.gbi" : "%02d.daa";
  } else {
    end = FindSuffix(inputName, set.gbi ? ".gbi" : ".daa");
    if (end == nullptr) end = inputName + std::strlen(inputName);
    set.style = 3;
    set.nextNumber = 0;
    set.suffixFormat = set.gbi ? ".g%02d" : ".d%02d";
    if (set.gbi) set.fallbackFormat = ".d%02d";
  }
  // The prefix keeps any directory part and the case of the first name.
  const size_t prefixLength = static_cast<size_t>(end - inputName);
  set.nameBuffer = AllocArray<char>(prefixLength + kSuffixRoom);
  if (!set.nameBuffer) return ERROR_NO_FREE_STORE;
  std::memcpy(set.nameBuffer.get(), inputName, prefixLength);
  set.suffixPosition = set.nameBuffer.get() + prefixLength;
  *set.suffixPosition = '\0';
  return RESULT_OK;
}

int32_t OpenNextVolume() {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  // Marked as split, but the names are not known yet.
  if (set.suffixPosition == nullptr) return ERROR_OBJECT_WRONG_TYPE;

  set.current = OpenVolumeFile();
  if (set.current == nullptr)
    return FileFailure(set.nameBuffer.get(), "volume %d of %s", static_cast<int>(set.volumesOpened) + 2,
                       JobState.inputName != nullptr ? JobState.inputName : "the image");
  // A volume that is also the file being written (through a link, say)
  // would be overwritten while it is read.
  if (int32_t rc = AdmitInputFile(set.current, set.nameBuffer.get())) return rc;
  uint8_t header[kVolumeHeaderSize];
  if (Read(set.current, header, kVolumeHeaderSize) != kVolumeHeaderSize) return FileError();
  // A GBI volume may carry either family's signature.
  const bool known = std::memcmp(header, kVolumeMagic, sizeof kVolumeMagic) == 0 ||
                     (set.gbi && std::memcmp(header, kGbiVolumeMagic, sizeof kGbiVolumeMagic) == 0);
  if (!known) return ERROR_OBJECT_WRONG_TYPE;
  const int32_t dataStart = static_cast<int32_t>(Le32(header + kDataStartField) & set.dataStartMask);
  if (!ChangeFilePosition(set.current, dataStart, OFFSET_BEGINNING)) return FileError();
  // The number moves on only once a volume has been accepted.
  ++set.nextNumber;
  ++set.volumesOpened;
  return RESULT_OK;
}

int32_t ReadSpan(std::span<uint8_t> buffer) {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  uint8_t* at = buffer.data();
  size_t left = buffer.size();
  // Each pass that comes up short crosses one volume end, so one read may
  // run through any number of volumes, even ones holding less than it wants.
  while (left > 0) {
    const int32_t want = static_cast<int32_t>(std::min(left, kLargestRead));
    const int32_t got = Read(set.current, at, want);
    if (got < 0) return FileError();
    at += got;
    left -= static_cast<size_t>(got);
    // Only a read that brings nothing marks a volume's end; a short one is
    // simply continued, so a slow file system cannot make the set skip data.
    if (got > 0) continue;
    // A one-file image ended before its data did.
    if (set.style == 0) return ERROR_OBJECT_WRONG_TYPE;
    if (int32_t rc = MoveToNextVolume()) return rc;
  }
  return RESULT_OK;
}

int32_t SkipSpan(uint64_t count) {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  for (;;) {
    const int64_t position = GetFilePosition(set.current);
    if (position < 0) return FileError();
    // In a one-file image a move past the end is allowed; the next read
    // then finds the data missing.
    if (set.style == 0) {
      if (count > static_cast<uint64_t>(INT64_MAX - position)) return ERROR_SEEK_ERROR;
      return ChangeFilePosition(set.current, position + static_cast<int64_t>(count), OFFSET_BEGINNING)
                 ? RESULT_OK
                 : FileError();
    }
    const int64_t size = GetFileSize(set.current);
    if (size < 0) return FileError();
    const uint64_t left = size > position ? static_cast<uint64_t>(size - position) : 0;
    if (count <= left) {
      return ChangeFilePosition(set.current, position + static_cast<int64_t>(count), OFFSET_BEGINNING)
                 ? RESULT_OK
                 : FileError();
    }
    count -= left;
    if (int32_t rc = MoveToNextVolume()) return rc;
  }
}

void CloseVolumeSet() {
  DaaVolumeSetRecord& set = DaaVolumeSet;
  set.nameBuffer.reset();
  set.suffixPosition = nullptr;
  Close(set.current);
  set.current = nullptr;
}
