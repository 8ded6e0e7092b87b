// CHD files ("compressed hunks of data"): the header and the hunk map.
//
// A CHD cuts its logical data into hunks of one size, each stored with one
// of up to four codecs, stored as it is, or pointing at an earlier hunk of
// the same contents. Every number is big-endian. The header starts with
// "MComprHD", its length and its version:
//
//   v5 (124 bytes): four codec FourCCs at 16, logical bytes at 32, the map's
//   offset at 40, the first metadata entry at 48, hunk bytes at 56, unit
//   bytes at 60, the SHA-1 of the logical data at 64, the overall SHA-1 at
//   84 and the parent's SHA-1 at 104.
//   v4 (108) and v3 (120): flags, one compression type, the hunk count,
//   logical bytes and metadata offset from 16, then hunk bytes and hashes
//   placed by version; the map follows the header.
//
// The v5 map is one u32 per hunk (an uncompressed file: the value times
// the hunk size is its place) or a Huffman-coded bitstream of hunk types,
// lengths and CRC-16s; v3/v4 maps are 16 bytes per hunk. Each is expanded
// here into one ChdHunk per hunk, references to earlier hunks resolved.
#pragma once

#include <cstdint>

#include "platform/exec.h"

struct FileHandle;

// The codecs a hunk can be stored with.
enum class ChdCodec : uint8_t { Zlib, Lzma, Huff, Flac, Zstd, CdZlib, CdLzma, CdFlac, CdZstd };

// What the reader refuses, each with its own message. Every refusal also
// records what was wrong and where (ChdRefuse), so the kind says the
// message and the reason says the rule and the place.
enum class ChdRefusal : uint8_t {
  None,
  Invalid,  // not a CHD, or a header, map or metadata that does not add up
  NeedsParent,
  HardDisk,
  GdRom,
  Unsupported,       // a version, codec or compression type the reader does not know
  ChecksumMismatch,  // the header's check value does not match what it covers
  NoMemory,
};

// Records the reason of a refusal of kind (the rule broken, with the place:
// hunk number, metadata entry, map offset or header field; see JobReason)
// at byte offset of the file (-1: none), and returns kind, so that a
// refusal stays one line:
//   return ChdRefuse(ChdRefusal::Invalid, at, "hunk %llu of %llu: ...", ...);
ChdRefusal ChdRefuse(ChdRefusal kind, int64_t offset, const char* format, ...) __attribute__((format(printf, 3, 4)));

struct ChdHeader {
  uint32_t version = 0;
  uint32_t codecCount = 0;   // slots in use (v5), 1 for a compressed v3/v4 file
  ChdCodec codecs[4] = {};   // by slot
  uint32_t fourccs[4] = {};  // as stored, for --info
  uint64_t logicalBytes = 0;
  uint64_t mapOffset = 0;
  uint64_t metaOffset = 0;
  uint32_t hunkBytes = 0;
  uint32_t unitBytes = 0;  // 0 in v3/v4 until the metadata says
  uint64_t hunkCount = 0;
  bool compressedMap = false;  // v5 with a codec in slot 0
  uint8_t rawSha1[20] = {};
  bool hasRawSha1 = false;  // not all zero
  // v5: the SHA-1 of rawSha1 and of the metadata entries flagged for it,
  // which vouches for the track layout as rawSha1 does for the hunks.
  uint8_t sha1[20] = {};
  bool hasSha1 = false;  // not all zero
};

enum class ChdHunkType : uint8_t {
  Codec,   // length bytes at offset, decoded by codec
  Stored,  // hunkBytes at offset, as they are
  Zero,    // never written: zeros
  Mini,    // v3/v4: the 8-byte offset field repeated to fill the hunk
};

struct ChdHunk {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  ChdHunkType type = ChdHunkType::Zero;
  ChdCodec codec = ChdCodec::Zlib;
  bool hasCrc = false;
  bool crc32 = false;  // v3/v4: a CRC-32 in place of the CRC-16
};

// The largest hunk the reader accepts: writers use 4 KiB to 19584 bytes.
constexpr uint32_t kChdMaxHunkBytes = 512 * 1024;
constexpr uint32_t kChdCdFrameBytes = 2448;  // 2352 sector bytes and 96 of subcode
constexpr uint32_t kChdCdSectorBytes = 2352;

ChdRefusal ReadChdHeader(FileHandle* input, uint64_t fileSize, ChdHeader& header);
// The unit size of a v3/v4 file once its metadata says whether it is a CD.
ChdRefusal SetChdUnit(ChdHeader& header, bool cd);
// Reads and expands the map into hunks (header.hunkCount entries); every
// reference to an earlier hunk is replaced by that hunk's entry.
ChdRefusal ReadChdMap(FileHandle* input, uint64_t fileSize, const ChdHeader& header, VecPtr<ChdHunk>& hunks);
