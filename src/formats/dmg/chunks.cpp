#include "formats/dmg/chunks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <libdeflate.h>
#include <zlib.h>

#include "codec/streams.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "platform/dos.h"
#include "platform/libraries.h"

namespace {

// The most output a compressed chunk's stored bytes can decode to, so the
// most sectors it can cover; a chunk that claims more is corrupt. zlib's
// bound, kZlibMostPerByte, is in chunks.h.
//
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

// Besides once before every chunk, Stop is polled after every 4 MiB of
// output, so that one long chunk does not keep it waiting.
constexpr uint64_t kPollBytes = 4u << 20;

// The CRC-32 of what crc covers followed by count zero bytes, in a few
// steps however long the run. Zeros feed nothing into a CRC register, they
// only advance it: multiply it by x^(8 count) modulo the polynomial.
// crc32_combine(a, b, n) advances a so and adds b, the CRC of the n bytes
// that follow; with b = 0 it is the advance alone. That acts on the
// register, so the inversion zlib applies on the way in and out is undone
// around it.
uint32_t Crc32OfZeros(uint32_t crc, uint64_t count) {
  return ~static_cast<uint32_t>(crc32_combine(~crc, 0, static_cast<z_off_t>(count)));
}

bool WriteOut(DmgContext* c, const uint8_t* data, uint32_t length) { return Emit(c, data, length, false); }

// The most a compressed chunk's stored bytes can decode to (saturating).
uint64_t MostOutput(uint64_t length, uint64_t perByte) {
  return length > UINT64_MAX / perByte ? UINT64_MAX : length * perByte;
}

using ull = unsigned long long;

// Checks on a chunk of a kind this reader decodes that need no reading: it
// lies inside the image the trailer declares, and a compressed chunk's
// stored bytes can decode to the sectors it covers.
ChunkFault Placed(const DmgContext* c, const Chunk& chunk, uint64_t tableFirst) {
  const uint64_t image = c->imageSectors;
  if (tableFirst > image || chunk.first > image - tableFirst || chunk.sectors > image - tableFirst - chunk.first)
    return ChunkFault::Outside;
  uint64_t most = UINT64_MAX;
  switch (chunk.type) {
    case kChunkZlib: most = MostOutput(chunk.length, kZlibMostPerByte); break;
    case kChunkBzip2: most = MostOutput(chunk.length, kBzip2MostPerByte); break;
    case kChunkAdc: most = MostOutput(chunk.length, kAdcMostOut) / kAdcLeastIn; break;
    default: break;
  }
  return chunk.bytes > most ? ChunkFault::Overfills : ChunkFault::None;
}

const char* KindName(uint32_t type) {
  switch (type) {
    case kChunkZlib: return "zlib";
    case kChunkBzip2: return "bzip2";
    case kChunkAdc: return "ADC";
    case kChunkLzfse: return "LZFSE";
    case kChunkXz: return "xz";
    default: return "stored";
  }
}

// The words of zlib's status codes, as a reason gives them.
const char* ZlibWords(long code) {
  switch (code) {
    case Z_DATA_ERROR: return "invalid data";
    case Z_MEM_ERROR: return "out of memory";
    case Z_BUF_ERROR: return "no progress";
    case Z_STREAM_ERROR: return "bad state";
    case Z_NEED_DICT: return "needs a dictionary";
    default: return "error";
  }
}

// A file operation on the chunk's stored data that failed: the system's
// words with the chunk's place (format), as FileFailure says them, for the
// job or for a view's chunk.
int32_t ChunkFileFailure(DmgContext* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t ChunkFileFailure(DmgContext* c, const char* format, ...) {
  char context[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(context, sizeof context, ReasonText(format), args);
  va_end(args);
  if (c->piece == nullptr) return FileFailure(nullptr, "%s", context);
  const int32_t code = FileError();
  if (!c->piece->reason.Set())
    SayReason(c->piece->reason, code, nullptr, -1, "%s (%s)", SystemErrorText(code), context);
  return code;
}

// The byte of the image file the chunk's source position is at: where a
// read of its stored data stopped.
int64_t SourcePosition(const DmgContext* c) { return GetFilePosition(c->source); }

// A read of the chunk's stored data from the image that failed: the
// system's words, with the chunk's place.
void ChunkReadFailed(DmgContext* c) {
  const int64_t at = SourcePosition(c);
  c->error = ChunkFileFailure(c, "chunk %u of table %u at byte %lld", c->entry, c->tables, static_cast<long long>(at));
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

// Compressed chunks are read 16 KiB at a time, and never beyond their stored
// length: a stream that needs more than its chunk holds is cut short. The
// decoder is still called once the chunk's bytes are all read, since it may
// hold output it had no room for. Returns the count read (remaining > 0), or
// 0 with error set.
int32_t RefillChunk(DmgContext* c, uint64_t& remaining) {
  const int32_t want = static_cast<int32_t>(std::min<uint64_t>(remaining, kHalf));
  const int32_t n = Read(c->source, c->readBuffer, want);
  if (n < 0) {
    ChunkReadFailed(c);
    return 0;
  }
  if (n == 0) {
    const int64_t at = SourcePosition(c);
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at, "is cut short at byte %lld, where the file ends",
              static_cast<long long>(at));
    return 0;
  }
  remaining -= static_cast<uint64_t>(n);
  return n;
}

// Claims the stored data of a chunk that passed CheckChunk.
void Claim(DmgContext* c, const Chunk& chunk) { c->dataClaimed += chunk.length; }

void CopyStored(DmgContext* c, const Chunk& chunk, ChunkFault fault) {
  if (!SeekSource(c, chunk.offset)) return;
  if (fault != ChunkFault::None) {
    ReportFault(c, fault, chunk);
    return;
  }
  Claim(c, chunk);
  for (uint64_t remaining = chunk.bytes; remaining > 0;) {
    int32_t k = static_cast<int32_t>(std::min<uint64_t>(remaining, kDecoderBufferSize));
    if (Read(c->source, c->readBuffer, k) != k) {
      ChunkReadFailed(c);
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
  if (chunk.bytes > c->chunkEnd - c->written) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, -1, "reaches past the end of the image at sector %llu",
              ull{c->imageSectors});
    return;
  }
  c->written += chunk.bytes;
  // A zero-fill run is data that happens to be zeros, and its table's CRC
  // covers it. An "ignore" run stands for sectors that hold nothing (the
  // free space of a volume): images leave it out of the CRC, so a table of
  // nothing else carries the CRC of no bytes, 0.
  if (chunk.type == kChunkZeroFill) c->tableCrc = Crc32OfZeros(c->tableCrc, chunk.bytes);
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

// The streamed decoders' side of a chunk read from the image: 16 KiB reads
// into the first half of the decoder buffer, output into the second half,
// written as it comes.
struct FileIo {
  DmgContext* c;
  uint64_t remaining;  // stored bytes not yet read

  int32_t Refill(const uint8_t*& data) {
    if (remaining == 0) return 0;
    const int32_t n = RefillChunk(c, remaining);
    data = c->readBuffer;
    return n > 0 ? n : -1;
  }
  std::span<uint8_t> Window() { return {c->writeBuffer, kHalf}; }
  bool Emit(uint32_t length) { return WriteOut(c, c->writeBuffer, length); }
};

// Claims the stored data of a compressed chunk that passed CheckChunk and
// seeks to it, as its streamed decoder does first; false with the error set.
bool ClaimAndSeek(DmgContext* c, const Chunk& chunk) {
  Claim(c, chunk);
  return SeekSource(c, chunk.offset);
}

// One zlib-wrapped stream whose stored data is claimed and whose source
// position is at its start; everything it inflates to is written.
void InflateClaimedChunk(DmgContext* c, const Chunk& chunk) {
  ZlibStream stream;
  if (StartZlibStream(stream) != Z_OK) {
    FailDecoding(c, chunk, "cannot start zlib");
    return;
  }
  FileIo io{c, chunk.length};
  const StreamEnd end = InflateStreamed(stream, io);
  if (end.stopped || end.status == DecodeStatus::Ok || c->error != 0) return;
  if (end.status == DecodeStatus::TooShort) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, static_cast<int64_t>(chunk.offset), "ends before its zlib stream does");
    return;
  }
  FailDecoding(c, chunk, "does not inflate (%s)", ZlibWords(static_cast<long>(stream.lastCode)));
}

// One bzip2 stream, read and written like a zlib chunk; a stream that
// yields more than its chunk covers is corrupt, and is stopped there.
void Bunzip2ClaimedChunk(DmgContext* c, const Chunk& chunk) {
  Bzip2Stream stream;
  if (!StartBzip2Stream(stream)) {
    FailDecoding(c, chunk, "cannot start bzip2");
    return;
  }
  FileIo io{c, chunk.length};
  const StreamEnd end = Bunzip2Streamed(stream, chunk.bytes, io);
  if (end.stopped || end.status == DecodeStatus::Ok || c->error != 0) return;
  if (end.status == DecodeStatus::TooShort) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, static_cast<int64_t>(chunk.offset), "ends before its bzip2 stream does");
    return;
  }
  if (end.status == DecodeStatus::TooLong)
    FailDecoding(c, chunk, "decodes as bzip2 to more than its %llu bytes", ull{chunk.bytes});
  else
    FailDecoding(c, chunk, "does not decode as bzip2 (status %ld)", static_cast<long>(stream.lastCode));
}

