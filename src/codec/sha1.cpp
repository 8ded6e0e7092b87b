#include "codec/sha1.h"

#include <bit>
#include <cstring>
#include <utility>

#include "platform/endian.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// One round of the eighty. Rather than moving the five working variables
// along after each round, round I reads them from s rotated by I places, so
// the loop unrolls into straight code over five registers. The message
// schedule is kept as a ring of sixteen words, each new word replacing the
// one sixteen rounds old.
template <size_t I>
inline __attribute__((always_inline)) void Round(uint32_t (&s)[5], uint32_t (&w)[16], const uint8_t* p) {
  uint32_t& a = s[(80 - I) % 5];
  uint32_t& b = s[(81 - I) % 5];
  const uint32_t c = s[(82 - I) % 5];
  const uint32_t d = s[(83 - I) % 5];
  uint32_t& e = s[(84 - I) % 5];
  if constexpr (I < 16) {
    w[I] = Be32(p + 4 * I);
  } else {
    w[I & 15] = std::rotl(w[(I + 13) & 15] ^ w[(I + 8) & 15] ^ w[(I + 2) & 15] ^ w[I & 15], 1);
  }
  uint32_t f, k;
  if constexpr (I < 20) {
    f = d ^ (b & (c ^ d));  // b chooses between c and d
    k = 0x5A827999u;
  } else if constexpr (I < 40) {
    f = b ^ c ^ d;
    k = 0x6ED9EBA1u;
  } else if constexpr (I < 60) {
    f = (b & c) | (d & (b | c));  // majority
    k = 0x8F1BBCDCu;
  } else {
    f = b ^ c ^ d;
    k = 0xCA62C1D6u;
  }
  e += std::rotl(a, 5) + f + k + w[I & 15];
  b = std::rotl(b, 30);
}

void ScalarBlocks(uint32_t (&h)[5], const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t s[5] = {h[0], h[1], h[2], h[3], h[4]};
    uint32_t w[16];
    [&]<size_t... I>(std::index_sequence<I...>) { (Round<I>(s, w, p), ...); }
    (std::make_index_sequence<80>{});
    // Eighty is a multiple of five: the variables are back in their places.
    for (int i = 0; i < 5; ++i) h[i] += s[i];
  }
}

#if defined(__x86_64__)

#define VELLUMIX_SHA_TARGET __attribute__((target("sha,sse4.1")))

// Four rounds with the SHA instructions. The registers hold the message
// words of rounds 4I..4I+3 in m[I % 4], first word in the top lane, as
// sha1rnds4 wants them; from I = 4 on each group is made from the four
// before it by sha1msg1 and sha1msg2. sha1nexte adds the rotated A of four
// rounds back (this group's E) to the message words.
template <int I>
VELLUMIX_SHA_TARGET inline __attribute__((always_inline)) void ShaNiGroup(__m128i& abcd, __m128i& last, __m128i& e,
                                                                          __m128i (&m)[4], const uint8_t* p) {
  if constexpr (I < 4) {
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    m[I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * I)), reverse);
  } else {
    m[I & 3] =
        _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[I & 3], m[(I + 1) & 3]), m[(I + 2) & 3]), m[(I + 3) & 3]);
  }
  if constexpr (I == 0)
    e = _mm_add_epi32(e, m[0]);
  else
    e = _mm_sha1nexte_epu32(last, m[I & 3]);
  last = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, I / 5);
}

// The twenty groups of one block, spelled out at compile time. (A lambda
// would not carry the target attribute, so the groups could not be inlined.)
template <int... I>
VELLUMIX_SHA_TARGET inline __attribute__((always_inline)) void ShaNiGroups(std::integer_sequence<int, I...>,
                                                                           __m128i& abcd, __m128i& last, __m128i& e,
                                                                           __m128i (&m)[4], const uint8_t* p) {
  (ShaNiGroup<I>(abcd, last, e, m, p), ...);
}

VELLUMIX_SHA_TARGET void ShaNiBlocks(uint32_t (&h)[5], const uint8_t* p, size_t blocks) {
  // A in the top lane, E alone in the top lane of its own register.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcdBefore = abcd, eBefore = e0;
    __m128i m[4], last, e = e0;
    ShaNiGroups(std::make_integer_sequence<int, 20>{}, abcd, last, e, m, p);
    e0 = _mm_sha1nexte_epu32(last, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef VELLUMIX_SHA_TARGET

#endif

using BlocksFn = void (*)(uint32_t (&)[5], const uint8_t*, size_t);

BlocksFn Best() {
  static const BlocksFn best = Sha1KernelAvailable(Sha1Kernel::ShaNi) ? &ShaNiBlocks : &ScalarBlocks;
  return best;
}

}  // namespace

bool Sha1KernelAvailable(Sha1Kernel kernel) {
  switch (kernel) {
    case Sha1Kernel::Scalar: return true;
    case Sha1Kernel::ShaNi:
#if defined(__x86_64__)
    {
      // Asked of the processor itself: not every compiler knows "sha" as a
      // feature name for __builtin_cpu_supports. SSE4.1 is bit 19 of ECX in
      // leaf 1, the SHA extensions bit 29 of EBX in leaf 7.
      unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
      if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & (1u << 19)) == 0) return false;
      if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
      return (ebx & (1u << 29)) != 0;
    }
#else
      return false;
#endif
  }
  return false;
}

void Sha1Blocks(Sha1Kernel kernel, uint32_t (&state)[5], const uint8_t* p, size_t blocks) {
#if defined(__x86_64__)
  if (kernel == Sha1Kernel::ShaNi) return ShaNiBlocks(state, p, blocks);
#endif
  ScalarBlocks(state, p, blocks);
}

void Sha1Update(Sha1& sha, std::span<const uint8_t> bytes) {
  const BlocksFn blocks = Best();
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
    blocks(sha.state, sha.block, 1);
    sha.held = 0;
  }
  blocks(sha.state, p, n / 64);
  p += n / 64 * 64;
  n %= 64;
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
