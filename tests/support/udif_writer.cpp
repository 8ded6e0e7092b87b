/*
 * Builds Apple disk images in memory, together with the bytes a reader should get from them.
 * Chunks are added to the data fork and listed as pending entries; closing a table turns these
 * into a block table resource, and the image is then put together from the fork, the property list
 * of all resources and the trailer. Entries still pending at that point do not reach the image, so
 * each table must be closed first. Sector numbers run on through the whole image, while entries
 * count from the start of their own table. The compressors and the Base64 coder are free functions
 * that keep no state.
 */
#include "support/udif_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>

#include "platform/endian.h"
#include "support/lzfse_encoder.h"

// Writes 12 bytes; the rest of the 128-byte value field is left as the caller's buffer has it,
// which is zero in both the table header and the trailer.
void PutChecksum(uint8_t* at, const UdifChecksum& checksum) {
  PutBe32(at, checksum.type);
  PutBe32(at + 4, checksum.bits);
  PutBe32(at + 8, checksum.value);
}

// Passing an earlier result as crc carries the sum on over the next piece, as if both pieces were
// one buffer.
static uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32_z(crc, data, length));
}

uint32_t UdifCrc32Of(const Bytes& data) { return Crc32(data.data(), data.size()); }

Bytes MishTable(const std::vector<UdifEntry>& entries, uint64_t firstSector, const UdifChecksum& checksum) {
  // End and comment entries cover no image sectors, so whatever count they give is kept out of the
  // total.
  uint64_t sectors = 0;
  for (const UdifEntry& e : entries)
    if (e.type != kUdifEnd && e.type != kUdifComment) sectors += e.sectors;
  Bytes t;
  AppendBe32(t, 0x6D697368);  // "mish"
  AppendBe32(t, 1);           // version
  AppendBe64(t, firstSector);
  AppendBe64(t, sectors);
  AppendBe64(t, 0);            // data offset
  AppendBe32(t, 0x208);        // buffers needed
  AppendBe32(t, 0);            // block descriptors
  t.resize(t.size() + 24, 0);  // reserved
  // The header is 64 bytes long here, which is kMishChecksum. The type, size and 128-byte value
  // bring it to 200, and the entry count to 204.
  t.resize(t.size() + 8 + 128, 0);
  PutChecksum(t.data() + kMishChecksum, checksum);
  AppendBe32(t, static_cast<uint32_t>(entries.size()));
  for (const UdifEntry& e : entries) {
    AppendBe32(t, e.type);
    AppendBe32(t, 0);  // comment
    AppendBe64(t, e.firstSector);
    AppendBe64(t, e.sectors);
    AppendBe64(t, e.offset);
    AppendBe64(t, e.length);
  }
  return t;
}

static Bytes Zeros(size_t n) { return Bytes(n, 0); }

void UdifWriter::Add(uint32_t type, const Bytes& content) {
  Bytes stored;
  switch (type) {
    case kUdifStored: stored = content; break;
    case kUdifZlib: stored = ZlibCompress(content, 9); break;
    case kUdifBzip2: stored = Bzip2Compress(content); break;
    case kUdifAdc: stored = AdcCompress(content); break;
    case kUdifLzfse: stored = EncodeLzfse(content, LzfseBlockKind::V2, 32 * 1024); break;
    case kUdifXz: stored = XzCompress(content); break;
    // An unknown type fails the test and returns before any member has changed.
    default: ADD_FAILURE() << "no encoder for chunk type " << type; return;
  }
  // Rounds up: 513 bytes would count as 2 sectors while expected grew by 513 bytes only, so
  // content should fill whole sectors to keep the two in step.
  uint64_t sectors = (content.size() + 511) / 512;
  AddRaw(type, sectors, stored);
  Append(expected, content);
}

void UdifWriter::AddZeros(uint32_t type, uint64_t sectors) {
  entries.push_back({type, sector - tableStart, sectors, dataFork.size(), 0});
  sector += sectors;
  // Noted before expected grows, so the offset is where the run begins.
  if (type == kUdifZero) ignored.emplace_back(expected.size(), sectors * 512);
  Append(expected, Zeros(sectors * 512));
}

void UdifWriter::AddRaw(uint32_t type, uint64_t sectors, const Bytes& stored) {
  // The fork's size is taken before the append, as that is where the chunk will start.
  entries.push_back({type, sector - tableStart, sectors, dataFork.size(), stored.size()});
  Append(dataFork, stored);
  sector += sectors;
}

