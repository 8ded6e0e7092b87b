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
//
// The reason of a block that cannot be located or read: Plan and Load say
// it the usual way (Refuse, FileFailure), and FillPipeline keeps it in the
// ReadAhead until the writing loop reaches that block (ReadingFailed), so
// a block before it that fails to decode is the one named. When they say
// none, the loop says one of its own: "block N of M cannot be located" for
// Plan; for Load "block N of M at byte X reaches past the end of the file"
// (a short read: ERROR_OBJECT_WRONG_TYPE, so a Load that refuses its data
// for another reason says its own) or the system's words, naming want.file
// and want.storedAt, which Plan should therefore set. "block" is
// ReadAhead::unit, as BlockFaults::unit is for a block that fails to decode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>

#include "core/job.h"
#include "core/results.h"
#include "pipeline/pipeline.h"
#include "platform/dos.h"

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
  JobReason reason = {};          // why the reading ended, said when the writing reaches failsAt
  const char* unit = "block";     // what the format calls its blocks in the loop's own reasons
};

namespace read_ahead {

// "block 812 of 4096 at byte 70000": unit, the block's number, and its
// total and storedAt where it has them.
inline void PlaceOf(const char* unit, const BlockRecord& block, char (&place)[128]) {
  char of[32] = "";
  char at[40] = "";
  if (block.total > 0)
    std::snprintf(of, sizeof of, ReasonText(" of %llu"), static_cast<unsigned long long>(block.total));
  if (block.storedAt >= 0)
    std::snprintf(at, sizeof at, ReasonText(" at byte %lld"), static_cast<long long>(block.storedAt));
  std::snprintf(place, sizeof place, "%s %llu%s%s", ReasonText(unit), static_cast<unsigned long long>(block.number), of,
                at);
}

// Moves the reason Plan or Load recorded for the block they failed into
// ahead (the job's reason is left as it was before), or, when they recorded
// none, keeps the loop's own. hadReason: the job had a reason before they
// ran, which then stands in any case.
// The loop's own words for a block that could not be located, or whose
// stored bytes could not be read with error, said into reason: for the job
// (KeepReason) and for a view's read alike.
inline void SayReadingFault(const char* unit, const BlockRecord& block, bool located, int32_t error,
                            JobReason& reason) {
  char place[128];
  PlaceOf(unit, block, place);
  if (!located)
    SayReason(reason, 0, block.file, -1, "%s cannot be located", place);
  else if (error == ERROR_OBJECT_WRONG_TYPE)  // a short read: FileError() with no system error
    SayReason(reason, 0, block.file, block.storedAt, "%s reaches past the end of the file", place);
  else
    SayReason(reason, 0, block.file, block.storedAt, "%s cannot be read (%s)", place, DosErrorText(error));
}

inline void KeepReason(ReadAhead& ahead, bool hadReason, const BlockRecord& block, bool located) {
  if (hadReason) return;
  if (!JobState.reason.Set()) {
    JobReason said;
    SayReadingFault(ahead.unit, block, located, ahead.error, said);
    Refuse(0, block.file, said.offset, "%s", said.text);
  }
  ahead.reason = std::move(JobState.reason);
  ClearReason();
}

}  // namespace read_ahead

// The reading's failure, once the writing loop has reached the block it
// ended at: records the reason kept for it and returns ahead.error.
inline int32_t ReadingFailed(ReadAhead& ahead) {
  if (ahead.reason.Set() && !JobState.reason.Set()) JobState.reason = ahead.reason;
  return ahead.error;
}

// Adds the reader's blocks from ahead.next on until every batch is in
// flight or the reading is done, then hands the blocks added to the
// workers when nothing more is to be read.
template <typename Reader>
void FillPipeline(BlockPipeline& pipeline, Reader& reader) {
  ReadAhead& ahead = reader.ahead;
  if (ahead.done) return;
  const bool hadReason = JobState.reason.Set();
  while (ahead.next < ahead.count) {
    BlockRecord want;
    want.number = ahead.next;
    want.total = ahead.count;
    int32_t error = RESULT_OK;
    const BlockPlan plan = reader.Plan(ahead.next, want, error);
    if (plan == BlockPlan::Stop) break;
    if (plan == BlockPlan::Fail) {
      ahead.failsAt = ahead.next;
      ahead.error = error;
      read_ahead::KeepReason(ahead, hadReason, want, false);
      break;
    }
    if (plan == BlockPlan::Add) {
      BlockRecord* block = AddBlock(pipeline, want);
      if (block == nullptr) return;  // every batch is in flight: planned again next time
      if (const int32_t rc = reader.Load(*block)) {
        DropLastBlocks(pipeline, 1);
        ahead.failsAt = ahead.next;
        ahead.error = rc;
        read_ahead::KeepReason(ahead, hadReason, want, true);
        break;
      }
    }
    ++ahead.next;
  }
  ahead.done = true;
  SubmitBlocks(pipeline);  // nothing more to read
}