// An ADC chunk has no end code: it ends with its stored length. Its codes
// are read 16 KiB at a time; a copy code cut by the end of a read is kept
// at the front of the read buffer for the next.
bool MakeAdcHistory(DmgContext* c) {
  if (!c->adcHistory) {
    c->adcHistory = AllocArray<uint8_t>(kAdcWindow);
    if (!c->adcHistory) {
      c->error = ERROR_NO_FREE_STORE;
      return false;
    }
  }
  return true;
}

void AdcClaimedChunk(DmgContext* c, const Chunk& chunk) {
  if (!MakeAdcHistory(c)) return;
  AdcStream stream;
  stream.ring = c->adcHistory.get();
  auto sink = [c](const uint8_t* data, uint32_t length) { return WriteOut(c, data, length); };
  uint32_t carry = 0;
  for (uint64_t remaining = chunk.length; remaining > 0;) {
    int32_t want = static_cast<int32_t>(std::min<uint64_t>(remaining, kHalf - carry));
    if (Read(c->source, c->readBuffer + carry, want) != want) {
      ChunkReadFailed(c);
      return;
    }
    remaining -= static_cast<uint64_t>(want);
    const uint32_t available = carry + static_cast<uint32_t>(want);
    uint32_t used = 0;
    const StreamEnd end = FeedAdc(stream, std::span<const uint8_t>(c->readBuffer, available), used, sink);
    if (end.stopped) return;
    if (end.status != DecodeStatus::Ok) {
      if (c->error == 0)
        FailDecoding(c, chunk, "does not decode as ADC (a copy from before its start at byte %lld of its output)",
                     static_cast<long long>(stream.produced));
      return;
    }
    carry = available - used;
    std::memmove(c->readBuffer, c->readBuffer + used, carry);
  }
  const StreamEnd end = FinishAdc(stream, carry, sink);
  if (!end.stopped && end.status != DecodeStatus::Ok && c->error == 0)
    FailDecoding(c, chunk, "does not decode as ADC (its data ends inside a code, at byte %lld of its output)",
                 static_cast<long long>(stream.produced));
}

