// The writing loop of the formats whose blocks go out one after another
// (CSO, ZSO, DAX, DAA, ISZ, CHD): the pipeline's blocks in order, on the
// caller's thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/results.h"
#include "engine/shell.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"

// Writes the n blocks that reader adds to pipeline (whose config.output is
// output), in order. Before each block it polls CheckStop and moves the
// gauge, then lets reader.Fill(pipeline) add what fits; a block the reader
// could not read (reader.failsAt) ends the run with reader.error, and one
// whose work failed with reader.Failed(block), which maps the status to the
// format's result and message. No more than imageBytes bytes go out in all:
// a format whose last block was padded to a whole block declares the
// image's true size, and the padding past it is dropped.
//
// A reader that does more with a block than write its bytes (a check value
// over them, a gap for a zero block, a part of a block) has a member
// `int32_t Emit(FileHandle* output, const BlockRecord& block, uint32_t j)`,
// which writes block j and returns 0 or the error; it is called in place of
// the plain write.
template <typename Reader>
int32_t WriteBlocksInOrder(ShellWindow* window, FileHandle* output, BlockPipeline& pipeline, Reader& reader,
                           uint32_t n, uint64_t imageBytes = UINT64_MAX) {
  uint64_t written = 0;
  for (uint32_t j = 0; j < n; ++j) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    reader.Fill(pipeline);
    if (j >= reader.failsAt) return reader.error;
    const BlockRecord* block = TakeBlock(pipeline);
    if (block == nullptr) return ERROR_OBJECT_WRONG_TYPE;  // every block before failsAt was added
    if (block->result.status != DecodeStatus::Ok) return reader.Failed(*block);
    if constexpr (requires { reader.Emit(output, *block, j); }) {
      if (int32_t rc = reader.Emit(output, *block, j)) return rc;
    } else {
      const std::span<const uint8_t> bytes = BlockBytes(*block);
      const auto length = static_cast<int32_t>(std::min<uint64_t>(bytes.size(), imageBytes - written));
      if (WriteByReference(output, bytes.data(), length) != length) return FileError();
      written += static_cast<uint64_t>(length);
    }
    if (!ReleaseBlock(pipeline, *block)) return FileError();
  }
  UpdateProgress(window, 100, 100);
  return Flush(output) ? RESULT_OK : FileError();
}
