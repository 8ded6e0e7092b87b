// Apple disk images: the property list scan, the parser callbacks, base64,
// and the chunk decoders, on fixtures made by the UDIF writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/dmg/dmg.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/faults.h"
#include "platform/libraries.h"
#include "support/lzfse_encoder.h"
#include "support/parallel_run.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

// A chunk type this reader does not know.
constexpr uint32_t kUnknownType = 0x80000003;

struct DmgRun {
  int32_t result;
  int32_t messageId;
  Bytes output;
};

// Data that is neither trivial to compress nor random: runs of words mixed
// with noise, so compressed chunks span several 16 KiB reads.
Bytes MixedBytes(size_t n, uint32_t seed) {
  Bytes text = TextBytes(n, seed), noise = RandomBytes(n, seed + 1);
  for (size_t i = 0; i < n; ++i)
    if ((i / 64) % 3 == 0) text[i] = noise[i];
  return text;
}

// Filler for the data fork that holds no "<" and so no marker.
Bytes Filler(size_t n) {
  Bytes b = TextBytes(n, 99);
  return b;
}

std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// Writes pieces at their offsets into a file that is otherwise a hole.
void WriteSparse(const std::string& path, int64_t size, const std::vector<std::pair<int64_t, Bytes>>& pieces) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& [offset, bytes] : pieces) {
    out.seekp(offset);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
}

// A table whose every chunk kind appears once, with the end entry last.
UdifWriter EveryKind() {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(4 * 512, 1));
  w.AddZeros(kUdifZero, 100);  // 51200 bytes: more than one 32 KiB write
  w.Add(kUdifZlib, MixedBytes(1 << 20, 2));
  w.AddZeros(kUdifZeroFill, 3);
  w.AddEntry({kUdifComment, w.sector, 0, 0, 0});
  w.Add(kUdifBzip2, MixedBytes(300 * 512, 3));
  Bytes far = RandomBytes(40 * 1024, 4);
  Bytes adc = far;
  Append(adc, RandomBytes(20 * 1024, 5));
  Append(adc, far);  // copies from about 60 KiB back
  Append(adc, TextBytes(100 * 1024 - adc.size() % 512, 6));
  adc.resize(adc.size() / 512 * 512);
  w.Add(kUdifAdc, adc);
  w.Add(kUdifLzfse, MixedBytes(200 * 512, 8));
  w.Add(kUdifXz, MixedBytes(60 * 512, 9));
  w.AddEntry({kUnknownType, w.sector, 0, 0, 0});  // covers nothing: skipped
  w.AddRaw(kUdifStored, 0, {});
  w.Add(kUdifStored, MixedBytes(70 * 1024, 7));  // more than two 32 KiB reads
  w.EndTable();
  return w;
}

// The same kinds at sizes that keep fault loops short.
UdifWriter SmallKinds() {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(4 * 512, 1));
  w.AddZeros(kUdifZero, 70);
  w.Add(kUdifZlib, MixedBytes(40 * 1024, 2));
  w.AddZeros(kUdifZeroFill, 1);
  w.Add(kUdifBzip2, MixedBytes(20 * 1024, 3));
  w.Add(kUdifAdc, MixedBytes(20 * 1024, 4));
  w.Add(kUdifLzfse, MixedBytes(20 * 1024, 7));
  w.Add(kUdifXz, MixedBytes(8 * 1024, 8));
  w.Add(kUdifStored, MixedBytes(40 * 1024, 5));
  w.EndTable();
  w.Add(kUdifZlib, MixedBytes(4096, 6));
  w.EndTable();
  return w;
}

class DmgTest : public ScratchTest {
 protected:
  RecordingShell shell;

  DmgRun Convert(const Bytes& image) {
    WriteFile("disk.dmg", image);
    return ConvertFile("disk.dmg");
  }

  DmgRun ConvertFile(const std::string& name) {
    JobState.errorMessageId = 0;
    ClearReason();
    FileHandle* input = Open(name.c_str(), MODE_OLDFILE);
    FileHandle* output = Open("out.iso", MODE_NEWFILE);
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    int32_t result = ConvertDmg(&shell, input, output);
    Close(output);
    Close(input);
    return {result, JobState.errorMessageId, ReadFile("out.iso")};
  }
};

// ---------------------------------------------------------------------------

TEST(DmgBase64, StripsAndDecodesInPlace) {
  // White space is how writers lay the text out; any other stranger, a
  // partial group or padding inside the text is damage (-1), which would
  // otherwise shift every byte after it.
  struct Case {
    const char* text;
    bool clean;
    const char* decoded;
    int64_t length;
  };
  const Case cases[] = {
      {"TWFu", true, "Man", 3},
      {"TWE=", true, "Ma", 2},
      {"TQ==", true, "M", 1},
      {"", true, "", 0},
      {"\n\t\tTW\r\n\t\tFu TWE=\n\v\f", true, "ManMa", 5},  // line breaks and indentation
      {"TWFuTQ", true, "", -1},                             // a partial last group
      {"TQ=", true, "", -1},                                // no whole group
      {"TWFu\n\t\tA\n", true, "", -1},                      // a stray letter in the white space
      {"====", true, "", -1},                               // padding only
      {"TQ==TWFu", true, "", -1},                           // padding inside the text
      {"TW=u", true, "", -1},                               // "=" before a letter
      {"T-W#F.u", false, "", 0},
      {"TWFu\x01", false, "", 0},  // a control byte
      {"<>!*", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(StripBase64(text.data()), c.clean) << c.text;
    if (!c.clean) continue;
    const int64_t n = DecodeBase64(text.c_str(), reinterpret_cast<uint8_t*>(text.data()));
    EXPECT_EQ(n, c.length) << c.text;
    if (n >= 0) {
      EXPECT_EQ(std::string(text.data(), static_cast<size_t>(n)), c.decoded) << c.text;
    }
  }

  // Every byte value, wrapped like a property list, decoded in place.
  Bytes all(3 * 256 + 1);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  std::string text = Base64Lines(all, "\t\t\t\t");
  EXPECT_TRUE(StripBase64(text.data()));
  EXPECT_EQ(std::string(text.c_str()), Base64(all));
  const int64_t n = DecodeBase64(text.c_str(), reinterpret_cast<uint8_t*>(text.data()));
  ASSERT_EQ(n, static_cast<int64_t>(all.size()));
  EXPECT_EQ(Bytes(text.begin(), text.begin() + n), all);
}

TEST(DmgPlist, FindAttributeIgnoresCaseAndTakesTheFirst) {
  const char* attributes[] = {"Encoding", "x", "VERSION", "1.0", "version", "2.0", nullptr};
  EXPECT_STREQ(FindAttribute("version", attributes, ""), "1.0");
  EXPECT_STREQ(FindAttribute("encoding", attributes, ""), "x");
  EXPECT_STREQ(FindAttribute("missing", attributes, "fallback"), "fallback");
  const char* none[] = {nullptr};
  EXPECT_STREQ(FindAttribute("version", none, ""), "");
}

// ---------------------------------------------------------------------------

TEST_F(DmgTest, WritesEveryChunkKindInTableOrder) {
  UdifWriter w = EveryKind();
  DmgRun run = Convert(w.Image());
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.output.size(), w.expected.size());
  EXPECT_TRUE(run.output == w.expected);
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(DmgTest, EntriesAfterTheEndEntryAreNeverRead) {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(1024, 1));
  w.AddEntry({kUdifEnd, w.sector, 0, 0, 0});
  Bytes expected = w.expected;
  w.Add(kUdifStored, MixedBytes(1024, 2));
  w.AddEntry({kUnknownType, w.sector, 8, 0, 0});  // would fail if it were read
  w.EndTable(false);
  // The table, and the image, are what comes before the end entry.
  PutBe64(w.resources.back().data() + 16, 2);
  w.sector = 2;
  // The table's CRC covers what it writes, which ends at its end entry.
  PutChecksum(w.resources.back().data() + kMishChecksum, UdifCrc(UdifCrc32Of(expected)));
  DmgRun run = Convert(w.Image());
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == expected);
}

TEST_F(DmgTest, TablesFollowOneAnotherAndOtherDataIsSkipped) {
  // Only the "data" elements of the "blkx" array are block tables: other
  // resources (a "plst" array) and "data" elsewhere in the list are not
  // read, even when they hold what would be a table. Taken, either would
  // write 512 bytes more.
  Bytes notATable = MishTable({{kUdifZero, 0, 1, 0, 0}});
  std::memcpy(notATable.data(), "plst", 4);
  notATable.resize(0x600, 0);
  const Bytes aTable = MishTable({{kUdifZero, 0, 1, 0, 0}, {kUdifEnd, 1, 0, 0, 0}});

  UdifWriter w;
  w.Add(kUdifZlib, MixedBytes(64 * 1024, 1));
  w.AddZeros(kUdifZero, 2);
  w.EndTable();
  w.Add(kUdifStored, MixedBytes(8 * 512, 2));
  w.Add(kUdifBzip2, MixedBytes(16 * 512, 3));
  w.EndTable();
  std::string xml = w.PropertyList({notATable, aTable});
  ReplaceOnce(xml, "<dict>\n\t<key>resource-fork</key>",
              "<dict>\n\t<key>blkx</key>\n\t<data>" + Base64(aTable) + "</data>\n\t<key>resource-fork</key>");
  DmgRun run = Convert(AssembleUdif(w.dataFork, xml, true, w.sector));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);
  // The key's text may come in pieces, as a character reference makes it.
  ReplaceOnce(xml, "\t\t<key>blkx</key>", "\t\t<key>bl&#107;x</key>");
  run = Convert(AssembleUdif(w.dataFork, xml, true, w.sector));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);
}

