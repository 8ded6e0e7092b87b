#include "formats/compressed/cso_reader.h"

#include <climits>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr int32_t kHeaderSize = 24;
constexpr uint8_t kMagic[4] = {'C', 'I', 'S', 'O'};
constexpr uint32_t kStoredFlag = 0x80000000u;
constexpr uint32_t kPositionMask = 0x7FFFFFFFu;
// A 31-bit entry shifted further than this is no longer a signed 64-bit
// file position.
constexpr uint8_t kMaxAlign = 32;

struct CsoHeader {
  uint64_t totalBytes;
  uint32_t blockSize;
  uint8_t align;
};

// The header size and version fields are not looked at: files in the wild
// disagree about them, and the index sits at 24 regardless.
bool ParseHeader(const uint8_t* raw, CsoHeader& header) {
  for (int i = 0; i < 4; ++i)
    if (raw[i] != kMagic[i]) return false;
  header.totalBytes = Le64(raw + 8);
  header.blockSize = Le32(raw + 16);
  header.align = raw[21];
  return header.blockSize != 0 && header.totalBytes != 0;
}

// The index arrives little-endian; convert it in place.
void IndexToHostOrder(uint32_t* index, uint64_t entries) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(index);
  for (uint64_t i = 0; i < entries; ++i) index[i] = Le32(bytes + 4 * i);
}

// Reads one block and writes what it holds: a stored block straight from the
// input buffer, a deflated one through the output buffer.
int32_t CopyBlock(z_stream* stream, FileHandle* input, FileHandle* output, const CsoBlockSpan& span,
                  uint32_t blockSize, uint8_t* in, uint8_t* out) {
  if (!ChangeFilePosition(input, static_cast<int64_t>(span.position), OFFSET_BEGINNING)) return FileError();
  const int32_t length = static_cast<int32_t>(span.length);
  if (Read(input, in, length) != length) return FileError();

  const uint8_t* data = in;
  uint32_t produced = blockSize;
  if (!span.stored) {
    if (int32_t rc = InflateBlock(stream, out, &produced, in, span.length)) return rc;
    data = out;
  }
  if (Write(output, data, static_cast<int32_t>(produced)) != static_cast<int32_t>(produced)) return FileError();
  return RESULT_OK;
}

}  // namespace

bool LocateCsoBlock(const uint32_t* index, uint32_t i, uint8_t align, uint32_t blockSize, CsoBlockSpan* span) {
  if (align > kMaxAlign) return false;
  const uint32_t entry = index[i];
  const uint64_t start = entry & kPositionMask;
  span->position = start << align;
  span->stored = (entry & kStoredFlag) != 0;
  if (span->stored) {
    // One read carries the block.
    if (blockSize > INT32_MAX) return false;
    span->length = blockSize;
    return true;
  }
  const uint64_t end = index[i + 1] & kPositionMask;
  if (end < start) return false;
  const uint64_t length = (end - start) << align;
  if (length > 2 * uint64_t{blockSize} || length > INT32_MAX) return false;
  span->length = static_cast<uint32_t>(length);
  return true;
}

int32_t ConvertCso(MainWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  uint8_t raw[kHeaderSize];
  if (Read(input, raw, kHeaderSize) != kHeaderSize) return FileError();
  CsoHeader header{};
  if (!ParseHeader(raw, header)) return ERROR_OBJECT_WRONG_TYPE;

  const uint32_t blockSize = header.blockSize;
  const uint32_t n = static_cast<uint32_t>(header.totalBytes / blockSize);
  const uint64_t entries = uint64_t{n} + 1;
  // The index is read with one read, which carries at most INT32_MAX bytes.
  if (4 * entries > INT32_MAX) return ERROR_OBJECT_WRONG_TYPE;
  const int32_t indexBytes = static_cast<int32_t>(4 * entries);

  VecPtr<uint32_t> index = AllocArray<uint32_t>(entries);
  VecPtr<uint8_t> out = AllocArray<uint8_t>(blockSize);
  // Twice the block size: room for any deflated block, which is stored
  // instead once deflate stops shrinking it.
  VecPtr<uint8_t> in = AllocArray<uint8_t>(2 * uint64_t{blockSize});
  if (!index || !out || !in) return ERROR_NO_FREE_STORE;

  if (Read(input, index.get(), indexBytes) != indexBytes) return FileError();
  IndexToHostOrder(index.get(), entries);

  InflateStream stream;
  if (stream.Init(-15) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return RESULT_LIBRARY;
  }

  for (uint32_t i = 0; i < n; ++i) {
    if (CheckStop(window)) {
      UpdateProgress(window, 100, 100);
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(i), static_cast<int32_t>(n));
    CsoBlockSpan span{};
    if (!LocateCsoBlock(index.get(), i, header.align, blockSize, &span)) return ERROR_OBJECT_WRONG_TYPE;
    if (int32_t rc = CopyBlock(&stream.z, input, output, span, blockSize, in.get(), out.get())) return rc;
  }
  UpdateProgress(window, 100, 100);
  return RESULT_OK;
}
