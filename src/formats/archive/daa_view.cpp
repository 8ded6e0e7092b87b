// The view of a DAA or GBI image. Its index is the conversion's
// (ReadDaaIndex, read through a volume set of the view's own); every volume
// the chunks lie in is opened when the view opens, as the conversion opens
// them when its reading reaches them, and kept: a chunk's stored bytes are
// then read with positional reads wherever they lie, across volume ends as
// the set's stream runs on. Each chunk is decoded by the conversion's work
// (decrypted, its trailer checked, inflated or LZMA-decoded) and said, when
// it fails, in the conversion's words.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "formats/archive/archive_views.h"
#include "formats/archive/daa_reader.h"
#include "formats/archive/daa_volumes.h"
#include "pipeline/block_view.h"
#include "pipeline/read_ahead.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

// A volume's share of the image's stream: the stream's bytes [begin, end)
// lie in its file from dataStart on.
struct ViewVolume {
  OwnedFile file;
  std::string name;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t dataStart = 0;
};

class DaaSource final : public BlockSource {
 public:
  DaaIndex index;
  std::unique_ptr<DaaCipher> cipher;
  std::vector<ViewVolume> volumes;  // the first file first
  DaaWorkContext context{};
  uint64_t chunkSize = 0;  // every chunk's but the last's

  // The password's tables go with the view, as a conversion forgets them
  // at its end.
  ~DaaSource() override {
    if (cipher) std::memset(cipher->slots, 0, sizeof cipher->slots);
  }

  uint64_t ImageBytes() const override { return index.isoSize; }

  int32_t Locate(uint64_t offset, ViewBlock& block, ViewFault& fault) const override {
    const uint64_t k = chunkSize == 0 ? UINT64_MAX : offset / chunkSize;
    BlockRecord& r = block.record;
    r.number = k;
    r.total = index.list.count;
    if (k >= index.list.count) {
      read_ahead::SayReadingFault(Unit(), r, false, 0, fault.reason);
      fault.code = ERROR_OBJECT_WRONG_TYPE;
      return fault.code;
    }
    const DaaChunk& chunk = index.list.chunks[k];
    // Any kind but Stored has the view run the DAA work, which reads the
    // chunk's own kind from the list: every chunk has its trailer checked.
    r.kind = CodecKind::RawDeflate;
    r.outputOffset = k * chunkSize;
    r.inputLength = chunk.length;
    r.outputSize = chunk.size;
    const size_t v = VolumeOf(index.dataStart + chunk.offset);
    r.file = volumes[v].name.c_str();
    r.storedAt = static_cast<int64_t>(volumes[v].dataStart + (index.dataStart + chunk.offset - volumes[v].begin));
    block.from = volumes[v].file.file;
    block.produces = chunk.size;
    return RESULT_OK;
  }

  const BlockWork& Work() const override { return kDaaWork; }
  const void* WorkContext() const override { return &context; }

  // The chunk's stored bytes from the volume they start in and on through
  // the next ones, as the set's stream runs.
  int32_t Load(const ViewBlock& block, std::span<uint8_t> into, ViewFault& fault) const override {
    uint64_t at = index.dataStart + index.list.chunks[block.record.number].offset;
    size_t done = 0;
    for (size_t v = VolumeOf(at); done < into.size(); ++v) {
      if (v >= volumes.size()) return ReadFault(block, ERROR_OBJECT_WRONG_TYPE, fault);
      const ViewVolume& volume = volumes[v];
      while (done < into.size() && at < volume.end) {
        const auto piece = static_cast<int32_t>(std::min<uint64_t>({into.size() - done, volume.end - at, 1u << 30}));
        const int32_t got =
            ReadAtPosition(volume.file.file, static_cast<int64_t>(volume.dataStart + (at - volume.begin)),
                           into.data() + done, piece);
        if (got < 0) return ReadFault(block, FileError(), fault);
        // The volume was cut short since the view opened it.
        if (got == 0) return ReadFault(block, ERROR_OBJECT_WRONG_TYPE, fault);
        done += static_cast<size_t>(got);
        at += static_cast<uint64_t>(got);
      }
    }
    return RESULT_OK;
  }

