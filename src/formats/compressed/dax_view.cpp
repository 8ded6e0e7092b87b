// The view of a DAX file (core/image_view.h): the block view over the
// tables the conversion reads (ReadDaxIndex), each frame located by the
// conversion's LocateDaxFrame and decoded by its work.
#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/compressed/dax_reader.h"
#include "formats/compressed/refusals.h"
#include "formats/compressed/views.h"
#include "pipeline/block_view.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

// Owns the file handle, the name and the tables for as long as the view lives. All three are
// const, so Locate only reads them, and the records it fills point into name_ and must not outlive
// this object.
class DaxSource final : public BlockSource {
 public:
  DaxSource(OwnedFile file, std::string name, DaxIndex index)
      : file_(std::move(file)), name_(std::move(name)), index_(std::move(index)) {}

  uint64_t ImageBytes() const override { return index_.imageSize; }

  // Expects offset below ImageBytes(), since LocateDaxFrame needs i < frames and nothing here
  // checks it. In an image of 20000 bytes, offset 17000 falls in frame 2, which starts at image
  // byte 16384.
  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const auto i = static_cast<uint32_t>(offset / kDaxFrameSize);
    const uint32_t frames = index_.frames;
    const DaxTables tables{index_.positions.get(), index_.lengths.get(), index_.ranges.get(), index_.rangeCount,
                           frames};
    BlockRecord& record = block.record;
    if (!LocateDaxFrame(tables, i, record)) {
      // The refusal goes into the caller's fault, not the job's record, and points at the frame's
      // own entry in the length table.
      fault.code = SayCompressed(fault.reason, name_.c_str(), CompressedRefusal::FrameTooLong,
                                 DaxLengthEntry(frames, i), i, frames, tables.lengths[i]);
      return fault.code;
    }
    record.number = i;
    record.total = frames;
    record.outputOffset = uint64_t{i} * kDaxFrameSize;
    record.file = name_.c_str();
    block.from = file_.file;
    // The image size cuts the last frame short: frame 2 of a 20000-byte image produces 20000 -
    // 16384 = 3616 bytes, even where the writer padded it to 8192.
    block.produces = std::min<uint64_t>(kDaxFrameSize, index_.imageSize - record.outputOffset);
    return RESULT_OK;
  }

  bool LoadsInRuns() const override { return true; }
  const BlockFaults* Faults() const override { return &kDaxFrameFaults; }
  const char* Unit() const override { return "frame"; }

 private:
  const OwnedFile file_;
  const std::string name_;
  const DaxIndex index_;
};

}  // namespace

// The handle passed in is left unused: the view opens the file again by name, so it reads from a
// handle of its own.
int32_t ViewDax(const char* name, FileHandle*, ImageViewPtr& view) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  OwnedFile file(Open(name, MODE_OLDFILE));
  if (file.file == nullptr) return FileFailure(name);
  DaxIndex index;
  if (int32_t rc = ReadDaxIndex(file.file, index)) return rc;
  std::unique_ptr<BlockSource> source(new (std::nothrow) DaxSource(std::move(file), name, std::move(index)));
  if (!source) return ERROR_NO_FREE_STORE;
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
