// The work the block formats hand the pipeline: the codec's whole-block
// decoders for the readers, zlib's deflate for the CSO writer.
#include <new>

#include "formats/compressed/zlib_helpers.h"
#include "pipeline/pipeline.h"

namespace {

PipelineStart StartDecoder(WorkerState& state, int32_t) {
  state.codec = NewCodecContext();
  return state.codec ? PipelineStart::Started : PipelineStart::NoMemory;
}

DecodeResult RunDecoder(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                        std::span<uint8_t> out) {
  return Decode(*state.codec, block.kind, in, out);
}

PipelineStart StartDeflater(WorkerState& state, int32_t level) {
  state.deflate.reset(new (std::nothrow) DeflateStream);
  if (!state.deflate) return PipelineStart::NoMemory;
  return state.deflate->Init(level) == Z_OK ? PipelineStart::Started : PipelineStart::WorkRefused;
}

// Each block from a reset stream, so which worker deflates it does not
// change a byte of the file; the room is large enough for one call with
// Z_FINISH to finish any block.
DecodeResult RunDeflater(WorkerState& state, const BlockRecord&, std::span<const uint8_t> in,
                         std::span<uint8_t> out) {
  z_stream& z = state.deflate->z;
  deflateReset(&z);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  return {static_cast<size_t>(z.total_out), rc == Z_OK || rc == Z_STREAM_END ? DecodeStatus::Ok : DecodeStatus::Corrupt};
}

}  // namespace

void DeflateStreamDeleter::operator()(DeflateStream* stream) const { delete stream; }

const BlockWork kDecodeWork{StartDecoder, RunDecoder};
const BlockWork kDeflateWork{StartDeflater, RunDeflater};
