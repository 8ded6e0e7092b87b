/*
 * Turns bytes into bits, bits into code lengths, and code lengths into a table that yields a
 * symbol in one lookup. Both tree readers fill h.lengths and end in BuildChdHuffman, so symbols
 * and maxBits must be set before either is called. The same ChdBits can then go on to
 * DecodeChdSymbol, as nothing is aligned between a tree and what follows it.
 */
#include "formats/chd/chd_huffman.h"

#include <cstring>

uint32_t ChdBits::Peek(uint32_t count) {
  uint32_t value = 0;
  size_t at = bit;
  for (uint32_t i = 0; i < count; ++i, ++at) {
    const uint32_t b = at < size * 8 ? (data[at >> 3] >> (7 - (at & 7))) & 1 : 0;
    value = value << 1 | b;
  }
  return value;
}

// The position moves on even past the end, and overrun is not cleared here, so one test after many
// reads is enough.
void ChdBits::Skip(uint32_t count) {
  bit += count;
  if (bit > size * 8) overrun = true;
}

uint32_t ChdBits::Read(uint32_t count) {
  const uint32_t value = Peek(count);
  Skip(count);
  return value;
}

bool BuildChdHuffman(ChdHuffman& h) {
  uint32_t counts[33] = {};
  for (uint32_t s = 0; s < h.symbols; ++s) {
    if (h.lengths[s] > h.maxBits) return false;
    ++counts[h.lengths[s]];
  }
  // From the longest length down: each length's codes follow the longer
  // codes' start halved; an odd sum would leave a code without a sibling.
  uint32_t start[33] = {};
  uint32_t next = 0;
  for (uint32_t length = 32; length >= 1; --length) {
    const uint32_t sum = next + counts[length];
    if (length > 1 && (sum & 1) != 0) return false;
    start[length] = next;
    next = sum >> 1;
  }
  std::memset(h.lookup, 0, sizeof(uint16_t) << h.maxBits);
  uint32_t filled = 0;
  for (uint32_t s = 0; s < h.symbols; ++s) {
    const uint32_t length = h.lengths[s];
    if (length == 0) continue;
    // With lengths 1, 2, 2 and maxBits 2, start is 1 for length 1 and 0 for length 2: the codes
    // are 1, 00 and 01, and the first symbol takes entries 2 and 3.
    const uint32_t code = start[length]++;
    const uint32_t shift = h.maxBits - length;
    if ((code << shift) + (1u << shift) > (1u << h.maxBits)) return false;
    for (uint32_t i = 0; i < (1u << shift); ++i) h.lookup[(code << shift) | i] = static_cast<uint16_t>(s << 5 | length);
    filled += 1u << shift;
  }
  return filled > 0;
}

int32_t DecodeChdSymbol(const ChdHuffman& h, ChdBits& bits) {
  // The peek may reach past the data and see zeros there; only the code's own length is consumed,
  // so a short last code does not set overrun.
  const uint16_t entry = h.lookup[bits.Peek(h.maxBits)];
  if (entry == 0) return -1;
  bits.Skip(entry & 31);
  return entry >> 5;
}

bool ReadChdHuffmanRle(ChdHuffman& h, ChdBits& bits) {
  const uint32_t width = h.maxBits >= 16 ? 5 : h.maxBits >= 8 ? 4 : 3;
  uint32_t s = 0;
  while (s < h.symbols) {
    const uint32_t field = bits.Read(width);
    if (field != 1) {
      h.lengths[s++] = static_cast<uint8_t>(field);
      continue;
    }
    const uint32_t length = bits.Read(width);
    if (length == 1) {
      h.lengths[s++] = 1;
      continue;
    }
    // Fields 1, 0, 2 write five zero lengths.
    const uint32_t run = bits.Read(width) + 3;
    if (run > h.symbols - s) return false;
    for (uint32_t i = 0; i < run; ++i) h.lengths[s++] = static_cast<uint8_t>(length);
  }
  return !bits.overrun && BuildChdHuffman(h);
}

bool ReadChdHuffmanTwoStage(ChdHuffman& h, ChdBits& bits) {
  ChdHuffman small;
  small.symbols = 24;
  small.maxBits = 6;
  small.lengths[0] = static_cast<uint8_t>(bits.Read(3));
  const uint32_t start = bits.Read(3) + 1;
  uint32_t last = 0;
  // A start field of 2 leaves symbols 1 and 2 without a code; the first 7 ends the list.
  for (uint32_t i = 1; i < 24; ++i) {
    if (i < start || last == 7) {
      small.lengths[i] = 0;
    } else {
      last = bits.Read(3);
      small.lengths[i] = static_cast<uint8_t>(last == 7 ? 0 : last);
    }
  }
  if (bits.overrun || !BuildChdHuffman(small)) return false;
  // Symbol s > 0 is the length s - 1; 0 repeats the last length a counted
  // number of times.
  uint32_t s = 0;
  uint32_t length = 0;
  while (s < h.symbols) {
    const int32_t symbol = DecodeChdSymbol(small, bits);
    if (symbol < 0 || bits.overrun) return false;
    if (symbol != 0) {
      length = static_cast<uint32_t>(symbol) - 1;
      h.lengths[s++] = static_cast<uint8_t>(length > 255 ? 255 : length);
      continue;
    }
    uint32_t count = bits.Read(3) + 2;
    // The field's top value, 7, gives 9 and adds a byte, for runs of 9 to 264.
    if (count == 9) count += bits.Read(8);
    if (count > h.symbols - s) return false;
    for (uint32_t i = 0; i < count; ++i) h.lengths[s++] = static_cast<uint8_t>(length);
  }
  return !bits.overrun && BuildChdHuffman(h);
}
