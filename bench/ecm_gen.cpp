// Writes an ECM image of a raw BIN (2352-byte sectors) of disc-like content
// for the benchmarks, with the tests' encoder, and the ISO it holds: Mode 1
// sectors (one run of one record type, the cheapest file to walk) or Mode 2
// Form 1 sectors (each sector two records, its literal sync and header and
// its Form 1 unit, the most tags a real disc has). Sector 16 holds an
// ISO 9660 volume descriptor, so the BIN inside is taken for a data track.
//
// usage: ecm_gen OUT.bin.ecm ISO MIB [mode1|mode2]   (MIB of ISO; default mode1)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iso_content.h"
#include "support/ecm_encoder.h"

namespace {

ecmfix::Bytes UserData(uint32_t lba) {
  ecmfix::Bytes data(bench::kSector, 0);
  if (lba == 16 || lba == 17) {
    data[0] = lba == 16 ? 1 : 255;  // primary volume descriptor, then the set terminator
    std::memcpy(data.data() + 1, "CD001", 5);
    data[6] = 1;
  } else {
    bench::FillSector(lba, data.data());
  }
  return data;
}

bool WriteAll(const char* name, const ecmfix::Bytes& bytes) {
  std::FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool mode2 = argc > 4 && std::strcmp(argv[4], "mode2") == 0;
  if (argc < 4 || argc > 5 || (argc > 4 && !mode2 && std::strcmp(argv[4], "mode1") != 0)) {
    std::fprintf(stderr, "usage: ecm_gen OUT.bin.ecm ISO MIB [mode1|mode2]\n");
    return 2;
  }
  const uint32_t sectors = static_cast<uint32_t>((std::strtoull(argv[3], nullptr, 10) << 20) / bench::kSector);
  const uint8_t form1[4] = {0, 0, 0x08, 0};
  ecmfix::Bytes image, iso;
  image.reserve(uint64_t{sectors} * ecmfix::kSector);
  iso.reserve(uint64_t{sectors} * bench::kSector);
  for (uint32_t lba = 0; lba < sectors; ++lba) {
    const ecmfix::Bytes data = UserData(lba);
    const ecmfix::Bytes s =
        mode2 ? ecmfix::MakeMode2Sector(lba, false, form1, data) : ecmfix::MakeMode1Sector(lba, data);
    image.insert(image.end(), s.begin(), s.end());
    iso.insert(iso.end(), data.begin(), data.end());
  }
  return WriteAll(argv[1], ecmfix::Encode(image)) && WriteAll(argv[2], iso) ? 0 : 1;
}
