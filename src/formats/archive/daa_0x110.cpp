#include "formats/archive/daa_0x110.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "codec/bcj_x86.h"
#include "codec/lzma_raw.h"
#include "codec/permuted_inflate.h"
#include "platform/endian.h"

namespace {

constexpr uint8_t kDaaMagic[4] = {'D', 'A', 'A', '\0'};
constexpr uint8_t kGbiMagic[4] = {'G', 'B', 'I', '\0'};

// Header fields.
constexpr size_t kTableOffsetField = 0x10;
constexpr size_t kVersionField = 0x14;
constexpr size_t kDataOffsetField = 0x18;
constexpr size_t kLayoutField = 0x1C;  // 1 in every image seen
constexpr size_t kSizeWordField = 0x24;
constexpr size_t kIsoSizeField = 0x28;
constexpr size_t kTotalSizeField = 0x30;
constexpr size_t kProfileField = 0x38;
constexpr size_t kPackedTableField = 0x39;
constexpr size_t kWidthsField = 0x3D;
constexpr size_t kFilterField = 0x3E;
constexpr size_t kLzmaPropertiesField = 0x3F;
constexpr size_t kHeaderCrcField = 0x48;  // the CRC-32 of the bytes before it

// Only the low 24 bits of the data offset are the offset; the high byte
// holds flags whose meaning is not known.
constexpr uint32_t kDataOffsetMask = 0xFFFFFF;
// The chunk size is the size word's low 12 bits in units of 16 KiB.
constexpr uint32_t kChunkUnitsMask = 0xFFF;
constexpr int kChunkUnitShift = 14;

// A table value is the chunk's stored length less this.
constexpr uint64_t kLengthBias = 5;

// GBI's table flags, block-type numbering and protection are only known
// from other readers' sources, which disagree on how they combine with the
// mask; no real image sets them, so they are refused.
constexpr uint32_t kGbiUntestedFlags = kDaaTableDeflated | kDaaTableXorMasked | kDaaTableSubtracted;

// The XOR mask's key bytes, one per entry number modulo 8. The mask of entry
// k is ((k ^ key[k & 7]) & 0xFF) in every byte. No image seen sets the flag;
// the counter is taken to advance with each entry, the rule favoured.
constexpr uint8_t kXorKey[8] = {0x0A, 0x35, 0x2D, 0x3F, 0x08, 0x33, 0x09, 0x15};

constexpr uint32_t kDescriptorHead = 8;  // type and length
constexpr uint32_t kDescriptorVolume = 1;
constexpr uint32_t kDescriptorSplit = 2;
constexpr uint32_t kDescriptorEncryption = 3;
constexpr uint32_t kEncryptionFields = 8 + kDaaKeySize;  // method, check value, key

// The length bits when the header leaves them to be derived: the chunk size
// halved until it is no more than the type width, counted.
uint8_t DerivedLengthBits(uint32_t chunkSize, uint32_t typeBits) {
  uint8_t bits = 0;
  for (uint32_t s = chunkSize; s > typeBits; s >>= 1) ++bits;
  return bits;
}

// Reads width bits (up to 57) from bit offset at of an LSB-first stream;
// the caller has checked that they lie in the stream.
uint64_t BitsAt(std::span<const uint8_t> stream, uint64_t at, uint32_t width) {
  const size_t first = static_cast<size_t>(at / 8);
  uint64_t window = 0;
  for (size_t i = 0; i < 8 && first + i < stream.size(); ++i) window |= uint64_t{stream[first + i]} << (8 * i);
  window >>= at % 8;
  return width == 64 ? window : window & ((uint64_t{1} << width) - 1);
}

// The running subtract: the ISO's sector count gives a key and its step.
void UndoSubtract(uint64_t isoSize, std::span<uint8_t> bytes) {
  const uint64_t sectors = isoSize / 2048;
  const uint8_t step = static_cast<uint8_t>(sectors >> 8);
  uint8_t key = static_cast<uint8_t>(sectors);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(b - key);
    key = static_cast<uint8_t>(key + step);
  }
}

