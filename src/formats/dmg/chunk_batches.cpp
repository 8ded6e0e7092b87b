#include "formats/dmg/chunk_batches.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "codec/streams.h"
#include "formats/compressed/block_pool.h"
#include "formats/dmg/chunks.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace {

// ---------------------------------------------------------------------------
// zlib chunks on the block pool
//
// While a table is decoded, worker threads inflate its zlib chunks ahead of
// the walk through the table. The walk is the one of a table without
// workers: every chunk is checked, claimed, sought and written in table
// order on this thread, and every
// chunk a batch does not take (another kind, or a zlib chunk too large)
// goes through DecodeChunk. A worker runs the loop of InflateClaimedChunk
// over the chunk's bytes in memory, 16 KiB of input and of output at a
// time, and notes the length of each piece of output that loop writes; the
// walk writes the same pieces, so a failing write falls where it always
// did. A chunk that does not end cleanly within its sectors (a corrupt or
// cut-short stream, or one that yields more) is inflated again by
// InflateClaimedChunk from the file, which leaves the partial output and
// error of the walk without workers.

// The largest chunk a batch takes: 4 MiB of output, and stored data of at
// most twice that plus a little.
constexpr uint64_t kPooledChunkBytes = 4u << 20;
constexpr uint64_t kPooledSlack = 4096;
// A batch goes to a worker once it holds 1 MiB of output (one chunk of a
// typical image) or kChunksPerBatch chunks.
constexpr uint64_t kBatchTarget = 1u << 20;
constexpr uint32_t kChunksPerBatch = 64;
// Output pieces a batch can note. The loop writes a piece when its 16 KiB
// of output is full, when a 16 KiB read is used up, and at the stream's
// end, so a chunk needs at most one per 16 KiB of each and three more.
constexpr uint32_t kPiecesPerBatch = 1024;

// Besides one batch per worker, two wait and kBackgroundRuns are held while
// their bytes go out. All of them together take at most kPoolMemory.
constexpr uint32_t kHeldBatches = 2 + kBackgroundRuns;
constexpr uint64_t kPoolMemory = 96u << 20;

uint32_t PiecesFor(const Chunk& chunk) {
  return static_cast<uint32_t>(chunk.bytes / kHalf + (chunk.length + kHalf - 1) / kHalf + 3);
}

// The front of a batch's input holds a record of each chunk; the chunks'
// stored bytes follow it.
struct BatchRecords {
  uint32_t* entry;       // the chunk's entry number in the table
  uint32_t* outOffset;   // where its output starts in the batch's output
  uint32_t* pieceStart;  // its first piece in pieces
  uint32_t* pieceRoom;   // pieces it may note
  uint32_t* pieceCount;  // pieces noted
  uint16_t* pieces;      // lengths of the pieces written, 1 to 16384 bytes each
};
constexpr uint64_t kRecordBytes = 5 * 4 * kChunksPerBatch + 2 * kPiecesPerBatch;

BatchRecords RecordsOf(const BlockBatch& batch) {
  auto* words = reinterpret_cast<uint32_t*>(batch.input.get());
  constexpr uint32_t k = kChunksPerBatch;
  return {words, words + k, words + 2 * k, words + 3 * k, words + 4 * k, reinterpret_cast<uint16_t*>(words + 5 * k)};
}

// A worker's stream takes its memory from a block made on this thread, so
// workers never allocate and every allocation happens in this thread's
// order. zlib wants its state (about 7 KiB) and, on first use, its 32 KiB
// window, which inflateReset keeps; a stream that wants more fails, and its
// chunk is inflated again from the file.
constexpr size_t kWorkerStreamMemory = 64 * 1024;

struct WorkerStream {
  VecPtr<uint8_t> memory;
  size_t used = 0;
  ZlibStream stream;  // ended before its memory goes
};

voidpf WorkerStreamAlloc(voidpf opaque, uInt items, uInt size) {
  auto* worker = static_cast<WorkerStream*>(opaque);
  const uint64_t bytes = (uint64_t{items} * size + 15) & ~uint64_t{15};
  if (bytes > kWorkerStreamMemory - worker->used) return Z_NULL;
  void* block = worker->memory.get() + worker->used;
  worker->used += bytes;
  return block;
}

void WorkerStreamFree(voidpf, voidpf) {}

// 0, or the result when the stream cannot be made.
int32_t StartWorkerStream(WorkerStream& worker) {
  worker.memory = AllocArray<uint8_t>(kWorkerStreamMemory, MEMF_SHARED | MEMF_CLEAR);
  if (!worker.memory) return ERROR_NO_FREE_STORE;
  z_stream& z = worker.stream.z;
  z.zalloc = WorkerStreamAlloc;
  z.zfree = WorkerStreamFree;
  z.opaque = &worker;
  if (StartZlibStream(worker.stream) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return RESULT_LIBRARY;
  }
  return 0;
}