// What the engine makes of an image as disk.dmg: a conversion, a check
// (--test) and a description (--info).
struct EngineRuns {
  bool converted = false, checked = false;
  int32_t convertError = 0, checkError = 0, described = -1;
  std::string message;      // of the conversion's error
  bool madeOutput = false;  // the conversion left an ISO or asked about a partial one
  int64_t isoSize = -1;     // as described
};

EngineRuns RunEngine(const Bytes& image) {
  EngineRuns runs;
  WriteFile("disk.dmg", image);
  RecordingShell convert;
  convert.answerYes = true;
  runs.converted = ConvertImage(&convert, "disk.dmg");
  if (!convert.errors.empty()) {
    runs.convertError = convert.errors[0].code;
    runs.message = convert.errors[0].message;
  }
  runs.madeOutput = Exists("disk.iso") || !convert.questions.empty();
  DeleteFile("disk.iso");
  JobState.options.checkOnly = true;
  RecordingShell check;
  check.answerYes = true;
  runs.checked = ConvertImage(&check, "disk.dmg");
  if (!check.errors.empty()) runs.checkError = check.errors[0].code;
  JobState.options.checkOnly = false;
  ImageFacts facts;
  runs.described = DescribeImage("disk.dmg", facts);
  runs.isoSize = facts.isoSize;
  return runs;
}

// Three tables, the middle one of several chunks.
UdifWriter ThreeTables() {
  UdifWriter w;
  w.Add(kUdifZlib, MixedBytes(8 * 512, 1));
  w.EndTable();
  w.Add(kUdifStored, MixedBytes(4 * 512, 2));
  w.AddZeros(kUdifZero, 20);
  w.Add(kUdifZlib, MixedBytes(16 * 512, 3));
  w.EndTable();
  w.Add(kUdifBzip2, MixedBytes(12 * 512, 4));
  w.EndTable();
  return w;
}

TEST_F(DmgTest, DamagedBlockTablesFailTheJobBeforeAnyOutput) {
  // Every "data" element of the "blkx" array must be a valid table, and
  // the tables together must cover the image the trailer declares, each
  // starting where the one before it ended. A table passed over would leave
  // the image short, or every table after it misplaced.
  const UdifWriter sound = ThreeTables();
  auto changed = [&](void (*change)(UdifWriter&)) {
    UdifWriter w = sound;
    change(w);
    return w.Image();
  };
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string xml = sound.PropertyList();
    ReplaceOnce(xml, from, to);
    return AssembleUdif(sound.dataFork, xml, true, sound.sector);
  };
  const std::string firstData = "<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t";
  struct Case {
    const char* name;
    Bytes image;
    int32_t messageId;
  };
  const std::vector<Case> cases = {
      {"the first table's \"mish\" damaged", changed([](UdifWriter& w) { w.resources[0][1] ^= 0x20; }),
       MSG_BAD_BLOCK_TABLE},
      {"the last table's \"mish\" damaged", changed([](UdifWriter& w) { w.resources[2][0] = 'n'; }),
       MSG_BAD_BLOCK_TABLE},
      {"the first table removed", changed([](UdifWriter& w) { w.resources.erase(w.resources.begin()); }),
       MSG_TABLES_UNCOVERED},
      {"the middle table removed", changed([](UdifWriter& w) { w.resources.erase(w.resources.begin() + 1); }),
       MSG_TABLES_UNCOVERED},
      {"the last table removed", changed([](UdifWriter& w) { w.resources.pop_back(); }), MSG_TABLES_UNCOVERED},
      {"no table at all", changed([](UdifWriter& w) { w.resources.clear(); }), MSG_TABLES_UNCOVERED},
      {"the blkx key damaged", edited("<key>blkx</key>", "<key>blkz</key>"), MSG_TABLES_UNCOVERED},
      {"the blkx key one letter longer", edited("<key>blkx</key>", "<key>blkxs</key>"), MSG_TABLES_UNCOVERED},
      {"a stray letter in the white space before the base64 text", edited(firstData, firstData + "A"),
       MSG_BAD_BLOCK_TABLE},
      {"a stray byte in the white space before the base64 text", edited(firstData, firstData + "*"),
       MSG_BAD_BLOCK_TABLE},
      {"a stray byte inside the base64 text", edited(firstData + "bWlz", firstData + "bW#lz"), MSG_BAD_BLOCK_TABLE},
      {"an empty table", edited(firstData + "bWlz", "<key>Data</key><data></data><data>bWlz"), MSG_BAD_BLOCK_TABLE},
      {"two tables overlapping by a sector", changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 8, 7); }),
       MSG_TABLES_UNCOVERED},
      {"a sector between two tables", changed([](UdifWriter& w) { PutBe64(w.resources[2].data() + 8, 45); }),
       MSG_TABLES_UNCOVERED},
      {"the tables past the trailer's sectors", changed([](UdifWriter& w) { --w.sector; }), MSG_TABLES_UNCOVERED},
      {"the tables short of the trailer's sectors", changed([](UdifWriter& w) { ++w.sector; }), MSG_TABLES_UNCOVERED},
      {"an entry count past the table's data", changed([](UdifWriter& w) { ++w.resources[1][203]; }),
       MSG_BAD_BLOCK_TABLE},
      {"a table cut inside an entry", changed([](UdifWriter& w) { w.resources[1].resize(w.resources[1].size() - 20); }),
       MSG_BAD_BLOCK_TABLE},
      {"a table cut to its header", changed([](UdifWriter& w) { w.resources[1].resize(204); }), MSG_BAD_BLOCK_TABLE},
      {"a table's sector count one too many", changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 16, 41); }),
       MSG_BAD_BLOCK_TABLE},
      {"two chunks of a table overlapping",
       changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 204 + 40 + 8, 3); }), MSG_BAD_BLOCK_TABLE},
      {"a sector between two chunks of a table",
       changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 204 + 2 * 40 + 8, 25); }), MSG_BAD_BLOCK_TABLE},
  };
  ASSERT_EQ(Convert(sound.Image()).result, 0);
  const EngineRuns fine = RunEngine(sound.Image());
  EXPECT_TRUE(fine.converted && fine.checked);
  EXPECT_EQ(fine.isoSize, static_cast<int64_t>(sound.expected.size()));
  for (const Case& c : cases) {
    const DmgRun run = Convert(c.image);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    const EngineRuns engine = RunEngine(c.image);
    EXPECT_FALSE(engine.converted) << c.name;
    EXPECT_EQ(engine.convertError, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(engine.message, GetString(c.messageId)) << c.name;
    EXPECT_FALSE(engine.madeOutput) << c.name;
    EXPECT_FALSE(engine.checked) << c.name;
    EXPECT_EQ(engine.checkError, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(engine.described, ERROR_OBJECT_WRONG_TYPE) << c.name;
  }
}

TEST_F(DmgTest, ImagesPastTheSizeBoundAreRefusedBeforeAnyOutput) {
  // Zero chunks take nothing of the file, so a tiny image can declare any
  // size: past 1 TiB (the program's bound on an ISO) it is refused before
  // the output is made, by --info and --test too. 1 TiB itself is not.
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  auto zeros = [](uint32_t runs, uint64_t runSectors, bool declared) {
    UdifWriter w;
    for (uint32_t i = 0; i < runs; ++i) {
      w.AddEntry({kUdifZero, w.sector, runSectors, 0, 0});
      w.sector += runSectors;
    }
    w.EndTable();
    if (!declared) return AssembleUdif(w.dataFork, w.PropertyList(), true, 0);
    return w.Image();
  };
  struct Case {
    const char* name;
    Bytes image;
  };
  const std::vector<Case> cases = {
      {"1500 runs of 1 GiB, declared", zeros(1500, uint64_t{1} << 21, true)},
      {"1500 runs of 1 GiB, a trailer count of 0", zeros(1500, uint64_t{1} << 21, false)},
      {"one run of 8 TiB", zeros(1, (8 * kTiB) / 512, true)},
      {"one run of 1 TiB and a sector", zeros(1, kTiB / 512 + 1, true)},
      {"a run of 1 TiB and a sector, a trailer count of 0", zeros(1, kTiB / 512 + 1, false)},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.image.size(), 150u * 1024) << c.name;
    const EngineRuns engine = RunEngine(c.image);
    EXPECT_FALSE(engine.converted) << c.name;
    EXPECT_EQ(engine.convertError, ERROR_OBJECT_TOO_LARGE) << c.name;
    EXPECT_FALSE(engine.madeOutput) << c.name;
    EXPECT_FALSE(engine.checked) << c.name;
    EXPECT_EQ(engine.checkError, ERROR_OBJECT_TOO_LARGE) << c.name;
    EXPECT_EQ(engine.described, ERROR_OBJECT_TOO_LARGE) << c.name;
    // The handler alone refuses it too, having written no more than the bound.
    WriteFile("disk.dmg", c.image);
    FileHandle* input = Open("disk.dmg", MODE_OLDFILE);
    FileHandle* output = Open("out.iso", MODE_NEWFILE);
    EXPECT_EQ(ConvertDmg(&shell, input, output), ERROR_OBJECT_TOO_LARGE) << c.name;
    EXPECT_LE(GetFileSize(output), static_cast<int64_t>(kTiB)) << c.name;
    Close(output);
    Close(input);
    DeleteFile("out.iso");
  }
  ImageFacts facts;
  WriteFile("disk.dmg", zeros(1, kTiB / 512, true));
  EXPECT_EQ(DescribeImage("disk.dmg", facts), 0);
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(kTiB));
}

