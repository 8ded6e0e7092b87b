// Nero images. Integers are big-endian. The chain is a run of chunks
// {4-byte id, u32 body length, body} ending with "END!"; each session gives a
// cue sheet (CUEX/CUES) and a disc-at-once table (DAOX/DAOI), or a
// track-at-once table (ETN2/ETNF), followed by SINF. The "X" and "2" chunks
// come with the newer footer and have 64-bit file offsets.
#include "formats/sector/nrg.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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

// A disc has at most 99 tracks.
constexpr size_t kMaxTracks = 99;
// Chunks in a chain: a few per session and some of the writer's own; a
// chain of more is not a real one, and the bound keeps a chain of tiny
// chunks from taking long to walk.
constexpr uint32_t kMaxChunks = 4096;
// The largest body of a chunk that is read: the tables of 99 tracks take a
// few KiB, a cue sheet of 99 tracks with a hundred indices each about 80 KiB.
constexpr uint32_t kMaxTableBody = 128 * 1024;

// DAO table: the header, then one entry per track.
constexpr uint32_t kDaoHeader = 22;
constexpr uint32_t kDaoEntryV2 = 42;  // 64-bit INDEX 00, INDEX 01 and end offsets
constexpr uint32_t kDaoEntryV1 = 30;  // the same in 32 bits
constexpr uint32_t kEtnEntryV2 = 32;  // u64 offset, u64 length, mode, start LBA, 8 unknown bytes
constexpr uint32_t kEtnEntryV1 = 20;  // u32 offset, u32 length, mode, start LBA, 4 unknown bytes

struct Footer {
  uint64_t chain;     // where the first chunk starts
  uint64_t footerAt;  // the first byte of the footer: the chain ends before it
};

struct SectorForm {
  uint32_t stride;
  CdMode mode;
};

// The mode codes of the DAO and ETN tables.
bool FormForMode(uint32_t mode, SectorForm& form) {
  switch (mode) {
    case 0x00: form = {2048, CdMode::Mode1}; return true;  // Mode 1, user data only
    case 0x02: form = {2048, CdMode::Mode2}; return true;  // Mode 2 Form 1, user data only
    case 0x03: form = {2336, CdMode::Mode2}; return true;  // Mode 2 with its subheader
    case 0x05: form = {2352, CdMode::Mode1}; return true;  // raw Mode 1
    case 0x06: form = {2352, CdMode::Mode2}; return true;  // raw Mode 2
    case 0x07: form = {2352, CdMode::Audio}; return true;  // audio
    case 0x0F: form = {2448, CdMode::Mode1}; return true;  // raw Mode 1 and 96 bytes of subchannel
    case 0x10: form = {2448, CdMode::Audio}; return true;  // audio and subchannel
    case 0x11: form = {2448, CdMode::Mode2}; return true;  // raw Mode 2 and subchannel
    default: return false;
  }
}

// what names the bytes read, for the refusal of a file that ends inside them.
int32_t ReadAt(FileHandle* input, uint64_t at, uint8_t* buffer, uint32_t length, const char* what) {
  if (!ChangeFilePosition(input, static_cast<int64_t>(at), OFFSET_BEGINNING)) return FileFailure(nullptr);
  const int32_t got = Read(input, buffer, static_cast<int32_t>(length));
  if (got < 0) return FileFailure(nullptr);
  if (got == static_cast<int32_t>(length)) return RESULT_OK;
  const uint64_t end = at + static_cast<uint32_t>(got);
  return RefuseSector(SectorRefusal::ShortHeader, nullptr, static_cast<int64_t>(end), N{end}, ReasonText(what));
}

