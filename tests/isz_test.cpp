// ISZ images from the tests' own writer: every chunk kind, both header
// forms, split sets with chunks that continue from file to file, images
// with no chunk table, CRCs that do not match, encrypted images, missing
// segments and tables that do not add up; and the real sample when the
// samples folder is beside the source tree.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/archive/isz_reader.h"
#include "platform/endian.h"
#include "platform/libraries.h"
#include "support/handler_run.h"
#include "support/isz_writer.h"
#include "support/parallel_run.h"

namespace {

using K = IszKind;

class Isz : public ScratchTest {};

// An image whose chunk i suits kinds[i % size]: zeros for a zero chunk,
// random bytes for a stored one, text for the compressed kinds. The last
// chunk is short by `shortBy` bytes (whole sectors).
Bytes ImageFor(const std::vector<IszKind>& kinds, uint32_t chunks, uint32_t chunkSize, uint32_t shortBy = 0) {
  Bytes image;
  for (uint32_t i = 0; i < chunks; ++i) {
    switch (kinds[i % kinds.size()]) {
      case K::Zero: image.resize(image.size() + chunkSize, 0); break;
      case K::Stored: Append(image, RandomBytes(chunkSize, i + 1)); break;
      default: Append(image, TextBytes(chunkSize, i + 7)); break;
    }
  }
  image.resize(image.size() - shortBy);
  return image;
}

// The later files of a set, written beside the first as disc.i01, ...
void WriteSegments(const IszImage& isz, const char* extension = "i") {
  for (size_t k = 1; k < isz.files.size(); ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "disc.%s%02zu", extension, k);
    WriteFile(name, isz.files[k]);
  }
}

// Converts the set at every thread count and expects the image each time.
void ExpectConverts(const IszImage& isz, const Bytes& image, const std::string& label) {
  for (uint32_t n : kThreadCounts) {
    ThreadCount threads(n);
    const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
    EXPECT_EQ(run.result, 0) << label << ", threads " << n;
    EXPECT_EQ(run.output.size(), image.size()) << label << ", threads " << n;
    EXPECT_TRUE(run.output == image) << label << ", threads " << n;
    EXPECT_EQ(run.shell.progress, EachUnitThenFull(static_cast<uint32_t>(isz.storedLengths.size())))
        << label << ", threads " << n;
  }
}

TEST_F(Isz, EveryChunkKindAndHeaderFormAtEveryThreadCount) {
  struct Case {
    const char* label;
    std::vector<IszKind> kinds;
    IszOptions options;
    uint32_t shortBy;
  };
  IszOptions shortHeader;
  shortHeader.headerSize = 48;
  IszOptions wide;
  wide.pointerLength = 4;
  wide.chunkSize = 16384;
  IszOptions covered;  // a writer that leaves other bytes where "BZh" was
  std::memcpy(covered.bzip2Cover, "\xFF\x01\x7F", 3);
  IszOptions gapless;
  gapless.dataGap = 0;
  gapless.segmentTableFirst = false;
  const Case cases[] = {
      {"zlib", {K::Zlib}, {}, 2048},
      {"stored", {K::Stored}, {}, 4096},
      {"zero", {K::Zero}, {}, 0},
      {"bzip2", {K::Bzip2}, {}, 6144},
      {"mixed", {K::Zlib, K::Stored, K::Zero, K::Bzip2}, {}, 2048},
      {"48-byte header", {K::Zlib, K::Zero, K::Bzip2}, shortHeader, 0},
      {"4-byte entries", {K::Stored, K::Zlib, K::Zero}, wide, 2048},
      {"bzip2 cover", {K::Bzip2, K::Zlib}, covered, 0},
      {"no gap", {K::Zlib, K::Zero}, gapless, 2048},
  };
  for (const Case& c : cases) {
    const Bytes image = ImageFor(c.kinds, 9, c.options.chunkSize, c.shortBy);
    ExpectConverts(WriteIsz(image, c.kinds, c.options), image, c.label);
  }
  // A disc of no sectors has no chunks, and an empty ISO.
  ExpectConverts(WriteIsz(Bytes(), {K::Zlib}), Bytes(), "empty");
}

