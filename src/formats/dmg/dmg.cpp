#include "formats/dmg/dmg.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/block_pool.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "platform/utility.h"

namespace {

// The scan buffer: the marker search reads 16 KiB pieces into its upper half
// and keeps the tail of the previous piece just in front of it; the parse
// reads 32 KiB pieces into the whole of it.
constexpr int32_t kScanBufferSize = 32768;
constexpr int32_t kSearchPiece = 16384;
constexpr int32_t kParsePiece = 32768;

// The decoder buffer: stored and zero runs use all of it; compressed chunks
// read into the first half and decompress into the second.
constexpr int32_t kDecoderBufferSize = 32768;
constexpr uint32_t kHalf = 16384;

constexpr char kXmlMarker[] = "<?xml ";
constexpr int32_t kXmlMarkerLength = 6;
constexpr char kPlistEndMarker[] = "</plist>";
constexpr int32_t kPlistEndMarkerLength = 8;

// The "koly" trailer fills the last 512 bytes of an image; among other
// things it records where the property list starts (a 64-bit offset at 216),
// how long it is (at 224), and how many 512-byte sectors the image holds
// (at 492).
constexpr int64_t kTrailerSize = 512;
constexpr uint32_t kTrailerSignature = 0x6B6F6C79;  // "koly"
constexpr uint32_t kTrailerXmlOffset = 216;
constexpr uint32_t kTrailerXmlLength = 224;
constexpr uint32_t kTrailerSectors = 492;

// A block table: a 204-byte header that starts with "mish" and holds the
// table's first sector in the image at 8, then 40-byte chunk entries. An
// entry holds its type at 0, a comment word at 4, its first sector (counted
// from the table's) at 8, its sector count at 16, and where its stored data
// lies in the file (offset at 24, length at 32), all big-endian.
constexpr uint32_t kTableHeaderSize = 204;
constexpr uint32_t kTableFirstSector = 8;
constexpr uint32_t kEntrySize = 40;
constexpr uint8_t kTableSignature[4] = {'m', 'i', 's', 'h'};
constexpr uint32_t kSectorSize = 512;
// The byte count of a chunk must fit a signed 64-bit file position.
constexpr uint64_t kMaxSectors = INT64_MAX / kSectorSize;

constexpr uint32_t kChunkZeroFill = 0x00000000;  // zeros (older images)
constexpr uint32_t kChunkStored = 0x00000001;    // raw bytes
constexpr uint32_t kChunkZero = 0x00000002;      // zeros ("ignore")
constexpr uint32_t kChunkComment = 0x7FFFFFFE;   // covers no data
constexpr uint32_t kChunkAdc = 0x80000004;       // Apple Data Compression
constexpr uint32_t kChunkZlib = 0x80000005;      // one zlib-wrapped stream
constexpr uint32_t kChunkBzip2 = 0x80000006;     // one bzip2 stream
constexpr uint32_t kChunkEnd = 0xFFFFFFFF;       // end of the table

// ADC back-references reach at most 65536 bytes back, so a 64 KiB ring of
// the chunk's latest output holds every byte a copy can name.
constexpr uint32_t kAdcWindow = 65536;
constexpr uint32_t kAdcMask = kAdcWindow - 1;

// The most output a compressed chunk's stored bytes can decode to, so the
// most sectors it can cover; a chunk that claims more is corrupt.
//
// zlib: deflate's longest match, 258 bytes, takes at least two bits, so no
// stream inflates to more than 1032 times its length.
constexpr uint64_t kZlibMostPerByte = 1032;
// ADC: the longest copy, 67 bytes, is a three-byte code; a literal run
// takes one byte more than it yields.
constexpr uint64_t kAdcMostOut = 67;
constexpr uint64_t kAdcLeastIn = 3;
// bzip2 goes much further, for a reason in its format: a block holds fewer
// than 900,000 bytes after its first run-length stage, and that stage turns
// five bytes (four alike and a count of up to 255) back into at most 259, so
// a block stands for at most 900,000 / 5 x 259 = 46,620,000 bytes. A block
// takes at least 173 bits of the stream: its 48-bit magic, 32-bit check,
// randomised bit and 24-bit origin, the two 16-bit maps of the one byte
// value in use at least, 3 bits of table count and 15 of selector count,
// one selector bit, two coding tables of at least 5 + 3 bits each, and one
// bit of end-of-block code. So each byte of a stream stands for at most
// 8 x 46,620,000 / 173 bytes of output, about 2.16 million. The decoder
// also stops a stream at its chunk's sectors, and the sectors at the image.
constexpr uint64_t kBzip2MostPerByte = (8 * 46620000 + 172) / 173;

// An image without a trailer declares no size: it is taken to be no larger
// than its file could inflate to.
constexpr uint64_t kUndeclaredMostPerByte = kZlibMostPerByte;

// Besides once before every chunk, Stop is polled after every 4 MiB of
// output, so that one long chunk does not keep it waiting.
constexpr uint64_t kPollBytes = 4u << 20;

// Diagnostics about chunks that fail to decode are for developers: they go
// to stderr only when the environment variable VELLUMIX_DEBUG is set to a
// non-empty value.
__attribute__((format(printf, 1, 2))) void DebugLine(const char* format, ...) {
  const char* setting = std::getenv("VELLUMIX_DEBUG");
  if (setting == nullptr || *setting == '\0') return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// ---------------------------------------------------------------------------
// Marker search

// Finds a marker in a stream read piece by piece; the count of bytes matched
// carries over from one piece to the next. Both markers start with "<" and
// hold no second "<", so resetting on a mismatch never misses an occurrence.
struct MarkerMatcher {
  const char* marker;
  int32_t length;
  int32_t matched;
};

// The index of the byte of piece that completes the marker, or -1.
int32_t MatchMarker(MarkerMatcher& matcher, const uint8_t* piece, int32_t n) {
  int32_t i = 0;
  while (i < n) {
    if (matcher.matched == 0) {
      // Nothing pending: only a "<" can start the marker.
      const void* hit = std::memchr(piece + i, matcher.marker[0], static_cast<size_t>(n - i));
      if (hit == nullptr) return -1;
      i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - piece);
    }
    uint8_t b = piece[i];
    if (b != static_cast<uint8_t>(matcher.marker[matcher.matched])) matcher.matched = 0;
    if (b == static_cast<uint8_t>(matcher.marker[matcher.matched]) && ++matcher.matched == matcher.length) {
      matcher.matched = 0;
      return i;
    }
    ++i;
  }
  return -1;
}

// What the trailer says: where the property list starts (0 to search from
// the front) and how many sectors the image holds.
struct TrailerFacts {
  int64_t listStart;
  uint64_t sectors;
};

// UDIF records where its property list starts in the trailer. Starting the
// search there keeps an "<?xml " inside the image's own data (an uncompressed
// image holds whole files, and property lists are common among them) from
// being taken for the image's list; the offset is taken when the bytes there
// are "<?xml ". The trailer's sector count bounds the output; a file without
// a trailer gets the bound of kUndeclaredMostPerByte. Returns 0 or the file
// error. buffer holds at least 512 bytes.
int32_t ReadTrailer(FileHandle* source, int64_t size, uint8_t* buffer, TrailerFacts& facts) {
  const uint64_t fileSectors = static_cast<uint64_t>(size) / kSectorSize;
  facts = TrailerFacts{0, fileSectors > kMaxSectors / kUndeclaredMostPerByte ? kMaxSectors
                                                                              : fileSectors * kUndeclaredMostPerByte};
  if (size < kTrailerSize) return 0;
  if (!ChangeFilePosition(source, size - kTrailerSize, OFFSET_BEGINNING)) return FileError();
  int32_t n = Read(source, buffer, kTrailerSize);
  if (n < 0) return FileError();
  if (n != kTrailerSize || Be32(buffer) != kTrailerSignature) return 0;
  facts.sectors = std::min(Be64(buffer + kTrailerSectors), kMaxSectors);
  uint64_t offset = Be64(buffer + kTrailerXmlOffset);
  uint64_t length = Be64(buffer + kTrailerXmlLength);
  if (offset == 0 || length < static_cast<uint64_t>(kXmlMarkerLength) ||
      offset > static_cast<uint64_t>(size - kTrailerSize - kXmlMarkerLength))
    return 0;
  if (!ChangeFilePosition(source, static_cast<int64_t>(offset), OFFSET_BEGINNING)) return FileError();
  n = Read(source, buffer, kXmlMarkerLength);
  if (n < 0) return FileError();
  if (n == kXmlMarkerLength && std::memcmp(buffer, kXmlMarker, kXmlMarkerLength) == 0)
    facts.listStart = static_cast<int64_t>(offset);
  return 0;
}

// ---------------------------------------------------------------------------
// Owners

struct ParserOwner {
  XML_Parser parser = nullptr;
  ParserOwner() = default;
  ParserOwner(const ParserOwner&) = delete;
  ParserOwner& operator=(const ParserOwner&) = delete;
  ~ParserOwner() {
    if (parser != nullptr) XML_ParserFree(parser);
  }
};

struct FileOwner {
  FileHandle* file = nullptr;
  FileOwner() = default;
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner() { Close(file); }
};

// The parser takes its memory from the system allocator like every other
// buffer of a conversion. Each block keeps its size in front, which realloc
// needs to copy the old contents.
constexpr size_t kSizeHeader = 16;

void* ExpatMalloc(size_t size) {
  if (size > SIZE_MAX - kSizeHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(AllocVec(size + kSizeHeader, MEMF_SHARED));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kSizeHeader;
}

void ExpatFree(void* memory) {
  if (memory != nullptr) FreeVec(static_cast<uint8_t*>(memory) - kSizeHeader);
}

void* ExpatRealloc(void* memory, size_t size) {
  if (memory == nullptr) return ExpatMalloc(size);
  size_t old;
  std::memcpy(&old, static_cast<uint8_t*>(memory) - kSizeHeader, sizeof old);
  void* grown = ExpatMalloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, memory, std::min(old, size));
  ExpatFree(memory);
  return grown;
}

const XML_Memory_Handling_Suite kExpatMemory = {ExpatMalloc, ExpatRealloc, ExpatFree};

// ---------------------------------------------------------------------------
// Base64

// 0..63 for the alphabet, 64 for "=", 0xFF for everything else.
constexpr std::array<uint8_t, 256> kBase64 = [] {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<uint8_t>(i);
    table['a' + i] = static_cast<uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['='] = 64;
  return table;
}();

// The 6-bit value of a character; "=" and strangers count as 0.
inline uint32_t Sextet(uint8_t c) {
  uint8_t v = kBase64[c];
  return v < 64 ? v : 0;
}

// ---------------------------------------------------------------------------
// Parser callbacks

DmgContext* ContextOf(void* context) { return static_cast<DmgContext*>(context); }

// Appends to text; the buffer doubles whenever it is too small, so a long
// property list costs linear time. The characters of one element come from
// the file, so they cannot be more than the file holds: more can only come
// from entities that expand, and they are refused before the buffer grows
// past what the file could fill.
void AppendText(DmgContext* c, const char* characters, int32_t length) {
  if (length > c->textCapacity - c->textLength) {
    if (static_cast<uint64_t>(c->textLength) + static_cast<uint64_t>(length) > c->textLimit) {
      c->error = ERROR_OBJECT_WRONG_TYPE;
      return;
    }
    if (length > INT32_MAX - 1 - c->textLength) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
    int32_t needed = c->textLength + length;
    int32_t capacity = c->textCapacity > (INT32_MAX - 1) / 2 ? INT32_MAX - 1 : std::max(c->textCapacity * 2, 4096);
    capacity = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(capacity), c->textLimit));
    capacity = std::max(capacity, needed);
    VecPtr<char> grown = AllocArray<char>(static_cast<size_t>(capacity) + 1);
    if (!grown) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
    CopyMem(c->text.get(), grown.get(), static_cast<size_t>(c->textLength));
    c->text = std::move(grown);
    c->textCapacity = capacity;
  }
  CopyMem(characters, c->text.get() + c->textLength, static_cast<size_t>(length));
  c->textLength += length;
  c->text[c->textLength] = '\0';
}

