// The view of an ISZ image. Its layout is the conversion's (ReadIszLayout:
// the header, the chunk and segment tables and every segment file, checked
// against each other); the view keeps the segment files open, and reads a
// chunk's stored bytes where the layout puts them: from the file it starts
// in, and the tail of a file's last chunk from just before the next file's
// first whole chunk. Each chunk decodes with the codec the conversion's
// pipeline runs, and must give exactly its plain size.
//
// The image's CRC-32s cover the whole image and all stored bytes: checked
// end to end by a conversion (and by --test), not by a view's reads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "formats/archive/archive_views.h"
#include "formats/archive/isz_layout.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

// Every kCheckpoint-th chunk's stored bytes are counted from the start of
// the set's chunk data, so that a chunk's place takes at most that many
// lengths to add.
constexpr uint32_t kCheckpoint = 256;

class IszSource final : public BlockSource {
 public:
  IszLayout layout;
  OwnedFile first;  // the first file (the layout's segments own the others)
  std::vector<uint64_t> checkpoints;

  uint64_t ImageBytes() const override { return layout.imageBytes; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const uint64_t chunk = offset / layout.chunkSize;
    BlockRecord& r = block.record;
    r.number = chunk;
    r.total = layout.chunks;
    if (chunk >= layout.chunks) {
      read_ahead::SayReadingFault(Unit(), r, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const auto i = static_cast<uint32_t>(chunk);
    const uint32_t kind = layout.Kind(i);
    const uint32_t plain = layout.Plain(i);
    r.kind = kind == kZeroChunk    ? CodecKind::Zero
             : kind == kZlibChunk  ? CodecKind::Zlib
             : kind == kBzip2Chunk ? CodecKind::Bzip2
                                   : CodecKind::Stored;
    r.outputOffset = uint64_t{i} * layout.chunkSize;
    r.inputLength = layout.Stored(i);
    r.outputSize = plain;
    const auto [segment, byte] = Place(i);
    r.file = layout.segments[segment].name.c_str();
    r.storedAt = kind == kZeroChunk ? -1 : static_cast<int64_t>(byte);
    block.from = layout.segments[segment].file;
    block.produces = plain;
    return RESULT_OK;
  }

  // The stored bytes from the chunk's file, the tail of a file's last chunk
  // from the next file; a bzip2 chunk gets its "BZh" back.
  int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const override {
    const auto i = static_cast<uint32_t>(block.record.number);
    const auto [k, byte] = Place(i);
    const IszSegment& s = layout.segments[k];
    const uint32_t tail = i == s.first + s.count - 1 && k + 1 < layout.segments.size() ? s.left : 0;
    const size_t here = into.size() - tail;
    if (int32_t rc = ReadFrom(block, s.file, byte, into.first(here), fault)) return rc;
    if (tail > 0) {
      const IszSegment& next = layout.segments[k + 1];
      ViewBlock rest = block;
      rest.record.file = next.name.c_str();
      rest.record.storedAt = static_cast<int64_t>(next.chunkOffset - tail);
      if (int32_t rc = ReadFrom(rest, next.file, next.chunkOffset - tail, into.subspan(here), fault)) return rc;
    }
    if (layout.Kind(i) == kBzip2Chunk) std::memcpy(into.data(), "BZh", 3);
    return RESULT_OK;
  }

  int32_t Failed(const ViewBlock&, const BlockRecord& block, ViewFault& fault) const override {
    const auto i = static_cast<uint32_t>(block.number);
    const auto [segment, byte] = Place(i);
    fault.code = SayIszChunkFailure(layout, i, block.result.status, layout.segments[segment].name.c_str(), byte,
                                    fault.reason, fault.messageId);
    return fault.code;
  }

  // Counts the stored bytes up to every checkpoint.
  bool Count() {
    try {
      checkpoints.reserve(layout.chunks / kCheckpoint + 1);
      uint64_t stored = 0;
      for (uint32_t i = 0; i < layout.chunks; ++i) {
        if (i % kCheckpoint == 0) checkpoints.push_back(stored);
        stored += layout.Stored(i);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

 private:
  // The stored bytes of the chunks before chunk i, in all the files.
  uint64_t StoredBefore(uint32_t i) const {
    if (!layout.hasChunkTable) return layout.StoredBetween(0, i);
    const uint32_t from = i / kCheckpoint * kCheckpoint;
    return checkpoints[i / kCheckpoint] + layout.StoredBetween(from, i);
  }

  // The segment chunk i starts in, and the byte there.
  std::pair<size_t, uint64_t> Place(uint32_t i) const {
    const auto after =
        std::upper_bound(layout.segments.begin(), layout.segments.end(), i,
                         [](uint32_t chunk, const IszSegment& segment) { return chunk < segment.first; });
    // A file with no chunk of its own (the tail of the last one) starts
    // where the next would: the chunk is the one before it's.
    size_t k = static_cast<size_t>(after - layout.segments.begin()) - 1;
    while (k > 0 && layout.segments[k].count == 0) --k;
    const IszSegment& s = layout.segments[k];
    return {k, s.chunkOffset + (StoredBefore(i) - StoredBefore(s.first))};
  }

  int32_t ReadFrom(const ViewBlock& block, FileHandle* file, uint64_t at, std::span<uint8_t> into,
                   ViewFault& fault) const {
    ViewBlock part = block;
    part.from = file;
    part.record.storedAt = static_cast<int64_t>(at);
    return BlockSource::Load(part, into, fault);
  }
};

}  // namespace

int32_t ViewIsz(const char* name, FileHandle* input, ImageViewPtr& view) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  std::unique_ptr<IszSource> source(new (std::nothrow) IszSource);
  if (!source) return ERROR_NO_FREE_STORE;
  source->first = OwnedFile(DupFileHandle(input));
  if (source->first.file == nullptr) return FileFailure(name);
  IszLayout& layout = source->layout;
  if (int32_t rc = OpenIszLayout(source->first.file, name, layout)) return rc;
  if (!source->Count()) return ERROR_NO_FREE_STORE;
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
