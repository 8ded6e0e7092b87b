#include "formats/archive/isz_reader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "formats/archive/isz_layout.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "platform/paths.h"

namespace {

constexpr int32_t kWrong = ERROR_OBJECT_WRONG_TYPE;

// A fault of the header or a table of the first file, at its byte.
int32_t Refused(ArchiveFault fault, int64_t byte, auto... values) {
  return RefuseArchive(kWrong, fault, nullptr, byte, values...);
}

constexpr uint8_t kMagic[4] = {'I', 's', 'Z', '!'};
// The tables' mask: the NOT of the magic, repeated from each table's start.
constexpr uint8_t kTableKey[4] = {0xB6, 0x8C, 0xA5, 0xDE};
constexpr uint32_t kShortHeader = 48;
constexpr uint32_t kFullHeader = 64;  // the short header and the two CRCs
constexpr uint32_t kSegmentEntry = 24;
// The first file, then .i01 to .i99.
constexpr uint32_t kMaxSegments = 100;
// Writers use 64 or 128 KiB; 4 MiB is what a 3-byte entry's 22-bit length
// can hold stored, and it bounds the buffers a file can make the reader take.
constexpr uint32_t kMaxChunkSize = 4u << 20;
// An image with no chunk table whose header leaves the chunk fields empty
// is read in pieces of this size.
constexpr uint32_t kRawPiece = 128u << 10;
// Output bytes a batch of chunks holds: a few chunks, so that handing a
// batch to a worker costs little next to decoding it.
constexpr uint32_t kBatchOutputBytes = 512u << 10;

// A compressed chunk may take a little more room than its data: zlib adds 5
// bytes per stored block of at most 64 KiB, bzip2 at most 1% and 600 bytes.
uint32_t MostStored(uint32_t plain) { return plain + plain / 64 + 1024; }

// Only the magic and the version are needed to know the file for an ISZ;
// the rest is checked against the file once its size is known.
bool ParseHeader(const uint8_t* raw, int32_t got, IszHeader& h) {
  if (got < static_cast<int32_t>(kShortHeader) || std::memcmp(raw, kMagic, 4) != 0) return false;
  h.size = raw[4];
  if (raw[5] != 1 || h.size < kShortHeader || h.size > got) return false;
  h.serial = Le32(raw + 6);
  h.sectorSize = Le16(raw + 10);
  h.sectors = Le32(raw + 12);
  h.encryption = raw[16];
  h.chunkCount = Le32(raw + 25);
  h.chunkSize = Le32(raw + 29);
  h.pointerLength = raw[33];
  h.segmentNumber = raw[34];
  h.chunkTable = Le32(raw + 35);
  h.segmentTable = Le32(raw + 39);
  h.dataOffset = Le32(raw + 43);
  if (h.size >= kFullHeader) {
    h.hasImageCrc = Le32(raw + 48) != 0;
    h.hasDataCrc = Le32(raw + 60) != 0;
    h.imageCrc = ~Le32(raw + 48);
    h.dataCrc = ~Le32(raw + 60);
  }
  return true;
}

using Segment = IszSegment;

// Reads length bytes at position; false on a short read (FileError says why).
bool ReadAt(FileHandle* file, uint64_t position, uint8_t* to, uint32_t length) {
  if (length == 0) return true;
  const auto want = static_cast<int32_t>(length);
  return ChangeFilePosition(file, static_cast<int64_t>(position), OFFSET_BEGINNING) && Read(file, to, want) == want;
}

// Chooses the chunk geometry. With a chunk table every field must hold;
// without one the image is stored as it is, and a header that leaves the
// chunk fields empty is cut into pieces of the reader's own size.
int32_t CheckGeometry(IszLayout& layout) {
  const IszHeader& h = layout.header;
  if (h.sectorSize == 0) return Refused(ArchiveFault::IszGeometry, 10, "sector size at byte 10 is 0");
  layout.imageBytes = uint64_t{h.sectors} * h.sectorSize;
  layout.hasChunkTable = h.chunkTable != 0;
  const bool fieldsHold = h.chunkSize != 0 && h.chunkSize % h.sectorSize == 0 && h.chunkSize <= kMaxChunkSize &&
                          h.chunkCount == (layout.imageBytes + h.chunkSize - 1) / h.chunkSize;
  if (fieldsHold) {
    layout.chunkSize = h.chunkSize;
  } else if (!layout.hasChunkTable && h.segmentTable == 0 && h.chunkSize == 0 && h.chunkCount == 0) {
    layout.chunkSize = kRawPiece;
  } else {
    return Refused(ArchiveFault::IszGeometry, 25,
                   "chunk count at byte 25 and chunk size at byte 29 do not cut the image into its chunks");
  }
  const uint64_t chunks = (layout.imageBytes + layout.chunkSize - 1) / layout.chunkSize;
  // The gauge counts chunks in 32 signed bits.
  if (chunks > INT32_MAX) return Refused(ArchiveFault::IszGeometry, 12, "image of more than 2^31 chunks");
  layout.chunks = static_cast<uint32_t>(chunks);
  // An entry holds a kind and a length of at least 22 bits (the length of a
  // stored chunk of kMaxChunkSize), and is read into 64 bits.
  if (layout.hasChunkTable && (h.pointerLength < 3 || h.pointerLength > 8))
    return Refused(ArchiveFault::IszGeometry, 33, "table entry size at byte 33 is not 3 to 8 bytes");
  return RESULT_OK;
}

// Reads and unmasks the chunk table, checking each entry's length against
// its chunk: a zero or stored chunk is exactly its plain size, a compressed
// one holds at least one byte (four for bzip2, whose magic is overwritten)
// and little more than its plain size. The table lies inside the file, so
// the entries kept are never more than a few bytes for each byte it has.
int32_t ReadChunkTable(FileHandle* input, uint64_t fileSize, IszLayout& layout) {
  if (!layout.hasChunkTable) return RESULT_OK;
  const IszHeader& h = layout.header;
  const uint64_t tableBytes = uint64_t{layout.chunks} * h.pointerLength;
  if (h.chunkTable < h.size || h.chunkTable > fileSize || tableBytes > fileSize - h.chunkTable)
    return Refused(ArchiveFault::IszChunkTable, h.chunkTable, static_cast<unsigned long long>(h.chunkTable),
                   static_cast<unsigned long long>(tableBytes));
  layout.entries = AllocArray<uint32_t>(std::max<uint32_t>(1, layout.chunks));
  if (!layout.entries) return ERROR_NO_FREE_STORE;
  constexpr uint32_t kPieceEntries = 4096;
  VecPtr<uint8_t> piece = AllocArray<uint8_t>(size_t{kPieceEntries} * h.pointerLength);
  if (!piece) return ERROR_NO_FREE_STORE;
  const unsigned lengthBits = 8u * h.pointerLength - 2;
  for (uint32_t first = 0; first < layout.chunks; first += kPieceEntries) {
    const uint32_t count = std::min(kPieceEntries, layout.chunks - first);
    const uint64_t at = uint64_t{first} * h.pointerLength;
    if (!ReadAt(input, h.chunkTable + at, piece.get(), count * h.pointerLength))
      return ShortRead(layout.image.c_str(), static_cast<int64_t>(fileSize), "the chunk table");
    for (uint32_t j = 0; j < count; ++j) {
      uint64_t value = 0;
      for (uint32_t b = 0; b < h.pointerLength; ++b) {
        const uint64_t offset = at + uint64_t{j} * h.pointerLength + b;
        const uint8_t byte = piece[size_t{j} * h.pointerLength + b] ^ kTableKey[offset % 4];
        value |= uint64_t{byte} << (8 * b);
      }
      const uint32_t i = first + j;
      const auto kind = static_cast<uint32_t>(value >> lengthBits);
      const uint64_t length = value & ((uint64_t{1} << lengthBits) - 1);
      const uint32_t plain = layout.Plain(i);
      const bool fits = kind <= kStoredChunk ? length == plain
                                             : length >= (kind == kBzip2Chunk ? 4u : 1u) && length <= MostStored(plain);
      if (!fits)
        return Refused(ArchiveFault::IszChunkEntry,
                       static_cast<int64_t>(h.chunkTable + at + uint64_t{j} * h.pointerLength), i, layout.chunks, kind,
                       static_cast<unsigned>(length), plain);
      layout.entries[i] = kind << 30 | static_cast<uint32_t>(length);
    }
  }
  return RESULT_OK;
}

// Reads the segment table up to its end entry and checks that its files
// take the chunks in turn from chunk 0, and that a chunk
// continues only from a file's last chunk into the next file and never
// beyond the set.
int32_t ReadSegmentTable(FileHandle* input, uint64_t fileSize, IszLayout& layout, uint64_t& tableEnd) {
  const IszHeader& h = layout.header;
  uint32_t nextChunk = 0;
  for (uint32_t k = 0;; ++k) {
    const uint64_t at = h.segmentTable + uint64_t{k} * kSegmentEntry;
    const auto where = static_cast<int64_t>(at);
    if (at + kSegmentEntry > fileSize)
      return Refused(ArchiveFault::IszSegmentTable, where, k, "lies past the end of the file");
    uint8_t raw[kSegmentEntry];
    if (!ReadAt(input, at, raw, kSegmentEntry))
      return ShortRead(layout.image.c_str(), static_cast<int64_t>(fileSize), "the segment table");
    for (uint32_t b = 0; b < kSegmentEntry; ++b) raw[b] ^= kTableKey[(k * kSegmentEntry + b) % 4];
    const uint64_t size = Le64(raw);
    if (size == 0) {
      tableEnd = at + kSegmentEntry;
      break;
    }
    if (k == kMaxSegments)
      return Refused(ArchiveFault::IszSegmentTable, where, k, "is one more than the 100 files a set has");
    Segment s;
    s.size = size;
    s.count = Le32(raw + 8);
    s.first = Le32(raw + 12);
    s.chunkOffset = Le32(raw + 16);
    s.left = Le32(raw + 20);
    if (s.first != nextChunk || s.count > layout.chunks - nextChunk)
      return Refused(ArchiveFault::IszSegmentTable, where, k,
                     "does not take the chunks on from where the one before it ends");
    // A file with no chunk of its own holds only the tail of the one before
    // it, which makes it the last file.
    if (s.count == 0 && (nextChunk != layout.chunks || k == 0 || layout.segments[k - 1].left == 0 || s.left != 0))
      return Refused(ArchiveFault::IszSegmentTable, where, k, "holds no chunk, yet is not the tail of the last one");
    if (s.count != 0 && s.left > layout.Stored(s.first + s.count - 1))
      return Refused(ArchiveFault::IszSegmentTable, where, k, "continues more of its last chunk than the chunk holds");
    nextChunk += s.count;
    layout.segments.push_back(std::move(s));
  }
  if (layout.segments.empty() || nextChunk != layout.chunks || layout.segments.back().left != 0)
    return Refused(ArchiveFault::IszSegmentTable, static_cast<int64_t>(tableEnd - kSegmentEntry),
                   static_cast<unsigned>(layout.segments.size()), "ends the table before the set holds every chunk");
  return RESULT_OK;
}

// Opens segment k (k >= 1): the image's name with ".iNN", found beside it
// without regard to case, then its header: the same serial as the first.
int32_t OpenSegment(IszLayout& layout, uint32_t k) {
  Segment& s = layout.segments[k];
  const std::string& image = layout.image;
  char extension[8];
  std::snprintf(extension, sizeof extension, ".i%02u", k);
  if (int32_t rc = ResolveInFolder(FolderOf(image), StemOf(image) + extension, s.name)) {
    const std::string named = FolderOf(image) + StemOf(image) + extension;
    SetIoErr(rc);
    return FileFailure(named.c_str(), "segment %u of %s", k, image.c_str());
  }
  s.file = Open(s.name.c_str(), MODE_OLDFILE);
  if (s.file == nullptr) return FileFailure(s.name.c_str(), "segment %u of %s", k, image.c_str());
  if (int32_t rc = AdmitInputFile(s.file, s.name.c_str())) return rc;
  const int64_t size = GetFileSize(s.file);
  if (size < 0) return FileFailure(s.name.c_str(), "segment %u of %s", k, image.c_str());
  uint8_t raw[kShortHeader];
  if (!ReadAt(s.file, 0, raw, kShortHeader)) return ShortRead(s.name.c_str(), size, "the segment's header");
  if (std::memcmp(raw, kMagic, 4) != 0 || raw[4] < kShortHeader || Le32(raw + 6) != layout.header.serial)
    return RefuseArchive(kWrong, ArchiveFault::IszSegmentHeader, s.name.c_str(), 0, k, image.c_str());
  s.headerSize = raw[4];
  s.size = static_cast<uint64_t>(size);
  return RESULT_OK;
}

// True when [at, at + length) and [from, to) share a byte.
bool Overlaps(uint64_t at, uint64_t length, uint64_t from, uint64_t to) {
  return length != 0 && at < to && from < at + length;
}

// Every chunk's stored bytes inside its file: each file's chunks from its
// chunk offset, less what continues in the next file, which sits after that
// file's header and just before its own first whole chunk.
int32_t CheckStoredRanges(IszLayout& layout, uint64_t& firstDataEnd) {
  for (size_t k = 0; k < layout.segments.size(); ++k) {
    const Segment& s = layout.segments[k];
    const uint64_t stored = layout.StoredBetween(s.first, s.first + s.count);
    if (s.chunkOffset > s.size || stored - s.left > s.size - s.chunkOffset)
      return RefuseArchive(kWrong, ArchiveFault::IszStoredRange, s.name.c_str(), static_cast<int64_t>(s.size),
                           static_cast<unsigned>(k), layout.image.c_str());
    if (k == 0) firstDataEnd = s.chunkOffset + stored - s.left;
    if (k + 1 < layout.segments.size()) {
      const Segment& next = layout.segments[k + 1];
      if (next.chunkOffset > next.size || next.chunkOffset < uint64_t{next.headerSize} + s.left)
        return RefuseArchive(kWrong, ArchiveFault::IszStoredRange, next.name.c_str(),
                             static_cast<int64_t>(next.chunkOffset), static_cast<unsigned>(k + 1),
                             layout.image.c_str());
    }
  }
  return RESULT_OK;
}

}  // namespace

