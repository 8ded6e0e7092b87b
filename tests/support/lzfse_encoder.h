// Small LZFSE and LZVN encoders for fixtures and benchmarks, written from
// the format's description alone. They compress modestly (a greedy parse
// with one hash candidate) but write every block kind: bvx- stored bytes,
// bvxn LZVN ops of every class, bvx1 and bvx2 FSE-coded literals and L/M/D
// triples, and the bvx$ end. Matches may reach into earlier blocks of the
// same stream, as the format allows.
//
// No test framework here: the benchmarks link this file too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// One LZ77 step: the next `literals` bytes of the sequence's literal bytes,
// then `match` bytes copied from `distance` bytes back. The encoders write
// whatever they are given, so a fixture may hold a distance of 0 or one past
// the output.
struct LzCommand {
  uint32_t literals = 0;
  uint32_t match = 0;
  uint32_t distance = 0;
};

struct LzSequence {
  std::vector<uint8_t> literals;
  std::vector<LzCommand> commands;
};

// Greedy parse of data[start, end); matches may start anywhere in
// data[0, end) up to maxDistance back.
LzSequence ParseLz(std::span<const uint8_t> data, size_t start, size_t end, uint32_t maxDistance);

// Distances each block kind can code.
constexpr uint32_t kLzvnMaxDistance = 65535;
constexpr uint32_t kLzfseMaxDistance = 262139;

struct FseBlockOptions {
  int version = 2;  // bvx1 or bvx2
  // Added to the first literal frequency in the header only, so the table
  // sums past its 1024 states.
  uint16_t literalFreqExcess = 0;
};

// Builds a stream block by block. expected is what a decoder must produce:
// the stored bytes and the expansion of each block's commands.
struct LzfseStreamBuilder {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> expected;
  std::vector<size_t> blockStarts;  // offset in bytes of each block's magic

  void Stored(std::span<const uint8_t> data);
  // nops puts the two no-op codes at the front and before the end op.
  void Lzvn(const LzSequence& sequence, bool nops = false);
  void Fse(const LzSequence& sequence, const FseBlockOptions& options = {});
  void End();
};

enum class LzfseBlockKind { Stored, Lzvn, V1, V2 };

// data as one stream of blocks of one kind, blockSize bytes each (FSE
// blocks at most 32 KiB, which keeps them within the format's 40000
// literals and 10000 triples), then bvx$.
std::vector<uint8_t> EncodeLzfse(std::span<const uint8_t> data, LzfseBlockKind kind, size_t blockSize = 65536);
