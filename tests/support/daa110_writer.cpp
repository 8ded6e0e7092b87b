/*
 * Builds a DAA 0x110 or GBI image in memory from an ISO's bytes, as one file or a split set.
 * WriteDaa110 codes each chunk, adds its CRC, encrypts it when there is a password and notes its
 * length and type; from those notes it packs the table, then joins header, descriptors, table and
 * chunks in that order. The total size, header CRC and GBI table mask come last, because each
 * depends on bytes finished before it. LzmaRawChunk and PermutedDeflate make chunk streams and
 * also work on their own, while X86LikeBytes makes data that exercises the x86 filter.
 */
#include "support/daa110_writer.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "formats/archive/daa_0x110.h"
#include "platform/endian.h"

namespace {

constexpr uint8_t kXorKey[8] = {0x0A, 0x35, 0x2D, 0x3F, 0x08, 0x33, 0x09, 0x15};
// The LZMA property byte, (pb * 5 + lp) * 9 + lc = 93. It must agree with LzmaOptions, because a
// raw stream does not carry these settings itself.
constexpr uint8_t kLzmaProperties = (2 * 5 + 0) * 9 + 3;  // lc 3, lp 0, pb 2

lzma_options_lzma LzmaOptions(uint32_t dictionary) {
  lzma_options_lzma options;
  // This call returns true on failure.
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset");
  options.dict_size = dictionary;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.ext_flags = 0;  // no end marker
  return options;
}

Bytes RunEncoder(const lzma_filter* filters, const Bytes& data) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  Bytes out(data.size() + data.size() / 2 + 4096);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret ret;
  // All input is there from the start, so LZMA_FINISH is repeated until the result is no longer
  // LZMA_OK. A full output buffer ends the loop with an error, which is thrown only after lzma_end
  // has freed the encoder.
  do {
    ret = lzma_code(&stream, LZMA_FINISH);
  } while (ret == LZMA_OK);
  out.resize(stream.total_out);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  return out;
}

// Appends width bits of value to an LSB-first bit stream.
struct BitWriter {
  Bytes bytes;
  uint64_t bits = 0;
  // Opens a new zero byte whenever bits reaches a multiple of 8, so unused bits of the last byte
  // stay 0. Put(5, 3) and then Put(1, 1) give the single byte 0x0D.
  void Put(uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(1u << (bits % 8));
    }
  }
};

// Width of the table's length field. Without a length code it counts the halvings that bring the
// chunk size down to typeBits: 32768 with typeBits 1 gives 15.
uint32_t LengthBits(uint32_t chunkSize, const Daa110Options& o) {
  if (o.lengthCode != 0) return o.lengthCode + 10u;
  uint32_t bits = 0;
  for (uint32_t s = chunkSize; s > o.typeBits; s >>= 1) ++bits;
  return bits;
}

Bytes RawDeflateOf(const Bytes& data) {
  z_stream z{};
  // Negative window bits select raw deflate, with no zlib header or checksum. The deflateBound
  // buffer lets one Z_FINISH call complete the stream.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The inverse of the cipher: nibble i of the stored block is the nibble of
// the plain block at the slot the table names for i.
void Encrypt(const DaaCipher& cipher, uint8_t* bytes, size_t size) {
  for (size_t at = 0; at < size; at += kDaaCipherBlock) {
    const size_t n = std::min(kDaaCipherBlock, size - at);
    // A short last block has a table for its own length n, so the nibbles never leave the block.
    const std::span<const uint8_t> table = DaaCipherTable(cipher, n);
    uint8_t plain[kDaaCipherBlock];
    std::memcpy(plain, bytes + at, n);
    uint8_t* out = bytes + at;
    std::memset(out, 0, n);
    for (size_t i = 0; i < 2 * n; ++i) {
      // Even slots are low nibbles and odd ones high: t = 5 at i = 3 moves the high nibble of
      // plain byte 2 to the high nibble of byte 1.
      const uint8_t t = table[i];
      const uint8_t nibble = (plain[t / 2] >> (4 * (t & 1))) & 0x0F;
      out[i / 2] |= static_cast<uint8_t>(nibble << (4 * (i & 1)));
    }
  }
}

Bytes Descriptor(uint32_t type, const Bytes& body) {
  Bytes d(8);
  PutLe32(d.data(), type);
  // The length counts the 8 bytes of type and length too, so a 52-byte body gives 60.
  PutLe32(d.data() + 4, static_cast<uint32_t>(8 + body.size()));
  Append(d, body);
  return d;
}

}  // namespace

