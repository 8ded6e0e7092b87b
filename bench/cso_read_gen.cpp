// Writes the mixed benchmark ISO: a third random bytes, a third text, a
// third zeros, each part a whole number of 2048-byte sectors.
//   cso_read_gen OUTPUT [MIB]   (default 512 MiB)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Fills one reusable 1 MiB buffer per pass and writes it out, in three loops that run in file
// order: raw generator output, words drawn from a list, then zeros. The loops share the buffer,
// the generator and one success flag, so a failed write ends the current loop and skips the later
// ones.
constexpr size_t kSector = 2048;
constexpr size_t kChunk = 1 << 20;

const char* const kWords[] = {"disc ",   "image ", "sector ", "track ", "volume ", "data ",   "the ",  "of ",
                              "and ",    "file ",  "table ",  "block ", "index ",  "header ", "game ", "level ",
                              "player ", "save ",  "menu ",   "sound ", "music ",  "video ",  "map ",  "world ",
                              "start ",  "end ",   "load ",   "error ", "ok ",     "press ",  "key ",  "to ",
                              "\n",      ", ",     ". ",      "0x1F ",  "1024 ",   "42 ",     "EOF ",  "README "};

bool Emit(FILE* out, const std::vector<uint8_t>& chunk, size_t length) {
  return std::fwrite(chunk.data(), 1, length, out) == length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cso_read_gen OUTPUT [MIB]\n");
    return 2;
  }
  const size_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512) << 20;
  // Rounded down to whole sectors; the zeros take what is left. For 512 MiB a third is 87381
  // sectors, and the zeros get 87382.
  const size_t third = total / 3 / kSector * kSector;
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // The fixed seed makes the output depend on the size alone, so runs can be compared.
  std::mt19937_64 rng(2024);
  std::vector<uint8_t> chunk(kChunk);
  bool ok = true;

  for (size_t done = 0; ok && done < third;) {  // random: stored blocks
    size_t n = std::min(kChunk, third - done);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && i + k < n; ++k) chunk[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    ok = Emit(out, chunk, n);
    done += n;
  }
  const size_t wordCount = sizeof kWords / sizeof kWords[0];
  for (size_t done = 0; ok && done < third;) {  // text: well-compressed blocks
    size_t n = std::min(kChunk, third - done);
    for (size_t i = 0; i < n;) {
      // A word is cut where the chunk ends, and the next chunk starts with a new word.
      for (const char* w = kWords[rng() % wordCount]; *w != '\0' && i < n; ++w) chunk[i++] = static_cast<uint8_t>(*w);
    }
    ok = Emit(out, chunk, n);
    done += n;
  }
  // Cleared once: the last loop writes the same zeros again and again.
  std::fill(chunk.begin(), chunk.end(), 0);
  for (size_t done = 2 * third; ok && done < total;) {  // zeros: the rest
    size_t n = std::min(kChunk, total - done);
    ok = Emit(out, chunk, n);
    done += n;
  }
  // The close comes first so that it runs even after a failed write; it can itself fail when it
  // flushes buffered bytes.
  if (std::fclose(out) != 0 || !ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