// A "data" element has ended: decode its base64 and, when it is a block
// table, write its chunks. Real images carry other "data" resources too
// (partition maps, checksums), which are no concern of the output.
void FinishData(DmgContext* c) {
  if (c->textLength > 0) {
    char* text = c->text.get();
    StripBase64(text);
    uint32_t n = DecodeBase64(text, reinterpret_cast<uint8_t*>(text));
    if (static_cast<int32_t>(n) <= 0) {
      c->error = ERROR_OBJECT_WRONG_TYPE;
      return;
    }
    if (n >= sizeof kTableSignature && std::memcmp(text, kTableSignature, sizeof kTableSignature) == 0)
      DecodeBlockTable(c, n);
  }
  c->textLength = 0;
}

// ---------------------------------------------------------------------------
// Chunks

struct Chunk {
  uint32_t type;
  uint64_t first;  // its first sector, counted from the table's
  uint64_t sectors;
  uint64_t offset;  // of the stored data in the image file
  uint64_t length;  // of the stored data
  uint64_t bytes;   // sectors x 512: what the chunk covers
};

void FailDecoding(DmgContext* c) {
  c->error = RESULT_LIBRARY;
  JobState.errorMessageId = MSG_ZLIB_ERROR;
}

bool SeekSource(DmgContext* c, uint64_t offset) {
  // An offset beyond 2^63 turns negative, which the seek refuses.
  if (ChangeFilePosition(c->source, static_cast<int64_t>(offset), OFFSET_BEGINNING)) return true;
  c->error = FileError();
  return false;
}

// Polls Stop; true, with the error set, when the user asked to stop.
bool StopRequested(DmgContext* c) {
  c->sincePoll = 0;
  if (c->window == nullptr || !CheckStop(c->window)) return false;
  c->error = ERROR_BREAK;
  return true;
}

uint64_t ImageBytes(const DmgContext* c) { return c->imageSectors * kSectorSize; }

