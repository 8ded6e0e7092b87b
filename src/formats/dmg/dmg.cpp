#include "formats/dmg/dmg.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/dmg/block_table.h"
#include "formats/dmg/chunks.h"
#include "formats/dmg/dmg_index.h"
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

// An image whose trailer declares no size (no trailer, or a sector count of
// 0, as some writers other than Apple's leave it) is the extent of its
// tables, which may not pass the program's bound on an ISO either.
constexpr uint64_t kMostImageSectors = kMaxSectorImageOutput / kSectorSize;

using ull = unsigned long long;

// The trailer declares an image larger than the bound: 115 with its
// message, and the reason.
int32_t TrailerTooLarge(int64_t size, uint64_t sectors) {
  const int32_t rc = CheckIsoSize(INT64_MAX);
  return Refuse(rc, nullptr, size - kTrailerSize + kTrailerSectors,
                "the trailer declares %llu sectors, more than the largest image of %llu", ull{sectors},
                ull{kMostImageSectors});
}

// A read of the trailer that failed, in the system's words.
int32_t TrailerUnread(int64_t size) {
  return FileFailure(nullptr, "the trailer at byte %lld", static_cast<long long>(size - kTrailerSize));
}

// Where the property list starts (0 when the trailer does not say so: the
// search starts at the front) and the image's size.
struct TrailerFacts {
  int64_t listStart;
  uint64_t sectors;  // kMostImageSectors when not declared
  bool declared;
};

// UDIF records where its property list starts in the trailer. Starting the
// search there keeps an "<?xml " inside the image's own data (an uncompressed
// image holds whole files, and property lists are common among them) from
// being taken for the image's list; the offset is taken when the bytes there
// are "<?xml ". The trailer's sector count is the image's size, refused
// (ERROR_OBJECT_TOO_LARGE) beyond the bound. Returns 0 or the error. buffer
// holds at least 512 bytes.
int32_t ReadTrailer(FileHandle* source, int64_t size, uint8_t* buffer, TrailerFacts& facts) {
  facts = TrailerFacts{0, kMostImageSectors, false};
  if (size < kTrailerSize) return 0;
  if (!ChangeFilePosition(source, size - kTrailerSize, OFFSET_BEGINNING)) return TrailerUnread(size);
  int32_t n = Read(source, buffer, kTrailerSize);
  if (n < 0) return TrailerUnread(size);
  if (n != kTrailerSize || Be32(buffer) != kTrailerSignature) return 0;
  const uint64_t sectors = Be64(buffer + kTrailerSectors);
  if (sectors > kMostImageSectors) return TrailerTooLarge(size, sectors);
  if (sectors > 0) facts = TrailerFacts{0, sectors, true};
  uint64_t offset = Be64(buffer + kTrailerXmlOffset);
  uint64_t length = Be64(buffer + kTrailerXmlLength);
  if (offset == 0 || length < static_cast<uint64_t>(kXmlMarkerLength) ||
      offset > static_cast<uint64_t>(size - kTrailerSize - kXmlMarkerLength))
    return 0;
  if (!ChangeFilePosition(source, static_cast<int64_t>(offset), OFFSET_BEGINNING) ||
      (n = Read(source, buffer, kXmlMarkerLength)) < 0)
    return FileFailure(nullptr, "the property list the trailer places at byte %llu", ull{offset});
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

// Reads the trailer through source and sets up the context's image size and
// text bound; start: where the list search begins. 0 or the error.
int32_t StartContext(DmgContext& c, FileHandle* source, uint8_t* buffer, int64_t& start) {
  TrailerFacts trailer{};
  if (int32_t rc = ReadTrailer(source, c.sourceSize, buffer, trailer)) return rc;
  c.imageSectors = trailer.sectors;
  c.declared = trailer.declared;
  c.textLimit = std::min<uint64_t>(static_cast<uint64_t>(c.sourceSize), INT32_MAX - 1);
  start = trailer.listStart;
  return 0;
}

// Finds the property list in input from start on and parses it up to and
// including its first "</plist>", handing each block table to
// TakeBlockTable. With a window, polls Stop and shows how far into the file
// the reading is. scan holds kScanBufferSize bytes. 0 or the error.
int32_t ParseList(DmgContext& c, XML_Parser parser, FileHandle* input, int64_t start, uint8_t* scan) {
  ShellWindow* const window = c.window;
  int64_t size = c.sourceSize;
  // The gauge works in 31 bits: halve the scale until the size fits 2^30.
  int32_t shift = 0;
  while (size > (int64_t{1} << 30)) {
    size >>= 1;
    ++shift;
  }
  const int32_t max = static_cast<int32_t>(size);
  auto stopOrShow = [&](int64_t done) {
    if (window == nullptr) return false;
    if (CheckStop(window)) return true;
    UpdateProgress(window, static_cast<int32_t>(done >> shift), max);
    return false;
  };
  if (!ChangeFilePosition(input, start, OFFSET_BEGINNING))
    return FileFailure(nullptr, "the property list's search from byte %lld", static_cast<long long>(start));
  int64_t done = start;  // the gauge shows how far into the file the reading is

  // Search for "<?xml ". The five bytes read last stay directly in front of
  // each new piece, so a marker split over two reads still begins inside
  // the buffer.
  uint8_t* const piece = scan + kSearchPiece;
  MarkerMatcher xml{kXmlMarker, kXmlMarkerLength, 0};
  int32_t n = 0, p = -1;
  for (;;) {
    n = Read(input, piece, kSearchPiece);
    if (n < 0) return FileFailure(nullptr, "the property list's search at byte %lld", static_cast<long long>(done));
    if (n == 0)
      return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1,
                    "no property list (\"<?xml \") from byte %lld to the end of the file",
                    static_cast<long long>(start));
    done += n;
    p = MatchMarker(xml, piece, n);
    if (p >= 0) break;
    std::memmove(piece - (kXmlMarkerLength - 1), piece - (kXmlMarkerLength - 1) + n, kXmlMarkerLength - 1);
    if (stopOrShow(done)) return ERROR_BREAK;
  }

  XML_SetUserData(parser, &c);
  XML_SetElementHandler(parser, PlistStartElement, PlistEndElement);
  XML_SetCharacterDataHandler(parser, PlistCharacterData);

  // Parse up to and including the first "</plist>"; what follows it (the
  // trailer) is never parsed.
  MarkerMatcher end{kPlistEndMarker, kPlistEndMarkerLength, 0};
  const uint8_t* text = piece + p - (kXmlMarkerLength - 1);
  int32_t length = n - p + (kXmlMarkerLength - 1);
  const int64_t listAt = done - n + p - (kXmlMarkerLength - 1);  // the file's byte of the list's first
  for (;;) {
    int32_t j = MatchMarker(end, text, length);
    const bool final = j >= 0;
    if (final) length = j + 1;
    if (XML_Parse(parser, reinterpret_cast<const char*>(text), length, final) == XML_STATUS_ERROR) {
      // A stop inside a table ends the job as a stop, whatever follows it.
      if (c.error == ERROR_BREAK) return ERROR_BREAK;
      if (XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY) return ERROR_NO_FREE_STORE;
      JobState.errorMessageId = MSG_EXPAT_ERROR;
      const int64_t at = listAt + XML_GetCurrentByteIndex(parser);
      return Refuse(RESULT_LIBRARY, nullptr, at, "the property list does not parse: line %lu, byte %lld: %s",
                    static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), static_cast<long long>(at),
                    XML_ErrorString(XML_GetErrorCode(parser)));
    }
    if (c.error != 0) return c.error;
    if (final) break;
    if (stopOrShow(done)) return ERROR_BREAK;
    length = Read(input, scan, kParsePiece);
    if (length <= 0) {
      // The list was cut short, so some of its tables never reached the
      // output; only a root element seen to its end makes a whole list.
      if (c.rootEnded == 0) {
        const int32_t rc = FileError();
        if (length < 0) return FileFailure(nullptr, "the property list at byte %lld", static_cast<long long>(done));
        return Refuse(rc, nullptr, done, "the file ends at byte %lld, inside the property list",
                      static_cast<long long>(done));
      }
      break;
    }
    done += length;
    text = scan;
  }
  return 0;
}

