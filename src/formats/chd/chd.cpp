#include "formats/chd/chd.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "cdrom/sector.h"
#include "codec/sha1.h"
#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/chd/chd_hunks.h"
#include "formats/chd/chd_image.h"
#include "formats/chd/chd_map.h"
#include "formats/chd/chd_tracks.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/exec.h"

namespace {

// Output bytes a batch of hunks holds: 512 KiB is many hunks of every size
// writers use (128 of a DVD's 4 KiB), so the threads that decode, check and
// write them seldom wait for each other.
constexpr uint32_t kBatchOutputBytes = 512 * 1024;
// A codec hunk longer than twice its output is refused: writers store a
// hunk as it is when no codec makes it smaller.
constexpr uint32_t kMaxStoredRatio = 2;

using ull = unsigned long long;

// The result and message of a refusal, whose reason ChdRefuse recorded.
int32_t RefusalResult(ChdRefusal r) {
  switch (r) {
    case ChdRefusal::None: return RESULT_OK;
    case ChdRefusal::NoMemory: return ERROR_NO_FREE_STORE;
    case ChdRefusal::NeedsParent: JobState.errorMessageId = MSG_CHD_PARENT; break;
    case ChdRefusal::HardDisk: JobState.errorMessageId = MSG_CHD_HARD_DISK; break;
    case ChdRefusal::GdRom: JobState.errorMessageId = MSG_CHD_GD_ROM; break;
    case ChdRefusal::Unsupported: JobState.errorMessageId = MSG_UNSUPPORTED; break;
    case ChdRefusal::ChecksumMismatch: JobState.errorMessageId = MSG_CHECKSUM_MISMATCH; break;
    case ChdRefusal::Invalid: break;
  }
  return ERROR_OBJECT_WRONG_TYPE;
}

}  // namespace

int32_t OpenChdImage(FileHandle* input, ChdImage& image) {
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  image.fileSize = static_cast<uint64_t>(size);
  if (ChdRefusal r = ReadChdHeader(input, image.fileSize, image.header); r != ChdRefusal::None) return RefusalResult(r);
  if (ChdRefusal r = ReadChdMetadata(input, image.fileSize, image.header, image.disc); r != ChdRefusal::None)
    return RefusalResult(r);
  if (ChdRefusal r = ReadChdMap(input, image.fileSize, image.header, image.hunks); r != ChdRefusal::None)
    return RefusalResult(r);
  const ChdHeader& header = image.header;
  for (uint64_t i = 0; i < header.hunkCount; ++i) {
    const ChdHunk& h = image.hunks[i];
    if (h.type == ChdHunkType::Codec && h.length > kMaxStoredRatio * header.hunkBytes)
      return RefusalResult(ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.offset),
                                     "hunk %llu of %llu at byte %llu: %u stored bytes, more than twice its %u", ull{i},
                                     ull{header.hunkCount}, ull{h.offset}, h.length, header.hunkBytes));
  }
  return RESULT_OK;
}

int32_t ChooseChdData(const ChdImage& image, ChdSelection& s) {
  const ChdTrack* track = ChdDataTrack(image.disc);
  if (track == nullptr) {
    JobState.errorMessageId = MSG_NO_DATA_TRACK;
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, static_cast<int64_t>(image.header.metaOffset),
                  "the metadata's %zu tracks are all audio", image.disc.tracks.size());
  }
  if (!ChdUserDataOffset(track->type, s.userDataOffset))
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, static_cast<int64_t>(image.header.metaOffset),
                  "track %u: %s sectors hold no 2048 bytes of user data", track->number, ChdTrackTypeName(track->type));
  s.first = track->firstFrame + track->storedPregap;
  s.count = track->frames - track->storedPregap;
  return RESULT_OK;
}

void SayHunkFault(const ChdImage& image, uint64_t number, DecodeStatus status, const char* file, JobReason& reason) {
  const ChdHunk& hunk = image.hunks[number];
  // Each rule a piece of its own, translated where a catalog is installed.
  const char* rule = ReasonText("does not decode");
  switch (status) {
    case DecodeStatus::CheckFailed:
      rule = ReasonText(hunk.crc32 ? "does not match its CRC-32" : "does not match its CRC-16");
      break;
    case DecodeStatus::TooLong: rule = ReasonText("decodes to more than the hunk's bytes"); break;
    case DecodeStatus::TooShort: rule = ReasonText("ends inside its stream"); break;
    case DecodeStatus::WrongSize: rule = ReasonText("decodes to another size than the hunk's"); break;
    case DecodeStatus::NoMemory: rule = ReasonText("finds no memory to decode"); break;
    default: break;
  }
  SayReason(reason, 0, file, static_cast<int64_t>(hunk.offset), "hunk %llu of %llu at byte %llu %s", ull{number},
            ull{image.header.hunkCount}, ull{hunk.offset}, rule);
}

