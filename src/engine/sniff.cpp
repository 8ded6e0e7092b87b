/*
 * Matches a file's bytes against the magics listed in FormatTable and reports the extension of the
 * row they belong to. Both entry points take their candidates from SignaturesOf; one compares them
 * with a single buffered read of the file's head, the other seeks to each candidate through
 * Matches.
 */
#include "engine/sniff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/format_table.h"
#include "core/results.h"
#include "platform/dos.h"

namespace {

// A magic of the table and the row it marks.
struct Signature {
  const char* extension;
  // Points into FormatTable's own row, so nothing here is copied or freed.
  const FormatMagic* magic;
};

// The table's magics of one kind, the one nearest the file's edge first (of
// a UIF's 64-byte trailer and a DMG's 512-byte one, the UIF's; of the
// volume descriptors, the plain ISO's before the raw sectors').
std::vector<Signature> SignaturesOf(MagicKind kind) {
  std::vector<Signature> found;
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row)
    for (const FormatMagic& magic : row->magic)
      if (magic.kind == kind) found.push_back({row->extension, &magic});
  // Stable, so magics at equal offsets keep their table order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Signature& a, const Signature& b) { return a.magic->offset < b.magic->offset; });
  return found;
}

bool Matches(FileHandle* file, int64_t size, const FormatMagic& m) {
  // A trailer's offset counts back from the end: 64 in a 1000-byte file gives byte 936, and in a
  // 40-byte file -24, which the range check below rejects.
  const int64_t at = m.kind == MAGIC_TRAILER ? size - m.offset : m.offset;
  char bytes[16];
  if (m.length > sizeof bytes) return false;
  if (at < 0 || at + static_cast<int64_t>(m.length) > size) return false;
  FileHandle* reader = DupFileHandle(file);
  if (reader == nullptr) return false;
  // A short read stops the chain before memcmp can look at unfilled bytes.
  bool ok = ChangeFilePosition(reader, at, OFFSET_BEGINNING) &&
            Read(reader, bytes, static_cast<int32_t>(m.length)) == static_cast<int32_t>(m.length) &&
            std::memcmp(bytes, m.bytes, m.length) == 0;
  Close(reader);
  return ok;
}

}  // namespace

int32_t SniffLeadingMagic(FileHandle* file, const char** extension) {
  *extension = nullptr;
  uint8_t head[16];
  int32_t length = 0;
  // Read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends.
  while (length < static_cast<int32_t>(sizeof head)) {
    const int32_t n = Read(file, head + length, static_cast<int32_t>(sizeof head) - length);
    if (n < 0) return FileError();
    if (n == 0) break;
    length += n;
  }
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileError();
  for (const Signature& s : SignaturesOf(MAGIC_LEADING)) {
    const FormatMagic& m = *s.magic;
    // Bounded by the bytes actually read: a 4-byte magic at offset 0 is skipped in a 3-byte file.
    if (m.offset < 0 || m.offset + static_cast<int64_t>(m.length) > length ||
        std::memcmp(head + m.offset, m.bytes, m.length) != 0)
      continue;
    *extension = s.extension;
  }
  return RESULT_OK;
}

const char* SniffFormat(FileHandle* file) {
  const int64_t size = GetFileSize(file);
  if (size <= 0) return nullptr;
  for (MagicKind kind : {MAGIC_LEADING, MAGIC_TRAILER, MAGIC_VOLUME})
    for (const Signature& s : SignaturesOf(kind))
      if (Matches(file, size, *s.magic)) return s.extension;
  return nullptr;
}