uint64_t XorMask(uint32_t entry, uint32_t width) {
  const uint32_t byte = (entry ^ kXorKey[entry & 7]) & 0xFF;
  const uint64_t mask = uint64_t{byte} * 0x01010101u;
  return width >= 64 ? mask : mask & ((uint64_t{1} << width) - 1);
}

// The table's bytes in the clear: inflated first when the table is
// deflated, then with the running subtract undone. wanted is the bytes the
// entries in use take; a deflated table must give at least that many.
DaaStatus ClearTable(const Daa110Header& header, std::span<const uint8_t> table, uint64_t wanted,
                     VecPtr<uint8_t>& clear, size_t& clearSize) {
  if ((header.sizeWord & kDaaTableDeflated) != 0) {
    // No image seen sets this flag; the packed bytes are taken to be raw
    // deflate like the chunks. A wrong guess fails here or in the size
    // checks of the entries, never as wrong output.
    if (header.packedTableSize == 0 || header.packedTableSize > table.size()) return DaaStatus::Corrupt;
    clearSize = static_cast<size_t>(wanted);
    clear = AllocArray<uint8_t>(std::max<size_t>(clearSize, 1));
    if (!clear) return DaaStatus::NoMemory;
    CodecContextPtr context = NewCodecContext();
    if (!context) return DaaStatus::NoMemory;
    const DecodeResult r =
        Decode(*context, CodecKind::RawDeflate, table.first(header.packedTableSize), {clear.get(), clearSize});
    // Bytes after the entries in use are padding; the stream may go on.
    if (r.status == DecodeStatus::NoMemory) return DaaStatus::NoMemory;
    const bool filled = r.status == DecodeStatus::Ok || r.status == DecodeStatus::TooLong;
    if (!filled || r.produced != clearSize) return DaaStatus::Corrupt;
  } else {
    clearSize = table.size();
    clear = AllocArray<uint8_t>(std::max<size_t>(clearSize, 1));
    if (!clear) return DaaStatus::NoMemory;
    if (clearSize > 0) std::memcpy(clear.get(), table.data(), clearSize);
  }
  if ((header.sizeWord & kDaaTableSubtracted) != 0) UndoSubtract(header.isoSize, {clear.get(), clearSize});
  return DaaStatus::Ok;
}

// GBI's mask over the table's bytes: each byte less the low byte of the
// header's CRC, then XOR a quarter of the table's length. The length is
// that of the entries' bytes; the sources disagree on whether a region
// with a spare byte beyond them counts it, so such a region is refused.
DaaStatus UnmaskGbiTable(const Daa110Header& header, std::span<uint8_t> table) {
  const uint64_t width = uint64_t{header.lengthBits} + header.typeBits;
  const uint64_t entries = uint64_t{table.size()} * 8 / width;
  const uint64_t masked = (entries * width + 7) / 8;
  if (masked != table.size()) return DaaStatus::UnsupportedGbi;
  const uint8_t key = static_cast<uint8_t>(header.headerCrc);
  const uint8_t x = static_cast<uint8_t>(masked / 4);
  for (uint8_t& b : table) b = static_cast<uint8_t>(static_cast<uint8_t>(b - key) ^ x);
  return DaaStatus::Ok;
}

// The destinations of a block of d nibble slots, built as the password
// says. "Walking k" from slot a moves a on one slot at a time, from d back
// to wrap, counting only free slots, and takes the slot it stops on.
struct SlotWalk {
  bool taken[2 * kDaaCipherBlock];
  uint32_t d;
  uint32_t a;

  uint8_t Walk(uint32_t k, uint32_t wrap) {
    for (uint32_t steps = 0; steps < k;) {
      if (++a == d) a = wrap;
      if (!taken[a]) ++steps;
    }
    taken[a] = true;
    return static_cast<uint8_t>(a);
  }
  void FreeAll() { std::memset(taken, 0, sizeof taken); }
};

