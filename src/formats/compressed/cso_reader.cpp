#include "formats/compressed/cso_reader.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/compressed/cso_format.h"
#include "formats/compressed/refusals.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr int32_t kHeaderSize = static_cast<int32_t>(cso::kHeaderSize);
using cso::kCsoMagic;
using cso::kMixedHeaderSize;
using cso::kMixedVersion;
using cso::kPositionMask;
using cso::kStoredFlag;
using cso::kZsoMagic;
// A 31-bit entry shifted further than this is no longer a signed 64-bit
// file position.
constexpr uint8_t kMaxAlign = 32;
// Writers use blocks of a few KiB; this is far beyond any of them, and it
// bounds the buffers a file can make the reader take.
constexpr uint32_t kMaxBlockSize = 1u << 20;
// Deflate cannot expand its input by more than this (a 258-byte match in
// two bits), LZ4 by far less (a byte of length adds 255), and stored blocks
// hold their bytes as they are, so no honest file holds an image larger
// than this many times its own size.
constexpr uint64_t kMaxInflateRatio = 1032;

// The header size and version fields say nothing else: files in the wild
// disagree about them, and the index sits at 24 regardless. Only the two
// together, version 2 with a header of 24 bytes, mark a CSO that may hold
// LZ4 blocks.
CompressedRefusal ParseHeader(const uint8_t* raw, const uint8_t* magic, CsoHeader& header) {
  for (int i = 0; i < 4; ++i)
    if (raw[i] != magic[i]) return magic == kZsoMagic ? CompressedRefusal::NotZso : CompressedRefusal::NotCso;
  header.totalBytes = Le64(raw + cso::kTotalBytesField);
  header.blockSize = Le32(raw + cso::kBlockSizeField);
  header.align = raw[cso::kAlignField];
  if (magic == kZsoMagic)
    header.rules = CsoBlockRules::Lz4;
  else if (raw[cso::kVersionField] == kMixedVersion && Le32(raw + cso::kHeaderSizeField) == kMixedHeaderSize)
    header.rules = CsoBlockRules::Mixed;
  else
    header.rules = CsoBlockRules::Deflate;
  if (header.blockSize == 0 || header.blockSize > kMaxBlockSize) return CompressedRefusal::BlockSize;
  if (header.totalBytes == 0) return CompressedRefusal::EmptyImage;
  if (header.align > kMaxAlign) return CompressedRefusal::AlignTooLarge;
  return CompressedRefusal::None;
}

uint64_t RoundUp(uint64_t value, uint8_t align) {
  const uint64_t unit = uint64_t{1} << align;
  return (value + unit - 1) & ~(unit - 1);
}

// The index ends where block 0's data begins, so the first entry says how
// many entries were written: the rounded-up block count and one, or, in an
// older file, the rounded-down count and one. 0 when there is room for
// neither, as the index would then run into block 0.
uint64_t EntriesBeforeFirstBlock(const CsoHeader& header, uint32_t firstEntry) {
  const uint64_t whole = header.totalBytes / header.blockSize;
  const uint64_t all = whole + (header.totalBytes % header.blockSize != 0 ? 1 : 0);
  const uint64_t first = uint64_t{firstEntry & kPositionMask} << header.align;
  const uint64_t room = first < kHeaderSize ? 0 : (first - kHeaderSize) / 4;
  if (room > all) return all + 1;
  if (room > whole) return whole + 1;
  return 0;
}

// With align above 0 the index is padded to a multiple of 2^align, and the
// padding after an older, rounded-down index can leave room for one entry
// more, so it looks like the rounded-up rule's index. The two are told
// apart by the entry after the whole blocks: in the older index it marks
// the end of the data, at the end of the file; in the newer one it starts
// the short last block, whose bytes lie inside the file.
bool OlderIndexInPadding(const CsoHeader& header, const uint32_t* index, uint64_t whole, uint64_t fileSize) {
  const uint64_t first = uint64_t{index[0] & kPositionMask} << header.align;
  if (RoundUp(kHeaderSize + 4 * (whole + 1), header.align) != first) return false;
  const uint32_t end = index[whole];
  return (end & kStoredFlag) == 0 && (uint64_t{end & kPositionMask} << header.align) >= fileSize;
}

