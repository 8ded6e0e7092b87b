// The reasons of the DMG reader's refusals: each damaged image, converted
// through the engine, fails with the code and message it always had, and
// the job's reason says the rule broken and where (the block table, the
// chunk of the table, the property list's line, the trailer). A fault
// found by the survey of the tables is said by a description in the same
// words as by the conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "platform/endian.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

class DmgReasonsTest : public ScratchTest {};

// Three tables, the middle one of three chunks: a stored run (chunk 0),
// an "ignore" run (1) and a zlib chunk (2). Sectors 0-7, 8-47 and 48-59.
UdifWriter ThreeTables() {
  UdifWriter w;
  w.Add(kUdifZlib, TextBytes(8 * 512, 1));
  w.EndTable();
  w.Add(kUdifStored, TextBytes(4 * 512, 2));
  w.AddZeros(kUdifZero, 20);
  w.Add(kUdifZlib, TextBytes(16 * 512, 3));
  w.EndTable();
  w.Add(kUdifBzip2, TextBytes(12 * 512, 4));
  w.EndTable();
  return w;
}

// The second table of ThreeTables with its zlib chunk (chunk 2) given as
// stored, so a row can make its stream what it wants.
Bytes WithSecondZlibChunk(const Bytes& stream, uint64_t sectors = 16) {
  UdifWriter w;
  w.Add(kUdifZlib, TextBytes(8 * 512, 1));
  w.EndTable();
  w.Add(kUdifStored, TextBytes(4 * 512, 2));
  w.AddZeros(kUdifZero, 20);
  w.AddRaw(kUdifZlib, sectors, stream);
  w.EndTable();
  return w.Image();
}

// One table of the given entries on a data fork; the trailer declares sectors.
Bytes OneTable(const Bytes& dataFork, const std::vector<UdifEntry>& entries, uint64_t sectors) {
  UdifWriter w;
  w.dataFork = dataFork;
  w.AddTable(entries);
  w.sector = sectors;
  return w.Image();
}