// Every byte of output goes through here: none goes past the image the
// trailer declares (a stream that inflates to more than its sectors is
// written whole, but not beyond the image), and Stop is polled after every
// kPollBytes. byReference: the bytes stay put until the next flush (they
// live in a pool batch). false with the error set.
bool Emit(DmgContext* c, const uint8_t* data, uint32_t length, bool byReference) {
  if (length > ImageBytes(c) - c->written) {
    c->error = ERROR_OBJECT_WRONG_TYPE;
    return false;
  }
  const auto n = static_cast<int32_t>(length);
  if ((byReference ? WriteByReference(c->output, data, n) : Write(c->output, data, n)) != n) {
    c->error = FileError();
    return false;
  }
  c->written += length;
  c->sincePoll += length;
  return c->sincePoll < kPollBytes || !StopRequested(c);
}

bool WriteOut(DmgContext* c, const uint8_t* data, uint32_t length) { return Emit(c, data, length, false); }

// The most a compressed chunk's stored bytes can decode to (saturating).
uint64_t MostOutput(uint64_t length, uint64_t perByte) {
  return length > UINT64_MAX / perByte ? UINT64_MAX : length * perByte;
}

// Checks on a chunk (of a kind this reader decodes) that need no reading:
// it lies inside the image the trailer declares, and a compressed chunk's
// stored bytes can decode to the sectors it covers. 0 or the refusal.
int32_t ChunkRefusal(const DmgContext* c, const Chunk& chunk, uint64_t tableFirst) {
  const uint64_t image = c->imageSectors;
  if (tableFirst > image || chunk.first > image - tableFirst || chunk.sectors > image - tableFirst - chunk.first)
    return ERROR_OBJECT_WRONG_TYPE;
  uint64_t most = UINT64_MAX;
  switch (chunk.type) {
    case kChunkZlib: most = MostOutput(chunk.length, kZlibMostPerByte); break;
    case kChunkBzip2: most = MostOutput(chunk.length, kBzip2MostPerByte); break;
    case kChunkAdc: most = MostOutput(chunk.length, kAdcMostOut) / kAdcLeastIn; break;
    default: break;
  }
  return chunk.bytes > most ? ERROR_OBJECT_WRONG_TYPE : 0;
}

bool KnownKind(uint32_t type) {
  switch (type) {
    case kChunkZeroFill:
    case kChunkZero:
    case kChunkStored:
    case kChunkZlib:
    case kChunkBzip2:
    case kChunkAdc: return true;
    default: return false;
  }
}

// Every chunk that reads data owns [offset, offset + length) of the image.
// In a real image those ranges lie inside the file's data fork, one after
// another, so together they never hold more bytes than the file. Refusing a
// chunk that points outside the file, or that would take the total past the
// file's size, keeps the reading of any table linear in the file's size: a
// table of many chunks that all name the same stored data is refused after
// at most one file's worth, instead of reading the file once per chunk.
bool ClaimFits(const DmgContext* c, const Chunk& chunk, uint64_t claimed) {
  const uint64_t size = static_cast<uint64_t>(c->sourceSize);
  return chunk.offset <= size && chunk.length <= size - chunk.offset && chunk.length <= size - claimed;
}

bool ClaimStoredData(DmgContext* c, const Chunk& chunk) {
  if (!ClaimFits(c, chunk, c->dataClaimed)) {
    c->error = ERROR_OBJECT_WRONG_TYPE;
    return false;
  }
  c->dataClaimed += chunk.length;
  return true;
}

// Compressed chunks are read 16 KiB at a time, and never beyond their stored
// length: a stream that needs more than its chunk holds is cut short. The
// decoder is still called once the chunk's bytes are all read, since it may
// hold output it had no room for. Returns the count read (remaining > 0), or
// 0 with error set.
int32_t RefillChunk(DmgContext* c, uint64_t& remaining) {
  const int32_t want = static_cast<int32_t>(std::min<uint64_t>(remaining, kHalf));
  const int32_t n = Read(c->source, c->readBuffer, want);
  if (n <= 0) {
    c->error = n < 0 ? FileError() : ERROR_OBJECT_WRONG_TYPE;
    return 0;
  }
  remaining -= static_cast<uint64_t>(n);
  return n;
}

void CopyStored(DmgContext* c, const Chunk& chunk) {
  if (!SeekSource(c, chunk.offset)) return;
  if (chunk.length != chunk.bytes) {
    c->error = ERROR_BAD_NUMBER;
    return;
  }
  if (!ClaimStoredData(c, chunk)) return;
  for (uint64_t remaining = chunk.bytes; remaining > 0;) {
    int32_t k = static_cast<int32_t>(std::min<uint64_t>(remaining, kDecoderBufferSize));
    if (Read(c->source, c->readBuffer, k) != k) {
      c->error = FileError();
      return;
    }
    if (!WriteOut(c, c->readBuffer, static_cast<uint32_t>(k))) return;
    remaining -= static_cast<uint64_t>(k);
  }
}

// Zero chunks of real images cover the free space of a whole volume, often
// far more than the image file holds. The output is written front to back,
// so a zero run always lies at its end: the position moves past the run and
// the file grows to cover it, which reads as zeros, costs no time whatever
// the run's size and, where the file system allows, takes no room.
void WriteZeros(DmgContext* c, const Chunk& chunk) {
  if (chunk.bytes > ImageBytes(c) - c->written) {
    c->error = ERROR_OBJECT_WRONG_TYPE;
    return;
  }
  c->written += chunk.bytes;
  if (!ChangeFilePosition(c->output, static_cast<int64_t>(chunk.bytes), OFFSET_CURRENT)) {
    c->error = FileError();
    return;
  }
  const int64_t end = GetFilePosition(c->output);
  const int64_t size = GetFileSize(c->output);
  if (end < 0 || size < 0) {
    c->error = FileError();
    return;
  }
  if (end > size && !SetFileSize(c->output, end)) c->error = FileError();
}

// One zlib-wrapped stream whose stored data is claimed and whose source
// position is at its start; everything it inflates to is written.
void InflateClaimedChunk(DmgContext* c, const Chunk& chunk) {
  z_stream& z = c->stream;
  z.next_in = c->readBuffer;
  z.avail_in = 0;
  z.next_out = c->writeBuffer;
  if (inflateInit(&z) != Z_OK) {
    FailDecoding(c);
    return;
  }
  z.avail_out = kHalf;
  uint64_t remaining = chunk.length;
  for (;;) {
    if (z.avail_in == 0 && remaining > 0) {
      const int32_t n = RefillChunk(c, remaining);
      if (n == 0) break;
      z.next_in = c->readBuffer;
      z.avail_in = static_cast<uInt>(n);
    }
    int rc = inflate(&z, Z_NO_FLUSH);
    uint32_t have = kHalf - z.avail_out;
    if (have > 0) {
      if (!WriteOut(c, c->writeBuffer, have)) break;
      z.avail_out = kHalf;
      z.next_out = c->writeBuffer;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && remaining == 0) {
      c->error = ERROR_OBJECT_WRONG_TYPE;  // the chunk ended before its stream
      break;
    }
    if (rc != Z_OK) {
      DebugLine("inflate error: %ld\n", static_cast<long>(rc));
      FailDecoding(c);
      break;
    }
  }
  inflateEnd(&z);
}

void InflateChunk(DmgContext* c, const Chunk& chunk) {
  if (!ClaimStoredData(c, chunk) || !SeekSource(c, chunk.offset)) return;
  InflateClaimedChunk(c, chunk);
}

