// ECM files: raw CD sectors with everything that can be computed again taken
// out. The file is "ECM\0", then records (a tag giving a type and a count,
// then the stored bytes of that many units), an end tag, and the EDC of the
// whole decoded stream. A unit is one literal byte, or the stored part of a
// Mode 1 sector (address and user data), or the stored part of a Mode 2
// Form 1 / Form 2 sector (subheader and user data, without the sync and
// header, which go as a literal run of their own). The decoder rebuilds the
// sync, mode byte, subheader copy, EDC and ECC of each sector.
//
// The decoder is incremental: it is fed the file's bytes in pieces of any
// size and writes the decoded stream into the caller's buffer, so an image
// of any size decodes in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cdrom/sector.h"

constexpr uint8_t kEcmMagic[4] = {'E', 'C', 'M', 0};

// Record types, from the low two bits of a tag.
constexpr uint8_t kEcmLiteral = 0;
constexpr uint8_t kEcmMode1 = 1;
constexpr uint8_t kEcmMode2Form1 = 2;
constexpr uint8_t kEcmMode2Form2 = 3;

constexpr uint32_t kCdSectorSize = kCdRawSectorBytes;
// A Mode 2 unit: the sector from its subheader (offset 0x10) on.
constexpr uint32_t kEcmMode2UnitSize = kCdMode2SectorBytes;
// The tag value that ends the records; it stands for no count.
constexpr uint32_t kEcmEndValue = 0xFFFFFFFF;
// The fewest bytes a file still holds after a record: the end tag (five
// bytes, since its value needs 32 bits) and the four-byte trailer.
constexpr uint32_t kEcmEndBytes = 5 + 4;

// Stored bytes per unit of a record type, and decoded bytes per unit.
uint32_t EcmStoredSize(uint8_t type);
uint32_t EcmUnitSize(uint8_t type);

// Rebuild a whole 2352-byte sector from its stored bytes in place, with
// the sector EDC and parity of cdrom/edc_ecc.h.
// Mode 1: the address at 0x0C and the data at 0x10 are there; writes the
// sync, the mode byte, the EDC, the zero gap and the parity.
void EcmRebuildMode1(uint8_t* sector);
// Mode 2: the subheader at 0x14 and the data at 0x18 are there; writes the
// subheader copy at 0x10 and the EDC (and for Form 1 the parity). The sync
// and header (0x00-0x0F) are left zero: they are not part of the unit.
void EcmRebuildMode2Form1(uint8_t* sector);
void EcmRebuildMode2Form2(uint8_t* sector);

// A record tag: type and value (count - 1, or kEcmEndValue).
struct EcmTag {
  uint8_t type = 0;
  uint32_t value = 0;
};
// Reads a tag from bytes: the bytes it took (1 to 5), 0 when more bytes are
// needed to finish it, -1 when it is malformed (more than five bytes, or a
// value past 32 bits).
int32_t EcmParseTag(const uint8_t* bytes, size_t length, EcmTag& tag);

enum class EcmStatus : uint8_t {
  kMore,         // all input taken or the output full: call again
  kDone,         // the trailer was read and matched, and every byte handed out
  kBadMagic,     // the file does not start with "ECM\0"
  kBadRecord,    // a malformed tag
  kTruncated,    // a record claims more bytes than the file has left
  kBadChecksum,  // the trailer does not match the decoded stream
};

struct EcmDecoder {
  enum class Stage : uint8_t { kMagic, kTag, kUnits, kTrailer, kDone, kFailed };
  Stage stage = Stage::kMagic;
  EcmStatus failure = EcmStatus::kMore;
  uint64_t fileSize = 0;  // the whole file, which bounds every count
  uint64_t consumed = 0;  // file bytes taken so far
  uint64_t produced = 0;  // decoded bytes handed out so far
  uint32_t edc = 0;       // EDC of the decoded bytes so far

  // Tag, magic or trailer bytes gathered across calls.
  uint8_t small[8] = {};
  uint32_t smallLength = 0;

  uint8_t type = 0;
  uint64_t unitsLeft = 0;  // in the current record, the unit being built included

  // The sector being rebuilt: stored bytes gathered so far, then the decoded
  // unit waiting to be handed out from outAt to outEnd.
  uint32_t storedHave = 0;
  uint32_t outAt = 0;
  uint32_t outEnd = 0;
  alignas(16) uint8_t sector[kCdSectorSize] = {};
};

// fileSize is the size of the whole ECM file, magic and trailer included.
void EcmDecoderInit(EcmDecoder& decoder, uint64_t fileSize);

// A place where decoding may start afresh: the start of a unit of a record
// (its stored bytes at consumed in the file, its decoded bytes at produced
// in the stream), with the record's type and its units from there on. A
// sector unit is rebuilt from its own stored bytes alone, so a decoder
// started there gives the bytes one that decoded everything before it
// would; only its EDC of the whole stream, which the trailer checks, lacks
// the bytes before.
struct EcmResumePoint {
  uint64_t consumed = 0;
  uint64_t produced = 0;
  uint64_t unitsLeft = 0;  // the unit at the point included
  uint8_t type = 0;
};
// Sets decoder to go on from point, in a file of fileSize bytes.
void EcmDecoderResume(EcmDecoder& decoder, uint64_t fileSize, const EcmResumePoint& point);

struct EcmResult {
  EcmStatus status;
  size_t consumed;  // bytes of input taken
  size_t produced;  // bytes written to output
};
// Takes input and writes decoded bytes to output as far as both allow.
// Input past the trailer is not taken (consumed stops there). A failure is
// kept: later calls return it again and take nothing.
EcmResult EcmDecode(EcmDecoder& decoder, std::span<const uint8_t> input, std::span<uint8_t> output);
