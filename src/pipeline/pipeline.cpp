/*
 * Moves blocks through a ring of batches whose slots are chosen by counters taken modulo the ring
 * size: opened runs ahead, finished follows, and released trails to say which slots may be filled
 * again. A batch is filled by AddBlock, handed over by Submit, worked on by a worker or the
 * caller, optionally seen by the in-order pass, then drained by TakeBlock and ReleaseBlock.
 * Workers may finish batches in a different order, but the caller waits on the oldest one, so
 * blocks come back in the order added. The counters belong to the caller's thread; done, passed,
 * the queue and stopping are shared through the mutex.
 */
#include "pipeline/pipeline.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "platform/dos.h"

namespace {

bool HasWork(const PipelineBatch& batch) {
  for (uint32_t i = 0; i < batch.count; ++i)
    if (batch.blocks[i].kind != CodecKind::Stored) return true;
  return false;
}

// Results are written without the lock, as one thread at a time holds a batch. Setting done under
// the mutex afterwards is what makes them visible to the caller and the pass.
void RunBatch(const BlockWork& work, WorkerState& state, PipelineBatch& batch) {
  for (uint32_t i = 0; i < batch.count; ++i) {
    BlockRecord& block = batch.blocks[i];
    if (block.kind != CodecKind::Stored) block.result = work.run(state, block, block.input, block.output);
  }
}

// True while other threads than the caller's look at the batches: their
// flags are then read and written under the mutex.
bool Shared(const BlockPipeline& pipeline) { return !pipeline.threads.empty() || pipeline.passThread.joinable(); }

void RunPass(const PipelineConfig& config, const PipelineBatch& batch) {
  for (uint32_t i = 0; i < batch.count; ++i) config.inOrder(config.inOrderState, batch.blocks[i]);
}

// The in-order pass on its own thread: each batch once its work is done, in
// the order the batches were opened.
void PassLoop(BlockPipeline* pipeline) {
  std::unique_lock<std::mutex> lock(pipeline->mutex);
  for (;;) {
    PipelineBatch& batch = pipeline->ring[pipeline->passedCount % pipeline->ring.size()];
    // The test of passed matters once the ring wraps: a slot not yet opened again still has done
    // set from its last round, and would otherwise be passed twice.
    pipeline->workDone.wait(lock, [&] { return pipeline->stopping || (batch.done && !batch.passed); });
    if (pipeline->stopping) return;
    // The pass runs unlocked, so workers can still report and the caller can still add. The batch
    // cannot be reused meanwhile, because TakeBlock waits for passed before handing out its
    // blocks.
    lock.unlock();
    RunPass(pipeline->config, batch);
    lock.lock();
    batch.passed = true;
    ++pipeline->passedCount;
    pipeline->workDone.notify_all();
  }
}

void WorkerLoop(BlockPipeline* pipeline, WorkerState* state) {
  for (;;) {
    PipelineBatch* batch;
    {
      std::unique_lock<std::mutex> lock(pipeline->mutex);
      pipeline->workReady.wait(lock, [pipeline] { return pipeline->stopping || !pipeline->queue.empty(); });
      if (pipeline->queue.empty()) return;  // stopping with nothing left
      batch = pipeline->queue.front();
      pipeline->queue.pop_front();
    }
    RunBatch(*pipeline->config.work, *state, *batch);
    {
      std::lock_guard<std::mutex> lock(pipeline->mutex);
      batch->done = true;
    }
    pipeline->workDone.notify_all();
  }
}

// The batch blocks are added to, or null when the newest was handed over.
PipelineBatch* OpenBatch(BlockPipeline& pipeline) {
  if (pipeline.opened == 0) return nullptr;
  PipelineBatch& newest = pipeline.ring[(pipeline.opened - 1) % pipeline.ring.size()];
  return newest.submitted ? nullptr : &newest;
}

// Wakes everyone, because the pass thread and the caller wait on the same condition for different
// things; waking just one could pick the wrong one.
void MarkDone(BlockPipeline& pipeline, PipelineBatch& batch) {
  if (!Shared(pipeline)) {
    batch.done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pipeline.mutex);
    batch.done = true;
  }
  pipeline.workDone.notify_all();
}

void Submit(BlockPipeline& pipeline, PipelineBatch& batch) {
  batch.submitted = true;
  // A batch of Stored blocks alone is done at once and may overtake earlier batches still queued.
  // Order holds because the pass and TakeBlock each wait for one particular batch.
  if (!HasWork(batch)) {
    MarkDone(pipeline, batch);  // no worker ever sees this batch
    return;
  }
  if (pipeline.threads.empty()) {
    RunBatch(*pipeline.config.work, pipeline.states[0], batch);
    MarkDone(pipeline, batch);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pipeline.mutex);
    pipeline.queue.push_back(&batch);
  }
  pipeline.workReady.notify_one();
}

