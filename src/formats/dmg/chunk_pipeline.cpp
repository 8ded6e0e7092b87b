#include "formats/dmg/chunk_pipeline.h"

#include <algorithm>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/dmg/chunks.h"
#include "pipeline/pipeline.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"

namespace {

// A table's chunks go to the pipeline in table order, one record for each
// chunk that writes something: a compressed chunk small enough to decode
// whole carries its stored bytes and the room of its sectors, and is
// decoded by a worker (or, with no workers, when its batch is handed
// over); every other chunk (stored and zero runs, compressed chunks too
// large to decode whole) is a Stored record with no input, which keeps its
// place while the walk converts it itself. The walk is the same for every
// thread count: before every entry it polls Stop, then checks, claims and
// writes the entry in table order on this thread, so the output, the
// results and the polls do not depend on how many workers ran.

// A batch goes to a worker once it holds 1 MiB of output (one chunk of a
// typical image) or kChunksPerBatch chunks.
constexpr uint64_t kBatchTarget = 1u << 20;
constexpr uint32_t kChunksPerBatch = 64;

// What the reading side does with an entry, given the stored bytes the
// chunks before it claimed: nothing (it covers nothing), a record for the
// walk to convert, a record decoded whole, or nothing more (the entry
// fails before it reads, and no later entry is written). Sets chunk.bytes.
enum class ChunkPlan : uint8_t { NoData, Caller, Whole, Ends };

ChunkPlan PlanChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed, CodecKind& kind) {
  switch (CheckChunk(c, chunk, tableFirst, claimed)) {
    case ChunkFault::None: break;
    case ChunkFault::NoData: return ChunkPlan::NoData;
    default: return ChunkPlan::Ends;
  }
  kind = WholeChunkKind(chunk);
  return kind == CodecKind::Stored ? ChunkPlan::Caller : ChunkPlan::Whole;
}

// The records of a table: those before the first entry that fails, each
// claiming its stored data in turn. The stored bytes of the chunks decoded
// whole together fit the file, so the pipeline's memory follows from the
// file, not from the sizes a table may claim.
struct TableWork {
  uint32_t records;  // chunks that write something
  uint32_t whole;    // of them, those decoded whole
  uint64_t bytes;    // their output
  uint64_t largest;  // the output of the largest
  uint64_t stored;   // their stored bytes, no more than the file holds
};

TableWork SurveyTable(const DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst) {
  TableWork work{0, 0, 0, 0, 0};
  uint64_t claimed = c->dataClaimed;
  for (uint32_t e = 0; e < entries; ++e) {
    Chunk chunk = ReadTableEntry(table, e);
    CodecKind kind = CodecKind::Stored;
    const ChunkPlan plan = PlanChunk(c, chunk, tableFirst, claimed, kind);
    if (plan == ChunkPlan::Ends) break;
    if (plan == ChunkPlan::NoData) continue;
    ++work.records;
    if (ReadsData(chunk)) claimed += chunk.length;
    if (plan != ChunkPlan::Whole) continue;
    ++work.whole;
    work.bytes += chunk.bytes;
    work.largest = std::max(work.largest, chunk.bytes);
    work.stored += chunk.length;
  }
  return work;
}

// Reads a chunk's stored data whole, as the 16 KiB reads of the streamed
// decoder would: a read that comes back short is followed by another, and
// the end of the file is a cut-short chunk. Returns 0 or the result for
// the chunk.
int32_t ReadStoredData(FileHandle* source, const Chunk& chunk, uint8_t* dest) {
  if (!ChangeFilePosition(source, static_cast<int64_t>(chunk.offset), OFFSET_BEGINNING)) return FileError();
  for (uint64_t got = 0; got < chunk.length;) {
    const int32_t n = Read(source, dest + got, static_cast<int32_t>(chunk.length - got));
    if (n <= 0) return n < 0 ? FileError() : ERROR_OBJECT_WRONG_TYPE;
    got += static_cast<uint64_t>(n);
  }
  return 0;
}

// The reading side of a table (FillPipeline): goes through the entries
// ahead of the walk, claiming in thought what each chunk will claim, adds
// their records, and reads the stored data of the chunks decoded whole. It
// never reads data the walk would refuse to claim, and stops at the first
// entry that fails before it reads.
struct ChunkReader {
  DmgContext* c;
  const uint8_t* table;
  uint64_t tableFirst;  // the table's first sector in the image
  ReadAhead ahead;
  uint64_t claimed;                    // stored bytes claimed by the chunks before ahead.next
  Chunk chunk{};                       // the entry planned last
  ChunkPlan plan = ChunkPlan::NoData;  // and what it is

  BlockPlan Plan(uint32_t e, BlockRecord& want, int32_t&) {
    chunk = ReadTableEntry(table, e);
    CodecKind kind = CodecKind::Stored;
    plan = PlanChunk(c, chunk, tableFirst, claimed, kind);
    if (plan == ChunkPlan::Ends) return BlockPlan::Stop;
    if (plan == ChunkPlan::NoData) return BlockPlan::Skip;
    want.kind = kind;
    if (plan == ChunkPlan::Whole) {
      want.inputLength = static_cast<uint32_t>(chunk.length);
      want.outputSize = static_cast<uint32_t>(chunk.bytes);
    }
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    if (plan == ChunkPlan::Whole) {
      if (int32_t rc = ReadStoredData(c->source, chunk, block.input.data())) return rc;
    }
    if (ReadsData(chunk)) claimed += chunk.length;
    return RESULT_OK;
  }
};

