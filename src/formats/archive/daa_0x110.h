// DAA version 0x110, the layout written for the "better" and "best"
// compression profiles, DAA's password protection, and GBI.
//
// A 0x110 image keeps the 0x100 layout of header, descriptors, chunk table
// and chunks, but packs its chunk table as a bit stream whose field widths
// the header gives, may obfuscate that table, and compresses each chunk with
// LZMA (optionally after the x86 branch filter) or deflate, or stores it.
// A protected image (of either version) carries a type-3 descriptor, and
// its chunk bytes are stored with their nibbles moved about by a
// permutation the password picks.
//
// GBI is the same container under the signature "GBI", with three
// changes: its chunk table is always masked with a key from the header's
// checksum, its deflate block-type numbering is the DAA one's index XOR 1,
// and its volumes are named ".g00"... Only the variant real GBI images show
// is read (version 0x110, none of the table flags, the usual numbering, no
// protection); the others are refused as not supported rather than guessed.
//
// Every chunk of either family ends in 4 bytes: the CRC-32 of its stored
// bytes before them (after decryption in a protected image). The
// compressed stream must end exactly there.
//
// These are plain parsers over bytes already read: the reader reads the
// header, the descriptor area and the table, and walks the chunk list this
// produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec.h"
#include "platform/exec.h"

constexpr size_t kDaaHeaderSize = 76;  // the main header, up to the descriptors
constexpr uint32_t kDaaVersion100 = 0x100;
constexpr uint32_t kDaaVersion110 = 0x110;

// Flags in the bits of the size word above the chunk size.
constexpr uint32_t kDaaTableDeflated = 0x4000;
constexpr uint32_t kDaaTableXorMasked = 0x20000;
constexpr uint32_t kDaaTableSubtracted = 0x8000000;
constexpr uint32_t kDaaLzmaUsed = 0x100000;
constexpr int kDaaBlockCodesShift = 23;  // two bits: the deflate block-type numbering

// The 4 bytes at the end of every chunk: the CRC-32 of the bytes before them.
constexpr uint32_t kDaaChunkTrailer = 4;

enum class DaaStatus : uint8_t {
  Ok,
  NotDaa,              // no "DAA" magic
  UnsupportedVersion,  // a version, filter or table layout not understood
  Corrupt,             // fields that contradict each other or the data
  NoMemory,
  UnsupportedEncryption,  // a protection method other than the one known
  PasswordRequired,       // a protected image and no password
  WrongPassword,
  ChecksumMismatch,  // a GBI header whose CRC-32 is not its bytes'
  UnsupportedGbi,    // a GBI variant no real image shows
};

// Which of the two signatures an image has: "DAA" or "GBI", each with a
// zero byte.
enum class DaaFamily : uint8_t { None, Daa, Gbi };
DaaFamily DaaFamilyOf(std::span<const uint8_t> header);

// The version field at 0x14; 0 when header is too short to hold it.
uint32_t DaaVersionOf(std::span<const uint8_t> header);

struct Daa110Header {
  DaaFamily family;
  uint32_t headerCrc;    // at 0x48; its low byte is GBI's table key
  uint8_t blockCodes;    // the deflate block-type numbering, as DeflateBlockCodesFor takes it
  uint32_t tableOffset;  // where the descriptors end and the chunk table starts
  uint32_t dataOffset;   // where the table ends and the chunks start
  uint32_t chunkSize;    // the ISO bytes one chunk holds (the last may hold fewer)
  uint32_t sizeWord;     // the whole word at 0x24, flags and all
  uint64_t isoSize;
  uint64_t totalSize;        // the bytes of all the image's files
  uint8_t profile;           // 1 better, 2 best
  uint32_t packedTableSize;  // the deflated table's size, with kDaaTableDeflated
  uint8_t typeBits;          // the table's field widths
  uint8_t lengthBits;
  uint8_t filter;  // after LZMA: 0 none, 1 x86 branches
  uint8_t lzmaProperties[5];
};

// Parses the first kDaaHeaderSize bytes of a 0x110 image, DAA or GBI. Every
// width and offset is checked here, so the table can be sized from them. A
// GBI header must match its CRC-32 (ChecksumMismatch) and be the variant
// real images show (UnsupportedGbi).
DaaStatus ParseDaa110Header(std::span<const uint8_t> bytes, Daa110Header& header);

enum class DaaChunkKind : uint8_t { Stored, Lzma, Deflate };

