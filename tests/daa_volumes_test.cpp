#include "formats/archive/daa_volumes.h"

#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "platform/dos.h"
#include "platform/faults.h"
#include "support/archive_encoders.h"
#include "support/support.h"

namespace {

class DaaVolumesTest : public ScratchTest {
 protected:
  void TearDown() override {
    CloseVolumeSet();
    Close(first_);
    ScratchTest::TearDown();
  }
  // Writes the first file and opens the set on it, as the reader does.
  void OpenSet(const std::string& name, const Bytes& data) {
    WriteFile(name, data);
    first_ = Open(name.c_str(), MODE_OLDFILE);
    ASSERT_NE(first_, nullptr);
    ASSERT_EQ(OpenVolumeSet(first_), 0);
  }
  Bytes Read(size_t n, int32_t expected = 0) {
    Bytes b(n, 0xCD);
    EXPECT_EQ(ReadSpan(b), expected) << "reading " << n;
    return b;
  }
  FileHandle* first_ = nullptr;
};

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

TEST_F(DaaVolumesTest, NamesFollowingVolumesInAllThreeStyles) {
  std::filesystem::create_directory("sub");
  const struct {
    const char* first;
    int32_t number;  // -1: the first volume after the first file
    const char* expected;
    int32_t style;
  } cases[] = {
      {"movie001.daa", -1, "movie002.daa", 1},
      {"movie001.daa", 999, "movie999.daa", 1},
      {"movie001.daa", 1000, "movie1000.daa", 1},
      {"movie.part001.daa", -1, "movie.part002.daa", 1},
      {"sub/movie001.daa", -1, "sub/movie002.daa", 1},
      {"movie01.daa", -1, "movie02.daa", 2},
      {"movie01.daa", 99, "movie99.daa", 2},
      {"movie01.daa", 100, "movie100.daa", 2},
      {"movie101.daa", -1, "movie102.daa", 2},
      {"movie.daa", -1, "movie.d00", 3},
      {"movie.daa", 99, "movie.d99", 3},
      {"movie.daa", 100, "movie.d100", 3},
      {"movie", -1, "movie.d00", 3},
      {"MOVIE001.DAA", -1, "MOVIE002.daa", 1},
      {"Movie01.Daa", -1, "Movie02.daa", 2},
      {"MOVIE.DAA", -1, "MOVIE.d00", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.expected);
    WriteFile(c.expected, DaaVolume({1, 2, 3}));
    OpenSet("first.bin", Bytes(4, 0));
    ASSERT_EQ(SetUpVolumeNames(c.first), 0);
    EXPECT_EQ(DaaVolumeSet.style, c.style);
    if (c.number >= 0) DaaVolumeSet.nextNumber = c.number;
    // Leave the first file as a read running past its end would.
    Close(DaaVolumeSet.current);
    DaaVolumeSet.current = nullptr;
    EXPECT_EQ(OpenNextVolume(), 0);
    EXPECT_STREQ(DaaVolumeSet.nameBuffer.get(), c.expected);
    CloseVolumeSet();
    Close(first_);
    first_ = nullptr;
    std::filesystem::remove(c.expected);
  }
}

TEST_F(DaaVolumesTest, UpperCaseSuffixIsTriedWhenTheLowerCaseNameIsMissing) {
  WriteFile("MOVIE002.DAA", DaaVolume({7, 8}));
  OpenSet("MOVIE001.DAA", {1});
  ASSERT_EQ(SetUpVolumeNames("MOVIE001.DAA"), 0);
  EXPECT_EQ(Read(3), (Bytes{1, 7, 8}));
  EXPECT_STREQ(DaaVolumeSet.nameBuffer.get(), "MOVIE002.DAA");
  // Neither spelling present: the file system's "object not found".
  Read(1, ERROR_OBJECT_NOT_FOUND);
}

TEST_F(DaaVolumesTest, ReadsRunOnThroughVolumesAsOneStream) {
  const Bytes a = RandomBytes(100, 1), b = RandomBytes(50, 2), c = RandomBytes(10, 3), d = RandomBytes(200, 4);
  WriteFile("set002.daa", DaaVolume(b, 30));  // 30 bytes between header and data
  WriteFile("set003.daa", DaaVolume(c));
  WriteFile("set004.daa", DaaVolume({}, 5));  // holds no data at all
  WriteFile("set005.daa", DaaVolume(d, 1));
  OpenSet("set001.daa", a);
  ASSERT_EQ(SetUpVolumeNames("set001.daa"), 0);

  // Ending exactly at a volume's end opens nothing yet.
  EXPECT_EQ(Read(100), a);
  EXPECT_EQ(DaaVolumeSet.volumesOpened, 0);
  EXPECT_EQ(DaaVolumeSet.nextNumber, 2);
  // The next read finds nothing left there and moves on, past the gap.
  EXPECT_EQ(Read(20), Slice(b, 0, 20));
  EXPECT_EQ(DaaVolumeSet.volumesOpened, 1);
  // One read through the rest of b, all of c, the empty volume and into d.
  Bytes expected = Slice(b, 20, 50);
  Append(expected, c);
  Append(expected, Slice(d, 0, 60));
  EXPECT_EQ(Read(100), expected);
  EXPECT_EQ(DaaVolumeSet.volumesOpened, 4);
  EXPECT_EQ(DaaVolumeSet.nextNumber, 6);
  // A skip crossing into a following volume goes on at its data.
  WriteFile("set006.daa", DaaVolume(RandomBytes(40, 6), 12));
  ASSERT_EQ(SkipSpan(140 + 15), 0);
  EXPECT_EQ(Read(25), Slice(RandomBytes(40, 6), 15, 40));
  // The end of the last volume: the next one does not exist.
  Read(1, ERROR_OBJECT_NOT_FOUND);
}

TEST_F(DaaVolumesTest, EachVolumeNameIsOpenedOnceSoLinksCannotMakeALoop) {
  // Volumes that are links to one another, or back to the first file, are
  // still taken one number after another: the stream ends when the numbers
  // run out, however the files are linked.
  const Bytes a = RandomBytes(100, 1), b = RandomBytes(50, 2);
  WriteFile("ring002.daa", DaaVolume(b));
  for (const char* link : {"ring003.daa", "ring004.daa"})
    std::filesystem::create_hard_link(Path("ring002.daa"), Path(link));
  std::filesystem::create_symlink(Path("ring003.daa"), Path("ring005.daa"));
  OpenSet("ring001.daa", a);
  std::filesystem::create_symlink(Path("ring001.daa"), Path("ring006.daa"));
  ASSERT_EQ(SetUpVolumeNames("ring001.daa"), 0);
  Bytes expected = a;
  for (int i = 0; i < 4; ++i) Append(expected, b);
  EXPECT_EQ(Read(expected.size()), expected);
  // The link to the first file is no volume: its header is the image's.
  Read(1, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(DaaVolumeSet.volumesOpened, 4);
  EXPECT_EQ(DaaVolumeSet.nextNumber, 6);
}

TEST_F(DaaVolumesTest, FirstFileIsReadThroughASecondHandle) {
  WriteFile("one.daa", RandomBytes(64, 5));
  first_ = Open("one.daa", MODE_OLDFILE);
  ASSERT_NE(first_, nullptr);
  ASSERT_TRUE(ChangeFilePosition(first_, 9, OFFSET_BEGINNING));
  ASSERT_EQ(OpenVolumeSet(first_), 0);
  EXPECT_EQ(Read(64), RandomBytes(64, 5));  // from the start, whatever first_'s position
  EXPECT_EQ(GetFilePosition(first_), 9);
  CloseVolumeSet();
  uint8_t byte = 0;
  EXPECT_EQ(::Read(first_, &byte, 1), 1);  // the engine's handle still works
  EXPECT_EQ(byte, RandomBytes(64, 5)[9]);
}

TEST_F(DaaVolumesTest, RefusesVolumesThatCannotContinueTheData) {
  Bytes notZero = DaaVolume({1, 2, 3});
  notZero[7] = ' ';
  Bytes wrongMagic = DaaVolume({1, 2, 3});
  wrongMagic[0] = 'd';
  Bytes shortHeader = DaaVolume({});
  shortHeader.resize(79);
  Bytes negativeStart = DaaVolume({1, 2, 3});
  negativeStart[19] = 0x80;  // dataStart below 0
  const struct {
    const char* what;
    std::optional<Bytes> second;
    int32_t expected;
  } cases[] = {
      {"\"DAA VOL\" followed by a non-zero byte", notZero, ERROR_OBJECT_WRONG_TYPE},
      {"other magic", wrongMagic, ERROR_OBJECT_WRONG_TYPE},
      {"shorter than its header", shortHeader, ERROR_OBJECT_WRONG_TYPE},
      {"data start before the file", negativeStart, ERROR_SEEK_ERROR},
      {"missing", std::nullopt, ERROR_OBJECT_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove("part02.daa");
    if (c.second) WriteFile("part02.daa", *c.second);
    OpenSet("part01.daa", Bytes(10, 1));
    ASSERT_EQ(SetUpVolumeNames("part01.daa"), 0);
    Read(12, c.expected);
    EXPECT_EQ(DaaVolumeSet.nextNumber, 2) << "the number moved on for a refused volume";
    CloseVolumeSet();
    Close(first_);
    first_ = nullptr;
  }
}

TEST_F(DaaVolumesTest, VolumeThatIsThereButCannotBeOpenedFailsWithItsError) {
  // Only "not found" sends the set to the other spelling of a name; a volume
  // that is there but cannot be opened ends the read with its own error,
  // even when a file under the other spelling could be read.
  const struct {
    const char* what;
    const char* lower;  // "fifo", "dir", "file" or null (absent)
    const char* upper;
    bool failOpen;  // the first open fails as an unreadable file would
    int32_t expected;
  } cases[] = {
      {"a FIFO under the name", "fifo", "file", false, ERROR_OBJECT_WRONG_TYPE},
      {"a folder under the name", "dir", "file", false, ERROR_OBJECT_WRONG_TYPE},
      {"an unreadable file", "file", "file", true, ERROR_READ_PROTECTED},
      {"missing, a FIFO under the capital name", nullptr, "fifo", false, ERROR_OBJECT_WRONG_TYPE},
      {"missing under both names", nullptr, nullptr, false, ERROR_OBJECT_NOT_FOUND},
      {"missing, readable under the capital name", nullptr, "file", false, 0},
  };
  auto make = [](const char* kind, const std::string& name) {
    if (kind == nullptr) return;
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    } else if (std::string(kind) == "dir") {
      std::filesystem::create_directory(name);
    } else {
      WriteFile(name, DaaVolume({9}));
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* name : {"vol02.daa", "vol02.DAA"}) std::filesystem::remove_all(name);
    make(c.lower, "vol02.daa");
    make(c.upper, "vol02.DAA");
    OpenSet("vol01.daa", Bytes(10, 1));
    ASSERT_EQ(SetUpVolumeNames("vol01.daa"), 0);
    if (c.failOpen) {
      FaultPlan plan;
      plan.failAt[static_cast<int>(FaultKind::Open)] = 0;
      plan.failError = ERROR_READ_PROTECTED;
      ArmFaults(plan);
    }
    Bytes b = Read(11, c.expected);
    DisarmFaults();
    if (c.expected == 0) {
      EXPECT_EQ(b.back(), 9);
    }
    EXPECT_EQ(DaaVolumeSet.nextNumber, c.expected == 0 ? 3 : 2);
    CloseVolumeSet();
    Close(first_);
    first_ = nullptr;
  }
}

TEST_F(DaaVolumesTest, DataEndingBeforeTheNamesAreKnownIsRefused) {
  WriteFile("x.d00", DaaVolume({1}));
  OpenSet("x.daa", Bytes(10, 1));
  Read(11, ERROR_OBJECT_WRONG_TYPE);  // one file as far as is known
  CloseVolumeSet();
  Close(first_);
  OpenSet("x.daa", Bytes(10, 1));
  DaaVolumeSet.style = 1;  // marked split, no names yet
  Read(11, ERROR_OBJECT_WRONG_TYPE);
}

TEST_F(DaaVolumesTest, FindSuffixIgnoresCaseAndNeedsTheWholeSuffix) {
  const char* name = "Disc01.DaA";
  EXPECT_EQ(FindSuffix(name, "01.daa"), name + 4);
  EXPECT_EQ(FindSuffix(name, ".daa"), name + 6);
  EXPECT_EQ(FindSuffix(name, "001.daa"), nullptr);
  EXPECT_EQ(FindSuffix("a.daa", "001.daa"), nullptr);  // shorter than the suffix
  EXPECT_EQ(FindSuffix("disc.daa.bak", ".daa"), nullptr);
}

}  // namespace
