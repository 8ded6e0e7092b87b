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

struct BlockFaults;
struct FileHandle;

// One block as a format's index places it.
struct ViewBlock {
  // number, kind, inputLength, outputSize (the room its work fills), file
  // and storedAt (for the reason of a fault) and total, as a reader's Plan
  // gives them to the pipeline; outputOffset is the image offset the block
  // starts at. A view has no job input: file names the image's file the
  // block lies in, so a fault's reason names it.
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
  // True when Load is the default one (a positional read of record.storedAt
  // in block.from): blocks whose stored bytes lie end to end are then read
  // with one call. A source whose Load is its own leaves it false.
  virtual bool LoadsInRuns() const { return false; }
  // A check of a decoded block beyond its size (a check value over its
  // bytes, where the format's work does not make it): false fails the read.
  virtual bool Check(const ViewBlock& block, std::span<const uint8_t> bytes) const {
    (void)block;
    (void)bytes;
    return true;
  }
  // How a block that fails is said (pipeline/sequential_writer.h): the
  // conversion's own BlockFaults; null for the defaults.
  virtual const BlockFaults* Faults() const { return nullptr; }
  // What the loop's reasons call a block that cannot be read ("block",
  // "frame"): the conversion's ReadAhead::unit.
  virtual const char* Unit() const { return "block"; }
};

// The view over source, keeping at most cacheBytes of decoded blocks
// (always room for the blocks one read is decoding).
ImageViewPtr MakeBlockView(std::unique_ptr<BlockSource> source, uint64_t cacheBytes);

// What a block view's cache holds and did, for tests and benchmarks.
struct BlockViewStats {
  uint64_t heldBytes = 0;      // decoded bytes the cache holds now
  uint64_t mostHeldBytes = 0;  // the most it held at any time
  uint64_t blocksHeld = 0;
  uint64_t decoded = 0;  // blocks decoded (or read, when Stored)
  uint64_t hits = 0;     // blocks a read found in the cache
};
// The statistics of view when it is a block view; false otherwise.
bool BlockViewStatistics(const ImageView& view, BlockViewStats& stats);
