// Why the compressed family's readers refuse a file: for CSO, ZSO and DAX
// one list of the rules a file can break, each said by RefuseCompressed as
// the result the readers have always given and a reason naming the place;
// for GI the parts that fail (RefuseGiPart). A block that does not decode
// is said by the block-reader loop (BlockFailed), and a file the system
// fails to read by FileFailure, so neither is in the list.
#pragma once

#include <cstdint>

enum class CompressedRefusal : uint8_t {
  None,
  EndsInHeader,     // a: the file's size
  NotCso,           // the magic is not "CISO"
  NotZso,           // the magic is not "ZISO"
  NotDax,           // the magic is not "DAX\0"
  BlockSize,        // a: the header's block size, b: the largest allowed
  EmptyImage,       // the header declares an image of 0 bytes
  AlignTooLarge,    // a: the header's alignment shift, b: the largest allowed
  BeyondRatio,      // a: the image size declared, b: the file's size
  NoRoomForIndex,   // a: where block 0 starts, b: the blocks the header's size makes
  IndexTooLarge,    // a: the index's entries
  EndsInIndex,      // a: the file's size
  StoredOverlap,    // a: the block, b: the blocks; the next block starts inside its stored bytes
  EntriesReversed,  // a: the block, b: the blocks; the next entry lies before its start
  BlockTooLong,     // a: the block, b: the blocks, c: its length
  DaxVersion,       // a: the header's version
  DaxRanges,        // a: the header's stored-range count
  EndsInTables,     // a: the file's size
  FrameTooLong,     // a: the frame, b: the frames, c: its length
};

// Records the reason of r in the job's input at offset (-1: none) with
// its numbers a, b and c as the list says, and returns the result: 0 for
// None, ERROR_OBJECT_WRONG_TYPE otherwise.
int32_t RefuseCompressed(CompressedRefusal r, int64_t offset, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);
// The same words said into reason, leaving the job's alone (a view's read),
// naming file (null leaves reason.file empty).
int32_t SayCompressed(struct JobReason& reason, const char* file, CompressedRefusal r, int64_t offset, uint64_t a = 0,
                      uint64_t b = 0, uint64_t c = 0);

// A GI part that failed with code (a file error, or ERROR_OBJECT_IN_USE from
// AdmitInputFile), named by file (null: the picked file) and its number in
// the set, the picked file being part 1: "part 3 of disc.gi". A part that
// is one of the job's outputs, and one that is no file to read (a folder,
// which the system reports as ERROR_OBJECT_WRONG_TYPE), say so; any other
// failure is said in the system's words. Returns code.
int32_t RefuseGiPart(int32_t code, const char* file, long number);
// The same words said into reason for the set named set, leaving the job's
// alone (a view's read).
int32_t SayGiPart(struct JobReason& reason, int32_t code, const char* file, long number, const char* set);
