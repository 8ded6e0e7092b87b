/*
 * Builds UIF and DAA images in memory from plain descriptions. The FromIso functions cut an ISO
 * into blocks or chunks and compress them, and the Encode functions lay the result out as a file,
 * working out offsets, lengths and counts on the way. An optional field that is set replaces the
 * computed value just as it is written, so a test can falsify one number while the others stay
 * consistent. A finished DAA stream can then be cut into volumes and written to disk.
 */
#include "support/archive_encoders.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/endian.h"

// ---- UIF ----

static uint64_t FirstDataOffset(const UifImage& image) { return image.lead.size(); }

Bytes UifEntries(const UifImage& image) {
  Bytes entries;
  uint64_t offset = FirstDataOffset(image);
  for (const UifBlock& block : image.blocks) {
    AppendLe64(entries, block.dataOffset.value_or(offset));
    AppendLe32(entries, block.storedSize.value_or(static_cast<uint32_t>(block.stored.size())));
    AppendLe32(entries, block.firstSector);
    AppendLe32(entries, block.sectorSpan);
    AppendLe32(entries, block.type);
    // Advances by the bytes really stored, even where an entry's offset or length is overridden,
    // so later entries stay right. With a 40-byte lead and blocks of 100 and 50 bytes, the offsets
    // are 40 and 140.
    offset += block.stored.size();
  }
  return entries;
}

Bytes EncodeUif(const UifImage& image) {
  Bytes file = image.lead;
  for (const UifBlock& block : image.blocks) Append(file, block.stored);

  // Taken before the table header is appended, since the trailer must point at that header and not
  // at the packed entries 16 bytes after it.
  const uint64_t tableOffset = file.size();
  Bytes packed = image.packedTable.value_or(ZlibCompress(UifEntries(image)));
  file.insert(file.end(), image.tableMagic, image.tableMagic + 4);
  AppendLe32(file, image.packedSize.value_or(static_cast<uint32_t>(packed.size())));
  AppendLe32(file, 0x00010000);  // not interpreted
  AppendLe32(file, image.entryCount.value_or(static_cast<uint32_t>(image.blocks.size())));
  Append(file, packed);

  Bytes trailer(64, 0);
  std::memcpy(trailer.data(), image.trailerMagic, 4);
  PutLe32(trailer.data() + 4, 64);          // not interpreted
  PutLe32(trailer.data() + 8, 0x12345678);  // not interpreted
  PutLe32(trailer.data() + 20, image.sectorBytes);
  PutLe32(trailer.data() + 24, 0xFFFFFFFF);  // not interpreted
  PutLe64(trailer.data() + 28, tableOffset);
  std::fill(trailer.begin() + 36, trailer.end(), 0xA7);
  Append(file, trailer);
  return file;
}

UifImage UifFromIso(const Bytes& iso, uint32_t sectorsPerBlock) {
  UifImage image;
  // sectorsPerBlock must be at least 1; with 0 the loop below would not advance.
  const size_t blockBytes = size_t{2048} * sectorsPerBlock;
  for (size_t at = 0; at < iso.size(); at += blockBytes) {
    Bytes data(iso.begin() + static_cast<ptrdiff_t>(at),
               iso.begin() + static_cast<ptrdiff_t>(std::min(iso.size(), at + blockBytes)));
    const uint32_t first = static_cast<uint32_t>(at / 2048);
    // Rounds up, so a last block of 2049 bytes spans 2 sectors.
    const uint32_t span = static_cast<uint32_t>((data.size() + 2047) / 2048);
    UifBlock block{5, {}, first, span, {}, {}};
    // Tested first, so an all-zero block keeps its stored data empty and takes no room in the
    // file.
    if (std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
      block.type = 3;
    } else {
      Bytes packed = ZlibCompress(data);
      if (packed.size() < data.size()) {
        block.stored = packed;
      } else {
        block.type = 1;
        block.stored = data;
      }
    }
    image.blocks.push_back(block);
  }
  // Entries keep their firstSector, but EncodeUif stores data in list order, so the end of the ISO
  // comes first in the file.
  std::reverse(image.blocks.begin(), image.blocks.end());
  return image;
}

// ---- DAA ----

Bytes DaaDescriptor(uint32_t type, uint32_t length, uint8_t fill) {
  Bytes d;
  AppendLe32(d, type);
  AppendLe32(d, length);
  // A length below 8 is written as given but still yields the 8 header bytes, which makes a
  // descriptor with a false length possible.
  if (length > 8) d.resize(length, fill);
  return d;
}

