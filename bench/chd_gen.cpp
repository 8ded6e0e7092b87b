// Writes a DVD CHD (version 5) of an ISO for the benchmark, with the tests'
// writer: every hunk in the one codec given (zlib, lzma or zstd), or stored as it
// is when that codec does not make it smaller, as real writers do, a
// Huffman-coded map, the DVD metadata entry, each hunk's CRC-16 and the data's SHA-1, so
// the reader checks what it would check in a real image. Hunks default to
// 4096 bytes, two sectors, as DVD images usually hold them.
//
//   chd_gen ISO OUT.chd zlib|lzma|zstd [HUNK_BYTES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/chd_writer.h"

namespace {

bool ReadFile(const char* path, Bytes& data) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + got);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string codec = argc >= 4 ? argv[3] : "";
  if ((argc != 4 && argc != 5) || (codec != "zlib" && codec != "lzma" && codec != "zstd")) {
    std::fprintf(stderr, "usage: chd_gen ISO OUT.chd zlib|lzma|zstd [HUNK_BYTES]\n");
    return 2;
  }
  ChdFixture fixture;
  fixture.codecs = {codec};
  fixture.hunkBytes = argc == 5 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 4096;
  fixture.unitBytes = 2048;
  // A DVD has no tracks: the entry's presence is all a reader looks for.
  fixture.meta.push_back({"DVD ", Bytes{0}, 1});
  if (fixture.hunkBytes == 0 || fixture.hunkBytes % fixture.unitBytes != 0) {
    std::fprintf(stderr, "chd_gen: hunks must be whole 2048-byte sectors\n");
    return 2;
  }
  if (!ReadFile(argv[1], fixture.data)) {
    std::fprintf(stderr, "chd_gen: cannot read %s\n", argv[1]);
    return 1;
  }
  // Random sectors do not shrink: a real writer stores such a hunk (map type
  // NONE) rather than make the reader decode a longer block literal by
  // literal.
  const size_t hunks = (fixture.data.size() + fixture.hunkBytes - 1) / fixture.hunkBytes;
  fixture.picks.resize(hunks);
  for (size_t i = 0; i < hunks; ++i) {
    const size_t at = i * fixture.hunkBytes;
    Bytes hunk(fixture.data.begin() + at, fixture.data.begin() + std::min(fixture.data.size(), at + fixture.hunkBytes));
    hunk.resize(fixture.hunkBytes, 0);
    const size_t coded = codec == "zlib"   ? RawDeflate(hunk).size()
                         : codec == "lzma" ? ChdLzmaEncode(hunk).size()
                                           : ZstdEncode(hunk).size();
    if (coded >= fixture.hunkBytes) fixture.picks[i].pick = ChdPick::None;
  }
  const Bytes file = WriteChd(fixture);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  ok = std::fclose(out) == 0 && ok;
  return ok ? 0 : 1;
}