TEST_F(DmgTest, ATrailerCountOfZeroMakesTheImageTheExtentOfItsTables) {
  // Some writers leave the trailer's sector count 0: the image is then
  // what its tables cover, checked as ever, from sector 0 without a gap.
  const UdifWriter w = ThreeTables();
  auto countZero = [](const UdifWriter& from) { return AssembleUdif(from.dataFork, from.PropertyList(), true, 0); };
  DmgRun run = Convert(countZero(w));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);
  const EngineRuns engine = RunEngine(countZero(w));
  EXPECT_TRUE(engine.converted);
  EXPECT_TRUE(engine.checked);
  EXPECT_EQ(engine.isoSize, static_cast<int64_t>(w.expected.size()));
  // Without a trailer at all, the same.
  run = Convert(w.Image({}, false));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);

  struct Case {
    const char* name;
    void (*change)(UdifWriter&);
    int32_t messageId;
  };
  const Case cases[] = {
      {"the first table removed", [](UdifWriter& t) { t.resources.erase(t.resources.begin()); }, MSG_TABLES_UNCOVERED},
      {"the middle table removed", [](UdifWriter& t) { t.resources.erase(t.resources.begin() + 1); },
       MSG_TABLES_UNCOVERED},
      {"no table", [](UdifWriter& t) { t.resources.clear(); }, MSG_TABLES_UNCOVERED},
      {"two tables overlapping", [](UdifWriter& t) { PutBe64(t.resources[1].data() + 8, 7); }, MSG_TABLES_UNCOVERED},
      {"a damaged table", [](UdifWriter& t) { t.resources[2][0] = 'n'; }, MSG_BAD_BLOCK_TABLE},
  };
  for (const Case& c : cases) {
    UdifWriter damaged = w;
    c.change(damaged);
    run = Convert(countZero(damaged));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    const EngineRuns refused = RunEngine(countZero(damaged));
    EXPECT_FALSE(refused.converted || refused.checked) << c.name;
    EXPECT_FALSE(refused.madeOutput) << c.name;
  }
}

TEST_F(DmgTest, ChunkOffsetsCountFromTheirTablesDataOffset) {
  // A table's data offset is where its entries' offsets count from. Here
  // the second table's chunks are entered from its own data, which starts
  // 22 bytes after the first table's: read from the file's start they
  // would give the first table's data again, which its CRC-32 refuses.
  UdifWriter w;
  w.Add(kUdifZlib, MixedBytes(8 * 512, 1));
  w.Add(kUdifStored, MixedBytes(2 * 512, 2));
  w.EndTable();
  const uint64_t base = w.dataFork.size() + 22;
  Append(w.dataFork, Filler(22));
  w.Add(kUdifZlib, MixedBytes(8 * 512, 3));
  w.AddZeros(kUdifZero, 5);
  w.Add(kUdifBzip2, MixedBytes(6 * 512, 4));
  w.Add(kUdifStored, MixedBytes(2 * 512, 5));
  w.EndTable();
  Bytes& second = w.resources[1];
  PutBe64(second.data() + 24, base);
  for (size_t at = 204; at + 40 <= second.size(); at += 40)
    if (Be32(second.data() + at) != kUdifZero && Be32(second.data() + at) != kUdifEnd)
      PutBe64(second.data() + at + 24, Be64(second.data() + at + 24) - base);
  ASSERT_EQ(Be64(second.data() + 204 + 24), 0u);
  for (uint32_t n : kThreadCounts) {
    ThreadCount threads(n);
    const DmgRun run = Convert(w.Image());
    EXPECT_EQ(run.result, 0) << n;
    EXPECT_TRUE(run.output == w.expected) << n;
  }
  // The offset ignored: the first table's data read again.
  UdifWriter ignored = w;
  PutBe64(ignored.resources[1].data() + 24, 0);
  DmgRun run = Convert(ignored.Image());
  EXPECT_NE(run.result, 0);

  // Offsets that lead outside the file: the table's own, or the sum.
  const uint64_t size = w.Image().size();
  struct Case {
    const char* name;
    uint64_t dataOffset, chunkOffset;  // of the second table, and of its first chunk
    int32_t messageId;
  };
  const Case cases[] = {
      {"a data offset past the file", size + 1, 0, MSG_BAD_BLOCK_TABLE},
      {"a data offset near 2^64", UINT64_MAX - 10, 0, MSG_BAD_BLOCK_TABLE},
      {"a chunk offset that the data offset takes past the file", size - 100, 200, 0},
      {"a chunk offset whose sum overflows", base, UINT64_MAX - base + 1, 0},
  };
  for (const Case& c : cases) {
    UdifWriter bad = w;
    PutBe64(bad.resources[1].data() + 24, c.dataOffset);
    PutBe64(bad.resources[1].data() + 204 + 24, c.chunkOffset);
    run = Convert(bad.Image());
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    EXPECT_LE(run.output.size(), 10u * 512) << c.name;  // the first table's at most
  }
}

TEST_F(DmgTest, EveryChunkDecodesToExactlyItsSectors) {
  // A chunk that gave less than its sectors would shift every chunk after
  // it; one that gave more would write over the next. Both fail the job,
  // having written the chunk before and no more of theirs than its sectors.
  const Bytes content = MixedBytes(8 * 512, 1), before = MixedBytes(1024, 2);
  struct Case {
    uint32_t type;
    uint64_t sectors;
    int32_t result, messageId;
  };
  const int32_t bad = ERROR_OBJECT_WRONG_TYPE;
  const Case cases[] = {
      {kUdifZlib, 9, bad, MSG_DAMAGED_BLOCK},
      {kUdifZlib, 7, bad, MSG_DAMAGED_BLOCK},
      {kUdifAdc, 9, bad, MSG_DAMAGED_BLOCK},
      {kUdifAdc, 7, bad, MSG_DAMAGED_BLOCK},
      {kUdifBzip2, 9, bad, MSG_DAMAGED_BLOCK},
      {kUdifBzip2, 7, RESULT_LIBRARY, MSG_ZLIB_ERROR},  // bzip2 stops a stream at its sectors itself
      {kUdifLzfse, 9, RESULT_LIBRARY, MSG_ZLIB_ERROR},
      {kUdifLzfse, 7, RESULT_LIBRARY, MSG_ZLIB_ERROR},
      {kUdifXz, 9, RESULT_LIBRARY, MSG_ZLIB_ERROR},
      {kUdifXz, 7, RESULT_LIBRARY, MSG_ZLIB_ERROR},
  };
  for (const Case& c : cases) {
    UdifWriter one;
    one.Add(c.type, content);
    const Bytes stored = one.dataFork;
    for (uint32_t n : {1u, 4u}) {
      ThreadCount threads(n);
      UdifWriter w;
      w.Add(kUdifStored, before);
      w.AddRaw(c.type, c.sectors, stored);
      w.Add(kUdifStored, MixedBytes(1024, 3));
      w.EndTable();
      const DmgRun run = Convert(w.Image());
      EXPECT_EQ(run.result, c.result) << std::hex << c.type << std::dec << " " << c.sectors << ", " << n;
      EXPECT_EQ(run.messageId, c.messageId) << std::hex << c.type << std::dec << " " << c.sectors << ", " << n;
      ASSERT_GE(run.output.size(), before.size());
      EXPECT_LE(run.output.size(), before.size() + c.sectors * 512);
      EXPECT_TRUE(Prefix(run.output, before.size()) == before);
    }
  }
}