Bytes LzmaRawChunk(const Bytes& data, bool x86, uint32_t dictionary) {
  // The filter chain keeps a pointer to options, so it has to live until RunEncoder returns.
  lzma_options_lzma options = LzmaOptions(dictionary);
  std::vector<lzma_filter> filters;
  if (x86) filters.push_back({LZMA_FILTER_X86, nullptr});
  filters.push_back({LZMA_FILTER_LZMA1EXT, &options});
  filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
  return RunEncoder(filters.data(), data);
}

// Compresses segment by segment, noting the bit position of each block header, then rewrites the
// two type bits in place. No other bit moves, so the noted positions stay valid. One position is
// noted per segment, so a segment must give exactly one block.
Bytes PermutedDeflate(const Bytes& data, uint32_t selector, std::vector<int>* blockTypes) {
  constexpr size_t kSegment = 4096;
  // Row is the selector, column the real block type. Row 0 leaves the stream standard; row 1
  // writes stored as 1, fixed as 2 and dynamic as 0.
  static constexpr uint8_t kCodes[4][3] = {{0, 1, 2}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}};
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  Bytes out(deflateBound(&z, data.size()) + 64 * (data.size() / kSegment + 2));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::vector<uint64_t> headers;  // bit positions of the block headers
  // Levels and strategies in turn: stored, fixed and dynamic blocks.
  static constexpr int kLevels[3] = {0, 6, 6};
  static constexpr int kStrategies[3] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_DEFAULT_STRATEGY};
  size_t segment = 0;
  // The at == 0 case lets empty input through once, so that it still gets a final block.
  for (size_t at = 0; at < data.size() || at == 0; at += kSegment, ++segment) {
    // Changing the parameters may flush output, so the header position is measured only
    // afterwards.
    deflateParams(&z, kLevels[segment % 3], kStrategies[segment % 3]);
    unsigned pendingBytes = 0;
    int pendingBits = 0;
    deflatePending(&z, &pendingBytes, &pendingBits);
    // Counts output zlib still holds back: 10 bytes out, 2 pending and 3 bits make bit 99.
    headers.push_back(8 * (uint64_t{z.total_out} + pendingBytes) + static_cast<uint64_t>(pendingBits));
    const size_t n = std::min(kSegment, data.size() - at);
    z.next_in = const_cast<uint8_t*>(data.data() + at);
    z.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= data.size();
    // Z_BLOCK ends the block without aligning to a byte, so the next header follows at the very
    // next bit.
    const int rc = deflate(&z, last ? Z_FINISH : Z_BLOCK);
    if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate segment");
    if (last) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  for (uint64_t h : headers) {
    const uint64_t at = h + 1;  // BTYPE follows BFINAL
    auto bit = [&](uint64_t i) { return (out[i / 8] >> (i % 8)) & 1; };
    const int type = bit(at) | bit(at + 1) << 1;
    // Type 3 is reserved in deflate, so meeting it means a noted position is wrong.
    if (type > 2) throw std::runtime_error("block type");
    if (blockTypes != nullptr) blockTypes->push_back(type);
    const int code = kCodes[selector & 3][type];
    for (int i = 0; i < 2; ++i) {
      const uint64_t b = at + static_cast<uint64_t>(i);
      out[b / 8] = static_cast<uint8_t>((out[b / 8] & ~(1u << (b % 8))) | (((code >> i) & 1u) << (b % 8)));
    }
  }
  return out;
}

