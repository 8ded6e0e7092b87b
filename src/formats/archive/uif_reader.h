// UIF images: a trailer at the end of the file points to a zlib-packed table
// of blocks, each stored, all zero or zlib-compressed, and each naming the
// sectors of the output it fills.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/codec.h"
#include "core/job.h"
#include "core/shell.h"

struct FileHandle;

// The "uif" row's converter: writes every block at its place in output.
int32_t ConvertUif(ShellWindow* window, FileHandle* input, FileHandle* output);
// The trailer and the block table: the image size, block count and kinds.
int32_t DescribeUif(FileHandle* input, struct ImageFacts& facts);

// Block types: stored data zero-padded to the block, all zero (the stored
// data unused), one zlib stream.
constexpr uint32_t kUifStoredBlock = 1;
constexpr uint32_t kUifZeroBlock = 3;
constexpr uint32_t kUifZlibBlock = 5;

// One block of the table, admitted as the conversion admits it.
struct UifBlockPlace {
  uint64_t dataOffset;  // its stored data in the file
  uint32_t storedSize;
  uint32_t type;
  uint64_t position;  // where its bytes go in the image
  uint64_t length;    // how many there are (below 2 GiB)
};

// What a UIF image declares, read once, in one place, for its conversion's
// checks and for its view: the block table, each block admitted in table
// order as the conversion admits it before reading it.
struct UifIndex {
  int64_t fileSize = 0;
  uint64_t imageSize = 0;  // what the blocks' lengths add up to
  std::vector<UifBlockPlace> blocks;
};

// Reads the trailer, inflates the table and admits every block. 0, or the
// refusal with the job's reason, as the conversion fails at that block.
int32_t ReadUifIndex(FileHandle* input, UifIndex& index);

// Why block number (of count) failed as status says, into reason (for the
// image named image, at the block's stored data), and the result and
// message, as the conversion says it: a zlib block decoded whole, or, when
// streamed (a block the conversion does not decode whole), streamed. A
// stream that gives too few bytes is WrongSize.
int32_t SayUifBlockFailure(const UifBlockPlace& block, uint32_t number, uint32_t count, DecodeStatus status,
                           const char* image, JobReason& reason, int32_t& messageId);