TEST_F(DmgTest, FindsTheMarkerSplitOverTwoReads) {
  // "<?xml " starting k bytes before the end of the first 16 KiB piece.
  for (int k = 0; k <= 7; ++k) {
    UdifWriter w;
    w.Add(kUdifStored, MixedBytes(2 * 512, 1));
    w.EndTable();
    Append(w.dataFork, Filler(16384 - static_cast<size_t>(k) - w.dataFork.size()));
    shell.progress.clear();
    Bytes image = w.Image({}, false);  // no trailer: the search starts at 0
    DmgRun run = Convert(image);
    EXPECT_EQ(run.result, 0) << k;
    EXPECT_TRUE(run.output == w.expected) << k;
    if (k == 0) {
      // One piece searched in vain; the gauge counts the bytes read.
      ASSERT_GE(shell.progress.size(), 2u);
      EXPECT_EQ(shell.progress[0], (RecordingShell::Progress{16384, static_cast<int32_t>(image.size())}));
    }
  }
}

TEST_F(DmgTest, TheTrailerKeepsAListInsideTheImageDataFromBeingTaken) {
  // An uncompressed image holds whole files; property lists among them.
  std::string inner =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>CFBundleName</key>\n\t<string>App</string>\n</dict>\n</plist>\n";
  Bytes content = ToBytes(inner);
  content.resize(2048, 0);
  UdifWriter w;
  w.Add(kUdifStored, content);
  w.Add(kUdifZlib, MixedBytes(8192, 1));
  w.EndTable();
  DmgRun run = Convert(w.Image());
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);

  // A trailer that points elsewhere than at "<?xml " is not trusted: the
  // search then starts at the front.
  UdifWriter plain;
  plain.Add(kUdifStored, MixedBytes(2048, 2));
  plain.EndTable();
  std::string xml = plain.PropertyList();
  Bytes image = AssembleUdif(plain.dataFork, xml, false);
  Append(image, UdifTrailer(plain.dataFork.size(), 100, xml.size(), plain.sector));
  run = Convert(image);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == plain.expected);
}

// ---------------------------------------------------------------------------

struct BadInput {
  const char* name;
  int32_t result;
  int32_t messageId;
};

TEST_F(DmgTest, BadInputEndsWithAClearError) {
  UdifWriter good;
  good.Add(kUdifStored, MixedBytes(2048, 1));
  good.EndTable();
  const std::string xml = good.PropertyList();
  auto withXml = [&](std::string text) { return AssembleUdif(good.dataFork, text, true, good.sector); };
  auto withTable = [&](const std::vector<UdifEntry>& entries, const Bytes& stored) {
    UdifWriter w;
    w.dataFork = stored;
    w.AddTable(entries);
    return w.Image();
  };
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = xml;
    ReplaceOnce(text, from, to);
    return withXml(text);
  };
  Bytes zlibData = ZlibCompress(MixedBytes(4096, 2));
  Bytes corruptZlib = zlibData;
  for (size_t i = 10; i < 40; ++i) corruptZlib[i] ^= 0x5A;
  Bytes corruptBzip2 = Bzip2Compress(MixedBytes(4096, 3));
  for (size_t i = 20; i < 60; ++i) corruptBzip2[i] ^= 0x5A;
  // Each followed or led by copies of 67 bytes from 1 back, which make
  // codes enough to fill the chunk's sector.
  Bytes adcFromBefore = {0x81, 'a', 'b', 0x40, 0x00, 0x05};  // copies from 6 back after 2 bytes
  for (int i = 0; i < 8; ++i) Append(adcFromBefore, {0x7F, 0x00, 0x00});
  Bytes adcCut = {0x80, 'a'};
  for (int i = 0; i < 7; ++i) Append(adcCut, {0x7F, 0x00, 0x00});
  Append(adcCut, {0x85, 'a', 'b'});  // a literal run cut short
  Bytes cut = good.Image();
  cut.resize(good.dataFork.size() + xml.size() / 2);
  Bytes noMarker = Filler(40000);

  struct Case {
    BadInput expect;
    Bytes image;
  };
  const std::vector<Case> cases = {
      {{"empty file", 212, 0}, {}},
      {{"no <?xml", 212, 0}, noMarker},
      {{"root not plist", 212, 0},
       AssembleUdif(MixedBytes(2048, 1),
                    "<?xml version=\"1.0\"?>\n<array version=\"1.0\">\n<data>" +
                        Base64(MishTable({{1, 0, 4, 0, 2048}})) + "</data>\n</array>\n",
                    false)},
      {{"version 1.1", 212, 0}, edited("<plist version=\"1.0\">", "<plist version=\"1.1\">")},
      {{"no version", 212, 0}, edited("<plist version=\"1.0\">", "<plist>")},
      {{"whitespace-only data", 212, MSG_BAD_BLOCK_TABLE},
       edited("<key>Data</key>\n\t\t\t\t<data>\n", "<key>Data</key><data> \n\t</data><data>")},
      {{"fewer than four base64 characters", 212, MSG_BAD_BLOCK_TABLE},
       edited("<key>Data</key>\n\t\t\t\t<data>\n", "<key>Data</key><data>TQ</data><data>")},
      {{"corrupt zlib", 1, MSG_ZLIB_ERROR}, withTable({{kUdifZlib, 0, 8, 0, corruptZlib.size()}}, corruptZlib)},
      {{"corrupt bzip2", 1, MSG_ZLIB_ERROR}, withTable({{kUdifBzip2, 0, 8, 0, corruptBzip2.size()}}, corruptBzip2)},
      {{"ADC copy from before the start", 1, MSG_ZLIB_ERROR},
       withTable({{kUdifAdc, 0, 1, 0, adcFromBefore.size()}}, adcFromBefore)},
      {{"ADC chunk cut inside a code", 1, MSG_ZLIB_ERROR}, withTable({{kUdifAdc, 0, 1, 0, adcCut.size()}}, adcCut)},
      {{"stored length mismatch", 115, 0}, withTable({{kUdifStored, 0, 4, 0, 2047}}, MixedBytes(2048, 4))},
      {{"sector count beyond 32 bits: an image past the bound", ERROR_OBJECT_TOO_LARGE, MSG_DECLARES_TOO_LARGE},
       withTable({{kUdifStored, 0, (uint64_t{1} << 32) + 4, 0, 2048}}, MixedBytes(2048, 4))},
      {{"stored chunk past the end of the file", 212, 0}, withTable({{kUdifStored, 0, 4, 1 << 20, 2048}}, {})},
      {{"zlib chunk past the end of the file", 212, 0}, withTable({{kUdifZlib, 0, 4, 1 << 20, 100}}, {})},
      {{"unknown chunk type", 212, MSG_UNSUPPORTED}, withTable({{kUnknownType, 0, 4, 0, 100}}, MixedBytes(100, 5))},
      {{"file cut inside the list", 212, 0}, cut},
      {{"malformed XML", 1, MSG_EXPAT_ERROR}, edited("</array>", "</arrey>")},
      {{"chunk data where the list should be", 1, MSG_EXPAT_ERROR},
       withXml("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><<<")},
  };
  const int64_t baseline = LiveAllocations();
  for (const Case& c : cases) {
    DmgRun run = Convert(c.image);
    EXPECT_EQ(run.result, c.expect.result) << c.expect.name;
    EXPECT_EQ(run.messageId, c.expect.messageId) << c.expect.name;
    if (c.expect.result == 212 && c.expect.messageId == 0 && std::string(c.expect.name) != "file cut inside the list") {
      EXPECT_TRUE(run.output.empty()) << c.expect.name;
    }
    EXPECT_EQ(LiveAllocations(), baseline) << c.expect.name;
  }
}

TEST_F(DmgTest, UpperCaseRootIsAccepted) {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(2048, 1));
  w.EndTable();
  std::string xml = w.PropertyList();
  ReplaceOnce(xml, "<plist version=\"1.0\">", "<PLIST VERSION=\"1.0\">");
  ReplaceOnce(xml, "</plist>", "</PLIST>");
  // Without the lower-case end marker the list ends with the file.
  DmgRun run = Convert(AssembleUdif(w.dataFork, xml, false));
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);
}

TEST_F(DmgTest, KeepsWhatCompleteTablesWroteBeforeAFailure) {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(4096, 1));
  w.EndTable();
  w.AddRaw(kUdifStored, 4, MixedBytes(2047, 2));
  w.EndTable();
  DmgRun run = Convert(w.Image());
  EXPECT_EQ(run.result, 115);
  EXPECT_TRUE(run.output == w.expected);
}

// What zlib said of a chunk that does not inflate is no longer a line for
// developers on stderr: it is the job's reason, with the chunk's place.
TEST_F(DmgTest, TheInflateFailureIsTheReasonNotADiagnostic) {
  Bytes data = ZlibCompress(MixedBytes(4096, 2));
  for (size_t i = 10; i < 40; ++i) data[i] ^= 0x5A;
  UdifWriter w;
  w.AddRaw(kUdifZlib, 8, data);
  w.EndTable();
  testing::internal::CaptureStderr();
  DmgRun run = Convert(w.Image());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
  const std::string reason = JobState.reason.text;
  EXPECT_NE(reason.find("chunk 0 of table 1"), std::string::npos) << reason;
  EXPECT_NE(reason.find("does not inflate (invalid data)"), std::string::npos) << reason;
}