TEST_F(Isz, SplitSetsWithChunksThatContinueAtEveryThreadCount) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Stored, K::Zero, K::Bzip2, K::Stored};
  const Bytes image = ImageFor(kinds, 14, 8192, 2048);
  struct Case {
    const char* label;
    size_t files;
    bool tableFirst;
  };
  const Case cases[] = {
      {"two files", 2, true},
      {"three files", 3, true},
      {"three files, table after the chunk table", 3, false},
      {"six files", 6, true},
  };
  for (const Case& c : cases) {
    IszOptions options;
    options.segmentTableFirst = c.tableFirst;
    const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, c.files, options));
    ASSERT_EQ(isz.files.size(), c.files) << c.label;
    // Random data is stored in its chunks, so every boundary cuts one.
    for (size_t k = 0; k + 1 < isz.files.size(); ++k) EXPECT_GT(isz.tails[k], 0u) << c.label << ", file " << k;
    WriteSegments(isz);
    ExpectConverts(isz, image, c.label);
    for (size_t k = 1; k < isz.files.size(); ++k) std::filesystem::remove(Path("disc.i0" + std::to_string(k)));
  }
}

TEST_F(Isz, SegmentsAreFoundInAnyCase) {
  const std::vector<IszKind> kinds = {K::Stored, K::Zlib};
  const Bytes image = ImageFor(kinds, 8, 8192);
  const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 2));
  ASSERT_EQ(isz.files.size(), 2u);
  WriteSegments(isz, "I");
  ExpectConverts(isz, image, "DISC.I01");
}

TEST_F(Isz, LastFileHoldsOnlyATail) {
  // The last chunk is stored and cut by the boundary, so the last file has
  // no chunk of its own.
  const std::vector<IszKind> kinds = {K::Stored};
  const Bytes image = ImageFor(kinds, 3, 8192);
  IszOptions options;
  options.segmentSize = 64 + 101 * 24 + 3 * 3 + 2 + 3 * 8192 - 1000;
  const IszImage isz = WriteIsz(image, kinds, options);
  ASSERT_EQ(isz.files.size(), 2u);
  ASSERT_EQ(isz.files[1].size(), 64u + 1000u);
  WriteSegments(isz);
  ExpectConverts(isz, image, "tail only");
}

TEST_F(Isz, ImagesWithNoChunkTable) {
  const Bytes image = ImageFor({K::Stored}, 5, 8192, 2048);
  IszOptions raw;
  raw.chunkTable = false;
  ExpectConverts(WriteIsz(image, {}, raw), image, "chunk fields kept");

  IszOptions bare = raw;
  bare.rawChunkFields = false;
  const IszImage isz = WriteIsz(image, {}, bare);
  const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == image) << "chunk fields left empty";

  const IszImage set = WriteIsz(image, {}, SplitInto(image, {K::Stored}, 3, raw));
  ASSERT_EQ(set.files.size(), 3u);
  WriteSegments(set);
  ExpectConverts(set, image, "split");
}

TEST_F(Isz, CrcsThatDoNotMatchFailTheJob) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Stored, K::Zero};
  const Bytes image = ImageFor(kinds, 6, 8192);
  const IszImage good = WriteIsz(image, kinds);
  struct Case {
    const char* label;
    std::function<void(Bytes&)> edit;
    int32_t result;
  };
  const uint32_t storedChunk = good.dataOffset + good.storedLengths[0];  // chunk 1's first byte
  const Case cases[] = {
      {"image CRC", [](Bytes& f) { f[48] ^= 1; }, ERROR_OBJECT_WRONG_TYPE},
      {"data CRC", [](Bytes& f) { f[63] ^= 0x80; }, ERROR_OBJECT_WRONG_TYPE},
      {"a stored byte", [&](Bytes& f) { f[storedChunk + 100] ^= 1; }, ERROR_OBJECT_WRONG_TYPE},
      // Unset fields are not checked: the damaged byte goes through.
      {"a stored byte, CRCs unset",
       [&](Bytes& f) {
         f[storedChunk + 100] ^= 1;
         std::memset(f.data() + 48, 0, 4);
         std::memset(f.data() + 60, 0, 4);
       },
       RESULT_OK},
  };
  for (const Case& c : cases) {
    for (uint32_t n : {1u, 3u}) {
      ThreadCount threads(n);
      Bytes file = good.files[0];
      c.edit(file);
      const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", file);
      EXPECT_EQ(run.result, c.result) << c.label;
      // A mismatch says the image is damaged; a success sets no message.
      EXPECT_EQ(run.messageId, c.result == RESULT_OK ? 0 : MSG_CHECKSUM_MISMATCH) << c.label;
      // The CRCs are known only once every chunk went out.
      EXPECT_EQ(run.output.size(), image.size()) << c.label;
    }
  }
  // A 48-byte header has no CRCs at all.
  IszOptions shortHeader;
  shortHeader.headerSize = 48;
  IszImage bare = WriteIsz(image, kinds, shortHeader);
  bare.files[0][bare.dataOffset + bare.storedLengths[0] + 5] ^= 1;
  EXPECT_EQ(RunHandler(ConvertIsz, "disc.isz", bare.files[0]).result, 0);
}