int32_t ReadIszLayout(FileHandle* input, const char* name, IszLayout& layout) {
  layout.image = name != nullptr ? name : "";
  uint8_t raw[kFullHeader];
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  const int32_t got = Read(input, raw, kFullHeader);
  if (got < 0) return FileError();
  IszHeader& h = layout.header;
  if (got < static_cast<int32_t>(kShortHeader))
    return Refused(ArchiveFault::EndsInside, got, static_cast<unsigned long long>(got), "the 48-byte header");
  if (!ParseHeader(raw, got, h)) return Refused(ArchiveFault::IszHeader, 0);
  // A later segment of a set: the set is read from its first file.
  if (h.segmentNumber != 0) return Refused(ArchiveFault::IszSegmentFile, 34, static_cast<unsigned>(h.segmentNumber));
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  const auto fileSize = static_cast<uint64_t>(size);
  if (int32_t rc = CheckGeometry(layout)) return rc;
  if (h.dataOffset < h.size || h.dataOffset > fileSize)
    return Refused(ArchiveFault::IszGeometry, 43, "data offset at byte 43 lies inside the header or past the file");
  if (int32_t rc = ReadChunkTable(input, fileSize, layout)) return rc;

  uint64_t segmentTableEnd = 0;
  if (h.segmentTable != 0) {
    if (h.segmentTable < h.size) return Refused(ArchiveFault::IszSegmentTable, 39, 0u, "lies inside the header");
    if (int32_t rc = ReadSegmentTable(input, fileSize, layout, segmentTableEnd)) return rc;
  } else {
    Segment whole;
    whole.count = layout.chunks;
    layout.segments.push_back(std::move(whole));
  }
  Segment& first = layout.segments[0];
  first.file = input;
  first.name = layout.image;
  first.size = fileSize;
  first.headerSize = h.size;
  first.chunkOffset = h.dataOffset;  // the header's, whatever the table says
  for (uint32_t k = 1; k < layout.segments.size(); ++k)
    if (int32_t rc = OpenSegment(layout, k)) return rc;

  uint64_t dataEnd = 0;
  if (int32_t rc = CheckStoredRanges(layout, dataEnd)) return rc;
  const uint64_t chunkTableBytes = layout.hasChunkTable ? uint64_t{layout.chunks} * h.pointerLength : 0;
  if (Overlaps(h.chunkTable, chunkTableBytes, h.dataOffset, dataEnd) ||
      Overlaps(h.segmentTable, segmentTableEnd - h.segmentTable, h.dataOffset, dataEnd))
    return Refused(ArchiveFault::IszOverlap, h.dataOffset);
  return RESULT_OK;
}

