/*
 * Builds whole CHD files in memory from a fixture, so that tests can feed a reader known data,
 * chosen codecs and chosen damage. WriteChd lays out version 5 itself and hands versions 3 and 4
 * to WriteV34. Both start from a zeroed header, append metadata and then hunks, and patch offsets
 * and hashes back into the header. The older map is reserved ahead of the hunks and filled in as
 * they are stored, while the version 5 map comes last because its coding depends on the whole list
 * of entries. An unsupported version, or an unknown codec that a hunk uses, ends in a
 * std::runtime_error.
 */
#include "support/chd_writer.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cdrom/edc_ecc.h"
#include "codec/flac_frames.h"
#include "codec/sha1.h"
#include "formats/ecm/ecm_decoder.h"

namespace {

// Packs bits from the top of a byte down; Put takes the low count bits of value, highest first. On
// an empty writer Put(5, 3) leaves the byte 0xA0 and used at 3.
struct BitWriter {
  Bytes out;
  uint32_t used = 0;  // bits in the last byte
  void Put(uint64_t value, uint32_t count) {
    for (uint32_t i = count; i-- > 0;) {
      if (used == 0) out.push_back(0);
      if ((value >> i) & 1) out.back() |= static_cast<uint8_t>(0x80 >> used);
      // Wrapping to 0 after eight bits makes the next Put open a new byte.
      used = (used + 1) & 7;
    }
  }
  // The unused bits of the last byte stay zero, and on a byte boundary nothing is added.
  void Align() { used = 0; }
};

// CRC-16 with polynomial 0x1021, top bit first, starting from 0xFFFF. Bits shifted past the
// sixteenth have no effect: the test looks at bit 15 and the final cast drops them.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{p[i]} << 8;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
  }
  return static_cast<uint16_t>(crc);
}

