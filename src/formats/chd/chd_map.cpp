/*
 * Reads a CHD's header and hunk map, and reduces the map layouts of versions 3 to 5 to one array
 * whose entries each say by themselves how to get their hunk. ReadChdHeader comes first, since the
 * map readers rely on its bounds when they multiply and allocate; SetChdUnit supplies the unit
 * size that versions 3 and 4 do not store, and ReadChdMap picks the reader for the layout. A
 * reference to an earlier hunk is resolved by copying that entry, so the array holds no links. A
 * refusal records its message and file offset through ChdRefuse and returns its kind.
 */
#include "formats/chd/chd_map.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "codec/crc16.h"
#include "core/job.h"
#include "formats/chd/chd_huffman.h"
#include "platform/dos.h"
#include "platform/endian.h"

namespace {

constexpr uint8_t kMagic[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
// Header lengths count from the start of the file, the 16 bytes of signature, length and version
// included.
constexpr uint32_t kV5HeaderBytes = 124;
constexpr uint32_t kV4HeaderBytes = 108;
constexpr uint32_t kV3HeaderBytes = 120;
constexpr uint32_t kMapHeaderBytes = 16;
constexpr uint32_t kV34EntryBytes = 16;
// Fifteen characters and the terminator: the zero byte is part of what ReadV34Map compares.
constexpr char kCookie[16] = "EndOfListCookie";

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 | uint32_t{uint8_t(s[2])} << 8 | uint8_t(s[3]);
}

// False for an unknown code, with codec left as it was.
bool CodecOf(uint32_t fourcc, ChdCodec& codec) {
  struct Known {
    uint32_t fourcc;
    ChdCodec codec;
  };
  static constexpr Known known[] = {
      {FourCC("zlib"), ChdCodec::Zlib},   {FourCC("lzma"), ChdCodec::Lzma},   {FourCC("huff"), ChdCodec::Huff},
      {FourCC("flac"), ChdCodec::Flac},   {FourCC("zstd"), ChdCodec::Zstd},   {FourCC("cdzl"), ChdCodec::CdZlib},
      {FourCC("cdlz"), ChdCodec::CdLzma}, {FourCC("cdfl"), ChdCodec::CdFlac}, {FourCC("cdzs"), ChdCodec::CdZstd},
  };
  for (const Known& k : known)
    if (k.fourcc == fourcc) {
      codec = k.codec;
      return true;
    }
  return false;
}

bool IsCdCodec(ChdCodec c) {
  return c == ChdCodec::CdZlib || c == ChdCodec::CdLzma || c == ChdCodec::CdFlac || c == ChdCodec::CdZstd;
}

// False when the seek fails or fewer than length bytes arrive. The limits come first because the
// position is passed on as a signed 64-bit value and the length as a signed 32-bit one.
bool ReadAtOffset(FileHandle* input, uint64_t offset, void* into, uint64_t length) {
  if (offset > INT64_MAX || length > INT32_MAX) return false;
  return ChangeFilePosition(input, static_cast<int64_t>(offset), OFFSET_BEGINNING) &&
         Read(input, into, static_cast<int32_t>(length)) == static_cast<int32_t>(length);
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

uint64_t Be48(const uint8_t* p) { return uint64_t{Be16(p)} << 32 | Be32(p + 2); }

using ull = unsigned long long;

// A FourCC as text, for a reason: four characters and the terminator.
struct FourCCText {
  char text[5];
};
// Returned by value, so the text of a temporary lasts until the ChdRefuse call it is an argument
// of has returned. Bytes outside printable ASCII become '?', and the fifth char stays zero.
FourCCText TextOf(uint32_t fourcc) {
  FourCCText t{};
  for (int b = 0; b < 4; ++b) {
    const auto c = static_cast<char>(fourcc >> (24 - 8 * b));
    t.text[b] = c >= ' ' && c <= '~' ? c : '?';
  }
  return t;
}

// Where the header keeps its sizes, by version: the hunk bytes, the
// logical bytes and (v3/v4) the hunk count.
int64_t HunkBytesField(uint32_t version) { return version == 5 ? 56 : version == 4 ? 44 : 76; }
int64_t LogicalBytesField(uint32_t version) { return version == 5 ? 32 : 28; }
constexpr int64_t kHunkCountField = 24;

// Bounds every version shares, checked before the map is allocated: a hunk
// of at most 512 KiB, and no more hunks than the file has bits, since
// every hunk costs at least one bit of map.
ChdRefusal CheckSizes(const ChdHeader& h, uint64_t fileSize) {
  if (h.hunkBytes == 0 || h.hunkBytes > kChdMaxHunkBytes)
    return ChdRefuse(ChdRefusal::Invalid, HunkBytesField(h.version),
                     "header field hunk bytes: %u is not between 1 and %u", h.hunkBytes, kChdMaxHunkBytes);
  if (h.logicalBytes == 0)
    return ChdRefuse(ChdRefusal::Invalid, LogicalBytesField(h.version),
                     "header field logical bytes: the image holds 0 bytes");
  // Version 5 stores no hunk count, so the refusal points at the logical size the count was
  // derived from.
  const int64_t countAt = h.version == 5 ? LogicalBytesField(h.version) : kHunkCountField;
  // The 32-bit limit also keeps later products small: with hunks of at most 512 KiB, count times
  // size stays below 2^51, and the map sizes below fit easily in 64 bits.
  if (h.hunkCount == 0 || h.hunkCount > fileSize * 8 || h.hunkCount > UINT32_MAX)
    return ChdRefuse(ChdRefusal::Invalid, countAt,
                     "header field hunk count: %llu hunks cannot fit a file of %llu bytes", ull{h.hunkCount},
                     ull{fileSize});
  if (h.hunkCount * h.hunkBytes < h.logicalBytes)
    return ChdRefuse(ChdRefusal::Invalid, countAt,
                     "header field hunk count: %llu hunks of %u bytes hold less than the %llu logical bytes",
                     ull{h.hunkCount}, h.hunkBytes, ull{h.logicalBytes});
  return ChdRefusal::None;
}

}  // namespace

// Returns kind so that a caller can record the reason and return in one statement. Variable
// arguments are not converted to match the format, so every 64-bit value for %llu has to be passed
// as ull.
ChdRefusal ChdRefuse(ChdRefusal kind, int64_t offset, const char* format, ...) {
  va_list args;
  va_start(args, format);
  RefuseV(0, nullptr, offset, format, args);
  va_end(args);
  return kind;
}

// Reads the 16 bytes common to all versions first, as only they tell how long the rest is. For
// versions 3 and 4, unitBytes, sha1, hasSha1 and compressedMap are left as they were; SetChdUnit
// fills in the first.
ChdRefusal ReadChdHeader(FileHandle* input, uint64_t fileSize, ChdHeader& h) {
  // Sized for version 5, the longest of the three headers.
  uint8_t raw[kV5HeaderBytes] = {};
  if (fileSize < 16 || !ReadAtOffset(input, 0, raw, 16))
    return ChdRefuse(ChdRefusal::Invalid, 0, "the file ends at byte %llu, inside the header", ull{fileSize});
  if (std::memcmp(raw, kMagic, 8) != 0) return ChdRefuse(ChdRefusal::Invalid, 0, "no \"MComprHD\" signature at byte 0");
  const uint32_t length = Be32(raw + 8);
  h.version = Be32(raw + 12);
  // An unknown version gets the version 3 length here, but is refused before want is used.
  const uint32_t want = h.version == 5 ? kV5HeaderBytes : h.version == 4 ? kV4HeaderBytes : kV3HeaderBytes;
  if (h.version < 3 || h.version > 5)
    return ChdRefuse(ChdRefusal::Unsupported, 12, "header field version: %u is not 3, 4 or 5", h.version);
  if (length != want)
    return ChdRefuse(ChdRefusal::Invalid, 8, "header field length: %u bytes where version %u has %u", length, h.version,
                     want);
  if (fileSize < want || !ReadAtOffset(input, 16, raw + 16, want - 16))
    return ChdRefuse(ChdRefusal::Invalid, 16, "the file ends at byte %llu, inside the header of %u bytes",
                     ull{fileSize}, want);

  if (h.version == 5) {
    // An empty slot is skipped rather than ending the list, so codecCount ends one past the last
    // filled slot.
    for (uint32_t slot = 0; slot < 4; ++slot) {
      h.fourccs[slot] = Be32(raw + 16 + 4 * slot);
      if (h.fourccs[slot] == 0) continue;
      if (!CodecOf(h.fourccs[slot], h.codecs[slot]))
        return ChdRefuse(ChdRefusal::Unsupported, 16 + 4 * slot,
                         "header field codec %u: \"%s\" is not a codec this reader knows", slot,
                         TextOf(h.fourccs[slot]).text);
      h.codecCount = slot + 1;
    }
    // The first slot alone decides between the two version 5 map layouts.
    h.compressedMap = h.fourccs[0] != 0;
    h.logicalBytes = Be64(raw + 32);
    h.mapOffset = Be64(raw + 40);
    h.metaOffset = Be64(raw + 48);
    h.hunkBytes = Be32(raw + 56);
    h.unitBytes = Be32(raw + 60);
    std::memcpy(h.rawSha1, raw + 64, 20);
    std::memcpy(h.sha1, raw + 84, 20);
    // Twenty zero bytes stand for a hash that was not recorded; the parent's hash below is read
    // the same way, as no parent.
    h.hasSha1 = !AllZero(h.sha1, 20);
    if (!AllZero(raw + 104, 20))
      return ChdRefuse(ChdRefusal::NeedsParent, 104, "header field parent SHA-1: the hunks need a parent file");
    // Both zero tests stand before the remainder, and they also guard the division that derives
    // the hunk count, which runs before CheckSizes.
    if (h.unitBytes == 0 || h.hunkBytes == 0 || h.hunkBytes % h.unitBytes != 0)
      return ChdRefuse(ChdRefusal::Invalid, 60, "header field unit bytes: %u units do not fill hunks of %u bytes",
                       h.unitBytes, h.hunkBytes);
    // Rounds up: 10000 bytes in hunks of 4096 are 14095 / 4096 = 3 hunks. A logical size so near
    // 2^64 that the sum wraps leaves less than one hunk, hence a count of 0, which CheckSizes
    // refuses.
    h.hunkCount = (h.logicalBytes + h.hunkBytes - 1) / h.hunkBytes;
  } else {
    const uint32_t flags = Be32(raw + 16);
    // Bit 0 is the parent flag; bit 1 is accepted and has no effect on reading.
    if ((flags & 1) != 0)
      return ChdRefuse(ChdRefusal::NeedsParent, 16, "header field flags: the hunks need a parent file");
    if ((flags & ~3u) != 0)
      return ChdRefuse(ChdRefusal::Invalid, 16, "header field flags: 0x%x holds bits no version defines", flags);
    const uint32_t compression = Be32(raw + 20);
    if (compression > 2)  // 3 is the A/V codec
      return ChdRefuse(ChdRefusal::Unsupported, 20, "header field compression: type %u is not one this reader knows",
                       compression);
    // Types 1 and 2 are both read as zlib and put into slot 0, so that the checks on codecs serve
    // all versions. With type 0 the count stays 0, and ReadV34Map then refuses any compressed
    // entry.
    h.codecCount = compression != 0 ? 1 : 0;
    h.codecs[0] = ChdCodec::Zlib;
    h.fourccs[0] = compression != 0 ? FourCC("zlib") : 0;
    h.hunkCount = Be32(raw + 24);
    h.logicalBytes = Be64(raw + 28);
    h.metaOffset = Be64(raw + 36);
    // These two places must agree with HunkBytesField, which gives the offset reported for a bad
    // value.
    h.hunkBytes = Be32(raw + (h.version == 4 ? 44 : 76));
    std::memcpy(h.rawSha1, raw + (h.version == 4 ? 88 : 80), 20);
    // Versions 3 and 4 have no field for the map's place: it starts right after the header.
    h.mapOffset = want;
  }
  h.hasRawSha1 = !AllZero(h.rawSha1, 20);
  // Must run before the block below, which divides by hunkBytes; for versions 3 and 4 nothing has
  // ruled out zero until now.
  if (ChdRefusal r = CheckSizes(h, fileSize); r != ChdRefusal::None) return r;
  if (h.version < 5) {
    // v3/v4 store the hunk count that v5 derives: it must be the one the
    // logical size needs, and its map of 16 bytes per hunk and the cookie
    // must fit in the file before memory is taken for them.
    const uint64_t need = h.logicalBytes / h.hunkBytes + (h.logicalBytes % h.hunkBytes != 0 ? 1 : 0);
    // The count needed is a quotient plus one for a remainder, a form that cannot wrap: 10000
    // bytes in hunks of 4096 need 2 + 1 = 3.
    if (h.hunkCount != need)
      return ChdRefuse(ChdRefusal::Invalid, kHunkCountField,
                       "header field hunk count: %llu where %llu logical bytes need %llu", ull{h.hunkCount},
                       ull{h.logicalBytes}, ull{need});
    // The map offset equals the header length, which the file was found to hold, so the
    // subtraction cannot go below zero.
    if (kV34EntryBytes * h.hunkCount + sizeof kCookie > fileSize - h.mapOffset)
      return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset),
                       "the file ends at byte %llu, inside the map of %llu hunks at byte %llu", ull{fileSize},
                       ull{h.hunkCount}, ull{h.mapOffset});
  }
  // A CD codec splits a hunk into frames of sector and subcode bytes, so a part of a frame could
  // not be decoded. Hunks of 19584 bytes pass, being 8 frames of 2448.
  for (uint32_t slot = 0; slot < h.codecCount; ++slot)
    if (IsCdCodec(h.codecs[slot]) && h.hunkBytes % kChdCdFrameBytes != 0)
      return ChdRefuse(ChdRefusal::Invalid, HunkBytesField(h.version),
                       "header field hunk bytes: %u is not a whole number of %u-byte frames, as codec \"%s\" needs",
                       h.hunkBytes, kChdCdFrameBytes, TextOf(h.fourccs[slot]).text);
  return ChdRefusal::None;
}

