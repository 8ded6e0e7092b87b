#include "pipeline/block_view.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/results.h"
#include "pipeline/read_ahead.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"

int32_t BlockSource::Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const {
  const BlockRecord& record = block.record;
  int32_t error = ERROR_OBJECT_WRONG_TYPE;  // a short read: the file ends inside the block
  if (record.storedAt >= 0) {
    // A block is read in pieces a 32-bit count can say.
    size_t done = 0;
    while (done < into.size()) {
      const auto piece = static_cast<int32_t>(std::min<size_t>(into.size() - done, size_t{1} << 30));
      const int32_t got =
          ReadAtPosition(block.from, record.storedAt + static_cast<int64_t>(done), into.data() + done, piece);
      if (got < 0) error = FileError();
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    if (done == into.size()) return RESULT_OK;
  }
  read_ahead::SayReadingFault(Unit(), record, true, error, fault.reason);
  fault.code = error;
  return error;
}

int32_t BlockSource::Failed(const ViewBlock&, const BlockRecord& record, ViewFault& fault) const {
  const BlockFaults* given = Faults();
  const BlockFaults faults = given != nullptr ? *given : BlockFaults{};
  SayBlockFault(faults, record, fault.reason);
  fault.code = BlockVerdict(faults, record.result.status, fault.messageId);
  return fault.code;
}

namespace {

// A block's decoded bytes, shared by the cache and the reads copying from
// it: a block the cache drops stays whole for a read still holding it.
using DecodedBytes = std::shared_ptr<uint8_t[]>;

DecodedBytes Allocate(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return DecodedBytes(new (std::nothrow) uint8_t[std::max<uint64_t>(bytes, 1)]);
}

// The memory of the decoded blocks the cache holds, given back when a block
// is dropped and taken again for the next block of that size. The cache
// drops a block for each block it takes in, often on another thread than
// the one that decoded it: without this, each thread's allocator arena
// keeps what other threads freed of its blocks, and the process holds
// several times the cache's bound. Free buffers are kept up to kKeptFree
// bytes; shared by the view and every block it handed out, so it lasts as
// long as the last of them.
class BlockMemory {
 public:
  static constexpr uint64_t kKeptFree = 8u << 20;

  ~BlockMemory() {
    for (auto& [size, buffers] : free_)
      for (uint8_t* buffer : buffers) delete[] buffer;
  }

  static DecodedBytes Take(const std::shared_ptr<BlockMemory>& memory, uint64_t bytes) {
    if (bytes > SIZE_MAX || bytes == 0) return Allocate(bytes);
    const auto size = static_cast<size_t>(bytes);
    uint8_t* buffer = memory->Reuse(size);
    if (buffer == nullptr) buffer = new (std::nothrow) uint8_t[size];
    if (buffer == nullptr) return nullptr;
    try {
      return DecodedBytes(buffer, [memory, size](uint8_t* given) { memory->GiveBack(given, size); });
    } catch (const std::bad_alloc&) {
      return nullptr;  // the deleter has given the buffer back
    }
  }

 private:
  // The free lists are held for a few instructions at a time, by every
  // thread for every block: a lock that spins costs less there than one
  // that puts the thread to sleep.
  class SpinLock {
   public:
    explicit SpinLock(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~SpinLock() { flag_.clear(std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  uint8_t* Reuse(size_t size) {
    SpinLock lock(busy_);
    const auto found = free_.find(size);
    if (found == free_.end() || found->second.empty()) return nullptr;
    uint8_t* buffer = found->second.back();
    found->second.pop_back();
    kept_ -= size;
    return buffer;
  }

  void GiveBack(uint8_t* buffer, size_t size) {
    {
      SpinLock lock(busy_);
      if (kept_ + size <= kKeptFree) {
        try {
          free_[size].push_back(buffer);
          kept_ += size;
          return;
        } catch (const std::bad_alloc&) {
          // not kept
        }
      }
    }
    delete[] buffer;
  }

  std::atomic_flag busy_ = ATOMIC_FLAG_INIT;  // guards free_ and kept_
  std::unordered_map<size_t, std::vector<uint8_t*>> free_;
  uint64_t kept_ = 0;
};

struct CachedBlock {
  uint64_t start = 0;  // the image offset it starts at: its key
  uint64_t size = 0;   // the bytes it gives (its produces)
  DecodedBytes bytes;
};

// Blocks one read looks up and decodes together, and the most stored bytes
// it reads with one call: a read of many small blocks (CSO's 2 KiB) costs a
// few system calls and one turn of the lock, not one of each per block.
constexpr size_t kRunBlocks = 64;
constexpr uint64_t kRunInput = 1u << 20;

// The room a block's decoder may read past its stored bytes and write past
// its output (DecodeWithSpare): more than libdeflate's fast loop keeps from
// the ends of its buffers, so it runs over all of a small block. The input
// past a block is the next blocks' of its run, or zeros; the output past it
// is scratch of the decoding thread, for blocks of up to kScratchBlock
// bytes, whose bytes are then copied to the cache's memory (a large block
// gains nothing from the margin, and is decoded in place).
constexpr size_t kInputSpare = 64;
constexpr size_t kOutputSpare = 1024;
constexpr size_t kScratchBlock = 64 * 1024;

// The decoding thread's scratch of kScratchBlock + kOutputSpare bytes, made
// on its first use; null when there was no memory for it.
uint8_t* Scratch() {
  thread_local std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratchBlock + kOutputSpare]);
  return scratch.get();
}

class BlockView final : public ImageView {
 public:
  BlockView(std::unique_ptr<BlockSource> source, uint64_t cacheBytes)
      : source_(std::move(source)), cacheBytes_(cacheBytes) {}

  uint64_t Size() const override { return source_->ImageBytes(); }

  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) override {
    const uint64_t size = source_->ImageBytes();
    if (offset >= size || out.empty()) return 0;
    const uint64_t end = offset + std::min<uint64_t>(out.size(), size - offset);
    std::vector<ViewBlock> run;
    std::vector<DecodedBytes> bytes;
    try {
      run.reserve(kRunBlocks);
    } catch (const std::bad_alloc&) {
      NoMemory(fault);
      return -1;
    }
    uint64_t at = offset;
    while (at < end) {
      // The blocks from at on, up to a run's worth: a block that cannot be
      // located ends the run, and the read fails there once the blocks
      // before it are copied.
      run.clear();
      for (uint64_t next = at; next < end && run.size() < kRunBlocks;) {
        ViewBlock block;
        ViewFault located;
        if (Locate(next, block, located) != RESULT_OK) {
          if (!run.empty()) break;
          fault = located;
          return -1;
        }
        run.push_back(block);
        next = block.record.outputOffset + block.produces;
      }
      if (FetchRun(run, bytes, fault) != RESULT_OK) return -1;
      for (size_t k = 0; k < run.size(); ++k) {
        const uint64_t from = at - run[k].record.outputOffset;
        const uint64_t n = std::min(run[k].produces - from, end - at);
        uint8_t* into = out.data() + (at - offset);
        if (Zeros(run[k]))
          std::memset(into, 0, n);
        else
          std::memcpy(into, bytes[k].get() + from, n);
        at += n;
      }
    }
    return static_cast<int64_t>(end - offset);
  }

  BlockViewStats Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    BlockViewStats stats = stats_;
    stats.heldBytes = held_;
    stats.blocksHeld = lru_.size();
    return stats;
  }

 private:
  // A Zero record of the codec work is zeros, given without a decode; one
  // of a format's own work is decoded like any other (CHD's hunks).
  bool Zeros(const ViewBlock& block) const {
    return block.record.kind == CodecKind::Zero && &source_->Work() == &kDecodeWork;
  }

  // The block holding offset, by the source's index.
  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const {
    if (int32_t rc = source_->Locate(offset, block, fault)) {
      if (fault.code == 0) fault.code = rc;
      return fault.code;
    }
    // An index that places the offset outside the block it names would
    // give another place's bytes, or never end the read.
    const uint64_t start = block.record.outputOffset;
    if (offset < start || offset - start >= block.produces) {
      read_ahead::SayReadingFault(source_->Unit(), block.record, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    return RESULT_OK;
  }

  // The decoded bytes of each block of run but the Zero ones, into bytes:
  // from the cache, decoded here (and put there), or waited for when
  // another thread is decoding them. A block that fails fails the run with
  // its fault, the first in the run's order when several fail.
  int32_t FetchRun(const std::vector<ViewBlock>& run, std::vector<DecodedBytes>& bytes, ViewFault& fault) {
    std::vector<uint8_t> mine;  // 1: this read decodes the block
    try {
      bytes.assign(run.size(), nullptr);
      mine.assign(run.size(), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t k = 0; k < run.size(); ++k) {
        if (Zeros(run[k])) continue;
        const uint64_t start = run[k].record.outputOffset;
        const auto found = index_.find(start);
        if (found != index_.end()) {
          lru_.splice(lru_.begin(), lru_, found->second);
          ++stats_.hits;
          bytes[k] = found->second->bytes;
        } else if (inFlight_.insert(start).second) {
          mine[k] = 1;
        }
      }
    } catch (const std::bad_alloc&) {
      return NoMemory(fault);
    }
    size_t failed = run.size();  // the first block that failed
    DecodeRun(run, mine, bytes, failed, fault);
    std::vector<DecodedBytes> dropped;  // given back after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t k = 0; k < run.size(); ++k) {
        if (mine[k] == 0) continue;
        inFlight_.erase(run[k].record.outputOffset);
        ++stats_.decoded;
        if (bytes[k]) Keep({run[k].record.outputOffset, run[k].produces, bytes[k]}, dropped);
      }
    }
    decodedOne_.notify_all();
    // The blocks other threads were decoding, up to the first failure.
    for (size_t k = 0; k < failed; ++k) {
      if (Zeros(run[k]) || bytes[k]) continue;
      ViewFault said;
      if (Fetch(run[k], bytes[k], said) != RESULT_OK) {
        failed = k;
        fault = said;
      }
    }
    return failed < run.size() ? fault.code : RESULT_OK;
  }

  // Decodes the blocks of run that mine marks. Blocks whose stored bytes
  // lie end to end in one file are read with one call, when the source
  // reads its blocks by position (LoadsInRuns); the others one by one with
  // the source's Load. A block that fails before failed becomes failed,
  // with its fault said.
  void DecodeRun(const std::vector<ViewBlock>& run, const std::vector<uint8_t>& mine, std::vector<DecodedBytes>& bytes,
                 size_t& failed, ViewFault& fault) {
    const bool inRuns = source_->LoadsInRuns();
    for (size_t k = 0; k < run.size() && k < failed;) {
      if (mine[k] == 0) {
        ++k;
        continue;
      }
      // The blocks after k that continue its stored bytes.
      size_t last = k;
      uint64_t input = run[k].record.inputLength;
      while (inRuns && last + 1 < run.size() && mine[last + 1] != 0 && run[last + 1].from == run[k].from &&
             run[last].record.storedAt >= 0 &&
             run[last + 1].record.storedAt == run[last].record.storedAt + int64_t{run[last].record.inputLength} &&
             input + run[last + 1].record.inputLength <= kRunInput) {
        ++last;
        input += run[last].record.inputLength;
      }
      DecodedBytes together;
      if (last > k) {
        together = Allocate(input + kInputSpare);
        if (together) std::memset(together.get() + input, 0, kInputSpare);
        ViewFault unused;
        const ViewBlock& first = run[k];
        ViewBlock spanning = first;
        spanning.record.inputLength = static_cast<uint32_t>(input);
        // A run that cannot be read whole (the file ends inside it) is read
        // block by block, so the block at fault is the one said.
        if (together && source_->Load(spanning, {together.get(), input}, unused) != RESULT_OK) together.reset();
      }
      uint64_t within = 0;
      for (size_t b = k; b <= last && b < failed; ++b) {
        ViewFault said;
        const std::span<uint8_t> given =
            together ? std::span<uint8_t>(together.get() + within, run[b].record.inputLength) : std::span<uint8_t>();
        within += run[b].record.inputLength;
        // The bytes after the block's, to its run's end and the padding
        // past it, are its spare input.
        const size_t spare = together ? static_cast<size_t>(input - within) + kInputSpare : 0;
        if (Decode(run[b], together ? &given : nullptr, spare, bytes[b], said) != RESULT_OK) {
          bytes[b].reset();
          failed = b;
          fault = said;
        }
      }
      k = last + 1;
    }
  }

  // The block's bytes from the cache, or decoded and put there. A block
  // another thread is decoding is waited for rather than decoded twice.
  int32_t Fetch(const ViewBlock& block, DecodedBytes& bytes, ViewFault& fault) {
    const uint64_t start = block.record.outputOffset;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const auto found = index_.find(start);
      if (found != index_.end()) {
        lru_.splice(lru_.begin(), lru_, found->second);
        ++stats_.hits;
        bytes = found->second->bytes;
        return RESULT_OK;
      }
      if (inFlight_.count(start) == 0) break;
      decodedOne_.wait(lock);
    }
    try {
      inFlight_.insert(start);
    } catch (const std::bad_alloc&) {
      return NoMemory(fault);
    }
    lock.unlock();
    const int32_t rc = Decode(block, nullptr, 0, bytes, fault);
    std::vector<DecodedBytes> dropped;  // given back after the lock
    lock.lock();
    inFlight_.erase(start);
    ++stats_.decoded;
    if (rc == RESULT_OK) Keep({start, block.produces, bytes}, dropped);
    lock.unlock();
    decodedOne_.notify_all();
    return rc;
  }

  // Puts a decoded block first in the cache, dropping the least recently
  // read ones until the cache is within its bound; their bytes go to
  // dropped, to be given back once the lock is let go. The node of a block
  // dropped carries the new one, so a full cache allocates nothing. A block
  // larger than the whole cache is not kept. Under the mutex.
  void Keep(CachedBlock block, std::vector<DecodedBytes>& dropped) {
    if (block.size > cacheBytes_) return;
    std::list<CachedBlock> spare;
    decltype(index_)::node_type key;
    while (!lru_.empty() && held_ + block.size > cacheBytes_) {
      CachedBlock& old = lru_.back();
      held_ -= old.size;
      key = index_.extract(old.start);
      try {
        dropped.push_back(std::move(old.bytes));
      } catch (const std::bad_alloc&) {
        old.bytes.reset();  // given back here, under the lock
      }
      spare.clear();
      spare.splice(spare.begin(), lru_, std::prev(lru_.end()));
    }
    const uint64_t start = block.start;
    const uint64_t size = block.size;
    try {
      if (!spare.empty()) {
        spare.front() = std::move(block);
        lru_.splice(lru_.begin(), spare, spare.begin());
      } else {
        lru_.push_front(std::move(block));
      }
      if (!key.empty()) {
        key.key() = start;
        key.mapped() = lru_.begin();
        index_.insert(std::move(key));
      } else {
        index_[start] = lru_.begin();
      }
    } catch (const std::bad_alloc&) {
      if (!lru_.empty() && lru_.front().start == start && index_.count(start) == 0) lru_.pop_front();
      return;  // not kept: the read has its bytes all the same
    }
    held_ += size;
    stats_.mostHeldBytes = std::max(stats_.mostHeldBytes, held_);
  }

  // Runs the conversion's work on the block's stored bytes (loaded, when
  // given; else read here with the source's Load), then holds the result
  // to the block's place and the source's check, as the conversion's
  // writing loop does.
  int32_t Decode(const ViewBlock& block, const std::span<uint8_t>* loaded, size_t loadedSpare, DecodedBytes& bytes,
                 ViewFault& fault) {
    BlockRecord record = block.record;
    DecodedBytes input;
    if (loaded != nullptr) {
      record.input = *loaded;
      record.inputSpare = loadedSpare;
    } else {
      input = Allocate(uint64_t{record.inputLength} + kInputSpare);
      if (!input) return NoMemory(fault);
      record.input = {input.get(), record.inputLength};
      std::memset(input.get() + record.inputLength, 0, kInputSpare);
      record.inputSpare = kInputSpare;
      if (int32_t rc = source_->Load(block, record.input, fault)) {
        if (fault.code == 0) fault.code = rc;
        return fault.code;
      }
    }
    if (record.kind == CodecKind::Stored) {
      // A stored block's bytes are its input, cut to the room it may fill,
      // copied to memory of the cache's own.
      record.result = {std::min(record.inputLength, record.outputSize), DecodeStatus::Ok};
      bytes = BlockMemory::Take(memory_, record.result.produced);
      if (!bytes) return NoMemory(fault);
      std::memcpy(bytes.get(), record.input.data(), record.result.produced);
    } else {
      bytes = BlockMemory::Take(memory_, record.outputSize);
      if (!bytes) return NoMemory(fault);
      std::unique_ptr<WorkerState> state;
      if (int32_t rc = TakeState(state, fault)) return rc;
      uint8_t* scratch = record.outputSize <= kScratchBlock ? Scratch() : nullptr;
      if (scratch != nullptr) {
        // A small block is decoded with room to spare, which its decoder
        // may scribble on (a deflate block runs the fast loop to its end),
        // then its bytes go to the cache's memory.
        record.output = {scratch, record.outputSize};
        record.outputSpare = kOutputSpare;
        record.result = source_->Work().run(*state, record, record.input, record.output);
        std::memcpy(bytes.get(), scratch, std::min<size_t>(record.result.produced, record.outputSize));
      } else {
        record.output = {bytes.get(), record.outputSize};
        record.result = source_->Work().run(*state, record, record.input, record.output);
      }
      GiveBackState(std::move(state));
    }
    if (record.result.status != DecodeStatus::Ok) return Failed(block, record, fault);
    const uint64_t start = record.outputOffset;
    const uint64_t imageBytes = source_->ImageBytes();
    const bool last = block.produces >= imageBytes - std::min(start, imageBytes);
    // Every block gives exactly its place; the last may give a whole block
    // whose padding past the image's end is cut (FillsItsPlace).
    const bool fits = last ? FillsItsPlace(record, true, imageBytes, start) && record.result.produced >= block.produces
                           : record.result.produced == block.produces;
    if (!fits) {
      record.result.status = DecodeStatus::WrongSize;
      return Failed(block, record, fault);
    }
    if (!source_->Check(block, {bytes.get(), block.produces})) {
      record.result.status = DecodeStatus::CheckFailed;
      return Failed(block, record, fault);
    }
    return RESULT_OK;
  }

  // A block whose work failed, or that failed its size or check, said as
  // the conversion says it (SayBlockFault, BlockVerdict).
  int32_t Failed(const ViewBlock& block, const BlockRecord& record, ViewFault& fault) const {
    return source_->Failed(block, record, fault);
  }

  static int32_t NoMemory(ViewFault& fault) {
    fault.code = ERROR_NO_FREE_STORE;
    return fault.code;
  }

  // A worker state for one decode: one the view made before, or a new one
  // made by the work's start, as the pipeline makes its workers' states.
  int32_t TakeState(std::unique_ptr<WorkerState>& state, ViewFault& fault) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!states_.empty()) {
        state = std::move(states_.back());
        states_.pop_back();
        return RESULT_OK;
      }
    }
    state.reset(new (std::nothrow) WorkerState);
    if (!state) return NoMemory(fault);
    state->context = source_->WorkContext();
    const BlockWork& work = source_->Work();
    if (work.start != nullptr && work.start(*state, 0) != PipelineStart::Started) return NoMemory(fault);
    return RESULT_OK;
  }

  void GiveBackState(std::unique_ptr<WorkerState> state) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      states_.push_back(std::move(state));
    } catch (const std::bad_alloc&) {
      // dropped: the next decode makes another
    }
  }

  const std::unique_ptr<BlockSource> source_;
  const uint64_t cacheBytes_;
  const std::shared_ptr<BlockMemory> memory_ = std::make_shared<BlockMemory>();

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable decodedOne_;
  std::list<CachedBlock> lru_;  // most recently read first
  std::unordered_map<uint64_t, std::list<CachedBlock>::iterator> index_;
  std::unordered_set<uint64_t> inFlight_;  // blocks being decoded, by start
  uint64_t held_ = 0;
  std::vector<std::unique_ptr<WorkerState>> states_;  // made once, used by one decode at a time
  BlockViewStats stats_;
};

}  // namespace

ImageViewPtr MakeBlockView(std::unique_ptr<BlockSource> source, uint64_t cacheBytes) {
  if (!source) return nullptr;
  try {
    return std::make_unique<BlockView>(std::move(source), cacheBytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool BlockViewStatistics(const ImageView& view, BlockViewStats& stats) {
  const auto* blocks = dynamic_cast<const BlockView*>(&view);
  if (blocks == nullptr) return false;
  stats = blocks->Stats();
  return true;
}