namespace {

// The CRC-32 of length zero bytes, for the zero chunks, which are never
// held in memory: computed once for each of the (at most two) plain sizes.
struct ZeroCrcs {
  uint32_t length[2] = {0, 0};
  uint32_t crc[2] = {0, 0};

  uint32_t Of(uint32_t size) {
    for (int i = 0; i < 2; ++i)
      if (length[i] == size) return crc[i];
    static const uint8_t zeros[64 * 1024] = {};
    uint32_t value = 0;
    for (uint32_t done = 0; done < size; done += sizeof zeros)
      value = libdeflate_crc32(value, zeros, std::min<uint32_t>(sizeof zeros, size - done));
    const int slot = length[0] == 0 ? 0 : 1;
    length[slot] = size;
    crc[slot] = value;
    return value;
  }
};

// The reading side of a conversion: adds the chunks in order to the
// pipeline with their stored bytes, file after file, running ahead of the
// writing loop as far as the pipeline has room. The CRC of the stored bytes
// is taken here, in order, before a bzip2 chunk gets its magic back. A
// chunk that cannot be read ends the reading; its result waits until the
// loop reaches that chunk.
struct ChunkReader {
  const IszLayout* layout;
  ReadAhead ahead;
  size_t segment = 0;     // the file the next chunk starts in
  uint64_t position = 0;  // and where
  uint32_t dataCrc = 0;
  // A chunk whose stream holds more than the chunk, or that decoded to
  // another size than the chunk's, is damaged; any other chunk that does
  // not decode is a failed zlib or bzip2 stream, a library error.
  static constexpr BlockFaults faults{MSG_ZLIB_ERROR, RESULT_LIBRARY};
  // A chunk that cannot be read is found ahead of the writing loop; its
  // reason waits for the loop to reach it.

