// A decoded stream read like a file: the bytes a decoder produces, in order,
// for handlers written against positioned reads. Reads and forward moves are
// served as the decoder goes (a move forward decodes and drops the bytes in
// between); the first kDecodedHeadWindow bytes are kept, so a probe may read
// the start, move back and read it again. A move back past that window
// fails: the stream cannot be decoded a second time.
//
// The platform wraps one of these in a read-only FileHandle; the ECM driver
// takes the wrapping as a parameter, so the decoding here never depends on
// how handles are made.
#pragma once

#include <cstdint>

#include "platform/exec.h"

struct FileHandle;

struct DecodedSource {
  void* context;
  // Writes up to length (> 0) decoded bytes to buffer: the count written,
  // 0 once the stream ended and checked out, -1 on failure with an AmigaDOS
  // error number in *error.
  int32_t (*produce)(void* context, uint8_t* buffer, uint32_t length, int32_t* error);
  uint64_t size;  // the stream's length, known before the first byte
};

// Enough for every probe of a raw or plain image: the sync and header of the
// first sectors, and sector 16's volume descriptor in either layout.
constexpr uint32_t kDecodedHeadWindow = 256 * 1024;

struct DecodedInput {
  DecodedSource source{};
  VecPtr<uint8_t> head;     // the first bytes produced, up to kDecodedHeadWindow
  uint32_t headLength = 0;  // of them, held so far
  uint64_t produced = 0;    // bytes taken from the source
  uint64_t position = 0;    // where the next read starts
  int32_t error = 0;        // a failure of the source, kept
  bool ended = false;       // the source said the stream ended and checked out
};

// 0, or ERROR_NO_FREE_STORE.
int32_t DecodedOpen(DecodedInput& input, const DecodedSource& source);
// Reads up to length bytes at the position: the count, 0 at the end of the
// stream, -1 on failure (with IoErr set, as Read does).
int32_t DecodedRead(DecodedInput& input, uint8_t* buffer, uint32_t length);
// Moves the position: anywhere forward (past the end too; reads there give
// 0), back only into the head window. False with IoErr set (219 for a move
// back the stream cannot make).
bool DecodedSeek(DecodedInput& input, uint64_t position);
// Decodes what is left and drops it: what the source says of the whole
// stream (its trailer check, say). 0 when it ended and checked out with
// exactly source.size bytes.
int32_t DecodedFinish(DecodedInput& input);
