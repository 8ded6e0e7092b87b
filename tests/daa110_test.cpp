// DAA 0x110: the header and the packed chunk table, the chunk codecs (raw
// LZMA, the x86 branch filter, deflate with renumbered block types), the
// password check, and the refusals of tables and chunks that do not add up.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>

#include "codec/bcj_x86.h"
#include "codec/codec.h"
#include "codec/lzma_raw.h"
#include "codec/permuted_inflate.h"
#include "formats/archive/daa_0x110.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "support/archive_encoders.h"
#include "support/daa110_writer.h"
#include "support/support.h"

namespace {

const uint8_t kProperties[5] = {0x5D, 0x00, 0x00, 0x00, 0x01};  // lc 3, lp 0, pb 2, 16 MiB

std::span<const uint8_t> Span(const Bytes& b) { return {b.data(), b.size()}; }
std::span<const uint8_t> Text(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The chunk stream of a written image: each file from its data offset on
// (the first file's from the header, a volume's from its own header).
Bytes ChunkStream(const std::vector<Bytes>& files, uint32_t dataOffset) {
  Bytes stream(files[0].begin() + dataOffset, files[0].end());
  for (size_t i = 1; i < files.size(); ++i) {
    const uint32_t start = Le32(files[i].data() + 0x10) & 0xFFFFFF;
    stream.insert(stream.end(), files[i].begin() + start, files[i].end());
  }
  return stream;
}

struct Decoded {
  DaaStatus status = DaaStatus::Ok;
  Bytes iso;
  DecodeStatus chunkStatus = DecodeStatus::Ok;
  uint32_t failedChunk = UINT32_MAX;
};

// Reads an image as the reader will: header, descriptors, password, table,
// then every chunk in turn, stopping at the first that fails.
Decoded DecodeImage(const std::vector<Bytes>& files, const std::string& password = "") {
  Decoded d;
  const Bytes& first = files[0];
  Daa110Header header;
  if ((d.status = ParseDaa110Header(Span(first), header)) != DaaStatus::Ok) return d;
  DaaDescriptors descriptors;
  const std::span<const uint8_t> area{first.data() + kDaaHeaderSize, header.tableOffset - kDaaHeaderSize};
  if ((d.status = ReadDaaDescriptors(area, descriptors)) != DaaStatus::Ok) return d;
  DaaCipher cipher;
  if (descriptors.encrypted && (d.status = PrepareDaaCipher(descriptors, Text(password), cipher)) != DaaStatus::Ok)
    return d;
  const Bytes stream = ChunkStream(files, header.dataOffset);
  DaaChunkList list;
  const std::span<const uint8_t> table{first.data() + header.tableOffset, header.dataOffset - header.tableOffset};
  if ((d.status = PlanDaa110Chunks(header, table, stream.size(), list)) != DaaStatus::Ok) return d;
  CodecContextPtr context = NewCodecContext();
  for (uint32_t k = 0; k < list.count; ++k) {
    const DaaChunk& chunk = list.chunks[k];
    Bytes stored(stream.begin() + static_cast<ptrdiff_t>(chunk.offset),
                 stream.begin() + static_cast<ptrdiff_t>(chunk.offset + chunk.length));
    Bytes out(chunk.size);
    const DecodeResult r = DecodeDaaChunk(*context, header, descriptors.encrypted ? &cipher : nullptr, chunk,
                                          {stored.data(), stored.size()}, {out.data(), out.size()});
    d.iso.insert(d.iso.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(r.produced));
    if (r.status != DecodeStatus::Ok) {
      d.chunkStatus = r.status;
      d.failedChunk = k;
      return d;
    }
  }
  return d;
}

// ---- raw LZMA ----

TEST(LzmaRaw, DecodesChunksWithoutEndMarkerToTheirExactSize) {
  const struct {
    const char* what;
    Bytes data;
  } cases[] = {
      {"text", TextBytes(100000, 1)}, {"random", RandomBytes(40000, 2)},  {"zeros", Bytes(70000, 0)},
      {"one byte", Bytes{0x42}},      {"mixed sectors", MixedIso(24, 3)},
  };
  // One context for every case, as a worker thread has: the sizes differ,
  // so the dictionary (cut to the output size) changes from one to the next.
  CodecContextPtr context = NewCodecContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stored = LzmaRawChunk(c.data, false);
    // What follows a chunk in the file (the next chunk, or padding) is not
    // read as part of it.
    Append(stored, Bytes{0x00, 0x00, 0x00, 0x01});
    Bytes out(c.data.size());
    const DecodeResult r = DecodeLzmaRaw(*context, kProperties, Span(stored), {out.data(), out.size()});
    EXPECT_EQ(r.status, DecodeStatus::Ok);
    EXPECT_EQ(r.produced, out.size());
    EXPECT_EQ(out, c.data);
  }
}

TEST(LzmaRaw, RefusesStreamsThatDoNotFillTheChunkExactly) {
  const Bytes data = TextBytes(60000, 4);
  const Bytes stored = LzmaRawChunk(data, false);
  Bytes damaged = stored;
  damaged[damaged.size() / 2] ^= 0x5A;
  Bytes badProperties(kProperties, kProperties + 5);
  badProperties[0] = 225;  // pb would be 5
  Bytes wideLiterals(kProperties, kProperties + 5);
  wideLiterals[0] = (2 * 5 + 2) * 9 + 3;  // lc 3 + lp 2 is more than LZMA1 decoders take
  const Bytes props(kProperties, kProperties + 5);
  const struct {
    const char* what;
    Bytes properties, in;
    size_t outSize;
    DecodeStatus status;
  } cases[] = {
      // The table gives a length shorter than the stream: the input ends.
      {"cut", props, Bytes(stored.begin(), stored.end() - 40), data.size(), DecodeStatus::TooShort},
      // The stream holds less than the chunk size: LZMA produces too little.
      {"produces too little", props, stored, data.size() + 1000, DecodeStatus::TooShort},
      // Stopping inside the stream leaves the range coder mid-way.
      {"asked for less", props, stored, data.size() - 1000, DecodeStatus::Corrupt},
      {"damaged", props, damaged, data.size(), DecodeStatus::Corrupt},
      {"bad properties", badProperties, stored, data.size(), DecodeStatus::Corrupt},
      {"lc + lp above 4", wideLiterals, stored, data.size(), DecodeStatus::Corrupt},
      {"no properties", Bytes{}, stored, data.size(), DecodeStatus::Corrupt},
  };
  // Each case on a fresh context and on one shared by all, each failure
  // followed there by the sound chunk: the statuses and bytes are the same,
  // and a failed chunk leaves nothing behind that spoils the next.
  CodecContextPtr shared = NewCodecContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out(c.outSize);
    CodecContextPtr fresh = NewCodecContext();
    const DecodeResult r = DecodeLzmaRaw(*fresh, Span(c.properties), Span(c.in), {out.data(), out.size()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_LE(r.produced, out.size());
    // Whatever was produced before the failure is the chunk's true start.
    const size_t sound = std::min(r.produced, data.size());
    if (c.status == DecodeStatus::TooShort) {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(sound), data.begin()));
    }
    Bytes again(c.outSize);
    const DecodeResult s = DecodeLzmaRaw(*shared, Span(c.properties), Span(c.in), {again.data(), again.size()});
    EXPECT_EQ(s.status, r.status);
    EXPECT_EQ(s.produced, r.produced);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + static_cast<ptrdiff_t>(s.produced), out.begin()));
    Bytes next(data.size());
    const DecodeResult n = DecodeLzmaRaw(*shared, kProperties, Span(stored), {next.data(), next.size()});
    EXPECT_EQ(n.status, DecodeStatus::Ok);
    EXPECT_EQ(next, data);
  }
}