  // Where chunk i's stored bytes start: the file and the byte in it.
  std::pair<const Segment*, uint64_t> Place(uint32_t i) const {
    for (const Segment& s : layout->segments)
      if (i >= s.first && i - s.first < s.count) return {&s, s.chunkOffset + layout->StoredBetween(s.first, i)};
    return {&layout->segments[0], 0};
  }

  // A chunk whose work failed (SayIszChunkFailure). The reason goes first,
  // so that it stands beside anything the shared mapping may say of the
  // block.
  int32_t Failed(const BlockRecord& block) const {
    const auto i = static_cast<uint32_t>(block.number);
    const auto [segment, byte] = Place(i);
    JobReason reason;
    int32_t messageId = 0;
    SayIszChunkFailure(*layout, i, block.result.status, segment->name.c_str(), byte, reason, messageId);
    Refuse(0, reason.file.c_str(), reason.offset, "%s", reason.text);
    return BlockFailed(faults, block);
  }

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t&) const {
    const uint32_t kind = layout->Kind(i);
    // A zero chunk is left as a gap by the writing loop: a stored record
    // with no input keeps its place in the order.
    want.kind = kind == kZlibChunk ? CodecKind::Zlib : kind == kBzip2Chunk ? CodecKind::Bzip2 : CodecKind::Stored;
    want.inputLength = layout->Stored(i);
    want.outputSize = kind == kZeroChunk ? 0 : layout->Plain(i);
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    if (int32_t rc = ReadStored(static_cast<uint32_t>(block.number), block.input)) {
      return rc;
    }
    dataCrc = libdeflate_crc32(dataCrc, block.input.data(), block.input.size());
    if (layout->Kind(static_cast<uint32_t>(block.number)) == kBzip2Chunk) std::memcpy(block.input.data(), "BZh", 3);
    return RESULT_OK;
  }