namespace {

// A hunk that decoded but fails its CRC, and one that does not decode at
// all, each say the image is damaged, in their own words.
constexpr BlockFaults kHunkFaults{MSG_DAMAGED_BLOCK};

// Records where a hunk that did not decode lies, and the rule it broke,
// then maps its status to the result and message as every block reader
// does (BlockFailed).
int32_t HunkFailed(const ChdImage& image, const BlockRecord& block) {
  JobReason said;
  SayHunkFault(image, block.number, block.result.status, nullptr, said);
  Refuse(0, nullptr, said.offset, "%s", said.text);
  return BlockFailed(kHunkFaults, block);
}

// RunHunkWork dereferences this context without a check, so a worker must not decode before this
// has succeeded.
PipelineStart StartHunkWork(WorkerState& state, int32_t) {
  state.codec = NewCodecContext();
  return state.codec ? PipelineStart::Started : PipelineStart::NoMemory;
}

DecodeResult RunHunkWork(WorkerState& state, const BlockRecord& block, std::span<const uint8_t> in,
                         std::span<uint8_t> out) {
  return DecodeChdHunk(*state.codec, in, out, block.inputSpare, block.outputSpare);
}

}  // namespace

// Every hunk is work: the pipeline tells only Stored records (no work) from
// the others, and a hunk's own descriptor says how to decode it.
const BlockWork kChdHunkWork{StartHunkWork, RunHunkWork};

const BlockFaults& ChdHunkFaults() { return kHunkFaults; }

uint32_t ChdStoredBytes(const ChdHunk& hunk) {
  if (hunk.type == ChdHunkType::Codec || hunk.type == ChdHunkType::Stored) return hunk.length;
  return hunk.type == ChdHunkType::Mini ? 8 : 0;
}

void PutChdHunkInput(const ChdHunk& hunk, uint8_t* input) {
  PutChdHunkTag(hunk, input);
  if (hunk.type != ChdHunkType::Mini) return;
  uint8_t* data = input + kChdHunkTagBytes;
  for (int b = 0; b < 8; ++b) data[b] = static_cast<uint8_t>(hunk.offset >> (56 - 8 * b));
}

void GatherChdUserData(std::span<uint8_t> bytes, uint64_t firstFrame, const ChdSelection& s, uint32_t& length,
                       bool& volume) {
  length = 0;
  const uint64_t frames = bytes.size() / kChdCdFrameBytes;
  for (uint64_t f = 0; f < frames; ++f) {
    const uint64_t frame = firstFrame + f;
    if (frame < s.first || frame >= s.first + s.count) continue;
    const uint8_t* from = bytes.data() + f * kChdCdFrameBytes + s.userDataOffset;
    if (frame - s.first == kVolumeDescriptorSector && IsIsoPrimaryDescriptor(from)) volume = true;
    std::memmove(bytes.data() + length, from, kCdUserDataBytes);
    length += kCdUserDataBytes;
  }
}

namespace {

// The reading side (FillPipeline): each hunk's tag and stored bytes.
struct HunkReader {
  FileHandle* input;
  const ChdImage* image;
  ReadAhead ahead;
  static constexpr const BlockFaults& faults = kHunkFaults;

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t&) const {
    want.kind = kChdHunkRecordKind;
    want.inputLength = kChdHunkTagBytes + ChdStoredBytes(image->hunks[i]);
    want.outputSize = image->header.hunkBytes;
    return BlockPlan::Add;
  }

  int32_t Failed(const BlockRecord& block) const { return HunkFailed(*image, block); }

  int32_t Load(BlockRecord& block) const {
    const ChdHunk& hunk = image->hunks[block.number];
    const uint32_t stored = ChdStoredBytes(hunk);
    PutChdHunkInput(hunk, block.input.data());
    uint8_t* data = block.input.data() + kChdHunkTagBytes;
    if (ChdReadsFile(hunk)) {
      // Hunks are read ahead of those being written: a reason recorded here
      // would stand before that of an earlier hunk that fails to decode, so
      // the read's failure goes back as its error alone (ahead.error).
      if (!ChangeFilePosition(input, static_cast<int64_t>(hunk.offset), OFFSET_BEGINNING) ||
          Read(input, data, static_cast<int32_t>(stored)) != static_cast<int32_t>(stored))
        return FileError();
    }
    return RESULT_OK;
  }
};