// ADC's history is made before a fault of its chunk is reported.
void AdcChunk(DmgContext* c, const Chunk& chunk, ChunkFault fault) {
  if (!MakeAdcHistory(c)) return;
  if (fault != ChunkFault::None) {
    ReportFault(c, fault, chunk);
    return;
  }
  if (!ClaimAndSeek(c, chunk)) return;
  AdcClaimedChunk(c, chunk);
}

// The streamed decoder of a compressed chunk whose data is claimed and
// whose source position is at its start.
void StreamClaimedChunk(DmgContext* c, const Chunk& chunk) {
  switch (chunk.type) {
    case kChunkZlib: InflateClaimedChunk(c, chunk); break;
    case kChunkBzip2: Bunzip2ClaimedChunk(c, chunk); break;
    case kChunkAdc: AdcClaimedChunk(c, chunk); break;
    // Decoded whole only; CheckChunk refuses those too large for it.
    default: FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, -1, "is of a kind with no streamed decoder"); break;
  }
}

// The failures of the kinds decoded whole only, mapped as a zlib chunk's:
// a chunk that ends before its stream is cut short (212), and any other
// failure is the library's (1 with the zlib message).
void FailWholeChunk(DmgContext* c, const Chunk& chunk, DecodeStatus status) {
  const char* kind = KindName(chunk.type);
  if (status == DecodeStatus::TooShort) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, static_cast<int64_t>(chunk.offset), "ends before its %s stream does",
              kind);
    return;
  }
  if (status == DecodeStatus::TooLong)
    FailDecoding(c, chunk, "decodes as %s to more than its %llu bytes", kind, ull{chunk.bytes});
  else
    FailDecoding(c, chunk, "does not decode as %s (corrupt stream)", kind);
}

}  // namespace

