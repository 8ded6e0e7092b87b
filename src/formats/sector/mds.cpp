// Alcohol's MDS, version 1: a binary descriptor (little-endian) of session
// blocks, each with its track blocks; a track block gives the track's mode,
// sector size, disc address and byte offset in the data file, and points at
// an extra block (pregap and length) and a footer naming the data file
// ("*.mdf" stands for the descriptor's stem with .mdf).
#include <algorithm>
#include <cstring>

#include "cdrom/sector.h"
#include "core/results.h"
#include "formats/sector/descriptors.h"
#include "platform/dos.h"
#include "platform/endian.h"

namespace {

constexpr size_t kHeaderSize = 88;
constexpr size_t kSessionSize = 24;
constexpr size_t kTrackSize = 80;
constexpr size_t kExtraSize = 8;
constexpr size_t kFooterSize = 16;
constexpr uint16_t kMaxMdsSessions = 99;
// A CD holds at most 99 tracks in all its sessions (its track numbers run
// 1..99 across the disc). More track blocks are no disc's, and each one
// costs a look-up of its data file in the descriptor's folder.
constexpr size_t kMaxMdsTracks = 99;
// File names in the descriptor are short; a longer one is no name.
constexpr size_t kMaxMdsName = 1024;
const char kSignature[16] = {'M', 'E', 'D', 'I', 'A', ' ', 'D', 'E', 'S', 'C', 'R', 'I', 'P', 'T', 'O', 'R'};

// bytes[at, at + length) lies inside the descriptor.
bool Inside(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t length) {
  return at <= bytes.size() && length <= bytes.size() - at;
}

// The data file named by a footer: a NUL-ended name, in single bytes or in
// UTF-16 (its characters outside ASCII are refused).
int32_t FooterName(const std::vector<uint8_t>& bytes, uint64_t footer, const std::string& descriptorName,
                   std::string& name) {
  if (!Inside(bytes, footer, kFooterSize)) return Refused();
  const uint64_t at = Le32(bytes.data() + footer);
  const bool wide = Le32(bytes.data() + footer + 4) != 0;
  name.clear();
  for (uint64_t i = at;; i += wide ? 2 : 1) {
    if (!Inside(bytes, i, wide ? 2 : 1) || name.size() > kMaxMdsName) return Refused();
    const uint32_t c = wide ? Le16(bytes.data() + i) : bytes[i];
    if (c == 0) break;
    if (c >= 0x80 && wide) return Refused();
    name += static_cast<char>(c);
  }
  if (name == "*.mdf" || name == "*.MDF") name = StemOf(descriptorName) + ".mdf";
  return RESULT_OK;
}

// The header: the signature, version 1, the medium (0x10 and 0x12 a DVD,
// whose one track has no extra block), and the session blocks, at most 99
// of them and all inside the descriptor.
struct MdsHeader {
  bool dvd = false;
  uint16_t sessions = 0;
  uint64_t sessionsAt = 0;
};

int32_t ReadHeader(const std::vector<uint8_t>& bytes, MdsHeader& header) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) return Refused();
  if (bytes[16] != 1) return Refused();  // version 1 alone
  const uint16_t medium = Le16(bytes.data() + 18);
  header.dvd = medium == 0x10 || medium == 0x12;
  header.sessions = Le16(bytes.data() + 20);
  header.sessionsAt = Le32(bytes.data() + 80);
  if (header.sessions == 0 || header.sessions > kMaxMdsSessions ||
      !Inside(bytes, header.sessionsAt, uint64_t{header.sessions} * kSessionSize))
    return Refused();
  return RESULT_OK;
}

// What the track list is made from: the descriptor, its name (the data
// files are found beside it) and the sizes of the data files found.
struct MdsFile {
  const std::vector<uint8_t>& bytes;
  const std::string& descriptorName;
  bool dvd;
  std::vector<int64_t> sizes;
  TrackList& list;
};

