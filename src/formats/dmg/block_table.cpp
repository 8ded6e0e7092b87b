#include "formats/dmg/block_table.h"

#include <array>
#include <cstring>

#include "formats/dmg/chunk_pipeline.h"
#include "formats/dmg/chunks.h"
#include "formats/dmg/dmg.h"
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

// The 6-bit value of a character; "=" and strangers count as 0.
inline uint32_t Sextet(uint8_t c) {
  uint8_t v = kBase64[c];
  return v < 64 ? v : 0;
}

}  // namespace

void StripBase64(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in)
    if (kBase64[static_cast<uint8_t>(*in)] != 0xFF) *out++ = *in;
  *out = '\0';
}

uint32_t DecodeBase64(const char* encoded, uint8_t* destination) {
  const size_t groups = std::strlen(encoded) / 4;
  // Count the padding first: decoding in place overwrites the text, and for
  // a single group it overwrites the padding itself.
  uint32_t result = static_cast<uint32_t>(3 * groups);
  for (size_t i = 4 * groups; i > 0 && encoded[i - 1] == '=' && result > 0; --i) --result;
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

bool TableCrc32(const uint8_t* table, uint32_t& crc) {
  if (Be32(table + kTableChecksumType) != kChecksumCrc32 || Be32(table + kTableChecksumBits) != 32) return false;
  crc = Be32(table + kTableChecksumValue);
  return true;
}

void DecodeBlockTable(DmgContext* c, uint32_t length) {
  if (length < kTableHeaderSize + kEntrySize) return;
  const uint8_t* table = reinterpret_cast<const uint8_t*>(c->text.get());
  const uint64_t tableFirst = Be64(table + kTableFirstSector);
  uint32_t entries = 0;  // before the end entry
  for (uint32_t at = kTableHeaderSize; length - at >= kEntrySize && Be32(table + at) != kChunkEnd; at += kEntrySize)
    ++entries;
  DecodeTableChunks(c, table, entries, tableFirst);
}

