#include "formats/dmg/dmg.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/facts.h"
#include "engine/job.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/dmg/block_table.h"
#include "formats/dmg/chunks.h"
#include "formats/dmg/plist.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {


// The scan buffer: the marker search reads 16 KiB pieces into its upper half
// and keeps the tail of the previous piece just in front of it; the parse
// reads 32 KiB pieces into the whole of it.
constexpr int32_t kScanBufferSize = 32768;
constexpr int32_t kSearchPiece = 16384;
constexpr int32_t kParsePiece = 32768;

// The "koly" trailer fills the last 512 bytes of an image; among other
// things it records where the property list starts (a 64-bit offset at 216),
// how long it is (at 224), and how many 512-byte sectors the image holds
// (at 492).
constexpr int64_t kTrailerSize = 512;
constexpr uint32_t kTrailerSignature = 0x6B6F6C79;  // "koly"
constexpr uint32_t kTrailerXmlOffset = 216;
constexpr uint32_t kTrailerXmlLength = 224;
constexpr uint32_t kTrailerSectors = 492;
// The trailer also holds check values: the CRC-32 of the data fork (the
// chunks' stored bytes, at 80) and a master checksum (at 352, the CRC-32 of
// the tables' CRC-32s). Neither is checked. The data fork is never read
// front to back (chunks are read where their tables place them, bytes
// between or after their streams not at all), so its CRC would cost a second
// reading of the file; the tables' own CRC-32s, which are checked, cover
// every byte of data the output gets.

// An image without a trailer declares no size: it is taken to be no larger
// than its file could inflate to.
constexpr uint64_t kUndeclaredMostPerByte = kZlibMostPerByte;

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

struct FileOwner {
  FileHandle* file = nullptr;
  FileOwner() = default;
  FileOwner(const FileOwner&) = delete;
  FileOwner& operator=(const FileOwner&) = delete;
  ~FileOwner() { Close(file); }
};

}  // namespace

int32_t DescribeDmg(FileHandle* input, ImageFacts& facts) {
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  uint8_t trailer[kTrailerSize];
  if (size < kTrailerSize) return ERROR_OBJECT_WRONG_TYPE;
  if (!ChangeFilePosition(input, size - kTrailerSize, OFFSET_BEGINNING)) return FileError();
  if (Read(input, trailer, kTrailerSize) != kTrailerSize) return FileError();
  // Without its trailer an image says nothing of its size before its
  // tables are decoded.
  if (Be32(trailer) != kTrailerSignature) return RESULT_OK;
  facts.version = std::to_string(Be32(trailer + 4));
  const uint64_t sectors = Be64(trailer + kTrailerSectors);
  if (sectors <= kMaxSectors) facts.isoSize = static_cast<int64_t>(sectors * kSectorSize);
  return RESULT_OK;
}

int32_t ConvertDmg(ShellWindow* window, FileHandle* input, FileHandle* output) {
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
