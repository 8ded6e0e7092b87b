/*
 * Moves batches of blocks around a fixed ring: the caller fills and submits them in order, workers
 * transform them in whatever order they finish, and the caller takes them back in ring order. The
 * counters satisfy released <= taken <= submitted, and the slot is the counter modulo the ring's
 * size. Workers never touch the counters, so those need no lock; the mutex guards the queue, the
 * stopping flag and the done flag of queued batches.
 */
#include "formats/compressed/block_pool.h"

#include <system_error>

namespace {

// inOffset, inLength, outLength, flags and status: one word each per block.
constexpr uint64_t kTablesPerBlock = 5;

void RunBatch(const BlockPoolConfig& config, void* worker, BlockBatch& batch) {
  for (uint32_t i = 0; i < batch.count; ++i) config.transform(worker, batch, i, config.outStride);
}

void WorkerLoop(BlockPool* pool, void* worker) {
  for (;;) {
    BlockBatch* batch;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->workReady.wait(lock, [pool] { return pool->stopping || !pool->queue.empty(); });
      // The wait ends with an empty queue only when stopping is set. Queued work is otherwise
      // taken first, even while stopping.
      if (pool->queue.empty()) return;  // stopping with nothing left
      batch = pool->queue.front();
      pool->queue.pop_front();
    }
    RunBatch(pool->config, worker, *batch);
    {
      // Setting done under the mutex keeps TakeBatch from missing the wakeup between its test and
      // its sleep, and makes the worker's writes to the batch visible to the caller.
      std::lock_guard<std::mutex> lock(pool->mutex);
      batch->done = true;
    }
    pool->workDone.notify_all();
  }
}

}  // namespace

bool InflateWorkers::Start(uint32_t threads, int windowBits) {
  streams.reset(new InflateStream[threads]);
  states.assign(threads, nullptr);
  for (uint32_t t = 0; t < threads; ++t) {
    if (streams[t].Init(windowBits) != Z_OK) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return false;
    }
    states[t] = &streams[t];
  }
  return true;
}

void InflateBlockOfBatch(void* worker, BlockBatch& batch, uint32_t i, uint32_t outStride) {
  // The length and the zero status that AppendBlock recorded stand for such a block.
  if (batch.flags[i] == kWrittenFromInput) return;
  uint32_t produced = outStride;
  if (!InflateWholeBlock(&static_cast<InflateStream*>(worker)->z, batch.output.get() + uint64_t{i} * outStride,
                         &produced, batch.input.get() + batch.inOffset[i], batch.inLength[i]))
    batch.status[i] = 1;
  batch.outLength[i] = produced;
}

uint32_t ThreadsFor(uint64_t blocks, uint32_t blocksPerBatch) {
  uint64_t threads = JobState.options.threads == 0 ? DefaultThreadCount() : JobState.options.threads;
  // 1000 blocks at 64 a batch make 16 batches, so 32 threads are cut to 16. No blocks give no
  // batches, and the result is still 1.
  uint64_t batches = (blocks + blocksPerBatch - 1) / blocksPerBatch;
  if (threads > batches) threads = batches;
  return threads == 0 ? 1 : static_cast<uint32_t>(threads);
}

bool StartBlockPool(BlockPool& pool, const BlockPoolConfig& config) {
  pool.config = config;
  pool.ring.resize(config.batches);
  const uint32_t k = config.blocksPerBatch;
  // The tables start on an 8-byte boundary after the input bytes.
  if (config.inputPerBatch > UINT64_MAX - 8 - kTablesPerBlock * uint64_t{k} * 4) return false;
  // With 1001 input bytes the tables start at 1008; for 64 blocks each table takes 256 bytes, so
  // inLength begins at 1264.
  const uint64_t tables = (config.inputPerBatch + 7) & ~uint64_t{7};
  for (BlockBatch& b : pool.ring) {
    b.input = AllocArray<uint8_t>(tables + kTablesPerBlock * uint64_t{k} * 4);
    if (!b.input) return false;
    b.output = AllocArray<uint8_t>(uint64_t{k} * config.outStride);
    if (!b.output) return false;
    auto* table = reinterpret_cast<uint32_t*>(b.input.get() + tables);
    b.inOffset = table;
    b.inLength = table + k;
    b.outLength = table + 2 * uint64_t{k};
    b.flags = table + 3 * uint64_t{k};
    b.status = reinterpret_cast<int32_t*>(table + 4 * uint64_t{k});
  }
  for (uint32_t t = 0; t < config.threads; ++t) {
    try {
      // Threads keep the pool's address and their worker state, so the states must outlive the
      // pool. The ring is complete by now and must not be resized, as the queue holds pointers
      // into it.
      pool.threads.emplace_back(WorkerLoop, &pool, config.workers[t]);
    } catch (const std::system_error&) {
      break;  // run with the threads we have
    }
  }
  return true;
}

BlockPool::~BlockPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    // Without this the workers would go through all queued batches before they end, since they
    // leave only on an empty queue.
    queue.clear();
  }
  workReady.notify_all();
  for (std::thread& t : threads) t.join();
}

uint32_t PoolThreads(const BlockPool& pool) { return static_cast<uint32_t>(pool.threads.size()); }

BlockBatch* NextFreeBatch(BlockPool& pool) {
  // In a ring of 4, 6 submitted and 2 released is full; once a third is released, slot 6 % 4 = 2
  // is handed out. The counter moves only in SubmitBatch, so asking twice gives the same batch,
  // cleared again.
  if (pool.submitted - pool.released >= pool.ring.size()) return nullptr;
  BlockBatch* batch = &pool.ring[pool.submitted % pool.ring.size()];
  batch->count = 0;
  batch->nothingToDo = false;
  batch->done = false;
  return batch;
}

void SubmitBatch(BlockPool& pool, BlockBatch* batch) {
  ++pool.submitted;
  if (batch->nothingToDo) {
    batch->done = true;  // no worker ever sees this batch
    return;
  }
  // This also covers a pool for which no thread could be started, so workers[0] must exist even
  // when threads is 0.
  if (pool.threads.empty()) {
    RunBatch(pool.config, pool.config.workers[0], *batch);
    batch->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.queue.push_back(batch);
  }
  pool.workReady.notify_one();
}

BlockBatch* TakeBatch(BlockPool& pool) {
  if (pool.taken == pool.submitted) return nullptr;
  BlockBatch* batch = &pool.ring[pool.taken % pool.ring.size()];
  if (!pool.threads.empty()) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.workDone.wait(lock, [batch] { return batch->done; });
  }
  ++pool.taken;
  return batch;
}

// Release goes by count: the oldest held slot becomes free, whichever batch is passed.
// FinishWrittenBatch relies on this when it frees older batches while naming the latest.
void ReleaseBatch(BlockPool& pool, BlockBatch*) { ++pool.released; }

bool FinishWrittenBatch(BlockPool& pool, BlockBatch* batch, FileHandle* output) {
  if (pool.ring.size() == 1) {  // no room to hold a batch back
    if (!Flush(output)) return false;
    ReleaseBatch(pool, batch);
    return true;
  }
  // Returns once the bytes of all but the last kBackgroundRuns batches are
  // out; those older batches may be filled again.
  if (!FlushInBackground(output)) return false;
  while (pool.taken - pool.released > kBackgroundRuns) ReleaseBatch(pool, batch);
  return true;
}