// Whether the image is a CD is not in the old headers, so the caller has to say. Only a CD can be
// refused: otherwise the unit is the hunk itself and divides it. A CD with hunks of 8192 bytes
// fails, as 3 frames take 7344 and 848 bytes are left over. Expects hunkBytes to have passed
// ReadChdHeader.
ChdRefusal SetChdUnit(ChdHeader& h, bool cd) {
  if (h.version == 5) return ChdRefusal::None;
  h.unitBytes = cd ? kChdCdFrameBytes : h.hunkBytes;
  if (h.hunkBytes % h.unitBytes == 0) return ChdRefusal::None;
  return ChdRefuse(ChdRefusal::Invalid, HunkBytesField(h.version),
                   "header field hunk bytes: %u is not a whole number of the CD's %u-byte frames", h.hunkBytes,
                   h.unitBytes);
}

namespace {

// The map, or its header, runs past the end of the file (or cannot be read there).
ChdRefusal MapCutShort(const ChdHeader& h, uint64_t fileSize) {
  return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset),
                   "the file ends at byte %llu, inside the map of %llu hunks at byte %llu", ull{fileSize},
                   ull{h.hunkCount}, ull{h.mapOffset});
}

ChdRefusal NoMemoryForMap(const ChdHeader& h) {
  return ChdRefuse(ChdRefusal::NoMemory, static_cast<int64_t>(h.mapOffset), "no memory for the map of %llu hunks",
                   ull{h.hunkCount});
}

