/*
 * Inflates blocks held in memory and gives zlib streams owners that end them. Streams set up here
 * take their memory from AllocVec through two callbacks, installed before zlib's init call, which
 * already allocates. InflateBlock and InflateWholeBlock reuse a stream the caller has initialised;
 * UncompressBuffer makes and ends its own.
 */
#include "formats/compressed/zlib_helpers.h"

#include "engine/job.h"
#include "engine/messages.h"
#include "platform/dos.h"
#include "platform/exec.h"

voidpf StreamAlloc(voidpf, uInt items, uInt size) {
  // Multiplied in 64 bits: 65536 items of 65536 bytes would wrap to 0 in 32.
  uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > UINT32_MAX) return Z_NULL;
  return AllocVec(static_cast<size_t>(bytes), MEMF_SHARED | MEMF_CLEAR);
}

void StreamFree(voidpf, voidpf address) { FreeVec(address); }

static void SetAllocator(z_stream& z) {
  z.zalloc = StreamAlloc;
  z.zfree = StreamFree;
  z.opaque = Z_NULL;
}

bool InflateWholeBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  // Zeroes total_out too, so it counts this block alone.
  inflateReset(stream);
  stream->next_in = const_cast<Bytef*>(src);
  stream->avail_in = srcLen;
  stream->next_out = dest;
  stream->avail_out = *destLen;
  if (inflate(stream, Z_SYNC_FLUSH) != Z_STREAM_END) return false;
  *destLen = static_cast<uint32_t>(stream->total_out);
  return true;
}

int32_t InflateBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  if (InflateWholeBlock(stream, dest, destLen, src, srcLen)) return 0;
  JobState.errorMessageId = MSG_ZLIB_ERROR;
  return ERROR_OBJECT_WRONG_TYPE;
}

int UncompressBuffer(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  z_stream z{};
  SetAllocator(z);
  z.next_in = const_cast<Bytef*>(src);
  z.avail_in = srcLen;
  z.next_out = dest;
  z.avail_out = *destLen;
  int rc = inflateInit(&z);
  if (rc != Z_OK) return rc;
  rc = inflate(&z, Z_FINISH);
  if (rc == Z_STREAM_END) {
    *destLen = static_cast<uint32_t>(z.total_out);
    return inflateEnd(&z);
  }
  inflateEnd(&z);
  // Z_BUF_ERROR with no input left means a cut-short stream, so bad data; with input left, dest
  // was too small and the code is returned unchanged.
  if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && z.avail_in == 0)) return Z_DATA_ERROR;
  return rc;
}

InflateStream::InflateStream() { SetAllocator(z); }
InflateStream::~InflateStream() {
  if (started) inflateEnd(&z);
}
int InflateStream::Init(int windowBits) {
  int rc = inflateInit2(&z, windowBits);
  started = rc == Z_OK;
  return rc;
}

DeflateStream::DeflateStream() { SetAllocator(z); }
DeflateStream::~DeflateStream() {
  if (started) deflateEnd(&z);
}
int DeflateStream::Init(int level) {
  // Negative window bits give raw deflate, without zlib's header or check value, over a 32 KiB
  // window.
  int rc = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  started = rc == Z_OK;
  return rc;
}
