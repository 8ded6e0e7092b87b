// The ordered block pipeline: a reader (or the CSO writer) hands it block
// records in order, each with its stored bytes read into memory the
// pipeline owns; worker threads run the codec on them, each block on its
// own; the caller takes them back in the order it added them and writes
// them. File I/O, the gauge and stop polling stay on the caller's thread:
// workers touch only the blocks they hold and their own state.
//
// With zero workers the same pipeline runs the work on the caller's thread
// when a batch is handed over, so a format has one decoder call site for
// every thread count.
//
// The caller's loop, per block in order: add what fits (AddBlock, reading
// into the record's input; DropLastBlocks when a read fails), TakeBlock,
// write BlockBytes, ReleaseBlock. Blocks travel in batches: handing a batch
// to a worker costs little next to decoding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "platform/exec.h"

struct FileHandle;

// One block, as the caller describes it to AddBlock and gets it back.
struct BlockRecord {
  // Given by the caller.
  uint64_t number = 0;        // which block this is: its index, its table entry
  uint64_t outputOffset = 0;  // where the format places the block in its output (UIF, DMG); not read here
  CodecKind kind = CodecKind::Stored;
  uint32_t inputLength = 0;  // stored bytes the caller reads into input
  uint32_t outputSize = 0;   // the most the block may produce: the room its work fills
  // Where the block's stored bytes are, for the reason of a block that
  // fails (BlockFailed): the file (the volume or part they start in; null
  // for the job's input), which must outlive the block, and the byte they
  // start at there (-1: none, as for a zero block). total is the number of
  // blocks of the table (FillPipeline sets it from ReadAhead::count).
  const char* file = nullptr;
  int64_t storedAt = -1;
  uint64_t total = 0;
  // Set by the pipeline. A Stored block gets no work and no output room:
  // its bytes are its input, min(inputLength, outputSize) of them. A block
  // the caller converts itself (a zero run it leaves as a gap, a chunk too
  // large for a batch) is a Stored record with no input: it costs nothing
  // and keeps its place in the order.
  std::span<uint8_t> input;   // in the pipeline's memory, valid until the block is released
  std::span<uint8_t> output;  // the same
  // The bytes after input, and the room after output, that the blocks
  // added after this one in its batch hold: the block's work may read the
  // one and scribble on the other (DecodeWithSpare), as those blocks are
  // worked on after it. Set when the batch's work starts; 0 outside a batch.
  size_t inputSpare = 0;
  size_t outputSpare = 0;
  DecodeResult result;  // what the work did, once TakeBlock handed the block back
};

// The bytes the block produced: its output, or its input when it is stored.
inline std::span<const uint8_t> BlockBytes(const BlockRecord& block) {
  const std::span<uint8_t> from = block.kind == CodecKind::Stored ? block.input : block.output;
  return from.first(block.result.produced);
}

struct DeflateStream;
struct DeflateStreamDeleter {
  void operator()(DeflateStream* stream) const;
};

// libdeflate's compressor and LZ4's high-compression state (work.cpp).
struct BlockCompressor;
struct BlockCompressorDeleter {
  void operator()(BlockCompressor* compressor) const;
};

// What a worker keeps from block to block; made on the caller's thread when
// the pipeline starts, so a worker never allocates for it.
struct WorkerState {
  CodecContextPtr codec;                                                // for kDecodeWork
  std::unique_ptr<DeflateStream, DeflateStreamDeleter> deflate;         // for kDeflateWork, kSmallestDeflateWork
  std::unique_ptr<BlockCompressor, BlockCompressorDeleter> compressor;  // for the libdeflate and LZ4 work
  // The pipeline's context (PipelineConfig::context), the same for every
  // worker: what a format's own work needs beside the block, read only.
  const void* context = nullptr;
};

enum class PipelineStart : uint8_t {
  Started,
  NoMemory,     // a batch or a worker's state could not be allocated
  WorkRefused,  // the work could not set up its state (zlib refused the deflate level, say)
};

// The work a pipeline does on each block that is not stored: run on a
// worker (or on the caller when there are none) with that worker's state,
// filling out from in and saying how it went. start makes the state, on the
// caller's thread; it may be null.
struct BlockWork {
  PipelineStart (*start)(WorkerState& state, int32_t level);
  DecodeResult (*run)(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                      std::span<uint8_t> out);
};
// Decode(block.kind, in, out) with the worker's own CodecContext, given the
// block's spare bytes (DecodeWithSpare).
extern const BlockWork kDecodeWork;
// The CSO writer's block: raw deflate at the level (32 KiB window, memLevel
// 8, default strategy) from a reset stream, with Z_FINISH into out, which
// must be room for any result (twice the block). produced is the deflated
// length; Corrupt when deflate fails.
extern const BlockWork kDeflateWork;
// The CSO writer's block at levels 10 to 12: raw deflate by libdeflate at
// that level, whose near-optimal parsing beats zlib's level 9 on small
// blocks. out must be room for any result (twice the block).
extern const BlockWork kLibdeflateWork;
// The same, then zlib's level 9 as kDeflateWork makes it; produced is the
// shorter of the two, libdeflate's when they tie, at the front of out,
// which is room for both (four times the block).
extern const BlockWork kSmallestDeflateWork;
// The CSO writer's block at level 13, the smallest: libdeflate's level 12
// and, for a block that shrinks, Zopfli's raw deflate; produced is the
// shorter, libdeflate's when they tie. out must be room for any result
// (twice the block).
extern const BlockWork kZopfliWork;
// The ZSO writer's block: one raw LZ4 block by LZ4's high-compression
// encoder at the level (1 to 12; 0 and below its default). out must be room
// for any result (twice the block).
extern const BlockWork kLz4Work;

