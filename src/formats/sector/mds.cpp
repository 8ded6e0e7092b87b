// Alcohol's MDS, version 1: a binary descriptor (little-endian) of session
// blocks, each with its track blocks; a track block gives the track's mode,
// sector size, disc address and byte offset in the data file, and points at
// an extra block (pregap and length) and a footer naming the data file
// ("*.mdf" stands for the descriptor's stem with .mdf).
#include <algorithm>
#include <cstring>
#include <string>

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

using Fault = DescriptorFault;

// A record of the descriptor and the byte it starts at: the place of a
// refusal.
DescriptorPlace Record(const std::string& descriptorName, std::string record, uint64_t offset) {
  return DescriptorPlace(descriptorName, std::move(record), offset);
}

// bytes[at, at + length) lies inside the descriptor.
bool Inside(const std::vector<uint8_t>& bytes, uint64_t at, uint64_t length) {
  return at <= bytes.size() && length <= bytes.size() - at;
}

// The data file named by a footer: a NUL-ended name, in single bytes or in
// UTF-16 (its characters outside ASCII are refused).
// track: the track block whose footer it is.
int32_t FooterName(const std::vector<uint8_t>& bytes, uint64_t footer, const DescriptorPlace& track,
                   std::string& name) {
  const std::string& descriptorName = track.descriptor;
  if (!Inside(bytes, footer, kFooterSize)) return Refused(track, Fault::MdsPastEnd, "footer");
  const uint64_t at = Le32(bytes.data() + footer);
  const bool wide = Le32(bytes.data() + footer + 4) != 0;
  const DescriptorPlace place = Record(descriptorName, "the data file's name", at);
  name.clear();
  for (uint64_t i = at;; i += wide ? 2 : 1) {
    if (!Inside(bytes, i, wide ? 2 : 1)) return Refused(place, Fault::MdsNameUnended);
    if (name.size() > kMaxMdsName) return Refused(place, Fault::MdsNameTooLong, std::to_string(kMaxMdsName));
    const uint32_t c = wide ? Le16(bytes.data() + i) : bytes[i];
    if (c == 0) break;
    if (c >= 0x80 && wide) return Refused(place, Fault::MdsNameNotAscii);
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

int32_t ReadHeader(const std::vector<uint8_t>& bytes, const std::string& descriptorName, MdsHeader& header) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return Refused(Record(descriptorName, "header", 0), Fault::MdsSignature);
  // version 1 alone
  if (bytes[16] != 1)
    return Refused(Record(descriptorName, "header", 16), Fault::MdsVersion, std::to_string(bytes[16]));
  const uint16_t medium = Le16(bytes.data() + 18);
  header.dvd = medium == 0x10 || medium == 0x12;
  header.sessions = Le16(bytes.data() + 20);
  header.sessionsAt = Le32(bytes.data() + 80);
  if (header.sessions == 0 || header.sessions > kMaxMdsSessions)
    return Refused(Record(descriptorName, "header", 20), Fault::MdsSessionCount, std::to_string(header.sessions));
  if (!Inside(bytes, header.sessionsAt, uint64_t{header.sessions} * kSessionSize))
    return Refused(Record(descriptorName, "header", 80), Fault::MdsPastEnd, "session blocks");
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
int32_t StoredSectors(const MdsFile& mds, const DescriptorPlace& at, uint64_t extraAt, int64_t fileSize, Track& out) {
  const uint64_t offset = out.offset;
  const uint32_t stride = out.stride;
  const std::string number = std::to_string(out.number);
  if (extraAt != 0 && !mds.dvd) {
    if (!Inside(mds.bytes, extraAt, kExtraSize)) return Refused(at, Fault::MdsPastEnd, "extra block");
    out.count = Le32(mds.bytes.data() + extraAt + 4);  // the pregap before it is not stored
  } else {
    // A DVD's one track runs to the end of its file.
    const uint64_t size = static_cast<uint64_t>(fileSize);
    if (stride == 0) return Refused(at, Fault::MdsSectorSize, "0");
    if (offset > size) return Refused(at, Fault::PastFileEnd, number);
    if ((size - offset) % stride != 0) return Refused(at, Fault::NotWholeSectors, number);
    out.count = (size - offset) / stride;
  }
  return RESULT_OK;
}

// A track block of session number: mode (low nibble; 9 audio, 0xA Mode 1),
// point (the track number), sector size, byte offset in the data file,
// disc address, the extra block (pregap and length) and the footer naming
// the data file. Tracks come in disc order.
int32_t ReadTrackBlock(MdsFile& mds, const DescriptorPlace& at, uint16_t number, const uint8_t* block) {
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
    if (int32_t rc = FooterName(bytes, footerAt, at, inside)) return rc;
  }
  uint32_t index = 0;
  if (int32_t rc = DataFileIndex(at, inside, "mdf", list, mds.sizes, index)) return rc;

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
  if (int32_t rc = StoredSectors(mds, at, extraAt, mds.sizes[index], out)) return rc;
  // In disc order: by session, then by number.
  if (!list.tracks.empty() && (out.session < list.tracks.back().session ||
                               (out.session == list.tracks.back().session && point <= list.tracks.back().number)))
    return Refused(at, Fault::TrackOrder, std::to_string(point));
  list.tracks.push_back(out);
  return RESULT_OK;
}

// A session block: its number (1..99), its count of track blocks (the
// lead-in pointers among them) and where they lie, inside the descriptor.
// s counts the session blocks from 0.
int32_t ReadSessionBlock(MdsFile& mds, uint16_t s, uint64_t sessionAt) {
  const uint8_t* session = mds.bytes.data() + sessionAt;
  const uint16_t number = Le16(session + 8);
  const uint8_t blocks = session[10];  // track blocks of the session, pointers included
  const uint64_t tracksAt = Le32(session + 20);
  const DescriptorPlace at = Record(mds.descriptorName, "session block " + std::to_string(s + 1), sessionAt);
  if (number == 0 || number > kMaxMdsSessions) return Refused(at, Fault::MdsSessionNumber, std::to_string(number));
  if (!Inside(mds.bytes, tracksAt, uint64_t{blocks} * kTrackSize))
    return Refused(at, Fault::MdsPastEnd, "track blocks");
  for (uint8_t b = 0; b < blocks; ++b) {
    const uint64_t blockAt = tracksAt + b * kTrackSize;
    const uint8_t* block = mds.bytes.data() + blockAt;
    const uint8_t point = block[4];
    if (point < 1 || point > 99) continue;  // the lead-in pointers A0, A1, A2, B0, C0
    const DescriptorPlace track =
        Record(mds.descriptorName, "track block " + std::to_string(b + 1) + " of session " + std::to_string(number),
               blockAt);
    if (mds.list.tracks.size() >= kMaxMdsTracks) return Refused(track, Fault::TooManyTracks);
    if (int32_t rc = ReadTrackBlock(mds, track, number, block)) return rc;
  }
  return RESULT_OK;
}

}  // namespace

int32_t ReadMds(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<uint8_t> bytes;
  if (int32_t rc = ReadDescriptorBytes(file, descriptorName, bytes)) return rc;
  MdsHeader header;
  if (int32_t rc = ReadHeader(bytes, descriptorName, header)) return rc;
  MdsFile mds{bytes, descriptorName, header.dvd, {}, list};
  for (uint16_t s = 0; s < header.sessions; ++s) {
    if (int32_t rc = ReadSessionBlock(mds, s, header.sessionsAt + uint64_t{s} * kSessionSize)) return rc;
  }
  if (list.tracks.empty()) return Refused(DescriptorPlace(descriptorName), Fault::NoTrack);
  return RESULT_OK;
}
