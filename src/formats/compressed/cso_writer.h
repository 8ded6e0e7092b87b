// Compresses an ISO into the CSO block format: a 24-byte header, an index of
// n + 1 little-endian positions (bit 31 marks a stored block), then each
// block raw-deflated on its own, or stored when deflate does not shrink it.
// n is the image size over the block size rounded up: an image that is not
// a whole number of blocks ends in a short block, deflated from its own
// bytes, or stored padded with zeros to a whole block. The header's total
// is the image's exact size.
#pragma once

#include <cstdint>

#include "engine/shell.h"

struct FileHandle;

// level is passed to deflateInit2 unchanged.
int32_t CompressToCso(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level);
// The same with a chosen index shift (0..30) instead of the smallest that
// fits; lets the padding of large images be exercised on small ones.
int32_t CompressToCsoWithAlign(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level, int align);

// The block size for an input: 2048, or 2352 when the size is a multiple of
// 2352 but not of 2048.
uint32_t CsoBlockSize(int64_t size);
// The smallest index shift that keeps every position of a CSO of n blocks of
// blockSize bytes below 2^31, blocks padded to multiples of 2^align. 0 for
// every output below 2 GiB; -1 when no shift can (an image of terabytes).
int CsoAlignFor(uint32_t n, uint32_t blockSize);
