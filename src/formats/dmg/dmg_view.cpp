// The view of a DMG (core/image_view.h): its block tables read once and
// checked as a conversion checks them (ReadDmgIndex), every chunk placed
// by the sum of the sectors before it and found by a binary search of
// those places, and each chunk decoded as the conversion decodes it.
//
// - A compressed chunk small enough to decode whole (WholeChunkKind) is one
//   view block, decoded on the codec layer by the block view's work, as
//   the conversion's pipeline decodes it.
// - Stored and zero runs are cut into pieces of kPieceBytes, so that one
//   run of a whole volume never has to be held at once.
// - A compressed chunk too large to decode whole is cut into pieces too;
//   each piece is decoded by the conversion's own streamed decoder
//   (DecodeCheckedChunk), from the chunk's start to its end, keeping the
//   piece's bytes: so every read of such a chunk finds it whole and of its
//   exact size, as the conversion does, at the price of decoding it to the
//   end for each piece. Writers keep chunks to 1 MiB or less; only an
//   unusual image has chunks this large.
//
// A chunk the conversion would refuse before reading it (outside the
// image, too many sectors for its stored bytes, a kind not decoded, data
// outside the file) fails every read that covers it, with the
// conversion's words, found when the view is opened; reads of the other
// chunks go on. Each chunk is held to exactly its sectors. A table's
// CRC-32 covers all of its chunks, often a whole partition, so it can be
// checked only end to end: by --test, not by a read.
#include "formats/dmg/dmg_view.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/dmg/block_table.h"
#include "formats/dmg/chunks.h"
#include "formats/dmg/dmg.h"
#include "formats/dmg/dmg_index.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace {

// The most bytes one view block of a stored, zero or streamed chunk holds.
constexpr uint64_t kPieceBytes = 1u << 20;

// A chunk as the view places it.
struct ViewChunk {
  uint64_t start = 0;                   // its first byte in the image
  Chunk chunk{};                        // bytes set (CheckChunk)
  uint32_t table = 0;                   // counted from 1, as the reasons say it
  uint32_t entry = 0;                   // counted from 0
  CodecKind whole = CodecKind::Stored;  // its kind when decoded whole; Stored: in pieces
  int32_t failure = -1;                 // its fault in failures, or -1
};

// A chunk's fault, in the conversion's words.
struct ChunkFailure {
  int32_t code = 0;
  int32_t messageId = 0;
  JobReason reason;
};

class DmgSource final : public BlockSource {
 public:
  int32_t Open(const char* name, FileHandle* input) {
    name_ = name;
    if (int32_t rc = ReadDmgIndex(input, index_)) return rc;
    file_.file = ::Open(name, MODE_OLDFILE);
    if (file_.file == nullptr) return FileFailure(name);
    try {
      Place();
    } catch (const std::bad_alloc&) {
      return ERROR_NO_FREE_STORE;
    }
    index_.tables.clear();  // every chunk is placed: the copies are not read again
    index_.tables.shrink_to_fit();
    return RESULT_OK;
  }