TEST_F(Isz, ConvertImageSaysACrcMismatchAndKeepsNothing) {
  const Bytes image = ImageFor({K::Zlib}, 3, 8192);
  IszImage isz = WriteIsz(image, {K::Zlib});
  isz.files[0][48] ^= 1;
  WriteFile("disc.isz", isz.files[0]);
  RecordingShell shell;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disc.isz"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_FALSE(Exists(Path("disc.iso")));
}

TEST_F(Isz, EncryptedImagesAreRefusedByName) {
  const Bytes image = ImageFor({K::Zlib, K::Stored}, 4, 8192);
  for (uint8_t method : {1, 2, 4}) {
    IszOptions options;
    options.encryption = method;
    const IszImage isz = WriteIsz(image, {K::Zlib, K::Stored}, options);
    const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << int{method};
    EXPECT_EQ(run.messageId, MSG_ISZ_ENCRYPTED) << int{method};
    EXPECT_TRUE(run.output.empty()) << int{method};
  }
  // Through the engine, with the text, even when a segment is missing; and
  // --info still tells the size.
  IszOptions options;
  options.encryption = 2;
  const IszImage isz = WriteIsz(image, {K::Zlib, K::Stored}, SplitInto(image, {K::Zlib, K::Stored}, 2, options));
  ASSERT_GE(isz.files.size(), 2u);
  WriteFile("disc.isz", isz.files[0]);
  RecordingShell shell;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disc.isz"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].message, "encrypted ISZ image: not supported");
  EXPECT_FALSE(Exists(Path("disc.iso")));
  WriteSegments(isz);
  ImageFacts facts;
  ASSERT_EQ(DescribeImage("disc.isz", facts), RESULT_OK);
  EXPECT_TRUE(facts.encrypted);
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(image.size()));
}

TEST_F(Isz, InfoTellsTheTablesAndFiles) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Zero, K::Bzip2};
  const Bytes image = ImageFor(kinds, 7, 8192, 2048);
  const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 2));
  WriteFile("disc.isz", isz.files[0]);
  WriteSegments(isz);
  ImageFacts facts;
  ASSERT_EQ(DescribeImage("disc.isz", facts), RESULT_OK);
  EXPECT_EQ(facts.format, "isz");
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(image.size()));
  EXPECT_EQ(facts.blockSize, 8192u);
  EXPECT_EQ(facts.blocks, 7u);
  EXPECT_EQ(facts.compression, "zlib, bzip2");
  EXPECT_FALSE(facts.encrypted);
  std::vector<std::string> files = {"disc.isz"};
  for (size_t k = 1; k < isz.files.size(); ++k) files.push_back("disc.i0" + std::to_string(k));
  EXPECT_EQ(facts.files, files);

  IszOptions raw;
  raw.chunkTable = false;
  WriteFile("raw.isz", WriteIsz(image, {}, raw).files[0]);
  ASSERT_EQ(DescribeImage("raw.isz", facts), RESULT_OK);
  EXPECT_EQ(facts.compression, "none");
}

