#include "formats/compressed/cso_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/block_pool.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kStoredFlag = 0x80000000u;

uint64_t RoundUp(uint64_t value, uint8_t align) {
  uint64_t unit = uint64_t{1} << align;
  return (value + unit - 1) & ~(unit - 1);
}

// Writes zero bytes until position is a multiple of 2^align.
bool Pad(FileHandle* output, uint64_t& position, uint8_t align) {
  static const uint8_t zeros[256] = {};
  uint64_t target = RoundUp(position, align);
  while (position < target) {
    int32_t n = static_cast<int32_t>(std::min<uint64_t>(target - position, sizeof zeros));
    if (Write(output, zeros, n) != n) return false;
    position += static_cast<uint64_t>(n);
  }
  return true;
}

// Blocks handed to a worker at a time: large enough that the hand-over
// costs little next to deflating them, small enough to spread a short image
// over every core.
constexpr uint32_t kBlocksPerBatch = 64;

void DeflateOneBlock(void* worker, BlockBatch& batch, uint32_t i, uint32_t outStride) {
  z_stream& z = static_cast<DeflateStream*>(worker)->z;
  deflateReset(&z);
  z.next_in = batch.input.get() + batch.inOffset[i];
  z.avail_in = batch.inLength[i];
  z.next_out = batch.output.get() + uint64_t{i} * outStride;
  z.avail_out = outStride;
  int rc = deflate(&z, Z_FINISH);
  batch.status[i] = rc == Z_OK || rc == Z_STREAM_END ? 0 : 1;
  // A block is stored when deflate does not beat storing it, which takes a
  // whole block (half the output room) even for a short last block: that
  // one is padded with zeros, so readers that take a stored block whole
  // still find its bytes.
  const uint32_t blockSize = outStride / 2;
  const uint32_t length = static_cast<uint32_t>(z.total_out);
  batch.flags[i] = length >= blockSize;
  batch.outLength[i] = batch.flags[i] ? blockSize : length;
}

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

int32_t CompressToCso(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level) {
  return CompressToCsoWithAlign(window, input, output, level, -1);
}

int32_t CompressToCsoWithAlign(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level,
                               int chosenAlign) {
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

  uint8_t header[kHeaderSize] = {'C', 'I', 'S', 'O'};
  PutLe32(header + 4, 0);  // header size
  PutLe64(header + 8, static_cast<uint64_t>(size));
  PutLe32(header + 16, blockSize);
  header[20] = 1;  // version
  header[21] = align;
  if (Write(output, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) return FileError();

  const uint64_t indexBytes = 4 * (uint64_t{n} + 1);
  if (indexBytes > INT32_MAX) return ERROR_NO_FREE_STORE;
  VecPtr<uint32_t> index = AllocArray<uint32_t>(uint64_t{n} + 1, MEMF_SHARED | MEMF_CLEAR);
  if (!index) return ERROR_NO_FREE_STORE;

  // Placeholder index, filled in once every block's position is known.
  if (Write(output, index.get(), static_cast<int32_t>(indexBytes)) != static_cast<int32_t>(indexBytes))
    return FileError();

  // Every block is deflated on its own from a reset stream, so which worker
  // compresses it does not change a byte of the file.
  const uint32_t threads = ThreadsFor(n, kBlocksPerBatch);
  const uint32_t streamCount = threads;
  std::unique_ptr<DeflateStream[]> streams(new DeflateStream[streamCount]);
  std::vector<void*> workers(streamCount);
  for (uint32_t t = 0; t < streamCount; ++t) {
    if (streams[t].Init(level) != Z_OK) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RESULT_LIBRARY;
    }
    workers[t] = &streams[t];
  }
  BlockPoolConfig config;
  config.threads = threads > 1 ? threads : 0;
  config.batches = threads > 1 ? 3 * threads : 1;
  config.blocksPerBatch = kBlocksPerBatch;
  config.inputPerBatch = kBlocksPerBatch * blockSize;
  config.outStride = 2 * blockSize;  // room for any deflate result of one block
  config.transform = DeflateOneBlock;
  config.workers = workers.data();
  BlockPool pool;
  if (!StartBlockPool(pool, config)) return ERROR_NO_FREE_STORE;

  // Reading runs ahead of writing by the batches in flight; a read that
  // fails is reported when the loop reaches the block it could not read.
  uint32_t nextRead = 0;
  uint32_t readFailsAt = n;
  int32_t readError = 0;
  auto fill = [&] {
    while (nextRead < readFailsAt) {
      BlockBatch* batch = NextFreeBatch(pool);
      if (batch == nullptr) return;
      uint32_t count = std::min<uint32_t>(kBlocksPerBatch, n - nextRead);
      // The last batch may end in the image's short tail.
      const uint64_t left = static_cast<uint64_t>(size) - uint64_t{nextRead} * blockSize;
      const int32_t want = static_cast<int32_t>(std::min<uint64_t>(uint64_t{count} * blockSize, left));
      const int32_t got = Read(input, batch->input.get(), want);
      if (got != want) {
        readError = FileError();
        count = got > 0 ? static_cast<uint32_t>(got) / blockSize : 0;
        readFailsAt = nextRead + count;
      }
      if (count == 0) return;
      batch->first = nextRead;
      batch->count = count;
      for (uint32_t i = 0; i < count; ++i) {
        batch->inOffset[i] = i * blockSize;
        batch->inLength[i] = std::min<uint32_t>(blockSize, static_cast<uint32_t>(want) - i * blockSize);
      }
      // A short tail is deflated from its own bytes, and stored padded with
      // zeros to a whole block.
      const uint32_t tail = batch->inLength[count - 1];
      if (tail < blockSize)
        std::memset(batch->input.get() + uint64_t{count - 1} * blockSize + tail, 0, blockSize - tail);
      nextRead += count;
      SubmitBatch(pool, batch);
    }
  };

  int32_t result = RESULT_OK;
  uint64_t position = kHeaderSize + indexBytes;
  if (!Pad(output, position, align)) return FileError();
  BlockBatch* batch = nullptr;
  uint32_t j = 0;
  for (; j < n; ++j) {
    if (CheckStop(window)) {
      result = ERROR_BREAK;
      break;
    }
    if (j % 128 == 0) UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    if (batch == nullptr || j >= batch->first + batch->count) {
      if (batch != nullptr) ReleaseBatch(pool, batch);
      fill();
      if (j >= readFailsAt) return readError;
      batch = TakeBatch(pool);
    }
    const uint32_t i = j - batch->first;
    if (batch->status[i] != 0) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RESULT_LIBRARY;
    }
    uint32_t entry = static_cast<uint32_t>(position >> align);
    uint32_t length = batch->outLength[i];
    const uint8_t* data = batch->output.get() + uint64_t{i} * config.outStride;
    if (batch->flags[i] != 0) {  // deflate did not help: store the block
      data = batch->input.get() + batch->inOffset[i];
      entry |= kStoredFlag;
    }
    index[j] = entry;
    if (Write(output, data, static_cast<int32_t>(length)) != static_cast<int32_t>(length)) return FileError();
    position += length;
    if (!Pad(output, position, align)) return FileError();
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