// The walk's side of entry e, whose record the reader added: taken back in
// order and written. false with the error set.
bool WriteRecord(DmgContext* c, BlockPipeline& pipeline, uint32_t e, const Chunk& chunk, ChunkFault fault) {
  const BlockRecord* block = TakeBlock(pipeline);
  if (block == nullptr || block->number != e) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, -1, "has no record in the pipeline");  // the records follow the entries
    return false;
  }
  if (block->kind == CodecKind::Stored)
    DecodeCheckedChunk(c, chunk, fault);
  else
    WriteWholeChunk(c, chunk, *block);
  if (c->error != 0) return false;
  if (ReleaseBlock(pipeline, *block)) return true;
  c->error = FileError();
  return false;
}

}  // namespace

void DecodeTableChunks(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst) {
  const TableWork work = SurveyTable(c, table, entries, tableFirst);
  ChunkReader reader{c, table, tableFirst, {.count = entries, .done = work.records == 0}, c->dataClaimed};
  c->tableCrc = 0;
  BlockPipeline pipeline;
  if (work.records > 0) {
    // A batch holds the largest chunk, and 1 MiB of output when the table
    // has that much and its chunks are large enough to fill it, but never
    // more stored bytes than all the chunks decoded whole. A table with
    // nothing to decode whole runs on this thread alone.
    const uint64_t filled = std::min({work.bytes, kBatchTarget, work.largest * kChunksPerBatch});
    const uint64_t room = work.whole == 0 ? 0 : std::max(work.largest, filled);
    PipelineConfig config;
    config.threads = JobState.options.threads;
    config.batchesOfWork = std::max<uint64_t>((work.bytes + kBatchTarget - 1) / kBatchTarget,
                                              (work.whole + kChunksPerBatch - 1) / kChunksPerBatch);
    config.blocksPerBatch = kChunksPerBatch;
    config.outputPerBatch = room;
    config.inputPerBatch = std::min(2 * room + (room == 0 ? 0 : kWholeChunkSlack), work.stored);
    config.output = c->output;
    if (StartPipeline(pipeline, config) != PipelineStart::Started) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
  }
  for (uint32_t e = 0; e < entries; ++e) {
    if (StopRequested(c)) break;
    FillPipeline(pipeline, reader);
    c->entry = e;
    Chunk chunk = ReadTableEntry(table, e);
    const ChunkFault fault = CheckChunk(c, chunk, tableFirst, c->dataClaimed);
    if (fault == ChunkFault::NoData) continue;
    // Each chunk writes exactly its sectors: no more (Emit stops it at its
    // end) and no less (checked once it is written), so that every chunk
    // after it lands where its table places it.
    const uint64_t chunkStart = c->written;
    c->chunkEnd = chunkStart + std::min(chunk.bytes, ImageBytes(c) - chunkStart);
    if (e == reader.ahead.failsAt) {
      // Its stored data could not be read ahead: the end of the file, or
      // the system's error (said here, in table order, and not when the
      // reader met it ahead of the chunks before it).
      const auto at = static_cast<int64_t>(chunk.offset);
      if (reader.ahead.error == ERROR_OBJECT_WRONG_TYPE)
        FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at,
                  "is cut short where the file ends, inside its %llu bytes at byte %llu",
                  static_cast<unsigned long long>(chunk.length), static_cast<unsigned long long>(chunk.offset));
      else
        c->error =
            Refuse(reader.ahead.error, nullptr, at, "%s (chunk %u of table %u at byte %llu)",
                   DosErrorText(reader.ahead.error), e, c->tables, static_cast<unsigned long long>(chunk.offset));
      break;
    }
    if (e < reader.ahead.next) {
      // The reader found this chunk sound given the same claims.
      if (!WriteRecord(c, pipeline, e, chunk, fault)) break;
    } else if (!reader.ahead.done) {
      // Every record before e was released, so the reader had room for e.
      FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, -1, "was not read ahead");
      break;
    } else {
      DecodeCheckedChunk(c, chunk, fault);  // the first entry that fails
      if (c->error != 0) break;
    }
    if (!ChunkWrittenWhole(c, chunk, chunkStart)) break;
  }
  if (work.records > 0 && c->error == 0 && !Flush(c->output)) c->error = FileError();
  // A table whose chunks all decoded may still not hold what the image was
  // made from: raw bytes or ADC codes that were changed, which no decoder
  // notices, show in its CRC-32. The CRC runs over the bytes as the walk
  // writes them, in table order on this thread, so the result does not
  // depend on the thread count.
  uint32_t crc = 0;
  if (c->error == 0 && TableCrc32(table, crc) && crc != c->tableCrc)
    FailDmg(c, ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, -1,
            "block table %u: its data has the CRC-32 %08x, not the %08x the table gives", c->tables, c->tableCrc, crc);
}
