// DiscJuggler images. Integers are little-endian. The trailer's first word
// is the descriptor's version: 0x80000004 (2.0), 0x80000005 (3.0) or
// 0x80000006 (3.5); the second is the descriptor's offset, or for 3.5 its
// distance from the end of the file. The descriptor lists the sessions and
// their tracks; each track record gives the track's stored pregap and
// length, its mode and its sector size, and the tracks' sectors lie in the
// file in that order, each track right after the one before.
#include "formats/sector/cdi.h"

#include <cstring>
#include <utility>

#include "cdrom/sector.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/sector/refusals.h"
#include "formats/sector/sector.h"
#include "formats/sector/tracks.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"

namespace {

using N = unsigned long long;

constexpr uint32_t kVersion2 = 0x80000004;
constexpr uint32_t kVersion3 = 0x80000005;
constexpr uint32_t kVersion35 = 0x80000006;

// A disc has at most 99 tracks, and so at most 99 sessions.
constexpr uint32_t kMaxTracks = 99;
// A track record takes some 150 bytes, and at most about 500 with every
// optional block and the longest name; the disc's record after the sessions
// is small too. A larger descriptor is not a real one.
constexpr uint32_t kMaxDescriptor = 1024 * 1024;

// Every track record holds this twice, after its optional leading block.
const uint8_t kTrackMarker[10] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};

// Reads fields in order from the descriptor; any read past its end leaves
// the cursor failed, and every later read gives 0.
struct Cursor {
  const uint8_t* data;
  uint32_t size;
  uint32_t at = 0;
  bool ok = true;

  const uint8_t* Take(uint32_t n) {
    if (!ok || n > size - at) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = data + at;
    at += n;
    return p;
  }
  void Skip(uint32_t n) { Take(n); }
  uint8_t U8() {
    const uint8_t* p = Take(1);
    return p != nullptr ? *p : 0;
  }
  uint16_t U16() {
    const uint8_t* p = Take(2);
    return p != nullptr ? Le16(p) : 0;
  }
  uint32_t U32() {
    const uint8_t* p = Take(4);
    return p != nullptr ? Le32(p) : 0;
  }
  bool Marker() {
    const uint8_t* p = Take(sizeof kTrackMarker);
    return p != nullptr && std::memcmp(p, kTrackMarker, sizeof kTrackMarker) == 0;
  }
};

// The size codes of a track record: 0 cooked, 1 Mode 2 with its subheader,
// 2 raw, 3 raw and 16 more bytes, 4 raw and 96 bytes of subchannel.
bool StrideForCode(uint32_t code, uint32_t& stride) {
  static const uint32_t kStrides[5] = {2048, 2336, 2352, 2368, 2448};
  if (code >= 5) return false;
  stride = kStrides[code];
  return true;
}

// Where the user data sits for a mode (0 audio, 1 Mode 1, 2 Mode 2) and a
// stored size; false for a pairing no writer makes.
bool UserDataOffset(uint32_t mode, uint32_t stride, uint32_t& offset) {
  if (mode > 2) return false;
  if (mode == 1 && stride == kCdMode2SectorBytes) return false;  // a Mode 1 sector has no subheader to keep
  offset = CdUserDataOffset(mode == 0 ? CdMode::Audio : mode == 1 ? CdMode::Mode1 : CdMode::Mode2, stride);
  return true;
}

// One track record, in the order the fields are stored. running is the
// byte where the track's sectors start, and moves past them.
// The reasons give the track's number and the byte of its record in the file.
int32_t ReadTrack(Cursor& c, bool version3, uint64_t descriptorAt, uint64_t& running, Track& track) {
  const N number = track.number;
  const uint64_t recordAt = descriptorAt + c.at;
  const auto at = static_cast<int64_t>(recordAt);
  if (c.U32() != 0) c.Skip(8);  // the block later writers put first
  if (!c.Marker() || !c.Marker()) {
    if (!c.ok) return RefuseSector(SectorRefusal::CdiRecordEnd, nullptr, at, number, N{recordAt});
    return RefuseSector(SectorRefusal::CdiMarker, nullptr, at, number, N{recordAt});
  }
  c.Skip(4);
  c.Skip(c.U8());  // the track's name
  c.Skip(19);
  if (c.U32() == 0x80000000) c.Skip(8);  // the block of version 4 writers
  c.Skip(2);
  const uint32_t pregap = c.U32();
  const uint32_t length = c.U32();
  c.Skip(6);
  const uint32_t mode = c.U32();
  c.Skip(12);
  const uint32_t startLba = c.U32();
  const uint32_t total = c.U32();  // stored sectors: the pregap and the track
  c.Skip(16);
  const uint32_t sizeCode = c.U32();
  c.Skip(29);
  if (version3) {
    c.Skip(5);
    if (c.U32() == 0xFFFFFFFF) c.Skip(78);
  }
  if (!c.ok) return RefuseSector(SectorRefusal::CdiRecordEnd, nullptr, at, number, N{recordAt});

  uint32_t stride = 0, userData = 0;
  if (!StrideForCode(sizeCode, stride))
    return RefuseSector(SectorRefusal::CdiSizeCode, nullptr, at, number, N{sizeCode});
  if (!UserDataOffset(mode, stride, userData))
    return RefuseSector(SectorRefusal::CdiMode, nullptr, at, number, N{mode}, N{stride});
  if (uint64_t{pregap} + length > total)
    return RefuseSector(SectorRefusal::CdiLength, nullptr, at, number, N{pregap}, N{length}, N{total});
  // 32-bit counts times a stride below 2^12 fit easily in 64 bits; the track
  // must lie before the descriptor.
  const uint64_t bytes = uint64_t{total} * stride;
  if (running > descriptorAt || bytes > descriptorAt - running)
    return RefuseSector(SectorRefusal::CdiPastDescriptor, nullptr, at, number, N{total}, N{running}, N{descriptorAt});
  track.audio = mode == 0;
  track.file = 0;
  track.offset = running + uint64_t{pregap} * stride;
  track.stride = stride;
  track.userDataOffset = userData;
  track.count = length;
  track.startLba = startLba;
  running += bytes;
  return RESULT_OK;
}

