// The view of a GI set (core/image_view.h): its parts end to end, found as
// the conversion finds them (FindGiParts) and read from handles of the
// view's own.
#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/job.h"
#include "core/results.h"
#include "formats/compressed/gi_reader.h"
#include "formats/compressed/refusals.h"
#include "formats/compressed/views.h"
#include "platform/dos.h"

namespace {

struct OpenPart {
  OwnedFile file;
  std::string name;
  uint64_t start = 0;  // where its bytes start in the image
  uint64_t size = 0;
};

class GiView final : public ImageView {
 public:
  GiView(std::vector<OpenPart> parts, std::string set, uint64_t bytes)
      : parts_(std::move(parts)), set_(std::move(set)), bytes_(bytes) {}

  uint64_t Size() const override { return bytes_; }

  int64_t ReadAt(uint64_t offset, std::span<uint8_t> out, ViewFault& fault) override {
    if (offset >= bytes_ || out.empty()) return 0;
    const uint64_t want = std::min<uint64_t>(out.size(), bytes_ - offset);
    uint64_t done = 0;
    // The part holding offset: the last that starts at or before it (an
    // empty part holds nothing and is passed over).
    auto part = std::upper_bound(parts_.begin(), parts_.end(), offset,
                                 [](uint64_t at, const OpenPart& p) { return at < p.start; }) -
                1;
    while (done < want) {
      const uint64_t at = offset + done;
      while (at - part->start >= part->size) ++part;
      const uint64_t within = at - part->start;
      const auto piece = static_cast<int32_t>(std::min<uint64_t>({part->size - within, want - done, 1u << 30}));
      const int32_t got = ReadAtPosition(part->file.file, static_cast<int64_t>(within), out.data() + done, piece);
      const long number = static_cast<long>(part - parts_.begin()) + 1;
      if (got < 0) {
        fault.code = SayGiPart(fault.reason, FileError(), part->name.c_str(), number, set_.c_str());
        return -1;
      }
      if (got == 0) {
        // The part got shorter since the view found it.
        fault.code = SayReason(fault.reason, ERROR_OBJECT_WRONG_TYPE, part->name.c_str(), static_cast<int64_t>(within),
                               "part %ld of %s now ends at byte %llu, inside the image", number, set_.c_str(),
                               static_cast<unsigned long long>(within));
        return -1;
      }
      done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
  }

 private:
  const std::vector<OpenPart> parts_;
  const std::string set_;
  const uint64_t bytes_;
};

}  // namespace

int32_t ViewGi(const char* name, FileHandle* input, ImageViewPtr& view) {
  std::vector<GiPart> found;
  if (int32_t rc = FindGiParts(name, input, found)) return rc;
  std::vector<OpenPart> parts;
  uint64_t bytes = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    OwnedFile file(Open(found[i].name.c_str(), MODE_OLDFILE));
    if (file.file == nullptr) return RefuseGiPart(FileError(), found[i].name.c_str(), static_cast<long>(i) + 1);
    const auto size = static_cast<uint64_t>(found[i].size);
    parts.push_back({std::move(file), found[i].name, bytes, size});
    bytes += size;
  }
  view.reset(new (std::nothrow) GiView(std::move(parts), name, bytes));
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
