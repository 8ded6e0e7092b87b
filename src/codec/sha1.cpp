#include "codec/sha1.h"

#include <cstring>

namespace {

uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One 64-byte block through the eighty rounds: the message schedule is
// kept as a ring of sixteen words.
void Compress(uint32_t (&h)[5], const uint8_t* p) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 | p[4 * i + 3];
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    if (i >= 16) {
      const uint32_t x = w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15];
      w[i & 15] = Rotl(x, 1);
    }
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const uint32_t t = Rotl(a, 5) + f + e + k + w[i & 15];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void Sha1Update(Sha1& sha, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  sha.length += n;
  if (sha.held > 0) {
    const size_t take = n < 64 - sha.held ? n : 64 - sha.held;
    std::memcpy(sha.block + sha.held, p, take);
    sha.held += static_cast<uint32_t>(take);
    p += take;
    n -= take;
    if (sha.held < 64) return;
    Compress(sha.state, sha.block);
    sha.held = 0;
  }
  for (; n >= 64; p += 64, n -= 64) Compress(sha.state, p);
  std::memcpy(sha.block, p, n);
  sha.held = static_cast<uint32_t>(n);
}

void Sha1Final(Sha1& sha, uint8_t (&digest)[kSha1Size]) {
  const uint64_t bits = sha.length * 8;
  uint8_t pad[72] = {0x80};
  const size_t padLength = (sha.held < 56 ? 56 : 120) - sha.held;
  for (int i = 0; i < 8; ++i) pad[padLength + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Sha1Update(sha, std::span<const uint8_t>(pad, padLength + 8));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(sha.state[i] >> (24 - 8 * j));
}