void* Bzip2Alloc(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(items) * static_cast<uint64_t>(size);
  if (bytes > UINT32_MAX) return nullptr;
  return AllocVec(static_cast<size_t>(bytes), MEMF_SHARED);
}

void Bzip2Free(void*, void* address) { FreeVec(address); }

struct Bzip2Stream {
  bz_stream bz{};
  bool started = false;
  Bzip2Stream() {
    bz.bzalloc = Bzip2Alloc;
    bz.bzfree = Bzip2Free;
  }
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;
  ~Bzip2Stream() {
    if (started) BZ2_bzDecompressEnd(&bz);
  }
};

// One bzip2 stream, read and written like a zlib chunk.
void Bunzip2Chunk(DmgContext* c, const Chunk& chunk) {
  if (!Bzip2Available) {
    c->error = RESULT_LIBRARY;
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return;
  }
  if (!ClaimStoredData(c, chunk) || !SeekSource(c, chunk.offset)) return;
  Bzip2Stream stream;
  bz_stream& bz = stream.bz;
  if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
    FailDecoding(c);
    return;
  }
  stream.started = true;
  bz.avail_in = 0;
  bz.next_out = reinterpret_cast<char*>(c->writeBuffer);
  bz.avail_out = kHalf;
  uint64_t remaining = chunk.length;
  // bzip2 can expand a few bytes into many megabytes; a stream that yields
  // more than its chunk covers is corrupt, and is stopped there.
  uint64_t produced = 0;
  for (;;) {
    if (bz.avail_in == 0 && remaining > 0) {
      const int32_t n = RefillChunk(c, remaining);
      if (n == 0) return;
      bz.next_in = reinterpret_cast<char*>(c->readBuffer);
      bz.avail_in = static_cast<unsigned>(n);
    }
    int rc = BZ2_bzDecompress(&bz);
    uint32_t have = kHalf - bz.avail_out;
    produced += have;
    if (produced > chunk.bytes) {
      DebugLine("bzip2 error: more than %llu bytes\n", static_cast<unsigned long long>(chunk.bytes));
      FailDecoding(c);
      return;
    }
    if (have > 0) {
      if (!WriteOut(c, c->writeBuffer, have)) return;
      bz.avail_out = kHalf;
      bz.next_out = reinterpret_cast<char*>(c->writeBuffer);
    }
    if (rc == BZ_STREAM_END) return;
    if (rc == BZ_OK && have == 0 && bz.avail_in == 0 && remaining == 0) {
      c->error = ERROR_OBJECT_WRONG_TYPE;  // the chunk ended before its stream
      return;
    }
    if (rc != BZ_OK) {
      DebugLine("bzip2 error: %ld\n", static_cast<long>(rc));
      FailDecoding(c);
      return;
    }
  }
}

// ADC output goes into a ring of the chunk's latest 64 KiB; each 16 KiB
// quarter is written as soon as it is full, before it can be overwritten.
struct AdcDecoder {
  uint8_t* ring;
  uint64_t produced;  // bytes of output of this chunk so far
  uint32_t literal;   // bytes of the current literal run still to come
};

bool AdcFlushQuarter(DmgContext* c, const AdcDecoder& d) {
  if ((d.produced & (kHalf - 1)) != 0) return true;
  return WriteOut(c, d.ring + ((d.produced - kHalf) & kAdcMask), kHalf);
}

bool AdcLiteral(DmgContext* c, AdcDecoder& d, const uint8_t* from, uint32_t count) {
  while (count > 0) {
    uint32_t at = static_cast<uint32_t>(d.produced & kAdcMask);
    uint32_t k = std::min(count, kHalf - (at & (kHalf - 1)));
    std::memcpy(d.ring + at, from, k);
    d.produced += k;
    from += k;
    count -= k;
    if (!AdcFlushQuarter(c, d)) return false;
  }
  return true;
}

bool AdcCopy(DmgContext* c, AdcDecoder& d, uint32_t length, uint32_t distance) {
  for (uint32_t i = 0; i < length; ++i) {
    // At distance 65536 source and target are the same slot: read, then write.
    d.ring[d.produced & kAdcMask] = d.ring[(d.produced - distance) & kAdcMask];
    ++d.produced;
    if (!AdcFlushQuarter(c, d)) return false;
  }
  return true;
}

// Decodes n bytes of ADC codes from in. Each code starts with a byte b:
//   b & 0x80: a literal run of (b & 0x7F) + 1 bytes follows;
//   b & 0x40: copy (b & 0x3F) + 4 bytes from distance (next two bytes,
//             big-endian) + 1 back;
//   else:     copy ((b >> 2) & 0x0F) + 3 bytes from distance
//             ((b & 3) << 8 | next byte) + 1 back.
// Returns the bytes used; a copy code cut by the end of in is left for the
// next piece. false on corrupt data or a failed write.
bool AdcDecodePiece(DmgContext* c, AdcDecoder& d, const uint8_t* in, uint32_t n, uint32_t& used) {
  uint32_t i = 0;
  while (i < n) {
    if (d.literal > 0) {
      uint32_t k = std::min(d.literal, n - i);
      if (!AdcLiteral(c, d, in + i, k)) return false;
      d.literal -= k;
      i += k;
      continue;
    }
    uint8_t b = in[i];
    if (b & 0x80) {
      d.literal = (b & 0x7Fu) + 1;
      ++i;
      continue;
    }
    uint32_t size = (b & 0x40) ? 3 : 2;
    if (n - i < size) break;
    uint32_t length, distance;
    if (size == 3) {
      length = (b & 0x3Fu) + 4;
      distance = (static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2]) + 1;
    } else {
      length = ((b >> 2) & 0x0Fu) + 3;
      distance = ((b & 0x03u) << 8 | in[i + 1]) + 1;
    }
    if (distance > d.produced) {
      DebugLine("ADC error: copy from before the start at %ld\n", static_cast<long>(d.produced));
      FailDecoding(c);
      return false;
    }
    if (!AdcCopy(c, d, length, distance)) return false;
    i += size;
  }
  used = i;
  return true;
}

// An ADC chunk has no end code: it ends with its stored length.
void AdcChunk(DmgContext* c, const Chunk& chunk) {
  if (!c->adcHistory) {
    c->adcHistory = AllocArray<uint8_t>(kAdcWindow);
    if (!c->adcHistory) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
  }
  if (!ClaimStoredData(c, chunk) || !SeekSource(c, chunk.offset)) return;
  AdcDecoder d{c->adcHistory.get(), 0, 0};
  uint32_t carry = 0;  // bytes of a cut copy code kept at the front of readBuffer
  for (uint64_t remaining = chunk.length; remaining > 0;) {
    int32_t want = static_cast<int32_t>(std::min<uint64_t>(remaining, kHalf - carry));
    if (Read(c->source, c->readBuffer + carry, want) != want) {
      c->error = FileError();
      return;
    }
    remaining -= static_cast<uint64_t>(want);
    uint32_t available = carry + static_cast<uint32_t>(want);
    uint32_t used = 0;
    if (!AdcDecodePiece(c, d, c->readBuffer, available, used)) return;
    carry = available - used;
    std::memmove(c->readBuffer, c->readBuffer + used, carry);
  }
  if (carry > 0 || d.literal > 0) {
    DebugLine("ADC error: chunk ends inside a code at %ld\n", static_cast<long>(d.produced));
    FailDecoding(c);
    return;
  }
  uint32_t tail = static_cast<uint32_t>(d.produced & (kHalf - 1));
  if (tail > 0) WriteOut(c, d.ring + ((d.produced - tail) & kAdcMask), tail);
}

