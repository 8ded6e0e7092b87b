// Reads an image through its view (OpenImageView), as the mount serves it:
// the time to open it and read its first byte, a sequential pass by several
// threads taking 128 KiB reads in turn (as the kernel hands a reader's
// read-ahead to the mount's threads), and random 64 KiB reads for a few
// seconds. With OUT, the sequential pass is written there for a cmp.
//   view_read IMAGE [THREADS] [CACHE_MIB] [OUT]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/job.h"
#include "engine/view.h"
#include "platform/libraries.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

constexpr size_t kSequentialRead = 128 * 1024;
constexpr size_t kRandomRead = 64 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: view_read IMAGE [THREADS] [CACHE_MIB] [OUT]\n");
    return 2;
  }
  OpenOptionalLibraries();
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  JobOptions options;
  if (argc > 3) options.viewCache = std::strtoull(argv[3], nullptr, 10) << 20;
  FILE* out = argc > 4 ? std::fopen(argv[4], "wb") : nullptr;

  const Clock::time_point opening = Clock::now();
  ImageViewPtr view;
  if (const int32_t rc = OpenImageView(argv[1], options, view)) {
    std::fprintf(stderr, "%s: error %d, message %d: %s\n", argv[1], rc, JobState.errorMessageId, JobState.reason.text);
    return 1;
  }
  const double opened = Seconds(opening);
  uint8_t first = 0;
  ViewFault fault;
  if (view->ReadAt(0, {&first, 1}, fault) != 1) {
    std::fprintf(stderr, "%s: first byte: %s\n", argv[1], fault.reason.text);
    return 1;
  }
  const double firstByte = Seconds(opening);
  const uint64_t size = view->Size();
  std::printf("image %llu bytes; open %.1f ms, first byte %.1f ms after the open began\n",
              static_cast<unsigned long long>(size), opened * 1e3, firstByte * 1e3);

  // Sequential: each thread takes the next 128 KiB; with OUT, in order.
  const uint64_t reads = (size + kSequentialRead - 1) / kSequentialRead;
  std::vector<uint8_t> image(out != nullptr ? size : 0);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  const Clock::time_point sequential = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(threads, 1u); ++t)
    pool.emplace_back([&] {
      std::vector<uint8_t> buffer(kSequentialRead);
      for (uint64_t i = next++; i < reads; i = next++) {
        ViewFault f;
        const int64_t got = view->ReadAt(i * kSequentialRead, buffer, f);
        if (got < 0) {
          failed = true;
          return;
        }
        if (!image.empty())
          std::copy_n(buffer.begin(), got, image.begin() + static_cast<ptrdiff_t>(i * kSequentialRead));
      }
    });
  for (std::thread& thread : pool) thread.join();
  pool.clear();
  const double pass = Seconds(sequential);
  if (failed) {
    std::fprintf(stderr, "a sequential read failed\n");
    return 1;
  }
  std::printf("sequential, %u threads: %.3f s, %.1f MB/s\n", threads, pass, size / pass / 1e6);
  if (out != nullptr) {
    std::fwrite(image.data(), 1, image.size(), out);
    std::fclose(out);
  }

  // Random 64 KiB reads for two seconds, by the same threads.
  std::atomic<uint64_t> done{0};
  const Clock::time_point random = Clock::now();
  for (unsigned t = 0; t < std::max(threads, 1u); ++t)
    pool.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<uint8_t> buffer(kRandomRead);
      while (Seconds(random) < 2.0) {
        ViewFault f;
        const uint64_t at = size > kRandomRead ? rng() % (size - kRandomRead) : 0;
        if (view->ReadAt(at, buffer, f) < 0) failed = true;
        ++done;
      }
    });
  for (std::thread& thread : pool) thread.join();
  const double spent = Seconds(random);
  std::printf("random 64 KiB reads, %u threads: %.0f reads/s\n", threads, done / spent);
  return failed ? 1 : 0;
}
