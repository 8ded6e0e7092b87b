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
//   24            n + 1 index entries of 4 bytes
//
// Entry i (i < n): bit 31 set means block i is stored as raw bytes; bits
// 0..30 hold its position >> align. Entry n holds the end of the last
// block's data, which gives a deflated last block its length. A deflated
// block may be followed by alignment bytes up to the next entry.
//
// Two relatives share the layout. A ZSO file has the magic "ZISO" and LZ4
// blocks where a CSO has deflate ones; bit 31 still marks a stored block.
// A CSO of version 2 (version 2 and header size 24) holds deflate and LZ4
// blocks side by side: a block whose length, padding included, is at least
// the block size is stored; a shorter one is LZ4 when bit 31 is set, else
// deflate.
//
// Two rules for n are in use. Most writers take n = total / block size
// rounded up, so an image that is not a whole number of blocks keeps its
// tail in a short last block (deflated from the remaining bytes, or from
// them padded to a whole block, or stored padded). Older files round down
// and drop the tail. The first block's position tells them apart: the index
// ends there, so it says how many entries were written.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "core/shell.h"
#include "formats/compressed/refusals.h"
#include "platform/exec.h"

struct BlockFaults;
struct FileHandle;

// The "cso" row reads files with the magic "CISO" (versions 1 and 2), the
// "zso" row those with "ZISO"; each refuses the other's.
int32_t ConvertCso(ShellWindow* window, FileHandle* input, FileHandle* output);
int32_t ConvertZso(ShellWindow* window, FileHandle* input, FileHandle* output);
// The header and the index: image size, block size and count, and the
// kinds of block.
int32_t DescribeCso(FileHandle* input, struct ImageFacts& facts);
int32_t DescribeZso(FileHandle* input, struct ImageFacts& facts);

// How the index entries of a file say what a block holds.
enum class CsoBlockRules : uint8_t {
  Deflate,  // CSO: bit 31 stored, else raw deflate
  Lz4,      // ZSO: bit 31 stored, else LZ4
  Mixed,    // CSO version 2: stored by length, else bit 31 LZ4, else raw deflate
};

// What the reader knows of a file once it has chosen the block count.
struct CsoGeometry {
  uint64_t totalBytes;  // the image size from the header
  uint32_t blockSize;
  uint8_t align;
  uint32_t blocks;  // n: the index holds n + 1 entries
  CsoBlockRules rules = CsoBlockRules::Deflate;
};

// Where one block's data lies in the file, with positions in 64 bits so
// images beyond 4 GiB are addressed.
struct CsoBlockSpan {
  uint64_t position;
  uint32_t length;  // bytes to read
  bool stored;
  CodecKind kind;  // Stored, RawDeflate or Lz4
};

// Locates block i (i < n) from the host-order index of n + 1 entries. A
// stored block is read for the bytes of the image it holds: the block size,
// or the remaining bytes for a short last block. False when the entries
// cannot describe a block that fits the input buffer of 2 x blockSize
// bytes, or would make it share bytes with the next: a next entry below the
// end of a stored block or below the start of a compressed one, a
// compressed block longer than that buffer, or a position beyond a 64-bit
// file. The same bounds hold for deflate and LZ4 blocks. why, when given,
// is set to the rule the entries break.
bool LocateCsoBlock(const uint32_t* index, uint32_t i, const CsoGeometry& geometry, CsoBlockSpan* span,
                    CompressedRefusal* why = nullptr);

// The header's fields the reader uses.
struct CsoHeader {
  uint64_t totalBytes;
  uint32_t blockSize;
  uint8_t align;
  CsoBlockRules rules;
};

// The header and the index, read and checked as far as they can be without
// reading a block.
struct CsoIndex {
  CsoHeader header{};
  uint8_t version = 0;
  VecPtr<uint32_t> entries;  // n + 1, in host order
  CsoGeometry geometry{};
};

// Reads the header and the index of the file whose magic is magic
// (cso::kCsoMagic or cso::kZsoMagic), from byte 0 at input's position: 0,
// or the refusal recorded as the job's. The one parser of the index, for
// the conversion and the view alike.
int32_t ReadCsoIndex(FileHandle* input, const uint8_t* magic, CsoIndex& cso);

// How a block that fails to decode is said (pipeline/sequential_writer.h).
extern const BlockFaults kCsoBlockFaults;
