// Compresses an ISO into the CSO block format: a 24-byte header, an index of
// n + 1 little-endian positions (bit 31 marks a stored block), then each
// block raw-deflated on its own, or stored when deflate does not shrink it.
// ZSO is the same with LZ4 blocks.
// n is the image size over the block size rounded up: an image that is not
// a whole number of blocks ends in a short block, deflated from its own
// bytes, or stored padded with zeros to a whole block. The header's total
// is the image's exact size.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

// How the blocks of a file are made, beyond the level.
struct CsoWriteChoice {
  // A ZSO file: the magic "ZISO", a header size of 24, and each block one
  // LZ4 block by LZ4's high-compression encoder at the level (1 to 12, 13
  // as 12; 0 and below its default), stored when that does not shrink it.
  bool zso = false;
  // Levels 10 to 12: each block the smaller of libdeflate's and zlib's
  // level 9, stored when neither is smaller than the block.
  bool smallest = false;
  // The index shift (0..30); -1, or one too small, the smallest that fits.
  int align = -1;
};

// The smallest level: each CSO block the smaller of libdeflate's level 12
// and Zopfli's raw deflate (many times slower), stored when neither is
// smaller than the block; for a ZSO, LZ4's highest level, 12.
constexpr int32_t kSmallestCsoLevel = 13;

// Levels 0 to 9 (and -1, zlib's default) are zlib's, passed to deflateInit2
// unchanged. Levels 10 to 12 are libdeflate's, whose near-optimal parsing
// makes smaller blocks than zlib's best; raw deflate all the same, so every
// CSO reader reads them, as they read level 13's. The job's smallestBlocks
// option asks for the smallest-of blocks at 10 to 12.
int32_t CompressToCso(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level);
// The same into a ZSO file.
int32_t CompressToZso(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level);
// The same with a chosen index shift instead of the smallest that fits;
// lets the padding of large images be exercised on small ones.
int32_t CompressToCsoWithAlign(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level, int align);
// Any of them.
int32_t CompressImage(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level,
                      const CsoWriteChoice& choice);

// The block size for an input: 2048, or 2352 when the size is a multiple of
// 2352 but not of 2048.
uint32_t CsoBlockSize(int64_t size);
// The smallest index shift that keeps every position of a CSO of n blocks of
// blockSize bytes below 2^31, blocks padded to multiples of 2^align. 0 for
// every output below 2 GiB; -1 when no shift can (an image of terabytes).
int CsoAlignFor(uint32_t n, uint32_t blockSize);
