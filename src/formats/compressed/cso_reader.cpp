#include "formats/compressed/cso_reader.h"

#include <algorithm>
#include <climits>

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

constexpr int32_t kHeaderSize = 24;
constexpr uint8_t kMagic[4] = {'C', 'I', 'S', 'O'};
constexpr uint32_t kStoredFlag = 0x80000000u;
constexpr uint32_t kPositionMask = 0x7FFFFFFFu;
// A 31-bit entry shifted further than this is no longer a signed 64-bit
// file position.
constexpr uint8_t kMaxAlign = 32;

struct CsoHeader {
  uint64_t totalBytes;
  uint32_t blockSize;
  uint8_t align;
};

// The header size and version fields are not looked at: files in the wild
// disagree about them, and the index sits at 24 regardless.
bool ParseHeader(const uint8_t* raw, CsoHeader& header) {
  for (int i = 0; i < 4; ++i)
    if (raw[i] != kMagic[i]) return false;
  header.totalBytes = Le64(raw + 8);
  header.blockSize = Le32(raw + 16);
  header.align = raw[21];
  return header.blockSize != 0 && header.totalBytes != 0;
}

// The index arrives little-endian; convert it in place.
void IndexToHostOrder(uint32_t* index, uint64_t entries) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(index);
  for (uint64_t i = 0; i < entries; ++i) index[i] = Le32(bytes + 4 * i);
}

// Output bytes a batch of blocks holds: enough that handing a batch to a
// worker costs little next to inflating it (64 blocks of 2048 bytes).
constexpr uint32_t kBatchOutputBytes = 128 * 1024;
// Larger blocks are read one at a time on the caller's thread, as a pool of
// them would take many times the memory a single block needs.
constexpr uint32_t kMaxPooledBlockSize = 256 * 1024;

// The reading side of a conversion: fills batches with the data of the
// blocks in order, running ahead of the writing loop by the batches in
// flight. A block that cannot be located or read ends the reading; its
// result waits until the loop reaches that block.
struct BlockReader {
  FileHandle* input;
  const uint32_t* index;
  uint8_t align;
  uint32_t blockSize;
  uint32_t blocksPerBatch;
  uint32_t next;     // the next block to read
  uint32_t failsAt;  // the block that could not be read (n when none)
  int32_t error;     // and why

  // Appends block `next` to batch; false (with failsAt and error set) when
  // it cannot be read.
  bool ReadNext(BlockBatch& batch, uint64_t& used) {
    CsoBlockSpan span{};
    int32_t rc = ERROR_OBJECT_WRONG_TYPE;
    if (LocateCsoBlock(index, next, align, blockSize, &span)) {
      const int32_t length = static_cast<int32_t>(span.length);
      uint8_t* dest = batch.input.get() + used;
      if (ChangeFilePosition(input, static_cast<int64_t>(span.position), OFFSET_BEGINNING) &&
          Read(input, dest, length) == length) {
        AppendBlock(batch, used, span.length, blockSize /* a stored block's length */, span.stored);
        ++next;
        return true;
      }
      rc = FileError();
    }
    failsAt = next;
    error = rc;
    return false;
  }

  void Fill(BlockPool& pool) { FillBatches(pool, *this, blocksPerBatch); }
};

}  // namespace

bool LocateCsoBlock(const uint32_t* index, uint32_t i, uint8_t align, uint32_t blockSize, CsoBlockSpan* span) {
  if (align > kMaxAlign) return false;
  const uint32_t entry = index[i];
  const uint64_t start = entry & kPositionMask;
  span->position = start << align;
  span->stored = (entry & kStoredFlag) != 0;
  if (span->stored) {
    // One read carries the block.
    if (blockSize > INT32_MAX) return false;
    span->length = blockSize;
    return true;
  }
  const uint64_t end = index[i + 1] & kPositionMask;
  if (end < start) return false;
  const uint64_t length = (end - start) << align;
  if (length > 2 * uint64_t{blockSize} || length > INT32_MAX) return false;
  span->length = static_cast<uint32_t>(length);
  return true;
}

int32_t ConvertCso(MainWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  uint8_t raw[kHeaderSize];
  if (Read(input, raw, kHeaderSize) != kHeaderSize) return FileError();
  CsoHeader header{};
  if (!ParseHeader(raw, header)) return ERROR_OBJECT_WRONG_TYPE;

  const uint32_t blockSize = header.blockSize;
  const uint32_t n = static_cast<uint32_t>(header.totalBytes / blockSize);
  const uint64_t entries = uint64_t{n} + 1;
  // The index is read with one read, which carries at most INT32_MAX bytes.
  if (4 * entries > INT32_MAX) return ERROR_OBJECT_WRONG_TYPE;
  const int32_t indexBytes = static_cast<int32_t>(4 * entries);
  // Nothing is allocated for what the file cannot hold: its index must lie
  // inside it (a shorter file fails the index read anyway), and no block can
  // inflate to more than deflate's 1032:1 of the whole file.
  const int64_t fileSize = GetFileSize(input);
  if (fileSize < 0) return FileError();
  if (kHeaderSize + 4 * entries > static_cast<uint64_t>(fileSize)) return ERROR_OBJECT_WRONG_TYPE;
  if (blockSize > static_cast<uint64_t>(fileSize) * 1032) return ERROR_OBJECT_WRONG_TYPE;

  VecPtr<uint32_t> index = AllocArray<uint32_t>(entries);
  if (!index) return ERROR_NO_FREE_STORE;
  if (Read(input, index.get(), indexBytes) != indexBytes) return FileError();
  IndexToHostOrder(index.get(), entries);

  // Every block is inflated on its own from a reset stream, so which worker
  // takes it does not change a byte of the output.
  const uint32_t perBatch = std::max<uint32_t>(1, kBatchOutputBytes / blockSize);
  const uint32_t threads = blockSize <= kMaxPooledBlockSize ? ThreadsFor(n, perBatch) : 1;
  InflateWorkers workers;
  if (!workers.Start(threads, -15)) return RESULT_LIBRARY;
  BlockPoolConfig config;
  config.threads = threads > 1 ? threads : 0;
  // Three batches per worker keep them busy; a few more are held while
  // their bytes go out.
  config.batches = threads > 1 ? 3 * threads + kBackgroundRuns : 1;
  config.blocksPerBatch = perBatch;
  // Twice the block size per block: room for any deflated block, which is
  // stored instead once deflate stops shrinking it.
  config.inputPerBatch = uint64_t{perBatch} * 2 * blockSize;
  config.outStride = blockSize;
  config.transform = InflateBlockOfBatch;  // stored blocks need nothing
  config.workers = workers.states.data();
  BlockPool pool;
  if (!StartBlockPool(pool, config)) return ERROR_NO_FREE_STORE;
  const FlushOnExit flushWritten{output};  // before the batches' memory goes

  BlockReader reader{input, index.get(), header.align, blockSize, perBatch, 0, n, RESULT_OK};
  return WriteBlocksInOrder(window, output, pool, reader, n, ERROR_OBJECT_WRONG_TYPE);
}
