#include "formats/archive/daa_reader.h"

#include <algorithm>
#include <cstring>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/archive/daa_volumes.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

// The header is read as 80 bytes, but only its first 76 are the header
// proper (the last four of those, at 72, are a checksum): the descriptor
// chain starts at 76 and runs to the chunk table.
constexpr int32_t kHeaderSize = 80;
constexpr uint32_t kDescriptorStart = 76;
constexpr uint32_t kDescriptorFields = 8;  // type and length
constexpr uint32_t kSupportedVersion = 0x100;

// Descriptor types: 1 marks a split image, 3 an encrypted one.
constexpr uint32_t kDescriptorSplit = 1;
constexpr uint32_t kDescriptorEncrypted = 3;

// A chunk's compressed length has 24 bits, and a chunk must be storable even
// when its data does not compress at all; no chunk of more than 16 MiB can
// be, so no image asks for a larger one.
constexpr uint32_t kLargestChunk = 1u << 24;

// The chunk table is read in pieces of this size, its buffer growing only as
// the bytes arrive, with a look for a stop between pieces.
constexpr uint32_t kTablePiece = 1u << 20;
// The descriptor chain is walked with a look for a stop after this many
// descriptors: a long chain of short ones takes a while.
constexpr uint32_t kDescriptorsPerLook = 65536;

// Deflate cannot expand its input more than 1032 times: a chunk that fills
// chunkSize bytes takes at least chunkSize / 1032 compressed ones.
constexpr uint64_t kDeflateRatio = 1032;

struct DaaHeader {
  uint32_t chunkTableOffset;  // where the descriptors end and the table starts
  uint32_t version;
  uint32_t chunkDataOffset;  // where the table ends and the chunks start
  uint32_t layout;           // field 28: 1 for the one layout understood
  uint32_t chunkSize;        // the most bytes one chunk decompresses to
  uint64_t fileSize;         // the first file's size when the image is one file
};

DaaHeader ParseHeader(const uint8_t* p) {
  return DaaHeader{Le32(p + 16), Le32(p + 20), Le32(p + 24), Le32(p + 28), Le32(p + 36), Le64(p + 48)};
}

// Only version 0x100 with its 3-byte chunk table and raw-deflate chunks is
// understood.
bool HeaderAccepted(const uint8_t* raw, const DaaHeader& header) {
  static const uint8_t kMagic[4] = {'D', 'A', 'A', '\0'};
  if (std::memcmp(raw, kMagic, sizeof kMagic) != 0) return false;
  if (header.version != kSupportedVersion || header.layout != 1) return false;
  if (header.chunkDataOffset < header.chunkTableOffset) return false;
  return header.chunkSize <= kLargestChunk;
}

// Closes the volume set on every path out of the conversion.
struct VolumeSetCloser {
  ~VolumeSetCloser() { CloseVolumeSet(); }
};

// Notes that the image goes on in further volumes, and works out their
// names the first time.
int32_t MarkSplit() {
  if (DaaVolumeSet.suffixPosition != nullptr) return RESULT_OK;
  DaaVolumeSet.style = 1;
  return SetUpVolumeNames(JobState.inputName);
}

// Walks the descriptor chain from 76 up to the chunk table, and leaves the
// volume set at the table. The chain may be cut by a volume end like any
// other data, so it is read and skipped through the set; names are therefore
// set up as soon as the image is known to be split.
int32_t ScanDescriptors(MainWindow* window, const DaaHeader& header) {
  const uint64_t tableStart = header.chunkTableOffset;
  uint64_t at = 0;  // where the set stands after the last body skipped
  if (tableStart > kDescriptorStart) {
    if (!ChangeFilePosition(DaaVolumeSet.current, kDescriptorStart, OFFSET_BEGINNING)) return FileError();
    uint32_t seen = 0;
    for (uint64_t p = kDescriptorStart; p < tableStart;) {
      if (++seen % kDescriptorsPerLook == 0 && CheckStop(window)) return ERROR_BREAK;
      uint8_t fields[kDescriptorFields];
      if (int32_t rc = ReadSpan(fields)) return rc;
      const uint32_t type = Le32(fields);
      const uint32_t length = Le32(fields + 4);
      if (type == kDescriptorEncrypted) return ERROR_OBJECT_WRONG_TYPE;
      if (type == kDescriptorSplit) {
        if (int32_t rc = MarkSplit()) return rc;
      }
      // A length below the two fields would move backwards or wrap.
      if (length < kDescriptorFields) return ERROR_OBJECT_WRONG_TYPE;
      // The table starts at its offset whatever the last descriptor claims,
      // so a body reaching past it is skipped only up to there.
      const uint64_t bodyStart = p + kDescriptorFields;
      const uint64_t bodyEnd = std::max(bodyStart, std::min(p + length, tableStart));
      if (int32_t rc = SkipSpan(bodyEnd - bodyStart)) return rc;
      at = bodyEnd;
      p += length;
    }
  }
  // While the set is on the first file the table is positioned to directly.
  // Once the chain has led into a later volume there is no way back, and the
  // set already stands at the table unless the last fields ran past it.
  if (DaaVolumeSet.volumesOpened == 0) {
    return ChangeFilePosition(DaaVolumeSet.current, header.chunkTableOffset, OFFSET_BEGINNING) ? RESULT_OK
                                                                                              : FileError();
  }
  return at == tableStart ? RESULT_OK : ERROR_OBJECT_WRONG_TYPE;
}