// ADC codes with what they stand for, kept side by side.
struct AdcCodes {
  Bytes codes, expected;
  void Literal(const Bytes& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 128) {
      size_t k = std::min<size_t>(128, bytes.size() - at);
      codes.push_back(static_cast<uint8_t>(0x80 | (k - 1)));
      codes.insert(codes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + k));
      expected.insert(expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + k));
    }
  }
  void Copy(uint32_t length, uint32_t distance) {  // three-byte code: 4..67 bytes, 1..65536 back
    codes.push_back(static_cast<uint8_t>(0x40 | (length - 4)));
    codes.push_back(static_cast<uint8_t>((distance - 1) >> 8));
    codes.push_back(static_cast<uint8_t>(distance - 1));
    for (uint32_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
  }
  // Single-byte literals until the codes reach size.
  void PadTo(size_t size) {
    if ((size - codes.size()) % 2 == 1) Literal({'y', 'z'});
    while (codes.size() < size) Literal({'x'});
  }
};

TEST_F(DmgTest, AdcCodesFollowTheFormat) {
  // The three kinds of code, written out by hand, then copies that fill
  // the chunk's sector.
  UdifWriter small;
  Bytes codes = {0x82, 'a',  'b', 'c',                            // literal run: "abc"
                 0x00, 0x02,                                      // two-byte code: 3 bytes from 3 back, "abc"
                 0x46, 0x00, 0x00};                               // three-byte code: 10 bytes from 1 back, "cccccccccc"
  for (int i = 0; i < 7; ++i) Append(codes, {0x7F, 0x00, 0x00});  // 67 bytes from 1 back
  Append(codes, {0x57, 0x00, 0x00});                              // 27 bytes from 1 back
  small.AddRaw(kUdifAdc, 1, codes);
  small.EndTable();
  DmgRun run = Convert(small.Image());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(ToString(run.output), "abcabccccccccccc" + std::string(496, 'c'));

  // Over 64 KiB of output, a copy from the farthest distance whose code is
  // cut by the first 16 KiB read, and literal runs across later reads.
  AdcCodes adc;
  adc.Literal(RandomBytes(1024, 1));
  while (adc.expected.size() < 70000) adc.Copy(67, 1024 - static_cast<uint32_t>(adc.expected.size() % 7));
  adc.PadTo(16383);
  adc.Copy(67, 65536);
  adc.Literal(RandomBytes(40 * 1024, 2));
  adc.Copy(5, 65536);
  adc.Literal(Bytes((512 - adc.expected.size() % 512) % 512, 'q'));  // a whole number of sectors
  UdifWriter big;
  big.AddRaw(kUdifAdc, adc.expected.size() / 512, adc.codes);
  big.EndTable();
  run = Convert(big.Image());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output.size(), adc.expected.size());
  EXPECT_TRUE(run.output == adc.expected);
}

// ---------------------------------------------------------------------------

TEST_F(DmgTest, StopDuringTheSearchWritesNothing) {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(2048, 1));
  w.EndTable();
  Append(w.dataFork, Filler(64 * 1024));
  shell.stopAtCheck = 0;
  DmgRun run = Convert(w.Image({}, false));
  EXPECT_EQ(run.result, 304);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(shell.checks, 1);
  EXPECT_TRUE(shell.progress.empty());
}

TEST_F(DmgTest, StopDuringTheParse) {
  // Enough tables that the list spans several pieces.
  UdifWriter w;
  for (int i = 0; i < 200; ++i) {
    w.Add(kUdifStored, MixedBytes(512, static_cast<uint32_t>(i)));
    w.EndTable();
  }
  Bytes image = w.Image();
  ASSERT_GT(w.PropertyList().size(), 3u * 32768);
  shell.stopAtCheck = 1;  // the second poll: before the second table's chunk
  DmgRun run = Convert(image);
  EXPECT_EQ(run.result, 304);
  EXPECT_EQ(shell.checks, 2);
  // Tables completed before the stop stay written.
  EXPECT_FALSE(run.output.empty());
  EXPECT_LT(run.output.size(), w.expected.size());
  EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), w.expected.begin()));
  for (const auto& p : shell.progress) EXPECT_NE(p, (RecordingShell::Progress{100, 100}));
}

// A table of count chunks of one kind, 1 KiB of output each.
UdifWriter TableOfOneKind(uint32_t type, uint32_t count) {
  UdifWriter w;
  for (uint32_t i = 0; i < count; ++i) {
    if (type == kUdifZero)
      w.AddZeros(type, 2);
    else
      w.Add(type, MixedBytes(1024, i));
  }
  w.EndTable();
  return w;
}

TEST_F(DmgTest, StopIsHeardBeforeEveryChunkOfEveryKind) {
  // Stop is polled before every chunk, whatever its kind, so a stop k polls
  // into the table leaves exactly k chunks; and once after the last chunk,
  // so a stop that came while it was written is not taken for a success.
  constexpr uint32_t kChunks = 300;
  for (uint32_t type : {kUdifStored, kUdifZero, kUdifZlib, kUdifBzip2, kUdifAdc}) {
    const UdifWriter w = TableOfOneKind(type, kChunks);
    const Bytes image = w.Image();
    shell = RecordingShell{};
    shell.stopAtCheck = int64_t{1} << 40;
    DmgRun run = Convert(image);
    ASSERT_EQ(run.result, 0) << type;
    ASSERT_TRUE(run.output == w.expected) << type;
    const int64_t polls = shell.checks;
    const int64_t beforeTable = polls - kChunks - 1;  // between pieces of the list
    ASSERT_GE(beforeTable, 0) << type;

    for (int64_t k : {int64_t{0}, int64_t{5}, int64_t{kChunks - 1}, int64_t{kChunks}}) {
      shell = RecordingShell{};
      shell.stopAtCheck = beforeTable + k;
      run = Convert(image);
      EXPECT_EQ(run.result, ERROR_BREAK) << type << " " << k;
      EXPECT_EQ(shell.checks, beforeTable + k + 1) << type << " " << k;
      const size_t written = static_cast<size_t>(std::min<int64_t>(k, kChunks)) * 1024;
      EXPECT_EQ(run.output.size(), written) << type << " " << k;
      EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), w.expected.begin())) << type << " " << k;
    }
  }
}

TEST_F(DmgTest, StopIsHeardBetweenLargeZeroRuns) {
  // 1000 zero runs of 1 GiB each, an image of nearly 1 TiB: a stop three
  // runs into the table leaves three runs' worth of hole, not the image.
  constexpr uint32_t kRuns = 1000;
  constexpr uint64_t kRunSectors = uint64_t{1} << 21;
  auto image = [](uint64_t sectors) {
    UdifWriter w;
    for (uint32_t i = 0; i < kRuns; ++i) {
      w.AddEntry({kUdifZero, w.sector, sectors, 0, 0});
      w.sector += sectors;
    }
    w.EndTable();
    return w.Image();
  };
  // The same list with runs of one sector polls as often between pieces.
  shell.stopAtCheck = int64_t{1} << 40;
  ASSERT_EQ(Convert(image(1)).result, 0);
  const int64_t beforeTable = shell.checks - kRuns - 1;
  ASSERT_GE(beforeTable, 0);

  shell = RecordingShell{};
  shell.stopAtCheck = beforeTable + 3;
  WriteFile("large.dmg", image(kRunSectors));
  FileHandle* input = Open("large.dmg", MODE_OLDFILE);
  FileHandle* output = Open("out.iso", MODE_NEWFILE);
  EXPECT_EQ(ConvertDmg(&shell, input, output), ERROR_BREAK);
  EXPECT_EQ(GetFileSize(output), static_cast<int64_t>(3 * kRunSectors * 512));
  Close(output);
  Close(input);
  DeleteFile("out.iso");
}