  // Reads chunk next's stored bytes: from its file, and when it is the
  // file's last and continues, its tail from just before the next file's
  // first whole chunk. Then moves to the chunk after it.
  int32_t ReadStored(uint32_t next, std::span<uint8_t> to) {
    const Segment& s = layout->segments[segment];
    const bool last = next == s.first + s.count - 1;
    const uint32_t tail = last ? s.left : 0;
    const auto here = static_cast<uint32_t>(to.size()) - tail;
    char what[64];
    std::snprintf(what, sizeof what, "chunk %u of %u", next, layout->chunks);
    if (!ReadAt(s.file, position, to.data(), here))
      return ShortRead(s.name.c_str(), static_cast<int64_t>(s.size), what);
    position += here;
    if (!last) return RESULT_OK;
    if (segment + 1 == layout->segments.size()) return RESULT_OK;
    const Segment& following = layout->segments[++segment];
    position = following.chunkOffset;
    if (!ReadAt(following.file, position - tail, to.data() + here, tail))
      return ShortRead(following.name.c_str(), static_cast<int64_t>(following.size), what);
    return RESULT_OK;
  }
};

// Moves the output's position past a zero chunk; the file is grown to
// cover a gap at its end when the writing is done.
bool SkipZeros(FileHandle* output, uint32_t length) { return ChangeFilePosition(output, length, OFFSET_CURRENT); }