// The fields of a 40-byte table entry; bytes is left for the caller, as a
// sector count beyond kMaxSectors has no byte count.
Chunk ReadEntry(const uint8_t* entry) {
  return Chunk{Be32(entry), Be64(entry + 8), Be64(entry + 16), Be64(entry + 24), Be64(entry + 32), 0};
}

void DecodeChunk(DmgContext* c, const uint8_t* entry, uint64_t tableFirst) {
  Chunk chunk = ReadEntry(entry);
  if (chunk.type == kChunkComment || chunk.sectors == 0) return;
  if (chunk.sectors > kMaxSectors) {
    c->error = ERROR_BAD_NUMBER;
    return;
  }
  chunk.bytes = chunk.sectors * kSectorSize;
  if (KnownKind(chunk.type)) {
    c->error = ChunkRefusal(c, chunk, tableFirst);
    if (c->error != 0) return;
  }
  switch (chunk.type) {
    case kChunkZeroFill:
    case kChunkZero: WriteZeros(c, chunk); break;
    case kChunkStored: CopyStored(c, chunk); break;
    case kChunkZlib: InflateChunk(c, chunk); break;
    case kChunkBzip2: Bunzip2Chunk(c, chunk); break;
    case kChunkAdc: AdcChunk(c, chunk); break;
    default:
      // A kind this reader cannot decode (another compression method, say):
      // skipping it would leave the output short of its sectors.
      c->error = ERROR_OBJECT_WRONG_TYPE;
      JobState.errorMessageId = MSG_UNSUPPORTED;
      break;
  }
}

// ---------------------------------------------------------------------------
// zlib chunks on the block pool
//
// While a table is decoded, worker threads inflate its zlib chunks ahead of
// the walk through the table. The walk itself stays as it was: every chunk
// is claimed, sought and written in table order on this thread, and every
// chunk a batch does not take (another kind, or a zlib chunk too large)
// goes through DecodeChunk. A worker runs the loop of InflateClaimedChunk
// over the chunk's bytes in memory, 16 KiB of input and of output at a
// time, and notes the length of each piece of output that loop writes; the
// walk writes the same pieces, so a failing write falls where it always
// did. A chunk that does not end cleanly within its sectors (a corrupt or
// cut-short stream, or one that yields more) is inflated again by
// InflateClaimedChunk from the file, which leaves the same partial output
// and error as ever.

// The largest chunk a batch takes: 4 MiB of output, and stored data of at
// most twice that plus a little.
constexpr uint64_t kPooledChunkBytes = 4u << 20;
constexpr uint64_t kPooledSlack = 4096;
// A batch goes to a worker once it holds 1 MiB of output (one chunk of a
// typical image) or kChunksPerBatch chunks.
constexpr uint64_t kBatchTarget = 1u << 20;
constexpr uint32_t kChunksPerBatch = 64;
// Output pieces a batch can note. The loop writes a piece when its 16 KiB
// of output is full, when a 16 KiB read is used up, and at the stream's
// end, so a chunk needs at most one per 16 KiB of each and three more.
constexpr uint32_t kPiecesPerBatch = 1024;

// Besides one batch per worker, two wait and kBackgroundRuns are held while
// their bytes go out. All of them together take at most kPoolMemory.
constexpr uint32_t kHeldBatches = 2 + kBackgroundRuns;
constexpr uint64_t kPoolMemory = 96u << 20;

uint32_t PiecesFor(const Chunk& chunk) {
  return static_cast<uint32_t>(chunk.bytes / kHalf + (chunk.length + kHalf - 1) / kHalf + 3);
}

// The front of a batch's input holds a record of each chunk; the chunks'
// stored bytes follow it.
struct BatchRecords {
  uint32_t* entry;       // the chunk's entry number in the table
  uint32_t* outOffset;   // where its output starts in the batch's output
  uint32_t* pieceStart;  // its first piece in pieces
  uint32_t* pieceRoom;   // pieces it may note
  uint32_t* pieceCount;  // pieces noted
  uint16_t* pieces;      // lengths of the pieces written, 1 to 16384 bytes each
};
constexpr uint64_t kRecordBytes = 5 * 4 * kChunksPerBatch + 2 * kPiecesPerBatch;

BatchRecords RecordsOf(const BlockBatch& batch) {
  auto* words = reinterpret_cast<uint32_t*>(batch.input.get());
  constexpr uint32_t k = kChunksPerBatch;
  return {words, words + k, words + 2 * k, words + 3 * k, words + 4 * k, reinterpret_cast<uint16_t*>(words + 5 * k)};
}

// A worker's stream takes its memory from a block made on this thread, so
// workers never allocate and every allocation happens in this thread's
// order. zlib wants its state (about 7 KiB) and, on first use, its 32 KiB
// window, which inflateReset keeps; a stream that wants more fails, and its
// chunk is inflated again from the file.
constexpr size_t kWorkerStreamMemory = 64 * 1024;

struct WorkerStream {
  VecPtr<uint8_t> memory;
  size_t used = 0;
  InflateStream stream;  // ended before its memory goes
};

voidpf WorkerStreamAlloc(voidpf opaque, uInt items, uInt size) {
  auto* worker = static_cast<WorkerStream*>(opaque);
  const uint64_t bytes = (uint64_t{items} * size + 15) & ~uint64_t{15};
  if (bytes > kWorkerStreamMemory - worker->used) return Z_NULL;
  void* block = worker->memory.get() + worker->used;
  worker->used += bytes;
  return block;
}

void WorkerStreamFree(voidpf, voidpf) {}

// 0, or the result when the stream cannot be made.
int32_t StartWorkerStream(WorkerStream& worker) {
  worker.memory = AllocArray<uint8_t>(kWorkerStreamMemory, MEMF_SHARED | MEMF_CLEAR);
  if (!worker.memory) return ERROR_NO_FREE_STORE;
  z_stream& z = worker.stream.z;
  z.zalloc = WorkerStreamAlloc;
  z.zfree = WorkerStreamFree;
  z.opaque = &worker;
  if (worker.stream.Init(MAX_WBITS) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return RESULT_LIBRARY;
  }
  return 0;
}

// Inflates chunk i of a batch with the worker's own stream, as
// InflateClaimedChunk would, into the chunk's room (its sectors). The
// status stays 1 unless the stream ends cleanly within the room.
void InflatePooledChunk(void* worker, BlockBatch& batch, uint32_t i, uint32_t) {
  z_stream& z = static_cast<WorkerStream*>(worker)->stream.z;
  const BatchRecords r = RecordsOf(batch);
  uint8_t* in = batch.input.get() + batch.inOffset[i];
  uint64_t remaining = batch.inLength[i];
  uint8_t* const out = batch.output.get() + r.outOffset[i];
  const uint32_t room = batch.outLength[i];
  uint16_t* const pieces = r.pieces + r.pieceStart[i];
  uint32_t count = 0, written = 0;
  batch.status[i] = 1;
  r.pieceCount[i] = 0;
  if (inflateReset(&z) != Z_OK) return;
  z.avail_in = 0;
  z.next_out = out;
  z.avail_out = std::min(kHalf, room);
  for (;;) {
    if (z.avail_in == 0 && remaining > 0) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(remaining, kHalf));
      z.next_in = in;
      z.avail_in = n;
      in += n;
      remaining -= n;
    }
    const int rc = inflate(&z, Z_NO_FLUSH);
    const uint32_t have = static_cast<uint32_t>(z.next_out - out) - written;
    if (have > 0) {
      if (count == r.pieceRoom[i]) return;
      pieces[count++] = static_cast<uint16_t>(have);
      written += have;
      z.avail_out = std::min(kHalf, room - written);
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return;
  }
  r.pieceCount[i] = count;
  batch.outLength[i] = written;
  batch.status[i] = 0;
}