// The streamed inflate's side of chunk i of a batch: the chunk's stored
// bytes in memory, 16 KiB at a time as the image's reads would hand them
// over, and output straight into the chunk's room (its sectors), 16 KiB at
// most at a time, each piece noted for the walk to write.
struct BatchIo {
  const uint8_t* in;
  uint64_t remaining;  // stored bytes not yet handed over
  uint8_t* out;
  uint32_t room;
  uint32_t written;
  uint16_t* pieces;
  uint32_t pieceRoom;
  uint32_t count;

  int32_t Refill(const uint8_t*& data) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(remaining, kHalf));
    data = in;
    in += n;
    remaining -= n;
    return static_cast<int32_t>(n);
  }
  std::span<uint8_t> Window() { return {out + written, std::min(kHalf, room - written)}; }
  bool Emit(uint32_t length) {
    if (count == pieceRoom) return false;
    pieces[count++] = static_cast<uint16_t>(length);
    written += length;
    return true;
  }
};

// Inflates chunk i of a batch with the worker's own stream, by the loop
// InflateClaimedChunk runs over the file. The status stays 1 unless the
// stream ends cleanly within the room.
void InflatePooledChunk(void* worker, BlockBatch& batch, uint32_t i, uint32_t) {
  ZlibStream& stream = static_cast<WorkerStream*>(worker)->stream;
  const BatchRecords r = RecordsOf(batch);
  BatchIo io{batch.input.get() + batch.inOffset[i], batch.inLength[i], batch.output.get() + r.outOffset[i],
             batch.outLength[i], 0, r.pieces + r.pieceStart[i], r.pieceRoom[i], 0};
  batch.status[i] = 1;
  r.pieceCount[i] = 0;
  if (ResetZlibStream(stream) != Z_OK) return;
  const StreamEnd end = InflateStreamed(stream, io);
  if (end.stopped || end.status != DecodeStatus::Ok) return;
  r.pieceCount[i] = io.count;
  batch.outLength[i] = io.written;
  batch.status[i] = 0;
}

// What decoding a chunk does before it reads any data, given the stored
// bytes the chunks before it claimed: nothing that reads, a claim of its
// stored data, the same for a zlib chunk a batch takes, or a failure (after
// which no later chunk is decoded). Sets chunk.bytes.
enum class ChunkPlan { NoData, Claims, Pooled, Fails };

ChunkPlan PlanChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed, uint64_t room) {
  switch (CheckChunk(c, chunk, tableFirst, claimed)) {
    case ChunkFault::None: break;
    case ChunkFault::NoData: return ChunkPlan::NoData;
    default: return ChunkPlan::Fails;
  }
  if (chunk.type == kChunkZeroFill || chunk.type == kChunkZero) return ChunkPlan::NoData;
  const bool fits = chunk.bytes <= room && chunk.length <= 2 * chunk.bytes + kPooledSlack;
  return chunk.type == kChunkZlib && fits ? ChunkPlan::Pooled : ChunkPlan::Claims;
}

// The zlib chunks of a table a batch could take: those before the first
// chunk that fails, each claiming its stored data in turn. Their stored
// bytes together fit the file, so the memory the pool is given follows from
// the file, not from the sizes a table may claim.
struct PooledWork {
  uint32_t chunks;
  uint64_t bytes;     // their output
  uint64_t largest;   // the output of the largest
  uint64_t stored;    // their stored bytes, no more than the file holds
};

PooledWork SurveyTable(const DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst) {
  PooledWork work{0, 0, 0, 0};
  uint64_t claimed = c->dataClaimed;
  for (uint32_t e = 0; e < entries; ++e) {
    Chunk chunk = ReadEntry(TableEntry(table, e));
    const ChunkPlan plan = PlanChunk(c, chunk, tableFirst, claimed, kPooledChunkBytes);
    if (plan == ChunkPlan::Fails) break;
    if (plan != ChunkPlan::NoData) claimed += chunk.length;
    if (plan != ChunkPlan::Pooled) continue;
    ++work.chunks;
    work.bytes += chunk.bytes;
    work.largest = std::max(work.largest, chunk.bytes);
    work.stored += chunk.length;
  }
  return work;
}

// Reads a chunk's stored data whole, as the 16 KiB reads of the decoder
// would: a read that comes back short is followed by another, and the end
// of the file is a cut-short chunk. Returns 0 or the result for the chunk.
int32_t ReadStoredData(FileHandle* source, const Chunk& chunk, uint8_t* dest) {
  if (!ChangeFilePosition(source, static_cast<int64_t>(chunk.offset), OFFSET_BEGINNING)) return FileError();
  for (uint64_t got = 0; got < chunk.length;) {
    const int32_t n = Read(source, dest + got, static_cast<int32_t>(chunk.length - got));
    if (n <= 0) return n < 0 ? FileError() : ERROR_OBJECT_WRONG_TYPE;
    got += static_cast<uint64_t>(n);
  }
  return 0;
}