namespace {

// The first reason of a failure wins, in the job's record as in a view's.
void RecordReason(DmgContext* c, int64_t offset, const char* place, const char* format, va_list args) {
  char rule[sizeof JobReason::text];
  std::vsnprintf(rule, sizeof rule, ReasonText(format), args);
  if (c->piece == nullptr)
    Refuse(0, nullptr, offset, "%s%s", place, rule);
  else if (!c->piece->reason.Set())
    SayReason(c->piece->reason, 0, nullptr, offset, "%s%s", place, rule);
}

void SetMessage(DmgContext* c, int32_t messageId) {
  if (messageId == 0) return;
  if (c->piece == nullptr)
    JobState.errorMessageId = messageId;
  else
    c->piece->messageId = messageId;
}

}  // namespace

void FailDmg(DmgContext* c, int32_t code, int32_t messageId, int64_t offset, const char* format, ...) {
  c->error = code;
  SetMessage(c, messageId);
  va_list args;
  va_start(args, format);
  RecordReason(c, offset, "", format, args);
  va_end(args);
}

void FailChunk(DmgContext* c, int32_t code, int32_t messageId, int64_t offset, const char* format, ...) {
  c->error = code;
  SetMessage(c, messageId);
  char place[48];
  std::snprintf(place, sizeof place, ReasonText("chunk %u of table %u "), c->entry, c->tables);
  va_list args;
  va_start(args, format);
  RecordReason(c, offset, place, format, args);
  va_end(args);
}

ChunkFault CheckChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed) {
  if (chunk.type == kChunkComment || chunk.sectors == 0) return ChunkFault::NoData;
  if (chunk.sectors > kMaxSectors) return ChunkFault::Sectors;
  chunk.bytes = chunk.sectors * kSectorSize;
  switch (chunk.type) {
    case kChunkZeroFill:
    case kChunkZero: return Placed(c, chunk, tableFirst);
    case kChunkStored:
      if (const ChunkFault f = Placed(c, chunk, tableFirst); f != ChunkFault::None) return f;
      // An offset beyond 2^63 turns negative, which the seek refuses.
      if (chunk.offset > static_cast<uint64_t>(INT64_MAX)) return ChunkFault::Seek;
      if (chunk.length != chunk.bytes) return ChunkFault::Length;
      break;
    case kChunkBzip2:
      if (const ChunkFault f = Placed(c, chunk, tableFirst); f != ChunkFault::None) return f;
      if (!Bzip2Available) return ChunkFault::Library;
      break;
    case kChunkZlib:
    case kChunkAdc:
      if (const ChunkFault f = Placed(c, chunk, tableFirst); f != ChunkFault::None) return f;
      break;
    case kChunkLzfse:
    case kChunkXz:
      if (const ChunkFault f = Placed(c, chunk, tableFirst); f != ChunkFault::None) return f;
      if (chunk.type == kChunkXz && !LzmaAvailable) return ChunkFault::Library;
      // These are decoded whole only, and have no streamed decoder for a
      // chunk larger than that.
      if (WholeChunkKind(chunk) == CodecKind::Stored) return ChunkFault::Unsupported;
      break;
    default:
      // A kind this reader cannot decode (another compression method, say):
      // skipping it would leave the output short of its sectors.
      return ChunkFault::Unsupported;
  }
  return ClaimFits(c, chunk, claimed) ? ChunkFault::None : ChunkFault::Claim;
}