// What decoding a chunk does before it reads any data, given the stored
// bytes the chunks before it claimed: nothing that reads, a claim of its
// stored data, the same for a zlib chunk a batch takes, or a failure (after
// which no later chunk is decoded). Sets chunk.bytes.
enum class ChunkPlan { NoData, Claims, Pooled, Fails };

ChunkPlan PlanChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed, uint64_t room) {
  if (chunk.type == kChunkComment || chunk.sectors == 0) return ChunkPlan::NoData;
  if (chunk.sectors > kMaxSectors) return ChunkPlan::Fails;
  chunk.bytes = chunk.sectors * kSectorSize;
  if (!KnownKind(chunk.type) || ChunkRefusal(c, chunk, tableFirst) != 0) return ChunkPlan::Fails;
  switch (chunk.type) {
    case kChunkZeroFill:
    case kChunkZero: return ChunkPlan::NoData;
    case kChunkStored:
      // The seek to a negative position fails, then a length other than
      // the sectors'.
      if (chunk.offset > static_cast<uint64_t>(INT64_MAX) || chunk.length != chunk.bytes) return ChunkPlan::Fails;
      break;
    case kChunkBzip2:
      if (!Bzip2Available) return ChunkPlan::Fails;
      break;
    case kChunkZlib:
    case kChunkAdc: break;
    default: return ChunkPlan::Fails;
  }
  if (!ClaimFits(c, chunk, claimed)) return ChunkPlan::Fails;
  const bool fits = chunk.bytes <= room && chunk.length <= 2 * chunk.bytes + kPooledSlack;
  return chunk.type == kChunkZlib && fits ? ChunkPlan::Pooled : ChunkPlan::Claims;
}

// The zlib chunks of a table a batch could take: those before the first
// chunk that fails, each claiming its stored data in turn. Their stored
// bytes together fit the file, so the memory the pool is given follows from
// the file, not from the sizes a table may claim.
struct PooledWork {
  uint32_t chunks;
  uint64_t bytes;     // their output
  uint64_t largest;   // the output of the largest
  uint64_t stored;    // their stored bytes, no more than the file holds
};

PooledWork SurveyTable(const DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst) {
  PooledWork work{0, 0, 0, 0};
  uint64_t claimed = c->dataClaimed;
  for (uint32_t e = 0; e < entries; ++e) {
    Chunk chunk = ReadEntry(table + kTableHeaderSize + e * kEntrySize);
    const ChunkPlan plan = PlanChunk(c, chunk, tableFirst, claimed, kPooledChunkBytes);
    if (plan == ChunkPlan::Fails) break;
    if (plan != ChunkPlan::NoData) claimed += chunk.length;
    if (plan != ChunkPlan::Pooled) continue;
    ++work.chunks;
    work.bytes += chunk.bytes;
    work.largest = std::max(work.largest, chunk.bytes);
    work.stored += chunk.length;
  }
  return work;
}

// Reads a chunk's stored data whole, as the 16 KiB reads of the decoder
// would: a read that comes back short is followed by another, and the end
// of the file is a cut-short chunk. Returns 0 or the result for the chunk.
int32_t ReadStoredData(FileHandle* source, const Chunk& chunk, uint8_t* dest) {
  if (!ChangeFilePosition(source, static_cast<int64_t>(chunk.offset), OFFSET_BEGINNING)) return FileError();
  for (uint64_t got = 0; got < chunk.length;) {
    const int32_t n = Read(source, dest + got, static_cast<int32_t>(chunk.length - got));
    if (n <= 0) return n < 0 ? FileError() : ERROR_OBJECT_WRONG_TYPE;
    got += static_cast<uint64_t>(n);
  }
  return 0;
}

// The reading side of a table: goes through the entries ahead of the walk,
// claiming in thought what each chunk would claim, and reads the stored
// data of the zlib chunks a batch takes into batches. It never reads data
// the walk would refuse to claim, and stops at the first chunk whose
// decoding fails before it reads. A chunk whose data cannot be read ends
// the reading; its result waits until the walk reaches it.
struct ChunkReader {
  DmgContext* c;
  const uint8_t* table;
  uint32_t entries;
  uint64_t tableFirst;  // the table's first sector in the image
  uint64_t room;        // output bytes a batch holds
  uint64_t inputEnd;    // input bytes a batch holds, records included
  uint32_t next;        // the next entry to go through
  uint64_t claimed;     // stored bytes claimed by the chunks before next
  bool done;            // no chunk after next is read ahead
  uint32_t failsAt;     // the chunk whose data could not be read (entries when none)
  int32_t error;        // and why

  // Fills and submits batches until every batch is in flight or the
  // reading is done.
  void Fill(BlockPool& pool) {
    BlockBatch* batch = nullptr;
    uint64_t used = 0, outUsed = 0;
    uint32_t piecesUsed = 0;
    while (!done && next < entries) {
      Chunk chunk = ReadEntry(table + kTableHeaderSize + next * kEntrySize);
      const ChunkPlan plan = PlanChunk(c, chunk, tableFirst, claimed, room);
      if (plan == ChunkPlan::Fails) break;
      if (plan != ChunkPlan::Pooled) {
        if (plan == ChunkPlan::Claims) claimed += chunk.length;
        ++next;
        continue;
      }
      const uint32_t pieces = PiecesFor(chunk);
      if (batch != nullptr && (batch->count == kChunksPerBatch || outUsed + chunk.bytes > room ||
                               used + chunk.length > inputEnd || piecesUsed + pieces > kPiecesPerBatch)) {
        SubmitBatch(pool, batch);
        batch = nullptr;
      }
      if (batch == nullptr) {
        batch = NextFreeBatch(pool);
        if (batch == nullptr) return;
        batch->first = next;
        used = kRecordBytes;
        outUsed = 0;
        piecesUsed = 0;
      }
      const int32_t rc = ReadStoredData(c->source, chunk, batch->input.get() + used);
      if (rc != 0) {
        failsAt = next;
        error = rc;
        break;
      }
      const BatchRecords r = RecordsOf(*batch);
      const uint32_t k = batch->count;
      r.entry[k] = next;
      r.outOffset[k] = static_cast<uint32_t>(outUsed);
      r.pieceStart[k] = piecesUsed;
      r.pieceRoom[k] = pieces;
      AppendBlock(*batch, used, static_cast<uint32_t>(chunk.length), static_cast<uint32_t>(chunk.bytes), false);
      outUsed += chunk.bytes;
      piecesUsed += pieces;
      claimed += chunk.length;
      ++next;
      if (outUsed >= kBatchTarget) {
        SubmitBatch(pool, batch);
        batch = nullptr;
      }
    }
    done = true;
    if (batch != nullptr && batch->count > 0) SubmitBatch(pool, batch);
  }
};

