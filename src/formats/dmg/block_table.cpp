#include "formats/dmg/block_table.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/job.h"
#include "core/messages.h"
#include "formats/dmg/chunk_pipeline.h"
#include "formats/dmg/chunks.h"
#include "formats/dmg/dmg.h"
#include "platform/dos.h"
#include "platform/endian.h"

namespace {

// ---------------------------------------------------------------------------
// Base64

// 0..63 for the alphabet, 64 for "=", 0xFF for everything else.
constexpr std::array<uint8_t, 256> kBase64 = [] {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<uint8_t>(i);
    table['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['='] = 64;
  return table;
}();

// The 6-bit value of a character; "=" counts as 0.
inline uint32_t Sextet(uint8_t c) {
  uint8_t v = kBase64[c];
  return v < 64 ? v : 0;
}

// The white space of a property list's base64 text: writers break it into
// indented lines.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using ull = unsigned long long;

// What is wrong with a table on its own, said in why; false when nothing
// is: it is a "mish" header
// with its entries inside its data, its data offset inside the file, and
// its entries, in order, cover its sectors one after another from the
// table's first, with no gap or overlap. A chunk placed elsewhere than
// right after the one before it would be written in the wrong place, as
// the output is written front to back.
bool TableFault(const uint8_t* table, uint32_t length, uint64_t fileSize, char (&why)[160]) {
  if (length < kTableHeaderSize || std::memcmp(table, kTableSignature, sizeof kTableSignature) != 0) {
    std::snprintf(why, sizeof why, ReasonText("no \"mish\" header in its %u bytes"), length);
    return true;
  }
  const uint32_t count = Be32(table + kTableEntryCount);
  if (count == 0 || count > (length - kTableHeaderSize) / kEntrySize) {
    std::snprintf(why, sizeof why, ReasonText("its entry count %u does not fit its %u bytes"), count, length);
    return true;
  }
  if (const uint64_t offset = Be64(table + kTableDataOffset); offset > fileSize) {
    std::snprintf(why, sizeof why, ReasonText("its data offset %llu lies past the end of the file at %llu"),
                  ull{offset}, ull{fileSize});
    return true;
  }
  const uint64_t sectors = Be64(table + kTableSectors);
  uint64_t covered = 0;
  const uint32_t entries = TableEntries(table, length);
  for (uint32_t e = 0; e < entries; ++e) {
    const Chunk chunk = ReadEntry(TableEntry(table, e));
    if (chunk.type == kChunkComment || chunk.sectors == 0) continue;
    if (chunk.first != covered) {
      std::snprintf(why, sizeof why,
                    ReasonText("chunk %u starts at sector %llu, not at %llu where the chunks before it end"), e,
                    ull{chunk.first}, ull{covered});
      return true;
    }
    if (chunk.sectors > sectors - covered) {
      std::snprintf(why, sizeof why, ReasonText("chunk %u reaches past the table's %llu sectors"), e, ull{sectors});
      return true;
    }
    covered += chunk.sectors;
  }
  if (covered != sectors) {
    std::snprintf(why, sizeof why, ReasonText("its chunks cover %llu of its %llu sectors"), ull{covered}, ull{sectors});
    return true;
  }
  return false;
}

}  // namespace

bool StripBase64(char* text) {
  char* out = text;
  bool clean = true;
  for (const char* in = text; *in != '\0'; ++in) {
    if (kBase64[static_cast<uint8_t>(*in)] != 0xFF)
      *out++ = *in;
    else if (!IsSpace(*in))
      clean = false;
  }
  *out = '\0';
  return clean;
}

int64_t DecodeBase64(const char* encoded, uint8_t* destination) {
  const size_t length = std::strlen(encoded);
  if (length % 4 != 0) return -1;
  // Padding only ends the text: "=" in the last place, or in the last two.
  const char* pad = std::strchr(encoded, '=');
  if (pad != nullptr) {
    const size_t at = static_cast<size_t>(pad - encoded);
    if (at + 2 < length || (at + 2 == length && encoded[at + 1] != '=')) return -1;
  }
  const size_t groups = length / 4;
  const int64_t result = static_cast<int64_t>(3 * groups) -
                         (pad == nullptr ? 0 : static_cast<int64_t>(length - static_cast<size_t>(pad - encoded)));
  const auto* in = reinterpret_cast<const uint8_t*>(encoded);
  uint8_t* out = destination;
  // 3 bytes out for every 4 read, so in place the output never passes the input.
  for (size_t g = 0; g < groups; ++g, in += 4, out += 3) {
    uint32_t p = Sextet(in[0]), q = Sextet(in[1]), r = Sextet(in[2]), s = Sextet(in[3]);
    out[0] = static_cast<uint8_t>(p << 2 | q >> 4);
    out[1] = static_cast<uint8_t>(q << 4 | r >> 2);
    out[2] = static_cast<uint8_t>(r << 6 | s);
  }
  return result;
}

Chunk ReadEntry(const uint8_t* entry) {
  return Chunk{Be32(entry), Be64(entry + 8), Be64(entry + 16), Be64(entry + 24), Be64(entry + 32), 0};
}

Chunk ReadTableEntry(const uint8_t* table, uint32_t e) {
  Chunk chunk = ReadEntry(TableEntry(table, e));
  const uint64_t base = Be64(table + kTableDataOffset);
  chunk.offset = chunk.offset > UINT64_MAX - base ? UINT64_MAX : chunk.offset + base;
  return chunk;
}

uint32_t TableEntries(const uint8_t* table, uint32_t length) {
  const uint32_t count = std::min(Be32(table + kTableEntryCount), (length - kTableHeaderSize) / kEntrySize);
  uint32_t e = 0;
  while (e < count && Be32(TableEntry(table, e)) != kChunkEnd) ++e;
  return e;
}

bool TableCrc32(const uint8_t* table, uint32_t& crc) {
  if (Be32(table + kTableChecksumType) != kChecksumCrc32 || Be32(table + kTableChecksumBits) != 32) return false;
  crc = Be32(table + kTableChecksumValue);
  return true;
}

void RefuseBlockTable(DmgContext* c, int32_t messageId, const char* format, ...) {
  char why[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, sizeof why, ReasonText(format), args);
  va_end(args);
  FailDmg(c, ERROR_OBJECT_WRONG_TYPE, messageId, -1, "block table %u: %s", c->tables + 1, why);
}

void TakeBlockTable(DmgContext* c, uint32_t length) {
  const uint8_t* table = reinterpret_cast<const uint8_t*>(c->text.get());
  if (char why[160]; TableFault(table, length, static_cast<uint64_t>(c->sourceSize), why)) {
    RefuseBlockTable(c, MSG_BAD_BLOCK_TABLE, "%s", why);
    return;
  }
  const uint64_t first = Be64(table + kTableFirstSector), sectors = Be64(table + kTableSectors);
  if (first != c->nextSector) {
    RefuseBlockTable(c, MSG_TABLES_UNCOVERED, "it %s the tables before it (it starts at sector %llu, they end at %llu)",
                     ReasonText(first < c->nextSector ? "overlaps" : "leaves a gap after"), ull{first},
                     ull{c->nextSector});
    return;
  }
  // nextSector never passes imageSectors.
  if (sectors > c->imageSectors - first) {
    if (c->declared) {
      RefuseBlockTable(c, MSG_TABLES_UNCOVERED, "it reaches past the %llu sectors the trailer declares",
                       ull{c->imageSectors});
    } else {
      FailDmg(c, ERROR_OBJECT_TOO_LARGE, MSG_DECLARES_TOO_LARGE, -1,
              "block table %u: its %llu sectors from sector %llu make the image larger than %llu sectors",
              c->tables + 1, ull{sectors}, ull{first}, ull{c->imageSectors});
    }
    return;
  }
  ++c->tables;
  c->nextSector = first + sectors;
  if (!c->survey) DecodeTableChunks(c, table, TableEntries(table, length), first);
  // A survey says what the chunks are made of, decoding none of them.
  if (c->survey)
    for (uint32_t e = 0, n = TableEntries(table, length); e < n; ++e)
      c->kinds |= DmgKindBit(ReadTableEntry(table, e).type);
}
