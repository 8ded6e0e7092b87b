// Read-ahead for the mounted image's readers: a program that reads the
// file from start to end (cat, cp, a checksum) finds the blocks ahead of it
// already decoded in the view's cache, decoded by workers beside the FUSE
// threads, several blocks at once. What a reader does is followed per open
// file; random readers start no read-ahead. A read-ahead that fails is
// dropped: the reader's own read meets the fault, and says it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/image_view.h"

// One open file's reads, as far as read-ahead follows them.
struct ReadStream {
  std::mutex lock;
  uint64_t next = 0;     // where the reads so far end
  uint32_t run = 0;      // reads in a row that went on near where the last ended
  uint64_t aheadTo = 0;  // where the read-ahead asked for so far ends
};

struct ReadAheadPool {
  // Starts the workers over view; read-ahead keeps within a quarter of the
  // view's cache of cacheBytes, so that what it decodes is still there
  // when the reader comes to it. No cache: no read-ahead.
  void Start(ImageView& view, uint64_t cacheBytes);
  // After a read of got bytes at offset on stream: asks for the range ahead
  // of a reader that goes on from where it was.
  void Follow(ReadStream& stream, uint64_t offset, uint64_t got);
  // Stops the workers, dropping what they were not yet asked to read.
  void Stop();
  ~ReadAheadPool() { Stop(); }

 private:
  void Work();

  ImageView* view = nullptr;
  uint64_t window = 0;  // bytes read ahead of a sequential reader
  uint64_t piece = 0;   // bytes one worker reads at a time
  std::vector<std::thread> workers;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<uint64_t, uint64_t>> asked;  // offset, length
  bool stopping = false;
};