bool CoverTrailingGap(FileHandle* output) {
  const int64_t end = GetFilePosition(output);
  const int64_t size = GetFileSize(output);
  if (end < 0 || size < 0) return false;
  return end <= size || SetFileSize(output, end);
}

// The writing side: each chunk must give exactly its plain size, so the
// output is the header's image size, never more; a zero chunk is a gap. The
// image CRC is taken over the bytes as they go out.
struct ChunkWriter : ChunkReader {
  uint32_t imageCrc = 0;
  ZeroCrcs zeros;

  int32_t Emit(FileHandle* output, const BlockRecord& block, uint32_t j) {
    const uint32_t plain = layout->Plain(j);
    if (layout->Kind(j) == kZeroChunk) {
      if (!SkipZeros(output, plain)) return FileError();
      imageCrc = static_cast<uint32_t>(crc32_combine(imageCrc, zeros.Of(plain), plain));
      return RESULT_OK;
    }
    const std::span<const uint8_t> bytes = BlockBytes(block);
    // A stream that ends before its chunk does would leave the image short,
    // and every chunk after it out of place. (Checked here rather than by
    // the writing loop, which cannot count the zero chunks' bytes: their
    // records carry none.)
    if (bytes.size() != plain) {
      BlockRecord wrong = block;
      wrong.result.status = DecodeStatus::WrongSize;
      return Failed(wrong);
    }
    const auto length = static_cast<int32_t>(plain);
    if (WriteByReference(output, bytes.data(), length) != length) return FileError();
    imageCrc = libdeflate_crc32(imageCrc, bytes.data(), bytes.size());
    return RESULT_OK;
  }
};

bool HasKind(const IszLayout& layout, uint32_t kind) {
  for (uint32_t i = 0; i < layout.chunks; ++i)
    if (layout.Kind(i) == kind) return true;
  return false;
}

}  // namespace

int32_t SayIszChunkFailure(const IszLayout& layout, uint32_t i, DecodeStatus status, const char* file, uint64_t byte,
                           JobReason& reason, int32_t& messageId) {
  const char* what = "does not decode";
  switch (status) {
    case DecodeStatus::NoMemory: what = "could not be decoded: no memory for the decoder"; break;
    case DecodeStatus::TooLong: what = "holds more than its chunk's bytes"; break;
    case DecodeStatus::WrongSize: what = "decodes to another size than its chunk's"; break;
    case DecodeStatus::TooShort: what = "does not decode (the stream ends early)"; break;
    default:
      what = layout.Kind(i) == kBzip2Chunk ? "does not decode (the bzip2 stream is damaged)"
                                           : "does not inflate (the zlib stream is damaged)";
  }
  SayArchive(reason, RESULT_OK, ArchiveFault::IszChunk, file, static_cast<int64_t>(byte), i, layout.chunks,
             static_cast<unsigned long long>(byte), what);
  return BlockVerdict(ChunkReader::faults, status, messageId);
}

