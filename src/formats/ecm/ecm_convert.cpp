#include "formats/ecm/ecm_convert.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/ecm/ecm_decoder.h"
#include "formats/ecm/ecm_refusals.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/utility.h"

namespace {

using N = unsigned long long;

constexpr uint32_t kInputChunk = 1 << 20;

// The decoder reading its file in chunks: the producer behind the decoded
// stream.
struct EcmSource {
  FileHandle* file = nullptr;
  EcmDecoder decoder;
  VecPtr<uint8_t> chunk;
  uint32_t at = 0, length = 0;  // unread bytes of chunk
};

// The reason of a decoder that failed, at the byte of the file it reached.
int32_t RefuseDecoded(const EcmDecoder& d) {
  const auto at = static_cast<int64_t>(d.consumed);
  switch (d.failure) {
    case EcmStatus::kBadMagic: return RefuseEcm(EcmRefusal::BadMagic, 0);
    case EcmStatus::kBadRecord: return RefuseEcm(EcmRefusal::BadTag, at - d.smallLength, N{d.consumed - d.smallLength});
    case EcmStatus::kBadChecksum: return RefuseEcm(EcmRefusal::Checksum, at - 4, N{Le32(d.small)}, N{d.edc});
    default: return RefuseEcm(EcmRefusal::EndsInRecord, at, N{d.consumed});
  }
}

int32_t ProduceEcm(void* context, uint8_t* buffer, uint32_t length, int32_t* error) {
  EcmSource& s = *static_cast<EcmSource*>(context);
  while (true) {
    const EcmResult r = EcmDecode(s.decoder, {s.chunk.get() + s.at, s.length - s.at}, {buffer, length});
    s.at += static_cast<uint32_t>(r.consumed);
    if (r.produced > 0) return static_cast<int32_t>(r.produced);
    if (r.status == EcmStatus::kDone) return 0;
    if (r.status != EcmStatus::kMore) {
      // A stream that decoded whole but does not match its trailer is a
      // damaged file, and says so.
      if (r.status == EcmStatus::kBadChecksum) JobState.errorMessageId = MSG_CHECKSUM_MISMATCH;
      *error = RefuseDecoded(s.decoder);
      return -1;
    }
    if (s.at < s.length) continue;  // the decoder moved on without output yet
    const int32_t got = Read(s.file, s.chunk.get(), static_cast<int32_t>(kInputChunk));
    if (got <= 0) {
      // The file got shorter.
      *error = got < 0 ? FileFailure(nullptr)
                       : RefuseEcm(EcmRefusal::EndsInRecord, static_cast<int64_t>(s.decoder.consumed),
                                   N{s.decoder.consumed});
      return -1;
    }
    s.at = 0;
    s.length = static_cast<uint32_t>(got);
  }
}

// The ISO under an ".iso.ecm" is the decoded stream itself.
int32_t CopyStream(ShellWindow* window, FileHandle* stream, FileHandle* output, uint64_t size) {
  constexpr uint32_t kPiece = 1 << 20;
  VecPtr<uint8_t> buffer = AllocArray<uint8_t>(kPiece);
  if (!buffer) return ERROR_NO_FREE_STORE;
  // The gauge counts pieces, so it stays well inside 31 bits.
  const int32_t pieces = static_cast<int32_t>(size / kPiece + 1);
  uint64_t done = 0;
  while (true) {
    if (CheckStop(window)) return ERROR_BREAK;
    UpdateProgress(window, static_cast<int32_t>(done / kPiece), pieces);
    const int32_t got = Read(stream, buffer.get(), static_cast<int32_t>(kPiece));
    if (got < 0) return FileFailure(nullptr);  // the decoder said why, or the file could not be read
    if (got == 0) break;
    if (Write(output, buffer.get(), got) != got) return FileError();
    done += static_cast<uint64_t>(got);
  }
  UpdateProgress(window, pieces, pieces);
  return done == size ? RESULT_OK : RefuseEcm(EcmRefusal::StreamShort, -1, N{done}, N{size});
}

// Every other point dropped, the interval doubled.
void Thin(EcmPlaces& places) {
  size_t kept = 0;
  for (size_t i = 0; i < places.points.size(); i += 2) places.points[kept++] = places.points[i];
  places.points.resize(kept);
  places.interval *= 2;
}

// The points of a record of count units of type, whose stored bytes start
// at storedAt in the file and whose decoded bytes start at producedAt: one
// at the start of each unit that holds a multiple of the interval.
void TakePoints(EcmPlaces& places, uint8_t type, uint64_t count, uint64_t storedAt, uint64_t producedAt) {
  const uint64_t unit = EcmUnitSize(type), stored = EcmStoredSize(type), end = producedAt + count * unit;
  for (uint64_t target = (producedAt + places.interval - 1) / places.interval * places.interval; target < end;
       target += places.interval) {
    const uint64_t j = (target - producedAt) / unit;
    const EcmResumePoint point{storedAt + j * stored, producedAt + j * unit, count - j, type};
    if (!places.points.empty() && places.points.back().produced == point.produced) continue;
    places.points.push_back(point);
    if (places.points.size() > places.most) Thin(places);
  }
}

bool HasExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < name.size();
}

}  // namespace

