#include "support/isz_writer.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/endian.h"

namespace {

constexpr uint8_t kTableKey[4] = {0xB6, 0x8C, 0xA5, 0xDE};
constexpr uint32_t kSegmentEntry = 24;

Bytes Bzip2Of(const Bytes& data) {
  Bytes out(data.size() + data.size() / 100 + 700);
  auto length = static_cast<unsigned int>(out.size());
  const int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                          reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                          static_cast<unsigned int>(data.size()), 9, 0, 0);
  if (rc != BZ_OK) ADD_FAILURE() << "bzip2 refused the chunk";
  out.resize(length);
  return out;
}

uint32_t Crc(const Bytes& data) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
}

void Mask(uint8_t* table, size_t length) {
  for (size_t i = 0; i < length; ++i) table[i] ^= kTableKey[i % 4];
}

Bytes Header(const IszOptions& o, uint32_t sectors, uint32_t chunks, uint8_t segment) {
  Bytes h(o.headerSize, 0);
  std::memcpy(h.data(), "IsZ!", 4);
  h[4] = o.headerSize;
  h[5] = 1;
  PutLe32(h.data() + 6, o.serial);
  PutLe16(h.data() + 10, o.sectorSize);
  PutLe32(h.data() + 12, sectors);
  h[16] = o.encryption;
  PutLe64(h.data() + 17, o.segmentSize);
  const bool chunkFields = o.chunkTable || o.rawChunkFields;
  PutLe32(h.data() + 25, chunkFields ? chunks : 0);
  PutLe32(h.data() + 29, chunkFields ? o.chunkSize : 0);
  h[33] = o.pointerLength;
  h[34] = segment;
  return h;
}

}  // namespace