// v5 uncompressed: a u32 per hunk, the hunk's place in hunk units.
ChdRefusal ReadPlainMap(FileHandle* input, uint64_t fileSize, const ChdHeader& h, ChdHunk* hunks) {
  const uint64_t bytes = 4 * h.hunkCount;
  // The offset is compared first, so that the subtraction after it cannot wrap; the same pair of
  // tests guards the other ranges in the map readers.
  if (h.mapOffset > fileSize || bytes > fileSize - h.mapOffset) return MapCutShort(h, fileSize);
  VecPtr<uint8_t> raw = AllocArray<uint8_t>(bytes);
  if (!raw) return NoMemoryForMap(h);
  if (!ReadAtOffset(input, h.mapOffset, raw.get(), bytes)) return MapCutShort(h, fileSize);
  for (uint64_t i = 0; i < h.hunkCount; ++i) {
    const uint64_t place = Be32(raw.get() + 4 * i);
    ChdHunk& e = hunks[i];
    // Place 0 would be the file header, so it can mark a hunk that is not stored and reads as
    // zeros.
    if (place == 0) {
      e.type = ChdHunkType::Zero;
      continue;
    }
    // This layout has no check values, so crc and hasCrc are not touched. A place of 5 with hunks
    // of 4096 bytes is byte 20480.
    e.type = ChdHunkType::Stored;
    e.offset = place * h.hunkBytes;
    e.length = h.hunkBytes;
    if (e.offset > fileSize || h.hunkBytes > fileSize - e.offset)
      return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset + 4 * i),
                       "hunk %llu of %llu: the map entry at byte %llu places it at byte %llu, past the end of the file",
                       ull{i}, ull{h.hunkCount}, ull{h.mapOffset + 4 * i}, ull{e.offset});
  }
  return ChdRefusal::None;
}

