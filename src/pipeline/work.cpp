// The work the block formats hand the pipeline: the codec's whole-block
// decoders for the readers; zlib's deflate, libdeflate's, Zopfli's and LZ4's
// compressors for the CSO and ZSO writers.
#include <libdeflate.h>
#include <lz4hc.h>
#include <zopfli/zopfli.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/zlib_helpers.h"
#include "pipeline/pipeline.h"
#include "platform/exec.h"

struct BlockCompressor {
  libdeflate_compressor* deflate = nullptr;
  VecPtr<uint8_t> lz4;  // LZ4_sizeofStateHC() bytes
  int32_t level = 0;
  BlockCompressor() = default;
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;
  ~BlockCompressor() {
    if (deflate != nullptr) libdeflate_free_compressor(deflate);
  }
};

namespace {

PipelineStart StartDecoder(WorkerState& state, int32_t) {
  state.codec = NewCodecContext();
  return state.codec ? PipelineStart::Started : PipelineStart::NoMemory;
}

DecodeResult RunDecoder(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                        std::span<uint8_t> out) {
  return DecodeWithSpare(*state.codec, block.kind, in, block.inputSpare, out, block.outputSpare);
}

PipelineStart StartDeflater(WorkerState& state, int32_t level) {
  state.deflate.reset(new (std::nothrow) DeflateStream);
  if (!state.deflate) return PipelineStart::NoMemory;
  return state.deflate->Init(level) == Z_OK ? PipelineStart::Started : PipelineStart::WorkRefused;
}

// Each block from a reset stream, so which worker deflates it does not
// change a byte of the file; the room is large enough for one call with
// Z_FINISH to finish any block.
DecodeResult RunDeflater(WorkerState& state, const BlockRecord&, std::span<const uint8_t> in, std::span<uint8_t> out) {
  z_stream& z = state.deflate->z;
  deflateReset(&z);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  return {static_cast<size_t>(z.total_out),
          rc == Z_OK || rc == Z_STREAM_END ? DecodeStatus::Ok : DecodeStatus::Corrupt};
}

// libdeflate's levels beyond zlib's: 10 to 12 parse each block near
// optimally.
constexpr int32_t kFirstLibdeflateLevel = 10;
constexpr int32_t kLastLibdeflateLevel = 12;
// The zlib level a block of the smallest-of work is also tried at.
constexpr int32_t kZlibBest = 9;

PipelineStart StartLibdeflate(WorkerState& state, int32_t level) {
  if (level < kFirstLibdeflateLevel || level > kLastLibdeflateLevel) return PipelineStart::WorkRefused;
  state.compressor.reset(new (std::nothrow) BlockCompressor);
  if (!state.compressor) return PipelineStart::NoMemory;
  state.compressor->deflate = libdeflate_alloc_compressor(level);
  return state.compressor->deflate != nullptr ? PipelineStart::Started : PipelineStart::NoMemory;
}

// libdeflate compresses a whole buffer in one call and keeps nothing from
// one block to the next, so the worker does not change a byte either. It
// answers 0 when the result does not fit, which room for twice the block
// never allows.
DecodeResult CompressWithLibdeflate(BlockCompressor& compressor, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const size_t length = libdeflate_deflate_compress(compressor.deflate, in.data(), in.size(), out.data(), out.size());
  return {length, length != 0 ? DecodeStatus::Ok : DecodeStatus::Corrupt};
}

DecodeResult RunLibdeflate(WorkerState& state, const BlockRecord&, std::span<const uint8_t> in,
                           std::span<uint8_t> out) {
  return CompressWithLibdeflate(*state.compressor, in, out);
}

PipelineStart StartSmallest(WorkerState& state, int32_t level) {
  const PipelineStart started = StartLibdeflate(state, level);
  if (started != PipelineStart::Started) return started;
  return StartDeflater(state, kZlibBest);
}

// Both encoders into their own half of out; the shorter result moves to the
// front. A tie keeps libdeflate's, so the choice depends on the block alone.
DecodeResult RunSmallest(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                         std::span<uint8_t> out) {
  const size_t half = out.size() / 2;
  const DecodeResult ours = CompressWithLibdeflate(*state.compressor, in, out.first(half));
  if (ours.status != DecodeStatus::Ok) return ours;
  const DecodeResult zlib = RunDeflater(state, block, in, out.subspan(half, half));
  if (zlib.status != DecodeStatus::Ok) return zlib;
  if (zlib.produced >= ours.produced) return ours;
  std::memcpy(out.data(), out.data() + half, zlib.produced);
  return zlib;
}

// Zopfli's passes over each block: every pass parses the block anew with
// the symbol costs the last one left, and a pass that gains nothing is
// followed by one from shaken costs. On 2048-byte blocks of text the size
// still falls well past Zopfli's usual 15 passes (against libdeflate's
// level 12: 1.5 % smaller at 15, 1.8 % at 30, 2.0 % at 60, 2.2 % at 100),
// while the time grows by a constant per pass over the fixed cost of
// trying its block splits (about 20 ms a block at 15 passes, 40 at 60,
// 57 at 100). 60 makes a CSO of mixed content 0.3 % smaller than level 12.
constexpr int kZopfliIterations = 60;

PipelineStart StartZopfli(WorkerState& state, int32_t) { return StartLibdeflate(state, kLastLibdeflateLevel); }

// libdeflate's level 12, then Zopfli's when libdeflate shrank the block;
// the shorter result at the front of out, libdeflate's when they tie. A
// block libdeflate's near-optimal parsing cannot shrink (random or already
// compressed data) is left to be stored: Zopfli never shrank one in our
// measurements and would spend a pass of all its iterations on each.
// Zopfli keeps nothing between calls, and the generator that shakes its
// costs starts from the same seed in every call, so the result depends on
// the block alone.
DecodeResult RunZopfli(WorkerState& state, const BlockRecord&, std::span<const uint8_t> in, std::span<uint8_t> out) {
  const DecodeResult ours = CompressWithLibdeflate(*state.compressor, in, out);
  if (ours.status != DecodeStatus::Ok || ours.produced >= in.size()) return ours;
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  options.numiterations = kZopfliIterations;
  unsigned char* zopfli = nullptr;  // Zopfli's own allocation, grown as it writes
  size_t length = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_DEFLATE, in.data(), in.size(), &zopfli, &length);
  DecodeResult result = ours;
  if (zopfli != nullptr && length < ours.produced) {
    std::memcpy(out.data(), zopfli, length);
    result.produced = length;
  }
  std::free(zopfli);
  return result;
}