  int32_t Failed(const ViewBlock&, const BlockRecord& block, ViewFault& fault) const override {
    const DaaChunk& chunk = index.list.chunks[block.number];
    const uint64_t at = index.dataStart + chunk.offset;
    const ViewVolume& volume = volumes[VolumeOf(at)];
    const DaaPlace place{volume.name.c_str(), volume.dataStart + (at - volume.begin)};
    fault.code = SayDaaChunkFailure(chunk, index.list.count, index.memoryIsZlibError, block, place, fault.reason,
                                    fault.messageId);
    return fault.code;
  }

 private:
  // The volume that holds byte at of the stream: the last that starts at or
  // before it (a byte at a volume's end is the next one's first).
  size_t VolumeOf(uint64_t at) const {
    const auto after = std::upper_bound(volumes.begin(), volumes.end(), at,
                                        [](uint64_t byte, const ViewVolume& volume) { return byte < volume.begin; });
    return after == volumes.begin() ? 0 : static_cast<size_t>(after - volumes.begin()) - 1;
  }

  int32_t ReadFault(const ViewBlock& block, int32_t error, ViewFault& fault) const {
    read_ahead::SayReadingFault(Unit(), block.record, true, error, fault.reason);
    fault.code = error;
    return error;
  }
};

// Closes what the set still holds on every way out of the open.
struct SetCloser {
  DaaVolumeSetRecord& set;
  ~SetCloser() { CloseVolumeSet(set); }
};

// Opens the volumes after the one the set stands in until the stream
// reaches end, each as the conversion's reading would open it (its header
// checked, its reason said as there), and hands every volume of the set to
// the source.
int32_t TakeVolumes(DaaVolumeSetRecord& set, uint64_t end, DaaSource& source) {
  for (;;) {
    const int64_t reached = CurrentVolumeEnd(set);
    if (reached < 0) return FileError();
    if (static_cast<uint64_t>(reached) >= end) break;
    // A one-file image's chunks lie in the file (the index made sure), so
    // this is only a file cut short since.
    if (set.style == 0)
      return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::EndsInside, nullptr, reached,
                           static_cast<unsigned long long>(reached), "the chunks");
    if (int32_t rc = MoveToNextVolume(set)) return rc;
  }
  const int64_t last = CurrentVolumeEnd(set);
  if (last < 0) return FileError();
  for (size_t k = 0; k < set.starts.size(); ++k) {
    ViewVolume volume;
    const DaaVolumeStart& start = set.starts[k];
    FileHandle* file = k < set.kept.size() ? set.kept[k] : set.current;
    if (k < set.kept.size())
      set.kept[k] = nullptr;
    else
      set.current = nullptr;
    volume.file = OwnedFile(file);
    volume.name = start.name;
    volume.begin = start.begin;
    volume.end = k + 1 < set.starts.size() ? set.starts[k + 1].begin : static_cast<uint64_t>(last);
    volume.dataStart = start.dataStart;
    source.volumes.push_back(std::move(volume));
  }
  set.kept.clear();
  return RESULT_OK;
}

}  // namespace

int32_t ViewDaa(const char* name, FileHandle* input, ImageViewPtr& view) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  std::unique_ptr<DaaSource> source(new (std::nothrow) DaaSource);
  if (!source) return ERROR_NO_FREE_STORE;
  source->cipher.reset(new (std::nothrow) DaaCipher);
  if (!source->cipher) return ERROR_NO_FREE_STORE;
  DaaVolumeSetRecord set;
  set.keepVolumes = true;
  SetCloser closer{set};
  if (int32_t rc = OpenVolumeSet(set, input, name)) return rc;
  const int32_t read = ReadDaaIndex(nullptr, set, source->index, *source->cipher);
  // The view has its own cipher: the probe's is forgotten, as a
  // conversion forgets it at its end.
  ForgetDaaPassword();
  if (read != RESULT_OK) return read;
  const DaaIndex& index = source->index;
  const uint32_t count = index.list.count;
  const uint64_t end =
      count == 0 ? index.dataStart
                 : index.dataStart + index.list.chunks[count - 1].offset + index.list.chunks[count - 1].length;
  if (int32_t rc = TakeVolumes(set, end, *source)) return rc;
  source->chunkSize = count == 0 ? 0 : index.list.chunks[0].size;
  source->context = {&source->index.header, source->index.list.chunks.get(),
                     index.encrypted ? source->cipher.get() : nullptr};
  view = MakeBlockView(std::move(source), JobState.options.viewCache);
  return view ? RESULT_OK : ERROR_NO_FREE_STORE;
}