// A hunk whose stored bytes the map places past the end of the file; at:
// the map entry (v3/v4) or the map (v5).
ChdRefusal HunkPastEnd(const ChdHeader& h, uint64_t i, const ChdHunk& e, int64_t at, uint64_t fileSize) {
  return ChdRefuse(ChdRefusal::Invalid, at,
                   "hunk %llu of %llu: the map places its %u bytes at byte %llu, past the end of the file at %llu",
                   ull{i}, ull{h.hunkCount}, e.length, ull{e.offset}, ull{fileSize});
}

// The v5 map's bitstream does not say the type of hunk i, or ends before
// the fields of hunk i.
ChdRefusal BadTypeStream(const ChdHeader& h, uint64_t i) {
  return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset),
                   "hunk %llu of %llu: the map at byte %llu does not decode its type", ull{i}, ull{h.hunkCount},
                   ull{h.mapOffset});
}
ChdRefusal MapEndsEarly(const ChdHeader& h, uint64_t i) {
  return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset),
                   "hunk %llu of %llu: the map at byte %llu ends before its entry", ull{i}, ull{h.hunkCount},
                   ull{h.mapOffset});
}

// The codes of the v5 map's type stream.
enum : uint32_t {
  kSlot0 = 0,  // 0..3: a codec slot
  // Stored as is: only a CRC follows in the stream, since the length is that of a hunk.
  kNone = 4,
  // A copy of an earlier hunk, whose number follows in the stream.
  kSelf = 5,
  kParent = 6,
  // The two run codes are used up while the types are read and are never a hunk's own code.
  kRleSmall = 7,
  kRleLarge = 8,
  // The same hunk as the last reference; with kSelf1, the one after it. Neither has a field in the
  // stream.
  kSelf0 = 9,
  kSelf1 = 10,
  kParentSelf = 11,
  kParent0 = 12,
  kParent1 = 13,
};