TEST_F(DmgTest, ChunksOutsideTheDeclaredImageOrBeyondTheirDataAreRefused) {
  // The trailer declares the image's sectors: no chunk lies past them, the
  // output never grows past them, and a compressed chunk covers no more
  // sectors than its stored bytes can decode to. Each image is refused as
  // corrupt, having written no more than the chunks before the bad one.
  const Bytes stored = MixedBytes(2048, 1);
  const Bytes zeroStream = ZlibCompress(Bytes(4096, 0));
  const Bytes zeroBzip2 = Bzip2Compress(Bytes(4096, 0));
  const Bytes longStream = ZlibCompress(MixedBytes(64 * 1024, 2));
  const Bytes adc = {0x82, 'a', 'b', 'c', 0x46, 0x00, 0x00, 0x46, 0x00, 0x00};  // 23 bytes of output
  // One table on a data fork; the trailer declares sectors.
  auto image = [](const Bytes& dataFork, const std::vector<UdifEntry>& entries, uint64_t sectors) {
    UdifWriter w;
    w.dataFork = dataFork;
    w.AddTable(entries);
    w.sector = sectors;
    return w.Image();
  };
  struct Case {
    const char* name;
    Bytes image;
    int32_t result, messageId;
    size_t written;  // the most bytes of output before the refusal
  };
  const int32_t bad = ERROR_OBJECT_WRONG_TYPE;
  const uint64_t big = uint64_t{1} << 30;  // sectors: 512 GiB, inside the bound
  const std::vector<Case> cases = {
      {"zero run past the trailer's sector count", image({}, {{kUdifZero, 0, 1000, 0, 0}}, 999), bad,
       MSG_TABLES_UNCOVERED, 0},
      {"zero run that starts past the image",
       image(stored, {{kUdifStored, 0, 4, 0, 2048}, {kUdifZero, 1000, 8, 0, 0}}, 100), bad, MSG_BAD_BLOCK_TABLE, 0},
      {"stored chunk placed past the image", image(stored, {{kUdifStored, 8, 4, 0, 2048}}, 10), bad,
       MSG_BAD_BLOCK_TABLE, 0},
      {"zero run of 2^31 sectors in an image of 2^30", image({}, {{kUdifZero, 0, 2 * big, 0, 0}}, big), bad,
       MSG_TABLES_UNCOVERED, 0},
      {"zero run of 2^50 sectors in an image of 2^40, past the bound",
       image({}, {{kUdifZero, 0, uint64_t{1} << 50, 0, 0}}, uint64_t{1} << 40), ERROR_OBJECT_TOO_LARGE,
       MSG_DECLARES_TOO_LARGE, 0},
      {"zlib chunk whose stream cannot fill its sectors",
       image(zeroStream, {{kUdifZlib, 0, big, 0, zeroStream.size()}}, big), bad, 0, 0},
      {"bzip2 chunk whose stream cannot fill its sectors",
       image(zeroBzip2, {{kUdifBzip2, 0, zeroBzip2.size() << 13, 0, zeroBzip2.size()}}, zeroBzip2.size() << 13), bad, 0,
       0},
      {"ADC chunk whose codes cannot fill its sectors", image(adc, {{kUdifAdc, 0, 1, 0, adc.size()}}, 1), bad, 0, 0},
      {"stored chunk longer than the file", image(stored, {{kUdifStored, 0, big, 0, big * 512}}, big), bad, 0, 0},
      {"zlib stream that inflates past its sectors", image(longStream, {{kUdifZlib, 0, 16, 0, longStream.size()}}, 24),
       bad, MSG_DAMAGED_BLOCK, 16 * 512},
  };
  const int64_t baseline = LiveAllocations();
  for (const Case& c : cases) {
    DmgRun run = Convert(c.image);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    EXPECT_LE(run.output.size(), c.written) << c.name;
    EXPECT_EQ(LiveAllocations(), baseline) << c.name;
  }

  // A table's entries count from the table's first sector: the second
  // table starts at 100, so its run of 110 ends at 210, past 200.
  UdifWriter two;
  two.AddTable({{kUdifZero, 0, 100, 0, 0}});
  two.resources.push_back(MishTable({{kUdifZero, 0, 110, 0, 0}, {kUdifEnd, 110, 0, 0, 0}}, 100));
  two.sector = 200;
  DmgRun run = Convert(two.Image());
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, MSG_TABLES_UNCOVERED);
  EXPECT_EQ(run.output.size(), 100u * 512);
  two.sector = 210;
  run = Convert(two.Image());
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output.size(), 210u * 512);
}

TEST_F(DmgTest, ATableNeverGrowsPastWhatTheFileHolds) {
  // Entities declared in the list can make one "data" element far longer
  // than the file; the text is refused once it passes the file's size,
  // before its buffer grows any further. Counted through the allocation
  // hook: text of 4 MB takes no more allocations than text of 256 KB, where
  // a buffer that kept doubling would take four more.
  auto list = [](int uses) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"" + std::string(1000, 'A') +
                      "\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n"
                      "<plist version=\"1.0\"><dict><key>x</key><data>";
    for (int i = 0; i < uses; ++i) xml += "&c;";
    xml += "</data></dict></plist>\n";
    return AssembleUdif({}, xml, true, 0);
  };
  int64_t allocations[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const Bytes image = list(k == 0 ? 1 : 16);
    ASSERT_LT(image.size(), 4096u);
    FailAllocationAt(-1);
    DmgRun run = Convert(image);
    allocations[k] = AllocationCount();
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << k;
    EXPECT_TRUE(run.output.empty()) << k;
  }
  EXPECT_EQ(allocations[1], allocations[0]);
}

TEST_F(DmgTest, TheGaugeScalesLargeFiles) {
  // 3 GiB, nearly all of it a hole before the list: the gauge counts in
  // units of four bytes, up to 3 x 2^28.
  UdifWriter w;
  for (int i = 0; i < 2000; ++i) w.AddZeros(kUdifZero, 1);
  w.EndTable();
  std::string xml = w.PropertyList();
  const int64_t size = int64_t{3} << 30;
  const int64_t xmlOffset = size - 512 - static_cast<int64_t>(xml.size());
  WriteSparse("big.dmg", size,
              {{xmlOffset, ToBytes(xml)},
               {size - 512, UdifTrailer(0, static_cast<uint64_t>(xmlOffset), xml.size(), 2000)}});
  DmgRun run = ConvertFile("big.dmg");
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);
  ASSERT_GE(shell.progress.size(), 2u);
  EXPECT_EQ(shell.progress[0], (RecordingShell::Progress{static_cast<int32_t>((xmlOffset + 16384) >> 2), 805306368}));
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(DmgTest, ChunkOffsetsBeyondFourGigabytes) {
  // The same offset taken modulo 2^32 would find other bytes.
  const int64_t high = (int64_t{1} << 32) + 8192;
  Bytes right = MixedBytes(2048, 1), wrong = MixedBytes(2048, 2);
  UdifWriter w;
  w.AddEntry({kUdifStored, 0, 4, static_cast<uint64_t>(high), 2048});
  w.EndTable();
  std::string xml = w.PropertyList();
  const int64_t xmlOffset = high + 4096;
  const int64_t size = xmlOffset + static_cast<int64_t>(xml.size()) + 512;
  WriteSparse("far.dmg", size,
              {{8192, wrong},
               {high, right},
               {xmlOffset, ToBytes(xml)},
               {size - 512,
                UdifTrailer(static_cast<uint64_t>(xmlOffset), static_cast<uint64_t>(xmlOffset), xml.size(), 4)}});
  DmgRun run = ConvertFile("far.dmg");
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == right);
}

TEST_F(DmgTest, LongZeroRunsBecomeHolesAtTheEndOfTheOutput) {
  // A zero chunk of 512 GiB, as a fuzzed table had it, between two stored
  // chunks: written out it would take hours; as a hole it takes no time.
  // A zero run at the very end still makes the file its full length.
  const uint64_t sectors = uint64_t{1} << 30;
  const int64_t hole = static_cast<int64_t>(sectors * 512);
  const Bytes head = MixedBytes(1024, 1), tail = MixedBytes(2048, 2);
  UdifWriter w;
  w.Add(kUdifStored, head);
  w.AddEntry({kUdifZero, w.sector, sectors, 0, 0});
  w.sector += sectors;
  w.Add(kUdifStored, tail);
  w.AddZeros(kUdifZeroFill, 3);
  w.EndTable();
  WriteFile("disk.dmg", w.Image());
  FileHandle* input = Open("disk.dmg", MODE_OLDFILE);
  FileHandle* output = Open("out.iso", MODE_NEWFILE);
  ASSERT_EQ(ConvertDmg(&shell, input, output), 0);
  const int64_t size = GetFileSize(output);
  Close(output);
  Close(input);
  const int64_t tailAt = 1024 + hole;
  ASSERT_EQ(size, tailAt + 2048 + 3 * 512);

  FileHandle* result = Open("out.iso", MODE_OLDFILE);
  Bytes got(1024);
  EXPECT_EQ(Read(result, got.data(), 1024), 1024);
  EXPECT_TRUE(got == head);
  for (int64_t at : {int64_t{1024}, hole / 2, tailAt - 512, tailAt + 2048}) {
    Bytes zeros(512, 0xEE);
    ASSERT_TRUE(ChangeFilePosition(result, at, OFFSET_BEGINNING));
    EXPECT_EQ(Read(result, zeros.data(), 512), 512);
    EXPECT_TRUE(zeros == Bytes(512, 0)) << at;
  }
  got.resize(2048);
  ASSERT_TRUE(ChangeFilePosition(result, tailAt, OFFSET_BEGINNING));
  EXPECT_EQ(Read(result, got.data(), 2048), 2048);
  EXPECT_TRUE(got == tail);
  Close(result);
  DeleteFile("out.iso");
}