TEST(LzmaRaw, AChunkCannotReachIntoTheChunkDecodedBeforeItOnTheSameContext) {
  // The second chunk is encoded as if the first were already in the
  // dictionary, so it opens with a match back into bytes it does not hold.
  // Decoded right after the first on the same context, whose dictionary
  // still holds those bytes in memory, it must be refused all the same.
  const Bytes first = RandomBytes(8192, 6);
  const Bytes storedFirst = LzmaRawChunk(first, false);
  lzma_options_lzma options;
  ASSERT_FALSE(lzma_lzma_preset(&options, 6));
  options.dict_size = 1u << 20;
  options.ext_flags = 0;
  options.preset_dict = first.data();
  options.preset_dict_size = static_cast<uint32_t>(first.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream encoder = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_raw_encoder(&encoder, filters), LZMA_OK);
  Bytes storedSecond(first.size() + 4096);
  encoder.next_in = first.data();
  encoder.avail_in = first.size();
  encoder.next_out = storedSecond.data();
  encoder.avail_out = storedSecond.size();
  lzma_ret ret;
  do {
    ret = lzma_code(&encoder, LZMA_FINISH);
  } while (ret == LZMA_OK);
  storedSecond.resize(encoder.total_out);
  lzma_end(&encoder);
  ASSERT_EQ(ret, LZMA_STREAM_END);
  ASSERT_LT(storedSecond.size(), first.size() / 8);  // the match is there
  // Given the first chunk as its dictionary, liblzma decodes it whole: the
  // chunk is sound, and only the missing bytes can make it fail below.
  lzma_options_lzma withFirst = options;
  withFirst.ext_size_low = static_cast<uint32_t>(first.size());
  withFirst.ext_size_high = 0;
  const lzma_filter decodeFilters[] = {{LZMA_FILTER_LZMA1EXT, &withFirst}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream decoder = LZMA_STREAM_INIT;
  ASSERT_EQ(lzma_raw_decoder(&decoder, decodeFilters), LZMA_OK);
  Bytes check(first.size());
  decoder.next_in = storedSecond.data();
  decoder.avail_in = storedSecond.size();
  decoder.next_out = check.data();
  decoder.avail_out = check.size();
  do {
    ret = lzma_code(&decoder, LZMA_FINISH);
  } while (ret == LZMA_OK);
  lzma_end(&decoder);
  ASSERT_EQ(ret, LZMA_STREAM_END);
  ASSERT_EQ(check, first);

  CodecContextPtr context = NewCodecContext();
  Bytes out(first.size());
  ASSERT_EQ(DecodeLzmaRaw(*context, kProperties, Span(storedFirst), {out.data(), out.size()}).status, DecodeStatus::Ok);
  const DecodeResult r = DecodeLzmaRaw(*context, kProperties, Span(storedSecond), {out.data(), out.size()});
  EXPECT_EQ(r.status, DecodeStatus::Corrupt);
  EXPECT_EQ(r.produced, 0u);
}

TEST(LzmaRaw, MemoryComesFromTheProgramAllocatorAndIsReturned) {
  const Bytes data = TextBytes(50000, 5);
  const Bytes stored = LzmaRawChunk(data, false);
  Bytes out(data.size());
  const int64_t before = LiveAllocations();
  for (int64_t failAt = 0;; ++failAt) {
    CodecContextPtr context = NewCodecContext();
    ASSERT_TRUE(context);
    FailAllocationAt(failAt);
    const DecodeResult r = DecodeLzmaRaw(*context, kProperties, Span(stored), {out.data(), out.size()});
    const int64_t made = AllocationCount();
    FailAllocationAt(-1);
    if (made <= failAt) {
      // Every allocation went through and the chunk decoded; the decoder
      // stays in the context until the context goes.
      EXPECT_EQ(r.status, DecodeStatus::Ok);
      EXPECT_GT(failAt, 0);
      EXPECT_GT(LiveAllocations(), before + 1);
      context.reset();
      EXPECT_EQ(LiveAllocations(), before);
      break;
    }
    EXPECT_EQ(r.status, DecodeStatus::NoMemory) << "allocation " << failAt;
    // A failed setup keeps nothing but the context itself, and the same
    // context decodes the chunk once memory is there again.
    EXPECT_EQ(LiveAllocations(), before + 1) << "allocation " << failAt;
    const DecodeResult retry = DecodeLzmaRaw(*context, kProperties, Span(stored), {out.data(), out.size()});
    EXPECT_EQ(retry.status, DecodeStatus::Ok) << "allocation " << failAt;
    EXPECT_EQ(out, data);
    context.reset();
    EXPECT_EQ(LiveAllocations(), before) << "allocation " << failAt;
  }
}

// ---- x86 branch filter ----

// The filtered form of data as liblzma's x86 encoder makes it: the filter
// chained before LZMA2, the LZMA2 layer then undone alone.
Bytes FilteredByLiblzma(const Bytes& data) {
  if (data.empty()) return data;
  lzma_options_lzma lzma;
  lzma_lzma_preset(&lzma, 1);
  const lzma_filter encode[] = {{LZMA_FILTER_X86, nullptr}, {LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_filter decode[] = {{LZMA_FILTER_LZMA2, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes packed(data.size() * 2 + 1024);
  Bytes filtered(data.size());
  size_t packedSize = 0, filteredSize = 0, inPos = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(encode, nullptr, data.data(), data.size(), packed.data(), &packedSize,
                                   packed.size()),
            LZMA_OK);
  EXPECT_EQ(lzma_raw_buffer_decode(decode, nullptr, packed.data(), &inPos, packedSize, filtered.data(), &filteredSize,
                                   filtered.size()),
            LZMA_OK);
  EXPECT_EQ(filteredSize, data.size());
  return filtered;
}

TEST(BcjX86, UndoesLiblzmasEncoderOverOneChunk) {
  for (size_t size : {0, 1, 4, 5, 6, 9, 64, 4099, 65536, 300001}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " seed " << seed);
      const Bytes original = X86LikeBytes(size, seed);
      Bytes filtered = FilteredByLiblzma(original);
      if (size >= 64) {
        EXPECT_NE(filtered, original);  // the fixture has branches to convert
      }
      UndoX86Branches({filtered.data(), filtered.size()});
      EXPECT_EQ(filtered, original);
    }
  }
}

TEST(BcjX86, PositionsCountFromTheBufferStartAndTheTailIsLeftAlone) {
  // A call at 0 whose stored target is 5, the next instruction's address:
  // its displacement was 0. The E8 in the last four bytes has no whole
  // operand and stays as it is.
  Bytes b = {0xE8, 0x05, 0x00, 0x00, 0x00, 0x90, 0xE8, 0x07, 0x00, 0x00};
  UndoX86Branches({b.data(), b.size()});
  EXPECT_EQ(b, (Bytes{0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0xE8, 0x07, 0x00, 0x00}));
  // Two chunks filtered each by itself come back each by itself.
  const Bytes one = X86LikeBytes(5000, 7), two = X86LikeBytes(3000, 8);
  Bytes a = FilteredByLiblzma(one), c = FilteredByLiblzma(two);
  UndoX86Branches({a.data(), a.size()});
  UndoX86Branches({c.data(), c.size()});
  EXPECT_EQ(a, one);
  EXPECT_EQ(c, two);
}

// ---- deflate with renumbered block types ----

TEST(PermutedInflate, DecodesEveryNumberingWithAllThreeBlockKinds) {
  const Bytes data = MixedIso(10, 9);
  for (uint32_t selector = 0; selector < 4; ++selector) {
    SCOPED_TRACE(testing::Message() << "selector " << selector);
    std::vector<int> kinds;
    const Bytes stream = PermutedDeflate(data, selector, &kinds);
    EXPECT_EQ(std::set<int>(kinds.begin(), kinds.end()), (std::set<int>{0, 1, 2}));
    Bytes out(data.size());
    DecodeResult r = InflatePermuted(DeflateBlockCodesFor(selector), Span(stream), {out.data(), out.size()});
    EXPECT_EQ(r.status, DecodeStatus::Ok);
    EXPECT_EQ(r.produced, data.size());
    EXPECT_EQ(out, data);
    // Read with another numbering, the same stream is not the data.
    const DecodeResult wrong =
        InflatePermuted(DeflateBlockCodesFor(selector + 1), Span(stream), {out.data(), out.size()});
    EXPECT_FALSE(wrong.status == DecodeStatus::Ok && out == data);
  }
  // The usual numbering is plain deflate, as zlib reads it.
  EXPECT_EQ(RawInflate(PermutedDeflate(data, 0).data(), PermutedDeflate(data, 0).size(), data.size()), data);
}

TEST(PermutedInflate, DamagedStreamsEndAsTheCodecLayerEndsThem) {
  // With the usual numbering both decoders must agree on the status, and
  // on the bytes produced unless the stream is refused as corrupt (where
  // each stops at its own point).
  CodecContextPtr context = NewCodecContext();
  const Bytes data = MixedIso(6, 10);
  const Bytes stream = PermutedDeflate(data, 0);
  Bytes flipped = stream;
  flipped[stream.size() / 3] ^= 0xFF;
  Bytes trailed = stream;
  Append(trailed, Bytes{1, 2, 3});
  const struct {
    const char* what;
    Bytes in;
    size_t room;
  } cases[] = {
      {"whole", stream, data.size()},
      {"with trailing bytes", trailed, data.size()},
      {"room to spare", stream, data.size() + 100},
      {"cut", Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2)), data.size()},
      {"too long for the room", stream, data.size() - 1},
      {"empty", Bytes{}, data.size()},
      {"invalid block type", Bytes{0x07, 0x00}, 10},
      {"damaged", flipped, data.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes ours(c.room), theirs(c.room);
    const DecodeResult a = InflatePermuted(DeflateBlockCodesFor(0), Span(c.in), {ours.data(), ours.size()});
    const DecodeResult b = Decode(*context, CodecKind::RawDeflate, Span(c.in), {theirs.data(), theirs.size()});
    EXPECT_EQ(a.status, b.status);
    if (a.status != DecodeStatus::Corrupt) {
      EXPECT_EQ(a.produced, b.produced);
      EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + static_cast<ptrdiff_t>(a.produced), theirs.begin()));
    }
  }
}