void UdifWriter::EndTable(bool endEntry) {
  if (endEntry) entries.push_back({kUdifEnd, sector - tableStart, 0, dataFork.size(), 0});
  UdifChecksum checksum;
  // When nothing was gained the checksum keeps type 0, meaning none. A table of "ignore" runs
  // alone did gain bytes, so it carries a CRC-32 with value 0.
  if (expected.size() > tableExpected) {
    uint32_t crc = 0;
    size_t at = tableExpected;
    // Sums the pieces between the runs, which are in ascending order because they were noted as
    // expected grew. With 512 bytes stored, 1024 ignored and 512 stored, the CRC covers bytes 0 to
    // 511 and 1536 to 2047. The last piece is added after the loop.
    for (const auto& [offset, length] : ignored) {
      crc = Crc32(expected.data() + at, offset - at, crc);
      at = offset + length;
    }
    checksum = UdifCrc(Crc32(expected.data() + at, expected.size() - at, crc));
  }
  resources.push_back(MishTable(entries, tableStart, checksum));
  entries.clear();
  ignored.clear();
  // The next table counts its sectors, and its share of expected, from here.
  tableStart = sector;
  tableExpected = expected.size();
}

// Call this between tables: pending entries are not closed by it, yet the table start they were
// counted from moves on.
void UdifWriter::AddTable(const std::vector<UdifEntry>& table) {
  resources.push_back(MishTable(table, tableStart));
  for (const UdifEntry& e : table)
    if (e.type != kUdifEnd && e.type != kUdifComment) sector = std::max(sector, tableStart + e.firstSector + e.sectors);
  tableStart = sector;
  tableExpected = expected.size();
}

// The name goes into the XML as it is, so it must hold no markup characters.
static void AppendResource(std::string& xml, const Bytes& data, int id, const std::string& name) {
  xml += "\t\t\t<dict>\n";
  xml += "\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n";
  xml += "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + name + "</string>\n";
  xml += "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n";
  xml += Base64Lines(data, "\t\t\t\t");
  xml += "\t\t\t\t</data>\n";
  xml += "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(id) + "</string>\n";
  xml += "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + name + "</string>\n";
  xml += "\t\t\t</dict>\n";
}

std::string UdifWriter::PropertyList(const std::vector<Bytes>& other) const {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "\t<key>resource-fork</key>\n\t<dict>\n"
      "\t\t<key>blkx</key>\n\t\t<array>\n";
  // IDs start at -1 and names at 0: three tables get the IDs -1, 0 and 1.
  for (size_t i = 0; i < resources.size(); ++i)
    AppendResource(xml, resources[i], static_cast<int>(i) - 1, "disk image (Apple_HFS : " + std::to_string(i) + ")");
  xml += "\t\t</array>\n";
  if (!other.empty()) {
    xml += "\t\t<key>plst</key>\n\t\t<array>\n";
    for (size_t i = 0; i < other.size(); ++i) AppendResource(xml, other[i], static_cast<int>(i), "");
    xml += "\t\t</array>\n";
  }
  xml += "\t</dict>\n</dict>\n</plist>\n";
  return xml;
}

Bytes UdifWriter::Image(const std::vector<Bytes>& other, bool trailer) const {
  // The master checksum: the CRC-32 of the tables' CRC-32s, as stored.
  Bytes values;
  // Tables without a check value are skipped. Two tables with one give 8 bytes to sum, each value
  // in its stored big-endian order; none at all gives a master value of 0.
  for (const Bytes& table : resources)
    if (Be32(table.data() + kMishChecksum) == kUdifCrc32)
      values.insert(values.end(), table.begin() + kMishChecksum + 8, table.begin() + kMishChecksum + 12);
  return AssembleUdif(dataFork, PropertyList(other), trailer, sector, UdifCrc(Crc32(values.data(), values.size())));
}

Bytes UdifTrailer(uint64_t dataForkLength, uint64_t xmlOffset, uint64_t xmlLength, uint64_t sectors,
                  const UdifChecksum& dataFork, const UdifChecksum& master) {
  // Fields not set below stay zero. Each checksum takes 8 + 128 bytes, so the one at 80 ends at
  // 216, where the list's offset goes, and the one at 352 ends at 488.
  Bytes k(512, 0);
  PutBe32(k.data(), 0x6B6F6C79);  // "koly"
  PutBe32(k.data() + 4, 4);       // version
  PutBe32(k.data() + 8, 512);     // header size
  PutBe32(k.data() + 12, 1);      // flags: flattened
  PutBe64(k.data() + 32, dataForkLength);
  PutBe32(k.data() + 56, 1);  // segment number
  PutBe32(k.data() + 60, 1);  // segment count
  PutChecksum(k.data() + kKolyDataForkChecksum, dataFork);
  PutBe64(k.data() + 216, xmlOffset);
  PutBe64(k.data() + 224, xmlLength);
  PutChecksum(k.data() + kKolyMasterChecksum, master);
  PutBe32(k.data() + 488, 1);  // image variant: device image
  PutBe64(k.data() + 492, sectors);
  return k;
}

