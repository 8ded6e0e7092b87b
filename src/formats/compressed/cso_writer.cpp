#include "formats/compressed/cso_writer.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/compressed/cso_format.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

using cso::kHeaderSize;
using cso::kStoredFlag;
// Levels from here on are libdeflate's.
constexpr int32_t kFirstLibdeflateLevel = 10;
// LZ4's highest level, which the smallest level means for a ZSO: LZ4 has
// no slower encoder that makes smaller blocks.
constexpr int32_t kLz4Best = 12;

// Blocks handed to a worker at a time: large enough that the hand-over
// costs little next to compressing them, small enough to spread a short
// image over every core.
constexpr uint32_t kBlocksPerBatch = 64;
// Zopfli takes tens of milliseconds a block: batches of a few blocks keep
// every core busy to the end of an image whose costly blocks lie together
// (a stretch of text between random and empty ones).
constexpr uint32_t kZopfliBlocksPerBatch = 8;

// The work that makes each block, and how much room one result may take.
struct BlockCoder {
  const BlockWork* work;
  uint32_t roomPerBlock;  // in block sizes
  uint32_t blocksPerBatch;
};

BlockCoder CoderFor(int32_t level, const CsoWriteChoice& choice) {
  if (choice.zso) return {&kLz4Work, 2, kBlocksPerBatch};
  if (level == kSmallestCsoLevel) return {&kZopfliWork, 2, kZopfliBlocksPerBatch};
  if (level < kFirstLibdeflateLevel) return {&kDeflateWork, 2, kBlocksPerBatch};
  // Both results side by side: twice the block for each.
  if (choice.smallest) return {&kSmallestDeflateWork, 4, kBlocksPerBatch};
  return {&kLibdeflateWork, 2, kBlocksPerBatch};
}

uint64_t RoundUp(uint64_t value, uint8_t align) {
  uint64_t unit = uint64_t{1} << align;
  return (value + unit - 1) & ~(unit - 1);
}

