#include "codec/zlib_helpers.h"

#include "codec/context.h"
#include "core/job.h"
#include "core/messages.h"
#include "platform/dos.h"
#include "platform/exec.h"

voidpf StreamAlloc(voidpf, uInt items, uInt size) {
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

// The InflateStream that owns stream, or null for a stream set up by hand.
static InflateStream* OwnerOf(z_stream* stream) {
  auto* owner = static_cast<InflateStream*>(stream->opaque);
  return owner != nullptr && &owner->z == stream ? owner : nullptr;
}

// The old single zlib call, for a stream no InflateStream owns.
static bool InflateWithStream(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  inflateReset(stream);
  stream->next_in = const_cast<Bytef*>(src);
  stream->avail_in = srcLen;
  stream->next_out = dest;
  stream->avail_out = *destLen;
  if (inflate(stream, Z_SYNC_FLUSH) != Z_STREAM_END) return false;
  *destLen = static_cast<uint32_t>(stream->total_out);
  return true;
}

bool InflateWholeBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  InflateStream* owner = OwnerOf(stream);
  if (owner == nullptr) return InflateWithStream(stream, dest, destLen, src, srcLen);
  if (!owner->codec) {
    owner->codec = NewCodecContext();
    if (!owner->codec) return false;
  }
  const CodecKind kind = owner->windowBits < 0 ? CodecKind::RawDeflate : CodecKind::Zlib;
  const DecodeResult r = Decode(*owner->codec, kind, {src, srcLen}, {dest, *destLen});
  if (r.status != DecodeStatus::Ok) return false;
  *destLen = static_cast<uint32_t>(r.produced);
  return true;
}

int32_t InflateBlock(z_stream* stream, uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  if (InflateWholeBlock(stream, dest, destLen, src, srcLen)) return 0;
  JobState.errorMessageId = MSG_ZLIB_ERROR;
  return ERROR_OBJECT_WRONG_TYPE;
}

// The codec's statuses as the zlib codes of uncompress: the input ending
// first, like a bad check value, is a data error; only a stream with more
// output than room is a buffer error.
static int ZlibCode(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return Z_OK;
    case DecodeStatus::TooLong: return Z_BUF_ERROR;
    case DecodeStatus::NoMemory: return Z_MEM_ERROR;
    case DecodeStatus::Corrupt:
    case DecodeStatus::TooShort:
    case DecodeStatus::CheckFailed:
    case DecodeStatus::WrongSize: break;
  }
  return Z_DATA_ERROR;
}

int UncompressBuffer(uint8_t* dest, uint32_t* destLen, const uint8_t* src, uint32_t srcLen) {
  // A context of one call, as zlib's uncompress has a stream of one call.
  CodecContext context;
  const DecodeResult r = Decode(context, CodecKind::Zlib, {src, srcLen}, {dest, *destLen});
  ReleaseCodecState(context);
  if (r.status == DecodeStatus::Ok) *destLen = static_cast<uint32_t>(r.produced);
  return ZlibCode(r.status);
}

InflateStream::InflateStream() {
  SetAllocator(z);
  z.opaque = this;  // the allocator ignores it; InflateWholeBlock finds the owner by it
}
InflateStream::~InflateStream() {
  if (started) inflateEnd(&z);
}
int InflateStream::Init(int bits) {
  windowBits = bits;
  int rc = inflateInit2(&z, bits);
  started = rc == Z_OK;
  return rc;
}

DeflateStream::DeflateStream() { SetAllocator(z); }
DeflateStream::~DeflateStream() {
  if (started) deflateEnd(&z);
}
int DeflateStream::Init(int level) {
  int rc = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  started = rc == Z_OK;
  return rc;
}