void BuildTable(std::span<const uint8_t> password, uint32_t n, uint8_t* dest) {
  SlotWalk walk;
  walk.FreeAll();
  walk.d = 2 * n;
  const uint32_t d = walk.d;
  const uint32_t first = password[0];
  if (d <= 64) {
    walk.a = std::min(first >> 5, d - 1);
    for (uint32_t s = 0; s < d; ++s) dest[s] = walk.Walk(11, 0);
  } else {
    // The first destination is fixed in the upper slots; the next ones walk
    // the upper slots by the password's further bytes, the last 32 fill the
    // rest by a step from the first byte.
    walk.a = (first >> 5) + 32;
    walk.taken[walk.a] = true;
    dest[0] = static_cast<uint8_t>(walk.a);
    walk.a = first >> 5;
    for (uint32_t s = 1; s <= d - 33; ++s) {
      const uint32_t k = s < password.size() && password[s] != 0 ? password[s] : 11;
      dest[s] = walk.Walk(k, 32);
    }
    const uint32_t step = (first & 7) != 0 ? (first & 7) : 7;
    for (uint32_t s = d - 32; s < d; ++s) dest[s] = walk.Walk(step, 0);
    // Bits 3 and 4 of the first byte shuffle these destinations once more.
    // Blocks of 32 bytes or fewer keep the plain walk: a protected image's
    // short last blocks (a chunk's length modulo 128) decrypt only so.
    if ((first & 24) != 0) {
      uint8_t old[2 * kDaaCipherBlock];
      std::memcpy(old, dest, d);
      walk.FreeAll();
      walk.a = 0;
      for (uint32_t s = 0; s < d; ++s) dest[s] = old[walk.Walk(first & 24, 0)];
    }
  }
}

// One block: nibble i (the low half of byte i / 2 when i is even, the high
// half when odd) goes to the nibble slot the table names.
void DecryptBlock(std::span<const uint8_t> table, uint8_t* block, size_t n) {
  uint8_t out[kDaaCipherBlock] = {};
  for (size_t i = 0; i < 2 * n; ++i) {
    const uint8_t nibble = (block[i / 2] >> (4 * (i & 1))) & 0x0F;
    const uint8_t t = table[i];
    out[t / 2] |= static_cast<uint8_t>(nibble << (4 * (t & 1)));
  }
  std::memcpy(block, out, n);
}

}  // namespace

DaaFamily DaaFamilyOf(std::span<const uint8_t> header) {
  if (header.size() < sizeof kDaaMagic) return DaaFamily::None;
  if (std::memcmp(header.data(), kDaaMagic, sizeof kDaaMagic) == 0) return DaaFamily::Daa;
  if (std::memcmp(header.data(), kGbiMagic, sizeof kGbiMagic) == 0) return DaaFamily::Gbi;
  return DaaFamily::None;
}

uint32_t DaaVersionOf(std::span<const uint8_t> header) {
  return header.size() >= kVersionField + 4 ? Le32(header.data() + kVersionField) : 0;
}