// A hunk's logical bytes: all of it, but for the last hunk, which may run
// past the data's end.
std::span<uint8_t> LogicalBytes(const ChdHeader& header, const BlockRecord& block) {
  const uint64_t at = block.number * header.hunkBytes;
  return block.output.first(static_cast<size_t>(std::min<uint64_t>(header.hunkBytes, header.logicalBytes - at)));
}

// The SHA-1 of the logical data, taken by the pipeline's in-order pass over
// each hunk's logical bytes, beside the decoding and the writing. A failed
// hunk ends it: the job fails there.
struct LogicalSha1 {
  const ChdHeader* header;
  Sha1 sha;
  bool failed = false;
};

void HashHunk(void* state, const BlockRecord& block) {
  auto& s = *static_cast<LogicalSha1*>(state);
  if (s.failed || block.result.status != DecodeStatus::Ok) {
    s.failed = true;
    return;
  }
  Sha1Update(s.sha, LogicalBytes(*s.header, block));
}

// The writing side: a DVD's logical bytes go out, of a CD only the data
// track's user data.
struct HunkWriter : HunkReader {
  const ChdSelection* selection;
  bool volume = false;  // the data track's sector 16 holds an ISO 9660 volume descriptor

  int32_t Emit(FileHandle* output, const BlockRecord& block, uint32_t j) {
    const ChdHeader& header = image->header;
    const std::span<uint8_t> bytes = LogicalBytes(header, block);
    uint32_t length = static_cast<uint32_t>(bytes.size());
    const uint32_t framesPerHunk = header.hunkBytes / kChdCdFrameBytes;
    if (image->disc.cd) GatherChdUserData(block.output, uint64_t{j} * framesPerHunk, *selection, length, volume);
    const auto n = static_cast<int32_t>(length);
    if (n > 0 && WriteByReference(output, bytes.data(), n) != n) return FileError();
    return RESULT_OK;
  }
};

// Whether the data track's sector 16 holds an ISO 9660 volume descriptor,
// told from the one hunk that holds it, so that a description says what a
// conversion would note. False for a track too short to have one.
int32_t HoldsVolume(FileHandle* input, const ChdImage& image, const ChdSelection& s, bool& volume) {
  volume = false;
  if (s.count <= kVolumeDescriptorSector) return RESULT_OK;
  const ChdHeader& header = image.header;
  const uint64_t frame = s.first + kVolumeDescriptorSector;
  const uint64_t framesPerHunk = header.hunkBytes / kChdCdFrameBytes;
  const uint64_t number = frame / framesPerHunk;
  if (number >= header.hunkCount)
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1,
                  "the data track's sector 16 lies in hunk %llu, past the %llu hunks", ull{number},
                  ull{header.hunkCount});
  const ChdHunk& hunk = image.hunks[number];
  const uint32_t stored = ChdStoredBytes(hunk);
  VecPtr<uint8_t> in = AllocArray<uint8_t>(kChdHunkTagBytes + stored);
  VecPtr<uint8_t> out = AllocArray<uint8_t>(header.hunkBytes);
  CodecContextPtr codec = NewCodecContext();
  if (!in || !out || !codec) return ERROR_NO_FREE_STORE;
  PutChdHunkInput(hunk, in.get());
  uint8_t* data = in.get() + kChdHunkTagBytes;
  if (ChdReadsFile(hunk) && (!ChangeFilePosition(input, static_cast<int64_t>(hunk.offset), OFFSET_BEGINNING) ||
                             Read(input, data, static_cast<int32_t>(stored)) != static_cast<int32_t>(stored))) {
    return FileFailure(nullptr, "hunk %llu of %llu at byte %llu", ull{number}, ull{header.hunkCount}, ull{hunk.offset});
  }
  const DecodeResult r = DecodeChdHunk(*codec, std::span<const uint8_t>(in.get(), kChdHunkTagBytes + stored),
                                       std::span<uint8_t>(out.get(), header.hunkBytes));
  if (r.status != DecodeStatus::Ok) {
    BlockRecord failed;
    failed.number = number;
    failed.result = r;
    return HunkFailed(image, failed);
  }
  const uint8_t* user = out.get() + (frame % framesPerHunk) * kChdCdFrameBytes + s.userDataOffset;
  volume = IsIsoPrimaryDescriptor(user);
  return RESULT_OK;
}

}  // namespace

