// The canonical Huffman codes of CHD files, used by the compressed hunk map
// (16 symbols) and by the "huff" codec (256 symbols), and the MSB-first bit
// reader both are read with.
//
// Code lengths are given per symbol; codes are assigned from the longest
// length down, each length's codes starting where the longer ones left off
// halved, and in increasing symbol order within a length. A set of lengths
// that does not split the code space exactly is invalid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Bits read past the end are zeros and set overrun, which a reader checks
// once a stretch of values is read.
struct ChdBits {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t bit = 0;
  bool overrun = false;

  uint32_t Read(uint32_t count);  // count <= 32
  uint32_t Peek(uint32_t count);  // count <= 32, without consuming
  void Skip(uint32_t count);
};

constexpr uint32_t kChdHuffMaxSymbols = 256;
constexpr uint32_t kChdHuffMaxBits = 16;

struct ChdHuffman {
  uint32_t symbols = 0;
  uint32_t maxBits = 0;
  uint8_t lengths[kChdHuffMaxSymbols] = {};
  // Indexed by the next maxBits bits: symbol << 5 | length; 0 where no code
  // lies, as a length is never 0.
  uint16_t lookup[1u << kChdHuffMaxBits] = {};
};

// Builds the lookup table from h.lengths. False when a length passes
// maxBits or the lengths do not fill the code space exactly.
bool BuildChdHuffman(ChdHuffman& h);
// The next symbol, or -1 at an invalid code.
int32_t DecodeChdSymbol(const ChdHuffman& h, ChdBits& bits);

// The lengths written run-length coded in fields of 3, 4 or 5 bits (by
// maxBits), as the map's tree is: a field other than 1 is the next
// symbol's length; 1 escapes to a length v and, unless v is 1, a count
// of v-length symbols less 3.
bool ReadChdHuffmanRle(ChdHuffman& h, ChdBits& bits);
// The lengths coded with a small tree of 24 symbols, as the huff codec
// sends its 256-symbol tree.
bool ReadChdHuffmanTwoStage(ChdHuffman& h, ChdBits& bits);