Bytes AssembleUdif(const Bytes& dataFork, const std::string& xml, bool trailer, uint64_t sectors,
                   const UdifChecksum& master) {
  // A fork of 1000 bytes and a list of 3000 put the list at 1000 and the trailer at 4000. Without
  // a trailer, sectors and master have no effect.
  Bytes image = dataFork;
  image.insert(image.end(), xml.begin(), xml.end());
  if (trailer)
    Append(image, UdifTrailer(dataFork.size(), dataFork.size(), xml.size(), sectors,
                              UdifCrc(Crc32(dataFork.data(), dataFork.size())), master));
  return image;
}

std::string Base64(const Bytes& data) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // Missing bytes of the last group count as zero bits and show as '=': the single byte 0x4D
    // gives "TQ==".
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= data[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < data.size() ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < data.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string Base64Lines(const Bytes& data, const std::string& indent) {
  std::string text = Base64(data), out;
  // 68 characters are 17 whole groups, or 51 bytes, so no group is split across lines. Empty data
  // gives no line.
  for (size_t i = 0; i < text.size(); i += 68) out += indent + text.substr(i, 68) + "\n";
  return out;
}

Bytes Bzip2Compress(const Bytes& data) {
  // libbz2 asks for room of 1% over the input plus 600 bytes. length goes in as that capacity and
  // comes back as the size written.
  unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(length);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                    const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(length);
  return out;
}

Bytes XzCompress(const Bytes& data, uint32_t preset) {
  Bytes out(lzma_stream_buffer_bound(data.size()));
  // The encoder writes from this position on and moves it to the end of the stream, so it must
  // start at 0.
  size_t length = 0;
  const lzma_ret rc = lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(),
                                              &length, out.size());
  EXPECT_EQ(rc, LZMA_OK);
  out.resize(length);
  return out;
}

// Looks at each position for one earlier match, and gathers what has none into literal runs. The
// hash only proposes a candidate; the bytes are compared, so a collision costs a match but never
// the right output.
Bytes AdcCompress(const Bytes& data) {
  Bytes out;
  std::vector<int64_t> last(1 << 16, -1);
  size_t literalStart = 0;
  // Writes the pending literals up to end in runs of at most 128. 300 bytes become runs of 128,
  // 128 and 44, with control bytes 0xFF, 0xFF and 0xAB.
  auto flushLiterals = [&](size_t end) {
    while (literalStart < end) {
      size_t k = std::min<size_t>(end - literalStart, 128);
      out.push_back(static_cast<uint8_t>(0x80 | (k - 1)));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(literalStart),
                 data.begin() + static_cast<std::ptrdiff_t>(literalStart + k));
      literalStart += k;
    }
  };
  size_t i = 0;
  while (i < data.size()) {
    size_t length = 0, distance = 0;
    if (i + 3 <= data.size()) {
      uint32_t h = (data[i] * 251u + data[i + 1] * 61u + data[i + 2]) & 0xFFFF;
      int64_t candidate = last[h];
      last[h] = static_cast<int64_t>(i);
      // distance - 1 must fit in the 16 bits of the longer copy code.
      if (candidate >= 0 && i - static_cast<size_t>(candidate) <= 65536) {
        // The match may run past i into the bytes it is itself producing: a run of equal bytes is
        // copied at distance 1.
        size_t c = static_cast<size_t>(candidate);
        while (length < 67 && i + length < data.size() && data[c + length] == data[i + length]) ++length;
        distance = i - c;
      }
    }
    // Short form: 4 bits of length - 3 and 10 bits of distance - 1. Length 5 at distance 300 gives
    // 0x09 0x2B.
    if (length >= 3 && length <= 18 && distance <= 1024) {
      flushLiterals(i);
      uint32_t d = static_cast<uint32_t>(distance - 1);
      out.push_back(static_cast<uint8_t>((length - 3) << 2 | d >> 8));
      out.push_back(static_cast<uint8_t>(d));
    } else if (length >= 4) {
      // Long form: 6 bits of length - 4, hence the limit of 67 above. Length 20 at distance 300
      // gives 0x50 0x01 0x2B. A match of 3 beyond distance 1024 fits neither form and stays
      // literal.
      flushLiterals(i);
      uint32_t d = static_cast<uint32_t>(distance - 1);
      out.push_back(static_cast<uint8_t>(0x40 | (length - 4)));
      out.push_back(static_cast<uint8_t>(d >> 8));
      out.push_back(static_cast<uint8_t>(d));
    } else {
      // literalStart stays behind, so this byte joins the pending run.
      ++i;
      continue;
    }
    // Positions inside the match are not entered in the table, so later matches cannot start from
    // them.
    i += length;
    literalStart = i;
  }
  // Literals after the last match are still pending here.
  flushLiterals(data.size());
  return out;
}
