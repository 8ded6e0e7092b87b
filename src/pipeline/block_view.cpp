#include "pipeline/block_view.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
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

namespace {

// A block's decoded bytes, shared by the cache and the reads copying from
// it: a block the cache drops stays whole for a read still holding it.
using DecodedBytes = std::shared_ptr<uint8_t[]>;

DecodedBytes Allocate(uint64_t bytes) {
  if (bytes > SIZE_MAX) return nullptr;
  return DecodedBytes(new (std::nothrow) uint8_t[std::max<uint64_t>(bytes, 1)]);
}

struct CachedBlock {
  uint64_t start = 0;  // the image offset it starts at: its key
  uint64_t size = 0;   // the bytes it gives (its produces)
  DecodedBytes bytes;
};

class BlockView final : public ImageView {
 public:
  BlockView(std::unique_ptr<BlockSource> source, uint64_t cacheBytes)
      : source_(std::move(source)), cacheBytes_(cacheBytes) {}

  uint64_t Size() const override { return source_->ImageBytes(); }

  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) override {
    const uint64_t size = source_->ImageBytes();
    if (offset >= size || out.empty()) return 0;
    const uint64_t want = std::min<uint64_t>(out.size(), size - offset);
    uint64_t done = 0;
    while (done < want) {
      const uint64_t at = offset + done;
      ViewBlock block;
      if (int32_t rc = source_->Locate(at, block, fault)) {
        if (fault.code == 0) fault.code = rc;
        return -1;
      }
      const uint64_t start = block.record.outputOffset;
      // An index that places the offset outside the block it names would
      // give another place's bytes, or never end the read.
      if (at < start || at - start >= block.produces) {
        read_ahead::SayReadingFault(source_->Unit(), block.record, false, 0, fault.reason);
        fault.code = ERROR_OBJECT_WRONG_TYPE;
        return -1;
      }
      const uint64_t from = at - start;
      const uint64_t n = std::min(block.produces - from, want - done);
      if (block.record.kind == CodecKind::Zero) {
        std::memset(out.data() + done, 0, n);
      } else {
        DecodedBytes bytes;
        if (Fetch(block, bytes, fault) != RESULT_OK) return -1;
        std::memcpy(out.data() + done, bytes.get() + from, n);
      }
      done += n;
    }
    return static_cast<int64_t>(done);
  }

  BlockViewStats Stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    BlockViewStats stats = stats_;
    stats.heldBytes = held_;
    stats.blocksHeld = lru_.size();
    return stats;
  }

 private:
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
    inFlight_.insert(start);
    lock.unlock();
    const int32_t rc = Decode(block, bytes, fault);
    lock.lock();
    inFlight_.erase(start);
    ++stats_.decoded;
    if (rc == RESULT_OK) Keep({start, block.produces, bytes});
    decodedOne_.notify_all();
    return rc;
  }

  // Puts a decoded block first in the cache, dropping the least recently
  // read ones until the cache is within its bound. A block larger than the
  // whole cache is not kept. Under the mutex.
  void Keep(CachedBlock block) {
    if (block.size > cacheBytes_) return;
    while (!lru_.empty() && held_ + block.size > cacheBytes_) {
      held_ -= lru_.back().size;
      index_.erase(lru_.back().start);
      lru_.pop_back();
    }
    try {
      lru_.push_front(block);
      index_[block.start] = lru_.begin();
    } catch (const std::bad_alloc&) {
      if (!lru_.empty() && lru_.front().start == block.start) lru_.pop_front();
      return;  // not kept: the read has its bytes all the same
    }
    held_ += block.size;
    stats_.mostHeldBytes = std::max(stats_.mostHeldBytes, held_);
  }

  // Reads the block's stored bytes and runs the conversion's work on them,
  // then holds the result to the block's place and the source's check, as
  // the conversion's writing loop does.
  int32_t Decode(const ViewBlock& block, DecodedBytes& bytes, ViewFault& fault) {
    BlockRecord record = block.record;
    DecodedBytes input = Allocate(record.inputLength);
    if (!input) return NoMemory(fault);
    record.input = {input.get(), record.inputLength};
    if (int32_t rc = source_->Load(block, record.input, fault)) {
      if (fault.code == 0) fault.code = rc;
      return rc;
    }
    if (record.kind == CodecKind::Stored) {
      // A stored block's bytes are its input, cut to the room it may fill.
      record.result = {std::min(record.inputLength, record.outputSize), DecodeStatus::Ok};
      bytes = std::move(input);
    } else {
      bytes = Allocate(record.outputSize);
      if (!bytes) return NoMemory(fault);
      record.output = {bytes.get(), record.outputSize};
      std::unique_ptr<WorkerState> state;
      if (int32_t rc = TakeState(state, fault)) return rc;
      record.result = source_->Work().run(*state, record, record.input, record.output);
      GiveBackState(std::move(state));
    }
    if (record.result.status != DecodeStatus::Ok) return Failed(record, fault);
    const uint64_t start = record.outputOffset;
    const uint64_t imageBytes = source_->ImageBytes();
    const bool last = block.produces >= imageBytes - std::min(start, imageBytes);
    // Every block gives exactly its place; the last may give a whole block
    // whose padding past the image's end is cut (FillsItsPlace).
    const bool fits = last ? FillsItsPlace(record, true, imageBytes, start) && record.result.produced >= block.produces
                           : record.result.produced == block.produces;
    if (!fits) {
      record.result.status = DecodeStatus::WrongSize;
      return Failed(record, fault);
    }
    if (!source_->Check(block, {bytes.get(), block.produces})) {
      record.result.status = DecodeStatus::CheckFailed;
      return Failed(record, fault);
    }
    return RESULT_OK;
  }

  // A block whose work failed, or that failed its size or check, said as
  // the conversion says it (SayBlockFault, BlockVerdict).
  int32_t Failed(const BlockRecord& record, ViewFault& fault) const {
    const BlockFaults* given = source_->Faults();
    const BlockFaults faults = given != nullptr ? *given : BlockFaults{};
    SayBlockFault(faults, record, fault.reason);
    fault.code = BlockVerdict(faults, record.result.status, fault.messageId);
    return fault.code;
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
  return ImageViewPtr(new (std::nothrow) BlockView(std::move(source), cacheBytes));
}

bool BlockViewStatistics(const ImageView& view, BlockViewStats& stats) {
  const auto* blocks = dynamic_cast<const BlockView*>(&view);
  if (blocks == nullptr) return false;
  stats = blocks->Stats();
  return true;
}
