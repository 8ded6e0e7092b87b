// The chunks of a block table as the conversion's thread writes them, in
// table order: the one check of a chunk, the output every chunk goes
// through, the chunks the caller converts itself (stored and zero runs,
// and compressed chunks too large to decode whole, on the codec layer's
// streamed decoders), and the writing of a chunk the block pipeline
// decoded whole.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "formats/dmg/block_table.h"
#include "formats/dmg/dmg.h"
#include "pipeline/pipeline.h"

// The decoder buffer: stored and zero runs use all of it; compressed chunks
// read into the first half and decompress into the second.
constexpr int32_t kDecoderBufferSize = 32768;
constexpr uint32_t kHalf = 16384;

// deflate's longest match, 258 bytes, takes at least two bits, so no zlib
// stream inflates to more than 1032 times its length.
constexpr uint64_t kZlibMostPerByte = 1032;

// The largest compressed chunk decoded whole on the block pipeline: 4 MiB
// of output (images are written in chunks of 1 MiB or less), and stored
// data of at most twice that and a little more, far beyond what any of
// these codecs makes of data it cannot shrink. Larger chunks are streamed
// on the conversion's thread, in memory of a few tens of KiB.
constexpr uint64_t kWholeChunkBytes = 4u << 20;
constexpr uint64_t kWholeChunkSlack = 4096;

// What is wrong with a chunk before any of its data is read, in the order
// decoding meets it: None for a chunk that can be decoded, NoData for one
// that covers nothing (a comment, or no sectors).
enum class ChunkFault : uint8_t {
  None,
  NoData,
  Sectors,      // more sectors than a file position can count (ERROR_BAD_NUMBER)
  Outside,      // outside the declared image (212)
  Overfills,    // more sectors than its stored bytes can fill (212)
  Unsupported,  // a kind not decoded here, or LZFSE or xz too large to decode whole (212, MSG_UNSUPPORTED)
  Library,      // bzip2 or liblzma is not there (1, MSG_ZLIB_REQUIRED)
  Seek,         // stored data at an offset no seek reaches (the seek's error)
  Length,       // stored data whose length is not its sectors' (ERROR_BAD_NUMBER)
  Claim,        // stored data outside the file, or more than it holds with the chunks before (212)
};

// The one check of a chunk, made by the walk that writes it and by the
// planning that reads chunks ahead for the pipeline. claimed: the stored
// bytes the chunks before it claimed. Sets chunk.bytes.
ChunkFault CheckChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed);

// A chunk that reads stored data claims it (zero runs read none).
inline bool ReadsData(const Chunk& chunk) { return chunk.type != kChunkZeroFill && chunk.type != kChunkZero; }
// The codec kind of a chunk that passed CheckChunk and is decoded whole on
// the pipeline, or Stored for one the caller converts itself.
CodecKind WholeChunkKind(const Chunk& chunk);

// Sets the result, message and reason of a fault of chunk other than None,
// NoData and Seek.
void ReportFault(DmgContext* c, ChunkFault fault, const Chunk& chunk);
// The result of a chunk that does not decode: 1 with the zlib error
// message, and the reason "chunk N of table T at byte X " and the rule.
void FailDecoding(DmgContext* c, const Chunk& chunk, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Seeks the image to offset (the data of the chunk being written); false
// with the error set.
bool SeekSource(DmgContext* c, uint64_t offset);
// Polls Stop; true, with the error set, when the user asked to stop.
bool StopRequested(DmgContext* c);
// The image's size in bytes.
inline uint64_t ImageBytes(const DmgContext* c) { return c->imageSectors * kSectorSize; }

// Every byte of output goes through here: none goes past the end of the
// chunk being written (which lies inside the image), and Stop is polled
// after every few MiB. byReference: the
// bytes stay put until the next flush. false with the error set.
bool Emit(DmgContext* c, const uint8_t* data, uint32_t length, bool byReference);

// Each chunk writes exactly its sectors: no more (Emit stops it at its end)
// and no less, checked here once it is written from chunkStart on, so that
// every chunk after it lands where its table places it. false with the
// error set (MSG_DAMAGED_BLOCK).
bool ChunkWrittenWhole(DmgContext* c, const Chunk& chunk, uint64_t chunkStart);

// Converts and writes a chunk the caller converts itself, given what
// CheckChunk said of it (anything but NoData). Failures land in c->error.
void DecodeCheckedChunk(DmgContext* c, const Chunk& chunk, ChunkFault fault);
// Writes a chunk that passed CheckChunk and that the pipeline decoded
// whole: its output when it decoded cleanly and fits the image. A zlib,
// bzip2 or ADC chunk that did not is decoded again by its streamed decoder
// from the file, which leaves the partial output and result of a chunk
// streamed from the start (all a zlib stream inflates to is written,
// whatever its sectors say). LZFSE and xz chunks, which must fill their
// sectors exactly, have no streamed decoder: what one decoded before it
// failed is written, then the failure as a zlib chunk's (212 for a stream
// cut short, else 1 with the zlib message). Failures land in c->error.
void WriteWholeChunk(DmgContext* c, const Chunk& chunk, const BlockRecord& block);
