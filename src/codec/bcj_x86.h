// The x86 branch filter's decoding side. Before compression, the filter
// rewrote the 32-bit displacement after each call (E8) or jump (E9) opcode
// into the absolute target, so that repeated calls of one function become
// repeated bytes; decoding subtracts the positions back.
#pragma once

#include <cstdint>
#include <span>

// Undoes the filter over one buffer in place, with positions counted from
// its first byte and the filter's state fresh, as for a block filtered by
// itself. An opcode in the last four bytes has no whole displacement after
// it and is left alone, as the encoder left it.
void UndoX86Branches(std::span<uint8_t> data);
