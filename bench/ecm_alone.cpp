// The ECM decoder alone on one core: encodes MIB MiB of raw sectors (runs
// of Mode 1, Mode 2 Form 1 and Form 2, each Mode 2 sector with its literal
// header) in memory with the fixtures' encoder, then decodes the stream in
// 1 MiB pieces into a 1 MiB buffer and prints the decoded MB/s (the best of
// three passes). No file is read or written: this is what rebuilding the
// sectors and checking the stream costs per byte of output.
//
// usage: ecm_alone [MIB]   (default 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "formats/ecm/ecm_decoder.h"
#include "support/ecm_encoder.h"

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const size_t sectors = (mib << 20) / ecmfix::kSector;
  const uint8_t form1[4] = {0, 0, 0x08, 0};
  const uint8_t form2[4] = {0, 0, 0x20, 0};
  ecmfix::Bytes image;
  image.reserve(sectors * ecmfix::kSector);
  for (uint32_t i = 0; i < sectors; ++i) {
    // Runs of 64 sectors of one kind: half Mode 1, a quarter of each form.
    const uint32_t kind = (i / 64) % 4;
    const ecmfix::Bytes s = kind < 2    ? ecmfix::MakeMode1Sector(i, ecmfix::SectorData(i, 2048))
                            : kind == 2 ? ecmfix::MakeMode2Sector(i, false, form1, ecmfix::SectorData(i, 2048))
                                        : ecmfix::MakeMode2Sector(i, true, form2, ecmfix::SectorData(i, 2324));
    image.insert(image.end(), s.begin(), s.end());
  }
  const ecmfix::Bytes file = ecmfix::Encode(image);

  constexpr size_t kPiece = 1 << 20;
  std::vector<uint8_t> out(kPiece);
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    EcmDecoder decoder;
    EcmDecoderInit(decoder, file.size());
    const auto start = std::chrono::steady_clock::now();
    size_t in = 0, produced = 0;
    EcmResult r{};
    do {
      r = EcmDecode(decoder, {file.data() + in, std::min(kPiece, file.size() - in)}, out);
      in += r.consumed;
      produced += r.produced;
    } while (r.status == EcmStatus::kMore);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.status != EcmStatus::kDone || produced != image.size()) {
      std::fprintf(stderr, "ecm_alone: decoding failed\n");
      return 1;
    }
    if (pass == 0 || seconds < best) best = seconds;
  }
  std::printf("ecm decode: %.1f MiB decoded in %.3f s, %.0f MB/s\n", image.size() / 1048576.0, best,
              image.size() / best / 1e6);
  return 0;
}
