// Writes an ISZ image of disc-like content in zlib chunks of 128 KiB (the
// chunk size of real ISZ images), with the tests' ISZ writer, and
// optionally the ISO it holds, for the archive benchmark.
//
// usage: isz_gen ISZ MIB [ISO]
#include <cstdio>
#include <cstdlib>

#include "iso_content.h"
#include "support/isz_writer.h"

namespace {

bool WriteOut(const char* path, const Bytes& bytes) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: isz_gen ISZ MIB [ISO]\n");
    return 2;
  }
  const uint64_t isoBytes = std::strtoull(argv[2], nullptr, 10) << 20;
  Bytes iso(isoBytes);
  for (uint64_t s = 0; s < isoBytes / bench::kSector; ++s) bench::FillSector(s, iso.data() + s * bench::kSector);
  IszOptions options;
  options.chunkSize = 128 * 1024;
  const IszImage isz = WriteIsz(iso, {IszKind::Zlib}, options);
  if (!WriteOut(argv[1], isz.files.at(0))) return 1;
  if (argc > 3 && !WriteOut(argv[3], iso)) return 1;
  return 0;
}
