#include "codec/crc16.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x11021;  // x^16 + x^12 + x^5 + 1

// Slice-by-16 tables: kTables.v[k][n] is the register after byte n and
// then k zero bytes, starting from zero. The CRC is linear, so sixteen bytes
// at once are the XOR of each byte's entry for the bytes still to follow it,
// with the register first folded into the leading two bytes.
constexpr int kSlices = 16;
struct Tables {
  uint16_t v[kSlices][256];
};
constexpr Tables kTables = [] {
  Tables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n << 8;
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    t.v[0][n] = static_cast<uint16_t>(c);
  }
  for (int k = 1; k < kSlices; ++k)
    for (uint32_t n = 0; n < 256; ++n) {
      const uint16_t c = t.v[k - 1][n];
      t.v[k][n] = static_cast<uint16_t>((c << 8) ^ t.v[0][c >> 8]);
    }
  return t;
}();

// Runs the bytes through the register crc.
uint32_t TableUpdate(uint32_t crc, const uint8_t* bytes, size_t length) {
  const auto& t = kTables.v;
  for (; length >= kSlices; bytes += kSlices, length -= kSlices) {
    uint32_t x = t[kSlices - 1][bytes[0] ^ (crc >> 8)] ^ t[kSlices - 2][bytes[1] ^ (crc & 0xFF)];
    for (int i = 2; i < kSlices; ++i) x ^= t[kSlices - 1 - i][bytes[i]];
    crc = x;
  }
  for (; length > 0; ++bytes, --length) crc = ((crc << 8) & 0xFFFF) ^ t[0][(crc >> 8) ^ *bytes];
  return crc;
}

#if defined(__x86_64__)

// x^n mod P, for the folding constants.
constexpr uint64_t XPowMod(uint32_t n) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= kPoly;
  }
  return r;
}

#define VELLUMIX_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

// The message is a polynomial, its first bit the highest term. Sixteen
// bytes, byte-reversed, are 128 terms in one register with bit i the
// coefficient of x^i. A register A = H·x^64 + L moved d bits further on
// is H·x^(d+64) + L·x^d, and modulo P that is H·(x^(d+64) mod P) +
// L·(x^d mod P): two 64 × 16-bit carry-less products, which fit in 80
// bits. Folding keeps the register congruent to everything read so far.
VELLUMIX_CLMUL_TARGET inline __m128i Fold(__m128i a, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(a, constants, 0x11), _mm_clmulepi64_si128(a, constants, 0x00));
}

// The sixteen bytes in the opposite order: the first byte, the highest
// terms, goes to the top of the register, and back.
VELLUMIX_CLMUL_TARGET inline __m128i Reversed(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL));
}

VELLUMIX_CLMUL_TARGET inline __m128i Load(const uint8_t* p) {
  return Reversed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

VELLUMIX_CLMUL_TARGET uint16_t ClmulCrc16(const uint8_t* p, size_t n) {
  if (n < 16) return static_cast<uint16_t>(TableUpdate(0xFFFF, p, n));
  // The register's start value is the same as XORing it into the first
  // sixteen bits of the message.
  const __m128i start = _mm_set_epi64x(static_cast<long long>(0xFFFFull << 48), 0);
  const __m128i by128 = _mm_set_epi64x(XPowMod(192), XPowMod(128));
  __m128i a = _mm_xor_si128(Load(p), start);
  p += 16;
  n -= 16;
  if (n >= 48) {
    // Four registers side by side, each 512 bits on per step, so the
    // multiplier's latency is hidden.
    const __m128i by512 = _mm_set_epi64x(XPowMod(576), XPowMod(512));
    __m128i b = Load(p), c = Load(p + 16), d = Load(p + 32);
    p += 48;
    n -= 48;
    for (; n >= 64; p += 64, n -= 64) {
      a = _mm_xor_si128(Fold(a, by512), Load(p));
      b = _mm_xor_si128(Fold(b, by512), Load(p + 16));
      c = _mm_xor_si128(Fold(c, by512), Load(p + 32));
      d = _mm_xor_si128(Fold(d, by512), Load(p + 48));
    }
    a = _mm_xor_si128(Fold(a, by128), b);
    a = _mm_xor_si128(Fold(a, by128), c);
    a = _mm_xor_si128(Fold(a, by128), d);
  }
  for (; n >= 16; p += 16, n -= 16) a = _mm_xor_si128(Fold(a, by128), Load(p));
  // The CRC of what was read is A·x^16 mod P: the table CRC of A's sixteen
  // bytes from a zero register. The tail follows on from there.
  alignas(16) uint8_t folded[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), Reversed(a));
  return static_cast<uint16_t>(TableUpdate(TableUpdate(0, folded, 16), p, n));
}

#undef VELLUMIX_CLMUL_TARGET

#endif

using Crc16Fn = uint16_t (*)(const uint8_t*, size_t);

uint16_t TableCrc16(const uint8_t* p, size_t n) { return static_cast<uint16_t>(TableUpdate(0xFFFF, p, n)); }

Crc16Fn Best() {
#if defined(__x86_64__)
  static const Crc16Fn best = Crc16KernelAvailable(Crc16Kernel::Clmul) ? &ClmulCrc16 : &TableCrc16;
  return best;
#else
  return &TableCrc16;
#endif
}

}  // namespace

bool Crc16KernelAvailable(Crc16Kernel kernel) {
  switch (kernel) {
    case Crc16Kernel::Table: return true;
    case Crc16Kernel::Clmul:
#if defined(__x86_64__)
    {
      // PCLMULQDQ is bit 1 and SSSE3 (for the byte reversal) bit 9 of ECX
      // in leaf 1.
      unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
      if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
      return (ecx & (1u << 1)) != 0 && (ecx & (1u << 9)) != 0;
    }
#else
      return false;
#endif
  }
  return false;
}

uint16_t Crc16CcittWith(Crc16Kernel kernel, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (kernel == Crc16Kernel::Clmul) return ClmulCrc16(bytes.data(), bytes.size());
#endif
  return TableCrc16(bytes.data(), bytes.size());
}

uint16_t Crc16Ccitt(std::span<const uint8_t> bytes) { return Best()(bytes.data(), bytes.size()); }
