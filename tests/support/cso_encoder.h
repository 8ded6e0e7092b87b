// A small CSO builder for fixtures, written from the file format alone and
// independent of the program's writer: a 24-byte header, n + 1 index entries
// (position >> align, bit 31 for a stored block), then the blocks, each
// padded to a multiple of 2^align. It also builds the two relatives: ZSO
// ("ZISO", LZ4 blocks, bit 31 stored) and CSO version 2 (deflate and LZ4
// blocks, bit 31 LZ4, a block of a whole block's length or more stored).
#pragma once

#include <cstdint>
#include <vector>

#include "support/support.h"

struct CsoFixtureBlock {
  // Lz4 compresses the data with liblz4; RawLz4 puts the bytes in the file
  // as they are, marked as an LZ4 block.
  enum Kind { Deflate, Store, Raw, Lz4, RawLz4 };
  Bytes data;  // the block's contents; for Raw and RawLz4, the bytes put in the file
  Kind kind = Deflate;
  int flag = -1;  // bit 31 of the entry: -1 as the kind and flavor set it, else 0 or 1
};

enum class CsoFlavor {
  Cso,   // "CISO", the layout's version and header size
  Zso,   // "ZISO": a block without bit 31 is LZ4
  Cso2,  // "CISO" version 2, header size 24: bit 31 marks LZ4; stored blocks are padded to a whole block
};

struct CsoLayout {
  CsoFlavor flavor = CsoFlavor::Cso;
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

// One raw LZ4 block of data (liblz4's fast encoder, or its high-compression
// one at level when level > 0).
Bytes Lz4Block(const Bytes& data, int level = 0);

// Blocks of blockSize bytes cut from image for a ZSO (LZ4) or a CSO version
// 2 (deflate and LZ4 in turn), each stored when its codec does not shrink
// it, as a writer would.
std::vector<CsoFixtureBlock> Lz4BlocksOf(const Bytes& image, uint32_t blockSize, CsoFlavor flavor);

// image cut into blocks of layout.blockSize, with the image's exact size as
// total bytes (layout.totalBytes is not used). Whole blocks are deflated, or
// stored when deflate does not shrink them, as a writer would.
CsoFile BuildCsoOfImage(const Bytes& image, CsoTail tail, CsoLayout layout = {});
