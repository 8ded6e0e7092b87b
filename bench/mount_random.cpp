// Random reads of a file, for the mount benchmark: COUNT reads of LENGTH
// bytes each at offsets spread over the whole file (seeded, so runs read
// alike), on THREADS threads; prints the reads per second.
//   mount_random FILE [COUNT] [LENGTH] [THREADS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mount_random FILE [COUNT] [LENGTH] [THREADS]\n");
    return 2;
  }
  const long count = argc > 2 ? std::atol(argv[2]) : 2000;
  const long length = argc > 3 ? std::atol(argv[3]) : 65536;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= length) {
    std::perror(argv[1]);
    return 1;
  }
  std::atomic<long> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::vector<char> buffer(static_cast<size_t>(length));
      for (long i = t; i < count; i += threads) {
        const off_t at = static_cast<off_t>(random() % static_cast<uint64_t>(st.st_size - length));
        if (::pread(fd, buffer.data(), buffer.size(), at) != length) ++failed;
      }
    });
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (failed != 0) {
    std::fprintf(stderr, "mount_random: %ld reads failed\n", failed.load());
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(count) / seconds);
  return 0;
}
