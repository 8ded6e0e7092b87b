// The view of every image made of blocks (core/image_view.h): a format's
// index says which block holds an offset, where its stored bytes lie and
// how they decode; this view reads those bytes, runs the same work the
// conversion's pipeline runs on them (kDecodeWork, or the format's own),
// holds the result to its exact size and checks, and keeps the decoded
// blocks most recently read in a cache bounded in bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/image_view.h"
#include "pipeline/pipeline.h"

struct FileHandle;

// One block as a format's index places it.
struct ViewBlock {
  // number, kind, inputLength, outputSize (the room its work fills), file
  // and storedAt (for the reason of a fault) and total, as a reader's Plan
  // gives them to the pipeline; outputOffset is the image offset the block
  // starts at.
  BlockRecord record;
  FileHandle* from = nullptr;  // the file its stored bytes are read from, at record.storedAt
  uint64_t produces = 0;       // the bytes it must give exactly: its place in the image
};

// What a format tells the view: its index, opened once. Const members are
// called from several threads at once and must not change the source.
struct BlockSource {
  virtual ~BlockSource() = default;
  virtual uint64_t ImageBytes() const = 0;
  // Fills block with the one that holds byte offset (below ImageBytes):
  // 0, or the error with fault said (a damaged index entry fails as the
  // conversion fails at it).
  virtual int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const = 0;
  // The work that decodes a block that is not Stored or Zero, and the
  // context it reads (PipelineConfig::context): the conversion's own.
  virtual const BlockWork& Work() const { return kDecodeWork; }
  virtual const void* WorkContext() const { return nullptr; }
  // Reads the block's stored bytes into into (record.inputLength of them):
  // by default from block.from at record.storedAt, with a positional read.
  // A format whose stored bytes span volumes, or are ciphered, reads its own.
  virtual int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const;
  // A check of a decoded block beyond its size (a check value over its
  // bytes, where the format's work does not make it): false fails the read.
  virtual bool Check(const ViewBlock& block, std::span<const uint8_t> bytes) const {
    (void)block;
    (void)bytes;
    return true;
  }
};

// The view over source, keeping at most cacheBytes of decoded blocks
// (always room for the blocks one read is decoding).
ImageViewPtr MakeBlockView(std::unique_ptr<BlockSource> source, uint64_t cacheBytes);