// The tables, all taken, must be the whole image: from sector 0 (each
// table is checked to start where the one before it ended) to the end the
// trailer declares. Without a declared size the image is their extent,
// which must hold something.
int32_t CheckCover(const DmgContext& c) {
  if (c.tables > 0 && (c.declared ? c.nextSector == c.imageSectors : c.nextSector > 0)) return 0;
  JobState.errorMessageId = MSG_TABLES_UNCOVERED;
  if (c.tables == 0)
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1, "the property list holds no \"blkx\" block table");
  if (!c.declared)
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1, "the %u block tables cover no sectors", c.tables);
  return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1,
                "the %u block tables cover %llu of the %llu sectors the trailer declares", c.tables, ull{c.nextSector},
                ull{c.imageSectors});
}

// The chunk kinds in the order --info names them, and their names.
constexpr struct {
  uint32_t type;
  const char* name;
} kKindNames[] = {{kChunkStored, "stored"}, {kChunkZero, "zero"}, {kChunkZeroFill, "zero"}, {kChunkZlib, "zlib"},
                  {kChunkBzip2, "bzip2"},   {kChunkAdc, "adc"},   {kChunkLzfse, "lzfse"},   {kChunkXz, "xz"}};

// "zlib, bzip2": the kinds of a survey's bits, each named once.
std::string KindNames(uint32_t kinds) {
  std::string names;
  for (const auto& kind : kKindNames) {
    const uint32_t bit = DmgKindBit(kind.type);
    if ((kinds & bit) == 0) continue;
    kinds &= ~bit;
    names += (names.empty() ? "" : ", ") + std::string(kind.name);
  }
  return names;
}

