// The error detection and correction fields of a CD-ROM sector. The EDC is
// a 32-bit CRC over the sector up to it; the ECC is two Reed-Solomon product
// codes over GF(2^8), P over columns and Q over diagonals of the header and
// data, 276 bytes at the sector's end. A reader that rebuilds sectors from
// what an image stored (ECM, CHD) writes them again with these.
#pragma once

#include <cstddef>
#include <cstdint>

// The EDC: a reflected CRC-32 on the polynomial 0xD8018001, with no
// inversion at either end.
constexpr uint32_t kCdEdcPolynomial = 0xD8018001;

// The byte-at-a-time table of the EDC, for a caller that derives tables of
// its own from it at compile time (ECM's stream checksum does).
struct CdEdcTable {
  uint32_t t[256];
};
constexpr CdEdcTable MakeCdEdcTable() {
  CdEdcTable table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ kCdEdcPolynomial : c >> 1;
    table.t[n] = c;
  }
  return table;
}

// The EDC of length bytes run on from edc, the value so far (0 to start).
uint32_t CdEdc(uint32_t edc, const uint8_t* bytes, size_t length);

// Writes the P and Q parity of a sector (172 bytes at 0x81C, 104 at 0x8C8),
// computed over its four header bytes at 0x0C and the bytes from 0x10 up to
// the parity. A Mode 2 Form 1 sector is protected as if its header were
// zero: the caller zeroes it first.
void CdWriteEcc(uint8_t* sector);
