// LZFSE decoding against zlib's inflate on one core: the same disc-like
// content in 1 MiB chunks (the size of an Apple disk image's chunks), each
// once an LZFSE stream of bvx2 blocks from the tests' encoder and once a
// zlib stream at level 6, decoded entirely in memory. Prints the seconds
// each took (the best of three passes) and their ratio. No file is read or
// written, so this is what each decoder alone costs per byte of output.
//
// usage: lzfse_alone MIB
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/lzfse.h"
#include "iso_content.h"
#include "support/lzfse_encoder.h"

namespace {

template <typename Pass>
double BestOfThree(Pass pass) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!pass()) {
      std::fprintf(stderr, "lzfse_alone: a chunk did not decode\n");
      std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lzfse_alone MIB\n");
    return 2;
  }
  constexpr size_t kChunk = 1 << 20;
  const size_t total = std::strtoull(argv[1], nullptr, 10) << 20;
  std::vector<uint8_t> chunk(kChunk);
  std::vector<std::vector<uint8_t>> lzfse, zlib;
  size_t lzfseBytes = 0, zlibBytes = 0;
  for (size_t at = 0; at < total; at += kChunk) {
    for (size_t s = 0; s < kChunk / bench::kSector; ++s)
      bench::FillSector(at / bench::kSector + s, chunk.data() + s * bench::kSector);
    lzfse.push_back(EncodeLzfse(chunk, LzfseBlockKind::V2));
    uLongf size = compressBound(kChunk);
    std::vector<uint8_t> z(size);
    if (compress2(z.data(), &size, chunk.data(), kChunk, 6) != Z_OK) return 1;
    z.resize(size);
    zlib.push_back(std::move(z));
    lzfseBytes += lzfse.back().size();
    zlibBytes += zlib.back().size();
  }

  const double lzfseSeconds = BestOfThree([&] {
    for (const std::vector<uint8_t>& p : lzfse) {
      const DecodeResult r = DecodeLzfse(p, chunk);
      if (r.status != DecodeStatus::Ok) return false;
    }
    return true;
  });
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 1;
  const double zlibSeconds = BestOfThree([&] {
    for (std::vector<uint8_t>& p : zlib) {
      inflateReset(&z);
      z.next_in = p.data();
      z.avail_in = static_cast<uInt>(p.size());
      z.next_out = chunk.data();
      z.avail_out = kChunk;
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    }
    return true;
  });
  inflateEnd(&z);
  std::printf("lzfse %.3f s (%zu bytes in)\nzlib  %.3f s (%zu bytes in)\nratio %.2f\n", lzfseSeconds, lzfseBytes,
              zlibSeconds, zlibBytes, lzfseSeconds / zlibSeconds);
  return 0;
}
