// Reads an image's view as a mount's readers would, for the view
// benchmark: one sequential pass in 1 MiB pieces handed to THREADS threads
// in order (a FUSE mount's read-ahead), checked against ISO when given,
// then random 64 KiB reads on THREADS threads for a second. Prints the
// time to open, the pass's MB/s and the random reads per second. The
// password of a protected image comes from VELLUMIX_PASSWORD.
//
// usage: view_read IMAGE THREADS [ISO]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/view.h"
#include "platform/libraries.h"

namespace {

constexpr size_t kPiece = 1u << 20;
constexpr size_t kRandomRead = 64u << 10;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: view_read IMAGE THREADS [ISO]\n");
    return 2;
  }
  OpenOptionalLibraries();
  const int threads = std::max(1, std::atoi(argv[2]));
  std::FILE* iso = argc > 3 ? std::fopen(argv[3], "rb") : nullptr;
  if (argc > 3 && iso == nullptr) {
    std::fprintf(stderr, "view_read: cannot open %s\n", argv[3]);
    return 1;
  }
  JobOptions options;
  if (const char* password = std::getenv("VELLUMIX_PASSWORD")) options.password = password;

  const auto opening = std::chrono::steady_clock::now();
  ImageViewPtr view;
  if (int32_t rc = OpenImageView(argv[1], options, view)) {
    std::fprintf(stderr, "view_read: %s: error %d: %s\n", argv[1], rc, JobState.reason.text);
    return 1;
  }
  const double opened = Seconds(opening);
  const uint64_t size = view->Size();

  // The pass: piece k to whichever thread is free, checked when an ISO is
  // given (by its own reads, outside the timed span of a piece's read).
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  const auto passing = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<uint8_t> piece(kPiece), expected(kPiece);
      for (uint64_t k; (k = next.fetch_add(1)) * kPiece < size && !failed;) {
        ViewFault fault;
        const int64_t got = view->ReadAt(k * kPiece, piece, fault);
        const uint64_t want = std::min<uint64_t>(kPiece, size - k * kPiece);
        if (got != static_cast<int64_t>(want)) {
          std::fprintf(stderr, "view_read: piece %llu: %s\n", static_cast<unsigned long long>(k), fault.reason.text);
          failed = true;
        } else if (iso != nullptr) {
          const ssize_t read = pread(fileno(iso), expected.data(), want, static_cast<off_t>(k * kPiece));
          if (read != static_cast<ssize_t>(want) || std::memcmp(piece.data(), expected.data(), want) != 0) {
            std::fprintf(stderr, "view_read: piece %llu differs from the ISO\n", static_cast<unsigned long long>(k));
            failed = true;
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double passed = Seconds(passing);
  if (failed) return 1;

  // Random reads for a second.
  workers.clear();
  std::atomic<uint64_t> reads{0};
  const auto reading = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::vector<uint8_t> out(kRandomRead);
      while (Seconds(reading) < 1.0) {
        ViewFault fault;
        const uint64_t at = size > kRandomRead ? random() % (size - kRandomRead) : 0;
        if (view->ReadAt(at, out, fault) < 0) failed = true;
        ++reads;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double randomSeconds = Seconds(reading);
  if (failed) return 1;
  std::printf("open %.3f s, sequential %.1f MB/s (%.2f s, %d threads), random 64 KiB %.0f reads/s\n", opened,
              static_cast<double>(size) / passed / 1e6, passed, threads,
              static_cast<double>(reads.load()) / randomSeconds);
  if (iso != nullptr) std::fclose(iso);
  return 0;
}
