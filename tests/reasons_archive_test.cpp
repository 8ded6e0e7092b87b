// The archive family's reasons (DAA, GBI, UIF, ISZ): each row damages one
// thing in a small image of the tests' own writers and converts it through
// the engine. The job's reason must name the file at fault, the place (the
// byte, and the volume, segment, chunk or block number) and the rule, while
// the result code and message stay what they were. Where the description
// meets the same fault, it gives the same reason.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "platform/endian.h"
#include "support/archive_encoders.h"
#include "support/daa110_writer.h"
#include "support/isz_writer.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

// What a row lays down: the files, and what the reason must say.
struct Fixture {
  std::string input;
  std::string file;     // the file the reason names; empty: the input
  // A row that gives -1 is still checked: the reason must then carry -1, as when the file at fault
  // is not there and has no byte to name.
  int64_t offset = -2;  // the byte it names; -2: not checked
  // Compared for every row, so a row that leaves it at -1 demands that the job records no chunk,
  // even where the reason's text names one.
  int64_t chunk = -1;   // JobState.errorChunk afterwards
};

// One damaged image and what must come of it. Check runs lay in an emptied scratch folder, then
// holds the conversion, and for some rows the description, to the other fields.
struct Row {
  const char* what;
  // Writes the files and returns the expected place together, so that offsets can be worked out
  // from the very image that was laid.
  std::function<Fixture()> lay;
  int32_t code;
  int32_t message;
  std::vector<std::string> phrases;  // each must be in the reason's text
  // False does not mean that the description succeeds; Check then leaves its result unexamined.
  bool described;                    // the description fails with the same reason
};

// Pairs names and files by index. An empty name leaves its file out, and files must be at least as
// long as names, since the loop runs over names alone.
void Lay(const std::vector<std::string>& names, const std::vector<Bytes>& files) {
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty()) WriteFile(names[i], files[i]);
}

// ---- DAA 0x100 ----

// 80 KiB in five chunks of 16 KiB, no descriptors: the table at 76, the
// chunks from 91 on, each followed by its CRC-32.
DaaImage Daa100() { return DaaFromIso(MixedIso(40, 3), 16384); }

// Byte at which chunk k starts in an unsplit file without descriptors: 76 header bytes, 3 table
// bytes per chunk, then every earlier chunk with its 4-byte trailer. For five chunks and k = 0
// that is 76 + 15 = 91. Only sizes count, so a byte changed in place moves nothing.
uint64_t Daa100ChunkStart(const DaaImage& image, size_t k) {
  uint64_t at = 76 + 3 * image.chunks.size();
  for (size_t i = 0; i < k; ++i) at += image.chunks[i].size() + 4;
  return at;
}