DaaStatus ParseDaa110Header(std::span<const uint8_t> bytes, Daa110Header& header) {
  const DaaFamily family = DaaFamilyOf(bytes);
  if (bytes.size() < kDaaHeaderSize || family == DaaFamily::None) return DaaStatus::NotDaa;
  const uint8_t* p = bytes.data();
  const bool gbi = family == DaaFamily::Gbi;
  // GBI's table key is the header's CRC: a header that does not match it
  // would unmask the table into nonsense.
  const uint32_t headerCrc = Le32(p + kHeaderCrcField);
  if (gbi && crc32(crc32(0, nullptr, 0), p, kHeaderCrcField) != headerCrc) return DaaStatus::ChecksumMismatch;
  // A version-0x100 GBI is only known from sources (without the
  // permutation, with a table masked over all its bytes).
  if (gbi && Le32(p + kVersionField) == kDaaVersion100) return DaaStatus::UnsupportedGbi;
  if (Le32(p + kVersionField) != kDaaVersion110 || Le32(p + kLayoutField) != 1) return DaaStatus::UnsupportedVersion;
  header = Daa110Header{};
  header.family = family;
  header.headerCrc = headerCrc;
  header.tableOffset = Le32(p + kTableOffsetField);
  header.dataOffset = Le32(p + kDataOffsetField) & kDataOffsetMask;
  header.sizeWord = Le32(p + kSizeWordField);
  // GBI numbers its deflate block types with the index XOR 1; the real
  // images give index 0, the usual numbering. Any other is unproven.
  const uint32_t codes = (header.sizeWord >> kDaaBlockCodesShift) & 3;
  header.blockCodes = static_cast<uint8_t>(gbi ? codes ^ 1 : codes);
  if (gbi && (header.blockCodes != 0 || (header.sizeWord & kGbiUntestedFlags) != 0)) return DaaStatus::UnsupportedGbi;
  header.chunkSize = (header.sizeWord & kChunkUnitsMask) << kChunkUnitShift;
  header.isoSize = Le64(p + kIsoSizeField);
  header.totalSize = Le64(p + kTotalSizeField);
  header.profile = p[kProfileField];
  header.packedTableSize = Le32(p + kPackedTableField);
  const uint8_t widths = p[kWidthsField];
  header.typeBits = widths & 7;
  const uint8_t h = widths >> 3;
  header.filter = p[kFilterField];
  std::memcpy(header.lzmaProperties, p + kLzmaPropertiesField, sizeof header.lzmaProperties);

  if (header.chunkSize == 0) return DaaStatus::Corrupt;
  if (header.tableOffset < kDaaHeaderSize || header.dataOffset < header.tableOffset) return DaaStatus::Corrupt;
  // At most 41 + 7 bits an entry, which one 64-bit window holds.
  header.lengthBits = h != 0 ? static_cast<uint8_t>(h + 10) : DerivedLengthBits(header.chunkSize, header.typeBits);
  if (header.filter > 1) return DaaStatus::UnsupportedVersion;
  return DaaStatus::Ok;
}

namespace {

// A plan refused at the entry of list.faultChunk, for the rule fault says.
DaaStatus EntryRefused(DaaChunkList& list, const char* fault) {
  list.fault = fault;
  return DaaStatus::Corrupt;
}

}  // namespace

DaaStatus PlanDaa110Chunks(const Daa110Header& header, std::span<const uint8_t> table, uint64_t dataBytes,
                           DaaChunkList& list) {
  list = DaaChunkList{};
  const uint64_t chunkSize = header.chunkSize;
  if (chunkSize == 0) return DaaStatus::Corrupt;
  const uint64_t count = header.isoSize / chunkSize + (header.isoSize % chunkSize != 0 ? 1 : 0);
  // Every chunk takes at least kLengthBias stored bytes, so the data bounds
  // the count before anything is sized from it.
  if (count > dataBytes / kLengthBias || count > UINT32_MAX) return DaaStatus::Corrupt;
  const uint32_t width = uint32_t{header.lengthBits} + header.typeBits;
  const uint64_t wantedBytes = (count * width + 7) / 8;
  if ((header.sizeWord & kDaaTableDeflated) == 0 && wantedBytes > table.size()) return DaaStatus::Corrupt;

  VecPtr<uint8_t> clear;
  size_t clearSize = 0;
  if (DaaStatus s = ClearTable(header, table, wantedBytes, clear, clearSize); s != DaaStatus::Ok) return s;
  if (header.family == DaaFamily::Gbi) {
    if (DaaStatus s = UnmaskGbiTable(header, {clear.get(), clearSize}); s != DaaStatus::Ok) return s;
  }
  const std::span<const uint8_t> stream{clear.get(), clearSize};
  // Entries past the last whole one are padding, and past the ISO unused.
  if (count > uint64_t{clearSize} * 8 / width) return DaaStatus::Corrupt;

  list.chunks = AllocArray<DaaChunk>(std::max<uint64_t>(count, 1));
  if (!list.chunks) return DaaStatus::NoMemory;
  const bool masked = (header.sizeWord & kDaaTableXorMasked) != 0;
  uint64_t offset = 0;
  list.wanted = count;
  for (uint32_t k = 0; k < count; ++k) {
    list.faultChunk = k;
    const uint64_t at = uint64_t{k} * width;
    uint64_t value = BitsAt(stream, at, header.lengthBits);
    uint64_t type = BitsAt(stream, at + header.lengthBits, header.typeBits);
    if (masked) {
      value ^= XorMask(k, header.lengthBits);
      type ^= XorMask(k, header.typeBits);
    }
    const uint64_t length = value + kLengthBias;
    DaaChunk& chunk = list.chunks[k];
    chunk.offset = offset;
    chunk.size = static_cast<uint32_t>(std::min(chunkSize, header.isoSize - uint64_t{k} * chunkSize));
    chunk.x86 = false;
    if (length >= chunkSize) {
      // Its data, then the trailer: the data holds the chunk's ISO bytes
      // (a last chunk's may be padded) and is no longer than a chunk.
      if (length > chunkSize + kDaaChunkTrailer || length < chunk.size + uint64_t{kDaaChunkTrailer})
        return EntryRefused(list, "gives a stored chunk a length other than its bytes and trailer");
      chunk.kind = DaaChunkKind::Stored;
    } else if (type == 0) {
      // GBI's LZMA properties are only there with the flag.
      if (header.family == DaaFamily::Gbi && (header.sizeWord & kDaaLzmaUsed) == 0)
        return EntryRefused(list, "gives an LZMA chunk, but the header has no LZMA properties");
      chunk.kind = DaaChunkKind::Lzma;
      chunk.x86 = header.filter == 1;
    } else if (type == 1) {
      chunk.kind = DaaChunkKind::Deflate;
    } else {
      return EntryRefused(list, "gives a chunk kind that is neither LZMA nor deflate");
    }
    chunk.length = static_cast<uint32_t>(length);
    offset += length;
    if (offset > dataBytes) return EntryRefused(list, "reaches past the data the image's files hold");
  }
  list.count = static_cast<uint32_t>(count);
  return DaaStatus::Ok;
}