// One chunk of the image, as the reader walks them.
struct DaaChunk {
  uint64_t offset;  // in the chunk data, from the data offset of the first file on
  uint32_t length;  // stored bytes
  uint32_t size;    // ISO bytes it decodes to
  DaaChunkKind kind;
  bool x86;  // an LZMA chunk whose output the x86 branch filter undoes
};

struct DaaChunkList {
  VecPtr<DaaChunk> chunks;
  uint32_t count = 0;
  // A plan refused at a table entry: the chunk, the chunks the ISO size
  // asks for, and the rule its entry breaks (null for a refusal of the
  // table as a whole).
  uint32_t faultChunk = 0;
  uint64_t wanted = 0;
  const char* fault = nullptr;
};

// Turns the chunk table (the bytes from the table offset to the data
// offset) into the list of chunks the ISO size asks for, undoing the
// table's deflation and obfuscations (GBI's mask among them). dataBytes is
// how many chunk bytes the image can hold at most; chunks that reach past
// it are refused. A stored chunk must be its data and the trailer: at
// least the ISO bytes it holds, at most a chunk size, and 4 bytes more.
DaaStatus PlanDaa110Chunks(const Daa110Header& header, std::span<const uint8_t> table, uint64_t dataBytes,
                           DaaChunkList& list);

// The chunks of a 0x100 image: count 3-byte entries (the high byte, then
// the low, then the middle), every chunk raw deflate. Each but the last
// holds chunkSize ISO bytes and the last the rest of isoSize, which must
// therefore lie within the last chunk. Corrupt otherwise.
DaaStatus PlanDaa100Chunks(std::span<const uint8_t> entries, uint32_t chunkSize, uint64_t isoSize, DaaChunkList& list);

// What the descriptor area (from kDaaHeaderSize to the table offset) tells.
constexpr uint32_t kDaaKeySize = 128;
struct DaaDescriptors {
  bool split = false;      // a volume or split descriptor: more files follow
  bool encrypted = false;  // a protection descriptor, whose fields follow
  uint32_t method = 0;
  uint32_t check = 0;  // the CRC-32 of the key in the clear
  uint8_t key[kDaaKeySize] = {};
};

// The descriptor a Corrupt walk ended at: where it starts in the area, the
// length it gives and the body bytes the area holds of it.
struct DaaDescriptorFault {
  size_t at = 0;
  uint32_t length = 0;
  size_t body = 0;
};

// Walks the descriptors. An encryption descriptor too short for its fields,
// or a descriptor shorter than its own head, is Corrupt (and fault, when
// given, says which); an unknown protection method is UnsupportedEncryption.
DaaStatus ReadDaaDescriptors(std::span<const uint8_t> area, DaaDescriptors& descriptors,
                             DaaDescriptorFault* fault = nullptr);

// The nibble permutations of a password, one for each block length from 1
// to 128 bytes: block length n moves 2n nibbles, and its table starts at
// n * (n - 1) in slots.
constexpr size_t kDaaCipherBlock = 128;
struct DaaCipher {
  uint8_t slots[kDaaCipherBlock * (kDaaCipherBlock + 1)];
};

// Where each nibble of a block of n bytes (1..128) goes.
std::span<const uint8_t> DaaCipherTable(const DaaCipher& cipher, size_t n);

// Builds the tables of a password; false for an empty one, which has none.
bool BuildDaaCipher(std::span<const uint8_t> password, DaaCipher& cipher);

// Builds the cipher of password (its bytes as Latin-1) and checks it against
// the stored key: PasswordRequired for an empty password, WrongPassword when
// the key does not come out right. The password is not kept.
DaaStatus PrepareDaaCipher(const DaaDescriptors& descriptors, std::span<const uint8_t> password, DaaCipher& cipher);

// Decrypts a chunk's stored bytes in place: 128-byte blocks from its start,
// a shorter last block with the table of its own length.
void DecryptDaaBytes(const DaaCipher& cipher, std::span<uint8_t> bytes);

// Decodes one chunk of either version: decrypts its stored bytes in place
// when cipher is given, checks the trailer, then stores, inflates or
// LZMA-decodes the bytes before it into out, which must be chunk.size bytes.
// Ok only when out is filled exactly and the stream ends exactly at the
// trailer; a trailer that is not the CRC-32 of the bytes before it, or a
// stream that ends before the trailer, is CheckFailed; a stream that ends
// before out is full is TooShort. header gives the LZMA properties and the
// deflate numbering (a 0x100 image's: zero).
DecodeResult DecodeDaaChunk(CodecContext& context, const Daa110Header& header, const DaaCipher* cipher,
                            const DaaChunk& chunk, std::span<uint8_t> stored, std::span<uint8_t> out);
