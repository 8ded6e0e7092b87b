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

// Checks on a chunk of a kind this reader decodes that need no reading: it
// lies inside the image the trailer declares, and a compressed chunk's
// stored bytes can decode to the sectors it covers.
bool Refused(const DmgContext* c, const Chunk& chunk, uint64_t tableFirst) {
  const uint64_t image = c->imageSectors;
  if (tableFirst > image || chunk.first > image - tableFirst || chunk.sectors > image - tableFirst - chunk.first)
    return true;
  uint64_t most = UINT64_MAX;
  switch (chunk.type) {
    case kChunkZlib: most = MostOutput(chunk.length, kZlibMostPerByte); break;
    case kChunkBzip2: most = MostOutput(chunk.length, kBzip2MostPerByte); break;
    case kChunkAdc: most = MostOutput(chunk.length, kAdcMostOut) / kAdcLeastIn; break;
    default: break;
  }
  return chunk.bytes > most;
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
  if (n <= 0) {
    c->error = n < 0 ? FileError() : ERROR_OBJECT_WRONG_TYPE;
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
    ReportFault(c, fault);
    return;
  }
  Claim(c, chunk);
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
  if (chunk.bytes > c->chunkEnd - c->written) {
    c->error = ERROR_OBJECT_WRONG_TYPE;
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
    FailDecoding(c);
    return;
  }
  FileIo io{c, chunk.length};
  const StreamEnd end = InflateStreamed(stream, io);
  if (end.stopped || end.status == DecodeStatus::Ok) return;
  if (end.status == DecodeStatus::TooShort) {
    c->error = ERROR_OBJECT_WRONG_TYPE;  // the chunk ended before its stream
    return;
  }
  DebugLine("inflate error: %ld\n", static_cast<long>(stream.lastCode));
  FailDecoding(c);
}

// One bzip2 stream, read and written like a zlib chunk; a stream that
// yields more than its chunk covers is corrupt, and is stopped there.
void Bunzip2ClaimedChunk(DmgContext* c, const Chunk& chunk) {
  Bzip2Stream stream;
  if (!StartBzip2Stream(stream)) {
    FailDecoding(c);
    return;
  }
  FileIo io{c, chunk.length};
  const StreamEnd end = Bunzip2Streamed(stream, chunk.bytes, io);
  if (end.stopped || end.status == DecodeStatus::Ok) return;
  if (end.status == DecodeStatus::TooShort) {
    c->error = ERROR_OBJECT_WRONG_TYPE;  // the chunk ended before its stream
    return;
  }
  if (end.status == DecodeStatus::TooLong)
    DebugLine("bzip2 error: more than %llu bytes\n", static_cast<unsigned long long>(chunk.bytes));
  else
    DebugLine("bzip2 error: %ld\n", static_cast<long>(stream.lastCode));
  FailDecoding(c);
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
      c->error = FileError();
      return;
    }
    remaining -= static_cast<uint64_t>(want);
    const uint32_t available = carry + static_cast<uint32_t>(want);
    uint32_t used = 0;
    const StreamEnd end = FeedAdc(stream, std::span<const uint8_t>(c->readBuffer, available), used, sink);
    if (end.stopped) return;
    if (end.status != DecodeStatus::Ok) {
      DebugLine("ADC error: copy from before the start at %ld\n", static_cast<long>(stream.produced));
      FailDecoding(c);
      return;
    }
    carry = available - used;
    std::memmove(c->readBuffer, c->readBuffer + used, carry);
  }
  const StreamEnd end = FinishAdc(stream, carry, sink);
  if (!end.stopped && end.status != DecodeStatus::Ok) {
    DebugLine("ADC error: chunk ends inside a code at %ld\n", static_cast<long>(stream.produced));
    FailDecoding(c);
  }
}

// ADC's history is made before a fault of its chunk is reported.
void AdcChunk(DmgContext* c, const Chunk& chunk, ChunkFault fault) {
  if (!MakeAdcHistory(c)) return;
  if (fault != ChunkFault::None) {
    ReportFault(c, fault);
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
    default: c->error = ERROR_OBJECT_WRONG_TYPE; break;
  }
}