// Output bytes a batch of blocks holds: enough that handing a batch to a
// worker costs little next to inflating it (64 blocks of 2048 bytes).
constexpr uint32_t kBatchOutputBytes = 128 * 1024;

// The reading side of a conversion (FillPipeline): each block where the
// index places it. A block that cannot be located ends the reading.
struct BlockReader {
  FileHandle* input;
  const uint32_t* index;
  CsoGeometry geometry;
  ReadAhead ahead;
  // A block whose stream holds more than a block, or that decoded to
  // another size than its place in the image, is damaged; any other block
  // that does not decode is a failed compression stream, whether deflate
  // or LZ4, also when its decoder had no memory.
  static constexpr BlockFaults faults{MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, true};
  CsoBlockSpan span{};  // where the block planned last lies

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t& error) {
    CompressedRefusal why = CompressedRefusal::None;
    if (!LocateCsoBlock(index, i, geometry, &span, &why)) {
      // The place is the block's index entry.
      error = RefuseCompressed(why, kHeaderSize + 4 * int64_t{i}, i, geometry.blocks, span.length);
      return BlockPlan::Fail;
    }
    // A stored block writes what was read; a compressed one what it
    // decodes to, which must be a whole block (for the last block, the
    // rest of the image or a whole block padded past it).
    want.kind = span.kind;
    want.inputLength = span.length;
    want.outputSize = geometry.blockSize;
    want.storedAt = static_cast<int64_t>(span.position);
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    const auto length = static_cast<int32_t>(span.length);
    if (!ChangeFilePosition(input, static_cast<int64_t>(span.position), OFFSET_BEGINNING) ||
        Read(input, block.input.data(), length) != length)
      return FileError();
    return RESULT_OK;
  }
};

}  // namespace

const BlockFaults kCsoBlockFaults = BlockReader::faults;

namespace {

// What block i holds by the file's rules, before its bounds are checked.
CodecKind BlockKind(const uint32_t* index, uint32_t i, const CsoGeometry& geometry) {
  const bool flagged = (index[i] & kStoredFlag) != 0;
  switch (geometry.rules) {
    case CsoBlockRules::Deflate: return flagged ? CodecKind::Stored : CodecKind::RawDeflate;
    case CsoBlockRules::Lz4: return flagged ? CodecKind::Stored : CodecKind::Lz4;
    case CsoBlockRules::Mixed: break;
  }
  // Version 2 stores a block that compression did not shrink, so its
  // length, padding included, is a whole block or more; bit 31 tells the
  // two codecs of a shorter one apart.
  const uint64_t start = uint64_t{index[i] & kPositionMask} << geometry.align;
  const uint64_t next = uint64_t{index[i + 1] & kPositionMask} << geometry.align;
  if (next >= start + geometry.blockSize) return CodecKind::Stored;
  return flagged ? CodecKind::Lz4 : CodecKind::RawDeflate;
}

}  // namespace