// Reads the chunk table. Its size comes from the header, so the buffer grows
// with the bytes that actually arrive: a size the volumes cannot back runs
// out of data long before it could become one huge allocation.
int32_t ReadChunkTable(MainWindow* window, uint32_t length, VecPtr<uint8_t>& table) {
  uint32_t capacity = 0;
  uint32_t filled = 0;
  while (filled < length) {
    if (filled > 0 && CheckStop(window)) return ERROR_BREAK;
    const uint32_t piece = std::min(length - filled, kTablePiece);
    if (piece > capacity - filled) {
      const uint32_t grown = static_cast<uint32_t>(
          std::min<uint64_t>(length, std::max<uint64_t>(uint64_t{capacity} * 2, uint64_t{filled} + piece)));
      VecPtr<uint8_t> bigger = AllocArray<uint8_t>(grown);
      if (!bigger) return ERROR_NO_FREE_STORE;
      if (filled > 0) std::memcpy(bigger.get(), table.get(), filled);
      table = std::move(bigger);
      capacity = grown;
    }
    if (int32_t rc = ReadSpan({table.get() + filled, piece})) return rc;
    filled += piece;
  }
  return RESULT_OK;
}

// A table entry's three bytes: the high byte, then the low, then the middle.
uint32_t ChunkLength(const uint8_t* entry) {
  return uint32_t{entry[0]} << 16 | uint32_t{entry[2]} << 8 | entry[1];
}

// Walks the descriptors and reads the chunk table, then checks that the
// image the table declares is one its data could hold: every chunk but the
// last fills chunkSize bytes, which deflate cannot make from fewer than
// chunkSize / 1032 bytes, and in a one-file image the table and the chunks
// must lie in the file, which is known before anything is allocated for
// them. (A split image's later volumes are only met as the data reaches
// them; there the reads run out where the data does.)
int32_t ReadTables(MainWindow* window, const DaaHeader& header, uint64_t firstFileSize, uint32_t tableLength,
                   VecPtr<uint8_t>& table) {
  if (int32_t rc = ScanDescriptors(window, header)) return rc;
  const bool oneFile = DaaVolumeSet.style == 0;
  const uint64_t afterTable = header.chunkTableOffset + uint64_t{tableLength};
  if (oneFile && afterTable > firstFileSize) return ERROR_OBJECT_WRONG_TYPE;
  if (int32_t rc = ReadChunkTable(window, tableLength, table)) return rc;

  const uint32_t count = tableLength / 3;
  uint64_t compressed = 0;
  for (uint32_t i = 0; i < count; ++i) compressed += ChunkLength(table.get() + 3 * uint64_t{i});
  if (oneFile && compressed > firstFileSize - afterTable) return ERROR_OBJECT_WRONG_TYPE;
  if (count > 1 && uint64_t{count - 1} * header.chunkSize > kDeflateRatio * compressed)
    return ERROR_OBJECT_WRONG_TYPE;
  return RESULT_OK;
}

// ---- the chunks on the block pipeline ----
//
// Every chunk goes through the pipeline, whatever the thread count and
// whatever its size: the reading side describes each chunk as a block record
// and reads its stored bytes, in order, through the volume set; the codec
// decodes it on a worker (or on this thread when there are none); the
// writing loop writes the chunks in order on this thread.

// How one chunk is stored: its stored bytes follow the previous chunk's in
// the volume set, and the codec kind says how they become at most size
// bytes of the image. In this version every chunk is raw deflate filling up
// to chunkSize bytes (a short last chunk is fine); a chunk of another layout
// is one more way of filling this record, and the loop below reads, decodes
// and writes it the same way.
struct ChunkPlan {
  uint32_t length;  // stored bytes
  uint32_t size;    // the most bytes it decodes to
  CodecKind kind;
};

struct ChunkTable {
  const uint8_t* entries;  // 3 bytes per chunk
  uint32_t count;
  uint32_t chunkSize;

  ChunkPlan At(uint32_t i) const {
    return ChunkPlan{ChunkLength(entries + 3 * uint64_t{i}), chunkSize, CodecKind::RawDeflate};
  }
};