void ReportFault(DmgContext* c, ChunkFault fault, const Chunk& chunk) {
  const auto at = chunk.offset > static_cast<uint64_t>(INT64_MAX) ? int64_t{-1} : static_cast<int64_t>(chunk.offset);
  const uint64_t size = static_cast<uint64_t>(c->sourceSize);
  switch (fault) {
    case ChunkFault::Sectors:
      FailChunk(c, ERROR_BAD_NUMBER, 0, -1, "covers %llu sectors, more than a file position can count",
                ull{chunk.sectors});
      break;
    case ChunkFault::Length:
      FailChunk(c, ERROR_BAD_NUMBER, 0, at, "stores %llu bytes for its %llu sectors of %llu bytes", ull{chunk.length},
                ull{chunk.sectors}, ull{chunk.bytes});
      break;
    case ChunkFault::Unsupported:
      if (chunk.type == kChunkLzfse || chunk.type == kChunkXz)
        FailChunk(c, ERROR_OBJECT_WRONG_TYPE, MSG_UNSUPPORTED, at,
                  "is an %s chunk of %llu bytes, too large to decode whole", KindName(chunk.type), ull{chunk.bytes});
      else
        FailChunk(c, ERROR_OBJECT_WRONG_TYPE, MSG_UNSUPPORTED, at,
                  "is of type 0x%08x, which this reader does not decode", chunk.type);
      break;
    case ChunkFault::Library:
      FailChunk(c, RESULT_LIBRARY, MSG_ZLIB_REQUIRED, at, "is an %s chunk, and %s is not installed",
                KindName(chunk.type), chunk.type == kChunkXz ? "liblzma" : "libbz2");
      break;
    case ChunkFault::Outside:
      FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, -1,
                c->declared ? "reaches past the %llu sectors the trailer declares"
                            : "reaches past the largest image, of %llu sectors",
                ull{c->imageSectors});
      break;
    case ChunkFault::Overfills:
      FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at,
                "covers %llu sectors, more than its %llu bytes of %s data can decode to", ull{chunk.sectors},
                ull{chunk.length}, KindName(chunk.type));
      break;
    case ChunkFault::Claim:
      if (chunk.offset > size || chunk.length > size - chunk.offset)
        FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at, "stores %llu bytes at byte %llu, past the end of the file at %llu",
                  ull{chunk.length}, ull{chunk.offset}, ull{size});
      else
        FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at,
                  "stores %llu bytes at byte %llu, which with the chunks before it is more than the file's %llu",
                  ull{chunk.length}, ull{chunk.offset}, ull{size});
      break;
    default: FailChunk(c, ERROR_OBJECT_WRONG_TYPE, 0, at, "cannot be read"); break;
  }
}

void FailDecoding(DmgContext* c, const Chunk& chunk, const char* format, ...) {
  c->error = RESULT_LIBRARY;
  SetMessage(c, MSG_ZLIB_ERROR);
  char place[80];
  std::snprintf(place, sizeof place, ReasonText("chunk %u of table %u at byte %llu "), c->entry, c->tables,
                ull{chunk.offset});
  va_list args;
  va_start(args, format);
  RecordReason(c, static_cast<int64_t>(chunk.offset), place, format, args);
  va_end(args);
}

bool SeekSource(DmgContext* c, uint64_t offset) {
  // An offset beyond 2^63 turns negative, which the seek refuses.
  if (ChangeFilePosition(c->source, static_cast<int64_t>(offset), OFFSET_BEGINNING)) return true;
  c->error = ChunkFileFailure(c, "chunk %u of table %u at byte %llu", c->entry, c->tables, ull{offset});
  return false;
}

bool StopRequested(DmgContext* c) {
  c->sincePoll = 0;
  if (c->window == nullptr || !CheckStop(c->window)) return false;
  c->error = ERROR_BREAK;
  return true;
}