// ---- header and table ----

TEST(Daa110Table, ReadsTheHeaderAndTableOfARealImage) {
  // The first 76 bytes and the 3-byte table of a "best compression" image
  // of a 3,198,976-byte ISO: one LZMA chunk after the x86 filter.
  const Bytes image = {0x44, 0x41, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x4c, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x4f, 0x00, 0x00, 0x4c, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 0x35, 0xe6, 0x00, 0xd0, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0xb2, 0x76, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x5d,
                       0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xf1, 0x5c, 0x50, 0xed, 0x5e, 0x76, 0x07};
  Daa110Header h;
  ASSERT_EQ(ParseDaa110Header(Span(image), h), DaaStatus::Ok);
  EXPECT_EQ(h.tableOffset, 0x4Cu);
  EXPECT_EQ(h.dataOffset, 0x4Fu);  // the flags in the high byte dropped
  EXPECT_EQ(h.chunkSize, 4u << 20);
  EXPECT_EQ(h.isoSize, 3198976u);
  EXPECT_EQ(h.typeBits, 1);
  EXPECT_EQ(h.lengthBits, 22);  // derived: 4 MiB halves 22 times down to 1
  EXPECT_EQ(h.filter, 1);
  EXPECT_EQ(Bytes(h.lzmaProperties, h.lzmaProperties + 5), Bytes(kProperties, kProperties + 5));
  DaaChunkList list;
  const uint64_t dataBytes = 489138 - 0x4F;
  ASSERT_EQ(PlanDaa110Chunks(h, {image.data() + 0x4C, 3}, dataBytes, list), DaaStatus::Ok);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.chunks[0].offset, 0u);
  EXPECT_EQ(list.chunks[0].length, dataBytes);  // the value 0x07765E plus 5
  EXPECT_EQ(list.chunks[0].size, 3198976u);
  EXPECT_EQ(list.chunks[0].kind, DaaChunkKind::Lzma);
  EXPECT_TRUE(list.chunks[0].x86);
}