// Workers and batches under the memory policy (see kPipelineMemory).
struct RingSize {
  uint32_t workers;
  uint32_t batches;
};

// Zero workers in the result means the caller does the work. For example, with no output, 16
// threads, plenty of work and batches of 4 MiB, 24 batches fit: 16 workers run with min(32, 24) =
// 24 batches. At 50 MiB a batch only one fits, so the answer is no workers and one batch.
RingSize SizeRing(const PipelineConfig& config) {
  uint64_t workers = config.threads == 0 ? DefaultThreadCount() : config.threads;
  workers = std::min(workers, config.batchesOfWork);
  const uint64_t held = config.output != nullptr ? kBackgroundRuns : 0;
  const uint64_t batchBytes =
      config.inputPerBatch + config.outputPerBatch + uint64_t{config.blocksPerBatch} * sizeof(BlockRecord);
  if (workers <= 1) {
    // The caller's thread works alone, beside the background writer and
    // the pass when their batches are small enough (kOneThreadMemory).
    const uint64_t batches = 1 + (config.inOrder != nullptr ? 1 : 0) + held;
    if (config.batchesOfWork <= 1 || batches * batchBytes > kOneThreadMemory) return {0, 1};
    return {0, static_cast<uint32_t>(batches)};
  }
  const uint64_t fit = kPipelineMemory / std::max<uint64_t>(batchBytes, 1);
  // Guarantees that fit - held - 1 below is at least 1, so the subtraction cannot wrap and one
  // worker is always left.
  if (fit < held + 2) return {0, 1};
  workers = std::min(workers, fit - held - 1);
  return {static_cast<uint32_t>(workers), static_cast<uint32_t>(std::min(2 * workers + held, fit))};
}

}  // namespace

uint32_t DefaultThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

PipelineStart StartPipeline(BlockPipeline& pipeline, const PipelineConfig& config) {
  pipeline.config = config;
  const RingSize size = SizeRing(config);
  pipeline.ring.resize(size.batches);
  for (PipelineBatch& batch : pipeline.ring) {
    if (config.inputPerBatch > 0) {
      batch.input = AllocArray<uint8_t>(config.inputPerBatch);
      if (!batch.input) return PipelineStart::NoMemory;
    }
    if (config.outputPerBatch > 0) {
      batch.output = AllocArray<uint8_t>(config.outputPerBatch);
      if (!batch.output) return PipelineStart::NoMemory;
    }
    batch.blocks = AllocArray<BlockRecord>(config.blocksPerBatch);
    if (!batch.blocks) return PipelineStart::NoMemory;
  }
  // One state is made even without workers, since Submit then runs the work with states[0]. The
  // vector must not be resized later: each worker keeps a pointer to its element.
  pipeline.states.resize(std::max<uint32_t>(size.workers, 1));
  for (WorkerState& state : pipeline.states) state.context = config.context;
  if (config.work->start != nullptr) {
    for (WorkerState& state : pipeline.states) {
      const PipelineStart started = config.work->start(state, config.level);
      if (started != PipelineStart::Started) return started;
    }
  }
  // Threads start only after every allocation and state has succeeded, so the early returns above
  // leave nothing running. If no thread can be started, Submit falls back to the caller.
  for (uint32_t t = 0; t < size.workers; ++t) {
    try {
      pipeline.threads.emplace_back(WorkerLoop, &pipeline, &pipeline.states[t]);
    } catch (const std::system_error&) {
      break;  // run with the threads we have
    }
  }
  // The pass needs a batch of its own to run beside the caller.
  if (config.inOrder != nullptr && pipeline.ring.size() > 1) {
    try {
      pipeline.passThread = std::thread(PassLoop, &pipeline);
    } catch (const std::system_error&) {
      // the caller runs the pass itself
    }
  }
  return PipelineStart::Started;
}

BlockPipeline::~BlockPipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    // A worker returns only when it finds the queue empty, so clearing it here makes each stop
    // after the batch in hand.
    queue.clear();
  }
  workReady.notify_all();
  workDone.notify_all();
  for (std::thread& t : threads) t.join();
  if (passThread.joinable()) passThread.join();
  // Comes after the joins and before the members are destroyed, while the batch memory that
  // written bytes refer to still exists.
  if (config.output != nullptr) FlushKeepingFailure(config.output);
}

uint32_t PipelineWorkers(const BlockPipeline& pipeline) { return static_cast<uint32_t>(pipeline.threads.size()); }