// The reading side of a table: goes through the entries ahead of the walk,
// claiming in thought what each chunk would claim, and reads the stored
// data of the zlib chunks a batch takes into batches. It never reads data
// the walk would refuse to claim, and stops at the first chunk whose
// decoding fails before it reads. A chunk whose data cannot be read ends
// the reading; its result waits until the walk reaches it.
struct ChunkReader {
  DmgContext* c;
  const uint8_t* table;
  uint32_t entries;
  uint64_t tableFirst;  // the table's first sector in the image
  uint64_t room;        // output bytes a batch holds
  uint64_t inputEnd;    // input bytes a batch holds, records included
  uint32_t next;        // the next entry to go through
  uint64_t claimed;     // stored bytes claimed by the chunks before next
  bool done;            // no chunk after next is read ahead
  uint32_t failsAt;     // the chunk whose data could not be read (entries when none)
  int32_t error;        // and why

  // Fills and submits batches until every batch is in flight or the
  // reading is done.
  void Fill(BlockPool& pool) {
    BlockBatch* batch = nullptr;
    uint64_t used = 0, outUsed = 0;
    uint32_t piecesUsed = 0;
    while (!done && next < entries) {
      Chunk chunk = ReadEntry(TableEntry(table, next));
      const ChunkPlan plan = PlanChunk(c, chunk, tableFirst, claimed, room);
      if (plan == ChunkPlan::Fails) break;
      if (plan != ChunkPlan::Pooled) {
        if (plan == ChunkPlan::Claims) claimed += chunk.length;
        ++next;
        continue;
      }
      const uint32_t pieces = PiecesFor(chunk);
      if (batch != nullptr && (batch->count == kChunksPerBatch || outUsed + chunk.bytes > room ||
                               used + chunk.length > inputEnd || piecesUsed + pieces > kPiecesPerBatch)) {
        SubmitBatch(pool, batch);
        batch = nullptr;
      }
      if (batch == nullptr) {
        batch = NextFreeBatch(pool);
        if (batch == nullptr) return;
        batch->first = next;
        used = kRecordBytes;
        outUsed = 0;
        piecesUsed = 0;
      }
      const int32_t rc = ReadStoredData(c->source, chunk, batch->input.get() + used);
      if (rc != 0) {
        failsAt = next;
        error = rc;
        break;
      }
      const BatchRecords r = RecordsOf(*batch);
      const uint32_t k = batch->count;
      r.entry[k] = next;
      r.outOffset[k] = static_cast<uint32_t>(outUsed);
      r.pieceStart[k] = piecesUsed;
      r.pieceRoom[k] = pieces;
      AppendBlock(*batch, used, static_cast<uint32_t>(chunk.length), static_cast<uint32_t>(chunk.bytes), false);
      outUsed += chunk.bytes;
      piecesUsed += pieces;
      claimed += chunk.length;
      ++next;
      if (outUsed >= kBatchTarget) {
        SubmitBatch(pool, batch);
        batch = nullptr;
      }
    }
    done = true;
    if (batch != nullptr && batch->count > 0) SubmitBatch(pool, batch);
  }
};

// The walk reaches a zlib chunk a batch took (or meant to): checked,
// claimed and sought as DecodeChunk does. The planning found it sound given
// the same claims, so the check passes unless the image changed meanwhile.
// false with the error set.
bool ClaimPooledChunk(DmgContext* c, Chunk& chunk, uint64_t tableFirst) {
  const ChunkFault fault = CheckChunk(c, chunk, tableFirst, c->dataClaimed);
  if (fault != ChunkFault::None) {
    ReportFault(c, fault);
    return false;
  }
  return ClaimAndSeek(c, chunk);
}

// The batch TakeBatch hands back next, or null when none is in flight.
const BlockBatch* NextToTake(const BlockPool& pool) {
  return pool.taken < pool.submitted ? &pool.ring[pool.taken % pool.ring.size()] : nullptr;
}

// Chunk k of batch, which is the chunk of entry: claimed and sought as
// InflateChunk does, then written in the pieces its worker noted, or
// inflated again from the file when the worker could not finish it.
void WritePooledChunk(DmgContext* c, const uint8_t* entry, uint64_t tableFirst, const BlockBatch& batch, uint32_t k) {
  Chunk chunk = ReadEntry(entry);
  if (!ClaimPooledChunk(c, chunk, tableFirst)) return;
  if (batch.status[k] != 0) {
    InflateClaimedChunk(c, chunk);
    return;
  }
  const BatchRecords r = RecordsOf(batch);
  const uint8_t* data = batch.output.get() + r.outOffset[k];
  const uint16_t* pieces = r.pieces + r.pieceStart[k];
  for (uint32_t p = 0; p < r.pieceCount[k]; ++p) {
    if (!Emit(c, data, pieces[p], true)) return;
    data += pieces[p];
  }
}