// found is false when the file ends in no footer. A footer whose chain
// cannot lie before it is refused.
int32_t ReadFooter(FileHandle* input, int64_t size, Footer& footer, bool& found) {
  found = false;
  if (size < 8) return RESULT_OK;
  uint8_t tail[12];
  const uint32_t length = size >= 12 ? 12 : 8;
  if (int32_t rc = ReadAt(input, static_cast<uint64_t>(size) - length, tail, length, "the footer")) return rc;
  if (length == 12 && std::memcmp(tail, "NER5", 4) == 0) {
    footer = {Be64(tail + 4), static_cast<uint64_t>(size) - 12};
  } else if (std::memcmp(tail + length - 8, "NERO", 4) == 0) {
    footer = {Be32(tail + length - 4), static_cast<uint64_t>(size) - 8};
  } else {
    return RESULT_OK;
  }
  found = true;
  // At least one chunk header between the chain's start and the footer.
  if (footer.chain > footer.footerAt || footer.footerAt - footer.chain < 8)
    return RefuseSector(SectorRefusal::NrgChainStart, nullptr, static_cast<int64_t>(footer.footerAt), N{footer.chain});
  return RESULT_OK;
}

// What the walk has learned so far.
struct Walk {
  uint64_t chain = 0;  // track data lies before the chain
  uint16_t session = 1;
  TrackList list;
  // Disc addresses of the tracks' INDEX 01 from the current session's cue
  // sheet, in cue order; the tables of that session take them in turn.
  std::vector<int64_t> cueStarts;
  size_t sessionFirst = 0;  // the index in list.tracks where the session began
  uint32_t chunk = 0;       // the chunk being read, counted from 0, for the reasons
  uint64_t chunkAt = 0;     // where its header starts
};

uint32_t Bcd(uint8_t v) { return (v >> 4) * 10u + (v & 0x0F); }

// Cue sheet entries of 8 bytes: control/ADR, track (BCD, 0xAA lead-out),
// index (BCD), 0, then the address: a signed 32-bit LBA, or in the older
// chunk a zero byte and the absolute minute, second and frame in BCD.
void ReadCueChunk(Walk& walk, const uint8_t* body, uint32_t length, bool wide) {
  walk.cueStarts.clear();
  for (uint32_t at = 0; at + 8 <= length; at += 8) {
    const uint8_t* e = body + at;
    if (e[1] == 0x00 || e[1] == 0xAA || e[2] != 0x01) continue;
    const int64_t lba = wide ? static_cast<int32_t>(Be32(e + 4))
                             : static_cast<int64_t>(Bcd(e[5]) * 4500 + Bcd(e[6]) * 75 + Bcd(e[7])) - 150;
    walk.cueStarts.push_back(lba);
  }
}

int32_t AddTrack(Walk& walk, uint32_t mode, uint64_t offset, uint64_t bytes, int64_t startLba) {
  const N chunk = walk.chunk, number = walk.list.tracks.size() + 1;
  const auto at = static_cast<int64_t>(walk.chunkAt);
  SectorForm form;
  if (!FormForMode(mode, form)) return RefuseSector(SectorRefusal::NrgMode, nullptr, at, chunk, number, N{mode});
  // The track lies before the chain, and is whole sectors long.
  if (offset > walk.chain || bytes > walk.chain - offset)
    return RefuseSector(SectorRefusal::NrgTrackPastChain, nullptr, at, chunk, number, N{bytes}, N{offset},
                        N{walk.chain});
  if (bytes % form.stride != 0)
    return RefuseSector(SectorRefusal::NrgPartSector, nullptr, at, chunk, number, N{bytes}, N{form.stride});
  if (walk.list.tracks.size() >= kMaxTracks)
    return RefuseSector(SectorRefusal::NrgTooManyTracks, nullptr, at, chunk, N{kMaxTracks});
  Track track;
  track.session = walk.session;
  track.number = static_cast<uint8_t>(walk.list.tracks.size() + 1);
  track.audio = form.mode == CdMode::Audio;
  track.file = 0;
  track.offset = offset;
  track.stride = form.stride;
  track.userDataOffset = CdUserDataOffset(form.mode, form.stride);
  track.count = bytes / form.stride;
  track.startLba = startLba;
  walk.list.tracks.push_back(track);
  return RESULT_OK;
}

