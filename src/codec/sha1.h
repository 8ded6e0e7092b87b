// SHA-1 (FIPS 180-4), for images that record the digest of their contents.
// Fed in pieces of any size; Sha1Final pads the message with its bit length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr size_t kSha1Size = 20;

struct Sha1 {
  uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint64_t length = 0;  // bytes taken so far
  uint8_t block[64] = {};
  uint32_t held = 0;  // bytes of block filled
};

void Sha1Update(Sha1& sha, std::span<const uint8_t> bytes);
void Sha1Final(Sha1& sha, uint8_t (&digest)[kSha1Size]);

// The block functions behind Sha1Update: portable code, and the x86-64 SHA
// instructions where the CPU has them. Sha1Update picks the fastest one
// available; they are named here so that each can be checked on its own.
enum class Sha1Kernel { Scalar, ShaNi };
bool Sha1KernelAvailable(Sha1Kernel kernel);
// Runs `blocks` 64-byte blocks from p through the state. The kernel must be
// available.
void Sha1Blocks(Sha1Kernel kernel, uint32_t (&state)[5], const uint8_t* p, size_t blocks);