// Output bytes per batch: enough that handing a batch to a worker costs
// little next to inflating it; a chunk larger than this travels alone.
constexpr uint32_t kBatchOutputBytes = 256 * 1024;
// Chunks per batch at most: small chunks of a few KiB would otherwise make
// batches of thousands of records.
constexpr uint32_t kMostChunksPerBatch = 64;

// The stored bytes a chunk of size bytes honestly takes: deflate stores what
// it cannot shrink, with five bytes of block header per 64 KiB, and a stream
// may end in a few bytes of empty blocks.
uint64_t ChunkRoom(uint32_t size) { return uint64_t{size} + size / 256 + 64; }

// Sizes the batches for a table: as many chunks as kBatchOutputBytes holds,
// and input room for that many honest chunks, or for the longest chunk when
// it is longer, so that every chunk fits a batch of its own.
PipelineConfig ChunkBatches(const ChunkTable& table, FileHandle* output) {
  uint32_t longest = 0;
  for (uint32_t i = 0; i < table.count; ++i) longest = std::max(longest, table.At(i).length);
  const uint32_t perBatch =
      std::clamp<uint32_t>(kBatchOutputBytes / std::max<uint32_t>(table.chunkSize, 1), 1, kMostChunksPerBatch);
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{table.count} + perBatch - 1) / perBatch;
  config.blocksPerBatch = perBatch;
  config.inputPerBatch = std::max<uint64_t>(longest, perBatch * ChunkRoom(table.chunkSize));
  config.outputPerBatch = uint64_t{perBatch} * table.chunkSize;
  config.output = output;
  return config;
}

// The reading side: adds the chunks in order to the pipeline with their
// stored bytes, running ahead of the writing loop as far as the pipeline has
// room. A chunk that cannot be read ends the reading; its result waits until
// the loop reaches that chunk.
struct ChunkReader {
  const ChunkTable& table;
  uint32_t next;     // the next chunk to read
  uint32_t failsAt;  // the chunk that could not be read (count when none)
  int32_t error;     // and why

  void Fill(BlockPipeline& pipeline) {
    while (next < failsAt) {
      const ChunkPlan plan = table.At(next);
      BlockRecord want;
      want.number = next;
      want.kind = plan.kind;
      want.inputLength = plan.length;
      want.outputSize = plan.size;
      BlockRecord* block = AddBlock(pipeline, want);
      if (block == nullptr) return;  // every batch is in flight
      if (int32_t rc = ReadSpan(block->input)) {
        DropLastBlocks(pipeline, 1);
        failsAt = next;
        error = rc;
        break;
      }
      ++next;
    }
    SubmitBlocks(pipeline);  // nothing more to read for now
  }

  // A chunk that did not decode: damaged, cut short, longer than a chunk, or
  // a decoder without memory, all as zlib's failure.
  int32_t Failed(const BlockRecord&) const {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return ERROR_OBJECT_WRONG_TYPE;
  }
};

// Decodes the chunks, which follow the table directly, each on its own, and
// writes them in order.
int32_t ConvertChunks(MainWindow* window, FileHandle* output, const ChunkTable& table) {
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, ChunkBatches(table, output)) != PipelineStart::Started) return ERROR_NO_FREE_STORE;
  ChunkReader reader{table, 0, table.count, RESULT_OK};
  return WriteBlocksInOrder(window, output, pipeline, reader, table.count);
}

}  // namespace

int32_t ConvertDaa(MainWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  VolumeSetCloser closer;
  if (int32_t rc = OpenVolumeSet(input)) return rc;

  uint8_t raw[kHeaderSize];
  if (Read(DaaVolumeSet.current, raw, kHeaderSize) != kHeaderSize) return FileError();
  const DaaHeader header = ParseHeader(raw);
  if (!HeaderAccepted(raw, header)) return ERROR_OBJECT_WRONG_TYPE;

  // A first file of any other size than the header gives is the first of
  // several volumes.
  const int64_t size = GetFileSize(DaaVolumeSet.current);
  if (size < 0) return FileError();
  if (static_cast<uint64_t>(size) != header.fileSize) {
    if (int32_t rc = MarkSplit()) return rc;
  }
  VecPtr<uint8_t> table;
  const uint32_t tableLength = header.chunkDataOffset - header.chunkTableOffset;
  if (int32_t rc = ReadTables(window, header, static_cast<uint64_t>(size), tableLength, table)) {
    if (rc == ERROR_BREAK) UpdateProgress(window, 100, 100);
    return rc;
  }
  // Bytes after the last whole entry are ignored.
  return ConvertChunks(window, output, ChunkTable{table.get(), tableLength / 3, header.chunkSize});
}