TEST_F(DmgTest, ChunksReadOnlyTheirOwnDataInsideTheFile) {
  // Each chunk that reads data owns its stored bytes: together the chunks
  // cannot read more than the file holds, and a compressed chunk is not
  // read past its stored length. Otherwise a small table could make the
  // reader go through the same bytes once per entry.
  const Bytes stored = MixedBytes(8192, 1);
  const Bytes zlibData = ZlibCompress(MixedBytes(8192, 2));
  const Bytes bzipData = Bzip2Compress(MixedBytes(8192, 3));
  auto withTable = [](const std::vector<UdifEntry>& entries, const Bytes& dataFork) {
    UdifWriter w;
    w.dataFork = dataFork;
    w.AddTable(entries);
    return w.Image();
  };
  struct Case {
    const char* name;
    std::vector<UdifEntry> entries;
    const Bytes* dataFork;
    int32_t result;
    int32_t messageId;
    size_t written;  // the most bytes of output before the failure
  };
  const uint64_t z = zlibData.size(), b = bzipData.size();
  const std::vector<Case> cases = {
      {"the same stored data twice",
       {{kUdifStored, 0, 16, 0, 8192}, {kUdifStored, 16, 16, 0, 8192}},
       &stored,
       212,
       0,
       8192},
      {"one stored run longer than the file", {{kUdifStored, 0, 64, 0, 32768}}, &stored, 212, 0, 0},
      {"offset beyond the file", {{kUdifAdc, 0, 1, 1 << 20, 1}}, &stored, 212, 0, 0},
      {"the same zlib stream over and over",
       {{kUdifZlib, 0, 16, 0, z}, {kUdifZlib, 16, 16, 0, z}, {kUdifZlib, 32, 16, 0, z}, {kUdifZlib, 48, 16, 0, z}},
       &zlibData,
       212,
       0,
       8192},
      {"zlib stream longer than its chunk", {{kUdifZlib, 0, 16, 0, z - 8}}, &zlibData, 212, 0, 8192},
      {"zlib chunk with no stored bytes", {{kUdifZlib, 0, 16, 0, 0}}, &zlibData, 212, 0, 0},
      {"bzip2 stream longer than its chunk", {{kUdifBzip2, 0, 16, 0, b - 8}}, &bzipData, 212, 0, 8192},
      {"bzip2 stream that yields more than its sectors", {{kUdifBzip2, 0, 8, 0, b}}, &bzipData, 1, MSG_ZLIB_ERROR, 0},
  };
  for (const Case& c : cases) {
    DmgRun run = Convert(withTable(c.entries, *c.dataFork));
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    EXPECT_LE(run.output.size(), c.written) << c.name;
  }
}

TEST_F(DmgTest, LzfseAndXzChunksFillTheirSectorsExactly) {
  // Every block kind of LZFSE, and xz as liblzma writes it, each followed
  // by a stored chunk, decode to their sectors.
  const Bytes data = MixedBytes(96 * 1024, 1);
  UdifWriter w;
  for (LzfseBlockKind kind : {LzfseBlockKind::Stored, LzfseBlockKind::Lzvn, LzfseBlockKind::V1, LzfseBlockKind::V2}) {
    w.AddRaw(kUdifLzfse, data.size() / 512, EncodeLzfse(data, kind, 32 * 1024));
    Append(w.expected, data);
    w.Add(kUdifStored, MixedBytes(1024, 2));
  }
  w.Add(kUdifXz, data);
  w.Add(kUdifStored, MixedBytes(1024, 3));
  w.EndTable();
  DmgRun run = Convert(w.Image());
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == w.expected);

  // Damaged chunks after a stored one: the stored chunk stays written, and
  // nothing follows but a prefix of the damaged chunk's content. A stream
  // must fill exactly its sectors, with nothing after it.
  const Bytes content = MixedBytes(16 * 1024, 4);
  const Bytes lzfse = EncodeLzfse(content, LzfseBlockKind::V2, 4096);
  const Bytes xz = XzCompress(content);
  auto spoiled = [](Bytes b, size_t at) {
    b[at] ^= 0x41;
    return b;
  };
  auto trailed = [](Bytes b) {
    Append(b, {0, 0, 0, 0});
    return b;
  };
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t sectors;
    Bytes stored;
    int32_t result, messageId;
  };
  const std::vector<Case> cases = {
      {"LZFSE shorter than its sectors", kUdifLzfse, 33, lzfse, 1, MSG_ZLIB_ERROR},
      {"LZFSE longer than its sectors", kUdifLzfse, 31, lzfse, 1, MSG_ZLIB_ERROR},
      {"LZFSE with bytes after its end", kUdifLzfse, 32, trailed(lzfse), 1, MSG_ZLIB_ERROR},
      {"LZFSE with a bad block magic", kUdifLzfse, 32, spoiled(lzfse, 3), 1, MSG_ZLIB_ERROR},
      {"LZFSE cut short", kUdifLzfse, 32, Prefix(lzfse, lzfse.size() - 100), ERROR_OBJECT_WRONG_TYPE, 0},
      {"xz shorter than its sectors", kUdifXz, 33, xz, 1, MSG_ZLIB_ERROR},
      {"xz longer than its sectors", kUdifXz, 31, xz, 1, MSG_ZLIB_ERROR},
      {"xz with bytes after its end", kUdifXz, 32, trailed(xz), 1, MSG_ZLIB_ERROR},
      {"xz with a bad check value", kUdifXz, 32, spoiled(xz, xz.size() - 20), 1, MSG_ZLIB_ERROR},
      {"xz cut short", kUdifXz, 32, Prefix(xz, xz.size() - 100), ERROR_OBJECT_WRONG_TYPE, 0},
  };
  const Bytes before = MixedBytes(2048, 5);
  const int64_t baseline = LiveAllocations();
  for (const Case& c : cases) {
    UdifWriter bad;
    bad.Add(kUdifStored, before);
    bad.AddRaw(c.type, c.sectors, c.stored);
    bad.Add(kUdifStored, MixedBytes(1024, 6));
    bad.EndTable();
    run = Convert(bad.Image());
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.messageId, c.messageId) << c.name;
    ASSERT_GE(run.output.size(), before.size()) << c.name;
    EXPECT_TRUE(Prefix(run.output, before.size()) == before) << c.name;
    const Bytes rest(run.output.begin() + static_cast<std::ptrdiff_t>(before.size()), run.output.end());
    EXPECT_LE(rest.size(), content.size()) << c.name;
    EXPECT_TRUE(rest == Prefix(content, std::min(rest.size(), content.size()))) << c.name;
    EXPECT_EQ(LiveAllocations(), baseline) << c.name;
  }

  // Decoded whole only: a chunk of more than 4 MiB is one this reader
  // cannot decode, refused before its data is read.
  const Bytes large = Bytes((4 << 20) + 512, 0);
  UdifWriter big;
  big.Add(kUdifStored, before);
  big.AddRaw(kUdifLzfse, large.size() / 512, EncodeLzfse(large, LzfseBlockKind::Lzvn));
  big.EndTable();
  run = Convert(big.Image());
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, MSG_UNSUPPORTED);
  EXPECT_TRUE(run.output == before);
}

// Where the stored data of table t's first entry of the given type lies.
uint64_t StoredOffset(const UdifWriter& w, size_t t, uint32_t type) {
  const Bytes& table = w.resources[t];
  for (size_t at = 204; at + 40 <= table.size(); at += 40)
    if (Be32(table.data() + at) == type) return Be64(table.data() + at + 24);
  ADD_FAILURE() << "no entry of type " << std::hex << type;
  return 0;
}

// The CRC-32 of the first table's output, with its zero runs of either
// kind counted as zeros or left out.
uint32_t FirstTableCrc(const UdifWriter& w, bool countIgnore, bool countZeroFill) {
  const Bytes& table = w.resources[0];
  Bytes covered;
  size_t at = 0;
  for (size_t e = 204; e + 40 <= table.size() && Be32(table.data() + e) != kUdifEnd; e += 40) {
    const uint32_t type = Be32(table.data() + e);
    if (type == kUdifComment) continue;
    const size_t bytes = Be64(table.data() + e + 16) * 512;
    if ((type != kUdifZero || countIgnore) && (type != kUdifZeroFill || countZeroFill))
      covered.insert(covered.end(), w.expected.begin() + static_cast<std::ptrdiff_t>(at),
                     w.expected.begin() + static_cast<std::ptrdiff_t>(at + bytes));
    at += bytes;
  }
  return UdifCrc32Of(covered);
}

