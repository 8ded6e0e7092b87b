// The view of a UIF image. Its index is the conversion's (ReadUifIndex: the
// table read and every block admitted as the conversion admits it); the
// blocks, each naming its own place, are put in the order of their places.
// A zlib block is decoded whole by the conversion's work, a stored one is
// its data padded with zeros, a zero block zeros.
//
// The conversion writes the blocks in table order, each at its place, so a
// later block overwrites an earlier one that shares its bytes; encoders cut
// an image into blocks side by side, and a view serves only those. Blocks
// that share bytes are refused when the view opens, as are blocks too large
// to decode whole (the conversion streams those).
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "formats/archive/archive_views.h"
#include "formats/archive/uif_reader.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

// The largest block a view decodes whole; encoders write blocks of a few
// dozen sectors.
constexpr uint64_t kLargestViewBlock = 64u << 20;

class UifSource final : public BlockSource {
 public:
  OwnedFile file;
  std::string name;
  UifIndex index;
  std::vector<uint32_t> byPlace;  // the blocks that hold bytes, in the order of their places

  uint64_t ImageBytes() const override { return index.imageSize; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    // The last block that starts at or before offset: the blocks lie side by
    // side and cover the image.
    const auto after = std::upper_bound(byPlace.begin(), byPlace.end(), offset,
                                        [this](uint64_t at, uint32_t i) { return at < index.blocks[i].position; });
    BlockRecord& r = block.record;
    r.total = index.blocks.size();
    if (after == byPlace.begin()) {
      read_ahead::SayReadingFault(Unit(), r, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const uint32_t i = *(after - 1);
    const UifBlockPlace& place = index.blocks[i];
    r.number = i;
    r.outputOffset = place.position;
    r.outputSize = static_cast<uint32_t>(place.length);  // at most kLargestViewBlock
    r.file = name.c_str();
    r.storedAt = static_cast<int64_t>(place.dataOffset);
    if (place.type == kUifZeroBlock) {
      r.kind = CodecKind::Zero;
      r.inputLength = 0;
      r.storedAt = -1;
    } else if (place.type == kUifStoredBlock) {
      // Its data, then zeros up to the block's length: Load pads it.
      r.kind = CodecKind::Stored;
      r.inputLength = r.outputSize;
    } else {
      r.kind = CodecKind::Zlib;
      r.inputLength = place.storedSize;
    }
    block.from = file.file;
    block.produces = place.length;
    return RESULT_OK;
  }

  // The stored data; a stored block's is followed by zeros up to its length.
  int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const override {
    const UifBlockPlace& place = index.blocks[block.record.number];
    const size_t stored = std::min<size_t>(place.storedSize, into.size());
    if (int32_t rc = BlockSource::Load(block, into.first(stored), fault)) return rc;
    std::fill(into.begin() + static_cast<ptrdiff_t>(stored), into.end(), uint8_t{0});
    return RESULT_OK;
  }

  int32_t Failed(const ViewBlock&, const BlockRecord& block, ViewFault& fault) const override {
    const auto i = static_cast<uint32_t>(block.number);
    fault.code = SayUifBlockFailure(index.blocks[i], i, static_cast<uint32_t>(index.blocks.size()), block.result.status,
                                    name.c_str(), fault.reason, fault.messageId);
    return fault.code;
  }
};

// A block a view cannot serve, though the conversion writes it: declined
// as a format no view reads yet is (ERROR_NOT_IMPLEMENTED), not refused as
// damage, and said at the block, as the conversion's refusals of a block
// are.
int32_t RefuseViewBlock(uint32_t i, uint32_t n, const char* rule, uint64_t value) {
  char what[128];
  std::snprintf(what, sizeof what, ReasonText(rule), static_cast<unsigned long long>(value));
  return RefuseArchive(ERROR_NOT_IMPLEMENTED, ArchiveFault::UifBlock, nullptr, -1, i, n, what);
}

// Puts the blocks that hold bytes in the order of their places, and refuses
// an image a view cannot serve: blocks that share bytes, and blocks too
// large to decode whole.
int32_t OrderBlocks(UifSource& source) {
  const std::vector<UifBlockPlace>& blocks = source.index.blocks;
  const auto n = static_cast<uint32_t>(blocks.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (blocks[i].length == 0) continue;
    if (blocks[i].type != kUifZeroBlock && blocks[i].length > kLargestViewBlock)
      return RefuseViewBlock(i, n, "it covers %llu bytes, more than a view decodes at once", blocks[i].length);
    source.byPlace.push_back(i);
  }
  std::stable_sort(source.byPlace.begin(), source.byPlace.end(),
                   [&blocks](uint32_t a, uint32_t b) { return blocks[a].position < blocks[b].position; });
  for (size_t k = 1; k < source.byPlace.size(); ++k) {
    const UifBlockPlace& before = blocks[source.byPlace[k - 1]];
    if (blocks[source.byPlace[k]].position < before.position + before.length)
      return RefuseViewBlock(source.byPlace[k], n, "it shares bytes with block %llu, which a view cannot serve",
                             source.byPlace[k - 1]);
  }
  return RESULT_OK;
}

// A zlib block that holds no bytes is never read, yet the conversion
// decodes it, and fails when its stream is not an empty one: so does the
// view's open.
int32_t CheckEmptyBlocks(UifSource& source) {
  CodecContextPtr codec;
  VecPtr<uint8_t> stored;
  const auto n = static_cast<uint32_t>(source.index.blocks.size());
  for (uint32_t i = 0; i < n; ++i) {
    const UifBlockPlace& place = source.index.blocks[i];
    if (place.length != 0 || place.type != kUifZlibBlock) continue;
    if (!codec) codec = NewCodecContext();
    stored = AllocArray<uint8_t>(std::max<uint32_t>(place.storedSize, 1));
    if (!codec || !stored) return ERROR_NO_FREE_STORE;
    if (ReadAtPosition(source.file.file, static_cast<int64_t>(place.dataOffset), stored.get(),
                       static_cast<int32_t>(place.storedSize)) != static_cast<int32_t>(place.storedSize))
      return ShortRead(source.name.c_str(), source.index.fileSize, "a block's stored data");
    uint8_t none[1];
    const DecodeResult r = Decode(*codec, CodecKind::Zlib, {stored.get(), place.storedSize}, {none, 0});
    if (r.status == DecodeStatus::Ok) continue;
    JobReason reason;
    const int32_t rc = SayUifBlockFailure(place, i, n, r.status, source.name.c_str(), reason, JobState.errorMessageId);
    return Refuse(rc, reason.file.c_str(), reason.offset, "%s", reason.text);
  }
  return RESULT_OK;
}

}  // namespace

int32_t ViewUif(const char* name, FileHandle* input, ImageViewPtr& view) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  std::unique_ptr<UifSource> source(new (std::nothrow) UifSource);
  if (!source) return ERROR_NO_FREE_STORE;
  source->name = name != nullptr ? name : "";
  source->file = OwnedFile(DupFileHandle(input));
  if (source->file.file == nullptr) return FileFailure(name);
  if (int32_t rc = ReadUifIndex(source->file.file, source->index)) return rc;
  if (int32_t rc = OrderBlocks(*source)) return rc;
  if (int32_t rc = CheckEmptyBlocks(*source)) return rc;
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