// The line, counted from 1, at which text first holds what.
int LineOf(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

struct Row {
  const char* name;
  Bytes image;
  int32_t code, messageId;
  std::vector<std::string> phrases;  // each in the reason
  bool surveyed;                     // the survey of the tables meets it: a description fails the same way
};

TEST_F(DmgReasonsTest, EveryRefusalSaysTheRuleAndThePlace) {
  const UdifWriter sound = ThreeTables();
  auto changed = [&](void (*change)(UdifWriter&)) {
    UdifWriter w = sound;
    change(w);
    return w.Image();
  };
  const Bytes stream = ZlibCompress(TextBytes(16 * 512, 3));
  Bytes damaged = stream;
  for (size_t i = 10; i < 40; ++i) damaged[i] ^= 0x5A;
  const Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));

  // The property list with an end tag misspelt: expat names its line.
  std::string xml = sound.PropertyList();
  const size_t dict = xml.rfind("</dict>");
  xml.replace(dict, 7, "</dixt>");
  const std::string line = "line " + std::to_string(LineOf(xml, "</dixt>"));
  const Bytes badXml = AssembleUdif(sound.dataFork, xml, true, sound.sector);

  // A stored chunk whose byte changed after its table's CRC-32 was taken.
  UdifWriter crc;
  crc.Add(kUdifStored, TextBytes(8 * 512, 5));
  crc.EndTable();
  crc.dataFork[100] ^= 1;

  const Bytes stored = TextBytes(2048, 1);
  const Bytes zeroStream = ZlibCompress(Bytes(4096, 0));
  const uint64_t big = uint64_t{1} << 30;
  const int32_t bad = ERROR_OBJECT_WRONG_TYPE;
  const std::vector<Row> rows = {
      {"table 2 overlaps table 1",
       changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 8, 7); }),
       bad,
       MSG_TABLES_UNCOVERED,
       {"block table 2", "overlaps the tables before it", "sector 7", "end at 8"},
       true},
      {"a sector between tables 2 and 3",
       changed([](UdifWriter& w) { PutBe64(w.resources[2].data() + 8, 49); }),
       bad,
       MSG_TABLES_UNCOVERED,
       {"block table 3", "leaves a gap after the tables before it", "sector 49"},
       true},
      {"table 1's \"mish\" damaged",
       changed([](UdifWriter& w) { w.resources[0][1] ^= 0x20; }),
       bad,
       MSG_BAD_BLOCK_TABLE,
       {"block table 1", "no \"mish\" header"},
       true},
      {"chunks 0 and 1 of table 2 overlap",
       changed([](UdifWriter& w) { PutBe64(w.resources[1].data() + 204 + 40 + 8, 3); }),
       bad,
       MSG_BAD_BLOCK_TABLE,
       {"block table 2", "chunk 1 starts at sector 3", "not at 4"},
       true},
      {"table 2's entry count past its data",
       changed([](UdifWriter& w) { ++w.resources[1][203]; }),
       bad,
       MSG_BAD_BLOCK_TABLE,
       {"block table 2", "entry count"},
       true},
      {"table 3 past the trailer's sectors",
       changed([](UdifWriter& w) { --w.sector; }),
       bad,
       MSG_TABLES_UNCOVERED,
       {"block table 3", "reaches past the 59 sectors the trailer declares"},
       true},
      {"the tables short of the trailer's sectors",
       changed([](UdifWriter& w) { ++w.sector; }),
       bad,
       MSG_TABLES_UNCOVERED,
       {"cover 60 of the 61 sectors the trailer declares"},
       true},
      {"no table at all",
       changed([](UdifWriter& w) { w.resources.clear(); }),
       bad,
       MSG_TABLES_UNCOVERED,
       {"holds no \"blkx\" block table"},
       true},
      {"table 2's base64 text damaged",
       changed([](UdifWriter& w) { w.resources[1].resize(w.resources[1].size() - 1); }),
       bad,
       MSG_BAD_BLOCK_TABLE,
       {"block table 2"},
       true},
      {"an end tag misspelt",
       badXml,
       RESULT_LIBRARY,
       MSG_EXPAT_ERROR,
       {"property list does not parse", line, "mismatched tag"},
       true},
      {"the trailer past the size bound",
       changed([](UdifWriter& w) { w.sector = uint64_t{1} << 50; }),
       ERROR_OBJECT_TOO_LARGE,
       MSG_DECLARES_TOO_LARGE,
       {"the trailer declares 1125899906842624 sectors"},
       true},
      {"no property list", Bytes(4096, 0x11), bad, 0, {"no property list", "\"<?xml \""}, true},
      {"chunk 2 of table 2 does not inflate",
       WithSecondZlibChunk(damaged),
       RESULT_LIBRARY,
       MSG_ZLIB_ERROR,
       {"chunk 2 of table 2 at byte", "does not inflate (invalid data)"},
       false},
      {"chunk 2 of table 2 cut short",
       WithSecondZlibChunk(cut),
       bad,
       0,
       {"chunk 2 of table 2", "ends before its zlib stream does"},
       false},
      {"chunk 2 of table 2 inflates past its sectors",
       WithSecondZlibChunk(ZlibCompress(TextBytes(24 * 512, 3))),
       bad,
       MSG_DAMAGED_BLOCK,
       {"chunk 2 of table 2", "more than its sectors"},
       false},
      {"table 1's data changed", crc.Image(), bad, MSG_CHECKSUM_MISMATCH, {"block table 1", "CRC-32"}, false},
      {"a zlib chunk that cannot fill its sectors",
       OneTable(zeroStream, {{kUdifZlib, 0, big, 0, zeroStream.size()}}, big),
       bad,
       0,
       {"chunk 0 of table 1", "more than its", "zlib data can decode to"},
       false},
      {"a stored chunk longer than the file",
       OneTable(stored, {{kUdifStored, 0, big, 0, big * 512}}, big),
       bad,
       0,
       {"chunk 0 of table 1", "past the end of the file"},
       false},
      {"a stored chunk of the wrong length",
       OneTable(stored, {{kUdifStored, 0, 4, 0, 2000}}, 4),
       ERROR_BAD_NUMBER,
       0,
       {"chunk 0 of table 1", "stores 2000 bytes for its 4 sectors"},
       false},
      {"a chunk of an unknown kind",
       OneTable(stored, {{kUdifStored, 0, 2, 0, 1024}, {0x80000009, 2, 2, 1024, 1024}}, 4),
       bad,
       MSG_UNSUPPORTED,
       {"chunk 1 of table 1", "type 0x80000009"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile("disk.dmg", row.image);
    RecordingShell shell;
    shell.answerYes = true;
    EXPECT_FALSE(ConvertImage(&shell, "disk.dmg"));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, row.code);
    EXPECT_EQ(JobState.errorMessageId, row.messageId);
    const std::string reason = JobState.reason.text;
    for (const std::string& phrase : row.phrases) EXPECT_NE(reason.find(phrase), std::string::npos) << reason;
    EXPECT_EQ(JobState.reason.file, "disk.dmg");
    ImageFacts facts;
    const int32_t described = DescribeImage("disk.dmg", facts);
    if (row.surveyed) {
      EXPECT_EQ(described, row.code);
      EXPECT_EQ(std::string(JobState.reason.text), reason);
    } else {
      EXPECT_EQ(described, 0) << JobState.reason.text;
    }
  }
}

// The byte of a fault goes with the reason where there is one: the zlib
// chunk's stored data, and the expat error's place in the file.
TEST_F(DmgReasonsTest, TheOffsetIsTheByteOfTheFault) {
  const Bytes stream = ZlibCompress(TextBytes(16 * 512, 3));
  Bytes damaged = stream;
  for (size_t i = 10; i < 40; ++i) damaged[i] ^= 0x5A;
  WriteFile("disk.dmg", WithSecondZlibChunk(damaged));
  RecordingShell shell;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disk.dmg"));
  // The data fork holds the first table's zlib stream and the stored run
  // before the damaged chunk.
  const int64_t at = static_cast<int64_t>(ZlibCompress(TextBytes(8 * 512, 1), 9).size() + 4 * 512);
  EXPECT_EQ(JobState.reason.offset, at);
  EXPECT_NE(std::string(JobState.reason.text).find("at byte " + std::to_string(at) + " "), std::string::npos)
      << JobState.reason.text;

  const UdifWriter sound = ThreeTables();
  std::string xml = sound.PropertyList();
  const size_t dict = xml.rfind("</dict>");
  xml.replace(dict, 7, "</dixt>");
  WriteFile("disk.dmg", AssembleUdif(sound.dataFork, xml, true, sound.sector));
  EXPECT_FALSE(ConvertImage(&shell, "disk.dmg"));
  // expat stops at the misspelt tag's name, after its "</".
  const auto tag = static_cast<int64_t>(sound.dataFork.size() + dict + 2);
  EXPECT_EQ(JobState.reason.offset, tag);
}

}  // namespace