TEST(Daa110Table, ImagesOfEveryLayoutDecodeToTheirIso) {
  using C = Daa110Coding;
  const Bytes iso = MixedIso(90, 11);  // 180 KiB: six 32 KiB chunks, the last short
  const auto with = [](auto change) {
    Daa110Options o;
    o.codings = {C::Lzma, C::Deflate, C::Stored};
    change(o);
    return o;
  };
  const struct {
    const char* what;
    Daa110Options options;
  } cases[] = {
      {"LZMA after the x86 filter", with([](Daa110Options& o) { o.codings = {C::Lzma}; })},
      {"LZMA alone", with([](Daa110Options& o) { o.codings = {C::Lzma}, o.x86 = false; })},
      {"deflate", with([](Daa110Options& o) { o.codings = {C::Deflate}; })},
      {"stored: the chunk size and the trailer", with([](Daa110Options& o) { o.codings = {C::Stored}; })},
      {"mixed", with([](Daa110Options&) {})},
      {"block codes 1", with([](Daa110Options& o) { o.blockCodes = 1; })},
      {"block codes 2", with([](Daa110Options& o) { o.blockCodes = 2; })},
      {"block codes 3", with([](Daa110Options& o) { o.blockCodes = 3; })},
      {"running subtract", with([](Daa110Options& o) { o.subtract = true; })},
      {"XOR mask", with([](Daa110Options& o) { o.xorMask = true; })},
      {"deflated table", with([](Daa110Options& o) { o.deflateTable = true; })},
      {"all three on the table", with([](Daa110Options& o) { o.subtract = o.xorMask = o.deflateTable = true; })},
      {"explicit length width", with([](Daa110Options& o) { o.lengthCode = 14; })},
      // A derived length width holds a stored chunk's length only for
      // chunks of a power of two and one type bit; others give the width.
      {"wide type field", with([](Daa110Options& o) { o.typeBits = 3, o.lengthCode = 6; })},
      {"chunk size not a power of two", with([](Daa110Options& o) { o.chunkUnits = 5, o.lengthCode = 7; })},
      {"three volumes", with([](Daa110Options& o) { o.volumeData = 30000; })},
      {"password", with([](Daa110Options& o) { o.password = "test"; })},
      {"long password, split", with([](Daa110Options& o) {
         o.password = "a longer pass phrase, with \xE4 Latin-1 letter";
         o.volumeData = 50000;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Daa110Written w = WriteDaa110(iso, c.options);
    if (c.options.volumeData != 0) {
      EXPECT_GE(w.files.size(), 2u);
    }
    const Decoded d = DecodeImage(w.files, c.options.password);
    EXPECT_EQ(d.status, DaaStatus::Ok);
    EXPECT_EQ(d.chunkStatus, DecodeStatus::Ok) << "chunk " << d.failedChunk;
    EXPECT_TRUE(d.iso == iso);
  }
}

TEST(Daa110Table, RefusesTablesThatDoNotMatchTheImage) {
  const Bytes iso = MixedIso(64, 12);  // four 32 KiB chunks
  const auto refused = [&](const char* what, Daa110Options o, DaaStatus want, void (*patch)(Bytes&) = nullptr) {
    SCOPED_TRACE(what);
    Daa110Written w = WriteDaa110(iso, o);
    if (patch != nullptr) patch(w.files[0]);
    EXPECT_EQ(DecodeImage(w.files).status, want);
  };
  Daa110Options plain;
  plain.codings = {Daa110Coding::Lzma, Daa110Coding::Deflate};
  Daa110Options o = plain;
  // The ISO size asks for a fifth chunk the table does not hold.
  o.isoSizeField = iso.size() + 2048;
  refused("one chunk more than the table", o, DaaStatus::Corrupt);
  o = plain;
  o.tableBytes = 8;  // four entries of 16 bits need 8 bytes; cut to 7 below
  refused("table exactly full", o, DaaStatus::Ok);
  o.tableBytes = 7;
  refused("table too short", o, DaaStatus::Corrupt);
  o = plain;
  o.deflateTable = true;
  refused("deflated table giving too few entries", o, DaaStatus::Corrupt, [](Bytes& f) {
    // The packed stream is cut by two bytes; the table area stays.
    PutLe32(f.data() + 0x39, Le32(f.data() + 0x39) - 2);
  });
  refused("packed size beyond the table", o, DaaStatus::Corrupt,
          [](Bytes& f) { PutLe32(f.data() + 0x39, Le32(f.data() + 0x39) + 1); });
  o = plain;
  o.typeBits = 2;
  refused("a type of 2 or more", o, DaaStatus::Corrupt, [](Bytes& f) {
    // 16-bit entries (14 length bits, 2 type bits): entry 1's type is the
    // top two bits of the table's fourth byte.
    f[Le32(f.data() + 0x10) + 3] |= 0xC0;
  });
  o = plain;
  o.codings = {Daa110Coding::Stored};
  o.lengthCode = 7;           // 17 bits, room for the long lengths
  o.storedExtra = 32768 + 1;  // more than a second chunk size
  refused("a stored chunk far longer than a chunk", o, DaaStatus::Corrupt);
  // A stored chunk is a chunk's data and the trailer, no more.
  o.storedExtra = 1;
  refused("a stored chunk a byte longer than its data and trailer", o, DaaStatus::Corrupt);
  o.storedExtra = 0;
  refused("a stored chunk of its data and trailer", o, DaaStatus::Ok);

  {
    // Chunks that reach past the bytes the image holds.
    const Daa110Written w = WriteDaa110(iso, plain);
    Daa110Header h;
    ASSERT_EQ(ParseDaa110Header(Span(w.files[0]), h), DaaStatus::Ok);
    const std::span<const uint8_t> table{w.files[0].data() + h.tableOffset, h.dataOffset - h.tableOffset};
    const uint64_t data = w.files[0].size() - h.dataOffset;
    DaaChunkList list;
    EXPECT_EQ(PlanDaa110Chunks(h, table, data, list), DaaStatus::Ok);
    EXPECT_EQ(PlanDaa110Chunks(h, table, data - 1, list), DaaStatus::Corrupt);
    EXPECT_EQ(PlanDaa110Chunks(h, table, 4 * 5 - 1, list), DaaStatus::Corrupt);  // not even 5 bytes a chunk
  }
  refused("chunk size 0", plain, DaaStatus::Corrupt, [](Bytes& f) { PutLe32(f.data() + 0x24, 0x100000); });
  refused("data before the table", plain, DaaStatus::Corrupt, [](Bytes& f) { PutLe32(f.data() + 0x18, 0x40); });
  refused("version 0x100", plain, DaaStatus::UnsupportedVersion, [](Bytes& f) { PutLe32(f.data() + 0x14, 0x100); });
  refused("version 0x120", plain, DaaStatus::UnsupportedVersion, [](Bytes& f) { PutLe32(f.data() + 0x14, 0x120); });
  refused("an unknown filter", plain, DaaStatus::UnsupportedVersion, [](Bytes& f) { f[0x3E] = 2; });
  refused("no magic", plain, DaaStatus::NotDaa, [](Bytes& f) { f[1] = 'X'; });
}

TEST(Daa110Table, ChunksThatDoNotFillTheirSizeFailAtThatChunk) {
  const Bytes iso = MixedIso(64, 13);
  const struct {
    const char* what;
    Daa110Coding coding;
    int64_t valueChange;  // added to chunk 1's table value
    DecodeStatus status;
  } cases[] = {
      // The chunk is longer than the table says: its stream is cut, and
      // what is taken for its trailer is four bytes of the stream.
      {"LZMA chunk longer than the table says", Daa110Coding::Lzma, -20, DecodeStatus::CheckFailed},
      {"deflate chunk longer than the table says", Daa110Coding::Deflate, -20, DecodeStatus::CheckFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daa110Options o;
    o.codings = {c.coding};
    o.x86 = false;
    const Daa110Written sound = WriteDaa110(iso, o);
    const uint64_t value = [&] {
      Daa110Header h;
      ParseDaa110Header(Span(sound.files[0]), h);
      DaaChunkList list;
      const std::span<const uint8_t> table{sound.files[0].data() + h.tableOffset, h.dataOffset - h.tableOffset};
      PlanDaa110Chunks(h, table, UINT32_MAX, list);
      return list.chunks[1].length - 5;
    }();
    o.valueOverrides = {{1, value + static_cast<uint64_t>(c.valueChange)}};
    const Decoded d = DecodeImage(WriteDaa110(iso, o).files);
    EXPECT_EQ(d.status, DaaStatus::Ok);
    EXPECT_EQ(d.failedChunk, 1u);
    EXPECT_EQ(d.chunkStatus, c.status);
    EXPECT_TRUE(std::equal(d.iso.begin(), d.iso.end(), iso.begin()));  // what came out is the ISO's start
  }
  // An LZMA chunk that decodes to half its size ends short, never padded.
  CodecContextPtr context = NewCodecContext();
  Daa110Header h{};
  std::memcpy(h.lzmaProperties, kProperties, 5);
  h.chunkSize = 32768;
  const Bytes half = Bytes(iso.begin(), iso.begin() + 16384);
  Bytes stored = LzmaRawChunk(half, false);
  AppendLe32(stored, static_cast<uint32_t>(crc32(0, stored.data(), static_cast<uInt>(stored.size()))));
  const DaaChunk chunk{0, static_cast<uint32_t>(stored.size()), 32768, DaaChunkKind::Lzma, false};
  Bytes out(32768);
  const DecodeResult r =
      DecodeDaaChunk(*context, h, nullptr, chunk, {stored.data(), stored.size()}, {out.data(), out.size()});
  EXPECT_NE(r.status, DecodeStatus::Ok);
}

TEST(Daa110Table, PlanningRunsOutOfMemoryCleanly) {
  Daa110Options o;
  o.deflateTable = true;
  const Daa110Written w = WriteDaa110(MixedIso(64, 14), o);
  Daa110Header h;
  ASSERT_EQ(ParseDaa110Header(Span(w.files[0]), h), DaaStatus::Ok);
  const std::span<const uint8_t> table{w.files[0].data() + h.tableOffset, h.dataOffset - h.tableOffset};
  const int64_t before = LiveAllocations();
  for (int64_t failAt = 0;; ++failAt) {
    DaaChunkList list;
    FailAllocationAt(failAt);
    const DaaStatus s = PlanDaa110Chunks(h, table, UINT32_MAX, list);
    const int64_t made = AllocationCount();
    FailAllocationAt(-1);
    if (made <= failAt) {
      EXPECT_EQ(s, DaaStatus::Ok);
      break;
    }
    EXPECT_EQ(s, DaaStatus::NoMemory) << "allocation " << failAt;
    list = DaaChunkList{};
    EXPECT_EQ(LiveAllocations(), before);
  }
}

// ---- descriptors and passwords ----

TEST(Daa110Password, OnlyTheRightPasswordOpensTheImage) {
  const Bytes iso = MixedIso(40, 15);
  Daa110Options o;
  o.codings = {Daa110Coding::Lzma, Daa110Coding::Deflate, Daa110Coding::Stored};
  o.password = "test";
  const Daa110Written w = WriteDaa110(iso, o);
  const struct {
    const char* what;
    std::string password;
    DaaStatus status;
  } cases[] = {
      {"right", "test", DaaStatus::Ok},
      {"missing", "", DaaStatus::PasswordRequired},
      {"wrong", "secret", DaaStatus::WrongPassword},
      {"wrong in a later letter", "tesT", DaaStatus::WrongPassword},
      {"longer", "test1", DaaStatus::WrongPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded d = DecodeImage(w.files, c.password);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.status == DaaStatus::Ok, d.iso == iso);
  }
  // An unknown protection method is refused whatever the password.
  Bytes changed = w.files[0];
  PutLe32(changed.data() + kDaaHeaderSize + 8, 1);
  EXPECT_EQ(DecodeImage({changed}, "test").status, DaaStatus::UnsupportedEncryption);
}

TEST(Daa110Password, EveryBlockLengthMovesEachNibbleToItsOwnSlot) {
  // A table that sent two nibbles to one slot would lose data for good.
  // First bytes with and without bits 3-4 and low bits set, and a password
  // longer than the largest table's upper slots.
  for (const std::string& password : {std::string("test"), std::string("a"), std::string("\x07"),
                                      std::string("\x18\x01"), std::string("\xFF\xFE\xFD"), std::string(300, 'z')}) {
    auto cipher = std::make_unique<DaaCipher>();
    ASSERT_TRUE(BuildDaaCipher(Text(password), *cipher));
    for (size_t n = 1; n <= kDaaCipherBlock; ++n) {
      const std::span<const uint8_t> table = DaaCipherTable(*cipher, n);
      std::set<uint8_t> slots(table.begin(), table.end());
      ASSERT_EQ(slots.size(), 2 * n) << "password " << password << " length " << n;
      EXPECT_LT(*slots.rbegin(), 2 * n);
    }
    // A byte more changes the ciphers, as long as the largest table still
    // reaches it (it takes bytes 1 to 223).
    auto other = std::make_unique<DaaCipher>();
    BuildDaaCipher(Text(password + "x"), *other);
    const bool differ = std::memcmp(cipher->slots, other->slots, sizeof cipher->slots) != 0;
    EXPECT_EQ(differ, password.size() <= 223) << "password of " << password.size();
  }
  DaaCipher cipher;
  EXPECT_FALSE(BuildDaaCipher({}, cipher));
}

TEST(Daa110Descriptors, FindTheSplitAndTheKeyAndRefuseBrokenOnes) {
  const auto descriptor = [](uint32_t type, uint32_t length) {
    Bytes d(length < 8 ? 8 : length, 0x33);
    PutLe32(d.data(), type);
    PutLe32(d.data() + 4, length);
    return d;
  };
  DaaDescriptors found;
  Bytes area = descriptor(4, 20);
  Append(area, descriptor(2, 40));
  ASSERT_EQ(ReadDaaDescriptors(Span(area), found), DaaStatus::Ok);
  EXPECT_TRUE(found.split);
  EXPECT_FALSE(found.encrypted);

  Bytes key = descriptor(3, 8 + 136);
  PutLe32(key.data() + 8, 0);
  PutLe32(key.data() + 12, 0x12345678);
  ASSERT_EQ(ReadDaaDescriptors(Span(key), found), DaaStatus::Ok);
  EXPECT_TRUE(found.encrypted);
  EXPECT_EQ(found.check, 0x12345678u);
  EXPECT_EQ(found.key[0], 0x33);

  EXPECT_EQ(ReadDaaDescriptors(Span(descriptor(3, 8 + 100)), found), DaaStatus::Corrupt);  // no room for the key
  EXPECT_EQ(ReadDaaDescriptors(Span(descriptor(1, 4)), found), DaaStatus::Corrupt);        // shorter than its head
  EXPECT_EQ(ReadDaaDescriptors({}, found), DaaStatus::Ok);
  EXPECT_FALSE(found.split || found.encrypted);
}

}  // namespace