std::vector<Row> DaaRows() {
  return {
      {"a file shorter than its header",
       [] {
         const Bytes stream = EncodeDaa(Daa100());
         WriteFile("disc.daa", Bytes(stream.begin(), stream.begin() + 50));
         // The byte named is the length of the cut file, the first position where nothing can be
         // read.
         return Fixture{"disc.daa", "", 50};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"ends at byte 50", "80-byte header"},
       true},
      {"a missing second volume",
       [] {
         const Bytes stream = EncodeDaa(Daa100());
         // Dropping the last 10 bytes leaves the table listing more than the file holds, the same
         // sight as the first volume of a set.
         WriteFile("disc.daa", Bytes(stream.begin(), stream.end() - 10));
         return Fixture{"disc.daa", "disc.d00", -1};
       },
       // Only its size marks it split: it may as well be cut short.
       ERROR_OBJECT_NOT_FOUND,
       0,
       {"volume 2 of disc.daa", "holds ", "cut short, or the first of a split set"},
       false},
      {"a second volume without its header",
       [] {
         const Bytes stream = EncodeDaa(Daa100());
         // The two halves together still hold the whole stream, so the only thing wrong is the
         // head of the second file, and the reason must point to byte 0 there rather than into
         // disc.daa.
         const size_t cut = stream.size() / 2;
         Lay({"disc.daa", "disc.d00"},
             {Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut)),
              DaaVolume(Bytes(stream.begin() + static_cast<ptrdiff_t>(cut), stream.end()), 0, 'X')});
         return Fixture{"disc.daa", "disc.d00", 0};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"volume 2 of disc.daa", "\"DAA VOL\""},
       false},
      {"a version not read",
       [] {
         DaaImage image = Daa100();
         image.version = 0x120;
         WriteFile("disc.daa", EncodeDaa(image));
         return Fixture{"disc.daa", "", 20};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_DAA_VERSION,
       {"version 0x120", "byte 20"},
       true},
      {"a descriptor shorter than its head",
       [] {
         DaaImage image = Daa100();
         // The second descriptor is built by hand: the little-endian words 2 and 4, then four zero
         // bytes. A length of 4 does not even cover those two words. It starts at 76 + 24 = 100,
         // right after the first one.
         image.descriptors = {DaaDescriptor(2, 24), Bytes{2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}};
         WriteFile("disc.daa", EncodeDaa(image));
         return Fixture{"disc.daa", "", 100};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"descriptor at byte 100", "length as 4"},
       true},
      {"a table that lists more than the file holds",
       [] {
         DaaImage image = Daa100();
         // The first entry is true (the chunk and its trailer); the second is the largest length
         // that 3 bytes can hold, far more than this small file has. The byte expected, 91, is 76
         // + 5 * 3, where the table ends.
         image.chunkLengths = {static_cast<uint32_t>(image.chunks[0].size() + 4), 0xFFFFFF};
         WriteFile("disc.daa", EncodeDaa(image));
         return Fixture{"disc.daa", "", 91};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"chunk table lists", "after the table"},
       false},
      {"an ISO size that does not end in the last chunk",
       [] {
         DaaImage image = Daa100();
         // Five chunks of 16384 bytes end at 81920, so 81921 would need a sixth. The reason points
         // to the header's size field at byte 40, not to a chunk.
         image.isoSize = 5 * 16384 + 1;
         WriteFile("disc.daa", EncodeDaa(image));
         return Fixture{"disc.daa", "", 40};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"ISO size 81921", "last of the 5 chunks"},
       false},
      {"a chunk that does not inflate",
       [] {
         DaaImage image = Daa100();
         image.chunks[3][0] = 0xFF;  // the reserved block type
         WriteFile("disc.daa", EncodeDaa(image));
         return Fixture{"disc.daa", "", static_cast<int64_t>(Daa100ChunkStart(image, 3)), 3};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"chunk 3 of 5 at byte", "does not inflate"},
       false},
      {"a chunk whose trailer does not match",
       [] {
         const DaaImage image = Daa100();
         Bytes file = EncodeDaa(image);
         // Flips a bit in the first trailer byte, which lies right behind the chunk's compressed
         // bytes. The file is already encoded, so nothing recomputes the CRC. The reason still
         // names the start of the chunk, not the trailer.
         file[Daa100ChunkStart(image, 1) + image.chunks[1].size()] ^= 0x01;
         WriteFile("disc.daa", file);
         return Fixture{"disc.daa", "", static_cast<int64_t>(Daa100ChunkStart(image, 1)), 1};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_CHECKSUM_MISMATCH,
       {"chunk 1: CRC-32", "does not match"},
       false},
      {"a chunk that does not inflate, in the second volume",
       [] {
         DaaImage image = Daa100();
         image.chunks[4][0] = 0xFF;
         const Bytes stream = EncodeDaa(image);
         const uint64_t start = Daa100ChunkStart(image, 4);
         // Cutting 100 bytes ahead of chunk 4 puts its start 100 bytes into the second volume's
         // data. With the 80-byte volume header and the 7 extra bytes given to SplitDaa, that is
         // byte 80 + 7 + 100 = 187 of disc.d00. The reason must count within that file and not
         // along the joined stream.
         const size_t cut = static_cast<size_t>(start) - 100;
         Lay({"disc.daa", "disc.d00"}, SplitDaa(stream, {cut}, 7));
         return Fixture{"disc.daa", "disc.d00", static_cast<int64_t>(80 + 7 + 100), 4};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"chunk 4 of 5 at byte 187", "does not inflate"},
       false},
  };
}