// Disc-at-once: each track's sector size and mode, and its INDEX 00,
// INDEX 01 and end as file offsets. The data is INDEX 01 to the end; the
// stored pregap before INDEX 01 is not copied.
int32_t ReadDaoChunk(Walk& walk, const uint8_t* body, uint32_t length, bool wide) {
  const uint32_t entry = wide ? kDaoEntryV2 : kDaoEntryV1;
  const auto at = static_cast<int64_t>(walk.chunkAt);
  if (length < kDaoHeader + entry)
    return RefuseSector(SectorRefusal::NrgShortTable, nullptr, at, N{walk.chunk}, wide ? "DAOX" : "DAOI", N{length});
  const uint32_t tracks = (length - kDaoHeader) / entry;
  for (uint32_t i = 0; i < tracks; ++i) {
    const uint8_t* e = body + kDaoHeader + i * entry;
    const uint16_t sectorSize = Be16(e + 12);
    const uint8_t mode = e[14];
    const uint64_t index0 = wide ? Be64(e + 18) : Be32(e + 18);
    const uint64_t index1 = wide ? Be64(e + 26) : Be32(e + 22);
    const uint64_t end = wide ? Be64(e + 34) : Be32(e + 26);
    const N number = walk.list.tracks.size() + 1;
    SectorForm form;
    if (!FormForMode(mode, form))
      return RefuseSector(SectorRefusal::NrgMode, nullptr, at, N{walk.chunk}, number, N{mode});
    if (sectorSize != form.stride)
      return RefuseSector(SectorRefusal::NrgSectorSize, nullptr, at, N{walk.chunk}, number, N{sectorSize}, N{mode});
    if (index0 > index1 || index1 > end)
      return RefuseSector(SectorRefusal::NrgIndexOrder, nullptr, at, N{walk.chunk}, number, N{index0}, N{index1},
                          N{end});
    const size_t inSession = walk.list.tracks.size() - walk.sessionFirst;
    const int64_t start = inSession < walk.cueStarts.size() ? walk.cueStarts[inSession] : 0;
    if (int32_t rc = AddTrack(walk, mode, index1, end - index1, start)) return rc;
  }
  return RESULT_OK;
}

// Track-at-once: each track's file offset, byte length, mode and start
// address. The pregaps between tracks are not stored.
int32_t ReadEtnChunk(Walk& walk, const uint8_t* body, uint32_t length, bool wide) {
  const uint32_t entry = wide ? kEtnEntryV2 : kEtnEntryV1;
  if (length == 0 || length % entry != 0)
    return RefuseSector(SectorRefusal::NrgShortTable, nullptr, static_cast<int64_t>(walk.chunkAt), N{walk.chunk},
                        wide ? "ETN2" : "ETNF", N{length});
  for (uint32_t at = 0; at < length; at += entry) {
    const uint8_t* e = body + at;
    const uint64_t offset = wide ? Be64(e) : Be32(e);
    const uint64_t bytes = wide ? Be64(e + 8) : Be32(e + 4);
    const uint32_t mode = Be32(e + (wide ? 16 : 8));
    const uint32_t lba = Be32(e + (wide ? 20 : 12));
    if (int32_t rc = AddTrack(walk, mode, offset, bytes, lba)) return rc;
  }
  return RESULT_OK;
}