PipelineStart StartLz4(WorkerState& state, int32_t level) {
  if (level > LZ4HC_CLEVEL_MAX) return PipelineStart::WorkRefused;
  state.compressor.reset(new (std::nothrow) BlockCompressor);
  if (!state.compressor) return PipelineStart::NoMemory;
  state.compressor->lz4 = AllocArray<uint8_t>(static_cast<uint64_t>(LZ4_sizeofStateHC()));
  state.compressor->level = level;
  return state.compressor->lz4 ? PipelineStart::Started : PipelineStart::NoMemory;
}

// LZ4's encoder sets its state up afresh for each block, so which worker
// compresses a block does not change a byte. It answers 0 when the result
// does not fit, which room for twice the block never allows.
DecodeResult RunLz4(WorkerState& state, const BlockRecord&, std::span<const uint8_t> in, std::span<uint8_t> out) {
  BlockCompressor& c = *state.compressor;
  const int length = LZ4_compress_HC_extStateHC(c.lz4.get(), reinterpret_cast<const char*>(in.data()),
                                                reinterpret_cast<char*>(out.data()), static_cast<int>(in.size()),
                                                static_cast<int>(out.size()), c.level);
  return {static_cast<size_t>(length > 0 ? length : 0), length > 0 ? DecodeStatus::Ok : DecodeStatus::Corrupt};
}

}  // namespace

void BlockCompressorDeleter::operator()(BlockCompressor* compressor) const { delete compressor; }

void DeflateStreamDeleter::operator()(DeflateStream* stream) const { delete stream; }

const BlockWork kDecodeWork{StartDecoder, RunDecoder};
const BlockWork kDeflateWork{StartDeflater, RunDeflater};
const BlockWork kLibdeflateWork{StartLibdeflate, RunLibdeflate};
const BlockWork kSmallestDeflateWork{StartSmallest, RunSmallest};
const BlockWork kZopfliWork{StartZopfli, RunZopfli};
const BlockWork kLz4Work{StartLz4, RunLz4};