int32_t ScanEcm(FileHandle* file, uint64_t& decodedSize, EcmPlaces* places) {
  decodedSize = 0;
  if (places != nullptr) {
    const size_t most = std::max<size_t>(places->most, 2);
    *places = EcmPlaces{};
    places->most = most;
  }
  const int64_t fileSize = GetFileSize(file);
  if (fileSize < 0) return FileFailure(nullptr);
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
  uint8_t head[5];
  if (Read(file, head, 4) != 4 || std::memcmp(head, kEcmMagic, 4) != 0) return RefuseEcm(EcmRefusal::BadMagic, 0);
  uint64_t at = 4;
  while (true) {
    // A tag is at most five bytes; fewer may be left before the trailer.
    const int32_t got =
        Read(file, head, static_cast<int32_t>(std::min<uint64_t>(5, static_cast<uint64_t>(fileSize) - at)));
    if (got < 0) return FileFailure(nullptr);
    EcmTag tag;
    const int32_t used = EcmParseTag(head, static_cast<size_t>(got), tag);
    if (used < 0) return RefuseEcm(EcmRefusal::BadTag, static_cast<int64_t>(at), N{at});
    if (used == 0) return RefuseEcm(EcmRefusal::EndsInTag, fileSize, N{static_cast<uint64_t>(fileSize)});
    at += static_cast<uint64_t>(used);
    if (tag.value == kEcmEndValue) {
      if (places != nullptr) places->unitsEnd = at - static_cast<uint64_t>(used);
      break;
    }
    const uint64_t count = uint64_t{tag.value} + 1;
    const uint64_t left = static_cast<uint64_t>(fileSize) - at;
    // The same bound the decoder applies: the stored bytes, the end tag
    // and the trailer all fit in the file.
    if (left < kEcmEndBytes || count > (left - kEcmEndBytes) / EcmStoredSize(tag.type)) {
      const uint64_t tagAt = at - static_cast<uint64_t>(used);
      return RefuseEcm(EcmRefusal::RecordPastEnd, static_cast<int64_t>(tagAt), N{tagAt},
                       N{count * EcmStoredSize(tag.type)}, N{count}, N{left});
    }
    if (places != nullptr) {
      try {
        TakePoints(*places, tag.type, count, at, decodedSize);
      } catch (const std::bad_alloc&) {
        return ERROR_NO_FREE_STORE;
      }
    }
    at += count * EcmStoredSize(tag.type);
    decodedSize += count * EcmUnitSize(tag.type);
    if (!ChangeFilePosition(file, static_cast<int64_t>(at), OFFSET_BEGINNING)) return FileFailure(nullptr);
  }
  if (static_cast<uint64_t>(fileSize) - at < 4)
    return RefuseEcm(EcmRefusal::NoTrailer, fileSize, N{static_cast<uint64_t>(fileSize)});
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
  return RESULT_OK;
}

namespace {

// Opens the decoded stream of the ECM file open as input (size bytes, as a
// scan found) as a handle, runs work(stream, decoded) on it, and closes it.
template <typename Work>
int32_t WithDecodedStream(FileHandle* input, uint64_t size, const DecodedFileOps& ops, Work work) {
  EcmSource source;
  source.file = input;
  source.chunk = AllocArray<uint8_t>(kInputChunk);
  if (!source.chunk) return ERROR_NO_FREE_STORE;
  EcmDecoderInit(source.decoder, static_cast<uint64_t>(GetFileSize(input)));
  DecodedInput decoded;
  if (int32_t rc = DecodedOpen(decoded, {&source, ProduceEcm, size})) return rc;
  FileHandle* stream = ops.open(&decoded);
  if (stream == nullptr) return FileError();
  const bool hadReason = JobState.reason.Set();
  const int32_t rc = work(stream, decoded);
  ops.close(stream);
  // A reason the image inside gave (the decoder itself did not fail) places
  // its fault in the decoded stream, whose offsets are none of the ECM
  // file's: its sentence says the sector, and no byte is claimed.
  if (rc != RESULT_OK && decoded.error == 0 && !hadReason && JobState.reason.Set()) JobState.reason.offset = -1;
  return rc;
}

}  // namespace

int32_t ConvertEcm(ShellWindow* window, FileHandle* input, FileHandle* output, const FormatEntry& inner,
                   const DecodedFileOps& ops) {
  uint64_t size = 0;
  if (int32_t rc = ScanEcm(input, size)) return rc;
  ResetSectorLayout();  // the inner probe starts from the defaults
  return WithDecodedStream(input, size, ops, [&](FileHandle* stream, DecodedInput& decoded) {
    int32_t rc = RESULT_OK;
    if (inner.probe != nullptr) rc = inner.probe(stream);
    if (rc == RESULT_OK && inner.count != nullptr) rc = inner.count(stream);
    if (rc == RESULT_OK)
      rc = inner.convert != nullptr ? inner.convert(window, stream, output) : CopyStream(window, stream, output, size);
    // The trailer covers the whole stream, also the bytes the inner format
    // does not copy (a last partial sector, say): nothing is good before it
    // checked out.
    if (rc == RESULT_OK) rc = DecodedFinish(decoded);
    return rc;
  });
}

int32_t ProbeEcm(FileHandle* input, const FormatEntry& inner, const DecodedFileOps& ops, uint64_t& decodedSize,
                 EcmPlaces* places) {
  if (int32_t rc = ScanEcm(input, decodedSize, places)) return rc;
  ResetSectorLayout();
  if (inner.probe == nullptr) return RESULT_OK;
  return WithDecodedStream(input, decodedSize, ops, [&](FileHandle* stream, DecodedInput&) {
    int32_t rc = inner.probe(stream);
    if (rc == RESULT_OK && inner.count != nullptr) rc = inner.count(stream);
    return rc;
  });
}

std::string EcmImageName(const char* name) {
  std::string image(name);
  if (image.size() > 4 && Stricmp(image.c_str() + image.size() - 4, ".ecm") == 0) {
    std::string inside = image.substr(0, image.size() - 4);
    if (HasExtension(inside)) return inside;
  }
  return image;
}

std::string EcmInnerExtension(const char* name) {
  const std::string image = EcmImageName(name);
  if (image == name) return "img";
  return image.substr(image.rfind('.') + 1);
}
