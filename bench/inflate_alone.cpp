// The ceiling for the archive formats on one core: inflates the same
// disc-like content in 64 KiB raw-deflate chunks (level 6, as the DAA and UIF
// generators write them) entirely in memory, with one reset stream, and
// prints the seconds the inflating took (the best of three passes). No file is read or written, so this
// is what zlib alone costs per byte of output.
//
// usage: inflate_alone MIB
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "iso_content.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: inflate_alone MIB\n");
    return 2;
  }
  constexpr size_t kChunk = 65536;
  const size_t total = std::strtoull(argv[1], nullptr, 10) << 20;
  std::vector<uint8_t> chunk(kChunk);
  std::vector<std::vector<uint8_t>> packed;
  z_stream d{};
  if (deflateInit2(&d, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
  for (size_t at = 0; at < total; at += kChunk) {
    for (size_t s = 0; s < kChunk / bench::kSector; ++s)
      bench::FillSector(at / bench::kSector + s, chunk.data() + s * bench::kSector);
    std::vector<uint8_t> out(deflateBound(&d, kChunk));
    deflateReset(&d);
    d.next_in = chunk.data();
    d.avail_in = kChunk;
    d.next_out = out.data();
    d.avail_out = static_cast<uInt>(out.size());
    if (deflate(&d, Z_FINISH) != Z_STREAM_END) return 1;
    out.resize(d.total_out);
    packed.push_back(std::move(out));
  }
  deflateEnd(&d);

  // The best of three passes, as the benchmark takes the best of its runs.
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return 1;
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    for (std::vector<uint8_t>& p : packed) {
      inflateReset(&z);
      z.next_in = p.data();
      z.avail_in = static_cast<uInt>(p.size());
      z.next_out = chunk.data();
      z.avail_out = kChunk;
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 0 || seconds < best) best = seconds;
  }
  inflateEnd(&z);
  std::printf("%.3f\n", best);
  return 0;
}
