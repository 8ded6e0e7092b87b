// CHD version 5 files for tests: hunks of the given logical data, each with
// the codec the test picks, a plain or Huffman-coded map, and metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.h"

enum class ChdPick : uint8_t {
  Slot0, Slot1, Slot2, Slot3,  // the codec in that slot
  None,                        // stored as it is
  Self,                        // a reference to hunk `target`
  Unwritten,                   // plain maps only: a zero entry
};

struct ChdHunkPick {
  ChdPick pick = ChdPick::Slot0;
  uint32_t target = 0;  // for Self
};

struct ChdMetaEntry {
  std::string tag;  // four characters
  Bytes data;
  uint8_t flags = 1;
};

struct ChdFixture {
  std::vector<std::string> codecs;  // up to four FourCCs; empty for an uncompressed file
  uint32_t hunkBytes = 4096;
  uint32_t unitBytes = 2048;
  Bytes data;                       // the logical bytes
  std::vector<ChdHunkPick> picks;   // per hunk; missing ones take slot 0 (or None)
  std::vector<ChdMetaEntry> meta;
  bool rawSha1 = true;              // record the SHA-1 of the data
  // Damage for hostile files.
  bool parent = false;              // a parent SHA-1
  int32_t badCrcHunk = -1;          // this hunk's CRC-16 is off by one
  bool badMapCrc = false;
  bool metaLoop = false;            // the last entry points back at the first
};

// Writes the file. CD codecs take hunks of whole 2448-byte frames.
Bytes WriteChd(const ChdFixture& fixture);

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
// A whole Mode 1 frame (sector with valid EDC and parity, then 96 zero
// bytes of subcode) holding payload.
Bytes ChdMode1Frame(uint32_t lba, const Bytes& payload);
