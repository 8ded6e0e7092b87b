// Small encoders for Nero (NRG) and DiscJuggler (CDI) images, written from
// their layouts: track data first, then the descriptor (an NRG chunk chain
// and footer, a CDI session list and trailer). Every field can be bent, so a
// test can build the fault it means.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace disc_fixtures {

// What a stored sector holds and how large it is.
struct SectorKind {
  uint32_t stride;          // 2048, 2336, 2352, 2368 or 2448
  uint32_t userDataOffset;  // where the 2048 bytes of user data start
  bool audio;
};

// payloads[i] (2048 bytes) stored as a sector of kind, at disc address
// lba + i: cooked, with an 8-byte subheader, raw Mode 1 or Mode 2 (sync,
// header, subheader), with 16 more bytes or 96 bytes of subchannel after it.
Bytes StoreSector(const SectorKind& kind, uint32_t lba, const Bytes& payload);

// The user data of a small ISO 9660 volume of count sectors (count > 16):
// sector 16 a primary volume descriptor of that size whose root directory
// lies at sector rootExtent (18, or the track's disc address plus 18 for a
// file system addressed from the disc's start), sector 17 the set
// terminator, the rest filler that tells which sector it is (seed keeps two
// tracks apart).
std::vector<Bytes> IsoPayloads(uint32_t count, uint32_t seed = 0, uint32_t rootExtent = 18);
// count sectors of noise, the way music looks to a copier.
Bytes AudioBytes(uint32_t count, uint32_t stride, uint32_t seed);

// ---- NRG ----

struct NrgTrack {
  uint32_t modeCode;      // 0, 2, 3, 5, 6, 7, 0x0F, 0x10, 0x11
  uint32_t sectors = 40;  // sectors of INDEX 01 on
  uint32_t pregap = 0;    // DAO: stored pregap sectors (INDEX 00 .. 01)
  uint32_t seed = 0;      // keeps the contents of two tracks apart
  bool absolute = false;  // its file system is addressed from the disc's start
  // Overrides of what the descriptor says, for hostile images.
  std::optional<uint64_t> offset = std::nullopt;      // ETN offset / DAO INDEX 00 and 01
  std::optional<uint64_t> length = std::nullopt;      // ETN byte length / DAO end minus INDEX 01
  std::optional<uint16_t> sectorSize = std::nullopt;  // DAO sector size field
};

struct NrgSession {
  bool dao = true;  // DAO (CUE + DAO chunks) or TAO (an ETN chunk)
  std::vector<NrgTrack> tracks;
};

struct NrgImage {
  int version = 2;  // 2: "NER5" footer and the 64-bit chunks; 1: "NERO"
  std::vector<NrgSession> sessions;
  bool withMediaType = true;  // an MTYP chunk before END!
  bool withCdText = false;    // a CDTX chunk, which a reader skips
  // Raw chunks put right after the sessions' chunks, before MTYP and END!.
  Bytes extraChunks;
  bool withEnd = true;
  std::optional<uint64_t> chainOffset = std::nullopt;  // overrides the footer's offset
  // Changes the chain (the bytes from its start to the footer) before the
  // footer is appended.
  std::function<void(Bytes& chain)> bendChain;
};

struct Encoded {
  Bytes file;
  Bytes iso;  // the user data of the first data track, as a reader must give it
};

Encoded EncodeNrg(const NrgImage& image);
// One chunk: id, big-endian length, body.
Bytes NrgChunk(const char* id, const Bytes& body);
// A kind for a mode code of the DAO and ETN chunks.
SectorKind NrgModeKind(uint32_t modeCode);

// ---- CDI ----

struct CdiTrack {
  uint32_t mode;          // 0 audio, 1 Mode 1, 2 Mode 2
  uint32_t sizeCode;      // 0 2048, 1 2336, 2 2352, 3 2368, 4 2448
  uint32_t sectors = 40;  // length, after the stored pregap
  uint32_t pregap = 150;  // stored before the track's data
  uint32_t startLba = 0;  // the disc address of the first sector after the pregap
  uint32_t seed = 0;
  bool absolute = false;  // its file system is addressed from the disc's start
  std::string name = "Track";
  // The optional blocks a writer may put in a track's record.
  bool leadingExtra = false;  // the first u32 is not 0: 8 more bytes
  bool dj4Extra = false;      // 0x80000000 after the name block: 8 more bytes
  bool tailExtra = false;     // v3 and later: 0xFFFFFFFF at the end: 78 more bytes
  // Overrides for hostile images.
  std::optional<uint32_t> total = std::nullopt;   // the track's stored sectors (pregap + length)
  std::optional<uint32_t> length = std::nullopt;  // the length the record gives (sectors are stored as ever)
  bool breakMarker = false;
};

struct CdiImage {
  uint32_t version = 0x80000006;  // 0x80000004 v2, 0x80000005 v3, 0x80000006 v3.5
  std::vector<std::vector<CdiTrack>> sessions;
  std::optional<uint16_t> sessionCount = std::nullopt;  // overrides the count written
  std::optional<uint32_t> trailerValue = std::nullopt;  // overrides the trailer's offset field
  Bytes slack;                                          // bytes between the track data and the descriptor
  std::function<void(Bytes& descriptor)> bendDescriptor;
};

Encoded EncodeCdi(const CdiImage& image);
SectorKind CdiKind(uint32_t mode, uint32_t sizeCode);

}  // namespace disc_fixtures
