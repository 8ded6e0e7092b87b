// The check values a CHD is read with, each fast path against a plain one:
// each CRC-16 kernel (the map and v5 hunks) against its bit-at-a-time
// definition, and every SHA-1 block function against the portable one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/crc16.h"
#include "codec/sha1.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// CRC-16/CCITT-FALSE one bit at a time: polynomial 0x1021, register from
// 0xFFFF, most significant bit first, no final XOR.
uint16_t BitwiseCrc16(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t{p[i]} << 8;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

// Every kernel at every length up to a few of its widest steps (64 bytes),
// at every alignment, so each tail follows each number of whole steps.
TEST(ChdCrc16, KernelsMatchBitwiseDefinition) {
  std::vector<Crc16Kernel> kernels = {Crc16Kernel::Table};
  if (Crc16KernelAvailable(Crc16Kernel::Clmul))
    kernels.push_back(Crc16Kernel::Clmul);
  else
    std::printf("carry-less multiply absent: only the table kernel is checked\n");
  const std::vector<uint8_t> data = RandomBytes((1 << 20) + 64, 17);
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  for (Crc16Kernel k : kernels) {
    EXPECT_EQ(Crc16CcittWith(k, check), 0x29B1);
    EXPECT_EQ(Crc16CcittWith(k, std::span(check, 0)), 0xFFFF);
    for (size_t offset = 0; offset < 16; ++offset)
      for (size_t length = 0; length <= 400; ++length)
        ASSERT_EQ(Crc16CcittWith(k, std::span(data.data() + offset, length)),
                  BitwiseCrc16(data.data() + offset, length))
            << "kernel " << static_cast<int>(k) << " offset " << offset << " length " << length;
    for (size_t length : {size_t{2448 * 8}, size_t{4096}, size_t{65536 + 7}, size_t{1 << 20} + 3})
      EXPECT_EQ(Crc16CcittWith(k, std::span(data.data() + 9, length)), BitwiseCrc16(data.data() + 9, length)) << length;
    for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
      const std::vector<uint8_t> flat(1000, fill);
      EXPECT_EQ(Crc16CcittWith(k, flat), BitwiseCrc16(flat.data(), flat.size())) << int{fill};
    }
  }
  EXPECT_EQ(Crc16Ccitt(std::span(data.data(), 4096)), BitwiseCrc16(data.data(), 4096));
}

std::string Hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {digits[d[i] >> 4], digits[d[i] & 15]};
  return s;
}

// The digest of p[0..n) through one block function alone, padded here
// rather than by Sha1Final.
std::string KernelDigest(Sha1Kernel kernel, const uint8_t* p, size_t n) {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  Sha1Blocks(kernel, h, p, n / 64);
  uint8_t tail[128] = {};
  const size_t rest = n % 64;
  std::memcpy(tail, p + n - rest, rest);
  tail[rest] = 0x80;
  const size_t tailBlocks = rest < 56 ? 1 : 2;
  const uint64_t bits = uint64_t{n} * 8;
  for (int i = 0; i < 8; ++i) tail[64 * tailBlocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Sha1Blocks(kernel, h, tail, tailBlocks);
  uint8_t d[kSha1Size];
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) d[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return Hex(d, kSha1Size);
}

// Sha1Update in uneven pieces, as a reader hands it hunks and their tails.
std::string StreamDigest(const uint8_t* p, size_t n) {
  Sha1 sha;
  for (size_t at = 0, piece = 1; at < n; at += piece, piece = piece * 3 + 1) {
    if (piece > n - at) piece = n - at;
    Sha1Update(sha, std::span<const uint8_t>(p + at, piece));
  }
  uint8_t d[kSha1Size];
  Sha1Final(sha, d);
  return Hex(d, kSha1Size);
}

TEST(ChdSha1, KernelsAgreeWithScalar) {
  std::vector<Sha1Kernel> kernels = {Sha1Kernel::Scalar};
  if (Sha1KernelAvailable(Sha1Kernel::ShaNi))
    kernels.push_back(Sha1Kernel::ShaNi);
  else
    std::printf("SHA instructions absent: only the portable block function is checked\n");

  // Each block function on its own against known digests ("abc", and the
  // two-block message of the standard).
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (Sha1Kernel k : kernels) {
    EXPECT_EQ(KernelDigest(k, reinterpret_cast<const uint8_t*>("abc"), 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(KernelDigest(k, reinterpret_cast<const uint8_t*>(two.data()), two.size()),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  }

  const std::vector<uint8_t> data = RandomBytes((3 << 20) + 100, 29);
  std::vector<size_t> lengths;
  // Around the padding's edges: 55 leaves room for the length in the last
  // block, 56..63 need one more block, 64 is whole.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n :
       {size_t{4095}, size_t{4096}, size_t{4097}, size_t{65536 + 55}, size_t{(1 << 20) + 56}, size_t{(3 << 20) + 63}})
    lengths.push_back(n);
  for (size_t n : lengths)
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}}) {
      if (n > 4097 && offset != 1) continue;  // the long ones once, unaligned
      const uint8_t* p = data.data() + offset;
      const std::string want = KernelDigest(Sha1Kernel::Scalar, p, n);
      for (Sha1Kernel k : kernels)
        ASSERT_EQ(KernelDigest(k, p, n), want) << "kernel " << static_cast<int>(k) << " length " << n;
      ASSERT_EQ(StreamDigest(p, n), want) << "length " << n << " offset " << offset;
    }
}

}  // namespace