TEST_F(DmgTest, ChecksumsGiveOneResultAtEveryThreadCount) {
  // Each table's CRC-32 is checked once all its chunks are written, over
  // the bytes it wrote: a mismatch fails the job after that table, with the
  // same output at every thread count. Check values of other kinds, and the
  // trailer's, are not read.
  const UdifWriter w = SmallKinds();
  const Bytes sound = w.Image();
  const size_t all = w.expected.size(), first = all - 4096;  // the second table writes 4096 bytes
  const size_t trailer = sound.size() - 512;
  const uint32_t firstCrc = Be32(w.resources[0].data() + kMishChecksum + 8);
  const uint32_t secondCrc = Be32(w.resources[1].data() + kMishChecksum + 8);
  ASSERT_EQ(firstCrc, FirstTableCrc(w, false, true));  // the writer's rule, as hdiutil's images have it

  auto tableSays = [&](size_t t, const UdifChecksum& checksum) {
    UdifWriter changed = w;
    PutChecksum(changed.resources[t].data() + kMishChecksum, checksum);
    return changed.Image();
  };
  auto flipped = [&](size_t at, uint8_t bits) {
    Bytes b = sound;
    b[at] ^= bits;
    return b;
  };
  struct Case {
    const char* name;
    Bytes image;
    int32_t result, messageId;
    size_t written;
    bool intact;  // the output is what the image was made from, as far as it goes
  };
  const int32_t bad = ERROR_OBJECT_WRONG_TYPE;
  const std::vector<Case> cases = {
      {"as written", sound, 0, 0, all, true},
      {"the first table's CRC off by a bit", tableSays(0, UdifCrc(firstCrc ^ 1)), bad, MSG_CHECKSUM_MISMATCH, first,
       true},
      {"the last table's CRC wrong", tableSays(1, UdifCrc(secondCrc ^ 0x80000000)), bad, MSG_CHECKSUM_MISMATCH, all,
       true},
      {"a CRC with the ignore run as zeros", tableSays(0, UdifCrc(FirstTableCrc(w, true, true))), bad,
       MSG_CHECKSUM_MISMATCH, first, true},
      {"a CRC without the zero-fill run", tableSays(0, UdifCrc(FirstTableCrc(w, false, false))), bad,
       MSG_CHECKSUM_MISMATCH, first, true},
      // Damage no decoder sees: raw bytes, and an ADC literal.
      {"a stored byte changed", flipped(StoredOffset(w, 0, kUdifStored) + 10, 0x20), bad, MSG_CHECKSUM_MISMATCH, first,
       false},
      {"an ADC literal changed", flipped(StoredOffset(w, 0, kUdifAdc) + 1, 0x20), bad, MSG_CHECKSUM_MISMATCH, first,
       false},
      {"type 0: no check value", tableSays(0, {0, 0, firstCrc ^ 1}), 0, 0, all, true},
      {"a type this reader does not know", tableSays(0, {7, 32, firstCrc ^ 1}), 0, 0, all, true},
      {"type 2 of 64 bits", tableSays(0, {kUdifCrc32, 64, firstCrc ^ 1}), 0, 0, all, true},
      // Checking the data fork would take a second reading of the file.
      {"a wrong data fork checksum", flipped(trailer + kKolyDataForkChecksum + 8, 1), 0, 0, all, true},
      {"a wrong master checksum", flipped(trailer + kKolyMasterChecksum + 8, 1), 0, 0, all, true},
  };
  for (const Case& c : cases) {
    Bytes alone;
    for (uint32_t n : kThreadCounts) {
      ThreadCount threads(n);
      const DmgRun run = Convert(c.image);
      EXPECT_EQ(run.result, c.result) << c.name << ", " << n << " threads";
      EXPECT_EQ(run.messageId, c.messageId) << c.name << ", " << n << " threads";
      EXPECT_EQ(run.output.size(), c.written) << c.name << ", " << n << " threads";
      if (n == 1) alone = run.output;
      EXPECT_TRUE(run.output == alone) << c.name << ", " << n << " threads";
      EXPECT_EQ(run.output == Prefix(w.expected, std::min(c.written, all)), c.intact) << c.name << ", " << n;
    }
  }

  // Through the engine the job fails with the message.
  WriteFile("damaged.dmg", cases[1].image);
  RecordingShell failing;
  failing.answerYes = true;
  EXPECT_FALSE(ConvertImage(&failing, "damaged.dmg"));
  ASSERT_EQ(failing.errors.size(), 1u);
  EXPECT_EQ(failing.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(failing.errors[0].message, "checksum mismatch: the image is damaged");
  EXPECT_FALSE(Exists("damaged.iso"));
}

// ---------------------------------------------------------------------------

TEST_F(DmgTest, MissingLibraries) {
  UdifWriter w = EveryKind();
  Bytes image = w.Image();
  struct Case {
    bool expat, zlib, bzip2, lzma;
    int32_t result, messageId;
  };
  const Case cases[] = {
      {false, true, true, true, 1, MSG_EXPAT_REQUIRED},  {true, false, true, true, 1, MSG_ZLIB_REQUIRED},
      {false, false, true, true, 1, MSG_EXPAT_REQUIRED}, {true, true, false, true, 1, MSG_ZLIB_REQUIRED},
      {true, true, true, false, 1, MSG_ZLIB_REQUIRED},
  };
  for (const Case& c : cases) {
    ExpatAvailable = c.expat;
    ZlibAvailable = c.zlib;
    Bzip2Available = c.bzip2;
    LzmaAvailable = c.lzma;
    DmgRun run = Convert(image);
    OpenOptionalLibraries();
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.messageId, c.messageId);
    if (c.bzip2 && c.lzma) {
      EXPECT_TRUE(run.output.empty());
    } else {
      // The chunks before the first one of the missing library's kind.
      EXPECT_LT(run.output.size(), w.expected.size());
      EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), w.expected.begin()));
    }
  }
  // Without bzip2 an image with no bzip2 chunk still converts.
  UdifWriter z;
  z.Add(kUdifZlib, MixedBytes(8192, 1));
  z.EndTable();
  Bzip2Available = false;
  DmgRun run = Convert(z.Image());
  OpenOptionalLibraries();
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == z.expected);
}

TEST_F(DmgTest, EveryAllocationFailureIsReported) {
  UdifWriter w = SmallKinds();
  WriteFile("disk.dmg", w.Image());
  const int64_t baseline = LiveAllocations();
  int64_t failures = 0;
  for (int64_t i = 0;; ++i) {
    FailAllocationAt(i);
    DmgRun run = ConvertFile("disk.dmg");
    const int64_t made = AllocationCount();
    FailAllocationAt(-1);
    EXPECT_EQ(LiveAllocations(), baseline) << i;
    if (made <= i) {  // nothing failed: the whole image went through
      EXPECT_EQ(run.result, 0);
      EXPECT_TRUE(run.output == w.expected);
      break;
    }
    ++failures;
    EXPECT_TRUE(run.result == ERROR_NO_FREE_STORE || (run.result == 1 && run.messageId == MSG_ZLIB_ERROR))
        << i << ": " << run.result;
    ASSERT_LT(i, 100000);
  }
  EXPECT_GT(failures, 10);
}

TEST_F(DmgTest, FileFaultsAreReported) {
  UdifWriter w = SmallKinds();
  WriteFile("disk.dmg", w.Image());
  for (FaultKind kind : {FaultKind::Read, FaultKind::Write, FaultKind::Seek, FaultKind::Open}) {
    for (int64_t i = 0;; ++i) {
      FaultPlan plan;
      plan.failAt[static_cast<int>(kind)] = i;
      plan.failError = ERROR_SEEK_ERROR;
      JobState.errorMessageId = 0;
      FileHandle* input = Open("disk.dmg", MODE_OLDFILE);
      FileHandle* output = Open("out.iso", MODE_NEWFILE);
      ArmFaults(plan);
      int32_t result = ConvertDmg(&shell, input, output);
      const int64_t made = FaultCount(kind);
      DisarmFaults();
      Close(output);
      Close(input);
      if (made <= i) {
        EXPECT_EQ(result, 0);
        break;
      }
      // A read that fails during the marker search counts as "no marker";
      // every other failure reports the file system's error.
      if (kind == FaultKind::Read && result == ERROR_OBJECT_WRONG_TYPE) continue;
      EXPECT_EQ(result, ERROR_SEEK_ERROR) << static_cast<int>(kind) << " " << i;
      ASSERT_LT(i, 10000);
    }
  }
}

// ---------------------------------------------------------------------------

TEST_F(DmgTest, ConvertsThroughTheEngine) {
  UdifWriter w = EveryKind();
  WriteFile("disk.dmg", w.Image());
  ASSERT_TRUE(ConvertImage(&shell, "disk.dmg"));
  EXPECT_TRUE(ReadFile("disk.iso") == w.expected);
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
  EXPECT_EQ(shell.busy, 0);

  Bytes data = ZlibCompress(MixedBytes(4096, 2));
  for (size_t i = 10; i < 40; ++i) data[i] ^= 0x5A;
  UdifWriter bad;
  bad.Add(kUdifStored, MixedBytes(1024, 1));
  bad.AddRaw(kUdifZlib, 8, data);
  bad.EndTable();
  WriteFile("bad.dmg", bad.Image());
  RecordingShell failing;
  failing.answerYes = true;
  EXPECT_FALSE(ConvertImage(&failing, "bad.dmg"));
  ASSERT_EQ(failing.errors.size(), 1u);
  EXPECT_EQ(failing.errors[0].code, 1);
  EXPECT_EQ(failing.errors[0].message, "z.library error");
  EXPECT_EQ(failing.questions, std::vector<int32_t>{MSG_DELETE_PARTIAL});
  EXPECT_FALSE(Exists("bad.iso"));
  EXPECT_EQ(failing.progress.back(), (RecordingShell::Progress{0, 100}));
}

}  // namespace