bool Is(const uint8_t* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// Follows the chain from its start to END!. Every chunk lies wholly before
// the footer, and each one starts after the one before it, so the walk
// always moves on and ends.
int32_t WalkChain(FileHandle* input, const Footer& footer, Walk& walk) {
  uint64_t at = footer.chain;
  for (uint32_t n = 0; n < kMaxChunks; ++n) {
    uint8_t head[8];
    const auto here = static_cast<int64_t>(at);
    if (at > footer.footerAt || footer.footerAt - at < 8)
      return RefuseSector(SectorRefusal::NrgNoEnd, nullptr, here, N{n}, N{at});
    if (int32_t rc = ReadAt(input, at, head, 8, "a chunk header")) return rc;
    walk.chunk = n;
    walk.chunkAt = at;
    // The id for the reasons, printable whatever its bytes.
    char id[5] = {};
    for (int i = 0; i < 4; ++i) id[i] = head[i] >= 0x20 && head[i] < 0x7F ? static_cast<char>(head[i]) : '?';
    const uint64_t body = at + 8;
    const uint32_t length = Be32(head + 4);
    if (length > footer.footerAt - body)
      return RefuseSector(SectorRefusal::NrgChunkPastEnd, nullptr, here, N{n}, id, N{at}, N{length});
    if (Is(head, "END!")) return RESULT_OK;

    const bool cue = Is(head, "CUEX") || Is(head, "CUES");
    const bool dao = Is(head, "DAOX") || Is(head, "DAOI");
    const bool etn = Is(head, "ETN2") || Is(head, "ETNF");
    if (cue || dao || etn) {
      if (length > kMaxTableBody)
        return RefuseSector(SectorRefusal::NrgTableTooLarge, nullptr, here, N{n}, id, N{length}, N{kMaxTableBody});
      VecPtr<uint8_t> bytes = AllocArray<uint8_t>(length > 0 ? length : 1);
      if (!bytes) return ERROR_NO_FREE_STORE;
      if (int32_t rc = ReadAt(input, body, bytes.get(), length, "a track table")) return rc;
      const bool wide = head[3] == 'X' || head[3] == '2';
      int32_t rc = RESULT_OK;
      if (cue) ReadCueChunk(walk, bytes.get(), length, wide);
      if (dao) rc = ReadDaoChunk(walk, bytes.get(), length, wide);
      if (etn) rc = ReadEtnChunk(walk, bytes.get(), length, wide);
      if (rc != RESULT_OK) return rc;
    } else if (Is(head, "SINF")) {
      // The end of a session: its tracks are counted here, and the next
      // tables belong to the next session.
      if (walk.session == UINT16_MAX) return RefuseSector(SectorRefusal::NrgTooManySessions, nullptr, here, N{n});
      ++walk.session;
      walk.sessionFirst = walk.list.tracks.size();
      walk.cueStarts.clear();
    }
    // MTYP (the medium), CDTX (CD-TEXT) and the writer's other chunks say
    // nothing about where the tracks lie.
    at = body + length;
  }
  return RefuseSector(SectorRefusal::NrgTooManyChunks, nullptr, static_cast<int64_t>(at), N{kMaxChunks});
}

// A footerless image is read from the lead-in on, without a test; but a
// file whose last bytes hold the END! chunk of a chain (its id and a size
// of 0) had a footer after it, now damaged or cut off, and reading it as
// footerless would turn the chain and its tracks into an ISO of garbage.
// Looks through the file's last kChainTail bytes for it: 0 and at = -1
// when there is none.
constexpr uint32_t kChainTail = 64 * 1024;

int32_t FindChainEnd(FileHandle* input, int64_t size, int64_t& at) {
  at = -1;
  const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(size, kChainTail));
  if (length < 8) return RESULT_OK;
  std::vector<uint8_t> tail(length);
  const uint64_t from = static_cast<uint64_t>(size) - length;
  if (int32_t rc = ReadAt(input, from, tail.data(), length, "the file's end")) return rc;
  static constexpr uint8_t kEnd[8] = {'E', 'N', 'D', '!', 0, 0, 0, 0};
  for (uint32_t i = length - 8 + 1; i-- > 0;)
    if (std::memcmp(tail.data() + i, kEnd, sizeof kEnd) == 0) {
      at = static_cast<int64_t>(from + i);
      return RESULT_OK;
    }
  return RESULT_OK;
}

}  // namespace

int32_t ProbeNrgTracks(FileHandle* input) {
  ClearJobTracks();
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileFailure(nullptr);
  Footer footer{};
  bool found = false;
  if (int32_t rc = ReadFooter(input, size, footer, found)) return rc;
  if (!found) {
    int64_t chainEnd = -1;
    if (int32_t rc = FindChainEnd(input, size, chainEnd)) return rc;
    if (chainEnd >= 0)
      return RefuseSector(SectorRefusal::NrgFooterLost, nullptr, chainEnd, static_cast<unsigned long long>(chainEnd));
    if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
    return ProbeNrg(input);
  }
  Walk walk;
  walk.chain = footer.chain;
  if (int32_t rc = WalkChain(input, footer, walk)) return rc;
  // A chain that lists no track describes no disc.
  if (walk.list.tracks.empty())
    return RefuseSector(SectorRefusal::NrgNoTracks, nullptr, static_cast<int64_t>(footer.chain));
  walk.list.files.push_back(std::string());  // the tracks lie in the image itself
  return SetJobTracks(input, std::move(walk.list));
}
