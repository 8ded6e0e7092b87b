/*
 * Builds the bytes of small CD images in memory. A volume's user data is made once as a list of
 * 2048-byte sectors, and that list feeds two paths: laid end to end it is the output to expect,
 * wrapped sector by sector it is the image to read. The MDS descriptor is built apart from both,
 * out of offsets, lengths and addresses the caller supplies, so these must agree with the stored
 * data where a sound image is wanted.
 */
#include "support/track_encoders.h"

#include <cstring>

namespace track_fixtures {

std::vector<Bytes> IsoUserData(uint32_t count, uint32_t seed, uint32_t rootLba, uint32_t volumeSectors) {
  std::vector<Bytes> sectors;
  for (uint32_t i = 0; i < count; ++i) {
    // Seed 2, sector 5 takes filler index 2005, so two seeds keep apart while count is at most
    // 1000.
    Bytes s = SectorPayload(i + seed * 1000);
    s[2] = static_cast<uint8_t>(seed);
    sectors.push_back(s);
  }
  // Sectors 16 and 17 are indexed unchecked, so a count below 18 would reach past the vector.
  Bytes& pvd = sectors[16];
  std::fill(pvd.begin(), pvd.end(), 0);
  const uint8_t head[8] = {0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00};
  std::memcpy(pvd.data(), head, sizeof head);
  const uint32_t volume = volumeSectors != 0 ? volumeSectors : count;
  for (int i = 0; i < 4; ++i) {
    // A volume of 40 sectors gives 28 00 00 00, then 00 00 00 28.
    pvd[80 + i] = static_cast<uint8_t>(volume >> (8 * i));      // volume space size, little-endian half
    pvd[84 + 3 - i] = static_cast<uint8_t>(volume >> (8 * i));  // and big-endian half
  }
  pvd[156] = 34;  // the root directory record
  // The extent lies 2 bytes into the record, again in both byte orders; the record's data length
  // stays zero.
  for (int i = 0; i < 4; ++i) {
    pvd[158 + i] = static_cast<uint8_t>(rootLba >> (8 * i));
    pvd[162 + 3 - i] = static_cast<uint8_t>(rootLba >> (8 * i));
  }
  Bytes& end = sectors[17];
  std::fill(end.begin(), end.end(), 0);
  const uint8_t terminator[7] = {0xFF, 'C', 'D', '0', '0', '1', 0x01};
  std::memcpy(end.data(), terminator, sizeof terminator);
  return sectors;
}

Bytes Joined(const std::vector<Bytes>& userData) {
  Bytes all;
  for (const Bytes& s : userData) Append(all, s);
  return all;
}

Bytes Store(const Layout& layout, uint32_t firstLba, const std::vector<Bytes>& userData) {
  Bytes out;
  for (uint32_t i = 0; i < userData.size(); ++i) {
    Bytes sector;
    if (layout.stride == 2048) {
      sector = userData[i];
    } else if (layout.stride == 2336) {
      sector.assign(8, 0x00);  // subheader of a Form 1 sector
      Append(sector, userData[i]);
      // 8 + 2048 bytes are in place, so this adds 280.
      sector.resize(2336, 0xEC);
    } else {
      // The user data offset picks the mode: 24 means Mode 2, anything else Mode 1.
      sector = RawSector(firstLba + i, layout.userDataOffset == 24 ? 2 : 1, userData[i]);
      sector.resize(layout.stride, 0x5C);  // subchannel bytes after a 2448-byte sector
    }
    Append(out, sector);
  }
  return out;
}

// The count is widened first, so the product is not cut to 32 bits.
Bytes Audio(uint32_t count, uint32_t seed) { return RandomBytes(size_t{count} * 2352, seed + 77); }

Bytes Mds(const std::vector<MdsSession>& sessions, const std::string& fileName) {
  // Header, session blocks, then per session its track blocks, then one
  // extra block per track, one footer and the name.
  constexpr uint32_t kHeader = 88, kSession = 24, kTrack = 80, kExtra = 8, kFooter = 16;
  uint32_t tracks = 0;
  for (const MdsSession& s : sessions) tracks += static_cast<uint32_t>(s.tracks.size());
  // One session of two tracks puts the track blocks at 112, the extras at 272, the footer at 288
  // and the name at 304.
  const uint32_t sessionsAt = kHeader;
  const uint32_t tracksAt = sessionsAt + kSession * static_cast<uint32_t>(sessions.size());
  const uint32_t extrasAt = tracksAt + kTrack * tracks;
  const uint32_t footerAt = extrasAt + kExtra * tracks;
  const uint32_t nameAt = footerAt + kFooter;
  Bytes out(nameAt, 0);
  const char signature[] = "MEDIA DESCRIPTOR";
  std::memcpy(out.data(), signature, 16);
  out[16] = 1;
  out[17] = 3;
  auto put16 = [&](uint32_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v), out[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto put32 = [&](uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put16(20, static_cast<uint16_t>(sessions.size()));
  put32(80, sessionsAt);
  uint32_t track = 0;
  for (uint32_t s = 0; s < sessions.size(); ++s) {
    const uint32_t at = sessionsAt + s * kSession;
    put16(at + 8, static_cast<uint16_t>(s + 1));
    out[at + 10] = static_cast<uint8_t>(sessions[s].tracks.size());
    // track runs on across sessions, so here it is still the index of this session's first track
    // block.
    put32(at + 20, tracksAt + kTrack * track);
    for (const MdsTrack& t : sessions[s].tracks) {
      const uint32_t b = tracksAt + kTrack * track;
      out[b] = t.mode;
      out[b + 2] = t.mode == 0xA9 ? 0x10 : 0x14;
      out[b + 4] = t.point;
      put32(b + 12, extrasAt + kExtra * track);
      put16(b + 16, t.sectorSize);
      put32(b + 36, t.startLba);
      put32(b + 40, static_cast<uint32_t>(t.offset));
      put32(b + 44, static_cast<uint32_t>(t.offset >> 32));
      put32(b + 48, 1);
      // Every track points at the one shared footer, hence at the same file name.
      put32(b + 52, footerAt);
      put32(extrasAt + kExtra * track, t.pregap);
      put32(extrasAt + kExtra * track + 4, t.length);
      ++track;
    }
  }
  // nameAt is also the size of out, so the name appended next lands where the footer points.
  put32(footerAt, nameAt);
  out.insert(out.end(), fileName.begin(), fileName.end());
  out.push_back(0);
  return out;
}

}  // namespace track_fixtures