// Writes count zero bytes.
bool WriteZeros(FileHandle* output, uint64_t count) {
  static const uint8_t zeros[256] = {};
  while (count > 0) {
    const auto n = static_cast<int32_t>(std::min<uint64_t>(count, sizeof zeros));
    if (Write(output, zeros, n) != n) return false;
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

// Writes zero bytes until position is a multiple of 2^align.
bool Pad(FileHandle* output, uint64_t& position, uint8_t align) {
  const uint64_t target = RoundUp(position, align);
  if (!WriteZeros(output, target - position)) return false;
  position = target;
  return true;
}

// The reading side: adds the blocks to the pipeline a batch at a time, each
// batch's data with one read, running ahead of the writing loop as far as
// the pipeline has room. A read that fails is reported when the loop
// reaches the block it could not read.
struct ImageReader {
  FileHandle* input;
  uint64_t size;  // the image's bytes
  uint32_t blockSize;
  uint32_t n;
  uint32_t blocksPerBatch;
  CodecKind kind;    // what the blocks become: RawDeflate or Lz4
  uint32_t room;     // output room of one block
  uint32_t next;     // the next block to read
  uint32_t failsAt;  // the first block not read (n when none)
  int32_t error;     // and why

  void Fill(BlockPipeline& pipeline) {
    while (next < failsAt) {
      // A batch holds exactly blocksPerBatch blocks, so a group added from
      // a fresh batch lies end to end in its input and goes in with one read.
      // The last group may end in the image's short tail, which is deflated
      // from its own bytes.
      const uint32_t count = std::min<uint32_t>(blocksPerBatch, n - next);
      uint8_t* start = nullptr;
      uint32_t added = 0;
      for (; added < count; ++added) {
        const uint64_t offset = uint64_t{next + added} * blockSize;
        BlockRecord want;
        want.number = next + added;
        want.inputLength = static_cast<uint32_t>(std::min<uint64_t>(blockSize, size - offset));
        // An LZ4 block has no end marker: a reader finds its end where it
        // fills a whole block, so a short last block is stored instead.
        want.kind = kind == CodecKind::Lz4 && want.inputLength < blockSize ? CodecKind::Stored : kind;
        want.outputSize = room;  // for any result of one block
        BlockRecord* block = AddBlock(pipeline, want);
        if (block == nullptr) break;
        if (added == 0) start = block->input.data();
      }
      if (added < count) {  // every batch is in flight
        DropLastBlocks(pipeline, added);
        return;
      }
      const uint64_t left = size - uint64_t{next} * blockSize;
      const auto want = static_cast<int32_t>(std::min<uint64_t>(uint64_t{count} * blockSize, left));
      const int32_t got = Read(input, start, want);
      if (got != want) {
        // The whole blocks that came in are kept.
        const uint32_t whole = got > 0 ? static_cast<uint32_t>(got) / blockSize : 0;
        DropLastBlocks(pipeline, count - whole);
        error = FileError();
        failsAt = next + whole;
        next = failsAt;
        break;
      }
      next += count;
    }
    SubmitBlocks(pipeline);  // nothing more to read
  }
};

}  // namespace

uint32_t CsoBlockSize(int64_t size) {
  if (size % 2048 == 0) return 2048;
  if (size % 2352 == 0) return 2352;
  return 2048;
}

int CsoAlignFor(uint32_t n, uint32_t blockSize) {
  // The largest file: every block stored at full size, each padded.
  for (uint8_t align = 0; align < 31; ++align) {
    uint64_t end = RoundUp(kHeaderSize + 4 * (uint64_t{n} + 1), align) + uint64_t{n} * RoundUp(blockSize, align);
    if ((end >> align) <= 0x7FFFFFFFu) return align;
  }
  return -1;
}

int32_t CompressToCso(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level) {
  CsoWriteChoice choice;
  choice.smallest = JobState.options.smallestBlocks;
  return CompressImage(window, input, output, level, choice);
}

int32_t CompressToZso(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level) {
  CsoWriteChoice choice;
  choice.zso = true;
  return CompressImage(window, input, output, level, choice);
}

int32_t CompressToCsoWithAlign(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level, int align) {
  CsoWriteChoice choice;
  choice.align = align;
  return CompressImage(window, input, output, level, choice);
}

int32_t CompressImage(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level,
                      const CsoWriteChoice& choice) {
  const int chosenAlign = choice.align;
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  const uint32_t blockSize = CsoBlockSize(size);
  // Every byte is kept: an image that is not a whole number of blocks ends
  // in a short block. The block count and the index entry after it must fit
  // 32 bits; a larger image is refused rather than cut.
  const uint64_t blocks = (static_cast<uint64_t>(size) + blockSize - 1) / blockSize;
  if (blocks >= UINT32_MAX) return ERROR_OBJECT_TOO_LARGE;
  const uint32_t n = static_cast<uint32_t>(blocks);
  // Never write a position that wraps: an image no shift can index is refused.
  const int fits = CsoAlignFor(n, blockSize);
  if (fits < 0) return ERROR_OBJECT_TOO_LARGE;
  const int shift = chosenAlign > fits && chosenAlign <= 30 ? chosenAlign : fits;
  const uint8_t align = static_cast<uint8_t>(shift);

  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, choice.zso ? cso::kZsoMagic : cso::kCsoMagic, 4);
  // A CSO's header size is left 0, as it always was; ZSO loaders look for 24.
  PutLe32(header + cso::kHeaderSizeField, choice.zso ? kHeaderSize : 0);
  PutLe64(header + cso::kTotalBytesField, static_cast<uint64_t>(size));
  PutLe32(header + cso::kBlockSizeField, blockSize);
  header[cso::kVersionField] = cso::kVersion;
  header[cso::kAlignField] = align;
  if (Write(output, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) return FileError();

  const uint64_t indexBytes = 4 * (uint64_t{n} + 1);
  if (indexBytes > INT32_MAX) return ERROR_NO_FREE_STORE;
  VecPtr<uint32_t> index = AllocArray<uint32_t>(uint64_t{n} + 1, MEMF_SHARED | MEMF_CLEAR);
  if (!index) return ERROR_NO_FREE_STORE;

  // Placeholder index, filled in once every block's position is known.
  if (Write(output, index.get(), static_cast<int32_t>(indexBytes)) != static_cast<int32_t>(indexBytes))
    return FileError();

  // Every block is compressed on its own (from a reset stream, for zlib), so
  // which worker compresses it does not change a byte of the file. The
  // blocks are copied out (Write), so no batch is held back for the file.
  const BlockCoder coder = CoderFor(level, choice);
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{n} + coder.blocksPerBatch - 1) / coder.blocksPerBatch;
  config.blocksPerBatch = coder.blocksPerBatch;
  config.inputPerBatch = uint64_t{coder.blocksPerBatch} * blockSize;
  config.outputPerBatch = uint64_t{coder.blocksPerBatch} * coder.roomPerBlock * blockSize;
  config.work = coder.work;
  config.level = choice.zso && level == kSmallestCsoLevel ? kLz4Best : level;
  BlockPipeline pipeline;
  switch (StartPipeline(pipeline, config)) {
    case PipelineStart::Started: break;
    case PipelineStart::NoMemory: return ERROR_NO_FREE_STORE;
    case PipelineStart::WorkRefused: JobState.errorMessageId = MSG_ZLIB_ERROR; return RESULT_LIBRARY;
  }

  ImageReader reader{input,
                     static_cast<uint64_t>(size),
                     blockSize,
                     n,
                     coder.blocksPerBatch,
                     choice.zso ? CodecKind::Lz4 : CodecKind::RawDeflate,
                     coder.roomPerBlock * blockSize,
                     0,
                     n,
                     0};
  int32_t result = RESULT_OK;
  uint64_t position = kHeaderSize + indexBytes;
  if (!Pad(output, position, align)) return FileError();
  uint32_t j = 0;
  for (; j < n; ++j) {
    if (CheckStop(window)) {
      result = ERROR_BREAK;
      break;
    }
    if (j % 128 == 0) UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    reader.Fill(pipeline);
    if (j >= reader.failsAt) return reader.error;
    const BlockRecord* block = TakeBlock(pipeline);
    if (block == nullptr) return ERROR_OBJECT_WRONG_TYPE;  // every block before failsAt was added
    if (block->result.status != DecodeStatus::Ok) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RESULT_LIBRARY;
    }
    uint32_t entry = static_cast<uint32_t>(position >> align);
    std::span<const uint8_t> data = BlockBytes(*block);
    uint32_t padding = 0;
    // A block is stored when compression does not beat storing it, which takes
    // a whole block even for a short last block: that one is padded with
    // zeros, so readers that take a stored block whole still find its bytes.
    if (data.size() >= blockSize || block->kind == CodecKind::Stored) {
      data = block->input;
      padding = blockSize - static_cast<uint32_t>(data.size());
      entry |= kStoredFlag;
    }
    index[j] = entry;
    const auto length = static_cast<int32_t>(data.size());
    if (Write(output, data.data(), length) != length || !WriteZeros(output, padding)) return FileError();
    position += data.size() + padding;
    if (!Pad(output, position, align)) return FileError();
    if (!ReleaseBlock(pipeline, *block)) return FileError();
  }

  // The entry after the last block written marks where its data ends; after
  // a stop the entries beyond it stay 0.
  index[j] = static_cast<uint32_t>(position >> align);
  for (uint32_t k = 0; k <= n; ++k) {
    uint8_t le[4];
    PutLe32(le, index[k]);
    std::memcpy(&index[k], le, 4);
  }
  if (!ChangeFilePosition(output, kHeaderSize, OFFSET_BEGINNING)) return FileError();
  if (Write(output, index.get(), static_cast<int32_t>(indexBytes)) != static_cast<int32_t>(indexBytes))
    return FileError();
  UpdateProgress(window, 100, 100);
  return result;
}