TEST_F(Isz, SegmentsThatAreMissingOrForeign) {
  const std::vector<IszKind> kinds = {K::Stored, K::Zlib};
  const Bytes image = ImageFor(kinds, 10, 8192);
  const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 3));
  ASSERT_EQ(isz.files.size(), 3u);
  struct Case {
    const char* label;
    std::function<void()> setUp;
    int32_t result;
  };
  const Case cases[] = {
      {"second missing", [&] { WriteFile("disc.i02", isz.files[2]); }, ERROR_OBJECT_NOT_FOUND},
      {"third missing", [&] { WriteFile("disc.i01", isz.files[1]); }, ERROR_OBJECT_NOT_FOUND},
      {"another serial",
       [&] {
         Bytes other = isz.files[1];
         other[6] ^= 1;
         WriteFile("disc.i01", other);
         WriteFile("disc.i02", isz.files[2]);
       },
       ERROR_OBJECT_WRONG_TYPE},
      {"not an ISZ segment",
       [&] {
         WriteFile("disc.i01", Bytes(isz.files[1].size(), 0x55));
         WriteFile("disc.i02", isz.files[2]);
       },
       ERROR_OBJECT_WRONG_TYPE},
      {"a segment cut short",
       [&] {
         WriteFile("disc.i01", Bytes(isz.files[1].begin(), isz.files[1].end() - 10));
         WriteFile("disc.i02", isz.files[2]);
       },
       ERROR_OBJECT_WRONG_TYPE},
      {"a folder in its place",
       [&] {
         std::filesystem::create_directory(Path("disc.i01"));
         WriteFile("disc.i02", isz.files[2]);
       },
       ERROR_OBJECT_WRONG_TYPE},
  };
  for (const Case& c : cases) {
    for (const char* name : {"disc.i01", "disc.i02"}) std::filesystem::remove_all(Path(name));
    c.setUp();
    const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
    EXPECT_EQ(run.result, c.result) << c.label;
    EXPECT_TRUE(run.output.empty()) << c.label << ": checked before anything is written";
  }
  // The first file of the set named as a later one is not a set.
  Bytes later = isz.files[1];
  const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", later);
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
}

TEST_F(Isz, HostileTablesAreRefusedBeforeAnyWrite) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Stored, K::Zero, K::Bzip2};
  const IszOptions o;
  const Bytes image = ImageFor(kinds, 8, o.chunkSize, 2048);
  const IszImage good = WriteIsz(image, kinds, o);
  const IszImage split = WriteIsz(image, kinds, SplitInto(image, kinds, 2));
  ASSERT_EQ(split.files.size(), 2u);
  WriteSegments(split);
  const uint32_t zlib0 = good.storedLengths[0];
  struct Case {
    const char* label;
    bool useSplit;
    std::function<void(IszImage&)> edit;
  };
  const Case cases[] = {
      {"version 2", false, [](IszImage& i) { i.files[0][5] = 2; }},
      {"header of 40 bytes", false, [](IszImage& i) { i.files[0][4] = 40; }},
      {"a later segment's header", false, [](IszImage& i) { i.files[0][34] = 1; }},
      {"sector size 0", false, [](IszImage& i) { PutLe16(i.files[0].data() + 10, 0); }},
      {"chunk count one short", false, [](IszImage& i) { PutLe32(i.files[0].data() + 25, 7); }},
      {"chunk size not whole sectors", false, [](IszImage& i) { PutLe32(i.files[0].data() + 29, 8192 + 512); }},
      {"chunk size 8 MiB", false,
       [](IszImage& i) {
         PutLe32(i.files[0].data() + 29, 8u << 20);
         PutLe32(i.files[0].data() + 25, 1);
       }},
      {"entries of 2 bytes", false, [](IszImage& i) { i.files[0][33] = 2; }},
      {"chunk table past the end", false,
       [](IszImage& i) { PutLe32(i.files[0].data() + 35, static_cast<uint32_t>(i.files[0].size()) - 10); }},
      {"chunk table inside the header", false, [](IszImage& i) { PutLe32(i.files[0].data() + 35, 20); }},
      {"chunk table over the data", false, [](IszImage& i) { PutLe32(i.files[0].data() + 35, i.dataOffset + 3); }},
      {"data offset past the end", false, [](IszImage& i) { PutLe32(i.files[0].data() + 43, 0xFFFFFF00u); }},
      {"data offset inside the header", false, [](IszImage& i) { PutLe32(i.files[0].data() + 43, 10); }},
      {"zero chunk of another size", false, [&](IszImage& i) { SetIszEntry(i, o, 2, 0, 4096); }},
      {"stored chunk of another size", false, [&](IszImage& i) { SetIszEntry(i, o, 1, 1, 8191); }},
      {"zlib chunk of no bytes", false, [&](IszImage& i) { SetIszEntry(i, o, 0, 2, 0); }},
      {"zlib chunk far larger than a chunk", false, [&](IszImage& i) { SetIszEntry(i, o, 0, 2, 3u << 20); }},
      {"bzip2 chunk of 3 bytes", false, [&](IszImage& i) { SetIszEntry(i, o, 3, 3, 3); }},
      {"chunks past the file's end", false, [&](IszImage& i) { SetIszEntry(i, o, 0, 2, zlib0 + 9000); }},
      {"file cut short", false, [](IszImage& i) { i.files[0].resize(i.files[0].size() - 1); }},
      {"segment table past the end", true,
       [](IszImage& i) { PutLe32(i.files[0].data() + 39, static_cast<uint32_t>(i.files[0].size()) - 4); }},
      {"first segment not at chunk 0", true, [](IszImage& i) { SetIszSegmentField(i, 0, 1, 1); }},
      {"segments that skip a chunk", true, [](IszImage& i) { SetIszSegmentField(i, 1, 1, 99); }},
      {"segments that leave chunks out", true, [](IszImage& i) { SetIszSegmentField(i, 1, 0, 1); }},
      {"a tail longer than its chunk", true, [](IszImage& i) { SetIszSegmentField(i, 0, 3, 0x10000); }},
      {"a tail past the last file", true, [](IszImage& i) { SetIszSegmentField(i, 1, 3, 10); }},
      {"a tail inside the next header", true, [](IszImage& i) { SetIszSegmentField(i, 1, 2, 20); }},
      {"a chunk offset past its file", true, [](IszImage& i) { SetIszSegmentField(i, 1, 2, 0x7FFFFFF0); }},
  };
  for (const Case& c : cases) {
    IszImage isz = c.useSplit ? split : good;
    c.edit(isz);
    for (uint32_t n : {1u, 8u}) {
      ThreadCount threads(n);
      const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
      EXPECT_NE(run.result, 0) << c.label;
      EXPECT_TRUE(run.output.empty()) << c.label << ": nothing may be written";
    }
  }
}