namespace {

CompressedRefusal Locate(const uint32_t* index, uint32_t i, const CsoGeometry& geometry, CsoBlockSpan* span) {
  if (geometry.align > kMaxAlign) return CompressedRefusal::AlignTooLarge;
  const uint32_t entry = index[i];
  const uint64_t start = uint64_t{entry & kPositionMask} << geometry.align;
  const uint64_t next = uint64_t{index[i + 1] & kPositionMask} << geometry.align;
  span->position = start;
  span->kind = BlockKind(index, i, geometry);
  span->stored = span->kind == CodecKind::Stored;
  if (span->stored) {
    // A short last block holds only the rest of the image; a writer may
    // have padded it to a whole block, and the padding is not read.
    const uint64_t offset = uint64_t{i} * geometry.blockSize;
    const uint64_t rest = geometry.totalBytes > offset ? geometry.totalBytes - offset : 0;
    const uint64_t length = std::min<uint64_t>(geometry.blockSize, rest);
    // One read carries the block, and the next block starts past it: two
    // entries naming the same bytes would let a small file write an image
    // many times its size.
    if (length > INT32_MAX || next < start + length) return CompressedRefusal::StoredOverlap;
    span->length = static_cast<uint32_t>(length);
    return CompressedRefusal::None;
  }
  span->length = 0;
  if (next < start) return CompressedRefusal::EntriesReversed;
  const uint64_t length = next - start;
  span->length = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
  if (length > 2 * uint64_t{geometry.blockSize} || length > INT32_MAX) return CompressedRefusal::BlockTooLong;
  return CompressedRefusal::None;
}

}  // namespace

bool LocateCsoBlock(const uint32_t* index, uint32_t i, const CsoGeometry& geometry, CsoBlockSpan* span,
                    CompressedRefusal* why) {
  const CompressedRefusal r = Locate(index, i, geometry, span);
  if (why != nullptr) *why = r;
  return r == CompressedRefusal::None;
}

int32_t ReadCsoIndex(FileHandle* input, const uint8_t* magic, CsoIndex& cso) {
  // The header and the first index entry, which says how long the index is.
  uint8_t raw[kHeaderSize + 4];
  const int32_t got = Read(input, raw, sizeof raw);
  if (got < 0) return FileFailure(nullptr);
  if (got != static_cast<int32_t>(sizeof raw)) return RefuseCompressed(CompressedRefusal::EndsInHeader, got, got);
  CsoHeader& header = cso.header;
  switch (const CompressedRefusal r = ParseHeader(raw, magic, header)) {
    case CompressedRefusal::None: break;
    case CompressedRefusal::BlockSize:
      return RefuseCompressed(r, cso::kBlockSizeField, header.blockSize, kMaxBlockSize);
    case CompressedRefusal::EmptyImage: return RefuseCompressed(r, cso::kTotalBytesField);
    case CompressedRefusal::AlignTooLarge: return RefuseCompressed(r, cso::kAlignField, header.align, kMaxAlign);
    default: return RefuseCompressed(r, 0);
  }
  cso.version = raw[cso::kVersionField];

  // Nothing is allocated for what the file cannot hold: an image beyond
  // deflate's ratio over the whole file, or an index that does not end
  // before block 0 and inside the file.
  const int64_t fileSize = GetFileSize(input);
  if (fileSize < 0) return FileFailure(nullptr);
  const auto size = static_cast<uint64_t>(fileSize);
  if (header.totalBytes / kMaxInflateRatio > size)
    return RefuseCompressed(CompressedRefusal::BeyondRatio, cso::kTotalBytesField, header.totalBytes, size);
  const uint32_t firstEntry = Le32(raw + kHeaderSize);
  const uint64_t entries = EntriesBeforeFirstBlock(header, firstEntry);
  if (entries == 0) {
    const uint64_t whole = header.totalBytes / header.blockSize;
    return RefuseCompressed(CompressedRefusal::NoRoomForIndex, kHeaderSize,
                            uint64_t{firstEntry & kPositionMask} << header.align,
                            whole + (header.totalBytes % header.blockSize != 0 ? 1 : 0));
  }
  // The index is read with one read, which carries at most INT32_MAX bytes.
  if (4 * entries > INT32_MAX) return RefuseCompressed(CompressedRefusal::IndexTooLarge, kHeaderSize, entries);
  if (kHeaderSize + 4 * entries > size) return RefuseCompressed(CompressedRefusal::EndsInIndex, fileSize, size);

  cso.entries = AllocArray<uint32_t>(entries);
  if (!cso.entries) return ERROR_NO_FREE_STORE;
  uint32_t* index = cso.entries.get();
  index[0] = firstEntry;
  const int32_t restBytes = static_cast<int32_t>(4 * (entries - 1));
  if (restBytes > 0) {
    const int32_t rest = Read(input, index + 1, restBytes);
    if (rest < 0) return FileFailure(nullptr);
    if (rest != restBytes)
      return RefuseCompressed(CompressedRefusal::EndsInIndex, kHeaderSize + 4 + rest, kHeaderSize + 4 + rest);
    const auto* bytes = reinterpret_cast<const uint8_t*>(index + 1);
    for (uint64_t i = 1; i < entries; ++i) index[i] = Le32(bytes + 4 * (i - 1));
  }
  const uint64_t whole = header.totalBytes / header.blockSize;
  uint32_t n = static_cast<uint32_t>(entries - 1);
  if (n != whole && OlderIndexInPadding(header, index, whole, static_cast<uint64_t>(fileSize)))
    n = static_cast<uint32_t>(whole);
  cso.geometry = CsoGeometry{header.totalBytes, header.blockSize, header.align, n, header.rules};
  return RESULT_OK;
}

