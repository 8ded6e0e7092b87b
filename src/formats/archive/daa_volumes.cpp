#include "formats/archive/daa_volumes.h"

#include <algorithm>
#include <cstring>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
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
FileHandle* OpenSpelling(DaaVolumeSetRecord& set, const char* format) {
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
FileHandle* OpenVolumeFile(DaaVolumeSetRecord& set) {
  FileHandle* file = OpenSpelling(set, set.suffixFormat);
  if (file != nullptr || set.fallbackFormat == nullptr || IoErr() != ERROR_OBJECT_NOT_FOUND) return file;
  file = OpenSpelling(set, set.fallbackFormat);
  if (file == nullptr && IoErr() == ERROR_OBJECT_NOT_FOUND) JobState.errorMessageId = MSG_GBI_VOLUME_MISSING;
  return file;
}

const char* JobImageName() { return JobState.inputName != nullptr ? JobState.inputName : ""; }

}  // namespace

int64_t CurrentVolumeEnd(const DaaVolumeSetRecord& set) {
  const int64_t size = GetFileSize(set.current);
  if (size < 0 || set.starts.empty()) return -1;
  const DaaVolumeStart& last = set.starts.back();
  return static_cast<int64_t>(last.begin + (static_cast<uint64_t>(size) > last.dataStart ? size - last.dataStart : 0));
}

int32_t MoveToNextVolume(DaaVolumeSetRecord& set) {
  const int64_t end = CurrentVolumeEnd(set);
  if (end < 0) return FileError();
  set.streamEnd = static_cast<uint64_t>(end);
  if (set.keepVolumes) {
    set.kept.push_back(set.current);
  } else {
    Close(set.current);
  }
  set.current = nullptr;
  return OpenNextVolume(set);
}

int32_t OpenVolumeSet(FileHandle* input) { return OpenVolumeSet(DaaVolumeSet, input, JobImageName()); }

int32_t OpenVolumeSet(DaaVolumeSetRecord& set, FileHandle* input, const char* image) {
  set.style = 0;
  set.nextNumber = 0;
  set.volumesOpened = 0;
  set.dataStartMask = 0xFFFFFFFF;
  set.gbi = false;
  set.fallbackFormat = nullptr;
  set.nameBuffer.reset();
  set.suffixPosition = nullptr;
  set.suffixFormat = nullptr;
  set.starts.clear();
  set.streamEnd = 0;
  set.firstSize = -1;
  set.declaredSize = -1;
  set.image = image != nullptr ? image : "";
  set.current = DupFileHandle(input);
  if (set.current == nullptr) return FileFailure(set.image.c_str());
  set.starts.push_back({0, 0, set.image});
  return RESULT_OK;
}

const char* FindSuffix(const char* name, const char* suffix) {
  size_t nameLength = std::strlen(name);
  size_t suffixLength = std::strlen(suffix);
  if (nameLength < suffixLength) return nullptr;
  const char* tail = name + (nameLength - suffixLength);
  return Stricmp(tail, suffix) == 0 ? tail : nullptr;
}

int32_t SetUpVolumeNames(const char* inputName) { return SetUpVolumeNames(DaaVolumeSet, inputName); }

