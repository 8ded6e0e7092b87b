// CHD files for tests: hunks of the given logical data, each with the codec
// the test picks, and metadata. Version 5 files have a plain or
// Huffman-coded map; versions 3 and 4 the older header (flags, one
// compression type for the file, the hunk count) and a map of 16 bytes per
// hunk right after it, closed by an end cookie, with a CRC-32 per hunk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/support.h"

enum class ChdPick : uint8_t {
  Slot0,
  Slot1,
  Slot2,
  Slot3,      // the codec in that slot
  None,       // stored as it is
  Self,       // a reference to hunk `target`
  Unwritten,  // plain maps only: a zero entry
  Mini,       // v3/v4: a hunk of its first 8 bytes repeated, kept in the map entry
  Parent,     // v3/v4: hunk `target` of the parent
};

struct ChdHunkPick {
  ChdPick pick = ChdPick::Slot0;
  uint32_t target = 0;  // for Self and Parent
  // v3/v4: the entry says it has no CRC-32 (flag 0x10); its CRC field then
  // holds a value that does not match, which a reader must not check.
  bool noCrc = false;
};

struct ChdMetaEntry {
  std::string tag;  // four characters
  Bytes data;
  uint8_t flags = 1;
};

struct ChdFixture {
  uint32_t version = 5;  // 3, 4 or 5
  // Up to four FourCCs; empty for an uncompressed file. Versions 3 and 4
  // have one compression type for the file: none (empty), "zlib" (1) or
  // "zlib+" (2), both raw deflate.
  std::vector<std::string> codecs;
  uint32_t hunkBytes = 4096;
  uint32_t unitBytes = 2048;       // v5 only: v3/v4 have no unit field
  Bytes data;                      // the logical bytes
  std::vector<ChdHunkPick> picks;  // per hunk; missing ones take slot 0 (or None)
  std::vector<ChdMetaEntry> meta;
  bool rawSha1 = true;  // record the SHA-1 of the data (and in v4 and v5 the overall SHA-1)
  // v5 with codecs: this many hunks more after those of data (a whole
  // number of hunks), each a reference to hunk 0, which must hold zeros:
  // a small file that declares a large image. Needs rawSha1 off.
  uint64_t zeroTailHunks = 0;
  // Damage for hostile files.
  bool parent = false;      // a parent SHA-1 (and in v3/v4 the header's parent flag)
  bool writeable = false;   // v3/v4: the header's writeable flag
  int32_t badCrcHunk = -1;  // this hunk's CRC-16 (v3/v4: CRC-32) is off by one
  bool badMapCrc = false;   // v5
  bool metaLoop = false;    // the last entry points back at the first
  // v5: hunk number -> the bytes stored for a codec hunk instead of its
  // codec's encoding of the data (a stream of other data, say).
  std::map<uint64_t, Bytes> storedHunks{};
};

// Writes the file. CD codecs take hunks of whole 2448-byte frames. In
// versions 3 and 4 the map follows the header, then come the metadata and
// the hunks; the MD5s of version 3 are left zero.
Bytes WriteChd(const ChdFixture& fixture);

// Where the 16-byte entry of a hunk lies in a version 3 or 4 file: after
// the header (120 or 108 bytes). The end cookie is the entry after the last.
size_t ChdV34EntryAt(uint32_t version, uint64_t hunk);

// Encoders used by the writer, for tests of their decoders.
Bytes ChdHuffEncode(const Bytes& data);
// Stereo 16-bit samples (data.size() a multiple of 4, bigEndian as
// stored) as bare FLAC frames of at most blockSize pairs, with fixed
// order-2 subframes, or verbatim ones.
Bytes FlacEncodeFrames(const Bytes& data, bool bigEndian, uint32_t blockSize, bool verbatim);
Bytes ChdLzmaEncode(const Bytes& data);
Bytes ZstdEncode(const Bytes& data);

// CD metadata for one track: "TRACK:n TYPE:t SUBTYPE:NONE FRAMES:f PREGAP:p PGTYPE:.. ..." as CHT2.
ChdMetaEntry ChdTrackEntry(uint32_t number, const std::string& type, uint32_t frames, uint32_t pregap = 0,
                           bool pregapStored = false);
// The older text form of a track, "TRACK:n TYPE:t SUBTYPE:NONE FRAMES:f", as CHTR.
ChdMetaEntry ChdOldTrackEntry(uint32_t number, const std::string& type, uint32_t frames);

// A track of the binary CHCD table. Types are numbered as the text names
// in order: 0 MODE1, 1 MODE1_RAW, 2 MODE2, 3 MODE2_FORM1, 4 MODE2_FORM2,
// 5 MODE2_FORM_MIX, 6 MODE2_RAW, 7 AUDIO; subtypes 0 RW, 1 RW_RAW, 2 NONE.
struct ChdTableTrack {
  uint32_t type = 1;
  uint32_t frames = 0;
  uint32_t subtype = 2;
};
// The CHCD table: a big-endian u32 track count, then 99 slots of six u32s
// (type, subtype, data size, subcode size, frames, padding frames to the
// next multiple of four), the slots past the count zero.
ChdMetaEntry ChdTrackTableEntry(const std::vector<ChdTableTrack>& tracks);

// A whole Mode 1 frame (sector with valid EDC and parity, then 96 zero
// bytes of subcode) holding payload.
Bytes ChdMode1Frame(uint32_t lba, const Bytes& payload);
