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
  if (!Inside(bytes, footer, kFooterSize)) return ERROR_OBJECT_WRONG_TYPE;
  const uint64_t at = Le32(bytes.data() + footer);
  const bool wide = Le32(bytes.data() + footer + 4) != 0;
  name.clear();
  for (uint64_t i = at;; i += wide ? 2 : 1) {
    if (!Inside(bytes, i, wide ? 2 : 1) || name.size() > kMaxMdsName) return ERROR_OBJECT_WRONG_TYPE;
    const uint32_t c = wide ? Le16(bytes.data() + i) : bytes[i];
    if (c == 0) break;
    if (c >= 0x80 && wide) return ERROR_OBJECT_WRONG_TYPE;
    name += static_cast<char>(c);
  }
  if (name == "*.mdf" || name == "*.MDF") name = StemOf(descriptorName) + ".mdf";
  return RESULT_OK;
}

}  // namespace

int32_t ReadMds(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<uint8_t> bytes;
  if (int32_t rc = ReadDescriptorBytes(file, bytes)) return rc;
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return ERROR_OBJECT_WRONG_TYPE;
  if (bytes[16] != 1) return ERROR_OBJECT_WRONG_TYPE;  // version 1 alone
  const uint16_t medium = Le16(bytes.data() + 18);
  const bool dvd = medium == 0x10 || medium == 0x12;
  const uint16_t sessions = Le16(bytes.data() + 20);
  const uint64_t sessionsAt = Le32(bytes.data() + 80);
  if (sessions == 0 || sessions > kMaxMdsSessions || !Inside(bytes, sessionsAt, uint64_t{sessions} * kSessionSize))
    return ERROR_OBJECT_WRONG_TYPE;
  std::vector<int64_t> sizes;

  for (uint16_t s = 0; s < sessions; ++s) {
    const uint8_t* session = bytes.data() + sessionsAt + s * kSessionSize;
    const uint16_t number = Le16(session + 8);
    const uint8_t blocks = session[10];  // track blocks of the session, pointers included
    const uint64_t tracksAt = Le32(session + 20);
    if (number == 0 || number > kMaxMdsSessions || !Inside(bytes, tracksAt, uint64_t{blocks} * kTrackSize))
      return ERROR_OBJECT_WRONG_TYPE;
    for (uint8_t b = 0; b < blocks; ++b) {
      const uint8_t* block = bytes.data() + tracksAt + b * kTrackSize;
      const uint8_t point = block[4];
      if (point < 1 || point > 99) continue;  // the lead-in pointers A0, A1, A2, B0, C0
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
      if (int32_t rc = DataFileIndex(descriptorName, inside, "mdf", list, sizes, index)) return rc;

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
      // their user data after the header, and after the subheader in Mode 2
      // (every mode but 0x0A, Mode 1).
      out.userDataOffset = CdUserDataOffset(mode == 0x0A ? CdMode::Mode1 : CdMode::Mode2, stride);
      if (extraAt != 0 && !dvd) {
        if (!Inside(bytes, extraAt, kExtraSize)) return ERROR_OBJECT_WRONG_TYPE;
        out.count = Le32(bytes.data() + extraAt + 4);  // the pregap before it is not stored
      } else {
        // A DVD's one track runs to the end of its file.
        const uint64_t size = static_cast<uint64_t>(sizes[index]);
        if (stride == 0 || offset > size || (size - offset) % stride != 0) return ERROR_OBJECT_WRONG_TYPE;
        out.count = (size - offset) / stride;
      }
      if (!list.tracks.empty() && (out.session < list.tracks.back().session ||
                                   (out.session == list.tracks.back().session && point <= list.tracks.back().number)))
        return ERROR_OBJECT_WRONG_TYPE;
      list.tracks.push_back(out);
    }
  }
  if (list.tracks.empty()) return ERROR_OBJECT_WRONG_TYPE;
  return RESULT_OK;
}
