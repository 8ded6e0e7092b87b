// .xz chunks decoded whole: streams made here with liblzma's own encoder,
// damaged, cut, trailed, given the wrong room, or asking for more memory
// than the decoder allows.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include "codec/codec.h"
#include "codec/xz.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "support/support.h"

namespace {

Bytes XzOf(const Bytes& data, uint32_t preset = 6) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  size_t used = 0;
  const lzma_ret ret = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(),
                                               &used, out.size());
  EXPECT_EQ(ret, LZMA_OK);
  out.resize(used);
  return out;
}

struct Decoded {
  DecodeResult result;
  Bytes out;
};

Decoded Decode(const Bytes& stream, size_t room) {
  Decoded d;
  d.out.assign(room, 0);
  const Bytes in(stream.begin(), stream.end());
  d.result = DecodeXz(in, d.out);
  return d;
}

TEST(XzTest, StreamsDecodeOnlyWhenTheyFitExactly) {
  const Bytes data = TextBytes(1 << 20, 1);
  const Bytes xz = XzOf(data);
  {
    const Decoded d = Decode(xz, data.size());
    EXPECT_EQ(d.result.status, DecodeStatus::Ok);
    EXPECT_EQ(d.result.produced, data.size());
    EXPECT_TRUE(d.out == data);
  }
  struct Case {
    const char* name;
    Bytes stream;
    size_t room;
    DecodeStatus status;
  };
  Bytes trailed = xz;
  trailed.push_back(0);
  Bytes padded = xz;  // stream padding belongs to a file of streams, not to one stream
  padded.insert(padded.end(), 4, 0);
  Bytes badHeader = xz;
  badHeader[9] ^= 1;  // the stream header's CRC32
  Bytes badFooter = xz;
  badFooter.back() ^= 1;  // the closing "YZ"
  const Bytes notXz = TextBytes(64, 5);
  const Case cases[] = {
      {"one byte after", trailed, data.size(), DecodeStatus::Corrupt},
      {"stream padding after", padded, data.size(), DecodeStatus::Corrupt},
      {"room one byte short", xz, data.size() - 1, DecodeStatus::TooLong},
      {"room one byte long", xz, data.size() + 1, DecodeStatus::Corrupt},
      {"no room", xz, 0, DecodeStatus::TooLong},
      {"header check wrong", badHeader, data.size(), DecodeStatus::Corrupt},
      {"footer magic wrong", badFooter, data.size(), DecodeStatus::Corrupt},
      {"not xz", notXz, 16, DecodeStatus::Corrupt},
      {"empty", {}, 16, DecodeStatus::TooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.stream, c.room);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_LE(d.result.produced, c.room);
  }
}

TEST(XzTest, CutStreamsAreTooShort) {
  const Bytes data = TextBytes(200000, 2);
  const Bytes xz = XzOf(data);
  for (size_t n : {size_t{6}, size_t{12}, size_t{13}, xz.size() / 2, xz.size() - 12, xz.size() - 1}) {
    SCOPED_TRACE(n);
    const Decoded d = Decode(Bytes(xz.begin(), xz.begin() + n), data.size());
    EXPECT_EQ(d.result.status, DecodeStatus::TooShort);
    // What was written is the stream's true output.
    EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + d.result.produced, data.begin()));
  }
}

// The stream with its one block's LZMA2 dictionary property set to code
// (size (2 | code & 1) << (code / 2 + 11)), the block header's CRC32 mended.
Bytes WithDictionary(Bytes xz, uint8_t code) {
  const size_t block = 12;
  const size_t headerSize = (xz[block] + 1) * 4;
  const uint8_t flags = xz[block + 1];
  size_t at = block + 2;
  auto skipVli = [&] {
    while (xz[at++] & 0x80) {
    }
  };
  if (flags & 0x40) skipVli();  // compressed size
  if (flags & 0x80) skipVli();  // uncompressed size
  EXPECT_EQ(xz[at], 0x21);      // the LZMA2 filter
  EXPECT_EQ(xz[at + 1], 1);     // one byte of properties
  xz[at + 2] = code;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, xz.data() + block, static_cast<uInt>(headerSize - 4)));
  PutLe32(xz.data() + block + headerSize - 4, crc);
  return xz;
}

TEST(XzTest, DictionariesPastTheMemoryLimitAreRefused) {
  const Bytes data = TextBytes(100000, 3);
  const Bytes xz = XzOf(data, 1);
  // 64 MiB, preset 9's dictionary, is admitted; 128 MiB is not.
  EXPECT_EQ(Decode(WithDictionary(xz, 28), data.size()).result.status, DecodeStatus::Ok);
  EXPECT_EQ(Decode(WithDictionary(xz, 30), data.size()).result.status, DecodeStatus::Corrupt);
  EXPECT_EQ(Decode(WithDictionary(xz, 40), data.size()).result.status, DecodeStatus::Corrupt);
}

TEST(XzTest, EveryAllocationFailureIsNoMemoryAndLeaksNothing) {
  const Bytes data = TextBytes(50000, 4);
  const Bytes xz = XzOf(data);
  const int64_t live = LiveAllocations();
  int64_t failed = 0;
  for (int64_t i = 0;; ++i) {
    FailAllocationAt(i);
    const Decoded d = Decode(xz, data.size());
    const int64_t made = AllocationCount();
    FailAllocationAt(-1);
    EXPECT_EQ(LiveAllocations(), live) << i;
    if (i >= made) {
      EXPECT_EQ(d.result.status, DecodeStatus::Ok);
      break;
    }
    EXPECT_EQ(d.result.status, DecodeStatus::NoMemory) << i;
    ++failed;
  }
  EXPECT_GT(failed, 0);  // liblzma's memory does come through AllocVec
}

}  // namespace