  uint64_t ImageBytes() const override { return index_.sectors * kSectorSize; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const ViewChunk* found = Find(offset);
    if (found == nullptr) {
      // The chunks cover the image without gaps (the tables were checked).
      block.record.file = name_.c_str();
      read_ahead::SayReadingFault(Unit(), block.record, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const ViewChunk& vc = *found;
    if (vc.failure >= 0) {
      const ChunkFailure& f = failures_[static_cast<size_t>(vc.failure)];
      fault.code = f.code;
      fault.messageId = f.messageId;
      fault.reason = f.reason;
      return f.code;
    }
    const Chunk& chunk = vc.chunk;
    BlockRecord& r = block.record;
    r.number = vc.entry;
    r.file = name_.c_str();
    block.from = file_.file;
    if (vc.whole != CodecKind::Stored) {
      r.outputOffset = vc.start;
      r.kind = vc.whole;
      r.inputLength = static_cast<uint32_t>(chunk.length);
      r.outputSize = static_cast<uint32_t>(chunk.bytes);
      r.storedAt = static_cast<int64_t>(chunk.offset);
      block.produces = chunk.bytes;
      return RESULT_OK;
    }
    const uint64_t from = (offset - vc.start) / kPieceBytes * kPieceBytes;
    const auto length = static_cast<uint32_t>(std::min(kPieceBytes, chunk.bytes - from));
    r.outputOffset = vc.start + from;
    r.outputSize = length;
    block.produces = length;
    if (!ReadsData(chunk)) {
      r.kind = CodecKind::Zero;
      return RESULT_OK;
    }
    // Stored bytes as they are, or a streamed piece that Load decodes.
    r.kind = CodecKind::Stored;
    r.inputLength = length;
    r.storedAt = static_cast<int64_t>(chunk.type == kChunkStored ? chunk.offset + from : chunk.offset);
    return RESULT_OK;
  }

  int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const override {
    const ViewChunk* vc = Find(block.record.outputOffset);
    if (vc == nullptr || vc->whole != CodecKind::Stored || vc->chunk.type == kChunkStored)
      return BlockSource::Load(block, into, fault);
    // A piece of a compressed chunk too large to decode whole.
    DmgPiece piece;
    piece.from = block.record.outputOffset - vc->start;
    piece.out = into;
    return RunChunk(*vc, ChunkFault::None, nullptr, piece, fault);
  }

  int32_t Failed(const ViewBlock& block, const BlockRecord& record, ViewFault& fault) const override {
    const ViewChunk* vc = Find(record.outputOffset);
    if (vc == nullptr || vc->whole == CodecKind::Stored) return BlockSource::Failed(block, record, fault);
    // A chunk decoded whole that failed: said as the conversion's walk says
    // it, which decodes a zlib, bzip2 or ADC chunk again with its streamed
    // decoder for that decoder's words. A stream that ended but gave too
    // few bytes decoded well: its size is the fault.
    BlockRecord failed = record;
    if (failed.result.status == DecodeStatus::WrongSize) failed.result.status = DecodeStatus::Ok;
    DmgPiece piece;
    const int32_t rc = RunChunk(*vc, ChunkFault::None, &failed, piece, fault);
    if (rc != RESULT_OK) return rc;
    // The conversion's walk found nothing wrong where the view did: a
    // fault all the same, in the block loop's words, never the bytes.
    return BlockSource::Failed(block, record, fault);
  }

 private:
  // The chunk holding byte offset of the image, or null.
  const ViewChunk* Find(uint64_t offset) const {
    auto after = std::upper_bound(chunks_.begin(), chunks_.end(), offset,
                                  [](uint64_t at, const ViewChunk& c) { return at < c.start; });
    if (after == chunks_.begin()) return nullptr;
    const ViewChunk& c = *(after - 1);
    return offset - c.start < c.chunk.bytes ? &c : nullptr;
  }

  // A context for the conversion's chunk code, on file, for chunk vc; its
  // output and failures go to piece.
  DmgContext Context(const ViewChunk& vc, FileHandle* file, uint8_t* buffer, DmgPiece& piece) const {
    DmgContext c{};
    c.source = file;
    c.readBuffer = buffer;
    c.writeBuffer = buffer + kHalf;
    c.sourceSize = index_.sourceSize;
    c.imageSectors = index_.imageSectors;
    c.declared = index_.declared;
    c.tables = vc.table;
    c.entry = vc.entry;
    c.written = 0;
    c.chunkEnd = vc.chunk.bytes;
    c.piece = &piece;
    return c;
  }

  // Runs the conversion's own writing of chunk vc into piece, on a handle
  // of its own (a copy of the view's, with a position of its own, so that
  // no file is opened again by a name that may no longer lead to it):
  // WriteWholeChunk for a chunk decoded whole (whole), else
  // DecodeCheckedChunk given its fault; then its size. 0, or the error with
  // fault said in the conversion's words.
  int32_t RunChunk(const ViewChunk& vc, ChunkFault chunkFault, const BlockRecord* whole, DmgPiece& piece,
                   ViewFault& fault) const {
    OwnedFile file;
    {
      // A copy flushes the handle it copies, which writes its record: one
      // copy at a time.
      std::lock_guard<std::mutex> lock(copying_);
      file.file = DupFileHandle(file_.file);
    }
    VecPtr<uint8_t> buffer = AllocArray<uint8_t>(kDecoderBufferSize);
    if (file.file == nullptr || !buffer) {
      fault.code = file.file == nullptr ? FileError() : ERROR_NO_FREE_STORE;
      if (file.file == nullptr) SayReason(fault.reason, 0, name_.c_str(), -1, "%s", SystemErrorText(fault.code));
      return fault.code;
    }
    DmgContext c = Context(vc, file.file, buffer.get(), piece);
    if (whole != nullptr)
      WriteWholeChunk(&c, vc.chunk, *whole);
    else
      DecodeCheckedChunk(&c, vc.chunk, chunkFault);
    if (c.error == 0) ChunkWrittenWhole(&c, vc.chunk, 0);
    if (c.error == 0) return RESULT_OK;
    fault.code = c.error;
    fault.messageId = piece.messageId;
    fault.reason = piece.reason;
    if (fault.reason.file.empty()) fault.reason.file = name_;
    return c.error;
  }

  // Places every chunk of every table, in order, checking each as the
  // conversion's walk does with the stored bytes the chunks before it
  // claimed; a chunk that fails keeps its fault and claims nothing.
  void Place() {
    uint64_t claimed = 0;
    DmgContext check{};
    check.sourceSize = index_.sourceSize;
    check.imageSectors = index_.imageSectors;
    check.declared = index_.declared;
    for (size_t t = 0; t < index_.tables.size(); ++t) {
      const DmgTableCopy& table = index_.tables[t];
      const auto length = static_cast<uint32_t>(table.bytes.size());
      const uint32_t entries = TableEntries(table.bytes.data(), length);
      for (uint32_t e = 0; e < entries; ++e) {
        ViewChunk vc;
        vc.chunk = ReadTableEntry(table.bytes.data(), e);
        vc.table = static_cast<uint32_t>(t + 1);
        vc.entry = e;
        const ChunkFault fault = CheckChunk(&check, vc.chunk, table.first, claimed);
        // A chunk with more sectors than a byte count holds (Sectors) has
        // none, and covers nothing here; the tables' checks, which keep
        // every chunk inside its table, never let one through.
        if (fault == ChunkFault::NoData) continue;
        vc.start = (table.first + vc.chunk.first) * kSectorSize;  // inside the image: the tables were checked
        if (fault == ChunkFault::None) {
          if (ReadsData(vc.chunk)) claimed += vc.chunk.length;
          vc.whole = WholeChunkKind(vc.chunk);
        } else {
          Fail(vc, fault);
        }
        if (vc.chunk.bytes > 0) chunks_.push_back(vc);
      }
    }
  }

  // Says the fault of a chunk the conversion refuses before reading it.
  void Fail(ViewChunk& vc, ChunkFault fault) {
    DmgPiece piece;
    ViewFault said;
    RunChunk(vc, fault, nullptr, piece, said);
    ChunkFailure f;
    f.code = said.code != 0 ? said.code : ERROR_OBJECT_WRONG_TYPE;
    f.messageId = said.messageId;
    f.reason = said.reason;
    vc.failure = static_cast<int32_t>(failures_.size());
    failures_.push_back(std::move(f));
  }

  std::string name_;
  OwnedFile file_;
  mutable std::mutex copying_;  // DupFileHandle of file_
  DmgIndex index_;
  std::vector<ViewChunk> chunks_;  // in image order
  std::vector<ChunkFailure> failures_;
};

}  // namespace

int32_t ViewDmg(const char* name, FileHandle* input, ImageViewPtr& view) {
  auto source = std::unique_ptr<DmgSource>(new (std::nothrow) DmgSource);
  if (!source) return ERROR_NO_FREE_STORE;
  if (int32_t rc = source->Open(name, input)) return rc;
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