int32_t ReadCdiDescriptor(const uint8_t* data, uint32_t size, uint32_t version, uint64_t descriptorAt,
                          TrackList& list) {
  const bool version3 = version != kVersion2;
  Cursor c{data, size};
  const uint32_t sessions = c.U16();
  const auto at = static_cast<int64_t>(descriptorAt);
  if (!c.ok || sessions == 0 || sessions > kMaxTracks)
    return RefuseSector(SectorRefusal::CdiSessions, nullptr, at, N{sessions});
  uint64_t running = 0;
  for (uint32_t s = 0; s < sessions; ++s) {
    const uint64_t sessionAt = descriptorAt + c.at;
    const uint32_t tracks = c.U16();
    if (!c.ok) return RefuseSector(SectorRefusal::CdiSessionEnd, nullptr, static_cast<int64_t>(sessionAt), N{s} + 1);
    if (tracks > kMaxTracks - list.tracks.size())
      return RefuseSector(SectorRefusal::CdiTracks, nullptr, static_cast<int64_t>(sessionAt), N{s} + 1, N{tracks},
                          N{kMaxTracks - list.tracks.size()});
    for (uint32_t t = 0; t < tracks; ++t) {
      Track track;
      track.session = static_cast<uint16_t>(s + 1);
      track.number = static_cast<uint8_t>(list.tracks.size() + 1);
      if (int32_t rc = ReadTrack(c, version3, descriptorAt, running, track)) return rc;
      list.tracks.push_back(track);
    }
    const uint64_t closingAt = descriptorAt + c.at;
    c.Skip(version3 ? 13 : 12);  // the session's closing record
    if (!c.ok) return RefuseSector(SectorRefusal::CdiSessionEnd, nullptr, static_cast<int64_t>(closingAt), N{s} + 1);
  }
  // The tracks fill the file up to the descriptor: anything else means the
  // records were not read as they were written.
  if (running != descriptorAt)
    return RefuseSector(SectorRefusal::CdiGap, nullptr, static_cast<int64_t>(running), N{running}, N{descriptorAt});
  return RESULT_OK;
}

}  // namespace

int32_t ProbeCdiTracks(FileHandle* input) {
  ClearJobTracks();
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileFailure(nullptr);
  uint8_t trailer[8];
  bool found = false;
  if (size >= 8) {
    if (!ChangeFilePosition(input, size - 8, OFFSET_BEGINNING)) return FileFailure(nullptr);
    const int32_t got = Read(input, trailer, 8);
    if (got < 0) return FileFailure(nullptr);
    const uint32_t version = Le32(trailer);
    found = got == 8 && (version == kVersion2 || version == kVersion3 || version == kVersion35);
  }
  if (!found) {
    if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
    return ProbeCdi(input);
  }

  const uint32_t version = Le32(trailer);
  const uint64_t value = Le32(trailer + 4);
  const uint64_t end = static_cast<uint64_t>(size) - 8;  // the descriptor ends at the trailer
  // Version 3.5 counts from the end of the file, the others from its start.
  const auto trailerAt = static_cast<int64_t>(end);
  if (version == kVersion35 && (value < 8 || value > static_cast<uint64_t>(size)))
    return RefuseSector(SectorRefusal::CdiDistance, nullptr, trailerAt, N{value}, N{static_cast<uint64_t>(size)});
  const uint64_t at = version == kVersion35 ? static_cast<uint64_t>(size) - value : value;
  if (at > end) return RefuseSector(SectorRefusal::CdiDescriptorAt, nullptr, trailerAt, N{at});
  if (end - at < 2 || end - at > kMaxDescriptor)
    return RefuseSector(SectorRefusal::CdiDescriptorSize, nullptr, static_cast<int64_t>(at), N{at}, N{end - at});
  const uint32_t length = static_cast<uint32_t>(end - at);

  VecPtr<uint8_t> descriptor = AllocArray<uint8_t>(length);
  if (!descriptor) return ERROR_NO_FREE_STORE;
  if (!ChangeFilePosition(input, static_cast<int64_t>(at), OFFSET_BEGINNING)) return FileFailure(nullptr);
  const int32_t got = Read(input, descriptor.get(), static_cast<int32_t>(length));
  if (got < 0) return FileFailure(nullptr);
  if (got != static_cast<int32_t>(length)) {
    const uint64_t ends = at + static_cast<uint32_t>(got);
    return RefuseSector(SectorRefusal::ShortHeader, nullptr, static_cast<int64_t>(ends), N{ends},
                        ReasonText("the descriptor"));
  }

  TrackList list;
  if (int32_t rc = ReadCdiDescriptor(descriptor.get(), length, version, at, list)) return rc;
  descriptor.reset();
  if (list.tracks.empty()) return RefuseSector(SectorRefusal::CdiNoTracks, nullptr, static_cast<int64_t>(at));
  list.files.push_back(std::string());  // the tracks lie in the image itself
  return SetJobTracks(input, std::move(list));
}