DaaStatus ReadDaaDescriptors(std::span<const uint8_t> area, DaaDescriptors& descriptors, DaaDescriptorFault* fault) {
  descriptors = DaaDescriptors{};
  DaaDescriptorFault unused;
  DaaDescriptorFault& at = fault != nullptr ? *fault : unused;
  size_t p = 0;
  while (area.size() - p >= kDescriptorHead) {
    const uint32_t type = Le32(area.data() + p);
    const uint32_t length = Le32(area.data() + p + 4);
    at = {p, length, 0};
    if (length < kDescriptorHead) return DaaStatus::Corrupt;
    // The last descriptor's body may be cut by the table's start.
    const size_t bodySize = std::min<size_t>(length - kDescriptorHead, area.size() - p - kDescriptorHead);
    const std::span<const uint8_t> body = area.subspan(p + kDescriptorHead, bodySize);
    if (type == kDescriptorVolume || type == kDescriptorSplit) descriptors.split = true;
    if (type == kDescriptorEncryption) {
      at.body = body.size();
      if (body.size() < kEncryptionFields) return DaaStatus::Corrupt;
      descriptors.encrypted = true;
      descriptors.method = Le32(body.data());
      descriptors.check = Le32(body.data() + 4);
      std::memcpy(descriptors.key, body.data() + 8, kDaaKeySize);
    }
    if (length >= area.size() - p) break;
    p += length;
  }
  if (descriptors.encrypted && descriptors.method != 0) return DaaStatus::UnsupportedEncryption;
  return DaaStatus::Ok;
}

std::span<const uint8_t> DaaCipherTable(const DaaCipher& cipher, size_t n) {
  return {cipher.slots + n * (n - 1), 2 * n};
}

bool BuildDaaCipher(std::span<const uint8_t> password, DaaCipher& cipher) {
  if (password.empty()) return false;
  for (uint32_t n = 1; n <= kDaaCipherBlock; ++n) BuildTable(password, n, cipher.slots + n * (n - 1));
  return true;
}

