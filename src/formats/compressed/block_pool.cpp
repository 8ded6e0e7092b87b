#include "formats/compressed/block_pool.h"

#include <system_error>

namespace {

void RunBatch(const BlockPoolConfig& config, void* worker, BlockBatch& batch) {
  for (uint32_t i = 0; i < batch.count; ++i) config.transform(worker, batch, i, config.outStride);
}

void WorkerLoop(BlockPool* pool, void* worker) {
  for (;;) {
    BlockBatch* batch;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      pool->workReady.wait(lock, [pool] { return pool->stopping || !pool->queue.empty(); });
      if (pool->queue.empty()) return;  // stopping with nothing left
      batch = pool->queue.front();
      pool->queue.pop_front();
    }
    RunBatch(pool->config, worker, *batch);
    {
      std::lock_guard<std::mutex> lock(pool->mutex);
      batch->done = true;
    }
    pool->workDone.notify_all();
  }
}

}  // namespace

uint32_t WorkerThreads = 0;

uint32_t ThreadsFor(uint64_t blocks, uint32_t blocksPerBatch) {
  uint64_t threads = WorkerThreads == 0 ? DefaultThreadCount() : WorkerThreads;
  uint64_t batches = (blocks + blocksPerBatch - 1) / blocksPerBatch;
  if (threads > batches) threads = batches;
  return threads == 0 ? 1 : static_cast<uint32_t>(threads);
}

uint32_t DefaultThreadCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

bool StartBlockPool(BlockPool& pool, const BlockPoolConfig& config) {
  pool.config = config;
  pool.ring.resize(config.batches);
  const uint32_t k = config.blocksPerBatch;
  for (BlockBatch& b : pool.ring) {
    b.input = AllocArray<uint8_t>(config.inputPerBatch);
    b.output = AllocArray<uint8_t>(uint64_t{k} * config.outStride);
    b.inOffset = AllocArray<uint32_t>(k);
    b.inLength = AllocArray<uint32_t>(k);
    b.outLength = AllocArray<uint32_t>(k);
    b.flags = AllocArray<uint32_t>(k);
    b.status = AllocArray<int32_t>(k);
    if (!b.input || !b.output || !b.inOffset || !b.inLength || !b.outLength || !b.flags || !b.status) return false;
  }
  for (uint32_t t = 0; t < config.threads; ++t) {
    try {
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
  }
  workReady.notify_all();
  for (std::thread& t : threads) t.join();
}

uint32_t PoolThreads(const BlockPool& pool) { return static_cast<uint32_t>(pool.threads.size()); }

BlockBatch* NextFreeBatch(BlockPool& pool) {
  if (pool.submitted - pool.taken >= pool.ring.size()) return nullptr;
  BlockBatch* batch = &pool.ring[pool.submitted % pool.ring.size()];
  batch->count = 0;
  batch->done = false;
  return batch;
}

void SubmitBatch(BlockPool& pool, BlockBatch* batch) {
  ++pool.submitted;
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
  return batch;
}

void ReleaseBatch(BlockPool& pool, BlockBatch*) { ++pool.taken; }