bool Emit(DmgContext* c, const uint8_t* data, uint32_t length, bool byReference) {
  if (length > c->chunkEnd - c->written) {
    FailChunk(c, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, -1, "decodes to more than its sectors");
    return false;
  }
  if (c->piece != nullptr) {
    // A view's chunk: the part of these bytes that falls in its piece.
    DmgPiece& p = *c->piece;
    const uint64_t at = c->written, end = at + length, pieceEnd = p.from + p.out.size();
    if (end > p.from && at < pieceEnd) {
      const uint64_t from = std::max(at, p.from), to = std::min(end, pieceEnd);
      std::memcpy(p.out.data() + (from - p.from), data + (from - at), to - from);
    }
    c->written = end;
    return true;
  }
  const auto n = static_cast<int32_t>(length);
  if ((byReference ? WriteByReference(c->output, data, n) : Write(c->output, data, n)) != n) {
    c->error = FileError();
    return false;
  }
  c->tableCrc = libdeflate_crc32(c->tableCrc, data, length);
  c->written += length;
  c->sincePoll += length;
  return c->sincePoll < kPollBytes || !StopRequested(c);
}

CodecKind WholeChunkKind(const Chunk& chunk) {
  if (chunk.bytes > kWholeChunkBytes || chunk.length > 2 * chunk.bytes + kWholeChunkSlack) return CodecKind::Stored;
  switch (chunk.type) {
    case kChunkZlib: return CodecKind::Zlib;
    case kChunkBzip2: return CodecKind::Bzip2;
    case kChunkAdc: return CodecKind::Adc;
    case kChunkLzfse: return CodecKind::Lzfse;
    case kChunkXz: return CodecKind::Xz;
    default: return CodecKind::Stored;
  }
}

void WriteWholeChunk(DmgContext* c, const Chunk& chunk, const BlockRecord& block) {
  Claim(c, chunk);
  const std::span<const uint8_t> bytes = BlockBytes(block);
  const bool fits = bytes.size() <= c->chunkEnd - c->written;
  const DecodeStatus status = block.result.status;
  if (status == DecodeStatus::Ok && fits) {
    Emit(c, bytes.data(), static_cast<uint32_t>(bytes.size()), true);
    return;
  }
  if (status == DecodeStatus::NoMemory) {
    c->error = ERROR_NO_FREE_STORE;
    return;
  }
  if (chunk.type == kChunkZlib || chunk.type == kChunkBzip2 || chunk.type == kChunkAdc) {
    if (SeekSource(c, chunk.offset)) StreamClaimedChunk(c, chunk);
    return;
  }
  if (!bytes.empty() && !Emit(c, bytes.data(), static_cast<uint32_t>(bytes.size()), true)) return;
  if (status != DecodeStatus::Ok) FailWholeChunk(c, chunk, status);
}

bool ChunkWrittenWhole(DmgContext* c, const Chunk& chunk, uint64_t chunkStart) {
  if (c->written == chunkStart + chunk.bytes) return true;
  FailChunk(c, ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK, static_cast<int64_t>(chunk.offset),
            "decodes to %llu bytes of its %llu", ull{c->written - chunkStart}, ull{chunk.bytes});
  return false;
}

void DecodeCheckedChunk(DmgContext* c, const Chunk& chunk, ChunkFault fault) {
  switch (fault) {
    case ChunkFault::NoData: return;
    case ChunkFault::None: break;
    // Stored data is sought before its length and claim are looked at, and
    // ADC's history is made before its claim: their decoders meet these.
    case ChunkFault::Seek:
    case ChunkFault::Length: break;
    case ChunkFault::Claim:
      if (chunk.type == kChunkStored || chunk.type == kChunkAdc) break;
      ReportFault(c, fault, chunk);
      return;
    default: ReportFault(c, fault, chunk); return;
  }
  switch (chunk.type) {
    case kChunkZeroFill:
    case kChunkZero: WriteZeros(c, chunk); break;
    case kChunkStored: CopyStored(c, chunk, fault); break;
    case kChunkAdc: AdcChunk(c, chunk, fault); break;
    default:
      if (ClaimAndSeek(c, chunk)) StreamClaimedChunk(c, chunk);
      break;
  }
}