// A chunk whose data the reading side could not read: claimed and sought as
// InflateChunk does, then the read's result.
void ReportReadFailure(DmgContext* c, const uint8_t* entry, uint64_t tableFirst, int32_t error) {
  Chunk chunk = ReadEntry(entry);
  if (ClaimPooledChunk(c, chunk, tableFirst)) c->error = error;
}

// Decodes the entries of a table that holds work for the pool, in order.
void DecodePooledTable(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst,
                       const PooledWork& work) {
  // A batch holds the largest chunk, and 1 MiB of output when the table has
  // that much.
  const uint64_t wanted = std::max(work.largest, std::min(work.bytes, kBatchTarget));
  const uint32_t stride = static_cast<uint32_t>((wanted + kChunksPerBatch - 1) / kChunksPerBatch);
  const uint64_t room = uint64_t{stride} * kChunksPerBatch;
  const uint64_t batches = std::max((work.bytes + kBatchTarget - 1) / kBatchTarget,
                                    uint64_t{(work.chunks + kChunksPerBatch - 1) / kChunksPerBatch});
  // The batches in flight stay within kPoolMemory: tables of large chunks
  // get fewer workers.
  const uint64_t batchBytes = kRecordBytes + 3 * room + kPooledSlack;
  const uint64_t fit = kPoolMemory / batchBytes;
  uint32_t threads = ThreadsFor(batches, 1);
  if (threads > 1 && threads + kHeldBatches > fit)
    threads = fit > kHeldBatches + 1 ? static_cast<uint32_t>(fit - kHeldBatches) : 1;

  std::unique_ptr<WorkerStream[]> streams(new WorkerStream[threads]);
  std::vector<void*> workers(threads);
  for (uint32_t t = 0; t < threads; ++t) {
    c->error = StartWorkerStream(streams[t]);
    if (c->error != 0) return;
    workers[t] = &streams[t];
  }
  BlockPoolConfig config;
  config.threads = threads > 1 ? threads : 0;
  config.batches = threads > 1 ? threads + kHeldBatches : 1;
  config.blocksPerBatch = kChunksPerBatch;
  // A batch never holds more stored bytes than all the chunks it can take.
  config.inputPerBatch = kRecordBytes + std::min(2 * room + kPooledSlack, work.stored);
  config.outStride = stride;
  config.transform = InflatePooledChunk;
  config.workers = workers.data();
  BlockPool pool;
  if (!StartBlockPool(pool, config)) {
    c->error = ERROR_NO_FREE_STORE;
    return;
  }
  const FlushOnExit flushWritten{c->output};  // before the batches' memory goes

  ChunkReader reader{c, table, entries, tableFirst, room, config.inputPerBatch, 0, c->dataClaimed, false, entries, 0};
  reader.Fill(pool);
  BlockBatch* batch = nullptr;
  uint32_t k = 0;  // the next chunk of batch
  for (uint32_t e = 0; e < entries && c->error == 0; ++e) {
    if (StopRequested(c)) break;
    const uint8_t* entry = TableEntry(table, e);
    if (batch != nullptr && k == batch->count) {
      // Its bytes were written by reference: they must be out before the
      // batch is filled again.
      if (!FinishWrittenBatch(pool, batch, c->output)) {
        c->error = FileError();
        break;
      }
      batch = nullptr;
      reader.Fill(pool);
    }
    if (batch == nullptr) {
      if (NextToTake(pool) == nullptr) reader.Fill(pool);
      const BlockBatch* upcoming = NextToTake(pool);
      if (upcoming != nullptr && upcoming->first == e) {
        batch = TakeBatch(pool);
        k = 0;
      }
    }
    if (batch != nullptr && RecordsOf(*batch).entry[k] == e)
      WritePooledChunk(c, entry, tableFirst, *batch, k++);
    else if (e == reader.failsAt)
      ReportReadFailure(c, entry, tableFirst, reader.error);
    else
      DecodeChunk(c, entry, tableFirst);
  }
  if (c->error == 0 && !Flush(c->output)) c->error = FileError();
}

}  // namespace

bool DecodeTableOnPool(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst) {
  const PooledWork work = SurveyTable(c, table, entries, tableFirst);
  if (work.chunks == 0) return false;
  DecodePooledTable(c, table, entries, tableFirst, work);
  return true;
}
