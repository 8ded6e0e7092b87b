/*
 * Builds NRG and CDI disc images in memory for tests and keeps the user data of the first data
 * track as the expected result. Both encoders write the track data first, collect the tables in a
 * buffer of their own and append it near the end, followed by a trailer that locates it. A sector
 * kind, derived from the format's mode and size codes, fixes how StoreSector wraps each payload.
 * Optional values in a track replace table entries without moving the data, so a test can make the
 * two disagree.
 */
#include "support/nrg_cdi_encoders.h"

#include <cstring>

namespace disc_fixtures {

namespace {

void AppendBe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void AppendFill(Bytes& b, size_t n, uint8_t value = 0) { b.insert(b.end(), n, value); }

// Packs two decimal digits, so v must be 0 to 99: 35 gives 0x35.
uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// Overwrites four bytes in place; the buffer must already reach at + 4.
void PutLe32At(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBe32At(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The sectors of one track as they are stored, and its user data when it is
// a data track.
struct StoredTrack {
  Bytes stored;
  // Stays empty for audio, so the encoders look at the kind before taking it.
  Bytes iso;
};

StoredTrack StoreTrack(const SectorKind& kind, uint32_t firstLba, uint32_t sectors, uint32_t seed, bool absolute) {
  StoredTrack track;
  if (kind.audio) {
    track.stored = AudioBytes(sectors, kind.stride, seed);
    return track;
  }
  // Sectors 16 and 17 hold the volume descriptors, so the root directory is placed at 18. With
  // absolute set it counts from the start of the disc instead of the track: a track at 1000 gives
  // 1018.
  std::vector<Bytes> payloads = IsoPayloads(sectors, seed, absolute ? firstLba + 18 : 18);
  for (uint32_t i = 0; i < sectors; ++i) {
    Append(track.stored, StoreSector(kind, firstLba + i, payloads[i]));
    Append(track.iso, payloads[i]);
  }
  return track;
}

}  // namespace

// Wraps one 2048-byte payload in the layout of kind. Strides 2048 and 2336 have no sector header,
// so lba has no effect on them. The larger ones start as a raw 2352-byte sector, and what exceeds
// that is appended as subchannel bytes.
Bytes StoreSector(const SectorKind& kind, uint32_t lba, const Bytes& payload) {
  Bytes s;
  switch (kind.stride) {
    case 2048: return payload;
    case 2336:
      // Subheader (file, channel, submode Form 1 data, coding) twice, the
      // data, then the error detection and correction bytes.
      s = {0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00};
      Append(s, payload);
      // Filler, not computed codes: 8 + 2048 + 280 makes the 2336 bytes.
      AppendFill(s, 280, 0xEC);
      return s;
    default: break;
  }
  s = RawSector(lba, kind.userDataOffset == 24 ? 2 : 1, payload);
  // User data at 24 means mode 2 with an 8-byte subheader after the 16 bytes of sync and header.
  // Bytes 18 and 22, the two submode copies, get 0x08.
  if (kind.userDataOffset == 24)
    for (int k = 16; k < 24; ++k) s[k] = (k % 4 == 2) ? 0x08 : 0x00;
  if (kind.stride == 2368) AppendFill(s, 16, 0x16);
  if (kind.stride == 2448) {
    // Interleaved subchannel: P set in every byte, Q giving a data track.
    static const uint8_t q[12] = {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
    // Q is bit 0x40 of each byte. The first eight bytes give 01000001, or 0x41: control 4 for data
    // and address mode 1. The 12 bytes here and the 84 after them make up the 96 of subchannel.
    s.insert(s.end(), q, q + 12);
    AppendFill(s, 84, 0x80);
  }
  return s;
}

std::vector<Bytes> IsoPayloads(uint32_t count, uint32_t seed, uint32_t rootExtent) {
  std::vector<Bytes> payloads;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes p = SectorPayload(i);
    // The low 16 bits of the seed mark each payload, so tracks with different seeds can be told
    // apart even at the same sector number.
    p[2] = static_cast<uint8_t>(seed);
    p[3] = static_cast<uint8_t>(seed >> 8);
    payloads.push_back(p);
  }
  // A track of 16 sectors or fewer gets no volume descriptor, and one of 17 gets it without the
  // terminator. The reference below stays valid because the vector no longer grows.
  if (count > 16) {
    Bytes& pvd = payloads[16];
    std::fill(pvd.begin(), pvd.end(), 0);
    static const uint8_t head[8] = {0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00};
    std::memcpy(pvd.data(), head, 8);
    PutLe32At(pvd, 80, count);  // volume space size, both byte orders
    PutBe32At(pvd, 84, count);
    // 2048 as a 16-bit number in both byte orders, 00 08 and then 08 00.
    pvd[128] = 0x00, pvd[129] = 0x08, pvd[130] = 0x08, pvd[131] = 0x00;  // block size 2048
    pvd[156] = 34;                                                       // root directory record
    // The record starts at 156, with the extent at its byte 2, the length at 10 and the flags at
    // 25, each number little-endian first.
    PutLe32At(pvd, 158, rootExtent);
    PutBe32At(pvd, 162, rootExtent);
    PutLe32At(pvd, 166, 2048);
    PutBe32At(pvd, 170, 2048);
    pvd[181] = 0x02;  // a directory
  }
  if (count > 17) {
    Bytes& end = payloads[17];
    std::fill(end.begin(), end.end(), 0);
    static const uint8_t head[7] = {0xFF, 'C', 'D', '0', '0', '1', 0x01};
    std::memcpy(end.data(), head, 7);
  }
  return payloads;
}

Bytes AudioBytes(uint32_t count, uint32_t stride, uint32_t seed) {
  // The count is widened before multiplying, so the product is not cut to 32 bits.
  return RandomBytes(size_t{count} * stride, 0xA0D10 + seed);
}

// ---- NRG ----

SectorKind NrgModeKind(uint32_t modeCode) {
  switch (modeCode) {
    case 0:
    case 2: return {2048, 0, false};
    case 3: return {2336, 8, false};
    case 5: return {2352, 16, false};
    case 6: return {2352, 24, false};
    case 7: return {2352, 0, true};
    case 0x0F: return {2448, 16, false};
    case 0x10: return {2448, 0, true};
    case 0x11: return {2448, 24, false};
    // An unlisted code is stored as 2352-byte audio, while the tables still carry the code the
    // test gave.
    default: return {2352, 0, true};
  }
}

// The big-endian length counts the body without the eight bytes of id and length, so a SINF body
// of 4 makes a chunk of 12. The id must have at least four characters.
Bytes NrgChunk(const char* id, const Bytes& body) {
  Bytes chunk(id, id + 4);
  AppendBe32(chunk, static_cast<uint32_t>(body.size()));
  Append(chunk, body);
  return chunk;
}

Encoded EncodeNrg(const NrgImage& image) {
  const bool v2 = image.version == 2;
  Encoded out;
  bool haveData = false;
  Bytes chain;
  // Disc address of the next sector, kept apart from the file offset because gaps between tracks
  // and sessions advance it without storing anything. It is signed because the first lead-in entry
  // lies at -150.
  int64_t lba = 0;
  uint8_t number = 1;
  for (const NrgSession& session : image.sessions) {
    // Where a track landed, as file offsets and as disc addresses. One entry is pushed per track,
    // so the table loops below can use the track's index.
    struct Placed {
      uint64_t index0, index1, end;
      int64_t lba0, lba1;
    };
    std::vector<Placed> placed;
    for (const NrgTrack& t : session.tracks) {
      const SectorKind kind = NrgModeKind(t.modeCode);
      Placed p;
      // The offsets are the file size at the moment, so each must be read between the right
      // appends: index0 before the pregap, index1 after it, end after the sectors.
      p.index0 = out.file.size();
      p.lba0 = lba;
      AppendFill(out.file, size_t{t.pregap} * kind.stride, kind.audio ? 0x11 : 0x00);
      lba += t.pregap;
      p.index1 = out.file.size();
      p.lba1 = lba;
      StoredTrack track = StoreTrack(kind, static_cast<uint32_t>(lba), t.sectors, t.seed, t.absolute);
      Append(out.file, track.stored);
      // Later data tracks are stored too, but the expected user data is that of the first.
      if (!kind.audio && !haveData) {
        out.iso = track.iso;
        haveData = true;
      }
      p.end = out.file.size();
      lba += t.sectors;
      if (!session.dao) lba += 150;  // the gap a track at once leaves, never stored
      placed.push_back(p);
    }

    const uint8_t firstNumber = number;
    if (session.dao) {
      // The cue sheet: lead-in, INDEX 00 and 01 of every track, lead-out.
      Bytes cue;
      // Both versions make eight-byte entries. Version 2 stores the signed address, so -150
      // becomes FFFFFF6A. The older form stores minute, second and frame in BCD, offset by 150
      // frames at 75 a second: address 16000 is frame 16150, or 03:35:25.
      auto entry = [&](uint8_t control, uint8_t track, uint8_t index, int64_t at) {
        cue.push_back(control);
        cue.push_back(track);
        cue.push_back(index);
        cue.push_back(0);
        if (v2) {
          AppendBe32(cue, static_cast<uint32_t>(static_cast<int32_t>(at)));
        } else {
          const int64_t frames = at + 150;
          cue.push_back(0);
          cue.push_back(Bcd(static_cast<uint32_t>(frames / 4500)));
          cue.push_back(Bcd(static_cast<uint32_t>(frames / 75 % 60)));
          cue.push_back(Bcd(static_cast<uint32_t>(frames % 75)));
        }
      };
      const int64_t sessionStart = placed.empty() ? lba : placed.front().lba0;
      entry(0x41, 0x00, 0x00, sessionStart - 150);
      for (size_t i = 0; i < session.tracks.size(); ++i) {
        const uint8_t control = NrgModeKind(session.tracks[i].modeCode).audio ? 0x01 : 0x41;
        entry(control, Bcd(number + i), 0x00, placed[i].lba0);
        entry(control, Bcd(number + i), 0x01, placed[i].lba1);
      }
      // 0xAA marks the lead-out and is no BCD number, so it cannot clash with a track. The
      // session's last track leaves no gap here, so lba is the sector right after it.
      entry(0x01, 0xAA, 0x01, lba);
      Append(chain, NrgChunk(v2 ? "CUEX" : "CUES", cue));

      Bytes dao;
      AppendFill(dao, 4);   // the chunk size, filled in below
      AppendFill(dao, 14);  // UPC
      AppendBe16(dao, 0);   // TOC type
      dao.push_back(number);
      dao.push_back(static_cast<uint8_t>(number + session.tracks.size() - 1));
      for (size_t i = 0; i < session.tracks.size(); ++i) {
        const NrgTrack& t = session.tracks[i];
        const SectorKind kind = NrgModeKind(t.modeCode);
        AppendFill(dao, 12);  // ISRC
        AppendBe16(dao, t.sectorSize.value_or(static_cast<uint16_t>(kind.stride)));
        dao.push_back(static_cast<uint8_t>(t.modeCode));
        dao.push_back(0);
        dao.push_back(0);
        dao.push_back(1);
        uint64_t index0 = placed[i].index0, index1 = placed[i].index1, end = placed[i].end;
        // A replaced offset leaves no pregap in the table. The end moves only with a replaced
        // length, counted from the new index1; otherwise it keeps the true file position.
        if (t.offset) index0 = index1 = *t.offset;
        if (t.length) end = index1 + *t.length;
        for (uint64_t v : {index0, index1, end}) {
          if (v2)
            AppendBe64(dao, v);
          else
            AppendBe32(dao, static_cast<uint32_t>(v));
        }
      }
      // Patched once all tracks are in. The value counts its own four bytes: a version 2 body with
      // one track has 22 + 42 = 64 bytes.
      PutBe32At(dao, 0, static_cast<uint32_t>(dao.size()));
      Append(chain, NrgChunk(v2 ? "DAOX" : "DAOI", dao));
    } else {
      Bytes etn;
      for (size_t i = 0; i < session.tracks.size(); ++i) {
        const NrgTrack& t = session.tracks[i];
        // This table has no field for the pregap: offset and length cover the track from index1
        // on, although the pregap is stored in the file before it.
        const uint64_t offset = t.offset.value_or(placed[i].index1);
        const uint64_t length = t.length.value_or(placed[i].end - placed[i].index1);
        if (v2) {
          AppendBe64(etn, offset);
          AppendBe64(etn, length);
          AppendBe32(etn, t.modeCode);
          AppendBe32(etn, static_cast<uint32_t>(placed[i].lba1));
          AppendBe64(etn, 0);
        } else {
          AppendBe32(etn, static_cast<uint32_t>(offset));
          AppendBe32(etn, static_cast<uint32_t>(length));
          AppendBe32(etn, t.modeCode);
          AppendBe32(etn, static_cast<uint32_t>(placed[i].lba1));
          AppendBe32(etn, 0);
        }
      }
      Append(chain, NrgChunk(v2 ? "ETN2" : "ETNF", etn));
    }
    Bytes sinf;
    AppendBe32(sinf, static_cast<uint32_t>(session.tracks.size()));
    Append(chain, NrgChunk("SINF", sinf));
    // Numbering runs on across sessions: after a session with tracks 1 and 2 the next starts at 3.
    number = static_cast<uint8_t>(firstNumber + session.tracks.size());
    lba += 11400;  // lead-out and lead-in between sessions
  }
  if (image.withCdText) Append(chain, NrgChunk("CDTX", Bytes(18 * 4, 0x8F)));
  Append(chain, image.extraChunks);
  if (image.withMediaType) {
    Bytes mtyp;
    AppendBe32(mtyp, 1);
    Append(chain, NrgChunk("MTYP", mtyp));
  }
  if (image.withEnd) Append(chain, NrgChunk("END!", {}));
  // Runs on the finished chain before it joins the file, so changes to it move neither the track
  // data nor the chain's start.
  if (image.bendChain) image.bendChain(chain);

  // Must be taken before the append, while the file size is still the chain's start.
  const uint64_t chainOffset = image.chainOffset.value_or(out.file.size());
  Append(out.file, chain);
  // A reader starts from the end of the file: the last 12 bytes in version 2, the last 8 in the
  // older form, give the signature and the chain's offset.
  if (v2) {
    out.file.insert(out.file.end(), {'N', 'E', 'R', '5'});
    AppendBe64(out.file, chainOffset);
  } else {
    out.file.insert(out.file.end(), {'N', 'E', 'R', 'O'});
    AppendBe32(out.file, static_cast<uint32_t>(chainOffset));
  }
  return out;
}

// ---- CDI ----

SectorKind CdiKind(uint32_t mode, uint32_t sizeCode) {
  static const uint32_t strides[5] = {2048, 2336, 2352, 2368, 2448};
  // A size code past the table is stored as 2352 bytes, while the descriptor keeps the code as
  // given.
  const uint32_t stride = sizeCode < 5 ? strides[sizeCode] : 2352;
  if (mode == 0) return {stride, 0, true};
  if (stride == 2048) return {stride, 0, false};
  if (stride == 2336) return {stride, 8, false};
  // At the raw strides mode 2 has its data at 24, past the subheader, and other data modes at 16.
  return {stride, mode == 2 ? 24u : 16u, false};
}

Encoded EncodeCdi(const CdiImage& image) {
  const bool v3 = image.version != 0x80000004;
  Encoded out;
  bool haveData = false;
  Bytes descriptor;
  // A replaced count changes this field alone; the sessions written stay the same.
  AppendLe16(descriptor, image.sessionCount.value_or(static_cast<uint16_t>(image.sessions.size())));
  for (const std::vector<CdiTrack>& session : image.sessions) {
    AppendLe16(descriptor, static_cast<uint16_t>(session.size()));
    for (const CdiTrack& t : session) {
      const SectorKind kind = CdiKind(t.mode, t.sizeCode);
      AppendFill(out.file, size_t{t.pregap} * kind.stride, kind.audio ? 0x11 : 0x00);
      // Sector headers count from the track's own startLba, which the descriptor repeats. Unlike
      // in EncodeNrg, no address is carried over from the track before.
      StoredTrack track = StoreTrack(kind, t.startLba, t.sectors, t.seed, t.absolute);
      Append(out.file, track.stored);
      if (!kind.audio && !haveData) {
        out.iso = track.iso;
        haveData = true;
      }

      // A nonzero value announces eight more bytes, so the flag and the filler must be written
      // together or the later fields shift.
      AppendLe32(descriptor, t.leadingExtra ? 2 : 0);
      if (t.leadingExtra) AppendFill(descriptor, 8, 0x3E);
      for (int k = 0; k < 2; ++k)
        descriptor.insert(descriptor.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
      // Changes one byte of the second marker copy and leaves the first intact. It must come
      // before the next append, since the position is counted from the end.
      if (t.breakMarker) descriptor[descriptor.size() - 3] = 0x7F;
      AppendFill(descriptor, 4);
      // The length has one byte, so a name may have at most 255.
      descriptor.push_back(static_cast<uint8_t>(t.name.size()));
      descriptor.insert(descriptor.end(), t.name.begin(), t.name.end());
      AppendFill(descriptor, 19);
      AppendLe32(descriptor, t.dj4Extra ? 0x80000000 : 0);
      if (t.dj4Extra) AppendFill(descriptor, 8, 0x4D);
      AppendFill(descriptor, 2);
      AppendLe32(descriptor, t.pregap);
      AppendLe32(descriptor, t.length.value_or(t.sectors));
      AppendFill(descriptor, 6);
      AppendLe32(descriptor, t.mode);
      AppendFill(descriptor, 12);
      AppendLe32(descriptor, t.startLba);
      // The total includes the pregap, while the length above does not: 150 and 300 sectors give
      // 450.
      AppendLe32(descriptor, t.total.value_or(t.pregap + t.sectors));
      AppendFill(descriptor, 16);
      AppendLe32(descriptor, t.sizeCode);
      AppendFill(descriptor, 29);
      // Every version but 0x80000004 gets this tail, and one more byte after each session.
      if (v3) {
        AppendFill(descriptor, 5);
        AppendLe32(descriptor, t.tailExtra ? 0xFFFFFFFF : 0);
        if (t.tailExtra) AppendFill(descriptor, 78, 0x78);
      }
    }
    AppendFill(descriptor, v3 ? 13 : 12);
  }
  // The disc's own record after the sessions, which a reader passes over.
  AppendFill(descriptor, 40, 0xD1);
  if (image.bendDescriptor) image.bendDescriptor(descriptor);

  Append(out.file, image.slack);
  // Taken after the slack and before the descriptor, so it is the descriptor's exact start
  // whatever length bendDescriptor left it.
  const uint64_t start = out.file.size();
  Append(out.file, descriptor);
  // The 8 covers the version and value still to be appended.
  const uint64_t size = out.file.size() + 8;
  AppendLe32(out.file, image.version);
  // Version 0x80000006 counts back from the end of the file, trailer included, so a 500-byte
  // descriptor gives 508. The others store the offset from the start.
  const uint32_t value =
      image.version == 0x80000006 ? static_cast<uint32_t>(size - start) : static_cast<uint32_t>(start);
  AppendLe32(out.file, image.trailerValue.value_or(value));
  return out;
}

}  // namespace disc_fixtures