// ---- DAA 0x110 and GBI ----

// A set of volumeData chunk bytes per file, the names in the ".d00" style.
std::vector<std::string> VolumeNames(const std::string& stem, const char* first, char letter, size_t n) {
  // The first volume has a name of its own and the numbering starts at 00 with the second: for
  // "disc", ".daa", 'd' and n = 3 the names are disc.daa, disc.d00 and disc.d01.
  std::vector<std::string> names{stem + first};
  for (size_t i = 1; i < n; ++i) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%c%02zu", letter, i - 1);
    names.push_back(stem + suffix);
  }
  return names;
}

std::vector<Row> Daa110Rows() {
  using C = Daa110Coding;
  return {
      {"a 0x110 chunk whose bytes were changed",
       [] {
         Daa110Options o;
         o.codings = {C::Lzma, C::Deflate};
         Daa110Written w = WriteDaa110(MixedIso(90, 11), o);
         // The writer gives chunk starts relative to the chunk data, so the data's own offset has
         // to be added for a byte of the file.
         const uint64_t start = w.dataOffset + w.chunkStarts[2];
         // Changed after the writer has set the trailer, so the stored CRC-32 is that of the old
         // bytes. The row expects the checksum message, not one from the decoder.
         w.files[0][start + 10] ^= 0x40;
         WriteFile("disc.daa", w.files[0]);
         return Fixture{"disc.daa", "", static_cast<int64_t>(start), 2};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_CHECKSUM_MISMATCH,
       {"chunk 2: CRC-32", "does not match"},
       false},
      {"a 0x110 chunk whose bytes were changed, in a later volume",
       [] {
         Daa110Options o;
         o.codings = {C::Stored, C::Deflate};
         o.volumeData = 40000;
         Daa110Written w = WriteDaa110(MixedIso(90, 11), o);
         const std::vector<std::string> names = VolumeNames("disc", ".daa", 'd', w.files.size());
         // The last chunk is taken because it lies furthest along the set. Its start counts
         // through the chunk data of all volumes joined, without their headers.
         const uint64_t start = w.chunkStarts.back();
         const size_t v = static_cast<size_t>(start / o.volumeData);
         // In volume 0 the row would only repeat the one before it.
         EXPECT_GE(v, 1u);
         // Each volume says at byte 16 where its chunk data begins; the low 24 bits are the offset
         // used here.
         const uint64_t dataStart = Le32(w.files[v].data() + 16) & 0xFFFFFF;
         // The quotient by volumeData picks the volume and the remainder the place in its data: a
         // start of 90000 with 40000 bytes per volume would give volume index 2 and 10000 bytes
         // past dataStart.
         const uint64_t byte = dataStart + start % o.volumeData;
         w.files[v][byte] ^= 0x40;
         Lay(names, w.files);
         return Fixture{"disc.daa", names[v], static_cast<int64_t>(byte), static_cast<int64_t>(w.chunkCount - 1)};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_CHECKSUM_MISMATCH,
       {"CRC-32", "does not match"},
       false},
      {"a 0x110 table entry that does not fit its chunk",
       [] {
         Daa110Options o;
         o.codings = {C::Deflate};
         o.valueOverrides = {{3, 32763}};  // a stored chunk's length, one trailer short
         WriteFile("disc.daa", WriteDaa110(MixedIso(90, 11), o).files[0]);
         return Fixture{"disc.daa", "", -2};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"chunk 3 of 6 in the table", "stored chunk"},
       true},
      {"a GBI set without its second volume",
       [] {
         Daa110Options o;
         o.gbi = true;
         o.codings = {C::Deflate};
         // Small enough to spread the image over more than one file; only the first is then
         // written.
         o.volumeData = 40000;
         const Daa110Written w = WriteDaa110(MixedIso(90, 11), o);
         WriteFile("disc.gbi", w.files[0]);
         return Fixture{"disc.gbi", "disc.g00", -1};
       },
       ERROR_OBJECT_NOT_FOUND,
       MSG_GBI_VOLUME_MISSING,
       {"volume 2 of disc.gbi"},
       false},
  };
}

// ---- ISZ ----

// Eight chunks of 8 KiB: zlib, stored, zero, zlib in turn.
const std::vector<IszKind> kIszKinds{IszKind::Zlib, IszKind::Stored, IszKind::Zero, IszKind::Zlib};

// The bytes must suit the kinds, as the same list goes to WriteIsz: chunks 2 and 6 are all zero,
// chunks 1 and 5 random bytes, the rest text that compresses. The seeds depend on i, so no two
// text or random chunks are built from the same seed.
Bytes IszData() {
  Bytes image;
  for (uint32_t i = 0; i < 8; ++i) {
    switch (kIszKinds[i % 4]) {
      case IszKind::Zero: image.resize(image.size() + 8192, 0); break;
      case IszKind::Stored: Append(image, RandomBytes(8192, i + 1)); break;
      default: Append(image, TextBytes(8192, i + 7)); break;
    }
  }
  return image;
}

// Writes the set, leaving out segment skip if one is given. The default matches no index, so every
// segment is written; the first file is written whatever skip is.
void LayIsz(const IszImage& isz, size_t skip = SIZE_MAX) {
  WriteFile("disc.isz", isz.files[0]);
  for (size_t k = 1; k < isz.files.size(); ++k) {
    char name[32];
    // Segments are numbered from 01 here, so files[1] is disc.i01, where the second DAA volume
    // would be disc.d00.
    std::snprintf(name, sizeof name, "disc.i%02zu", k);
    if (k != skip) WriteFile(name, isz.files[k]);
  }
}

std::vector<Row> IszRows() {
  return {
      {"a file shorter than its header",
       [] {
         const IszImage isz = WriteIsz(IszData(), kIszKinds);
         WriteFile("disc.isz", Bytes(isz.files[0].begin(), isz.files[0].begin() + 30));
         return Fixture{"disc.isz", "", 30};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"ends at byte 30", "48-byte header"},
       true},
      {"a missing segment",
       [] {
         const Bytes image = IszData();
         const IszImage isz = WriteIsz(image, kIszKinds, SplitInto(image, kIszKinds, 3));
         // With three files or more the missing one is in the middle: disc.i02 is still there, and
         // the reason must name the gap.
         EXPECT_GE(isz.files.size(), 3u);
         LayIsz(isz, 1);
         return Fixture{"disc.isz", "disc.i01", -1};
       },
       ERROR_OBJECT_NOT_FOUND,
       0,
       {"segment 1 of disc.isz"},
       true},
      {"a segment of another set",
       [] {
         const Bytes image = IszData();
         IszImage isz = WriteIsz(image, kIszKinds, SplitInto(image, kIszKinds, 3));
         // The signature at the start stays intact, so the segment is refused only for not
         // belonging to the first file. The reason names the header as a whole, hence byte 0.
         isz.files[1][6] ^= 0x01;  // the serial
         LayIsz(isz);
         return Fixture{"disc.isz", "disc.i01", 0};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"segment 1 of disc.isz", "\"IsZ!\" header"},
       true},
      {"a table entry that does not fit its chunk",
       [] {
         IszOptions o;
         IszImage isz = WriteIsz(IszData(), kIszKinds, o);
         // Chunk 5 is a stored one (5 % 4 = 1) of 8192 bytes, so a length of 5 cannot be right.
         SetIszEntry(isz, o, 5, 1, 5);
         LayIsz(isz);
         // Table entries take 3 bytes each, so entry 5 lies 15 bytes into the table.
         return Fixture{"disc.isz", "", static_cast<int64_t>(isz.chunkTable + 5 * 3)};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"chunk 5 of 8", "length 5"},
       true},
      {"a zlib chunk that does not inflate",
       [] {
         IszOptions o;
         // 0x55 cannot open a zlib stream: its low four bits name the method and would have to be
         // 8.
         o.replace[4] = Bytes(300, 0x55);
         const IszImage isz = WriteIsz(IszData(), kIszKinds, o);
         uint64_t at = isz.dataOffset;
         // Adds up the stored lengths of chunks 0, 1 and 3. Chunk 2 is a zero chunk and takes no
         // room in the file, so counting its length would put the expected byte too far on.
         for (uint32_t i = 0; i < 4; ++i)
           if (kIszKinds[i % 4] != IszKind::Zero) at += isz.storedLengths[i];
         LayIsz(isz);
         return Fixture{"disc.isz", "", static_cast<int64_t>(at)};
       },
       RESULT_LIBRARY,
       MSG_ZLIB_ERROR,
       {"chunk 4 of 8 at byte", "does not inflate"},
       false},
      {"a CRC of the stored bytes that does not match",
       [] {
         IszImage isz = WriteIsz(IszData(), kIszKinds);
         // Changes the CRC kept in the header and leaves the chunks alone, so no single chunk is
         // at fault and errorChunk is expected to stay -1.
         isz.files[0][60] ^= 0x01;
         LayIsz(isz);
         return Fixture{"disc.isz", "", 60};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_CHECKSUM_MISMATCH,
       {"CRC-32 of the chunks' stored bytes", "does not match"},
       false},
      {"encrypted chunks",
       [] {
         IszOptions o;
         o.encryption = 2;
         LayIsz(WriteIsz(IszData(), kIszKinds, o));
         return Fixture{"disc.isz", "", 16};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ISZ_ENCRYPTED,
       {"encrypted (method 2 at byte 16)"},
       false},
  };
}

// ---- UIF ----

// Six blocks of eight sectors, listed last to first.
UifImage Uif() { return UifFromIso(MixedIso(48, 5), 8); }

// Byte at which the stored data of image.blocks[k] begins, after the lead and the blocks before
// it. With k equal to the number of blocks it gives the end of the data, where the block table
// header stands.
uint64_t UifDataStart(const UifImage& image, size_t k) {
  uint64_t at = image.lead.size();
  for (size_t i = 0; i < k; ++i) at += image.blocks[i].stored.size();
  return at;
}

std::vector<Row> UifRows() {
  return {
      {"a file shorter than its trailer",
       [] {
         WriteFile("disc.uif", Bytes(40, 0x4C));
         return Fixture{"disc.uif", "", 40};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"ends at byte 40", "64-byte trailer"},
       true},
      {"a trailer without its signature",
       [] {
         UifImage image = Uif();
         // Copies exactly four bytes, so the literal's closing NUL does not run over the field
         // that follows.
         std::memcpy(image.trailerMagic, "bbix", 4);
         const Bytes file = EncodeUif(image);
         WriteFile("disc.uif", file);
         // The trailer is the last 64 bytes of the file, so its place is counted from the end.
         return Fixture{"disc.uif", "", static_cast<int64_t>(file.size() - 64)};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"\"bbis\" trailer at byte"},
       true},
      {"a table header without its signature",
       [] {
         UifImage image = Uif();
         std::memcpy(image.tableMagic, "blhx", 4);
         WriteFile("disc.uif", EncodeUif(image));
         return Fixture{"disc.uif", "", static_cast<int64_t>(UifDataStart(image, image.blocks.size()))};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"\"blhr\" block table header"},
       true},
      {"a block of a type not known",
       [] {
         UifImage image = Uif();
         image.blocks[2].type = 2;
         WriteFile("disc.uif", EncodeUif(image));
         return Fixture{"disc.uif", "", -1};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"block 2 of 6", "type is not 1, 3 or 5"},
       false},
      {"a zlib block cut short",
       [] {
         UifImage image = Uif();
         // Looks for the first zlib block (type 5), since which blocks are compressed follows from
         // the image's content. The index is therefore not fixed, and the phrases leave the block
         // number out.
         size_t k = 0;
         while (k < image.blocks.size() && image.blocks[k].type != 5) ++k;
         EXPECT_LT(k, image.blocks.size());
         // Shortened before encoding, so the table is written for the halved length and the fault
         // lies in the stream alone. The blocks ahead of it are untouched, so UifDataStart still
         // gives its start.
         image.blocks[k].stored.resize(image.blocks[k].stored.size() / 2);
         WriteFile("disc.uif", EncodeUif(image));
         return Fixture{"disc.uif", "", static_cast<int64_t>(UifDataStart(image, k)), -1};
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"of 6 at byte", "does not inflate"},
       false},
  };
}

class ArchiveReasons : public ScratchTest {
 protected:
  // Converts each row's image, checks the error and its reason, then describes the same image and
  // compares where the row asks for it. A failed ASSERT leaves the function, so the rows after it
  // do not run.
  void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // All rows share one folder. A disc.d00 or disc.i01 left by an earlier row would supply the
      // very volume that a later row means to be missing.
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
      const Fixture f = row.lay();
      RecordingShell shell;
      EXPECT_FALSE(ConvertImage(&shell, f.input.c_str()));
      ASSERT_EQ(shell.errors.size(), 1u);
      EXPECT_EQ(shell.errors[0].code, row.code);
      EXPECT_EQ(JobState.errorMessageId, row.message);
      EXPECT_EQ(JobState.errorChunk, f.chunk);
      // Copied before DescribeImage runs, because the description reports through the same
      // JobState.reason.
      const JobReason reason = JobState.reason;
      ASSERT_TRUE(reason.Set());
      const std::string text = reason.text;
      // Setting SHOW_REASONS in the environment prints each reason, for reading the wording as a
      // whole; its value does not matter.
      if (std::getenv("SHOW_REASONS") != nullptr)
        std::printf("%s: %s: %s\n", row.what, reason.file.c_str(), reason.text);
      EXPECT_EQ(reason.file, f.file.empty() ? f.input : f.file) << text;
      if (f.offset != -2) {
        EXPECT_EQ(reason.offset, f.offset) << text;
      }
      for (const std::string& phrase : row.phrases) EXPECT_NE(text.find(phrase), std::string::npos) << text;
      ImageFacts facts;
      const int32_t described = DescribeImage(f.input.c_str(), facts);
      if (row.described) {
        EXPECT_EQ(described, row.code);
        // By now JobState.reason is the description's; it must match the conversion's saved text
        // word for word.
        EXPECT_STREQ(JobState.reason.text, text.c_str());
        EXPECT_EQ(JobState.reason.file, reason.file);
      }
    }
  }
};

TEST_F(ArchiveReasons, Daa100) { Check(DaaRows()); }
TEST_F(ArchiveReasons, Daa110AndGbi) { Check(Daa110Rows()); }
TEST_F(ArchiveReasons, Isz) { Check(IszRows()); }
TEST_F(ArchiveReasons, Uif) { Check(UifRows()); }

// A reason found while the chunks are read ahead (a missing volume) is the
// job's only when the conversion fails there: a chunk before it that does
// not inflate is the one said, at every thread count.
TEST_F(ArchiveReasons, ReadAheadDoesNotPaintOverAnEarlierChunk) {
  DaaImage image = Daa100();
  // Chunk 1 fails to inflate while only the tail of the last chunk needs the missing volume, so
  // the two faults lie chunks apart and the earlier one must win.
  image.chunks[1][0] = 0xFF;
  const Bytes stream = EncodeDaa(image);
  WriteFile("disc.daa", Bytes(stream.begin(), stream.end() - 10));  // disc.d00 is missing
  for (uint32_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ThreadCount count(threads);
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, "disc.daa"));
    EXPECT_EQ(JobState.errorMessageId, MSG_ZLIB_ERROR);
    EXPECT_EQ(JobState.reason.file, "disc.daa");
    EXPECT_NE(std::string(JobState.reason.text).find("chunk 1 of 5"), std::string::npos) << JobState.reason.text;
  }
}

// A description lists the volumes that are there; the one it did not find
// leaves no reason behind.
TEST_F(ArchiveReasons, DescriptionListingVolumesLeavesNoReason) {
  const Bytes stream = EncodeDaa(Daa100());
  // Both volumes are whole, so the first name not found is the one after the last, which is how a
  // set ends and not a fault.
  Lay({"disc.daa", "disc.d00"}, SplitDaa(stream, {stream.size() / 2}));
  ImageFacts facts;
  ASSERT_EQ(DescribeImage("disc.daa", facts), 0);
  EXPECT_FALSE(JobState.reason.Set()) << JobState.reason.text;
}

}  // namespace
