// The writing loop of the formats whose blocks go out one after another
// (CSO, ZSO, DAX, DAA, ISZ, CHD): the pipeline's blocks in order, on the
// caller's thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/results.h"
#include "core/shell.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"

// Whether a block whose stream decoded gave what its place in an image of
// imageBytes bytes holds. Every block but the last must give exactly its
// outputSize: one byte short, and every byte after it would land one place
// early. The last gives its outputSize too, or exactly the rest of the
// image after the bytes the blocks before it gave (before): a writer may
// pad a short last block to a whole one, and the padding is cut, but a
// stream between the two is damaged. A format that declares no image size
// (UINT64_MAX) holds its blocks to their sizes itself.
inline bool FillsItsPlace(const BlockRecord& block, bool last, uint64_t imageBytes, uint64_t before) {
  if (imageBytes == UINT64_MAX) return true;
  const uint64_t produced = block.result.produced;
  if (produced == block.outputSize) return true;
  return last && imageBytes > before && produced == imageBytes - before;
}

// Writes the n blocks that reader adds to pipeline (whose config.output is
// output), in order. Before each block it polls CheckStop and moves the
// gauge, then lets reader.Fill(pipeline) add what fits; a block the reader
// could not read (reader.failsAt) ends the run with reader.error, and one
// whose work failed with reader.Failed(block), which maps the status to the
// format's result and message. A format that declares its image's size
// (imageBytes) has every block held to its place in it, and a block that
// decoded to another size (FillsItsPlace) goes to reader.Failed too, with
// the status WrongSize. No more than imageBytes bytes go out in all: a
// format whose last block was padded to a whole block declares the image's
// true size, and the padding past it is dropped.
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
  uint64_t decoded = 0;  // bytes the blocks before j gave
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
    if (!FillsItsPlace(*block, j + 1 == n, imageBytes, decoded)) {
      BlockRecord wrong = *block;
      wrong.result.status = DecodeStatus::WrongSize;
      return reader.Failed(wrong);
    }
    decoded += block->result.produced;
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
