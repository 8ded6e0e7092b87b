#include "codec/streams.h"

#include "platform/exec.h"

namespace {

// Both libraries take their memory from the program's allocator, like every
// other buffer of a conversion, so an allocation failure is one the tests
// can make. A request must fit 32 bits.
voidpf ZlibAlloc(voidpf, uInt items, uInt size) {
  const uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > UINT32_MAX) return Z_NULL;
  return AllocVec(static_cast<size_t>(bytes), MEMF_SHARED | MEMF_CLEAR);
}

void ZlibFree(voidpf, voidpf address) { FreeVec(address); }

void* Bzip2Alloc(void*, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(items) * static_cast<uint64_t>(size);
  if (bytes > UINT32_MAX) return nullptr;
  return AllocVec(static_cast<size_t>(bytes), MEMF_SHARED);
}

void Bzip2Free(void*, void* address) { FreeVec(address); }

}  // namespace

ZlibStream::~ZlibStream() {
  if (started) inflateEnd(&z);
}

int StartZlibStream(ZlibStream& stream) {
  z_stream& z = stream.z;
  if (z.zalloc == nullptr) {
    z.zalloc = ZlibAlloc;
    z.zfree = ZlibFree;
    z.opaque = Z_NULL;
  }
  z.next_in = Z_NULL;
  z.avail_in = 0;
  const int rc = inflateInit(&z);
  stream.started = rc == Z_OK;
  return rc;
}

int ResetZlibStream(ZlibStream& stream) { return inflateReset(&stream.z); }

Bzip2Stream::Bzip2Stream() {
  bz.bzalloc = Bzip2Alloc;
  bz.bzfree = Bzip2Free;
}

Bzip2Stream::~Bzip2Stream() {
  if (started) BZ2_bzDecompressEnd(&bz);
}

bool StartBzip2Stream(Bzip2Stream& stream) {
  stream.started = BZ2_bzDecompressInit(&stream.bz, 0, 0) == BZ_OK;
  return stream.started;
}
