// The file layout the CSO family shares (CSO, its version 2, and ZSO), for
// the reader and the writer alike. All numbers are little-endian:
//
//   offset  size  field
//    0       4    magic: "CISO" (CSO) or "ZISO" (ZSO)
//    4       4    header size: 0 or 24 in CSO files, 24 in ZSO files
//    8       8    total bytes of the image
//   16       4    block size
//   20       1    version: 1, or 2 for a CSO whose blocks may be LZ4
//   21       1    align: index values are file positions shifted right by it
//   22       2    reserved
//   24            n + 1 index entries of 4 bytes
//
// Entry i (i < n): bit 31 marks block i as stored (in version 2 as LZ4, the
// length telling stored ones apart); bits 0..30 hold its position >> align.
#pragma once

#include <cstdint>

namespace cso {

constexpr uint32_t kHeaderSize = 24;  // and where the index starts
inline constexpr uint8_t kCsoMagic[4] = {'C', 'I', 'S', 'O'};
inline constexpr uint8_t kZsoMagic[4] = {'Z', 'I', 'S', 'O'};
constexpr uint32_t kHeaderSizeField = 4;
constexpr uint32_t kTotalBytesField = 8;
constexpr uint32_t kBlockSizeField = 16;
constexpr uint32_t kVersionField = 20;
constexpr uint32_t kAlignField = 21;
constexpr uint8_t kVersion = 1;
// The version whose blocks may be deflate or LZ4, with the header size it
// states.
constexpr uint8_t kMixedVersion = 2;
constexpr uint32_t kMixedHeaderSize = 24;
constexpr uint32_t kStoredFlag = 0x80000000u;
constexpr uint32_t kPositionMask = 0x7FFFFFFFu;

}  // namespace cso