// Takes two passes over the hunks because the stream holds all types first and all fields after
// them. One ChdBits runs through tree, types and fields, so reading one bit too many or too few in
// any of them shifts everything behind it. On a refusal the array may be partly filled, some
// entries still holding a type code in crc.
ChdRefusal ReadCompressedMap(FileHandle* input, uint64_t fileSize, const ChdHeader& h, ChdHunk* hunks) {
  uint8_t head[kMapHeaderBytes];
  const auto at = static_cast<int64_t>(h.mapOffset);
  if (h.mapOffset > fileSize || kMapHeaderBytes > fileSize - h.mapOffset ||
      !ReadAtOffset(input, h.mapOffset, head, kMapHeaderBytes))
    return MapCutShort(h, fileSize);
  const uint32_t length = Be32(head);
  // The map stores no offsets: the hunks' bytes lie one after another from here. If cur is 1000
  // and the first hunk takes 300 bytes, the second starts at 1300.
  uint64_t cur = Be48(head + 4);
  const uint16_t mapCrc = Be16(head + 10);
  const uint32_t lengthBits = head[12], selfBits = head[13];
  // A length must fit the 24-bit field of the raw map below, and ChdBits reads at most 32 bits at
  // once.
  if (lengthBits > 24 || selfBits > 32)
    return ChdRefuse(ChdRefusal::Invalid, at + 12,
                     "the map at byte %llu: fields of %u length bits and %u reference bits, more than 24 and 32",
                     ull{h.mapOffset}, lengthBits, selfBits);
  if (length > fileSize - h.mapOffset - kMapHeaderBytes) return MapCutShort(h, fileSize);
  // The extra byte keeps the request above zero when the stream is empty.
  VecPtr<uint8_t> stream = AllocArray<uint8_t>(length + 1);
  if (!stream) return NoMemoryForMap(h);
  if (!ReadAtOffset(input, h.mapOffset + kMapHeaderBytes, stream.get(), length)) return MapCutShort(h, fileSize);

  ChdBits bits{stream.get(), length};
  ChdHuffman tree;
  tree.symbols = 16;
  // With 8 bits at most, ReadChdHuffmanRle takes the tree's lengths in fields of 4 bits.
  tree.maxBits = 8;
  if (!ReadChdHuffmanRle(tree, bits))
    return ChdRefuse(ChdRefusal::Invalid, at + kMapHeaderBytes,
                     "the map at byte %llu: its Huffman tree of hunk types does not decode", ull{h.mapOffset});

  // First the type of every hunk. A run repeats the last code that was not
  // a run itself (the reference codes among them, so a stretch of hunks
  // each pointing one further is one run).
  const uint64_t n = h.hunkCount;
  // A run before any other code therefore repeats code 0, the first codec slot.
  uint32_t last = 0;
  uint64_t repeat = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (repeat > 0) {
      hunks[i].crc = last;
      --repeat;
      continue;
    }
    const int32_t symbol = DecodeChdSymbol(tree, bits);
    // The tree has 16 symbols, but 14 and 15 have no meaning as a type.
    if (symbol < 0 || symbol > static_cast<int32_t>(kParent1)) return BadTypeStream(h, i);
    if (symbol == static_cast<int32_t>(kRleSmall)) {
      const int32_t count = DecodeChdSymbol(tree, bits);
      if (count < 0) return BadTypeStream(h, i);
      // The current hunk takes the repeated code too, so a count of 0 covers 3 hunks and a count
      // of 15 covers 18.
      repeat = 2 + static_cast<uint64_t>(count);
    } else if (symbol == static_cast<int32_t>(kRleLarge)) {
      const int32_t hi = DecodeChdSymbol(tree, bits);
      const int32_t lo = DecodeChdSymbol(tree, bits);
      if (hi < 0 || lo < 0) return BadTypeStream(h, i);
      // Goes on where the small run stops, from 19 hunks to 274 with the current one. With hi 1
      // and lo 2, repeat is 18 + 16 + 2 = 36, which makes 37 hunks. A run longer than the hunks
      // left ends with the loop.
      repeat = 2 + 16 + (static_cast<uint64_t>(hi) << 4) + static_cast<uint64_t>(lo);
    } else {
      last = static_cast<uint32_t>(symbol);
    }
    hunks[i].crc = last;  // the code, until the walk below replaces it
  }
  // Zeros read past the end may have decoded as types, so none of them is used until this test has
  // passed.
  if (bits.overrun)
    return ChdRefuse(ChdRefusal::Invalid, at, "the map at byte %llu ends inside its hunk types", ull{h.mapOffset});

  // Then each hunk's fields in order, rebuilding the 12-byte raw map the
  // header's CRC covers: type, length u24, offset u48, crc u16.
  VecPtr<uint8_t> rawMap = AllocArray<uint8_t>(12 * n);
  if (!rawMap) return NoMemoryForMap(h);
  // Starts at 0, so a kSelf0 ahead of any kSelf refers to hunk 0.
  uint64_t lastSelf = 0;
  for (uint64_t i = 0; i < n; ++i) {
    ChdHunk& e = hunks[i];
    // Taken out before the entry is filled, since crc is about to hold the check value or be
    // overwritten by a copied entry.
    const uint32_t code = e.crc;
    e.crc = 0;
    uint8_t baseType = 0;
    uint32_t rawLength = 0;
    uint64_t rawOffset = 0;
    if (code <= 3) {
      if (code >= h.codecCount)
        return ChdRefuse(ChdRefusal::Invalid, at,
                         "hunk %llu of %llu: the map names codec slot %u, which the header leaves empty", ull{i},
                         ull{n}, code);
      e.type = ChdHunkType::Codec;
      e.codec = h.codecs[code];
      // The order of these two reads is the order in the stream: length, then CRC.
      e.length = bits.Read(lengthBits);
      e.crc = bits.Read(16);
      e.offset = cur;
      cur += e.length;
      baseType = static_cast<uint8_t>(code);
    } else if (code == kNone) {
      e.type = ChdHunkType::Stored;
      e.length = h.hunkBytes;
      e.crc = bits.Read(16);
      e.offset = cur;
      cur += h.hunkBytes;
      baseType = kNone;
    } else if (code == kSelf || code == kSelf0 || code == kSelf1) {
      // kSelf0 matches neither branch and keeps the number. After a kSelf naming hunk 100, a run
      // of kSelf1 gives 101, 102 and so on.
      if (code == kSelf)
        lastSelf = bits.Read(selfBits);
      else if (code == kSelf1)
        ++lastSelf;
      // Writers only point back, so a reference forward or to itself is
      // damage, and resolving in order needs no recursion.
      if (lastSelf >= i)
        return ChdRefuse(ChdRefusal::Invalid, at,
                         "hunk %llu of %llu: the map points it at hunk %llu, not an earlier one", ull{i}, ull{n},
                         ull{lastSelf});
      baseType = kSelf;
      rawOffset = lastSelf;
      // The earlier entry is already resolved, even if it was a reference itself, so one copy
      // brings its type, codec, place and check value.
      e = hunks[lastSelf];
    } else {
      return ChdRefuse(ChdRefusal::NeedsParent, at, "hunk %llu of %llu: the map points it at the parent file", ull{i},
                       ull{n});
    }
    // A copied entry skips this: its range was tested and hasCrc set when the hunk it names was
    // read.
    if (baseType != kSelf) {
      if (e.offset > fileSize || e.length > fileSize - e.offset) return HunkPastEnd(h, i, e, at, fileSize);
      e.hasCrc = true;
      rawLength = e.length;
      rawOffset = e.offset;
    }
    // The raw map has one reference type, so kSelf0 and kSelf1 go in as kSelf, with the hunk
    // number as offset and zeros for length and CRC. Writing the stream's own code or the copied
    // values would change the bytes the CRC is taken over.
    uint8_t* r = rawMap.get() + 12 * i;
    r[0] = baseType;
    r[1] = static_cast<uint8_t>(rawLength >> 16), r[2] = static_cast<uint8_t>(rawLength >> 8);
    r[3] = static_cast<uint8_t>(rawLength);
    // Big-endian: the shifts run from 40 down to 0.
    for (int b = 0; b < 6; ++b) r[4 + b] = static_cast<uint8_t>(rawOffset >> (40 - 8 * b));
    const uint32_t crc = baseType == kSelf ? 0 : e.crc;
    r[10] = static_cast<uint8_t>(crc >> 8), r[11] = static_cast<uint8_t>(crc);
    // Tested for each hunk, so that the message names the first one whose fields are cut off.
    if (bits.overrun) return MapEndsEarly(h, i);
  }
  // The check covers the expanded entries rather than the stream, so it can only come after every
  // hunk is resolved.
  if (Crc16Ccitt(std::span<const uint8_t>(rawMap.get(), 12 * n)) != mapCrc)
    return ChdRefuse(ChdRefusal::Invalid, at + 10, "the map at byte %llu does not match its CRC-16", ull{h.mapOffset});
  return ChdRefusal::None;
}

