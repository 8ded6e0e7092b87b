// The writing loop of the block formats whose blocks are written in table
// order (CSO, ZSO, DAX, DAA, GBI, ISZ, CHD, UIF): the pipeline's blocks in
// order, on the caller's thread, and the one mapping from a failed block's
// status to the job's result and message. (DMG's walk writes its chunks
// itself: a chunk that failed whole is decoded again by the streaming
// decoder, whose bytes and words it reports.)
//
// The reason of a failed block (JobState.reason) comes from here too, for
// every format, from what the reader gives: in Plan, want.storedAt (the
// byte its stored bytes start at) and want.file (the volume or part they
// are in, when not the job's input); BlockFaults::unit and ReadAhead::unit
// when its blocks are not called blocks; and, for a reader with a walk of
// its own, ReadingFailed(ahead) where it meets ahead.failsAt, so the reason
// Plan or Load gave is said then. A reader that can say more than the
// block (a chunk of a table) records its own reason before BlockFailed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "core/shell.h"
#include "pipeline/pipeline.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"

// How a format says a block that failed, beside the one mapping every block
// reader shares (BlockFailed). A check value that does not match is
// MSG_CHECKSUM_MISMATCH; a stream that gives more than its block, or
// another size than its place, MSG_DAMAGED_BLOCK; a decoder without memory
// ERROR_NO_FREE_STORE; any other stream that does not decode the
// decoder's own message. The fields keep what each format has always said
// where it differs.
struct BlockFaults {
  // The message of a stream that does not decode: its decoder's
  // (MSG_ZLIB_ERROR, MSG_LZMA_ERROR), or MSG_DAMAGED_BLOCK for a format
  // whose blocks are of many codecs (CHD).
  int32_t streamMessage = MSG_DAMAGED_BLOCK;
  // Its result: ERROR_OBJECT_WRONG_TYPE, or RESULT_LIBRARY where the format
  // has always said the library failed (DAX, ISZ).
  int32_t streamResult = ERROR_OBJECT_WRONG_TYPE;
  // A decoder without memory is said as a failed stream: zlib's own state
  // in CSO, ZSO, DAX, UIF and DAA 0x100.
  bool noMemoryIsStream = false;
  // A stream too long for its block, or of another size, is said as a
  // failed stream (DAA, GBI).
  bool sizeIsStream = false;
  // The block's number goes to JobState.errorChunk, which the message
  // names (DAA, GBI).
  bool namesBlock = false;
  // What the format calls its blocks in the reason: "block", "frame" (DAX),
  // "chunk", "hunk".
  const char* unit = "block";
};

// The reason of a block whose work failed, in the words of its status,
// naming block.file and block.storedAt (see BlockRecord), and the block by
// its number counted from 0, as the image's table counts it, and
// block.total:
//   "block 812 of 4096 at byte 1234567 does not inflate (invalid code lengths set)"
//   "block 3 of 8 at byte 9000 decodes to 100 bytes, not 2048"
//   "block 3 of 8 at byte 9000 decodes to more than its 2048 bytes"
//   "block 3 of 8 at byte 9000 fails its check value"
// "inflate" for the deflate kinds, "decode" for the others; the words in
// parentheses are the decoder's own (DecodeResult::why) or the status's.
// SayBlockFault says it into reason (reason.file stays empty for a block
// of the job's input), for the view's reads, which leave JobState alone;
// RecordBlockFault records the same words as the job's reason, only when
// the job has none yet: a reader that can say more (a chunk of a table, a
// part of a set) records its own first.
inline void SayBlockFault(const BlockFaults& faults, const BlockRecord& block, JobReason& reason) {
  char place[128];
  read_ahead::PlaceOf(faults.unit, block, place);
  const DecodeResult& r = block.result;
  switch (r.status) {
    case DecodeStatus::CheckFailed:
      SayReason(reason, 0, block.file, block.storedAt, "%s fails its check value", place);
      return;
    case DecodeStatus::WrongSize:
      SayReason(reason, 0, block.file, block.storedAt, "%s decodes to %zu bytes, not %u", place, r.produced,
                block.outputSize);
      return;
    case DecodeStatus::TooLong:
      SayReason(reason, 0, block.file, block.storedAt, "%s decodes to more than its %u bytes", place, block.outputSize);
      return;
    default: {
      const bool deflate = block.kind == CodecKind::RawDeflate || block.kind == CodecKind::Zlib;
      const char* why = r.why != nullptr ? r.why : DecodeStatusWords(r.status);
      SayReason(reason, 0, block.file, block.storedAt, "%s does not %s (%s)", place,
                ReasonText(deflate ? "inflate" : "decode"), why);
      return;
    }
  }
}