BlockRecord* AddBlock(BlockPipeline& pipeline, const BlockRecord& block) {
  const PipelineConfig& config = pipeline.config;
  // A Stored block takes no output room, so its outputSize may exceed what a batch holds.
  const uint64_t room = block.kind == CodecKind::Stored ? 0 : block.outputSize;
  if (block.inputLength > config.inputPerBatch || room > config.outputPerBatch || config.blocksPerBatch == 0)
    return nullptr;
  PipelineBatch* batch = OpenBatch(pipeline);
  if (batch != nullptr &&
      (batch->count == config.blocksPerBatch || batch->inputUsed + block.inputLength > config.inputPerBatch ||
       batch->outputUsed + room > config.outputPerBatch)) {
    Submit(pipeline, *batch);
    batch = nullptr;
  }
  if (batch == nullptr) {
    // Batches in flight are those opened and not released. With a ring of 4, opened at 6 and
    // released at 2, the slot 6 % 4 = 2 still belongs to batch 2, so the caller has to take and
    // release blocks first.
    if (pipeline.opened - pipeline.released >= pipeline.ring.size()) return nullptr;
    batch = &pipeline.ring[pipeline.opened % pipeline.ring.size()];
    ++pipeline.opened;
    batch->count = 0;
    batch->taken = 0;
    batch->inputUsed = 0;
    batch->outputUsed = 0;
    batch->submitted = false;
    std::unique_lock<std::mutex> lock;
    // The pass thread may be testing these two flags of this very slot, so both are cleared in one
    // locked step.
    if (Shared(pipeline)) lock = std::unique_lock<std::mutex>(pipeline.mutex);
    batch->done = false;
    batch->passed = false;
  }
  BlockRecord* record = std::construct_at(&batch->blocks[batch->count], block);
  record->input = {batch->input.get() + batch->inputUsed, block.inputLength};
  record->output = {batch->output.get() + batch->outputUsed, static_cast<size_t>(room)};
  // A stored block's bytes are its input, cut to the room it may fill.
  record->result = {block.kind == CodecKind::Stored ? std::min(block.inputLength, block.outputSize) : 0,
                    DecodeStatus::Ok};
  ++batch->count;
  batch->inputUsed += block.inputLength;
  batch->outputUsed += room;
  return record;
}

// Reaches no further back than the open batch. A batch emptied this way stays open, and the next
// AddBlock fills it from the start.
void DropLastBlocks(BlockPipeline& pipeline, uint32_t count) {
  PipelineBatch* batch = OpenBatch(pipeline);
  if (batch == nullptr) return;
  for (; count > 0 && batch->count > 0; --count) {
    const BlockRecord& last = batch->blocks[--batch->count];
    batch->inputUsed -= last.input.size();
    batch->outputUsed -= last.output.size();
  }
}

void SubmitBlocks(BlockPipeline& pipeline) {
  PipelineBatch* batch = OpenBatch(pipeline);
  if (batch != nullptr && batch->count > 0) Submit(pipeline, *batch);
}

const BlockRecord* TakeBlock(BlockPipeline& pipeline) {
  if (pipeline.finished == pipeline.opened) return nullptr;
  PipelineBatch& batch = pipeline.ring[pipeline.finished % pipeline.ring.size()];
  if (!batch.submitted) {
    // An open batch with no blocks is not handed over, so later blocks can still go into it.
    if (batch.count == 0) return nullptr;
    Submit(pipeline, batch);
  }
  if (batch.taken == batch.count) return nullptr;
  if (pipeline.passThread.joinable()) {
    std::unique_lock<std::mutex> lock(pipeline.mutex);
    pipeline.workDone.wait(lock, [&batch] { return batch.passed; });
  } else {
    if (!pipeline.threads.empty()) {
      std::unique_lock<std::mutex> lock(pipeline.mutex);
      pipeline.workDone.wait(lock, [&batch] { return batch.done; });
    }
    // Without a pass thread the caller runs the pass over the whole batch before its first block
    // is handed out; taken being 0 makes that happen once per batch.
    if (batch.taken == 0 && pipeline.config.inOrder != nullptr) RunPass(pipeline.config, batch);
  }
  return &batch.blocks[batch.taken++];
}

bool ReleaseBlock(BlockPipeline& pipeline, const BlockRecord& block) {
  // The batch is found from finished, not from the block, so blocks must be released in the order
  // they were taken.
  PipelineBatch& batch = pipeline.ring[pipeline.finished % pipeline.ring.size()];
  // Only the last block of its batch lets the batch go.
  if (&block != &batch.blocks[batch.count - 1] || batch.taken != batch.count) return true;
  ++pipeline.finished;
  FileHandle* output = pipeline.config.output;
  if (output == nullptr) {  // the caller copied the bytes out
    pipeline.released = pipeline.finished;
    return true;
  }
  if (pipeline.ring.size() == 1) {  // no room to hold a batch back
    // On failure released stays put, so the slot is not filled again over bytes that may not have
    // been written.
    if (!Flush(output)) return false;
    pipeline.released = pipeline.finished;
    return true;
  }
  // Returns once the bytes of all but the last kBackgroundRuns batches are
  // out; those older batches may be filled again.
  if (!FlushInBackground(output)) return false;
  while (pipeline.finished - pipeline.released > kBackgroundRuns) ++pipeline.released;
  return true;
}