// v3/v4: 16 bytes per hunk after the header, then the end cookie.
ChdRefusal ReadV34Map(FileHandle* input, uint64_t fileSize, const ChdHeader& h, ChdHunk* hunks) {
  const uint64_t bytes = kV34EntryBytes * h.hunkCount;
  if (h.mapOffset > fileSize || bytes + sizeof kCookie > fileSize - h.mapOffset) return MapCutShort(h, fileSize);
  VecPtr<uint8_t> raw = AllocArray<uint8_t>(bytes + sizeof kCookie);
  if (!raw) return NoMemoryForMap(h);
  if (!ReadAtOffset(input, h.mapOffset, raw.get(), bytes + sizeof kCookie)) return MapCutShort(h, fileSize);
  // The cookie directly follows the last entry, so a wrong hunk count or a shifted map shows up
  // here, before any entry is used.
  if (std::memcmp(raw.get() + bytes, kCookie, sizeof kCookie) != 0)
    return ChdRefuse(ChdRefusal::Invalid, static_cast<int64_t>(h.mapOffset + bytes),
                     "the map of %llu hunks has no end cookie at byte %llu", ull{h.hunkCount},
                     ull{h.mapOffset + bytes});
  const uint64_t n = h.hunkCount;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* r = raw.get() + kV34EntryBytes * i;
    const uint64_t place = h.mapOffset + kV34EntryBytes * i;  // of the entry
    const auto at = static_cast<int64_t>(place);
    ChdHunk& e = hunks[i];
    // What this field means depends on the type: a file offset for types 1 and 2, the data itself
    // for type 3, and a hunk number for type 4.
    e.offset = Be64(r);
    e.crc = Be32(r + 8);
    // The low 16 bits come first and the high byte after them: bytes 12 34 01 in hex give 0x11234.
    e.length = Be16(r + 12) | uint32_t{r[14]} << 16;
    const uint8_t flags = r[15];
    // The flag is inverted: a set bit means the entry has no check value.
    e.hasCrc = (flags & 0x10) == 0;
    // Makes DecodeChdHunk compare a CRC-32, where version 5 entries have a CRC-16.
    e.crc32 = true;
    switch (flags & 0x0F) {
      case 1:
        if (h.codecCount == 0)
          return ChdRefuse(ChdRefusal::Invalid, at,
                           "hunk %llu of %llu: the map entry at byte %llu is compressed in a file without compression",
                           ull{i}, ull{n}, ull{place});
        e.type = ChdHunkType::Codec;
        e.codec = ChdCodec::Zlib;
        break;
      case 2:
        e.type = ChdHunkType::Stored;
        // DecodeChdHunk copies a stored hunk whole and refuses any other length, so the mismatch
        // is reported here with its map entry.
        if (e.length != h.hunkBytes)
          return ChdRefuse(ChdRefusal::Invalid, at,
                           "hunk %llu of %llu: the map entry at byte %llu stores %u bytes, not the hunk's %u", ull{i},
                           ull{n}, ull{place}, e.length, h.hunkBytes);
        break;
      case 3:
        e.type = ChdHunkType::Mini;
        e.length = 0;
        // Skips the range test after the switch, which would take the 8 data bytes for a file
        // offset.
        continue;
      case 4: {
        if (e.offset >= i)
          return ChdRefuse(ChdRefusal::Invalid, at,
                           "hunk %llu of %llu: the map entry at byte %llu points at hunk %llu, not an earlier one",
                           ull{i}, ull{n}, ull{place}, ull{e.offset});
        // Replaces the whole entry, this one's own CRC and flags included, with one already
        // resolved and tested. The test above keeps the index below i, so chains end without
        // recursion.
        e = hunks[e.offset];
        continue;
      }
      case 5:
        return ChdRefuse(ChdRefusal::NeedsParent, at,
                         "hunk %llu of %llu: the map entry at byte %llu points at the parent file", ull{i}, ull{n},
                         ull{place});
      case 6:  // a second codec, which no compression type read here has
        return ChdRefuse(ChdRefusal::Unsupported, at,
                         "hunk %llu of %llu: the map entry at byte %llu names a second codec", ull{i}, ull{n},
                         ull{place});
      default:  // 0 marks an entry never filled in; 7 and up are no type
        return ChdRefuse(ChdRefusal::Invalid, at,
                         "hunk %llu of %llu: the map entry at byte %llu has type %u, which is none", ull{i}, ull{n},
                         ull{place}, flags & 0x0Fu);
    }
    // Only types 1 and 2 get here; both have their bytes in the file.
    if (e.offset > fileSize || e.length > fileSize - e.offset) return HunkPastEnd(h, i, e, at, fileSize);
  }
  return ChdRefusal::None;
}

}  // namespace

// Expects a header that passed ReadChdHeader, whose limit on the count bounds this allocation. The
// array is assigned before the map is read, so after a refusal hunks may hold entries that must
// not be used.
ChdRefusal ReadChdMap(FileHandle* input, uint64_t fileSize, const ChdHeader& h, VecPtr<ChdHunk>& hunks) {
  hunks = AllocArray<ChdHunk>(h.hunkCount, MEMF_SHARED | MEMF_CLEAR);
  if (!hunks) return NoMemoryForMap(h);
  // The readers set only the fields a type needs (a zero hunk gets just its type), so each entry
  // must start from ChdHunk's own defaults, which cleared memory alone would not ensure.
  for (uint64_t i = 0; i < h.hunkCount; ++i) new (&hunks[i]) ChdHunk();
  if (h.version != 5) return ReadV34Map(input, fileSize, h, hunks.get());
  if (!h.compressedMap) return ReadPlainMap(input, fileSize, h, hunks.get());
  return ReadCompressedMap(input, fileSize, h, hunks.get());
}
