// A writer of DAA 0x110 and GBI images, from the layout: the packed chunk
// table with its obfuscations (GBI's mask), LZMA chunks (liblzma, after the
// x86 branch filter when asked), deflate chunks (zlib, with the block-type
// codes renumbered when asked), stored chunks, each chunk followed by the
// CRC-32 of its bytes, password protection and split volumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

enum class Daa110Coding : uint8_t { Lzma, Deflate, Stored };

struct Daa110Options {
  uint32_t chunkUnits = 2;                                // chunk size in 16 KiB units
  std::vector<Daa110Coding> codings{Daa110Coding::Lzma};  // per chunk, cycled
  bool x86 = true;                                        // the filter byte
  uint8_t typeBits = 1;
  uint8_t lengthCode = 0;     // the width byte's high 5 bits: 0 derived, else L - 10
  bool subtract = false;      // flag 0x8000000
  bool xorMask = false;       // flag 0x20000
  bool deflateTable = false;  // flag 0x4000
  uint32_t blockCodes = 0;    // bits 23-24: the deflate block-type numbering
  uint32_t storedExtra = 0;   // a stored chunk's data beyond the chunk size (before the trailer)
  bool gbi = false;           // "GBI", the table masked, the block-type index XOR 1, "GBI VOL" volumes
  std::vector<std::pair<uint32_t, uint32_t>> junk;            // chunk k: bytes between its stream and its trailer
  uint8_t dataOffsetFlags = 0x4C;                             // the data offset's high byte
  std::string password;                                       // empty: not protected
  uint32_t volumeData = 0;                                    // chunk bytes per file when split; 0: one file
  std::vector<std::pair<uint32_t, uint64_t>> valueOverrides;  // table value of chunk k
  std::optional<uint64_t> isoSizeField;                       // overrides the ISO size written
  std::optional<uint32_t> tableBytes;                         // cuts or pads the table
};

struct Daa110Written {
  std::vector<Bytes> files;  // the first file, then the volumes
  uint32_t chunkCount = 0;
  uint32_t dataOffset = 0;             // where the chunks start in the first file
  std::vector<uint64_t> chunkStarts;   // each chunk's first byte, from dataOffset on across the files' data
  std::vector<uint32_t> chunkLengths;  // stored bytes, the trailer included
};

Daa110Written WriteDaa110(const Bytes& iso, const Daa110Options& options);

// Raw LZMA1 (lc 3, lp 0, pb 2, the dictionary given) without end marker,
// with the x86 branch filter before it when x86 is set.
Bytes LzmaRawChunk(const Bytes& data, bool x86, uint32_t dictionary = 1u << 20);

// Raw deflate with its blocks cut every 4 KiB and made stored, fixed and
// dynamic in turn as zlib picks, their type codes renumbered as selector
// 0..3 says. blockTypes (when given) receives the kinds of block written,
// in order: 0 stored, 1 fixed, 2 dynamic.
Bytes PermutedDeflate(const Bytes& data, uint32_t selector, std::vector<int>* blockTypes = nullptr);

// x86-looking bytes: call and jump opcodes at many positions, near and far
// targets, runs of opcodes close together, and opcodes in the last bytes.
Bytes X86LikeBytes(size_t size, uint32_t seed);
