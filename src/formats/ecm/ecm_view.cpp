// The view of an ECM file (core/image_view.h): the ISO the conversion
// writes from the image the file holds.
//
// An ECM file has no index. The walk of its records that every opening
// makes (ScanEcm, which also checks every tag and count) takes its place:
// it keeps a resume point at the start of the unit holding every so many
// decoded bytes (EcmPlaces: at most kMaxEcmPoints of them, 2 MiB, the
// interval doubled as a file needs). Each run of the decoded stream from
// one point to the next is a block of the block view: its stored bytes
// read from the file and decoded by the one ECM decoder started at its
// point, the decoded runs read last kept in the view's cache.
//
// The image inside is then read as the conversion reads it: its row's
// probe and count run on the decoded stream (ProbeEcm), and the view gives
// the user data of its sectors at the layout they found, over the view of
// the decoded stream, or the stream itself for an ISO. The trailer's EDC
// covers the whole stream and is checked end to end, by --test.
#include "formats/ecm/ecm_view.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "cdrom/user_data_run.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/ecm/ecm_decoder.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"

namespace {

// What the work of a run needs beside its record: where each run starts.
struct EcmRuns {
  EcmPlaces places;
  uint64_t fileSize = 0;
  uint64_t decodedSize = 0;
};

// A run of the decoded stream: the decoder started at its point, fed the
// run's stored bytes (its units and the tags between them), filling out.
DecodeResult RunEcmPiece(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                         std::span<uint8_t> out) {
  const auto& runs = *static_cast<const EcmRuns*>(state.context);
  EcmDecoder decoder;
  EcmDecoderResume(decoder, runs.fileSize, runs.places.points[block.number]);
  const EcmResult r = EcmDecode(decoder, in, out);
  if (r.status == EcmStatus::kMore || r.status == EcmStatus::kDone) return {r.produced, DecodeStatus::Ok};
  return {r.produced, r.status == EcmStatus::kTruncated ? DecodeStatus::TooShort : DecodeStatus::Corrupt};
}

// The work has no state of its own; the pipeline tells only Stored records
// from the others, so its runs are records of another kind.
constexpr BlockWork kEcmPieceWork{nullptr, RunEcmPiece};
constexpr CodecKind kRunRecordKind = CodecKind::Zero;

class EcmStreamSource final : public BlockSource {
 public:
  EcmStreamSource(std::string name, OwnedFile file, EcmRuns runs)
      : name_(std::move(name)), file_(std::move(file)), runs_(std::move(runs)) {}

  uint64_t ImageBytes() const override { return runs_.decodedSize; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const std::vector<EcmResumePoint>& points = runs_.places.points;
    if (points.empty() || offset >= runs_.decodedSize) {
      // An empty stream has no points, and no byte to read.
      block.record.file = name_.c_str();
      read_ahead::SayReadingFault(Unit(), block.record, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const auto after = std::upper_bound(points.begin(), points.end(), offset,
                                        [](uint64_t at, const EcmResumePoint& p) { return at < p.produced; });
    // The first point is at 0, so after is past it.
    const auto k = static_cast<size_t>(after - points.begin()) - 1;
    const EcmResumePoint& p = points[k];
    const bool last = k + 1 == points.size();
    const uint64_t end = last ? runs_.decodedSize : points[k + 1].produced;
    const uint64_t storedEnd = last ? runs_.places.unitsEnd : points[k + 1].consumed;
    BlockRecord& r = block.record;
    r.number = k;
    r.total = points.size();
    r.outputOffset = p.produced;
    r.kind = kRunRecordKind;
    r.inputLength = static_cast<uint32_t>(storedEnd - p.consumed);
    r.outputSize = static_cast<uint32_t>(end - p.produced);
    r.file = name_.c_str();
    r.storedAt = static_cast<int64_t>(p.consumed);
    block.from = file_.file;
    block.produces = end - p.produced;
    return RESULT_OK;
  }

  // The runs' stored bytes lie end to end in the file, read as they are.
  bool LoadsInRuns() const override { return true; }
  const BlockWork& Work() const override { return kEcmPieceWork; }
  const void* WorkContext() const override { return &runs_; }

 private:
  const std::string name_;
  const OwnedFile file_;
  const EcmRuns runs_;
};

class EcmSectorView final : public ImageView {
 public:
  EcmSectorView(ImageViewPtr stream, const SectorRun& run) : stream_(std::move(stream)), run_(run) {}

  uint64_t Size() const override { return run_.bytes; }

  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) override {
    if (offset >= run_.bytes || out.empty()) return 0;
    const uint64_t want = std::min<uint64_t>(out.size(), run_.bytes - offset);
    const auto read = [this](uint64_t position, std::span<uint8_t> into, ViewFault& said) {
      const int64_t got = stream_->ReadAt(position, into, said);
      if (got < 0) return said.code;
      if (static_cast<uint64_t>(got) == into.size()) return int32_t{RESULT_OK};
      // The count's sectors all lie inside the stream.
      said.code = ERROR_OBJECT_WRONG_TYPE;
      const uint64_t ends = position + static_cast<uint64_t>(got);
      const uint64_t needs = position + into.size();
      SayReason(said.reason, 0, nullptr, -1, "the records decode to %llu bytes, short of the %llu they count",
                static_cast<unsigned long long>(ends), static_cast<unsigned long long>(needs));
      return said.code;
    };
    return CopyUserData(run_, offset, out.first(want), read, fault) == RESULT_OK ? static_cast<int64_t>(want) : -1;
  }

 private:
  const ImageViewPtr stream_;
  const SectorRun run_;
};

}  // namespace

int32_t ViewEcm(const char* name, FileHandle* input, const FormatEntry& inner, const DecodedFileOps& ops,
                ImageViewPtr& view) {
  EcmRuns runs;
  const int64_t fileSize = GetFileSize(input);
  if (fileSize < 0) return FileFailure(nullptr);
  runs.fileSize = static_cast<uint64_t>(fileSize);
  if (int32_t rc = ProbeEcm(input, inner, ops, runs.decodedSize, &runs.places)) return rc;
  // The layout is that of the sectors in the stream: a descriptor beside
  // the file counts only when it names the image's own file, which a
  // decoded stream never is, so the conversion copies the stream as well.
  SectorRun run;
  if (inner.probe != nullptr) {
    run = JobSectorRun();
    if (run.size == 0) return ERROR_OBJECT_WRONG_TYPE;
  }
  OwnedFile file(Open(name, MODE_OLDFILE));
  if (file.file == nullptr) return FileFailure(name);
  auto source =
      std::unique_ptr<EcmStreamSource>(new (std::nothrow) EcmStreamSource(name, std::move(file), std::move(runs)));
  if (!source) return ERROR_NO_FREE_STORE;
  ImageViewPtr stream = MakeBlockView(std::move(source), JobState.options.viewCache);
  if (!stream) return ERROR_NO_FREE_STORE;
  if (inner.probe == nullptr) {
    view = std::move(stream);  // the ISO itself
    return RESULT_OK;
  }
  view.reset(new (std::nothrow) EcmSectorView(std::move(stream), run));
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
