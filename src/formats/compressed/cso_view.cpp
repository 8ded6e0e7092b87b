// The views of CSO and ZSO files (core/image_view.h): the block view over
// the index the conversion reads (ReadCsoIndex), each block located by the
// conversion's LocateCsoBlock and decoded by its work.
#include "formats/compressed/views.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/compressed/cso_format.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/refusals.h"
#include "pipeline/block_view.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

class CsoSource final : public BlockSource {
 public:
  CsoSource(OwnedFile file, std::string name, CsoIndex index)
      : file_(std::move(file)), name_(std::move(name)), index_(std::move(index)) {
    const CsoGeometry& g = index_.geometry;
    // An older file's index rounds the blocks down and drops the tail the
    // header counts: the conversion writes the whole blocks only.
    bytes_ = std::min<uint64_t>(g.totalBytes, uint64_t{g.blocks} * g.blockSize);
  }

  uint64_t ImageBytes() const override { return bytes_; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const CsoGeometry& g = index_.geometry;
    const auto i = static_cast<uint32_t>(offset / g.blockSize);
    CsoBlockSpan span{};
    CompressedRefusal why = CompressedRefusal::None;
    if (!LocateCsoBlock(index_.entries.get(), i, g, &span, &why)) {
      // The place is the block's index entry, as the conversion says it.
      fault.code =
          SayCompressed(fault.reason, name_.c_str(), why, cso::kHeaderSize + 4 * int64_t{i}, i, g.blocks, span.length);
      return fault.code;
    }
    BlockRecord& record = block.record;
    record.number = i;
    record.total = g.blocks;
    record.outputOffset = uint64_t{i} * g.blockSize;
    record.kind = span.kind;
    record.inputLength = span.length;
    record.outputSize = g.blockSize;
    record.file = name_.c_str();
    record.storedAt = static_cast<int64_t>(span.position);
    block.from = file_.file;
    block.produces = std::min<uint64_t>(g.blockSize, bytes_ - record.outputOffset);
    return RESULT_OK;
  }

  bool LoadsInRuns() const override { return true; }
  const BlockFaults* Faults() const override { return &kCsoBlockFaults; }

 private:
  const OwnedFile file_;
  const std::string name_;
  const CsoIndex index_;
  uint64_t bytes_ = 0;
};

int32_t ViewCsoFamily(const char* name, const uint8_t* magic, ImageViewPtr& view) {
  OwnedFile file(Open(name, MODE_OLDFILE));
  if (file.file == nullptr) return FileFailure(name);
  CsoIndex index;
  if (int32_t rc = ReadCsoIndex(file.file, magic, index)) return rc;
  std::unique_ptr<BlockSource> source(new (std::nothrow) CsoSource(std::move(file), name, std::move(index)));
  if (!source) return ERROR_NO_FREE_STORE;
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}

}  // namespace

int32_t ViewCso(const char* name, FileHandle*, ImageViewPtr& view) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  return ViewCsoFamily(name, cso::kCsoMagic, view);
}

int32_t ViewZso(const char* name, FileHandle*, ImageViewPtr& view) { return ViewCsoFamily(name, cso::kZsoMagic, view); }