inline void RecordBlockFault(const BlockFaults& faults, const BlockRecord& block) {
  JobReason reason;
  SayBlockFault(faults, block, reason);
  Refuse(0, block.file, reason.offset, "%s", reason.text);
}

// The result of a block whose work failed with status, and its message
// (0 for a decoder without memory, said by its result alone): the one
// verdict on a failed block for every block format, whatever the thread
// count, for the job (BlockFailed) and for a view's read alike.
inline int32_t BlockVerdict(const BlockFaults& faults, DecodeStatus status, int32_t& messageId) {
  messageId = 0;
  if (status == DecodeStatus::NoMemory && !faults.noMemoryIsStream) return ERROR_NO_FREE_STORE;
  if (status == DecodeStatus::CheckFailed) {
    messageId = MSG_CHECKSUM_MISMATCH;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if ((status == DecodeStatus::TooLong || status == DecodeStatus::WrongSize) && !faults.sizeIsStream) {
    messageId = MSG_DAMAGED_BLOCK;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  messageId = faults.streamMessage;
  return faults.streamResult;
}

// Sets the job's message and reason (RecordBlockFault) for a block whose
// work failed (or, with the status WrongSize, that decoded to another size
// than its place) and returns the result (BlockVerdict).
inline int32_t BlockFailed(const BlockFaults& faults, const BlockRecord& block) {
  RecordBlockFault(faults, block);
  int32_t messageId = 0;
  const int32_t rc = BlockVerdict(faults, block.result.status, messageId);
  if (messageId == 0) return rc;
  if (faults.namesBlock) JobState.errorChunk = static_cast<int64_t>(block.number);
  JobState.errorMessageId = messageId;
  return rc;
}

// A failed block said by the reader's own Failed(block), when it has one (a
// reader that writes the bytes before the fault first, or whose faults
// depend on the block), or by BlockFailed with the reader's faults.
template <typename Reader>
int32_t FailBlock(Reader& reader, const BlockRecord& block) {
  if constexpr (requires { reader.Failed(block); })
    return reader.Failed(block);
  else
    return BlockFailed(reader.faults, block);
}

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
// gauge, then lets the reader add what fits (FillPipeline); a block the
// reader could not read (reader.ahead.failsAt) ends the run with
// reader.ahead.error and the reason kept for it (ReadingFailed), and one
// whose work failed with FailBlock, which maps the status to the format's
// result, message and reason (BlockFailed). A format that declares
// its image's size (imageBytes) has every block held to its place in it,
// and a block that decoded to another size (FillsItsPlace) is failed too,
// with the status WrongSize. No more than imageBytes bytes go out in all: a
// format whose last block was padded to a whole block declares the image's
// true size, and the padding past it is dropped.
//
// A reader that does more with a block than write its bytes (a check value
// over them, a gap for a zero block, a part of a block) has a member
// `int32_t Emit(FileHandle* output, const BlockRecord& block, uint32_t j)`,
// which writes block j and returns 0 or the error; it is called in place of
// the plain write.
template <typename Reader>
int32_t WriteBlocksInOrder(ShellWindow* window, FileHandle* output, BlockPipeline& pipeline, Reader& reader, uint32_t n,
                           uint64_t imageBytes = UINT64_MAX) {
  uint64_t written = 0;
  uint64_t decoded = 0;  // bytes the blocks before j gave
  for (uint32_t j = 0; j < n; ++j) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    FillPipeline(pipeline, reader);
    if (j >= reader.ahead.failsAt) return ReadingFailed(reader.ahead);
    const BlockRecord* block = TakeBlock(pipeline);
    if (block == nullptr) return ERROR_OBJECT_WRONG_TYPE;  // every block before failsAt was added
    if (block->result.status != DecodeStatus::Ok) return FailBlock(reader, *block);
    if (!FillsItsPlace(*block, j + 1 == n, imageBytes, decoded)) {
      BlockRecord wrong = *block;
      wrong.result.status = DecodeStatus::WrongSize;
      return FailBlock(reader, wrong);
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