DaaStatus PrepareDaaCipher(const DaaDescriptors& descriptors, std::span<const uint8_t> password, DaaCipher& cipher) {
  if (descriptors.method != 0) return DaaStatus::UnsupportedEncryption;
  if (!BuildDaaCipher(password, cipher)) return DaaStatus::PasswordRequired;
  uint8_t key[kDaaKeySize];
  std::memcpy(key, descriptors.key, kDaaKeySize);
  DecryptBlock(DaaCipherTable(cipher, kDaaKeySize), key, kDaaKeySize);
  const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), key, kDaaKeySize));
  std::memset(key, 0, sizeof key);
  if (crc != descriptors.check) {
    std::memset(cipher.slots, 0, sizeof cipher.slots);
    return DaaStatus::WrongPassword;
  }
  return DaaStatus::Ok;
}

void DecryptDaaBytes(const DaaCipher& cipher, std::span<uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += kDaaCipherBlock) {
    const size_t n = std::min(kDaaCipherBlock, bytes.size() - at);
    DecryptBlock(DaaCipherTable(cipher, n), bytes.data() + at, n);
  }
}

DaaStatus PlanDaa100Chunks(std::span<const uint8_t> entries, uint32_t chunkSize, uint64_t isoSize, DaaChunkList& list) {
  list = DaaChunkList{};
  const uint64_t count = entries.size() / 3;
  if (chunkSize == 0 || count > UINT32_MAX) return DaaStatus::Corrupt;
  // The ISO size must end in the last chunk: every chunk before it is full.
  if (count == 0 ? isoSize != 0 : isoSize <= (count - 1) * chunkSize || isoSize > count * chunkSize)
    return DaaStatus::Corrupt;
  list.chunks = AllocArray<DaaChunk>(std::max<uint64_t>(count, 1));
  if (!list.chunks) return DaaStatus::NoMemory;
  uint64_t offset = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* e = entries.data() + 3 * uint64_t{k};
    DaaChunk& chunk = list.chunks[k];
    chunk.offset = offset;
    chunk.length = uint32_t{e[0]} << 16 | uint32_t{e[2]} << 8 | e[1];
    chunk.size = static_cast<uint32_t>(std::min<uint64_t>(chunkSize, isoSize - uint64_t{k} * chunkSize));
    chunk.kind = DaaChunkKind::Deflate;
    chunk.x86 = false;
    offset += chunk.length;
  }
  list.count = static_cast<uint32_t>(count);
  return DaaStatus::Ok;
}

DecodeResult DecodeDaaChunk(CodecContext& context, const Daa110Header& header, const DaaCipher* cipher,
                            const DaaChunk& chunk, std::span<uint8_t> stored, std::span<uint8_t> out) {
  if (cipher != nullptr) DecryptDaaBytes(*cipher, stored);
  if (stored.size() < kDaaChunkTrailer) return {0, DecodeStatus::TooShort};
  const std::span<const uint8_t> payload = stored.first(stored.size() - kDaaChunkTrailer);
  const uint32_t trailer = Le32(stored.data() + payload.size());
  if (crc32_z(crc32(0, nullptr, 0), payload.data(), payload.size()) != trailer) return {0, DecodeStatus::CheckFailed};
  DecodeResult r;
  switch (chunk.kind) {
    case DaaChunkKind::Stored:
      // The chunk's ISO bytes are the first of its data; the plan has made
      // sure the data holds them.
      return Decode(context, CodecKind::Stored, payload.first(std::min(payload.size(), out.size())), out);
    case DaaChunkKind::Lzma: r = DecodeLzmaRaw(context, header.lzmaProperties, payload, out); break;
    case DaaChunkKind::Deflate:
      r = header.blockCodes == 0 ? Decode(context, CodecKind::RawDeflate, payload, out)
                                 : InflatePermuted(DeflateBlockCodesFor(header.blockCodes), payload, out);
      if (r.status == DecodeStatus::Ok && r.produced < out.size()) r.status = DecodeStatus::TooShort;
      break;
    default: return {0, DecodeStatus::Corrupt};
  }
  // Bytes between the stream's end and the trailer are not the writer's:
  // the stream was damaged into ending early.
  if (r.status == DecodeStatus::Ok && r.consumed != payload.size()) r.status = DecodeStatus::CheckFailed;
  if (r.status == DecodeStatus::Ok && chunk.x86) UndoX86Branches(out);
  return r;
}