// The batch TakeBatch hands back next, or null when none is in flight.
const BlockBatch* NextToTake(const BlockPool& pool) {
  return pool.taken < pool.submitted ? &pool.ring[pool.taken % pool.ring.size()] : nullptr;
}

// Chunk k of batch, which is the chunk of entry: claimed and sought as
// InflateChunk does, then written in the pieces its worker noted, or
// inflated again from the file when the worker could not finish it.
void WritePooledChunk(DmgContext* c, const uint8_t* entry, uint64_t tableFirst, const BlockBatch& batch, uint32_t k) {
  Chunk chunk = ReadEntry(entry);
  chunk.bytes = chunk.sectors * kSectorSize;
  c->error = ChunkRefusal(c, chunk, tableFirst);
  if (c->error != 0 || !ClaimStoredData(c, chunk) || !SeekSource(c, chunk.offset)) return;
  if (batch.status[k] != 0) {
    InflateClaimedChunk(c, chunk);
    return;
  }
  const BatchRecords r = RecordsOf(batch);
  const uint8_t* data = batch.output.get() + r.outOffset[k];
  const uint16_t* pieces = r.pieces + r.pieceStart[k];
  for (uint32_t p = 0; p < r.pieceCount[k]; ++p) {
    if (!Emit(c, data, pieces[p], true)) return;
    data += pieces[p];
  }
}

// A chunk whose data the reading side could not read: claimed and sought as
// InflateChunk does, then the read's result.
void ReportReadFailure(DmgContext* c, const uint8_t* entry, uint64_t tableFirst, int32_t error) {
  Chunk chunk = ReadEntry(entry);
  chunk.bytes = chunk.sectors * kSectorSize;
  c->error = ChunkRefusal(c, chunk, tableFirst);
  if (c->error == 0 && ClaimStoredData(c, chunk) && SeekSource(c, chunk.offset)) c->error = error;
}

// Decodes the entries of a table that holds work for the pool, in order.
void DecodePooledTable(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst,
                       const PooledWork& work) {
  // A batch holds the largest chunk, and 1 MiB of output when the table has
  // that much.
  const uint64_t wanted = std::max(work.largest, std::min(work.bytes, kBatchTarget));
  const uint32_t stride = static_cast<uint32_t>((wanted + kChunksPerBatch - 1) / kChunksPerBatch);
  const uint64_t room = uint64_t{stride} * kChunksPerBatch;
  const uint64_t batches = std::max((work.bytes + kBatchTarget - 1) / kBatchTarget,
                                    uint64_t{(work.chunks + kChunksPerBatch - 1) / kChunksPerBatch});
  // The batches in flight stay within kPoolMemory: tables of large chunks
  // get fewer workers.
  const uint64_t batchBytes = kRecordBytes + 3 * room + kPooledSlack;
  const uint64_t fit = kPoolMemory / batchBytes;
  uint32_t threads = ThreadsFor(batches, 1);
  if (threads > 1 && threads + kHeldBatches > fit)
    threads = fit > kHeldBatches + 1 ? static_cast<uint32_t>(fit - kHeldBatches) : 1;

  std::unique_ptr<WorkerStream[]> streams(new WorkerStream[threads]);
  std::vector<void*> workers(threads);
  for (uint32_t t = 0; t < threads; ++t) {
    c->error = StartWorkerStream(streams[t]);
    if (c->error != 0) return;
    workers[t] = &streams[t];
  }
  BlockPoolConfig config;
  config.threads = threads > 1 ? threads : 0;
  config.batches = threads > 1 ? threads + kHeldBatches : 1;
  config.blocksPerBatch = kChunksPerBatch;
  // A batch never holds more stored bytes than all the chunks it can take.
  config.inputPerBatch = kRecordBytes + std::min(2 * room + kPooledSlack, work.stored);
  config.outStride = stride;
  config.transform = InflatePooledChunk;
  config.workers = workers.data();
  BlockPool pool;
  if (!StartBlockPool(pool, config)) {
    c->error = ERROR_NO_FREE_STORE;
    return;
  }
  const FlushOnExit flushWritten{c->output};  // before the batches' memory goes

  ChunkReader reader{c, table, entries, tableFirst, room, config.inputPerBatch, 0, c->dataClaimed, false, entries, 0};
  reader.Fill(pool);
  BlockBatch* batch = nullptr;
  uint32_t k = 0;  // the next chunk of batch
  for (uint32_t e = 0; e < entries && c->error == 0; ++e) {
    if (StopRequested(c)) break;
    const uint8_t* entry = table + kTableHeaderSize + e * kEntrySize;
    if (batch != nullptr && k == batch->count) {
      // Its bytes were written by reference: they must be out before the
      // batch is filled again.
      if (!FinishWrittenBatch(pool, batch, c->output)) {
        c->error = FileError();
        break;
      }
      batch = nullptr;
      reader.Fill(pool);
    }
    if (batch == nullptr) {
      if (NextToTake(pool) == nullptr) reader.Fill(pool);
      const BlockBatch* upcoming = NextToTake(pool);
      if (upcoming != nullptr && upcoming->first == e) {
        batch = TakeBatch(pool);
        k = 0;
      }
    }
    if (batch != nullptr && RecordsOf(*batch).entry[k] == e)
      WritePooledChunk(c, entry, tableFirst, *batch, k++);
    else if (e == reader.failsAt)
      ReportReadFailure(c, entry, tableFirst, reader.error);
    else
      DecodeChunk(c, entry, tableFirst);
  }
  if (c->error == 0 && !Flush(c->output)) c->error = FileError();
}

}  // namespace

// ---------------------------------------------------------------------------

const char* FindAttribute(const char* name, const char** attributes, const char* fallback) {
  for (; attributes[0] != nullptr; attributes += 2)
    if (Stricmp(attributes[0], name) == 0) return attributes[1];
  return fallback;
}

void StripBase64(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in)
    if (kBase64[static_cast<uint8_t>(*in)] != 0xFF) *out++ = *in;
  *out = '\0';
}

uint32_t DecodeBase64(const char* encoded, uint8_t* destination) {
  const size_t groups = std::strlen(encoded) / 4;
  // Count the padding first: decoding in place overwrites the text, and for
  // a single group it overwrites the padding itself.
  uint32_t result = static_cast<uint32_t>(3 * groups);
  for (size_t i = 4 * groups; i > 0 && encoded[i - 1] == '=' && result > 0; --i) --result;
  const auto* in = reinterpret_cast<const uint8_t*>(encoded);
  uint8_t* out = destination;
  // 3 bytes out for every 4 read, so in place the output never passes the input.
  for (size_t g = 0; g < groups; ++g, in += 4, out += 3) {
    uint32_t p = Sextet(in[0]), q = Sextet(in[1]), r = Sextet(in[2]), s = Sextet(in[3]);
    out[0] = static_cast<uint8_t>(p << 2 | q >> 4);
    out[1] = static_cast<uint8_t>(q << 4 | r >> 2);
    out[2] = static_cast<uint8_t>(r << 6 | s);
  }
  return result;
}

