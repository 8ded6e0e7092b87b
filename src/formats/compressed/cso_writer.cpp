#include "formats/compressed/cso_writer.h"

#include <cstring>

#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/zlib_helpers.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kStoredFlag = 0x80000000u;

uint64_t RoundUp(uint64_t value, uint8_t align) {
  uint64_t unit = uint64_t{1} << align;
  return (value + unit - 1) & ~(unit - 1);
}

// Writes zero bytes until position is a multiple of 2^align.
bool Pad(FileHandle* output, uint64_t& position, uint8_t align) {
  static const uint8_t zeros[256] = {};
  uint64_t target = RoundUp(position, align);
  while (position < target) {
    int32_t n = static_cast<int32_t>(std::min<uint64_t>(target - position, sizeof zeros));
    if (Write(output, zeros, n) != n) return false;
    position += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

uint32_t CsoBlockSize(int64_t size) {
  if (size % 2048 == 0) return 2048;
  if (size % 2352 == 0) return 2352;
  return 2048;
}

int CsoAlignFor(uint32_t n, uint32_t blockSize) {
  // The largest file: every block stored at full size, each padded.
  for (uint8_t align = 0; align < 31; ++align) {
    uint64_t end = RoundUp(kHeaderSize + 4 * (uint64_t{n} + 1), align) + uint64_t{n} * RoundUp(blockSize, align);
    if ((end >> align) <= 0x7FFFFFFFu) return align;
  }
  return -1;
}

int32_t CompressToCso(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level) {
  return CompressToCsoWithAlign(window, input, output, level, -1);
}

int32_t CompressToCsoWithAlign(MainWindow* window, FileHandle* input, FileHandle* output, int32_t level,
                               int chosenAlign) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  const uint32_t blockSize = CsoBlockSize(size);
  // The block count and the index entry after it must fit 32 bits; a larger
  // image would silently lose its tail.
  if (static_cast<uint64_t>(size) / blockSize >= UINT32_MAX) return ERROR_OBJECT_TOO_LARGE;
  const uint32_t n = static_cast<uint32_t>(static_cast<uint64_t>(size) / blockSize);
  // Never write a position that wraps: an image no shift can index is refused.
  const int fits = CsoAlignFor(n, blockSize);
  if (fits < 0) return ERROR_OBJECT_TOO_LARGE;
  const int shift = chosenAlign > fits && chosenAlign <= 30 ? chosenAlign : fits;
  const uint8_t align = static_cast<uint8_t>(shift);

  uint8_t header[kHeaderSize] = {'C', 'I', 'S', 'O'};
  PutLe32(header + 4, 0);  // header size
  PutLe64(header + 8, static_cast<uint64_t>(size));
  PutLe32(header + 16, blockSize);
  header[20] = 1;  // version
  header[21] = align;
  if (Write(output, header, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) return FileError();

  const uint64_t indexBytes = 4 * (uint64_t{n} + 1);
  if (indexBytes > INT32_MAX) return ERROR_NO_FREE_STORE;
  VecPtr<uint32_t> index = AllocArray<uint32_t>(uint64_t{n} + 1, MEMF_SHARED | MEMF_CLEAR);
  VecPtr<uint8_t> in = AllocArray<uint8_t>(blockSize);
  VecPtr<uint8_t> out = AllocArray<uint8_t>(2 * uint64_t{blockSize});
  if (!index || !in || !out) return ERROR_NO_FREE_STORE;

  // Placeholder index, filled in once every block's position is known.
  if (Write(output, index.get(), static_cast<int32_t>(indexBytes)) != static_cast<int32_t>(indexBytes))
    return FileError();

  DeflateStream stream;
  if (stream.Init(level) != Z_OK) {
    JobState.errorMessageId = MSG_ZLIB_ERROR;
    return RESULT_LIBRARY;
  }

  int32_t result = RESULT_OK;
  uint64_t position = kHeaderSize + indexBytes;
  if (!Pad(output, position, align)) return FileError();
  uint32_t j = 0;
  for (; j < n; ++j) {
    if (CheckStop(window)) {
      result = ERROR_BREAK;
      break;
    }
    if (j % 128 == 0) UpdateProgress(window, static_cast<int32_t>(j), static_cast<int32_t>(n));
    uint32_t entry = static_cast<uint32_t>(position >> align);
    if (Read(input, in.get(), static_cast<int32_t>(blockSize)) != static_cast<int32_t>(blockSize))
      return FileError();

    deflateReset(&stream.z);
    stream.z.next_in = in.get();
    stream.z.avail_in = blockSize;
    stream.z.next_out = out.get();
    stream.z.avail_out = 2 * blockSize;
    int rc = deflate(&stream.z, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      JobState.errorMessageId = MSG_ZLIB_ERROR;
      return RESULT_LIBRARY;
    }
    uint32_t length = static_cast<uint32_t>(stream.z.total_out);
    const uint8_t* data = out.get();
    if (length >= blockSize) {  // deflate did not help: store the block
      length = blockSize;
      data = in.get();
      entry |= kStoredFlag;
    }
    index[j] = entry;
    if (Write(output, data, static_cast<int32_t>(length)) != static_cast<int32_t>(length)) return FileError();
    position += length;
    if (!Pad(output, position, align)) return FileError();
  }

  // The entry after the last block written marks where its data ends; after
  // a stop the entries beyond it stay 0.
  index[j] = static_cast<uint32_t>(position >> align);
  for (uint32_t k = 0; k <= n; ++k) {
    uint8_t le[4];
    PutLe32(le, index[k]);
    std::memcpy(&index[k], le, 4);
  }
  if (!ChangeFilePosition(output, kHeaderSize, OFFSET_BEGINNING)) return FileError();
  if (Write(output, index.get(), static_cast<int32_t>(indexBytes)) != static_cast<int32_t>(indexBytes))
    return FileError();
  UpdateProgress(window, 100, 100);
  return result;
}