// Reads the property list without writing anything: every table is checked
// and the image's size found, sectors, and the kinds of its chunks; each
// table is kept in index when it is not null. Leaves input at position 0.
int32_t SurveyDmg(FileHandle* input, uint64_t& sectors, uint32_t* kinds = nullptr, DmgIndex* index = nullptr) {
  DmgContext context{};
  context.survey = true;
  context.index = index;
  context.sourceSize = GetFileSize(input);
  if (context.sourceSize < 0) return FileError();
  VecPtr<uint8_t> scanBuffer = AllocArray<uint8_t>(kScanBufferSize);
  if (!scanBuffer) return ERROR_NO_FREE_STORE;
  ParserOwner parser;
  if (parser.parser == nullptr) return ERROR_NO_FREE_STORE;
  int64_t start = 0;
  int32_t rc = StartContext(context, input, scanBuffer.get(), start);
  if (rc == 0) rc = ParseList(context, parser.parser, input, start, scanBuffer.get());
  if (rc == 0) rc = CheckCover(context);
  sectors = context.nextSector;
  if (kinds != nullptr) *kinds = context.kinds;
  if (index != nullptr) {
    index->sourceSize = context.sourceSize;
    index->imageSectors = context.imageSectors;
    index->declared = context.declared;
    index->sectors = context.nextSector;
  }
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING) && rc == 0) rc = FileError();
  return rc;
}

// The property list needs expat, and every image's tables zlib: without
// either, the library missing is said before anything is read.
int32_t NeedLibraries() {
  const int32_t missing = !ExpatAvailable ? MSG_EXPAT_REQUIRED : !ZlibAvailable ? MSG_ZLIB_REQUIRED : 0;
  if (missing == 0) return RESULT_OK;
  JobState.errorMessageId = missing;
  return RESULT_LIBRARY;
}

}  // namespace

uint32_t DmgKindBit(uint32_t type) {
  // Both zero kinds are one bit: they are the same to the user.
  for (uint32_t i = 0; i < sizeof kKindNames / sizeof kKindNames[0]; ++i)
    if (kKindNames[i].type == type) return type == kChunkZeroFill ? DmgKindBit(kChunkZero) : 1u << i;
  return 0;
}

int32_t ReadDmgIndex(FileHandle* input, DmgIndex& index) {
  if (int32_t rc = NeedLibraries()) return rc;
  index = DmgIndex{};
  uint64_t sectors = 0;
  return SurveyDmg(input, sectors, nullptr, &index);
}

int32_t ProbeDmg(FileHandle* input) {
  // Without its libraries the conversion says which is missing, having
  // read nothing.
  if (!ExpatAvailable || !ZlibAvailable) return RESULT_OK;
  uint64_t sectors = 0;
  return SurveyDmg(input, sectors);
}

int32_t DescribeDmg(FileHandle* input, ImageFacts& facts) {
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  uint8_t trailer[kTrailerSize];
  if (size < kTrailerSize)
    return Refuse(ERROR_OBJECT_WRONG_TYPE, nullptr, -1, "the file of %lld bytes is shorter than a trailer of %lld",
                  static_cast<long long>(size), static_cast<long long>(kTrailerSize));
  if (!ChangeFilePosition(input, size - kTrailerSize, OFFSET_BEGINNING) ||
      Read(input, trailer, kTrailerSize) != kTrailerSize)
    return TrailerUnread(size);
  if (Be32(trailer) == kTrailerSignature) facts.version = std::to_string(Be32(trailer + 4));
  if (!ExpatAvailable) {
    // Only the trailer can be read: its size, if it declares one.
    const uint64_t sectors = Be64(trailer + kTrailerSectors);
    if (Be32(trailer) != kTrailerSignature || sectors == 0) return RESULT_OK;
    if (sectors > kMostImageSectors) return TrailerTooLarge(size, sectors);
    facts.isoSize = static_cast<int64_t>(sectors * kSectorSize);
    return RESULT_OK;
  }
  // The size is what the tables cover, checked against the trailer's.
  uint64_t sectors = 0;
  uint32_t kinds = 0;
  if (int32_t rc = SurveyDmg(input, sectors, &kinds)) return rc;
  facts.isoSize = static_cast<int64_t>(sectors * kSectorSize);
  facts.compression = KindNames(kinds);
  return RESULT_OK;
}

int32_t ConvertDmg(ShellWindow* window, FileHandle* input, FileHandle* output) {
  DmgContext context{};
  if (int32_t rc = NeedLibraries()) return rc;

  const int64_t fileSize = GetFileSize(input);
  if (fileSize == -1) return FileError();
  context.sourceSize = fileSize;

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

  int64_t start = 0;
  if (int32_t rc = StartContext(context, source.file, decoderBuffer.get(), start)) return rc;
  context.output = output;
  context.window = window;
  context.readBuffer = decoderBuffer.get();
  context.writeBuffer = decoderBuffer.get() + kHalf;
  if (int32_t rc = ParseList(context, parser.parser, input, start, scanBuffer.get())) return rc;
  if (int32_t rc = CheckCover(context)) return rc;
  // The last table may have been written since the last poll: a stop asked
  // for meanwhile is still a stop, not a finished image.
  if (CheckStop(window)) return ERROR_BREAK;
  UpdateProgress(window, 100, 100);
  return RESULT_OK;
}
