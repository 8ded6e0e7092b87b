// The opening of an ECM file's view: the walk of its records that keeps
// where decoding may start (ScanEcm with places), on a file of MIB MiB of
// raw Mode 2 Form 1 sectors, the worst case for the walk: each sector is
// two records (its sync and header as literal bytes, then its unit), so
// the walk meets a tag every 2336 or 16 bytes. Writes the file to PATH,
// then prints the walk's time (the best of three, the file in the page
// cache), the points kept and their memory, the time to open the view with
// the engine (which also describes the file, a second walk, and probes the
// image inside), and the view's first read and a sequential pass over it
// in 1 MiB reads.
//
// usage: ecm_view_scan PATH [MIB]   (default 1024; PATH must end in .bin.ecm)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/view.h"
#include "formats/ecm/ecm_convert.h"
#include "platform/dos.h"
#include "support/ecm_encoder.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ecm_view_scan PATH [MIB]\n");
    return 2;
  }
  const char* path = argv[1];
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const size_t sectors = (mib << 20) / ecmfix::kSector;
  const uint8_t form1[4] = {0, 0, 0x08, 0};
  {
    ecmfix::Bytes image;
    image.reserve(sectors * ecmfix::kSector);
    for (uint32_t i = 0; i < sectors; ++i) {
      const ecmfix::Bytes s = ecmfix::MakeMode2Sector(i, false, form1, ecmfix::SectorData(i, 2048));
      image.insert(image.end(), s.begin(), s.end());
    }
    const ecmfix::Bytes file = ecmfix::Encode(image);
    FILE* out = std::fopen(path, "wb");
    if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "ecm_view_scan: cannot write %s\n", path);
      return 1;
    }
  }

  double best = 0;
  EcmPlaces places;
  uint64_t size = 0;
  for (int pass = 0; pass < 3; ++pass) {
    FileHandle* input = Open(path, MODE_OLDFILE);
    if (input == nullptr) return 1;
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = ScanEcm(input, size, &places);
    const double seconds = Since(start);
    Close(input);
    if (rc != 0) {
      std::fprintf(stderr, "ecm_view_scan: the walk failed (%d)\n", rc);
      return 1;
    }
    if (pass == 0 || seconds < best) best = seconds;
  }
  std::printf("walk: %.1f MiB decoded, %zu records (two a sector), in %.3f s; %zu points every %llu KiB, %zu KiB\n",
              size / 1048576.0, sectors * 2, best, places.points.size(),
              static_cast<unsigned long long>(places.interval >> 10),
              places.points.size() * sizeof(EcmResumePoint) >> 10);

  auto start = std::chrono::steady_clock::now();
  ImageViewPtr view;
  if (OpenImageView(path, JobOptions{}, view) != 0) {
    std::fprintf(stderr, "ecm_view_scan: the view does not open: %s\n", JobState.reason.text);
    return 1;
  }
  const double open = Since(start);
  std::vector<uint8_t> buffer(1 << 20);
  ViewFault fault;
  start = std::chrono::steady_clock::now();
  if (view->ReadAt(0, {buffer.data(), 2048}, fault) != 2048) return 1;
  const double first = Since(start);
  start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  for (uint64_t at = 0; at < view->Size(); at += buffer.size()) {
    const int64_t got = view->ReadAt(at, buffer, fault);
    if (got <= 0) {
      std::fprintf(stderr, "ecm_view_scan: read at %llu failed: %s\n", static_cast<unsigned long long>(at),
                   fault.reason.text);
      return 1;
    }
    done += static_cast<uint64_t>(got);
  }
  const double pass = Since(start);
  std::printf("view: opened in %.3f s, first read %.4f s, %.1f MiB read in %.3f s, %.0f MB/s\n", open, first,
              done / 1048576.0, pass, done / pass / 1e6);
  return 0;
}
