// A small CSO builder for fixtures, written from the file format alone and
// independent of the program's writer: a 24-byte header, n + 1 index entries
// (position >> align, bit 31 for a stored block), then the blocks, each
// padded to a multiple of 2^align.
#pragma once

#include <cstdint>
#include <vector>

#include "support/support.h"

struct CsoFixtureBlock {
  enum Kind { Deflate, Store, Raw };
  Bytes data;  // the block's contents; for Raw, the bytes put in the file
  Kind kind = Deflate;
};

struct CsoLayout {
  uint32_t blockSize = 2048;
  uint8_t align = 0;
  uint32_t headerSize = 0;  // header fields the reader must ignore
  uint8_t version = 1;
  uint64_t totalBytes = 0;  // 0: blocks x block size
  uint8_t padByte = 0;      // fills the alignment gaps
  int level = 9;
};

struct CsoFile {
  Bytes bytes;
  std::vector<uint64_t> blockOffsets;  // where each block's data starts
  uint64_t indexEnd = 0;               // 24 + 4 x (n + 1)
};

CsoFile BuildCso(const std::vector<CsoFixtureBlock>& blocks, const CsoLayout& layout = {});

// Blocks of blockSize bytes cut from image (a short tail becomes a short last
// block), deflated except where store says otherwise.
std::vector<CsoFixtureBlock> CsoBlocksOf(const Bytes& image, uint32_t blockSize, bool storeAll = false);

// How a file keeps the tail of an image that is not a whole number of
// blocks.
enum class CsoTail {
  Dropped,         // the older rule: size / block size blocks, the tail not in the file
  Short,           // one block more, deflated from the remaining bytes alone
  PaddedDeflated,  // one block more, deflated from them padded with zeros to a block
  PaddedStored,    // one block more, stored padded with zeros to a block
};

// image cut into blocks of layout.blockSize, with the image's exact size as
// total bytes (layout.totalBytes is not used). Whole blocks are deflated, or
// stored when deflate does not shrink them, as a writer would.
CsoFile BuildCsoOfImage(const Bytes& image, CsoTail tail, CsoLayout layout = {});
