// The reading side of every block reader (CSO, ZSO, DAX, CHD, UIF, ISZ,
// DAA, GBI, DMG): the blocks go to the pipeline in order, each with its
// stored bytes read into the record's input, running ahead of the writing
// loop as far as the pipeline has room. A block that cannot be located or
// read ends the reading; its result waits until the writing loop reaches
// that block, so a failure is said at the same block whatever the thread
// count.
//
// A reader holds a ReadAhead named `ahead` and two steps of its own:
//   BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t& error)
// describes block i in want (number is set; kind, inputLength, outputSize,
// outputOffset are the reader's). It may note where the block lies for
// Load, but moves nothing the reader keeps in order: it is asked again for
// the same block when the pipeline had no room for it;
//   int32_t Load(BlockRecord& block)
// reads the stored bytes of the block just added into its input, and moves
// what the reader keeps in order (a file position, a CRC of the stored
// bytes, the data claimed so far) past it; 0 or the error.
#pragma once

#include <cstdint>

#include "core/results.h"
#include "pipeline/pipeline.h"

// What a reader's Plan says of block i.
enum class BlockPlan : uint8_t {
  Add,   // want is the block's record: it is added, and Load reads its stored bytes
  Skip,  // the block has no record (a DMG entry that covers nothing)
  Stop,  // no block from i on has a record; the writing side tells why
  Fail,  // the block cannot be located: the reading ends at it with error
};

struct ReadAhead {
  uint32_t count = 0;             // blocks in all
  uint32_t next = 0;              // the next block to plan
  uint32_t failsAt = UINT32_MAX;  // the block the reading ended at with error (none: UINT32_MAX)
  int32_t error = RESULT_OK;      // and why
  bool done = false;              // no block from next on is added
};

// Adds the reader's blocks from ahead.next on until every batch is in
// flight or the reading is done, then hands the blocks added to the
// workers when nothing more is to be read.
template <typename Reader>
void FillPipeline(BlockPipeline& pipeline, Reader& reader) {
  ReadAhead& ahead = reader.ahead;
  if (ahead.done) return;
  while (ahead.next < ahead.count) {
    BlockRecord want;
    want.number = ahead.next;
    int32_t error = RESULT_OK;
    const BlockPlan plan = reader.Plan(ahead.next, want, error);
    if (plan == BlockPlan::Stop) break;
    if (plan == BlockPlan::Fail) {
      ahead.failsAt = ahead.next;
      ahead.error = error;
      break;
    }
    if (plan == BlockPlan::Add) {
      BlockRecord* block = AddBlock(pipeline, want);
      if (block == nullptr) return;  // every batch is in flight: planned again next time
      if (const int32_t rc = reader.Load(*block)) {
        DropLastBlocks(pipeline, 1);
        ahead.failsAt = ahead.next;
        ahead.error = rc;
        break;
      }
    }
    ++ahead.next;
  }
  ahead.done = true;
  SubmitBlocks(pipeline);  // nothing more to read
}