namespace {

int32_t Describe(FileHandle* input, const uint8_t* magic, ImageFacts& facts) {
  CsoIndex cso;
  if (int32_t rc = ReadCsoIndex(input, magic, cso)) return rc;
  bool deflate = false, lz4 = false, stored = false;
  for (uint32_t i = 0; i < cso.geometry.blocks; ++i) {
    switch (BlockKind(cso.entries.get(), i, cso.geometry)) {
      case CodecKind::RawDeflate: deflate = true; break;
      case CodecKind::Lz4: lz4 = true; break;
      default: stored = true; break;
    }
  }
  std::string kinds;
  const std::pair<bool, const char*> named[] = {{deflate, "deflate"}, {lz4, "lz4"}, {stored, "stored"}};
  for (const auto& [present, name] : named)
    if (present) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  facts.version = std::to_string(cso.version);
  facts.isoSize = static_cast<int64_t>(cso.header.totalBytes);
  facts.blockSize = cso.header.blockSize;
  facts.blocks = cso.geometry.blocks;
  facts.compression = !deflate && !lz4 ? "none" : kinds;
  return RESULT_OK;
}

int32_t Convert(ShellWindow* window, FileHandle* input, FileHandle* output, const uint8_t* magic) {
  CsoIndex cso;
  if (int32_t rc = ReadCsoIndex(input, magic, cso)) return rc;
  const CsoHeader& header = cso.header;
  const CsoGeometry geometry = cso.geometry;
  const uint32_t n = geometry.blocks;
  const uint32_t blockSize = header.blockSize;

  // Every block is decoded on its own, so which worker takes it does not
  // change a byte of the output. A compressed block takes at most twice the
  // block size (deflate stores a block it cannot shrink, LZ4 adds a byte in
  // 255).
  const uint32_t perBatch = std::max<uint32_t>(1, kBatchOutputBytes / blockSize);
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{n} + perBatch - 1) / perBatch;
  config.blocksPerBatch = perBatch;
  config.inputPerBatch = uint64_t{perBatch} * 2 * blockSize;
  config.outputPerBatch = uint64_t{perBatch} * blockSize;
  config.output = output;
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;

  BlockReader reader{input, cso.entries.get(), geometry, {.count = n}};
  // A last block decoded from a whole padded block is cut at the image's end.
  return WriteBlocksInOrder(window, output, pipeline, reader, n, header.totalBytes);
}

}  // namespace

int32_t DescribeCso(FileHandle* input, ImageFacts& facts) { return Describe(input, kCsoMagic, facts); }
int32_t DescribeZso(FileHandle* input, ImageFacts& facts) { return Describe(input, kZsoMagic, facts); }

int32_t ConvertCso(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  return Convert(window, input, output, kCsoMagic);
}

// LZ4 blocks and stored ones need no zlib.
int32_t ConvertZso(ShellWindow* window, FileHandle* input, FileHandle* output) {
  return Convert(window, input, output, kZsoMagic);
}