// Canonical codes from lengths, longest first, in symbol order per length.
std::vector<uint32_t> Codes(const std::vector<uint8_t>& lengths) {
  uint32_t count[33] = {}, start[33] = {};
  for (uint8_t l : lengths) ++count[l];
  uint32_t next = 0;
  // Halving the end of one length's codes gives the first code of the next shorter length. With
  // three lengths of 2 and two of 3, the 3-bit codes are 000 and 001, then (0 + 2) >> 1 = 1 starts
  // the 2-bit ones at 01, 10, 11.
  for (int l = 32; l >= 1; --l) {
    start[l] = next;
    next = (next + count[l]) >> 1;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = start[lengths[s]]++;
  return codes;
}

// The uint8_t casts keep a character above 0x7F from being sign-extended over the other bytes. The
// string must hold at least four characters.
uint32_t Be32At(const std::string& s) {
  return uint32_t{uint8_t(s[0])} << 24 | uint32_t{uint8_t(s[1])} << 16 | uint32_t{uint8_t(s[2])} << 8 | uint8_t(s[3]);
}

// Overwrites bytes that must already exist, and drops the bits of v above the field. A v of 0x1234
// in 2 bytes gives 12 34.
void PutBe(Bytes& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

bool IsCd(const std::string& c) { return c.size() == 4 && c[0] == 'c' && c[1] == 'd'; }

// The CD codecs' layout: frames' sectors and subcode apart, frames with
// sync and parity intact marked and both zeroed.
Bytes EncodeCd(const std::string& codec, const Bytes& hunk) {
  // A frame is 2352 bytes of sector and 96 of subcode.
  const uint32_t frames = static_cast<uint32_t>(hunk.size() / 2448);
  Bytes sectors, subcode;
  Bytes bitmap((frames + 7) / 8);
  for (uint32_t f = 0; f < frames; ++f) {
    Bytes s(hunk.begin() + f * 2448, hunk.begin() + f * 2448 + 2352);
    subcode.insert(subcode.end(), hunk.begin() + f * 2448 + 2352, hunk.begin() + (f + 1) * 2448);
    static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    // Byte 15 is the sector's mode. The cdfl layout has no bitmap, so its sectors must go through
    // untouched.
    if (codec != "cdfl" && std::memcmp(s.data(), sync, 12) == 0 && s[15] == 1) {
      // Parity is recomputed on a copy; only if that changes nothing can a decoder restore the
      // zeroed bytes exactly.
      Bytes check = s;
      CdWriteEcc(check.data());
      if (check == s) {
        bitmap[f >> 3] |= static_cast<uint8_t>(1 << (f & 7));
        std::fill(s.begin(), s.begin() + 12, 0);
        // The 276 bytes of P and Q parity; the EDC before them is kept.
        std::fill(s.begin() + 0x81C, s.begin() + 2352, 0);
      }
    }
    Append(sectors, s);
  }
  if (codec == "cdfl") {
    // A block of 588 pairs is 2352 bytes, so one FLAC frame holds one sector. No length is stored:
    // the subcode begins where the last FLAC frame ends.
    Bytes out = FlacEncodeFrames(sectors, true, 588, false);
    Append(out, RawDeflate(subcode));
    return out;
  }
  Bytes base = codec == "cdlz" ? ChdLzmaEncode(sectors) : codec == "cdzs" ? ZstdEncode(sectors) : RawDeflate(sectors);
  Bytes sub = codec == "cdzs" ? ZstdEncode(subcode) : RawDeflate(subcode);
  Bytes out = bitmap;
  // The size of the sector stream takes two bytes for hunks below 64 KiB and three from there on:
  // 26 frames (63648 bytes) use two, 27 (66096) use three. The subcode needs no size, being the
  // rest.
  if (hunk.size() < 65536) {
    out.push_back(static_cast<uint8_t>(base.size() >> 8));
  } else {
    out.push_back(static_cast<uint8_t>(base.size() >> 16));
    out.push_back(static_cast<uint8_t>(base.size() >> 8));
  }
  out.push_back(static_cast<uint8_t>(base.size()));
  Append(out, base);
  Append(out, sub);
  return out;
}

Bytes Encode(const std::string& codec, const Bytes& hunk) {
  if (codec == "zlib") return RawDeflate(hunk);
  if (codec == "lzma") return ChdLzmaEncode(hunk);
  if (codec == "zstd") return ZstdEncode(hunk);
  if (codec == "huff") return ChdHuffEncode(hunk);
  if (codec == "flac") {
    // The leading letter tells the reader the samples are little-endian, which must agree with the
    // false passed below.
    Bytes out{'L'};
    Append(out, FlacEncodeFrames(hunk, false, 1024, false));
    return out;
  }
  if (IsCd(codec)) return EncodeCd(codec, hunk);
  throw std::runtime_error("no encoder for " + codec);
}

// The map's type tree: all sixteen codes four bits long, written as
// run-length fields of four bits.
void PutMapTree(BitWriter& w) {
  // With equal lengths Codes would give symbol s the code s, which is why WriteChd can put map
  // codes as plain 4-bit numbers.
  for (int s = 0; s < 16; ++s) w.Put(4, 4);
}

// The metadata chain at the end of file, its entries in order; returns
// where the first one starts.
uint64_t AppendMetadata(Bytes& file, const ChdFixture& fixture) {
  const uint64_t metaStart = file.size();
  for (size_t i = 0; i < fixture.meta.size(); ++i) {
    const ChdMetaEntry& m = fixture.meta[i];
    const size_t at = file.size();
    file.resize(at + 16);
    PutBe(file, at, Be32At(m.tag), 4);
    // Flags take the top byte and the length the lower 24 bits, so data must stay below 16 MiB.
    PutBe(file, at + 4, uint32_t{m.flags} << 24 | static_cast<uint32_t>(m.data.size()), 4);
    Append(file, m.data);
    // Taken after the data is appended, so the file's size is where the next entry will start.
    // Zero ends the chain.
    const uint64_t next = i + 1 < fixture.meta.size() ? file.size() : fixture.metaLoop ? metaStart : 0;
    PutBe(file, at + 8, next, 8);
  }
  return metaStart;
}

void Sha1Of(const uint8_t* p, size_t n, uint8_t* digest) {
  Sha1 sha;
  Sha1Update(sha, std::span<const uint8_t>(p, n));
  uint8_t d[kSha1Size];
  Sha1Final(sha, d);
  std::memcpy(digest, d, kSha1Size);
}

// The overall SHA-1 at `at`: of the data's SHA-1 (raw), then of the tag and
// SHA-1 of each metadata entry flagged for it, sorted.
void PutOverallSha1(Bytes& file, const ChdFixture& fixture, const uint8_t* raw, size_t at) {
  std::vector<Bytes> parts;
  for (const ChdMetaEntry& m : fixture.meta) {
    // Bit 0 of the flags decides whether an entry is covered by the hash.
    if ((m.flags & 1) == 0) continue;
    Bytes part(24);
    PutBe(part, 0, Be32At(m.tag), 4);
    Sha1Of(m.data.data(), m.data.size(), part.data() + 4);
    parts.push_back(part);
  }
  // Sorting makes the hash independent of the order of the chain.
  std::sort(parts.begin(), parts.end());
  Bytes all(raw, raw + 20);
  for (const Bytes& part : parts) Append(all, part);
  Sha1Of(all.data(), all.size(), file.data() + at);
}

// Version 3 and 4 header fields that differ: where the hunk size and the
// hashes lie.
struct V34Layout {
  uint32_t headerBytes, hunkBytesAt, rawSha1At, parentSha1At;
  int32_t sha1At;  // the overall SHA-1 (v4 only)
};
// An sha1At of -1 tells WriteV34 to skip the overall hash. Any version other than 4 gets the
// version 3 layout.
V34Layout LayoutOf(uint32_t version) {
  if (version == 4) return {108, 44, 88, 68, 48};
  return {120, 76, 80, 100, -1};
}

// Fifteen letters and the terminating zero, exactly the size of one map entry.
constexpr char kEndCookie[16] = "EndOfListCookie";

Bytes WriteV34(const ChdFixture& fixture) {
  const V34Layout layout = LayoutOf(fixture.version);
  const uint32_t hb = fixture.hunkBytes;
  // Rounds up: 10000 bytes in hunks of 4096 make 3 hunks. hunkBytes must not be zero.
  const uint64_t hunks = (fixture.data.size() + hb - 1) / hb;
  uint32_t compression = 0;
  if (fixture.codecs.size() > 1) throw std::runtime_error("v3/v4 files have one compression type");
  if (!fixture.codecs.empty()) {
    if (fixture.codecs[0] == "zlib")
      compression = 1;
    else if (fixture.codecs[0] == "zlib+")
      compression = 2;
    else
      throw std::runtime_error("no v3/v4 compression " + fixture.codecs[0]);
  }
  Bytes file(layout.headerBytes, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  PutBe(file, 8, layout.headerBytes, 4);
  PutBe(file, 12, fixture.version, 4);
  PutBe(file, 16, (fixture.parent ? 1u : 0u) | (fixture.writeable ? 2u : 0u), 4);
  PutBe(file, 20, compression, 4);
  PutBe(file, 24, hunks, 4);
  PutBe(file, 28, fixture.data.size(), 8);
  PutBe(file, layout.hunkBytesAt, hb, 4);
  uint8_t raw[20] = {};
  if (fixture.rawSha1) {
    Sha1Of(fixture.data.data(), fixture.data.size(), raw);
    std::memcpy(file.data() + layout.rawSha1At, raw, 20);
  }
  // One nonzero byte makes the parent hash nonzero; no real parent is hashed.
  if (fixture.parent) file[layout.parentSha1At + 6] = 1;

  // The map and its cookie, filled in once the hunks have their places.
  const size_t mapAt = file.size();
  // Reserving the map first means the file's size is already the final offset of whatever is
  // appended next.
  file.resize(mapAt + 16 * hunks, 0);
  file.insert(file.end(), kEndCookie, kEndCookie + 16);
  if (!fixture.meta.empty()) PutBe(file, 36, AppendMetadata(file, fixture), 8);

  if (layout.sha1At >= 0 && fixture.rawSha1) PutOverallSha1(file, fixture, raw, layout.sha1At);

  for (uint64_t i = 0; i < hunks; ++i) {
    Bytes hunk(fixture.data.begin() + i * hb,
               fixture.data.begin() + std::min<uint64_t>(fixture.data.size(), (i + 1) * hb));
    hunk.resize(hb, 0);
    const ChdHunkPick p =
        i < fixture.picks.size() ? fixture.picks[i] : ChdHunkPick{compression != 0 ? ChdPick::Slot0 : ChdPick::None};
    // Taken over the padded, uncompressed hunk whatever the pick. For Self and Parent it matches
    // only if the fixture's data here equals the bytes of the target.
    uint32_t crc = static_cast<uint32_t>(crc32(0, hunk.data(), static_cast<uInt>(hunk.size())));
    if (static_cast<int64_t>(i) == fixture.badCrcHunk) ++crc;
    // Inverting changes every bit, so the stored value differs from the one computed.
    if (p.noCrc) crc = ~crc;
    uint64_t offset = file.size();
    uint32_t length = 0;
    uint8_t type = 0;
    switch (p.pick) {
      case ChdPick::Slot0: {
        const Bytes stored = RawDeflate(hunk);
        length = static_cast<uint32_t>(stored.size());
        Append(file, stored);
        type = 1;
        break;
      }
      case ChdPick::None:
        length = hb;
        Append(file, hunk);
        type = 2;
        break;
      case ChdPick::Mini:
        // The offset field carries the eight bytes themselves, first byte highest, and the length
        // stays 0 because nothing is appended to the file.
        offset = 0;
        for (int b = 0; b < 8; ++b) offset = offset << 8 | hunk[b];
        for (uint32_t b = 8; b < hb; ++b)
          if (hunk[b] != hunk[b & 7]) throw std::runtime_error("hunk " + std::to_string(i) + " is not a mini hunk");
        type = 3;
        break;
      case ChdPick::Self:
        offset = p.target;
        type = 4;
        break;
      case ChdPick::Parent:
        offset = p.target;
        type = 5;
        break;
      default: throw std::runtime_error("no v3/v4 map entry for this pick");
    }
    const size_t at = mapAt + 16 * i;
    PutBe(file, at, offset, 8);
    PutBe(file, at + 8, crc, 4);
    // The low 16 bits of the length come before its high byte: 0x012345 is stored as 23 45 01. The
    // last byte of the entry holds the type in its low four bits and the no-CRC flag above.
    PutBe(file, at + 12, length & 0xFFFF, 2);
    file[at + 14] = static_cast<uint8_t>(length >> 16);
    file[at + 15] = static_cast<uint8_t>(type | (p.noCrc ? 0x10 : 0));
  }
  return file;
}

}  // namespace

Bytes ChdLzmaEncode(const Bytes& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 9);
  options.lc = 3, options.lp = 0, options.pb = 2;
  // The smallest power of two from 4096 up that covers the data: 18816 bytes, the sectors of 8 CD
  // frames, get 32768. A decoder has to work this out from the size, since a raw stream has no
  // header.
  uint32_t dict = 4096;
  while (dict < data.size()) dict <<= 1;
  options.dict_size = dict;
  options.ext_flags = 0;  // no end marker: the decoder knows the size
  options.ext_size_low = static_cast<uint32_t>(data.size());
  options.ext_size_high = 0;
  // The extended LZMA1 filter is the one that honours ext_flags and the ext_size fields; plain
  // LZMA1 would ignore them and write an end marker.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma");
  // Room for data that does not shrink, so that one output buffer is enough to finish the stream.
  Bytes out(data.size() * 2 + 1024);
  s.next_in = data.data(), s.avail_in = data.size();
  s.next_out = out.data(), s.avail_out = out.size();
  // With all input given at once, LZMA_FINISH is repeated until the return is no longer LZMA_OK;
  // the normal end is LZMA_STREAM_END.
  while (lzma_code(&s, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  return out;
}

Bytes ZstdEncode(const Bytes& data) {
  // The bound is the worst case for this size, so compression cannot run out of room; the result
  // is then cut to its real length.
  Bytes out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Lengths by rank of frequency: 1, 2, then two of 9 and the other 252 of
// 10, which fill the code space exactly.
Bytes ChdHuffEncode(const Bytes& data) {
  std::vector<uint32_t> order(256);
  uint64_t freq[256] = {};
  for (uint8_t b : data) ++freq[b];
  for (uint32_t i = 0; i < 256; ++i) order[i] = i;
  // A stable sort keeps equally frequent bytes in numeric order, so the same data gives the same
  // file.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return freq[a] > freq[b]; });
  std::vector<uint8_t> lengths(256);
  // In units of 1/1024 the codes take 512 + 256 + 2 * 2 + 252 = 1024. The lengths ignore the
  // actual counts, which costs size but keeps the tree valid for any data, even empty.
  for (uint32_t r = 0; r < 256; ++r) lengths[order[r]] = r == 0 ? 1 : r == 1 ? 2 : r < 4 ? 9 : 10;
  BitWriter w;
  // The small tree: symbols 0 (repeat), 2, 3, 10 and 11 (lengths 1, 2, 9, 10).
  w.Put(2, 3);  // length of symbol 0
  w.Put(0, 3);  // start at 1
  // Indexed by symbol, giving its length. By Codes, symbols 10 and 11 become 000 and 001, and 0, 2
  // and 3 become 01, 10 and 11.
  const uint8_t small[24] = {2, 0, 2, 2, 0, 0, 0, 0, 0, 0, 3, 3};
  for (int i = 1; i <= 11; ++i) w.Put(small[i], 3);
  w.Put(7, 3);  // the rest are unused
  std::vector<uint8_t> smallLengths(small, small + 24);
  const std::vector<uint32_t> smallCodes = Codes(smallLengths);
  auto sym = [&](uint32_t s) { w.Put(smallCodes[s], smallLengths[s]); };
  uint32_t last = 0;
  for (uint32_t s = 0; s < 256;) {
    // Counts how many lengths from s on repeat the last one written, up to 264, the longest run
    // the 3-bit and 8-bit fields can express (9 + 255).
    uint32_t run = 0;
    while (s + run < 256 && lengths[s + run] == last && run < 264) ++run;
    if (s > 0 && run >= 2) {
      sym(0);
      // Runs of 2 to 8 are stored as 0 to 6, and 7 announces a longer one. For a hunk of zeros the
      // lengths are 1, 2, 9, 9 and 252 tens: the first ten is written out, and the other 251
      // follow as 7 and 242.
      if (run <= 8) {
        w.Put(run - 2, 3);
      } else {
        w.Put(7, 3);
        w.Put(run - 9, 8);
      }
      s += run;
      continue;
    }
    last = lengths[s];
    // Symbol 0 means a repeat, so a length is written as its value plus one.
    sym(last + 1);
    ++s;
  }
  const std::vector<uint32_t> codes = Codes(lengths);
  for (uint8_t b : data) w.Put(codes[b], lengths[b]);
  return w.out;
}

Bytes FlacEncodeFrames(const Bytes& data, bool bigEndian, uint32_t blockSize, bool verbatim) {
  const size_t pairs = data.size() / 4;
  Bytes out;
  uint32_t number = 0;
  for (size_t at = 0; at < pairs; at += blockSize, ++number) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(blockSize, pairs - at));
    BitWriter w;
    w.Put(0x3FFE, 14), w.Put(0, 1), w.Put(0, 1);
    w.Put(7, 4);               // block size in 16 bits after the header
    w.Put(9, 4);               // 44.1 kHz
    w.Put(1, 4);               // left and right, independent
    w.Put(4, 3), w.Put(0, 1);  // 16-bit samples
    // The frame number is coded like UTF-8, where values below 128 take the single byte written
    // here. In cdfl this limits a hunk to 128 sectors.
    if (number >= 128) throw std::runtime_error("frame number");
    w.Put(number, 8);
    w.Put(n - 1, 16);
    // The header is whole bytes up to here (56 bits), as its CRC-8 needs.
    w.Put(FlacCrc8(w.out), 8);
    for (int ch = 0; ch < 2; ++ch) {
      std::vector<int32_t> s(n);
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = data.data() + (at + i) * 4 + 2 * ch;
        s[i] = static_cast<int16_t>(bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
      }
      // Order 2 stores two samples as they are and predicts the rest, so a block of one or two
      // would have no residual to code.
      if (verbatim || n < 3) {
        w.Put(0, 1), w.Put(1, 6), w.Put(0, 1);
        for (int32_t v : s) w.Put(static_cast<uint32_t>(v) & 0xFFFF, 16);
        continue;
      }
      // Fixed order 2 with one partition; its Rice parameter from the mean.
      w.Put(0, 1), w.Put(10, 6), w.Put(0, 1);
      w.Put(static_cast<uint32_t>(s[0]) & 0xFFFF, 16), w.Put(static_cast<uint32_t>(s[1]) & 0xFFFF, 16);
      std::vector<uint32_t> z;
      uint64_t sum = 0;
      for (uint32_t i = 2; i < n; ++i) {
        // The difference from a straight line through the two samples before: 10, 12, 15 gives 15
        // - 24 + 10 = 1.
        const int32_t r = s[i] - 2 * s[i - 1] + s[i - 2];
        // Folds the sign into the lowest bit: 0, -1, 1, -2 become 0, 1, 2, 3.
        const uint32_t u = r >= 0 ? static_cast<uint32_t>(r) << 1 : (static_cast<uint32_t>(-r) << 1) - 1;
        z.push_back(u);
        sum += u;
      }
      // Grows k while 2^(k+1) is below the mean, so a mean of 10 gives 3. It stops at 14 because
      // 15 in the 4-bit field is an escape code.
      uint32_t k = 0;
      while (k < 14 && (uint64_t{1} << (k + 1)) * z.size() < sum) ++k;
      w.Put(0, 2), w.Put(0, 4), w.Put(k, 4);
      for (uint32_t u : z) {
        // The quotient in zeros, a closing one, then the low k bits: 13 with k = 3 is 0 1 101.
        for (uint32_t q = u >> k; q > 0; --q) w.Put(0, 1);
        w.Put(1, 1);
        w.Put(u & ((1u << k) - 1), k);
      }
    }
    // The footer CRC must start on a byte boundary and covers the zero padding too.
    w.Align();
    const uint16_t crc = FlacCrc16(w.out);
    w.Put(crc, 16);
    Append(out, w.out);
  }
  return out;
}

ChdMetaEntry ChdTrackEntry(uint32_t number, const std::string& type, uint32_t frames, uint32_t pregap,
                           bool pregapStored) {
  const std::string text = "TRACK:" + std::to_string(number) + " TYPE:" + type +
                           " SUBTYPE:NONE FRAMES:" + std::to_string(frames) + " PREGAP:" + std::to_string(pregap) +
                           " PGTYPE:" + (pregapStored ? "VAUDIO" : "MODE1") + " PGSUB:RW POSTGAP:0";
  ChdMetaEntry e{"CHT2", Bytes(text.begin(), text.end()), 1};
  // The terminating zero counts in the entry's length and its SHA-1.
  e.data.push_back(0);
  return e;
}

ChdMetaEntry ChdOldTrackEntry(uint32_t number, const std::string& type, uint32_t frames) {
  const std::string text =
      "TRACK:" + std::to_string(number) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames);
  ChdMetaEntry e{"CHTR", Bytes(text.begin(), text.end()), 1};
  e.data.push_back(0);
  return e;
}

ChdMetaEntry ChdTrackTableEntry(const std::vector<ChdTableTrack>& tracks) {
  static constexpr uint32_t kDataBytes[] = {2048, 2352, 2336, 2048, 2324, 2336, 2352, 2352};
  // More than 99 tracks enlarge the table, so the slots written stay inside it.
  const size_t slots = std::max<size_t>(99, tracks.size());
  ChdMetaEntry e{"CHCD", Bytes(4 + 24 * slots, 0), 1};
  PutBe(e.data, 0, tracks.size(), 4);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const ChdTableTrack& t = tracks[i];
    const size_t at = 4 + 24 * i;
    PutBe(e.data, at, t.type, 4);
    PutBe(e.data, at + 4, t.subtype, 4);
    PutBe(e.data, at + 8, t.type < 8 ? kDataBytes[t.type] : 0, 4);
    PutBe(e.data, at + 12, t.subtype == 2 ? 0 : 96, 4);
    PutBe(e.data, at + 16, t.frames, 4);
    // The outer remainder turns 4 into 0: 10 frames need 2 more, 12 need none.
    PutBe(e.data, at + 20, (4 - t.frames % 4) % 4, 4);
  }
  return e;
}

