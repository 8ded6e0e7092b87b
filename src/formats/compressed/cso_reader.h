// Reads a CSO file back into the plain ISO image it was made from.
//
// A CSO file is an image cut into blocks of one size, each raw-deflated on
// its own or stored unchanged. All numbers are little-endian:
//
//   offset  size  field
//    0       4    magic "CISO"
//    4       4    header size (not used: the index always starts at 24)
//    8       8    total bytes of the image (gives the block count)
//   16       4    block size
//   20       1    version (not used)
//   21       1    align: index values are file positions shifted right by it
//   22       2    reserved
//   24            n + 1 index entries of 4 bytes, n = total bytes / block size
//
// Entry i (i < n): bit 31 set means block i is stored as block-size raw
// bytes; bits 0..30 hold its position >> align. Entry n holds the end of the
// last block's data, which gives a deflated last block its length. A deflated
// block may be followed by alignment bytes up to the next entry. Bytes of the
// image past n whole blocks are not in the file.
#pragma once

#include <cstdint>

#include "engine/shell.h"

struct FileHandle;

int32_t ConvertCso(MainWindow* window, FileHandle* input, FileHandle* output);

// Where one block's data lies in the file, with positions in 64 bits so
// images beyond 4 GiB are addressed.
struct CsoBlockSpan {
  uint64_t position;
  uint32_t length;  // bytes to read: the block size when stored
  bool stored;
};

// Locates block i (i < n) from the host-order index of n + 1 entries. False
// when the entries cannot describe a block that fits the input buffer of
// 2 x blockSize bytes: a deflated block whose next entry is smaller than its
// own, one longer than that buffer, or a position beyond a 64-bit file.
bool LocateCsoBlock(const uint32_t* index, uint32_t i, uint8_t align, uint32_t blockSize, CsoBlockSpan* span);