int32_t ConvertChd(ShellWindow* window, FileHandle* input, FileHandle* output) {
  ChdImage image;
  if (int32_t rc = OpenChdImage(input, image)) return rc;
  const ChdHeader& header = image.header;
  ChdSelection selection;
  if (image.disc.cd) {
    if (int32_t rc = ChooseChdData(image, selection)) return rc;
  }
  const auto n = static_cast<uint32_t>(header.hunkCount);
  // A small image is cut into smaller batches, two for each thread asked
  // for, so that every thread gets work.
  const uint64_t threads = JobState.options.threads == 0 ? DefaultThreadCount() : JobState.options.threads;
  const uint32_t perBatch =
      static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{n} + 2 * threads - 1) / (2 * threads), 1,
                                                 std::max<uint32_t>(1, kBatchOutputBytes / header.hunkBytes)));
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{n} + perBatch - 1) / perBatch;
  config.blocksPerBatch = perBatch;
  // Room for every hunk at its hunk size, and one more at the largest a
  // stored hunk may take: hunks compress, and a batch of longer ones only
  // closes sooner.
  config.inputPerBatch = uint64_t{perBatch} * (kChdHunkTagBytes + uint64_t{header.hunkBytes}) +
                         kMaxStoredRatio * uint64_t{header.hunkBytes};
  config.outputPerBatch = uint64_t{perBatch} * header.hunkBytes;
  config.work = &kChdHunkWork;
  config.output = output;
  LogicalSha1 check{&header, {}, false};  // before the pipeline, whose pass thread uses it
  if (header.hasRawSha1) {
    config.inOrder = HashHunk;
    config.inOrderState = &check;
  }
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;

  HunkWriter reader{{input, &image, {.count = n}}, &selection};
  if (int32_t rc = WriteBlocksInOrder(window, output, pipeline, reader, n)) return rc;
  if (header.hasRawSha1) {
    uint8_t digest[kSha1Size];
    Sha1Final(check.sha, digest);
    if (check.failed || std::memcmp(digest, header.rawSha1, kSha1Size) != 0) {
      JobState.errorMessageId = MSG_CHECKSUM_MISMATCH;
      return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr,
                    header.version == 5   ? 64
                    : header.version == 4 ? 88
                                          : 80,
                    "header field data SHA-1: the %llu hunks decode to other data", ull{header.hunkCount});
    }
  }
  JobState.noIsoFileSystem = image.disc.cd && !reader.volume;
  return RESULT_OK;
}

int32_t DescribeChd(FileHandle* input, ImageFacts& facts) {
  ChdImage image;
  if (int32_t rc = OpenChdImage(input, image)) return rc;
  const ChdHeader& header = image.header;
  facts.version = std::to_string(header.version);
  facts.blockSize = header.hunkBytes;
  facts.blocks = header.hunkCount;
  std::string codecs;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    if (header.fourccs[slot] == 0) continue;
    if (!codecs.empty()) codecs += ", ";
    for (int b = 0; b < 4; ++b) codecs += static_cast<char>(header.fourccs[slot] >> (24 - 8 * b));
  }
  facts.compression = codecs.empty() ? "none" : codecs;
  if (image.disc.dvd) {
    facts.isoSize = static_cast<int64_t>(header.logicalBytes);
    return RESULT_OK;
  }
  const ChdTrack* chosen = ChdDataTrack(image.disc);
  for (const ChdTrack& t : image.disc.tracks) {
    TrackFacts tf;
    tf.number = t.number;
    tf.audio = t.type == ChdTrackType::Audio;
    tf.chosen = &t == chosen;
    tf.offset = (t.firstFrame + t.storedPregap) * kChdCdFrameBytes;
    tf.offsetInData = true;
    tf.stride = kChdCdFrameBytes;
    ChdUserDataOffset(t.type, tf.userDataOffset);
    tf.sectors = t.frames - t.storedPregap;
    tf.startLba = static_cast<int64_t>(t.firstFrame + t.storedPregap);
    facts.tracks.push_back(tf);
  }
  if (chosen != nullptr && ChdUserDataOffset(chosen->type, facts.userDataOffset)) {
    facts.sectorSize = kChdCdFrameBytes;
    facts.sectors = chosen->frames - chosen->storedPregap;
    facts.startOffset = (chosen->firstFrame + chosen->storedPregap) * kChdCdFrameBytes;
    facts.isoSize = static_cast<int64_t>(facts.sectors * 2048);
    ChdSelection selection;
    bool volume = false;
    if (ChooseChdData(image, selection) == RESULT_OK) {
      if (int32_t rc = HoldsVolume(input, image, selection, volume)) return rc;
      JobState.noIsoFileSystem = !volume;
    }
  }
  return RESULT_OK;
}