Bytes DaaTableEntry(uint32_t length) {
  // Holds 24 bits, and higher ones are lost: 0x012345 becomes 01 45 23.
  return Bytes{static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
}

Bytes EncodeDaa(const DaaImage& image) {
  Bytes descriptors;
  for (const Bytes& d : image.descriptors) Append(descriptors, d);
  // A copy, so the CRCs do not alter the caller's image. They are added before the table is built,
  // because an entry's length includes these 4 bytes.
  std::vector<Bytes> chunks = image.chunks;
  if (image.trailers) {
    for (Bytes& chunk : chunks) {
      const uint32_t crc = static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size())));
      AppendLe32(chunk, crc);
    }
  }
  Bytes table;
  for (size_t i = 0; i < chunks.size(); ++i) {
    uint32_t length = i < image.chunkLengths.size() ? image.chunkLengths[i] : static_cast<uint32_t>(chunks[i].size());
    Append(table, DaaTableEntry(length));
  }
  table.resize(table.size() + image.extraTableBytes, 0x99);
  // Replaces the extra bytes as well. It must come before the offsets, as dataOffset depends on
  // the table's final size.
  if (image.table) table = *image.table;

  const uint32_t tableOffset = image.chunkTableOffset.value_or(static_cast<uint32_t>(76 + descriptors.size()));
  // Changes the header field only; the chunks still follow the table directly. Descriptors of 24
  // and 40 bytes put the table at 140, and three chunks put the data at 149.
  const uint32_t dataOffset = image.chunkDataOffset.value_or(tableOffset + static_cast<uint32_t>(table.size()));

  Bytes stream(76, 0);
  std::memcpy(stream.data(), image.magic, 4);
  std::memcpy(stream.data() + 4, "Vellumix tst", 12);  // not interpreted
  PutLe32(stream.data() + 16, tableOffset);
  PutLe32(stream.data() + 20, image.version);
  PutLe32(stream.data() + 24, dataOffset);
  PutLe32(stream.data() + 28, image.layout);
  PutLe32(stream.data() + 32, 0);
  PutLe32(stream.data() + 36, image.chunkSize);
  PutLe64(stream.data() + 40, image.isoSize.value_or(uint64_t{image.chunkSize} * image.chunks.size()));
  std::fill(stream.begin() + 56, stream.begin() + 72, 0x3C);
  PutLe32(stream.data() + 72, 0xC0DEC0DE);  // header checksum, not verified
  Append(stream, descriptors);
  // An overridden table offset pads or overlaps the descriptor area.
  stream.resize(std::max<size_t>(tableOffset, 76), 0x77);
  Append(stream, table);
  for (const Bytes& chunk : chunks) Append(stream, chunk);
  // Filled in last, when the size of the whole stream is known.
  PutLe64(stream.data() + 48, image.fileSize.value_or(stream.size()));
  return stream;
}

DaaImage DaaFromIso(const Bytes& iso, uint32_t chunkSize, int level) {
  DaaImage image;
  image.chunkSize = chunkSize;
  // Set explicitly, as the default would count a short last chunk as full.
  image.isoSize = iso.size();
  for (size_t at = 0; at < iso.size(); at += chunkSize) {
    Bytes chunk(iso.begin() + static_cast<ptrdiff_t>(at),
                iso.begin() + static_cast<ptrdiff_t>(std::min(iso.size(), at + chunkSize)));
    image.chunks.push_back(RawDeflate(chunk, level));
  }
  return image;
}

Bytes DaaVolume(const Bytes& data, uint32_t gap, uint8_t magicEnd) {
  Bytes v(80, 0x11);
  std::memcpy(v.data(), "DAA VOL", 7);
  v[7] = magicEnd;
  PutLe32(v.data() + 16, 80 + gap);
  v.resize(80 + gap, 0xEE);
  Append(v, data);
  return v;
}

std::vector<Bytes> SplitDaa(const Bytes& image, const std::vector<size_t>& cuts, uint32_t gap) {
  std::vector<Bytes> files;
  size_t start = 0;
  // Cuts must ascend and lie within the image. N cuts give N + 1 files, and each file after the
  // first gains a header of 80 + gap bytes.
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : image.size();
    Bytes piece(image.begin() + static_cast<ptrdiff_t>(start), image.begin() + static_cast<ptrdiff_t>(end));
    files.push_back(i == 0 ? piece : DaaVolume(piece, gap));
    start = end;
  }
  return files;
}

void WriteVolumes(const std::vector<std::string>& names, const std::vector<Bytes>& files) {
  for (size_t i = 0; i < files.size() && i < names.size(); ++i) WriteFile(names[i], files[i]);
}

Bytes MixedIso(uint32_t sectors, uint32_t seed) {
  Bytes iso;
  iso.reserve(size_t{sectors} * 2048);
  for (uint32_t s = 0; s < sectors; ++s) {
    Bytes sector;
    // The kind changes after three sectors, so 12 sectors contain all four kinds whatever the
    // seed.
    switch ((s / 3 + seed) % 4) {
      case 0: sector = TextBytes(2048, seed + s); break;
      case 1: sector = RandomBytes(2048, seed + s); break;
      case 2: sector = Bytes(2048, 0); break;
      default: sector = SectorPayload(s); break;
    }
    Append(iso, sector);
  }
  return iso;
}

std::vector<Bytes> DaaInTwoVolumes() {
  DaaImage image = DaaFromIso(MixedIso(12, 4), 8192);
  image.descriptors = {DaaDescriptor(1, 24), DaaDescriptor(2, 40)};
  // Encoded once to learn the length and again with the first volume's size. The cut stays valid
  // because fileSize fills a fixed 8-byte field and does not change the length.
  const size_t cut = EncodeDaa(image).size() - 5000;
  image.fileSize = cut;  // the first volume's size, in its header
  return SplitDaa(EncodeDaa(image), {cut});
}