// Hunk 2 of a version 4 file is at 108 + 32 = 140. The hunk number is not checked against the map.
size_t ChdV34EntryAt(uint32_t version, uint64_t hunk) { return LayoutOf(version).headerBytes + 16 * hunk; }

Bytes ChdMode1Frame(uint32_t lba, const Bytes& payload) {
  Bytes sector = RawSector(lba, 1, payload);
  EcmRebuildMode1(sector.data());
  sector.resize(2448, 0);
  return sector;
}

Bytes WriteChd(const ChdFixture& fixture) {
  if (fixture.version == 3 || fixture.version == 4) return WriteV34(fixture);
  if (fixture.version != 5) throw std::runtime_error("no writer for version " + std::to_string(fixture.version));
  const uint32_t hb = fixture.hunkBytes;
  const uint64_t dataHunks = (fixture.data.size() + hb - 1) / hb;
  const uint64_t hunks = dataHunks + fixture.zeroTailHunks;
  // Self references need the compressed map, the SHA-1 covers just fixture.data, and a partial
  // hunk would leave the declared size off a hunk boundary.
  if (fixture.zeroTailHunks > 0 && (fixture.rawSha1 || fixture.codecs.empty() || fixture.data.size() % hb != 0))
    throw std::runtime_error("a zero tail needs codecs, whole hunks of data and no SHA-1");
  Bytes file(124, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  PutBe(file, 8, 124, 4);
  PutBe(file, 12, 5, 4);
  // The slots are at 16, 20, 24 and 28, directly before the logical size, so a fifth codec has no
  // place.
  for (size_t i = 0; i < fixture.codecs.size(); ++i) PutBe(file, 16 + 4 * i, Be32At(fixture.codecs[i]), 4);
  PutBe(file, 32, fixture.data.size() + fixture.zeroTailHunks * hb, 8);
  PutBe(file, 56, hb, 4);
  PutBe(file, 60, fixture.unitBytes, 4);
  if (fixture.rawSha1) Sha1Of(fixture.data.data(), fixture.data.size(), file.data() + 64);
  if (fixture.parent) file[110] = 1;

  // Metadata first, chained in order.
  const uint64_t metaStart = AppendMetadata(file, fixture);
  if (!fixture.meta.empty()) PutBe(file, 48, metaStart, 8);
  if (fixture.rawSha1) {
    const Bytes raw(file.begin() + 64, file.begin() + 84);
    PutOverallSha1(file, fixture, raw.data(), 84);
  }

  // The hunks, each padded with zeros to a whole hunk.
  struct Entry {
    ChdPick pick;
    uint32_t length = 0, target = 0;
    uint64_t offset = 0;
    uint16_t crc = 0;
  };
  std::vector<Entry> entries(hunks);
  const bool compressed = !fixture.codecs.empty();
  // The plain map stores offsets divided by the hunk size, so the first hunk must start on a
  // multiple of it; whole hunks then keep the rest aligned.
  if (!compressed) {
    while (file.size() % hb != 0) file.push_back(0);
  }
  const uint64_t firstOffset = file.size();
  for (uint64_t i = dataHunks; i < hunks; ++i) entries[i].pick = ChdPick::Self;  // to hunk 0
  for (uint64_t i = 0; i < dataHunks; ++i) {
    Bytes hunk(fixture.data.begin() + i * hb,
               fixture.data.begin() + std::min<uint64_t>(fixture.data.size(), (i + 1) * hb));
    hunk.resize(hb, 0);
    Entry& e = entries[i];
    e.pick = i < fixture.picks.size() ? fixture.picks[i].pick : compressed ? ChdPick::Slot0 : ChdPick::None;
    e.target = i < fixture.picks.size() ? fixture.picks[i].target : 0;
    if (e.pick == ChdPick::Mini || e.pick == ChdPick::Parent) throw std::runtime_error("no v5 map entry for this pick");
    e.crc = static_cast<uint16_t>(Crc16(hunk.data(), hunk.size()) +
                                  (static_cast<int64_t>(i) == fixture.badCrcHunk ? 1 : 0));
    e.offset = file.size();
    // Relies on the four slots coming first in ChdPick, their values being the codec index. A slot
    // without a codec makes at() throw.
    if (e.pick <= ChdPick::Slot3) {
      // Replaced bytes get their own length, but the CRC stays that of the fixture's hunk.
      const auto replaced = fixture.storedHunks.find(i);
      const Bytes stored = replaced != fixture.storedHunks.end()
                               ? replaced->second
                               : Encode(fixture.codecs.at(static_cast<size_t>(e.pick)), hunk);
      e.length = static_cast<uint32_t>(stored.size());
      Append(file, stored);
    } else if (e.pick == ChdPick::None) {
      e.length = hb;
      Append(file, hunk);
    }
  }

  const uint64_t mapOffset = file.size();
  PutBe(file, 40, mapOffset, 8);
  if (!compressed) {
    for (const Entry& e : entries) {
      // An offset of 8192 with hunks of 4096 is stored as 2. Zero is free to mean unwritten, as
      // the header is at the start of the file.
      const uint32_t v = e.pick == ChdPick::Unwritten ? 0 : static_cast<uint32_t>(e.offset / hb);
      AppendBe32(file, v);
    }
    return file;
  }

  // The codes as an encoder picks them: a reference to the hunk after the
  // last one referred to is SELF_1, to the same SELF_0.
  std::vector<uint32_t> codes(hunks);
  uint64_t lastSelf = 0;
  for (uint64_t i = 0; i < hunks; ++i) {
    const Entry& e = entries[i];
    if (e.pick == ChdPick::Self) {
      // Targets 3, 4, 4 give codes 5, 10, 9. As lastSelf starts at 0, a tail pointing at hunk 0
      // with no earlier reference is all 9s and packs into runs.
      codes[i] = e.target == lastSelf ? 9 : e.target == lastSelf + 1 ? 10 : 5;
      lastSelf = e.target;
    } else {
      codes[i] = e.pick == ChdPick::None ? 4 : static_cast<uint32_t>(e.pick);
    }
  }
  BitWriter w;
  PutMapTree(w);
  for (uint64_t i = 0; i < hunks;) {
    const uint32_t c = codes[i];
    w.Put(c, 4);
    ++i;
    // Repeats after the code just written. Code 7 covers 3 to 18 in one 4-bit field and code 8
    // covers 19 to 274 in two; one or two repeats are written out. Thirty equal codes leave a run
    // of 29, stored as 8, 0, 10.
    uint64_t run = 0;
    while (i + run < hunks && codes[i + run] == c && run < 274) ++run;
    if (run >= 19) {
      const uint64_t v = run - 19;
      w.Put(8, 4), w.Put(v >> 4, 4), w.Put(v & 15, 4);
      i += run;
    } else if (run >= 3) {
      w.Put(7, 4), w.Put(run - 3, 4);
      i += run;
    }
  }
  const uint32_t lengthBits = 24, selfBits = 32;
  // The map as a reader rebuilds it, 12 bytes per hunk: type, length (3), offset (6), CRC-16 (2).
  // It is not stored; its CRC goes into the map header.
  Bytes raw(12 * hunks, 0);
  for (uint64_t i = 0; i < hunks; ++i) {
    const Entry& e = entries[i];
    uint8_t* r = raw.data() + 12 * i;
    if (e.pick == ChdPick::Self) {
      // Codes 9 and 10 imply their target, so just code 5 carries one. All three count as type 5
      // in the rebuilt map, with the target in place of the offset.
      if (codes[i] == 5) w.Put(e.target, selfBits);
      r[0] = 5;
      for (int b = 0; b < 6; ++b) r[4 + b] = static_cast<uint8_t>(uint64_t{e.target} >> (40 - 8 * b));
      continue;
    }
    // A raw hunk's length is the hunk size, so it is left out. Offsets are not written either: a
    // reader adds up lengths from firstOffset, so hunks must be stored in order without gaps.
    if (e.pick != ChdPick::None) w.Put(e.length, lengthBits);
    w.Put(e.crc, 16);
    r[0] = static_cast<uint8_t>(codes[i]);
    r[1] = static_cast<uint8_t>(e.length >> 16), r[2] = static_cast<uint8_t>(e.length >> 8);
    r[3] = static_cast<uint8_t>(e.length);
    for (int b = 0; b < 6; ++b) r[4 + b] = static_cast<uint8_t>(e.offset >> (40 - 8 * b));
    r[10] = static_cast<uint8_t>(e.crc >> 8), r[11] = static_cast<uint8_t>(e.crc);
  }
  Bytes head(16, 0);
  PutBe(head, 0, w.out.size(), 4);
  PutBe(head, 4, firstOffset, 6);
  PutBe(head, 10, static_cast<uint16_t>(Crc16(raw.data(), raw.size()) + (fixture.badMapCrc ? 1 : 0)), 2);
  // The widths must be those used in the Puts above, or a reader loses its place in the bit
  // stream.
  head[12] = lengthBits, head[13] = selfBits;
  Append(file, head);
  Append(file, w.out);
  return file;
}
