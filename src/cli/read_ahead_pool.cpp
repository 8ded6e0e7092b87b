#include "cli/read_ahead_pool.h"

#include <algorithm>

namespace {

// How far a read may start from where the last one ended and still count
// as going on: the kernel sends a sequential reader's reads on several
// threads, so they arrive a little out of order.
constexpr uint64_t kNear = 4ull << 20;
// Reads in a row that make a reader sequential.
constexpr uint32_t kRunToFollow = 2;
// Measured on a level-9 CSO of 2048-byte blocks (bench/mount.sh): a few
// workers, a few MiB ahead, in quarter-MiB pieces, read fastest; more of
// them fight the reader over the view's cache and gain nothing.
constexpr uint64_t kLargestWindow = 4ull << 20;
constexpr uint64_t kLargestPiece = 256ull << 10;
constexpr uint64_t kSmallestPiece = 64ull << 10;
constexpr unsigned kMostWorkers = 4;

}  // namespace

void ReadAheadPool::Start(ImageView& v, uint64_t cacheBytes) {
  view = &v;
  window = std::min(cacheBytes / 4, kLargestWindow);
  piece = std::clamp(window / 16, kSmallestPiece, kLargestPiece);
  if (window < piece) return;  // a cache too small to read ahead into
  unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  for (unsigned i = 0; i < count; ++i) workers.emplace_back([this] { Work(); });
}

void ReadAheadPool::Follow(ReadStream& stream, uint64_t offset, uint64_t got) {
  if (workers.empty()) return;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  {
    std::lock_guard<std::mutex> hold(stream.lock);
    const uint64_t distance = offset > stream.next ? offset - stream.next : stream.next - offset;
    if (distance <= kNear) {
      ++stream.run;
    } else {
      stream.run = 0;
      stream.aheadTo = 0;
    }
    stream.next = std::max(offset + got, distance <= kNear ? stream.next : 0);
    if (stream.run < kRunToFollow) return;
    const uint64_t limit = std::min(stream.next + window, view->Size());
    // Asked for in whole pieces ahead, as the last one asked is passed.
    stream.aheadTo = std::max(stream.aheadTo, stream.next);
    while (stream.aheadTo < limit) {
      const uint64_t length = std::min(piece, view->Size() - stream.aheadTo);
      ranges.emplace_back(stream.aheadTo, length);
      stream.aheadTo += length;
    }
  }
  if (ranges.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock);
    // Read-ahead is a help, never owed: what finds the workers too busy is
    // dropped, and the reader decodes it itself.
    for (const auto& range : ranges)
      if (asked.size() < 4 * workers.size()) asked.push_back(range);
  }
  wake.notify_all();
}

void ReadAheadPool::Work() {
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    std::pair<uint64_t, uint64_t> range;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [this] { return stopping || !asked.empty(); });
      if (stopping) return;
      range = asked.front();
      asked.pop_front();
    }
    ViewFault fault;
    (void)view->ReadAt(range.first, std::span<uint8_t>(buffer.data(), range.second), fault);
  }
}

void ReadAheadPool::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    asked.clear();
  }
  wake.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
}