Bytes X86LikeBytes(size_t size, uint32_t seed) {
  Bytes b(size);
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(next() % 7 == 0 ? 0 : next());
  for (size_t i = 0; i + 1 < size;) {
    const uint32_t r = next();
    b[i] = (r & 1) ? 0xE8 : 0xE9;
    if (i + 5 <= size) {
      // Near targets (top byte 00/FF) mostly, some far ones.
      const uint32_t near = next() & 0xFFFFF;
      // Subtracting from 0 wraps to a small negative displacement: 0x12345 becomes 0xFFFEDCBB.
      const uint32_t disp = (r >> 8) % 4 == 0 ? next() : ((r >> 4) & 1) != 0 ? 0u - near : near;
      PutLe32(b.data() + i + 1, disp);
    }
    // Gaps of 1..3 make runs of opcodes inside each other's operands.
    i += (r >> 16) % 4 == 0 ? 1 + (r >> 20) % 3 : 5 + (r >> 20) % 40;
  }
  // Opcodes in the last four bytes.
  for (size_t i = size >= 4 ? size - 4 : 0; i < size; ++i) b[i] = (i & 1) ? 0xE8 : 0xE9;
  return b;
}

// o.chunkUnits must not be 0 and o.codings must not be empty, since both sizes are used as
// divisors.
Daa110Written WriteDaa110(const Bytes& iso, const Daa110Options& o) {
  const uint32_t chunkSize = o.chunkUnits << 14;
  const uint32_t lengthBits = LengthBits(chunkSize, o);
  const uint32_t count = static_cast<uint32_t>((iso.size() + chunkSize - 1) / chunkSize);

  Daa110Written written;
  DaaCipher cipher{};
  const bool protect = !o.password.empty();
  if (protect) BuildDaaCipher({reinterpret_cast<const uint8_t*>(o.password.data()), o.password.size()}, cipher);

  // The chunks and their table values.
  Bytes data;
  std::vector<uint64_t> values, types;
  bool anyLzma = false;
  for (uint32_t k = 0; k < count; ++k) {
    const size_t at = size_t{k} * chunkSize;
    Bytes plain(iso.begin() + static_cast<ptrdiff_t>(at),
                iso.begin() + static_cast<ptrdiff_t>(std::min(iso.size(), at + chunkSize)));
    Daa110Coding coding = o.codings[k % o.codings.size()];
    Bytes stored;
    uint64_t type = 0;
    if (coding == Daa110Coding::Lzma) {
      stored = LzmaRawChunk(plain, o.x86, 1u << 24);
      anyLzma = true;
    } else if (coding == Daa110Coding::Deflate) {
      stored = o.blockCodes == 0 ? RawDeflateOf(plain) : PermutedDeflate(plain, o.blockCodes);
      type = 1;
    }
    // Junk is added before the size test below, so it can push a chunk over to stored form, which
    // then drops the junk.
    for (const auto& [chunk, bytes] : o.junk)
      if (chunk == k) stored.resize(stored.size() + bytes, 0x5A);
    // Stored and LZMA chunks share type 0 and differ by length. With 32768-byte chunks a coded one
    // takes at most 32767 bytes with its CRC, a stored one at least 32772.
    if (coding == Daa110Coding::Stored || stored.size() + 4 >= chunkSize) {
      stored = plain;
      stored.resize(chunkSize + o.storedExtra, 0);
      type = 0;
    }
    // The CRC is taken before encryption and is then encrypted along with the data.
    AppendLe32(stored, static_cast<uint32_t>(crc32(0, stored.data(), static_cast<uInt>(stored.size()))));
    // The table holds the length without the CRC, less one: 32772 stored bytes give 32767, which
    // just fits 15 bits.
    values.push_back(stored.size() - 5);
    types.push_back(type);
    if (protect) Encrypt(cipher, stored.data(), stored.size());
    written.chunkStarts.push_back(data.size());
    written.chunkLengths.push_back(static_cast<uint32_t>(stored.size()));
    Append(data, stored);
  }
  for (uint64_t v : values)
    if (v >> lengthBits != 0) throw std::runtime_error("a chunk length too wide for the table's length field");
  // Overrides come after the width check, so a test can put in values that are too wide; Put keeps
  // their low bits.
  for (const auto& [k, v] : o.valueOverrides)
    if (k < values.size()) values[k] = v;

  // The table: XOR-masked fields, packed, then the running add the reader
  // subtracts, then deflated.
  BitWriter bits;
  for (uint32_t k = 0; k < count; ++k) {
    uint64_t v = values[k], t = types[k];
    if (o.xorMask) {
      // One byte repeated four times masks both fields from their low bits up. Chunk 0 has m =
      // 0x0A0A0A0A, so a 15-bit length is XORed with 0x0A0A and a 1-bit type with 0.
      const uint64_t m = uint64_t{(k ^ kXorKey[k & 7]) & 0xFFu} * 0x01010101u;
      v ^= lengthBits >= 64 ? m : m & ((uint64_t{1} << lengthBits) - 1);
      t ^= m & ((uint64_t{1} << o.typeBits) - 1);
    }
    bits.Put(v, lengthBits);
    bits.Put(t, o.typeBits);
  }
  Bytes table = bits.bytes;
  const uint64_t isoField = o.isoSizeField.value_or(iso.size());
  if (o.subtract) {
    // The key follows the size written in the header, even an overridden one. An ISO of 1024
    // sectors (0x400) starts at 0 with step 4, adding 0, 4, 8 and so on.
    const uint64_t sectors = isoField / 2048;
    uint8_t key = static_cast<uint8_t>(sectors);
    const uint8_t step = static_cast<uint8_t>(sectors >> 8);
    for (uint8_t& b : table) {
      b = static_cast<uint8_t>(b + key);
      key = static_cast<uint8_t>(key + step);
    }
  }
  uint32_t packed = 0;
  if (o.deflateTable) {
    table = RawDeflateOf(table);
    packed = static_cast<uint32_t>(table.size());
  }
  // packed is already set, so it keeps the real deflated length when the table is cut or padded
  // here.
  if (o.tableBytes) table.resize(*o.tableBytes, 0);

  // Descriptors: volume info when split, the key when protected.
  const bool split = o.volumeData != 0 && data.size() > o.volumeData;
  Bytes descriptors;
  if (split) {
    Bytes body(52, 0);
    // Rounds up and counts the first file: 250000 bytes at 100000 per file give 3.
    PutLe32(body.data(), static_cast<uint32_t>((data.size() + o.volumeData - 1) / o.volumeData));
    PutLe32(body.data() + 40, 2);  // ".daa", ".d00", ...
    Append(descriptors, Descriptor(1, body));
  }
  if (protect) {
    Bytes body(8 + kDaaKeySize);
    Bytes key(kDaaKeySize);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
    PutLe32(body.data(), 0);
    // The CRC is of the plain key, so decrypting with a wrong password shows as a mismatch. The
    // chunks use the same password cipher, not these key bytes.
    PutLe32(body.data() + 4, static_cast<uint32_t>(crc32(0, key.data(), static_cast<uInt>(key.size()))));
    Encrypt(cipher, key.data(), key.size());
    std::memcpy(body.data() + 8, key.data(), key.size());
    Append(descriptors, Descriptor(3, body));
  }

  Bytes header(kDaaHeaderSize, 0);
  std::memcpy(header.data(), o.gbi ? "GBI" : "DAA", 3);
  const uint32_t tableOffset = static_cast<uint32_t>(kDaaHeaderSize + descriptors.size());
  const uint32_t dataOffset = tableOffset + static_cast<uint32_t>(table.size());
  PutLe32(header.data() + 0x10, tableOffset);
  PutLe32(header.data() + 0x14, 0x110);
  // The flags take the top byte, so the offset has to stay below 16 MiB: 0x200 with flags 0x4C
  // gives 0x4C000200.
  PutLe32(header.data() + 0x18, dataOffset | uint32_t{o.dataOffsetFlags} << 24);
  PutLe32(header.data() + 0x1C, 1);
  // GBI's field holds the numbering's index XOR 1.
  const uint32_t codesField = o.gbi ? (o.blockCodes ^ 1) & 3 : o.blockCodes & 3;
  uint32_t word = o.chunkUnits | codesField << kDaaBlockCodesShift;
  if (anyLzma) word |= 0x100000;
  if (o.subtract) word |= kDaaTableSubtracted;
  if (o.xorMask) word |= kDaaTableXorMasked;
  if (o.deflateTable) word |= kDaaTableDeflated;
  PutLe32(header.data() + 0x24, word);
  PutLe64(header.data() + 0x28, isoField);
  Bytes block(16, 0);  // the format-2 block at 0x38
  block[0] = 2;
  PutLe32(block.data() + 1, packed);
  // typeBits has the low 3 bits: length code 5 with 1 type bit gives 41, and LengthBits then
  // returns 15.
  block[5] = static_cast<uint8_t>(o.lengthCode << 3 | o.typeBits);
  block[6] = o.x86 ? 1 : 0;
  block[7] = kLzmaProperties;
  // Must equal the dictionary size passed to LzmaRawChunk above.
  PutLe32(block.data() + 8, 1u << 24);
  std::memcpy(header.data() + 0x38, block.data(), block.size());

  written.chunkCount = count;
  written.dataOffset = dataOffset;
  Bytes first = header;
  Append(first, descriptors);
  Append(first, table);
  if (!split) {
    Append(first, data);
    written.files.push_back(first);
  } else {
    Append(first, Bytes(data.begin(), data.begin() + o.volumeData));
    written.files.push_back(first);
    for (size_t at = o.volumeData; at < data.size(); at += o.volumeData) {
      Bytes volume(40, 0);
      std::memcpy(volume.data(), o.gbi ? "GBI VOL" : "DAA VOL", 7);
      Bytes info(52, 0);
      // Volumes are numbered from 1, as the first file is already in the list.
      PutLe32(info.data() + 4, static_cast<uint32_t>(written.files.size()));
      const Bytes infoDescriptor = Descriptor(1, info);
      // The volume reader takes an 80-byte header; the descriptor fills it.
      PutLe32(volume.data() + 0x10, static_cast<uint32_t>(40 + infoDescriptor.size()));
      std::memcpy(volume.data() + 0x14, block.data(), block.size());
      // Covers the 0x24 bytes before it, so the offset and format block must be in place; the
      // descriptor is outside it.
      PutLe32(volume.data() + 0x24, static_cast<uint32_t>(crc32(0, volume.data(), 0x24)));
      Append(volume, infoDescriptor);
      const size_t end = std::min(data.size(), at + o.volumeData);
      Append(volume, Bytes(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(end)));
      written.files.push_back(volume);
    }
  }
  uint64_t total = 0;
  for (const Bytes& f : written.files) total += f.size();
  // Needs every volume built, and must precede the header CRC, which covers this field.
  PutLe64(written.files[0].data() + 0x30, total);
  const uint32_t headerCrc = static_cast<uint32_t>(crc32(0, written.files[0].data(), 0x48));
  PutLe32(written.files[0].data() + 0x48, headerCrc);
  if (o.gbi) {
    // The mask over the table as it lies in the file: the key added, after
    // the XOR with a quarter of the table's length.
    const uint8_t x = static_cast<uint8_t>(table.size() / 4);
    // Runs after the header CRC because its low byte is the key. Only table bytes change, so that
    // CRC still holds.
    for (size_t i = tableOffset; i < dataOffset; ++i)
      written.files[0][i] = static_cast<uint8_t>((written.files[0][i] ^ x) + static_cast<uint8_t>(headerCrc));
  }
  return written;
}