TEST_F(Isz, DamagedChunksLeaveTheChunksBeforeAtEveryThreadCount) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Bzip2, K::Stored};
  const IszOptions o;
  const Bytes image = ImageFor(kinds, 9, o.chunkSize);
  const IszImage good = WriteIsz(image, kinds, o);
  auto chunkStart = [&](uint32_t i) {
    uint32_t at = good.dataOffset;
    for (uint32_t j = 0; j < i; ++j) at += good.storedLengths[j];
    return at;
  };
  struct Case {
    const char* label;
    uint32_t failsAt;
    std::function<void(IszImage&)> edit;
    // A stream that fails is a library error; one that decodes to another
    // size than its chunk, a damaged block.
    int32_t result = RESULT_LIBRARY;
    int32_t messageId = MSG_ZLIB_ERROR;
  };
  const Case cases[] = {
      {"a zlib chunk's check value", 3, [&](IszImage& i) { i.files[0][chunkStart(4) - 1] ^= 0xFF; }},
      // The changed byte leaves a bzip2 stream that runs on past the chunk
      // or ends before it.
      {"a bzip2 chunk's data", 4, [&](IszImage& i) { i.files[0][chunkStart(4) + 40] ^= 0xFF; }, ERROR_OBJECT_WRONG_TYPE,
       MSG_DAMAGED_BLOCK},
      {"a zlib chunk that ends early", 6,
       [&](IszImage& i) {
         // The stream of a shorter chunk in the place of chunk 6.
         const Bytes shorter = ZlibCompress(Bytes(image.begin(), image.begin() + 4096), 9);
         ASSERT_LE(shorter.size(), good.storedLengths[6]);
         std::copy(shorter.begin(), shorter.end(), i.files[0].begin() + chunkStart(6));
       },
       ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK},
  };
  for (const Case& c : cases) {
    IszImage isz = good;
    c.edit(isz);
    for (uint32_t n : kThreadCounts) {
      ThreadCount threads(n);
      const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
      EXPECT_EQ(run.result, c.result) << c.label;
      EXPECT_EQ(run.messageId, c.messageId) << c.label;
      EXPECT_TRUE(run.output == Prefix(image, size_t{c.failsAt} * o.chunkSize)) << c.label << ", threads " << n;
      EXPECT_EQ(run.shell.progress, EachUnitUpTo(c.failsAt, 9)) << c.label;
    }
  }
}

