// Ordered parallel block work: the caller fills batches of blocks in order,
// worker threads transform them (deflate or inflate, each block on its own),
// and the caller takes the batches back in the order it submitted them. File
// I/O, progress and stop polling stay on the caller's thread; workers only
// touch the batch they hold and their own stream.
//
// With zero threads the transform runs inside SubmitBatch on the caller's
// thread, so the single-threaded path is the same code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "engine/shell.h"
#include "formats/compressed/zlib_helpers.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"
#include "platform/exec.h"

struct BlockBatch {
  uint32_t count = 0;  // blocks filled in
  uint32_t first = 0;  // number of the batch's first block
  // The input bytes, followed in the same allocation by the per-block
  // tables below, so a batch costs two allocations.
  VecPtr<uint8_t> input;
  VecPtr<uint8_t> output;
  // Per block: where its input starts in `input` and how long it is, what
  // the transform produced, a flag word the format defines, and its result
  // (0 or a handler result number).
  uint32_t* inOffset = nullptr;
  uint32_t* inLength = nullptr;
  uint32_t* outLength = nullptr;
  uint32_t* flags = nullptr;
  int32_t* status = nullptr;
  // Set by the caller when no block of the batch needs the transform (all
  // stored, say): the batch is done once submitted, and no worker wakes.
  bool nothingToDo = false;
  bool done = false;
};

// Transforms block i of batch into batch.output + i * outStride, using the
// worker's own state. Sets outLength[i] and status[i].
using BlockTransform = void (*)(void* worker, BlockBatch& batch, uint32_t i, uint32_t outStride);

struct BlockPoolConfig {
  uint32_t threads = 0;         // worker threads; 0 runs every transform on the caller
  uint32_t batches = 1;         // batches in flight: bounds the memory in use
  uint32_t blocksPerBatch = 1;
  uint64_t inputPerBatch = 0;   // bytes of input buffer per batch
  uint32_t outStride = 0;       // bytes of output room per block
  BlockTransform transform = nullptr;
  void* const* workers = nullptr;  // one state per thread (one when threads is 0)
};

struct BlockPool {
  BlockPoolConfig config;
  std::vector<BlockBatch> ring;
  uint64_t submitted = 0;
  uint64_t taken = 0;     // handed back to the caller by TakeBatch
  uint64_t released = 0;  // given back by ReleaseBatch, free to fill again

  std::mutex mutex;
  std::condition_variable workReady;
  std::condition_variable workDone;
  std::deque<BlockBatch*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // Drops the batches no worker has started (the caller is leaving early,
  // after a stop or an error) and waits for the ones in hand.
  ~BlockPool();
};

// Allocates every batch and starts the workers; false when memory ran out
// (nothing is left running then). Each batch takes two allocations: its
// input (with the tables) and its output. Fewer threads than asked may
// start when the system refuses more; at least the caller's thread always
// works.
bool StartBlockPool(BlockPool& pool, const BlockPoolConfig& config);
// The batch to fill next, or null when every batch is in flight (take one
// back first).
BlockBatch* NextFreeBatch(BlockPool& pool);
void SubmitBatch(BlockPool& pool, BlockBatch* batch);
// The oldest submitted batch, once its transforms are done; null when none is
// in flight. Hand it back with ReleaseBatch after use.
BlockBatch* TakeBatch(BlockPool& pool);
void ReleaseBatch(BlockPool& pool, BlockBatch* batch);
// Threads actually running.
uint32_t PoolThreads(const BlockPool& pool);

// For readers that write their batches' bytes to output by reference: sends
// the bytes of batch (the last one taken, fully written) to the file system
// and releases every batch whose bytes are out. With more than one batch in
// the pool the bytes go out in the background while the caller goes on,
// and up to kBackgroundRuns batches stay held until their bytes are out:
// such a pool needs that many batches on top of those for the workers.
// False on a write failure (IoErr tells why).
bool FinishWrittenBatch(BlockPool& pool, BlockBatch* batch, FileHandle* output);

// A block flag: the block is written from its input bytes (stored), not
// from what its transform produced.
constexpr uint32_t kWrittenFromInput = 1;

