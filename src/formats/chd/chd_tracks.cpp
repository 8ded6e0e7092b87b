#include "formats/chd/chd_tracks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "cdrom/sector.h"
#include "codec/sha1.h"
#include "platform/dos.h"
#include "platform/endian.h"

namespace {

constexpr uint32_t kEntryHeaderBytes = 16;
// No writer chains more entries than this (a CD has at most 99 tracks);
// the cap also ends a chain that loops.
constexpr uint32_t kMaxEntries = 65536;
// Track text and the CHCD table are small; a larger entry is not read.
constexpr uint32_t kMaxTrackEntryBytes = 4 + 99 * 24;
constexpr uint32_t kMaxTracks = 99;
// Entries that go into the overall SHA-1: the tracks of a CD and a few more.
constexpr uint32_t kMaxHashedEntries = 256;
constexpr size_t kHashPartBytes = 4 + kSha1Size;  // the tag, then the SHA-1 of the entry's data

// Ends sha and puts its digest at digest.
void PutDigest(Sha1& sha, uint8_t* digest) {
  uint8_t d[kSha1Size];
  Sha1Final(sha, d);
  std::memcpy(digest, d, kSha1Size);
}

// The SHA-1 of the next length bytes of input.
bool HashData(FileHandle* input, uint32_t length, uint8_t* digest) {
  Sha1 sha;
  uint8_t buffer[16384];
  while (length > 0) {
    const uint32_t n = std::min<uint32_t>(length, sizeof buffer);
    if (Read(input, buffer, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) return false;
    Sha1Update(sha, std::span<const uint8_t>(buffer, n));
    length -= n;
  }
  PutDigest(sha, digest);
  return true;
}

using ull = unsigned long long;

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 | uint32_t{uint8_t(s[2])} << 8 | uint8_t(s[3]);
}

struct TypeName {
  const char* name;
  ChdTrackType type;
  CdMode mode;
  uint32_t sectorBytes;  // the bytes of each sector a frame holds
};
// In the order of the CHCD table's numbers.
constexpr TypeName kTypes[] = {
    {"MODE1", ChdTrackType::Mode1, CdMode::Mode1, 2048},
    {"MODE1_RAW", ChdTrackType::Mode1Raw, CdMode::Mode1, 2352},
    {"MODE2", ChdTrackType::Mode2, CdMode::Mode2, 2336},
    {"MODE2_FORM1", ChdTrackType::Mode2Form1, CdMode::Mode2, 2048},
    {"MODE2_FORM2", ChdTrackType::Mode2Form2, CdMode::Mode2, 2324},
    {"MODE2_FORM_MIX", ChdTrackType::Mode2FormMix, CdMode::Mode2, 2336},
    {"MODE2_RAW", ChdTrackType::Mode2Raw, CdMode::Mode2, 2352},
    {"AUDIO", ChdTrackType::Audio, CdMode::Audio, 2352},
};

// The value of "KEY:" in a line of space-separated fields, or empty.
std::string_view Field(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view field = text.substr(at, end - at);
    // The key must start the field and be followed at once by the colon, so "TYPE" finds neither
    // "SUBTYPE:" nor "PGTYPE:". Two spaces in a row give an empty field, which is too short to
    // match.
    if (field.size() > key.size() && field.substr(0, key.size()) == key && field[key.size()] == ':')
      return field.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

bool Number(std::string_view s, uint32_t& value) {
  // Nine digits reach 999999999 at most, which fits 32 bits, so the loop needs no overflow test.
  // After a bad character value holds the digits read so far and must not be used.
  if (s.empty() || s.size() > 9) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

bool ParseTextTrack(std::string_view text, bool withPregap, ChdTrack& t) {
  uint32_t frames = 0;
  if (!Number(Field(text, "TRACK"), t.number) || !Number(Field(text, "FRAMES"), frames)) return false;
  const std::string_view type = Field(text, "TYPE");
  bool known = false;
  for (const TypeName& k : kTypes)
    if (type == k.name) {
      t.type = k.type;
      known = true;
    }
  if (!known) return false;
  t.frames = frames;
  if (withPregap) {
    uint32_t pregap = 0;
    if (!Number(Field(text, "PREGAP"), pregap)) return false;
    const std::string_view pgtype = Field(text, "PGTYPE");
    // Any other PGTYPE leaves storedPregap at 0: the pregap is then not among the track's frames.
    if (!pgtype.empty() && pgtype[0] == 'V') t.storedPregap = pregap;
  }
  return true;
}

bool ParseBinaryTracks(const uint8_t* p, uint32_t length, std::vector<ChdTrack>& tracks) {
  if (length < 4) return false;
  const uint32_t count = Be32(p);
  // The cap on count comes before the multiplication, which therefore cannot wrap. Two tracks need
  // 4 + 48 = 52 bytes.
  if (count == 0 || count > kMaxTracks || 4 + 24 * count > length) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = p + 4 + 24 * i;
    const uint32_t type = Be32(r);
    // The number indexes kTypes directly, so 7 is AUDIO and 8 is refused. Tracks pushed before a
    // bad record stay in the vector; the caller gives up on the whole file then.
    if (type >= std::size(kTypes)) return false;
    ChdTrack t;
    t.number = i + 1;
    t.type = kTypes[type].type;
    t.frames = Be32(r + 16);
    tracks.push_back(t);
  }
  return true;
}

}  // namespace

bool ChdUserDataOffset(ChdTrackType type, uint32_t& offset) {
  // A Form 2 sector's 2324 bytes are no 2048-byte user data.
  if (type == ChdTrackType::Audio || type == ChdTrackType::Mode2Form2) return false;
  for (const TypeName& k : kTypes)
    if (k.type == type) {
      offset = CdUserDataOffset(k.mode, k.sectorBytes);
      return true;
    }
  return false;
}

const char* ChdTrackTypeName(ChdTrackType type) {
  for (const TypeName& k : kTypes)
    if (k.type == type) return k.name;
  return "?";
}

const ChdTrack* ChdDataTrack(const ChdDisc& disc) {
  // The result points into disc.tracks and is valid only until that vector changes.
  for (const ChdTrack& t : disc.tracks)
    if (t.type != ChdTrackType::Audio) return &t;
  return nullptr;
}

ChdRefusal ReadChdMetadata(FileHandle* input, uint64_t fileSize, ChdHeader& header, ChdDisc& disc) {
  uint64_t at = header.metaOffset;
  bool hardDisk = false, gdRom = false;
  std::array<uint8_t, kHashPartBytes> parts[kMaxHashedEntries];
  uint32_t hashed = 0;
  for (uint32_t n = 0; at != 0; ++n) {
    uint8_t head[kEntryHeaderBytes];
    const auto place = static_cast<int64_t>(at);  // of entry n, counted from 0
    if (n == kMaxEntries)
      return ChdRefuse(ChdRefusal::Invalid, place,
                       "metadata entry %u at byte %llu: the chain has more entries than any disc", n, ull{at});
    if (at > fileSize || kEntryHeaderBytes > fileSize - at ||
        !ChangeFilePosition(input, static_cast<int64_t>(at), OFFSET_BEGINNING) ||
        Read(input, head, kEntryHeaderBytes) != static_cast<int32_t>(kEntryHeaderBytes))
      return ChdRefuse(ChdRefusal::Invalid, place,
                       "metadata entry %u at byte %llu lies past the end of the file at %llu", n, ull{at},
                       ull{fileSize});
    const uint32_t tag = Be32(head);
    const uint32_t length = Be32(head + 4) & 0xFFFFFF;
    if (length > fileSize - at - kEntryHeaderBytes)
      return ChdRefuse(ChdRefusal::Invalid, place,
                       "metadata entry %u at byte %llu: its %u bytes run past the end of the file", n, ull{at}, length);
    const uint64_t next = Be64(head + 8);
    const bool trackEntry = tag == Tag("CHT2") || tag == Tag("CHTR") || tag == Tag("CHCD");
    uint8_t* part = nullptr;
    if (header.hasSha1 && (head[4] & 1) != 0) {
      if (hashed == kMaxHashedEntries)
        return ChdRefuse(ChdRefusal::Invalid, place,
                         "metadata entry %u at byte %llu: the chain gives more than %u entries to the overall SHA-1", n,
                         ull{at}, kMaxHashedEntries);
      part = parts[hashed++].data();
      std::memcpy(part, head, 4);
    }
    if (trackEntry) {
      if (length > kMaxTrackEntryBytes)
        return ChdRefuse(ChdRefusal::Invalid, place,
                         "metadata entry %u at byte %llu: a track entry of %u bytes, more than %u", n, ull{at}, length,
                         kMaxTrackEntryBytes);
      if (disc.tracks.size() >= kMaxTracks)
        return ChdRefuse(ChdRefusal::Invalid, place, "metadata entry %u at byte %llu: a track after %u tracks", n,
                         ull{at}, kMaxTracks);
      uint8_t data[kMaxTrackEntryBytes + 1] = {};
      if (Read(input, data, static_cast<int32_t>(length)) != static_cast<int32_t>(length))
        return ChdRefuse(ChdRefusal::Invalid, place, "metadata entry %u at byte %llu cannot be read", n, ull{at});
      if (part != nullptr) {
        Sha1 sha;
        Sha1Update(sha, std::span<const uint8_t>(data, length));
        PutDigest(sha, part + 4);
      }
      disc.cd = true;
      if (tag == Tag("CHCD")) {
        if (!ParseBinaryTracks(data, length, disc.tracks))
          return ChdRefuse(ChdRefusal::Invalid, place,
                           "metadata entry %u at byte %llu: its \"CHCD\" track table does not read", n, ull{at});
      } else {
        const std::string_view text(reinterpret_cast<const char*>(data),
                                    strnlen(reinterpret_cast<const char*>(data), length));
        ChdTrack t;
        if (!ParseTextTrack(text, tag == Tag("CHT2"), t))
          return ChdRefuse(ChdRefusal::Invalid, place,
                           "metadata entry %u at byte %llu: the track \"%.*s\" does not read", n, ull{at},
                           static_cast<int>(std::min<size_t>(text.size(), 80)), text.data());
        disc.tracks.push_back(t);
      }
    } else if (tag == Tag("DVD ")) {
      disc.dvd = true;
    } else if (tag == Tag("GDDD")) {
      hardDisk = true;
    } else if (tag == Tag("CHGD") || tag == Tag("CHGT")) {
      gdRom = true;
    }
    // Other entries are read only for the overall SHA-1.
    if (part != nullptr && !trackEntry && !HashData(input, length, part + 4))
      return ChdRefuse(ChdRefusal::Invalid, place, "metadata entry %u at byte %llu cannot be read", n, ull{at});
    at = next;
  }
  if (header.hasSha1) {
    // The overall SHA-1: the raw one, then the flagged entries' parts in
    // byte order. It covers the track layout, which the raw one does not.
    std::sort(parts, parts + hashed);
    Sha1 sha;
    Sha1Update(sha, header.rawSha1);
    for (uint32_t i = 0; i < hashed; ++i) Sha1Update(sha, parts[i]);
    uint8_t d[kSha1Size];
    Sha1Final(sha, d);
    if (std::memcmp(d, header.sha1, kSha1Size) != 0)
      return ChdRefuse(ChdRefusal::ChecksumMismatch, 84,
                       "header field overall SHA-1: the metadata and the data do not match it");
  }
  if (gdRom)
    return ChdRefuse(ChdRefusal::GdRom, static_cast<int64_t>(header.metaOffset), "the metadata describes a GD-ROM");
  // Versions 3 and 4 came before the DVD entry: with no CD tracks and no
  // hard disk geometry their hunks are the data itself, as a DVD's are.
  if (header.version < 5 && !disc.cd && !hardDisk) disc.dvd = true;
  const auto metaAt = static_cast<int64_t>(header.metaOffset);
  if (disc.cd == disc.dvd) {
    if (hardDisk || !disc.cd) return ChdRefuse(ChdRefusal::HardDisk, metaAt, "the metadata describes no CD or DVD");
    return ChdRefuse(ChdRefusal::Invalid, metaAt, "the metadata describes both a CD and a DVD");
  }
  if (ChdRefusal r = SetChdUnit(header, disc.cd); r != ChdRefusal::None) return r;
  // A v5 DVD's unit is its 2048-byte sector. Versions 3 and 4 have no unit
  // field and take the hunk as the unit, so any hunk size is one.
  if (disc.dvd) {
    if (header.version < 5 || header.unitBytes == 2048) return ChdRefusal::None;
    return ChdRefuse(ChdRefusal::Invalid, 60, "header field unit bytes: %u, not a DVD's 2048-byte sector",
                     header.unitBytes);
  }

  // Tracks by number, 1 up without gaps, each at the padded end of those
  // before it, all inside the hunks.
  if (header.unitBytes != kChdCdFrameBytes)
    return ChdRefuse(ChdRefusal::Invalid, 60, "header field unit bytes: %u, not a CD's %u-byte frame", header.unitBytes,
                     kChdCdFrameBytes);
  std::sort(disc.tracks.begin(), disc.tracks.end(),
            [](const ChdTrack& a, const ChdTrack& b) { return a.number < b.number; });
  uint64_t frame = 0;
  for (size_t i = 0; i < disc.tracks.size(); ++i) {
    ChdTrack& t = disc.tracks[i];
    if (t.number != i + 1)
      return ChdRefuse(ChdRefusal::Invalid, metaAt, "track %u: the metadata numbers its tracks with a gap or twice",
                       t.number);
    if (t.frames == 0 || t.storedPregap >= t.frames)
      return ChdRefuse(ChdRefusal::Invalid, metaAt, "track %u: %u frames, of which %u pregap, hold no data", t.number,
                       t.frames, t.storedPregap);
    t.firstFrame = frame;
    frame += (uint64_t{t.frames} + 3) / 4 * 4;
  }
  if (frame * kChdCdFrameBytes > header.hunkCount * header.hunkBytes)
    return ChdRefuse(ChdRefusal::Invalid, metaAt, "the tracks take %llu frames, more than the %llu hunks hold",
                     ull{frame}, ull{header.hunkCount * header.hunkBytes / kChdCdFrameBytes});
  return ChdRefusal::None;
}
