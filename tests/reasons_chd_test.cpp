// The reasons of the CHD reader's refusals: each damaged file, converted
// through the engine, fails with the code and message it always had, and
// the job's reason says the rule broken and where (the header field, the
// map and its entry, the metadata entry, the hunk and its byte). A fault
// found when the file is opened is said by a description in the same
// words as by the conversion.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "support/chd_writer.h"
#include "support/support.h"

namespace {

class ChdReasonsTest : public ScratchTest {};

constexpr uint32_t kHunks = 12;

// A v5 DVD of 12 zlib hunks of 4096 bytes, the last one short.
ChdFixture Dvd() {
  ChdFixture f;
  f.codecs = {"zlib"};
  f.data = TextBytes(4096 * kHunks - 1000, 7);
  f.meta.push_back({"DVD ", Bytes{0}, 1});
  return f;
}

// A v4 file of the same data: one compression type, a map of 16 bytes per
// hunk after the header.
ChdFixture DvdV4() {
  ChdFixture f = Dvd();
  f.version = 4;
  f.meta.clear();
  return f;
}

// A CD of one audio track, in hunks of 8 frames.
ChdFixture AudioCd() {
  ChdFixture f;
  f.codecs = {"cdzl"};
  f.hunkBytes = 8 * 2448;
  f.unitBytes = 2448;
  f.data = TextBytes(16 * 2448, 3);
  f.meta = {ChdTrackEntry(1, "AUDIO", 16)};
  return f;
}

struct Row {
  const char* name;
  ChdFixture fixture;
  std::function<void(Bytes&)> damage;  // on the written file, or null
  int32_t messageId;                   // the code is ERROR_OBJECT_WRONG_TYPE for every row
  std::vector<std::string> phrases;    // each in the reason
  bool opened;                         // met when the file is opened: a description fails the same way
  int64_t offset = -2;                 // the reason's byte, where the row knows it (-2: not checked)
};

ChdFixture With(ChdFixture f, const std::function<void(ChdFixture&)>& change) {
  change(f);
  return f;
}

TEST_F(ChdReasonsTest, EveryRefusalSaysTheRuleAndThePlace) {
  const size_t entry4 = ChdV34EntryAt(4, 4);
  const std::vector<Row> rows = {
      {"hunk 5 of a stream of other bytes",
       With(Dvd(), [](ChdFixture& f) { f.storedHunks[5] = TextBytes(600, 9); }),
       nullptr,
       MSG_DAMAGED_BLOCK,
       {"hunk 5 of 12 at byte", "does not decode"},
       false},
      {"hunk 3's CRC-16 off by one",
       With(Dvd(), [](ChdFixture& f) { f.badCrcHunk = 3; }),
       nullptr,
       MSG_CHECKSUM_MISMATCH,
       {"hunk 3 of 12 at byte", "does not match its CRC-16"},
       false},
      {"hunk 7's CRC-32 off by one in v4",
       With(DvdV4(), [](ChdFixture& f) { f.badCrcHunk = 7; }),
       nullptr,
       MSG_CHECKSUM_MISMATCH,
       {"hunk 7 of 12 at byte", "does not match its CRC-32"},
       false},
      {"the map's CRC-16",
       With(Dvd(), [](ChdFixture& f) { f.badMapCrc = true; }),
       nullptr,
       0,
       {"the map at byte", "does not match its CRC-16"},
       true},
      {"a parent",
       With(Dvd(), [](ChdFixture& f) { f.parent = true; }),
       nullptr,
       MSG_CHD_PARENT,
       {"header field parent SHA-1", "parent file"},
       true,
       104},
      {"an unknown codec",
       Dvd(),
       [](Bytes& b) { b[16] = 'q'; },
       MSG_UNSUPPORTED,
       {"header field codec 0", "\"qlib\""},
       true,
       16},
      {"version 6",
       Dvd(),
       [](Bytes& b) { b[15] = 6; },
       MSG_UNSUPPORTED,
       {"header field version", "6 is not 3, 4 or 5"},
       true,
       12},
      {"a header length of another version",
       Dvd(),
       [](Bytes& b) { b[11] = 120; },
       0,
       {"header field length", "120 bytes where version 5 has 124"},
       true,
       8},
      {"a file cut inside the header",
       Dvd(),
       [](Bytes& b) { b.resize(100); },
       0,
       {"the file ends at byte 100, inside the header"},
       true},
      {"a metadata chain that loops",
       With(Dvd(), [](ChdFixture& f) { f.metaLoop = true; }),
       nullptr,
       0,
       {"metadata entry 256 at byte 124", "more than 256 entries"},
       true},
      {"hard disk geometry",
       With(Dvd(),
            [](ChdFixture& f) {
              f.meta = {{"GDDD", Bytes{'C', 'Y', 'L', 'S', 0}, 1}};
            }),
       nullptr,
       MSG_CHD_HARD_DISK,
       {"no CD or DVD"},
       true},
      {"the overall SHA-1",
       Dvd(),
       [](Bytes& b) { b[84] ^= 1; },
       MSG_CHECKSUM_MISMATCH,
       {"header field overall SHA-1"},
       true,
       84},
      {"the data SHA-1, no overall one",
       Dvd(),
       [](Bytes& b) {
         b[64] ^= 1;
         std::fill(b.begin() + 84, b.begin() + 104, 0);
       },
       MSG_CHECKSUM_MISMATCH,
       {"header field data SHA-1", "12 hunks decode to other data"},
       false,
       64},
      {"a CD of audio alone", AudioCd(), nullptr, MSG_NO_DATA_TRACK, {"tracks are all audio"}, false},
      {"v4 map entry 4 of type 7",
       DvdV4(),
       [=](Bytes& b) { b[entry4 + 15] = 7; },
       0,
       {"hunk 4 of 12", "map entry at byte " + std::to_string(entry4), "type 7"},
       true,
       static_cast<int64_t>(entry4)},
      {"v4 map entry 4 of a second codec",
       DvdV4(),
       [=](Bytes& b) { b[entry4 + 15] = 6; },
       MSG_UNSUPPORTED,
       {"hunk 4 of 12", "second codec"},
       true,
       static_cast<int64_t>(entry4)},
      {"v4 hunk count one too many",
       DvdV4(),
       [](Bytes& b) { ++b[27]; },
       0,
       {"header field hunk count", "13 where"},
       true,
       24},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes file = WriteChd(row.fixture);
    if (row.damage) row.damage(file);
    WriteFile("disc.chd", file);
    RecordingShell shell;
    shell.answerYes = true;
    EXPECT_FALSE(ConvertImage(&shell, "disc.chd"));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(JobState.errorMessageId, row.messageId);
    const std::string reason = JobState.reason.text;
    for (const std::string& phrase : row.phrases) EXPECT_NE(reason.find(phrase), std::string::npos) << reason;
    EXPECT_EQ(JobState.reason.file, "disc.chd");
    if (row.offset != -2) {
      EXPECT_EQ(JobState.reason.offset, row.offset);
    }
    ImageFacts facts;
    const int32_t described = DescribeImage("disc.chd", facts);
    if (row.opened) {
      EXPECT_EQ(described, ERROR_OBJECT_WRONG_TYPE);
      EXPECT_EQ(std::string(JobState.reason.text), reason);
    } else {
      EXPECT_EQ(described, 0) << JobState.reason.text;
    }
  }
}

// A hunk's byte in the reason is where the map places it, the same in the
// sentence and in the offset, at every thread count.
TEST_F(ChdReasonsTest, AHunkIsNamedWithItsByte) {
  ChdFixture f = DvdV4();
  f.badCrcHunk = 9;
  const Bytes file = WriteChd(f);
  WriteFile("disc.chd", file);
  // A v3/v4 entry holds its hunk's offset in its first 8 bytes.
  const size_t entry = ChdV34EntryAt(4, 9);
  uint64_t at = 0;
  for (int b = 0; b < 8; ++b) at = at << 8 | file[entry + static_cast<size_t>(b)];
  for (uint32_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    JobState.options.threads = threads;
    RecordingShell shell;
    shell.answerYes = true;
    EXPECT_FALSE(ConvertImage(&shell, "disc.chd"));
    EXPECT_EQ(JobState.reason.offset, static_cast<int64_t>(at));
    EXPECT_NE(std::string(JobState.reason.text).find("hunk 9 of 12 at byte " + std::to_string(at) + " "),
              std::string::npos)
        << JobState.reason.text;
  }
  JobState.options.threads = 0;
}

}  // namespace
