#include "codec/bcj_x86.h"

#include "platform/endian.h"

namespace {

// The top byte of a displacement the encoder converts: 00 or FF, a target
// within 16 MiB either side of the instruction. Other values are most
// likely not code and were left alone.
bool IsNearTop(uint8_t b) { return b == 0x00 || b == 0xFF; }

// The encoder's history is three bits: bit k set when the byte k + 1 before
// an opcode was itself an E8/E9 that was not converted. Such a byte may be
// an operand of the earlier one, so for each history the encoder decided
// whether a conversion may happen at all, and which byte of the new
// displacement the earlier opcode's own 4-byte operand would reach.
constexpr bool kMayConvert[8] = {true, true, true, false, true, false, false, false};
constexpr uint8_t kOverlappedByte[8] = {0, 1, 2, 2, 3, 3, 3, 3};

// The address of the instruction after the opcode at position, as the
// encoder counted it (modulo 2^32).
uint32_t NextInstruction(size_t position) { return static_cast<uint32_t>(position + 5); }

// Turns the absolute target back into the displacement. When an earlier
// opcode overlaps this operand, the encoder went round again while the
// overlapped byte still looked like a near top byte, so decoding does too.
uint32_t Displacement(uint32_t stored, uint32_t next, uint32_t history) {
  uint32_t value = stored;
  for (;;) {
    const uint32_t displacement = value - next;
    if (history == 0) return displacement;
    const uint32_t bits = 8 * kOverlappedByte[history];
    if (!IsNearTop(static_cast<uint8_t>(displacement >> (24 - bits)))) return displacement;
    value = displacement ^ ((1u << (32 - bits)) - 1);
  }
}

}  // namespace

void UndoX86Branches(std::span<uint8_t> data) {
  const size_t size = data.size();
  if (size < 5) return;
  uint8_t* bytes = data.data();
  uint32_t history = 0;
  // The last opcode looked at; "one before the start", so the first opcode
  // finds no history.
  size_t lastOpcode = SIZE_MAX;
  size_t i = 0;
  while (i + 4 < size) {
    if ((bytes[i] & 0xFE) != 0xE8) {
      ++i;
      continue;
    }
    const size_t gap = i - lastOpcode;  // i + 1 for the first opcode
    lastOpcode = i;
    history = gap > 3 ? 0 : (history << (gap - 1)) & 7;
    bool convert = IsNearTop(bytes[i + 4]);
    if (history != 0 && (!kMayConvert[history] || IsNearTop(bytes[i + 4 - kOverlappedByte[history]]))) convert = false;
    if (!convert) {
      history = ((history << 1) & 7) | 1;
      ++i;
      continue;
    }
    const uint32_t displacement = Displacement(Le32(bytes + i + 1), NextInstruction(i), history);
    // The encoder kept 25 bits and spread bit 24 over the top byte.
    const uint32_t top = (displacement & 0x01000000) != 0 ? 0xFF000000u : 0;
    PutLe32(bytes + i + 1, (displacement & 0x00FFFFFF) | top);
    i += 5;
  }
}
