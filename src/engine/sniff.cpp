#include "engine/sniff.h"

#include <cstdint>
#include <cstring>

#include "core/format_table.h"
#include "core/results.h"
#include "platform/dos.h"

namespace {

// A signature that marks a file as one format beyond doubt: bytes at a
// fixed offset from the start, or from the end when fromEnd.
struct Signature {
  const char* extension;
  bool fromEnd;
  int64_t offset;
  const char* bytes;
  size_t length;
};

// Only magics that no other format's data starts with by chance: a sector
// image may hold anything, so it has none here.
constexpr Signature kStrongSignatures[] = {
    {"cso", false, 0, "CISO", 4},
    {"zso", false, 0, "ZISO", 4},
    {"dax", false, 0, "DAX\0", 4},
    {"daa", false, 0, "DAA\0", 4},
    {"gbi", false, 0, "GBI\0", 4},
    {"isz", false, 0, "IsZ!", 4},
    {"ecm", false, 0, "ECM\0", 4},
    {"chd", false, 0, "MComprHD", 8},
    {"uif", true, 64, "bbis", 4},    // the trailer fills the last 64 bytes
    {"dmg", true, 512, "koly", 4},   // the trailer fills the last 512 bytes
};

bool Matches(FileHandle* file, int64_t size, const Signature& s) {
  const int64_t at = s.fromEnd ? size - s.offset : s.offset;
  if (at < 0 || at + static_cast<int64_t>(s.length) > size) return false;
  char bytes[16];
  FileHandle* reader = DupFileHandle(file);
  if (reader == nullptr) return false;
  bool ok = ChangeFilePosition(reader, at, OFFSET_BEGINNING) &&
            Read(reader, bytes, static_cast<int32_t>(s.length)) == static_cast<int32_t>(s.length) &&
            std::memcmp(bytes, s.bytes, s.length) == 0;
  Close(reader);
  return ok;
}

// An ISO 9660 volume descriptor ("\1CD001") in the first sector of the
// descriptor area, sector 16, as 2048-byte sectors or raw 2352-byte ones.
bool LooksLikeIso(FileHandle* file, int64_t size, int64_t at) {
  const Signature s{"iso", false, at, "\001CD001", 6};
  return Matches(file, size, s);
}

}  // namespace

namespace {

const char* FindSignature(FileHandle* file, bool trailersToo) {
  const int64_t size = GetFileSize(file);
  if (size <= 0) return nullptr;
  for (const Signature& s : kStrongSignatures)
    if ((trailersToo || !s.fromEnd) && FindFormat(s.extension) != nullptr && Matches(file, size, s))
      return s.extension;
  return nullptr;
}

}  // namespace

int32_t SniffLeadingMagic(FileHandle* file, const char** extension) {
  *extension = nullptr;
  uint8_t head[8];
  int32_t length = 0;
  while (length < static_cast<int32_t>(sizeof head)) {
    const int32_t n = Read(file, head + length, static_cast<int32_t>(sizeof head) - length);
    if (n < 0) return FileError();
    if (n == 0) break;
    length += n;
  }
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileError();
  for (const Signature& s : kStrongSignatures) {
    if (s.fromEnd || static_cast<size_t>(length) < s.length || std::memcmp(head, s.bytes, s.length) != 0) continue;
    if (FindFormat(s.extension) != nullptr) *extension = s.extension;
  }
  return RESULT_OK;
}

const char* SniffFormat(FileHandle* file) {
  if (const char* strong = FindSignature(file, true)) return strong;
  const int64_t size = GetFileSize(file);
  if (size <= 0) return nullptr;
  if (LooksLikeIso(file, size, 16 * 2048)) return "iso";
  if (LooksLikeIso(file, size, 16 * 2352 + 16) || LooksLikeIso(file, size, 16 * 2352 + 24)) return "bin";
  return nullptr;
}
