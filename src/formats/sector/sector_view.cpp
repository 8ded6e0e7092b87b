#include "formats/sector/sector_view.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "cdrom/user_data_run.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/sector/refusals.h"
#include "formats/sector/sector.h"
#include "formats/sector/tracks.h"
#include "platform/dos.h"

namespace {

// The view of a sector image or a track: the user data of its records
// (SectorRun), read from its file.
class SectorView final : public ImageView {
 public:
  SectorView(OwnedFile file, std::string name, const SectorRun& run)
      : file_(std::move(file)), name_(std::move(name)), run_(run) {}

  uint64_t Size() const override { return run_.bytes; }

  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) override {
    if (offset >= run_.bytes || out.empty()) return 0;
    const uint64_t want = std::min<uint64_t>(out.size(), run_.bytes - offset);
    const auto read = [this](uint64_t position, std::span<uint8_t> into, ViewFault& said) {
      return ReadFile(position, into, said);
    };
    return CopyUserData(run_, offset, out.first(want), read, fault) == RESULT_OK ? static_cast<int64_t>(want) : -1;
  }

 private:
  // Exactly out.size() bytes of the file at position. A file that ends
  // first (it got shorter since it was opened) is refused with the sector
  // it ends in, as the copy refuses it.
  int32_t ReadFile(uint64_t position, std::span<uint8_t> out, ViewFault& fault) const {
    uint64_t done = 0;
    while (done < out.size()) {
      const auto piece = static_cast<int32_t>(std::min<uint64_t>(out.size() - done, uint64_t{1} << 30));
      const uint64_t at = position + done;
      const int32_t got = at > static_cast<uint64_t>(INT64_MAX)
                              ? 0
                              : ReadAtPosition(file_.file, static_cast<int64_t>(at), out.data() + done, piece);
      if (got < 0) {
        const int32_t code = FileError();
        fault.code = SayReason(fault.reason, code, name_.c_str(), -1, "%s", SystemErrorText(code));
        return fault.code;
      }
      if (got == 0) {
        const uint64_t end = at;
        const uint64_t sector = end > run_.first ? (end - run_.first) / run_.Stride() : 0;
        fault.code = SaySector(fault.reason, SectorRefusal::EndsInSector, name_.c_str(), static_cast<int64_t>(end),
                               static_cast<unsigned long long>(end), static_cast<unsigned long long>(sector),
                               static_cast<unsigned long long>(run_.count));
        return fault.code;
      }
      done += static_cast<uint64_t>(got);
    }
    return RESULT_OK;
  }

  const OwnedFile file_;
  const std::string name_;
  const SectorRun run_;
};

// Opens the view's own handle on file (the image's, or a track's data file
// named by the image's descriptor) and makes the view.
int32_t MakeSectorView(const char* name, const std::string& file, const SectorRun& run, ImageViewPtr& view) {
  OwnedFile owned(Open(file.c_str(), MODE_OLDFILE));
  if (owned.file == nullptr) {
    if (file == name) return FileFailure(name);
    return FileFailure(file.c_str(), "a data file of %s", name);
  }
  view.reset(new (std::nothrow) SectorView(std::move(owned), file, run));
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}

}  // namespace

int32_t ViewSectors(const char* name, FileHandle*, ImageViewPtr& view) {
  const SectorRun run = JobSectorRun();
  if (run.size == 0) return ERROR_OBJECT_WRONG_TYPE;
  return MakeSectorView(name, name, run, view);
}

int32_t ViewJobTrack(const char* name, FileHandle* input, ImageViewPtr& view) {
  const TrackList* list = JobTrackList();
  const Track* track = JobDataTrack();
  if (list == nullptr || track == nullptr) return ViewSectors(name, input, view);
  // The descriptor's bounds of the track were checked when the list was
  // taken (SetJobTracks): a known stride, its user data inside it, its
  // sectors inside its file.
  SectorRun run;
  run.first = track->offset;
  run.before = track->userDataOffset;
  run.size = kUserDataSize;
  run.after = track->stride - track->userDataOffset - kUserDataSize;
  run.count = track->count;
  run.bytes = run.count * kUserDataSize;  // CountJobTrack bounds it by the largest ISO
  const std::string& file = track->file < list->files.size() ? list->files[track->file] : std::string();
  return MakeSectorView(name, file.empty() ? std::string(name) : file, run, view);
}

int32_t ViewPlainFile(const char* name, FileHandle* input, ImageViewPtr& view) {
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileFailure(name);
  SectorRun run;
  run.bytes = static_cast<uint64_t>(size);
  run.count = (run.bytes + kUserDataSize - 1) / kUserDataSize;
  return MakeSectorView(name, name, run, view);
}
