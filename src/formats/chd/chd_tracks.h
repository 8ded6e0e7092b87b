// CHD metadata: a chain of tagged entries from the header's metadata offset
// (tag FourCC, flags u8, length u24, next offset u64, then the data). The
// entries that matter here say what the hunks hold: the tracks of a CD
// ("CHT2", the older "CHTR" and the binary "CHCD"), a DVD ("DVD "), a hard
// disk ("GDDD") or a GD-ROM ("CHGD", "CHGT").
//
// A CD's frames are 2448 bytes (sector and subcode) and each track takes
// its frame count rounded up to four frames. A track's stored pregap (its
// PGTYPE starts with 'V') is counted in its frames and lies before its
// index 1.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/chd/chd_map.h"

struct FileHandle;

enum class ChdTrackType : uint8_t {
  Mode1,         // 2048 bytes of user data at 0
  Mode1Raw,      // whole sectors: user data at 16
  Mode2,         // 2336 bytes from the subheader on: user data at 8
  Mode2Form1,    // 2048 at 0
  Mode2Form2,    // 2324: no 2048-byte user data
  Mode2FormMix,  // 2336, as Mode2
  Mode2Raw,      // whole sectors: Form 1 user data at 24
  Audio,
};

struct ChdTrack {
  uint32_t number = 0;
  ChdTrackType type = ChdTrackType::Audio;
  uint32_t frames = 0;        // frames in the file, a stored pregap included
  uint32_t storedPregap = 0;  // of them, before index 1
  uint64_t firstFrame = 0;    // where the track's frames start in the hunks
};

struct ChdDisc {
  bool cd = false;
  bool dvd = false;
  std::vector<ChdTrack> tracks;  // by number
};

// Reads the metadata chain; refuses hard disks, GD-ROMs, chains that loop
// or leave the file, and tracks that do not fit the hunks.
ChdRefusal ReadChdMetadata(FileHandle* input, uint64_t fileSize, ChdHeader& header, ChdDisc& disc);

// Where a track type's 2048 bytes of user data start in a frame; false for
// audio and Form 2.
bool ChdUserDataOffset(ChdTrackType type, uint32_t& offset);
const char* ChdTrackTypeName(ChdTrackType type);
// The first track that is not audio, or null.
const ChdTrack* ChdDataTrack(const ChdDisc& disc);