int32_t DescribeIsz(FileHandle* input, ImageFacts& facts) {
  IszLayout layout;
  if (int32_t rc = ReadIszLayout(input, JobState.inputName, layout)) {
    // A conversion says first that the image is encrypted, whatever else
    // the set lacks, and so does the description that fails.
    if (layout.header.encryption == 0) return rc;
    JobState.errorMessageId = MSG_ISZ_ENCRYPTED;
    ClearReason();  // what else the set lacks is not the reason
    return Refused(ArchiveFault::IszEncrypted, 16, static_cast<unsigned>(layout.header.encryption));
  }
  facts.version = "1";
  facts.isoSize = static_cast<int64_t>(layout.imageBytes);
  facts.blockSize = layout.chunkSize;
  facts.blocks = layout.chunks;
  facts.encrypted = layout.header.encryption != 0;
  std::string kinds;
  const char* names[] = {nullptr, "stored", "zlib", "bzip2"};
  for (uint32_t kind : {kZlibChunk, kBzip2Chunk, kStoredChunk}) {
    if (!HasKind(layout, kind)) continue;
    if (!kinds.empty()) kinds += ", ";
    kinds += names[kind];
  }
  facts.compression = kinds.empty() || kinds == "stored" ? "none" : kinds;
  for (size_t k = 1; k < layout.segments.size(); ++k) facts.files.push_back(layout.segments[k].name);
  return RESULT_OK;
}

int32_t OpenIszLayout(FileHandle* input, const char* name, IszLayout& layout) {
  const int32_t layoutResult = ReadIszLayout(input, name, layout);
  // Only the chunks are encrypted, with a key made from a password and a
  // mode no one has published. Said first, whatever else the set lacks.
  if (layout.header.encryption != 0) {
    JobState.errorMessageId = MSG_ISZ_ENCRYPTED;
    ClearReason();  // what else the set lacks is not the reason
    return Refused(ArchiveFault::IszEncrypted, 16, static_cast<unsigned>(layout.header.encryption));
  }
  if (layoutResult != RESULT_OK) return layoutResult;
  if (!Bzip2Available && HasKind(layout, kBzip2Chunk)) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  return RESULT_OK;
}

int32_t ConvertIsz(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  IszLayout layout;
  if (int32_t rc = OpenIszLayout(input, JobState.inputName, layout)) return rc;

  // Every chunk is decoded on its own, so which worker takes it does not
  // change a byte of the output.
  const uint32_t perBatch = std::max<uint32_t>(1, kBatchOutputBytes / layout.chunkSize);
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = std::max<uint64_t>(1, (uint64_t{layout.chunks} + perBatch - 1) / perBatch);
  config.blocksPerBatch = perBatch;
  config.inputPerBatch = uint64_t{perBatch} * MostStored(layout.chunkSize);
  config.outputPerBatch = uint64_t{perBatch} * layout.chunkSize;
  config.output = output;
  BlockPipeline pipeline;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;

  ChunkWriter reader;
  reader.layout = &layout;
  reader.ahead.count = layout.chunks;
  reader.position = layout.segments[0].chunkOffset;
  if (int32_t rc = WriteBlocksInOrder(window, output, pipeline, reader, layout.chunks)) {
    return rc;
  }
  if (!CoverTrailingGap(output) || !Flush(output)) return FileError();
  const uint32_t imageCrc = reader.imageCrc;
  // A CRC that does not match says the image is not the one the file was
  // made from, though every chunk decoded.
  const IszHeader& h = layout.header;
  if (h.hasDataCrc && reader.dataCrc != h.dataCrc) {
    JobState.errorMessageId = MSG_CHECKSUM_MISMATCH;
    return Refused(ArchiveFault::IszCrc, 60, "the chunks' stored bytes (at byte 60)", h.dataCrc, reader.dataCrc);
  }
  if (h.hasImageCrc && imageCrc != h.imageCrc) {
    JobState.errorMessageId = MSG_CHECKSUM_MISMATCH;
    return Refused(ArchiveFault::IszCrc, 48, "the image (at byte 48)", h.imageCrc, imageCrc);
  }
  return RESULT_OK;
}