// The stored sectors of a track: the length its extra block gives (the
// pregap before it is not stored), or, on a DVD, whose one track has no
// extra block, the sectors from its offset to the end of its file.
int32_t StoredSectors(const MdsFile& mds, uint64_t extraAt, int64_t fileSize, Track& out) {
  const uint64_t offset = out.offset;
  const uint32_t stride = out.stride;
  if (extraAt != 0 && !mds.dvd) {
    if (!Inside(mds.bytes, extraAt, kExtraSize)) return Refused();
    out.count = Le32(mds.bytes.data() + extraAt + 4);  // the pregap before it is not stored
  } else {
    // A DVD's one track runs to the end of its file.
    const uint64_t size = static_cast<uint64_t>(fileSize);
    if (stride == 0 || offset > size || (size - offset) % stride != 0) return Refused();
    out.count = (size - offset) / stride;
  }
  return RESULT_OK;
}

// A track block of session number: mode (low nibble; 9 audio, 0xA Mode 1),
// point (the track number), sector size, byte offset in the data file,
// disc address, the extra block (pregap and length) and the footer naming
// the data file. Tracks come in disc order.
int32_t ReadTrackBlock(MdsFile& mds, uint16_t number, const uint8_t* block) {
  const std::vector<uint8_t>& bytes = mds.bytes;
  const std::string& descriptorName = mds.descriptorName;
  TrackList& list = mds.list;
  const uint8_t point = block[4];
  const uint8_t mode = block[0] & 0x0F;
  const bool audio = mode == 0x09;
  const uint32_t stride = Le16(block + 16);
  const uint64_t offset = Le64(block + 40);
  const uint64_t extraAt = Le32(block + 12);
  const uint64_t footerAt = Le32(block + 52);
  const uint32_t files = Le32(block + 48);

  std::string inside = StemOf(descriptorName) + ".mdf";
  if (files != 0 && footerAt != 0) {
    if (int32_t rc = FooterName(bytes, footerAt, descriptorName, inside)) return rc;
  }
  uint32_t index = 0;
  if (int32_t rc = DataFileIndex(descriptorName, inside, "mdf", list, mds.sizes, index)) return rc;

  Track out;
  out.session = number;
  out.number = point;
  out.audio = audio;
  out.file = index;
  out.offset = offset;
  out.stride = stride;
  out.startLba = static_cast<int32_t>(Le32(block + 36));
  // 2048-byte sectors are user data alone; 2336 start with the Mode 2
  // subheader; raw sectors (with or without subchannel after them) have
  // their user data after the header, and after the subheader in Mode 2.
  out.userDataOffset = CdUserDataOffset(mode == 0x0A ? CdMode::Mode1 : CdMode::Mode2, stride);
  if (int32_t rc = StoredSectors(mds, extraAt, mds.sizes[index], out)) return rc;
  // In disc order: by session, then by number.
  if (!list.tracks.empty() && (out.session < list.tracks.back().session ||
                               (out.session == list.tracks.back().session && point <= list.tracks.back().number)))
    return Refused();
  list.tracks.push_back(out);
  return RESULT_OK;
}

// A session block: its number (1..99), its count of track blocks (the
// lead-in pointers among them) and where they lie, inside the descriptor.
int32_t ReadSessionBlock(MdsFile& mds, const uint8_t* session) {
  const uint16_t number = Le16(session + 8);
  const uint8_t blocks = session[10];  // track blocks of the session, pointers included
  const uint64_t tracksAt = Le32(session + 20);
  if (number == 0 || number > kMaxMdsSessions || !Inside(mds.bytes, tracksAt, uint64_t{blocks} * kTrackSize))
    return Refused();
  for (uint8_t b = 0; b < blocks; ++b) {
    const uint8_t* block = mds.bytes.data() + tracksAt + b * kTrackSize;
    const uint8_t point = block[4];
    if (point < 1 || point > 99) continue;  // the lead-in pointers A0, A1, A2, B0, C0
    if (mds.list.tracks.size() >= kMaxMdsTracks) return Refused();
    if (int32_t rc = ReadTrackBlock(mds, number, block)) return rc;
  }
  return RESULT_OK;
}

}  // namespace

int32_t ReadMds(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<uint8_t> bytes;
  if (int32_t rc = ReadDescriptorBytes(file, bytes)) return rc;
  MdsHeader header;
  if (int32_t rc = ReadHeader(bytes, header)) return rc;
  MdsFile mds{bytes, descriptorName, header.dvd, {}, list};
  for (uint16_t s = 0; s < header.sessions; ++s) {
    if (int32_t rc = ReadSessionBlock(mds, bytes.data() + header.sessionsAt + s * kSessionSize)) return rc;
  }
  if (list.tracks.empty()) return Refused();
  return RESULT_OK;
}
