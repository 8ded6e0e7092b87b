// The chunks of a block table, decoded in table order on the conversion's
// thread: the one check of a chunk, the output every chunk goes through,
// and the decoders of each kind (through the codec layer's streamed
// decoders).
#pragma once

#include <cstdint>

#include "formats/dmg/block_table.h"
#include "formats/dmg/dmg.h"

// The decoder buffer: stored and zero runs use all of it; compressed chunks
// read into the first half and decompress into the second.
constexpr int32_t kDecoderBufferSize = 32768;
constexpr uint32_t kHalf = 16384;

// deflate's longest match, 258 bytes, takes at least two bits, so no zlib
// stream inflates to more than 1032 times its length.
constexpr uint64_t kZlibMostPerByte = 1032;

// Diagnostics about chunks that fail to decode are for developers: they go
// to stderr only when the environment variable VELLUMIX_DEBUG is set to a
// non-empty value.
__attribute__((format(printf, 1, 2))) void DebugLine(const char* format, ...);

// What is wrong with a chunk before any of its data is read, in the order
// decoding meets it: None for a chunk that can be decoded, NoData for one
// that covers nothing (a comment, or no sectors).
enum class ChunkFault : uint8_t {
  None,
  NoData,
  Sectors,      // more sectors than a file position can count (ERROR_BAD_NUMBER)
  Refused,      // outside the declared image, or more than its stored bytes can fill (212)
  Unsupported,  // a kind this reader cannot decode (212, MSG_UNSUPPORTED)
  Library,      // bzip2 is not there (1, MSG_ZLIB_REQUIRED)
  Seek,         // stored data at an offset no seek reaches (the seek's error)
  Length,       // stored data whose length is not its sectors' (ERROR_BAD_NUMBER)
  Claim,        // stored data outside the file, or more than it holds with the chunks before (212)
};

// The one check of a chunk, made by the walk that decodes it and by the
// planning that reads chunks ahead for the worker threads. claimed: the
// stored bytes the chunks before it claimed. Sets chunk.bytes.
ChunkFault CheckChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed);

// Sets the result and message of a fault other than None, NoData and Seek.
void ReportFault(DmgContext* c, ChunkFault fault);
// The result of a chunk that does not decode: 1 with the zlib error message.
void FailDecoding(DmgContext* c);
// Seeks the image to offset; false with the error set.
bool SeekSource(DmgContext* c, uint64_t offset);
// Polls Stop; true, with the error set, when the user asked to stop.
bool StopRequested(DmgContext* c);
// Every byte of output goes through here: none goes past the image the
// trailer declares, and Stop is polled after every few MiB. byReference: the
// bytes stay put until the next flush. false with the error set.
bool Emit(DmgContext* c, const uint8_t* data, uint32_t length, bool byReference);

// Claims and seeks to the stored data of a compressed chunk that passed
// CheckChunk, as its decoder does first; false with the error set.
bool ClaimAndSeek(DmgContext* c, const Chunk& chunk);
// One zlib-wrapped stream whose stored data is claimed and whose source
// position is at its start; everything it inflates to is written.
void InflateClaimedChunk(DmgContext* c, const Chunk& chunk);

// Decodes and writes one table entry. Failures land in c->error.
void DecodeChunk(DmgContext* c, const uint8_t* entry, uint64_t tableFirst);
