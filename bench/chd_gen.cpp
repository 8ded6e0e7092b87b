// Writes a DVD CHD (version 5) of an ISO for the benchmark, with the tests'
// writer: every hunk in the one codec given (zlib, lzma or zstd), or stored as it
// is when that codec does not make it smaller, as real writers do, a
// Huffman-coded map, the DVD metadata entry, each hunk's CRC-16 and the data's SHA-1, so
// the reader checks what it would check in a real image. Hunks default to
// 4096 bytes, two sectors, as DVD images usually hold them.
//
//   chd_gen ISO OUT.chd zlib|lzma|zstd [HUNK_BYTES]
//
// Or a CD CHD of the ISO: one raw Mode 1 track, each 2048-byte sector in a
// 2448-byte frame (the sector with its sync, header, EDC and parity, then
// 96 bytes of subcode), eight frames a hunk, every hunk in the CD codec
// given or stored when deflate does not shrink it.
//
//   chd_gen --cd ISO OUT.chd cdzl|cdlz|cdzs
//
// Or a CHD of zeros, as small as the format allows: one zlib hunk of
// zeros and a reference to it for every other hunk (512 KiB each), no SHA-1.
//
//   chd_gen --zeros BYTES OUT.chd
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

bool WriteOut(const char* path, const Bytes& file) {
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), out) == file.size();
  return std::fclose(out) == 0 && ok;
}

int WriteZeros(uint64_t bytes, const char* path) {
  ChdFixture fixture;
  fixture.codecs = {"zlib"};
  fixture.hunkBytes = 512 * 1024;
  fixture.data = Bytes(fixture.hunkBytes, 0);
  fixture.zeroTailHunks = std::max<uint64_t>(bytes / fixture.hunkBytes, 1) - 1;
  fixture.rawSha1 = false;
  fixture.meta.push_back({"DVD ", Bytes{0}, 1});
  Bytes file = WriteChd(fixture);
  // The reader takes at most eight hunks per byte of file.
  file.resize(std::max<size_t>(file.size(), fixture.zeroTailHunks / 8 + 1024), 0);
  return WriteOut(path, file) ? 0 : 1;
}

int WriteCd(const char* isoPath, const char* path, const std::string& codec) {
  Bytes iso;
  if (!ReadFile(isoPath, iso) || iso.size() % 2048 != 0) {
    std::fprintf(stderr, "chd_gen: %s is not a whole number of 2048-byte sectors\n", isoPath);
    return 1;
  }
  constexpr uint32_t kFrame = 2448, kFramesPerHunk = 8;
  const auto frames = static_cast<uint32_t>(iso.size() / 2048);
  ChdFixture fixture;
  fixture.codecs = {codec};
  fixture.hunkBytes = kFramesPerHunk * kFrame;
  fixture.unitBytes = kFrame;
  fixture.data.reserve(uint64_t{frames} * kFrame + fixture.hunkBytes);
  for (uint32_t i = 0; i < frames; ++i)
    Append(fixture.data, ChdMode1Frame(150 + i, Bytes(iso.begin() + i * 2048L, iso.begin() + (i + 1) * 2048L)));
  fixture.meta = {ChdTrackEntry(1, "MODE1_RAW", frames)};
  // The track is padded to whole hunks; a hunk deflate cannot shrink (the
  // random sectors) is stored, as real writers do.
  fixture.data.resize((fixture.data.size() + fixture.hunkBytes - 1) / fixture.hunkBytes * fixture.hunkBytes, 0);
  const size_t hunks = fixture.data.size() / fixture.hunkBytes;
  fixture.picks.resize(hunks);
  for (size_t i = 0; i < hunks; ++i) {
    const auto at = static_cast<long>(i * fixture.hunkBytes);
    const Bytes hunk(fixture.data.begin() + at, fixture.data.begin() + at + fixture.hunkBytes);
    if (RawDeflate(hunk).size() >= fixture.hunkBytes) fixture.picks[i].pick = ChdPick::None;
  }
  return WriteOut(path, WriteChd(fixture)) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--zeros") return WriteZeros(std::strtoull(argv[2], nullptr, 10), argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--cd") return WriteCd(argv[2], argv[3], argv[4]);
  const std::string codec = argc >= 4 ? argv[3] : "";
  if ((argc != 4 && argc != 5) || (codec != "zlib" && codec != "lzma" && codec != "zstd")) {
    std::fprintf(stderr,
                 "usage: chd_gen ISO OUT.chd zlib|lzma|zstd [HUNK_BYTES] | --cd ISO OUT.chd cdzl|cdlz|cdzs | --zeros "
                 "BYTES OUT.chd\n");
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
  return WriteOut(argv[2], WriteChd(fixture)) ? 0 : 1;
}