// The failures of the kinds decoded whole only, mapped as a zlib chunk's:
// a chunk that ends before its stream is cut short (212), and any other
// failure is the library's (1 with the zlib message).
void FailWholeChunk(DmgContext* c, const Chunk& chunk, DecodeStatus status) {
  if (status == DecodeStatus::TooShort) {
    c->error = ERROR_OBJECT_WRONG_TYPE;
    return;
  }
  DebugLine("%s error: %s\n", chunk.type == kChunkXz ? "xz" : "LZFSE",
            status == DecodeStatus::TooLong ? "more than its sectors" : "corrupt stream");
  FailDecoding(c);
}

}  // namespace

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

ChunkFault CheckChunk(const DmgContext* c, Chunk& chunk, uint64_t tableFirst, uint64_t claimed) {
  if (chunk.type == kChunkComment || chunk.sectors == 0) return ChunkFault::NoData;
  if (chunk.sectors > kMaxSectors) return ChunkFault::Sectors;
  chunk.bytes = chunk.sectors * kSectorSize;
  switch (chunk.type) {
    case kChunkZeroFill:
    case kChunkZero: return Refused(c, chunk, tableFirst) ? ChunkFault::Refused : ChunkFault::None;
    case kChunkStored:
      if (Refused(c, chunk, tableFirst)) return ChunkFault::Refused;
      // An offset beyond 2^63 turns negative, which the seek refuses.
      if (chunk.offset > static_cast<uint64_t>(INT64_MAX)) return ChunkFault::Seek;
      if (chunk.length != chunk.bytes) return ChunkFault::Length;
      break;
    case kChunkBzip2:
      if (Refused(c, chunk, tableFirst)) return ChunkFault::Refused;
      if (!Bzip2Available) return ChunkFault::Library;
      break;
    case kChunkZlib:
    case kChunkAdc:
      if (Refused(c, chunk, tableFirst)) return ChunkFault::Refused;
      break;
    case kChunkLzfse:
    case kChunkXz:
      if (Refused(c, chunk, tableFirst)) return ChunkFault::Refused;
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

void ReportFault(DmgContext* c, ChunkFault fault) {
  switch (fault) {
    case ChunkFault::Sectors:
    case ChunkFault::Length: c->error = ERROR_BAD_NUMBER; break;
    case ChunkFault::Unsupported:
      c->error = ERROR_OBJECT_WRONG_TYPE;
      JobState.errorMessageId = MSG_UNSUPPORTED;
      break;
    case ChunkFault::Library:
      c->error = RESULT_LIBRARY;
      JobState.errorMessageId = MSG_ZLIB_REQUIRED;
      break;
    default: c->error = ERROR_OBJECT_WRONG_TYPE; break;
  }
}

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

bool StopRequested(DmgContext* c) {
  c->sincePoll = 0;
  if (c->window == nullptr || !CheckStop(c->window)) return false;
  c->error = ERROR_BREAK;
  return true;
}

bool Emit(DmgContext* c, const uint8_t* data, uint32_t length, bool byReference) {
  if (length > c->chunkEnd - c->written) {
    c->error = ERROR_OBJECT_WRONG_TYPE;  // a chunk that decodes to more than its sectors
    JobState.errorMessageId = MSG_DAMAGED_BLOCK;
    return false;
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

void DecodeCheckedChunk(DmgContext* c, const Chunk& chunk, ChunkFault fault) {
  switch (fault) {
    case ChunkFault::NoData: return;
    case ChunkFault::None: break;
    // Stored data is sought before its length and claim are looked at, and
    // ADC's history is made before its claim: their decoders meet these.
    case ChunkFault::Seek:
    case ChunkFault::Length:
      break;
    case ChunkFault::Claim:
      if (chunk.type == kChunkStored || chunk.type == kChunkAdc) break;
      ReportFault(c, fault);
      return;
    default: ReportFault(c, fault); return;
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