struct PipelineConfig {
  // The job's thread count: 0 one per core, 1 all work on the caller's
  // thread; more than batchesOfWork can keep busy are not started.
  uint32_t threads = 0;
  uint64_t batchesOfWork = 1;  // about how many batches the blocks fill
  uint32_t blocksPerBatch = 1;
  uint64_t inputPerBatch = 0;   // bytes of stored data a batch holds
  uint64_t outputPerBatch = 0;  // bytes of output room a batch holds
  const BlockWork* work = &kDecodeWork;
  int32_t level = 0;  // handed to work->start
  // Handed to every worker's state for work->run (a DAA image's chunk list
  // and cipher, say); it must outlive the pipeline and not change while
  // blocks are in flight.
  const void* context = nullptr;
  // The file the caller writes the blocks to by reference (WriteByReference),
  // or null when it copies them out before it releases them. A batch's
  // memory is filled again only once the bytes written from it are out.
  FileHandle* output = nullptr;
  // A pass over every block in order once its work is done (a check value
  // over the decoded bytes of the whole image, say), run on a thread of its
  // own beside the work and the caller, or by the caller when there is no
  // room or no thread for it. Blocks whose work failed are handed to it as
  // well, with their status. TakeBlock hands a block back only after the
  // pass has seen it, so the caller may then change the block's bytes.
  // inOrderState must outlive the pipeline. Null for none.
  void (*inOrder)(void* inOrderState, const BlockRecord& block) = nullptr;
  void* inOrderState = nullptr;
};

// The one memory policy of every block format. Batches are allocated when
// the pipeline starts and never more: two per worker, so a worker that
// finishes while the oldest batch is still being decoded finds another at
// once, and, for a caller writing by reference, kBackgroundRuns more whose
// bytes the background writer still reads. More batches would only take
// memory, as the caller refills a batch as soon as it is released. All of
// them together stay within kPipelineMemory: batches of large blocks (DMG
// and DAA chunks of a MiB or more) are kept fewer, and fewer workers run,
// each with at least one batch beyond those held and the one the caller
// takes from; when not even one worker fits, all work runs on the caller
// with one batch. 96 MiB keeps fifteen cores busy on 1 MiB chunks.
constexpr uint64_t kPipelineMemory = 96u << 20;
// With one thread asked for, the work runs on the caller, and the batches
// the background writer holds (and one for the in-order pass) are kept only
// when all of them fit in kOneThreadMemory: one thread is what a user asks
// for to keep a conversion small. Otherwise one batch is written at a time.
constexpr uint64_t kOneThreadMemory = 24u << 20;

// Worker threads to use by default: one per core.
uint32_t DefaultThreadCount();

struct PipelineBatch {
  VecPtr<uint8_t> input;
  VecPtr<uint8_t> output;
  VecPtr<BlockRecord> blocks;
  uint32_t count = 0;  // blocks added
  uint32_t taken = 0;  // blocks handed back by TakeBlock
  uint64_t inputUsed = 0;
  uint64_t outputUsed = 0;
  bool submitted = false;  // handed over: no more blocks are added
  // Read and written under the mutex while other threads run.
  bool done = false;    // its work is finished
  bool passed = false;  // the in-order pass has seen it
};

struct BlockPipeline {
  PipelineConfig config;
  std::vector<PipelineBatch> ring;
  std::vector<WorkerState> states;  // one per worker; one for the caller when there are none
  uint64_t opened = 0;              // batches opened for adding; the newest is open until submitted
  uint64_t finished = 0;            // batches whose every block was taken and released
  uint64_t released = 0;            // batches free to open again

  std::mutex mutex;
  std::condition_variable workReady;
  std::condition_variable workDone;
  std::deque<PipelineBatch*> queue;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::thread passThread;    // runs config.inOrder, when it has a thread
  uint64_t passedCount = 0;  // batches the pass thread has seen

  BlockPipeline() = default;
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;
  // Drops the batches no worker has started (the caller is leaving early,
  // after a stop or an error), waits for those in hand, and pushes out the
  // bytes written by reference from the batches before their memory goes.
  ~BlockPipeline();
};

// Allocates every batch and every worker's state, then starts the workers.
// Nothing is running when it fails. Fewer threads than asked may start when
// the system refuses more; the caller's thread always works.
PipelineStart StartPipeline(BlockPipeline& pipeline, const PipelineConfig& config);
// Worker threads running.
uint32_t PipelineWorkers(const BlockPipeline& pipeline);

// Adds a block after those added before: copies number, outputOffset, kind,
// inputLength, outputSize, file, storedAt and total from block, and gives
// the record its input and output room. The caller reads its stored bytes into the record's input
// before it adds the next block or takes one. Null when every batch is in
// flight (take blocks back first), or when the block is larger than a whole
// batch. Blocks added to one batch lie end to end in its input.
BlockRecord* AddBlock(BlockPipeline& pipeline, const BlockRecord& block);
// Takes back the last count blocks added, whose data could not be read;
// they must not have been handed over (no TakeBlock or SubmitBlocks since).
void DropLastBlocks(BlockPipeline& pipeline, uint32_t count);
// Hands the blocks added so far to the workers (AddBlock does so when a
// batch is full, TakeBlock when it needs them): for the end of the input.
void SubmitBlocks(BlockPipeline& pipeline);
// The oldest block not yet taken, once its work is done; null when every
// block added has been taken. Each block taken is released before the next
// is taken.
const BlockRecord* TakeBlock(BlockPipeline& pipeline);
// Gives back a block taken and written. After the last block of a batch
// the batch's bytes go to the file (in the background when the ring allows)
// and the batches whose bytes are out are filled again. False on a write
// failure (IoErr tells why).
bool ReleaseBlock(BlockPipeline& pipeline, const BlockRecord& block);
