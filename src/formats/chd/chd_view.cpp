/*
 * Serves random reads of a compressed disc image by mapping a byte offset to one hunk, loading
 * that hunk's stored bytes and decoding them. Open must succeed first, since it fills the image,
 * frame selection and file handle that the const overrides read. Locate describes the hunk in a
 * block record, Load builds the tagged input from it, and the work decodes it. For a CD the work
 * also packs the selected frames' user data to the front, so Locate and RunCdHunk must agree on
 * which frames of a hunk count.
 */
#include "formats/chd/chd_view.h"

#include <algorithm>
#include <new>
#include <string>

#include "cdrom/sector.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/chd/chd_hunks.h"
#include "formats/chd/chd_image.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"

namespace {

// What the work of a CD's hunk needs beside the record: the frames the
// ISO takes, and how many frames a hunk holds.
struct CdFrames {
  ChdSelection selection;
  uint64_t framesPerHunk = 0;
};

PipelineStart StartCdHunk(WorkerState& state, int32_t level) { return kChdHunkWork.start(state, level); }

// A CD's hunk as the conversion writes it: decoded and checked by the
// hunks' own work, then its data track's user data gathered to its front.
DecodeResult RunCdHunk(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                       std::span<uint8_t> out) {
  DecodeResult r = kChdHunkWork.run(state, block, in, out);
  // A hunk that failed is returned as it is, so no user data is gathered from bytes that were not
  // decoded.
  if (r.status != DecodeStatus::Ok) return r;
  // The cast relies on WorkContext returning the address of a CdFrames.
  const auto& frames = *static_cast<const CdFrames*>(state.context);
  uint32_t length = 0;
  bool volume = false;
  GatherChdUserData(out, block.number * frames.framesPerHunk, frames.selection, length, volume);
  r.produced = length;
  return r;
}

constexpr BlockWork kCdHunkWork{StartCdHunk, RunCdHunk};

class ChdSource final : public BlockSource {
 public:
  int32_t Open(const char* name, FileHandle* input) {
    name_ = name;
    if (int32_t rc = OpenChdImage(input, image_)) return rc;
    if (image_.disc.cd) {
      if (int32_t rc = ChooseChdData(image_, frames_.selection)) return rc;
      // Stays 0 for anything but a CD; Locate divides by it only on the CD path.
      frames_.framesPerHunk = image_.header.hunkBytes / kChdCdFrameBytes;
    }
    // Blocks are later read through this handle of the source's own, not through input.
    file_.file = ::Open(name, MODE_OLDFILE);
    return file_.file != nullptr ? RESULT_OK : FileFailure(name);
  }

  uint64_t ImageBytes() const override {
    return image_.disc.cd ? frames_.selection.count * kCdUserDataBytes : image_.header.logicalBytes;
  }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const ChdHeader& header = image_.header;
    BlockRecord& r = block.record;
    uint64_t number = 0;
    if (image_.disc.cd) {
      // The hunk of the offset's sector, and the run of the track's frames
      // in it.
      const ChdSelection& s = frames_.selection;
      const uint64_t fph = frames_.framesPerHunk;
      // With 8 frames a hunk, first 4 and count 10, offset 10240 is sector 5, so frame 9 in hunk
      // 1. Its run is frames 8 to 13: outputOffset is 4 * 2048 = 8192 and produces is 6 * 2048 =
      // 12288.
      number = (s.first + offset / kCdUserDataBytes) / fph;
      const uint64_t first = std::max(number * fph, s.first);
      const uint64_t end = std::min((number + 1) * fph, s.first + s.count);
      r.outputOffset = (first - s.first) * kCdUserDataBytes;
      block.produces = (end - first) * kCdUserDataBytes;
    } else {
      number = offset / header.hunkBytes;
      r.outputOffset = number * header.hunkBytes;
      // The last hunk may reach past the image: 4096-byte hunks and 10000 logical bytes leave
      // 10000 - 8192 = 1808 for hunk 2.
      block.produces = std::min<uint64_t>(header.hunkBytes, header.logicalBytes - r.outputOffset);
    }
    r.number = number;
    r.total = header.hunkCount;
    // Points into name_, so the record must not outlive this source.
    r.file = name_.c_str();
    if (number >= header.hunkCount) {
      // The metadata's tracks were checked to fit the hunks.
      read_ahead::SayReadingFault(Unit(), r, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const ChdHunk& hunk = image_.hunks[number];
    r.kind = kChdHunkRecordKind;
    r.inputLength = kChdHunkTagBytes + ChdStoredBytes(hunk);
    // Room for the whole decoded hunk, even where produces is smaller.
    r.outputSize = header.hunkBytes;
    r.storedAt = ChdReadsFile(hunk) ? static_cast<int64_t>(hunk.offset) : -1;
    block.from = file_.file;
    return RESULT_OK;
  }

  const BlockWork& Work() const override { return image_.disc.cd ? kCdHunkWork : kChdHunkWork; }
  const void* WorkContext() const override { return &frames_; }

  // The hunk's tag, then its stored bytes as the file holds them.
  int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const override {
    const ChdHunk& hunk = image_.hunks[block.record.number];
    PutChdHunkInput(hunk, into.data());
    // A hunk with no bytes of its own in the file is described by its tag alone.
    if (!ChdReadsFile(hunk)) return RESULT_OK;
    return BlockSource::Load(block, into.subspan(kChdHunkTagBytes), fault);
  }

  int32_t Failed(const ViewBlock&, const BlockRecord& record, ViewFault& fault) const override {
    SayHunkFault(image_, record.number, record.result.status, name_.c_str(), fault.reason);
    fault.code = BlockVerdict(ChdHunkFaults(), record.result.status, fault.messageId);
    return fault.code;
  }

  const BlockFaults* Faults() const override { return &ChdHunkFaults(); }

 private:
  std::string name_;
  OwnedFile file_;
  ChdImage image_;
  CdFrames frames_;
};

}  // namespace

int32_t ViewChd(const char* name, FileHandle* input, ImageViewPtr& view) {
  auto source = std::unique_ptr<ChdSource>(new (std::nothrow) ChdSource);
  if (!source) return ERROR_NO_FREE_STORE;
  if (int32_t rc = source->Open(name, input)) return rc;
  // The view takes over the source; on the earlier returns the unique_ptr frees it and view is
  // left untouched.
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