int32_t SetUpVolumeNames(DaaVolumeSetRecord& set, const char* inputName) {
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

int32_t OpenNextVolume() { return OpenNextVolume(DaaVolumeSet); }

int32_t OpenNextVolume(DaaVolumeSetRecord& set) {
  // Marked as split, but the names are not known yet.
  if (set.suffixPosition == nullptr) return ERROR_OBJECT_WRONG_TYPE;

  // Volume 1 is the first file.
  const int32_t number = set.volumesOpened + 2;
  const char* name = set.nameBuffer.get();
  set.current = OpenVolumeFile(set);
  if (set.current == nullptr) {
    // Of the spellings tried, the volume is named by its first.
    if (IoErr() == ERROR_OBJECT_NOT_FOUND)
      SNPrintf(set.suffixPosition, kSuffixRoom, set.suffixFormat, static_cast<int>(set.nextNumber));
    if (number == 2 && set.firstSize >= 0 && IoErr() == ERROR_OBJECT_NOT_FOUND)
      return FileFailure(name,
                         "volume 2 of %s, which holds %lld of the %lld bytes its header declares: cut short, or the "
                         "first of a split set",
                         set.image.c_str(), static_cast<long long>(set.firstSize),
                         static_cast<long long>(set.declaredSize));
    return FileFailure(name, "volume %d of %s", number, set.image.c_str());
  }
  // A volume that is also the file being written (through a link, say)
  // would be overwritten while it is read.
  if (int32_t rc = AdmitInputFile(set.current, set.nameBuffer.get())) return rc;
  uint8_t header[kVolumeHeaderSize];
  const int32_t got = Read(set.current, header, kVolumeHeaderSize);
  if (got != kVolumeHeaderSize) {
    char what[64];
    SNPrintf(what, sizeof what, "the 80-byte header of volume %d", static_cast<int>(number));
    return ShortRead(name, got < 0 ? 0 : got, what);
  }
  // A GBI volume may carry either family's signature.
  const bool known = std::memcmp(header, kVolumeMagic, sizeof kVolumeMagic) == 0 ||
                     (set.gbi && std::memcmp(header, kGbiVolumeMagic, sizeof kGbiVolumeMagic) == 0);
  if (!known)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaVolumeHeader, name, 0, number, set.image.c_str());
  const int32_t dataStart = static_cast<int32_t>(Le32(header + kDataStartField) & set.dataStartMask);
  if (!ChangeFilePosition(set.current, dataStart, OFFSET_BEGINNING))
    return FileFailure(name, "volume %d of %s", number, set.image.c_str());
  set.starts.push_back({set.streamEnd, static_cast<uint64_t>(static_cast<uint32_t>(dataStart)), name});
  // The number moves on only once a volume has been accepted.
  ++set.nextNumber;
  ++set.volumesOpened;
  return RESULT_OK;
}

int32_t ReadSpan(std::span<uint8_t> buffer) { return ReadSpan(DaaVolumeSet, buffer); }

int32_t ReadSpan(DaaVolumeSetRecord& set, std::span<uint8_t> buffer) {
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
    if (int32_t rc = MoveToNextVolume(set)) return rc;
  }
  return RESULT_OK;
}

int32_t SkipSpan(uint64_t count) { return SkipSpan(DaaVolumeSet, count); }

int32_t SkipSpan(DaaVolumeSetRecord& set, uint64_t count) {
  for (;;) {
    const int64_t position = GetFilePosition(set.current);
    if (position < 0) return FileError();
    // In a one-file image a move past the end is allowed; the next read
    // then finds the data missing.
    if (set.style == 0) {
      if (count > static_cast<uint64_t>(INT64_MAX - position)) return ERROR_SEEK_ERROR;
      return ChangeFilePosition(set.current, position + static_cast<int64_t>(count), OFFSET_BEGINNING) ? RESULT_OK
                                                                                                       : FileError();
    }
    const int64_t size = GetFileSize(set.current);
    if (size < 0) return FileError();
    const uint64_t left = size > position ? static_cast<uint64_t>(size - position) : 0;
    if (count <= left) {
      return ChangeFilePosition(set.current, position + static_cast<int64_t>(count), OFFSET_BEGINNING) ? RESULT_OK
                                                                                                       : FileError();
    }
    count -= left;
    if (int32_t rc = MoveToNextVolume(set)) return rc;
  }
}

DaaPlace PlaceInVolumes(uint64_t at) { return PlaceInVolumes(DaaVolumeSet, at); }

DaaPlace PlaceInVolumes(const DaaVolumeSetRecord& set, uint64_t at) {
  const std::vector<DaaVolumeStart>& starts = set.starts;
  if (starts.empty()) return {set.image.c_str(), at};
  // The last volume that starts at or before the byte: a byte at a volume's
  // end is the next one's first.
  size_t k = 0;
  while (k + 1 < starts.size() && starts[k + 1].begin <= at) ++k;
  return {starts[k].name.c_str(), starts[k].dataStart + (at - starts[k].begin)};
}

int32_t CurrentVolumeNumber() { return DaaVolumeSet.volumesOpened + 1; }

void CloseVolumeSet() { CloseVolumeSet(DaaVolumeSet); }

void CloseVolumeSet(DaaVolumeSetRecord& set) {
  set.nameBuffer.reset();
  set.suffixPosition = nullptr;
  set.starts.clear();
  set.starts.shrink_to_fit();
  for (FileHandle* file : set.kept) Close(file);
  set.kept.clear();
  Close(set.current);
  set.current = nullptr;
}