IszImage WriteIsz(const Bytes& image, const std::vector<IszKind>& kinds, const IszOptions& o) {
  IszImage isz;
  const uint32_t sectors = static_cast<uint32_t>(image.size() / o.sectorSize);
  const uint32_t chunks = static_cast<uint32_t>((image.size() + o.chunkSize - 1) / o.chunkSize);

  // Each chunk's stored bytes, laid end to end as one data stream.
  std::vector<Bytes> stored;
  std::vector<uint64_t> entries;
  const unsigned lengthBits = 8u * o.pointerLength - 2;
  for (uint32_t i = 0; i < chunks; ++i) {
    const size_t start = size_t{i} * o.chunkSize;
    const Bytes plain(image.begin() + static_cast<std::ptrdiff_t>(start),
                      image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), start + o.chunkSize)));
    const IszKind kind = o.chunkTable ? kinds[i % kinds.size()] : IszKind::Stored;
    Bytes bytes;
    uint64_t length = plain.size();
    switch (kind) {
      case IszKind::Zero: break;
      case IszKind::Stored: bytes = plain; break;
      case IszKind::Zlib: bytes = ZlibCompress(plain, 9); break;
      case IszKind::Bzip2:
        bytes = Bzip2Of(plain);
        std::memcpy(bytes.data(), o.bzip2Cover, 3);
        break;
    }
    if (const auto r = o.replace.find(i); r != o.replace.end() && kind != IszKind::Zero) bytes = r->second;
    if (kind != IszKind::Zero) length = bytes.size();
    entries.push_back(uint64_t{static_cast<uint8_t>(kind)} << lengthBits | length);
    isz.storedLengths.push_back(static_cast<uint32_t>(length));
    stored.push_back(std::move(bytes));
  }

  // The tables' place in the first file: the header, then the segment table
  // (when split) and the chunk table in the order asked, then a gap.
  const bool split = o.segmentSize != 0;
  const uint32_t chunkTableBytes = o.chunkTable ? chunks * o.pointerLength : 0;
  // Room for every entry the set may need and the end entry; the count is
  // known once the data is laid out, so the room is that of the largest set.
  const uint32_t segmentRoom = split ? 101 * kSegmentEntry : 0;
  uint32_t at = o.headerSize;
  if (split && o.segmentTableFirst) {
    isz.segmentTable = at;
    at += segmentRoom;
  }
  if (o.chunkTable) {
    isz.chunkTable = at;
    at += chunkTableBytes;
  }
  if (split && !o.segmentTableFirst) {
    isz.segmentTable = at;
    at += segmentRoom;
  }
  isz.dataOffset = at + o.dataGap;

  // Lays the data stream over the files. A chunk belongs to the file it
  // starts in; what does not fit there goes to the next file just after its
  // header, before that file's first whole chunk.
  struct Entry {
    uint64_t size;
    uint32_t count, first, chunkOffset, left;
  };
  std::vector<Entry> table;
  Bytes current(isz.dataOffset, 0);
  Entry entry{0, 0, 0, isz.dataOffset, 0};
  const uint64_t capacity = split ? o.segmentSize : UINT64_MAX;
  for (uint32_t i = 0; i < chunks; ++i) {
    if (current.size() >= capacity && !stored[i].empty()) {
      entry.size = current.size();
      table.push_back(entry);
      isz.files.push_back(std::move(current));
      current = Header(o, sectors, chunks, static_cast<uint8_t>(isz.files.size()));
      entry = {0, 0, i, static_cast<uint32_t>(current.size()), 0};
    }
    ++entry.count;
    const Bytes& bytes = stored[i];
    const size_t room = static_cast<size_t>(std::min<uint64_t>(capacity - current.size(), bytes.size()));
    current.insert(current.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(room));
    if (room < bytes.size()) {
      // The chunk continues in the next file.
      entry.left = static_cast<uint32_t>(bytes.size() - room);
      entry.size = current.size();
      table.push_back(entry);
      isz.files.push_back(std::move(current));
      current = Header(o, sectors, chunks, static_cast<uint8_t>(isz.files.size()));
      current.insert(current.end(), bytes.begin() + static_cast<std::ptrdiff_t>(room), bytes.end());
      entry = {0, 0, i + 1, static_cast<uint32_t>(current.size()), 0};
    }
  }
  // A last file may hold only the tail of the chunk before it.
  entry.size = current.size();
  table.push_back(entry);
  isz.files.push_back(std::move(current));

  Bytes& first = isz.files[0];
  const Bytes header = Header(o, sectors, chunks, 0);
  std::copy(header.begin(), header.end(), first.begin());
  PutLe32(first.data() + 35, isz.chunkTable);
  PutLe32(first.data() + 39, isz.segmentTable);
  PutLe32(first.data() + 43, isz.dataOffset);
  if (o.headerSize >= 64) {
    Bytes all;
    for (const Bytes& bytes : stored) Append(all, bytes);
    PutLe32(first.data() + 48, ~Crc(image));
    PutLe32(first.data() + 52, static_cast<uint32_t>(all.size()));
    PutLe32(first.data() + 60, ~Crc(all));
  }
  for (uint32_t i = 0; i < chunks && o.chunkTable; ++i) {
    uint8_t* e = first.data() + isz.chunkTable + size_t{i} * o.pointerLength;
    for (uint32_t b = 0; b < o.pointerLength; ++b) e[b] = static_cast<uint8_t>(entries[i] >> (8 * b));
  }
  if (o.chunkTable) Mask(first.data() + isz.chunkTable, chunkTableBytes);
  if (split) {
    uint8_t* t = first.data() + isz.segmentTable;
    for (size_t k = 0; k < table.size(); ++k) {
      uint8_t* e = t + k * kSegmentEntry;
      // The sizes of the later files are known only now.
      PutLe64(e, isz.files[k].size());
      PutLe32(e + 8, table[k].count);
      PutLe32(e + 12, table[k].first);
      PutLe32(e + 16, table[k].chunkOffset);
      PutLe32(e + 20, table[k].left);
      isz.tails.push_back(table[k].left);
    }
    Mask(t, segmentRoom);  // the end entry, all zero, is masked too
  }
  return isz;
}

IszOptions SplitInto(const Bytes& image, const std::vector<IszKind>& kinds, size_t files, IszOptions options) {
  options.segmentSize = uint64_t{1} << 40;  // split, in one file
  const uint64_t whole = WriteIsz(image, kinds, options).files[0].size();
  options.segmentSize = (whole + 64 * (files - 1)) / files + 1;
  return options;
}

void SetIszEntry(IszImage& isz, const IszOptions& o, uint32_t i, uint32_t kind, uint64_t length) {
  const unsigned lengthBits = 8u * o.pointerLength - 2;
  const uint64_t value = uint64_t{kind} << lengthBits | length;
  const size_t offset = size_t{i} * o.pointerLength;
  uint8_t* e = isz.files[0].data() + isz.chunkTable + offset;
  for (uint32_t b = 0; b < o.pointerLength; ++b)
    e[b] = static_cast<uint8_t>(value >> (8 * b)) ^ kTableKey[(offset + b) % 4];
}

void SetIszSegmentField(IszImage& isz, uint32_t k, uint32_t field, uint32_t value) {
  const size_t offset = size_t{k} * kSegmentEntry + 8 + 4 * field;
  uint8_t* e = isz.files[0].data() + isz.segmentTable + offset;
  for (uint32_t b = 0; b < 4; ++b) e[b] = static_cast<uint8_t>(value >> (8 * b)) ^ kTableKey[(offset + b) % 4];
}