TEST_F(Isz, StopLeavesWholeChunksAtEveryThreadCount) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Zero, K::Stored};
  const Bytes image = ImageFor(kinds, 12, 8192);
  const IszImage isz = WriteIsz(image, kinds);
  for (uint32_t n : kThreadCounts) {
    ThreadCount threads(n);
    HandlerSetup setup;
    setup.shell.stopAtCheck = 5;
    const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0], setup);
    EXPECT_EQ(run.result, ERROR_BREAK);
    // Chunk 4 is a zero chunk, left as a gap that nothing covers yet.
    EXPECT_TRUE(run.output == Prefix(image, 4 * 8192)) << "threads " << n;
  }
}

TEST_F(Isz, EveryAllocationFailureEndsCleanly) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Bzip2, K::Zero, K::Stored};
  const Bytes image = ImageFor(kinds, 8, 8192);
  const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 3));
  WriteSegments(isz);
  for (uint32_t n : {1u, 4u}) {
    ThreadCount threads(n);
    const int64_t allocations =
        ForEachAllocationFailure(ConvertIsz, "disc.isz", isz.files[0], [&](int64_t k, const HandlerRun& run) {
          EXPECT_TRUE(run.result == ERROR_NO_FREE_STORE ||
                      (run.result == RESULT_LIBRARY && run.messageId == MSG_ZLIB_ERROR))
              << "allocation " << k << " gave " << run.result;
          EXPECT_TRUE(IsWholeUnitPrefix(run.output, image, 8192)) << "allocation " << k;
        });
    EXPECT_GT(allocations, 0);
  }
}

TEST_F(Isz, MissingLibrariesAreNamed) {
  const Bytes image = ImageFor({K::Bzip2}, 2, 8192);
  const IszImage isz = WriteIsz(image, {K::Bzip2});
  const bool saved = Bzip2Available;
  Bzip2Available = false;
  const HandlerRun noBzip2 = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
  Bzip2Available = saved;
  EXPECT_EQ(noBzip2.result, RESULT_LIBRARY);
  EXPECT_EQ(noBzip2.messageId, MSG_ZLIB_REQUIRED);
  EXPECT_TRUE(noBzip2.output.empty());
  ZlibAvailability noZlib(false);
  const HandlerRun run = RunHandler(ConvertIsz, "disc.isz", isz.files[0]);
  EXPECT_EQ(run.result, RESULT_LIBRARY);
  EXPECT_EQ(run.messageId, MSG_ZLIB_REQUIRED);
}

TEST_F(Isz, ConvertImageWritesTheIsoOfASet) {
  const std::vector<IszKind> kinds = {K::Zlib, K::Zero, K::Stored, K::Bzip2};
  const Bytes image = ImageFor(kinds, 11, 8192);
  const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 3));
  WriteFile("disc.isz", isz.files[0]);
  WriteSegments(isz);
  RecordingShell shell;
  shell.answerYes = true;
  ASSERT_TRUE(ConvertImage(&shell, "disc.isz"));
  EXPECT_TRUE(ReadFile(Path("disc.iso")) == image);
  // An output that is one of the set's files is refused before it is read.
  JobState.options.outputName = "disc.i01";
  EXPECT_FALSE(ConvertImage(&shell, "disc.isz"));
  JobState.options.outputName.clear();
  ASSERT_FALSE(shell.errors.empty());
  EXPECT_EQ(shell.errors.back().code, ERROR_OBJECT_IN_USE);
  EXPECT_TRUE(ReadFile(Path("disc.i01")) == isz.files[1]);
}

Bytes ReadSample(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(Isz, RealSampleGivesItsIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path isz = samples / "20_ultraiso-9.6.6.3300.isz", iso = samples / "00_input.iso";
  if (!std::filesystem::exists(isz) || !std::filesystem::exists(iso)) GTEST_SKIP() << "no samples at " << samples;
  const Bytes expected = ReadSample(iso);
  for (uint32_t n : {1u, 8u}) {
    ThreadCount threads(n);
    const HandlerRun run = RunHandler(ConvertIsz, "sample.isz", ReadSample(isz));
    ASSERT_EQ(run.result, 0) << n;
    EXPECT_EQ(run.output.size(), expected.size()) << n;
    EXPECT_TRUE(run.output == expected) << n;
  }
  ImageFacts facts;
  WriteFile("sample.isz", ReadSample(isz));
  ASSERT_EQ(DescribeImage("sample.isz", facts), RESULT_OK);
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(facts.blockSize, 128u * 1024);
  EXPECT_EQ(facts.compression, "zlib");
}

}  // namespace