void PlistStartElement(void* context, const XML_Char* name, const XML_Char** attributes) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0) return;
  if (c->depth == 0) {
    if (Stricmp(name, "plist") == 0 && std::strcmp(FindAttribute("version", attributes, ""), "1.0") == 0)
      c->depth = 1;
    else
      c->error = ERROR_OBJECT_WRONG_TYPE;
    return;
  }
  ++c->depth;
  if (c->inData == 0 && Stricmp(name, "data") == 0) {
    c->inData = 1;
    c->dataDepth = c->depth;
  }
}

void PlistEndElement(void* context, const XML_Char* name) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0) return;
  --c->depth;
  if (c->depth == 0) c->rootEnded = 1;
  if (c->inData != 0 && c->depth < c->dataDepth && Stricmp(name, "data") == 0) {
    c->inData = 0;
    FinishData(c);
  }
}

void PlistCharacterData(void* context, const XML_Char* characters, int length) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0 || c->inData == 0 || c->depth != c->dataDepth || length <= 0) return;
  AppendText(c, characters, length);
}

void DecodeBlockTable(DmgContext* c, uint32_t length) {
  if (length < kTableHeaderSize + kEntrySize) return;
  const uint8_t* table = reinterpret_cast<const uint8_t*>(c->text.get());
  const uint64_t tableFirst = Be64(table + kTableFirstSector);
  uint32_t entries = 0;  // before the end entry
  for (uint32_t at = kTableHeaderSize; length - at >= kEntrySize && Be32(table + at) != kChunkEnd; at += kEntrySize)
    ++entries;
  const PooledWork work = SurveyTable(c, table, entries, tableFirst);
  if (work.chunks > 0) {
    DecodePooledTable(c, table, entries, tableFirst, work);
    return;
  }
  for (uint32_t e = 0; e < entries && c->error == 0; ++e) {
    if (StopRequested(c)) return;
    DecodeChunk(c, table + kTableHeaderSize + e * kEntrySize, tableFirst);
  }
}

int32_t ConvertDmg(MainWindow* window, FileHandle* input, FileHandle* output) {
  DmgContext context{};
  if (!ExpatAvailable) {
    JobState.errorMessageId = MSG_EXPAT_REQUIRED;
    return RESULT_LIBRARY;
  }
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }

  const int64_t fileSize = GetFileSize(input);
  if (fileSize == -1) return FileError();
  context.sourceSize = fileSize;
  int64_t size = fileSize;
  // The gauge works in 31 bits: halve the scale until the size fits 2^30.
  int32_t shift = 0;
  while (size > (int64_t{1} << 30)) {
    size >>= 1;
    ++shift;
  }
  const int32_t max = static_cast<int32_t>(size);
  int64_t done = 0;

  VecPtr<uint8_t> scanBuffer = AllocArray<uint8_t>(kScanBufferSize);
  if (!scanBuffer) return ERROR_NO_FREE_STORE;
  VecPtr<uint8_t> decoderBuffer = AllocArray<uint8_t>(kDecoderBufferSize);
  if (!decoderBuffer) return ERROR_NO_FREE_STORE;
  ParserOwner parser;
  parser.parser = XML_ParserCreate_MM(nullptr, &kExpatMemory, nullptr);
  if (parser.parser == nullptr) return ERROR_NO_FREE_STORE;

  FileOwner source;
  source.file = DupFileHandle(input);
  if (source.file == nullptr) return FileError();
  context.source = source.file;

  TrailerFacts trailer{};
  const int32_t trailerError = ReadTrailer(source.file, fileSize, decoderBuffer.get(), trailer);
  if (trailerError != 0) return trailerError;
  context.imageSectors = trailer.sectors;
  context.textLimit = std::min<uint64_t>(static_cast<uint64_t>(fileSize), INT32_MAX - 1);
  const int64_t start = trailer.listStart;
  if (start > 0) {
    if (!ChangeFilePosition(input, start, OFFSET_BEGINNING)) return FileError();
    done = start;  // the gauge shows how far into the file the reading is
  }

  // Search for "<?xml ". The five bytes read last stay directly in front of
  // each new piece, so a marker split over two reads still begins inside
  // the buffer.
  uint8_t* const scan = scanBuffer.get();
  uint8_t* const piece = scan + kSearchPiece;
  MarkerMatcher xml{kXmlMarker, kXmlMarkerLength, 0};
  int32_t n = 0, p = -1;
  for (;;) {
    n = Read(input, piece, kSearchPiece);
    if (n <= 0) return ERROR_OBJECT_WRONG_TYPE;
    done += n;
    p = MatchMarker(xml, piece, n);
    if (p >= 0) break;
    std::memmove(piece - (kXmlMarkerLength - 1), piece - (kXmlMarkerLength - 1) + n, kXmlMarkerLength - 1);
    if (CheckStop(window)) return ERROR_BREAK;
    UpdateProgress(window, static_cast<int32_t>(done >> shift), max);
  }

  context.output = output;
  context.window = window;
  context.stream.zalloc = StreamAlloc;
  context.stream.zfree = StreamFree;
  context.stream.opaque = Z_NULL;
  context.readBuffer = decoderBuffer.get();
  context.writeBuffer = decoderBuffer.get() + kHalf;
  XML_SetUserData(parser.parser, &context);
  XML_SetElementHandler(parser.parser, PlistStartElement, PlistEndElement);
  XML_SetCharacterDataHandler(parser.parser, PlistCharacterData);

  // Parse up to and including the first "</plist>"; what follows it (the
  // trailer) is never parsed.
  MarkerMatcher end{kPlistEndMarker, kPlistEndMarkerLength, 0};
  const uint8_t* text = piece + p - (kXmlMarkerLength - 1);
  int32_t length = n - p + (kXmlMarkerLength - 1);
  for (;;) {
    int32_t j = MatchMarker(end, text, length);
    const bool final = j >= 0;
    if (final) length = j + 1;
    if (XML_Parse(parser.parser, reinterpret_cast<const char*>(text), length, final) == XML_STATUS_ERROR) {
      // A stop inside a table ends the job as a stop, whatever follows it.
      if (context.error == ERROR_BREAK) return ERROR_BREAK;
      if (XML_GetErrorCode(parser.parser) == XML_ERROR_NO_MEMORY) return ERROR_NO_FREE_STORE;
      JobState.errorMessageId = MSG_EXPAT_ERROR;
      return RESULT_LIBRARY;
    }
    if (context.error != 0) return context.error;
    if (final) break;
    if (CheckStop(window)) return ERROR_BREAK;
    UpdateProgress(window, static_cast<int32_t>(done >> shift), max);
    length = Read(input, scan, kParsePiece);
    if (length <= 0) {
      // The list was cut short, so some of its tables never reached the
      // output; only a root element seen to its end makes a whole list.
      if (context.rootEnded == 0) return FileError();
      break;
    }
    done += length;
    text = scan;
  }
  // The last table may have been written since the last poll: a stop asked
  // for meanwhile is still a stop, not a finished image.
  if (CheckStop(window)) return ERROR_BREAK;
  UpdateProgress(window, 100, 100);
  return RESULT_OK;
}