// Records in batch a block whose `length` input bytes were just read at
// offset `used` of its input, and moves `used` past them.
inline void AppendBlock(BlockBatch& batch, uint64_t& used, uint32_t length, uint32_t outLength, bool fromInput) {
  const uint32_t k = batch.count++;
  batch.inOffset[k] = static_cast<uint32_t>(used);
  batch.inLength[k] = length;
  batch.outLength[k] = outLength;
  batch.flags[k] = fromInput ? kWrittenFromInput : 0;
  batch.status[k] = 0;
  if (!fromInput) batch.nothingToDo = false;
  used += length;
}

// The readers' common filling loop: fills and submits batches of up to
// perBatch blocks until every batch is in flight or reading ends.
// reader.ReadNext(batch, used) appends block reader.next (and advances it)
// or returns false with reader.failsAt and reader.error set.
template <typename Reader>
void FillBatches(BlockPool& pool, Reader& reader, uint32_t perBatch) {
  while (reader.next < reader.failsAt) {
    BlockBatch* batch = NextFreeBatch(pool);
    if (batch == nullptr) return;
    batch->first = reader.next;
    batch->nothingToDo = true;  // until a block needs its transform
    uint64_t used = 0;
    while (batch->count < perBatch && reader.next < reader.failsAt && reader.ReadNext(*batch, used)) {
    }
    if (batch->count == 0) return;
    SubmitBatch(pool, batch);
  }
}

// The readers' common loop: writes the n blocks that `reader` feeds into the
// pool, in order, on the caller's thread. Before each block it polls
// CheckStop and moves the gauge; at a batch's end it lets the written batch
// go and has the reader fill more (reader.Fill(pool), with reader.failsAt the
// block it could not read and reader.error why). A block whose flag is
// kWrittenFromInput is written from its input bytes, any other from its
// output; one whose transform failed ends the run with transformFailure and
// message 206. No more than imageBytes bytes go out in all: a format whose
// last block was padded to a whole block declares the image's true size,
// and the padding past it is dropped.
template <typename Reader>
int32_t WriteBlocksInOrder(MainWindow* window, FileHandle* output, BlockPool& pool, Reader& reader, uint32_t n,
                           int32_t transformFailure, uint64_t imageBytes = UINT64_MAX) {
  BlockBatch* batch = nullptr;
  uint64_t written = 0;
  for (uint32_t j = 0; j < n; ++j) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    if (batch == nullptr || j >= batch->first + batch->count) {
      // The batch's bytes were written by reference: they must be out
      // before the batch is filled again.
      if (batch != nullptr && !FinishWrittenBatch(pool, batch, output)) return FileError();
      reader.Fill(pool);
      if (j >= reader.failsAt) return reader.error;
      batch = TakeBatch(pool);
    }
    const uint32_t i = j - batch->first;
    if (batch->status[i] != 0) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return transformFailure;
    }
    const uint8_t* data = batch->flags[i] == kWrittenFromInput
                              ? batch->input.get() + batch->inOffset[i]
                              : batch->output.get() + uint64_t{i} * pool.config.outStride;
    const uint64_t room = imageBytes - written;
    const int32_t length = static_cast<int32_t>(batch->outLength[i] < room ? batch->outLength[i] : room);
    if (WriteByReference(output, data, length) != length) return FileError();
    written += static_cast<uint64_t>(length);
  }
  UpdateProgress(window, 100, 100);
  return Flush(output) ? RESULT_OK : FileError();
}

// One inflate stream per worker, made up front, and the states handed to the
// pool (BlockPoolConfig::workers).
struct InflateWorkers {
  std::unique_ptr<InflateStream[]> streams;
  std::vector<void*> states;
  // False, with message 206 set, when a stream cannot be made.
  bool Start(uint32_t threads, int windowBits);
};

// The transform of the readers whose blocks are each one whole stream:
// inflates block i with the worker's InflateStream, reset for it, into the
// block's room; it must end there. A block flagged kWrittenFromInput needs
// nothing.
void InflateBlockOfBatch(void* worker, BlockBatch& batch, uint32_t i, uint32_t outStride);

// The job's thread count (JobState.options.threads, 0 for
// DefaultThreadCount()) resolved, and capped at what `blocks` blocks can keep
// busy.
uint32_t ThreadsFor(uint64_t blocks, uint32_t blocksPerBatch);
