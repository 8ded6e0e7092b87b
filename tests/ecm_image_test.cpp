// ECM files through the engine: the image inside converted as its own
// extension would be, read straight from the decoder, named without the
// inner extension; a damaged trailer fails the job and leaves nothing.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "core/format_table.h"
#include "core/job.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "support/ecm_encoder.h"
#include "support/support.h"

namespace {

using ecmfix::Encode;
using ecmfix::MakeMode1Sector;

using EcmImageTest = ScratchTest;

// Raw Mode 1 sectors whose user data is an ISO-like run of payloads, and
// that user data alone: what the BIN handling gives for them.
struct RawImage {
  Bytes raw, iso;
};

RawImage MakeRawImage(uint32_t sectors) {
  RawImage image;
  for (uint32_t i = 0; i < sectors; ++i) {
    const Bytes data = SectorPayload(i);
    Append(image.raw, MakeMode1Sector(i + 150, data));
    Append(image.iso, data);
  }
  return image;
}

TEST_F(EcmImageTest, ConvertsTheImageInsideAsItsOwnExtension) {
  const RawImage image = MakeRawImage(200);
  struct Case {
    const char* name;
    Bytes inside;
    Bytes iso;
    const char* output;
  } cases[] = {
      {"game.bin.ecm", image.raw, image.iso, "game.iso"},
      {"GAME.IMG.ECM", image.raw, image.iso, "GAME.iso"},  // an IMG of raw sectors
      {"plain.iso.ecm", image.iso, image.iso, "plain.iso"},
      {"bare.ecm", image.raw, image.iso, "bare.iso"},  // no inner extension: read as an IMG
  };
  for (const Case& c : cases) {
    WriteFile(Path(c.name), Encode(c.inside));
    RecordingShell shell;
    ASSERT_TRUE(ConvertImage(&shell, c.name)) << c.name;
    EXPECT_EQ(ReadFile(Path(c.output)), c.iso) << c.name;
    EXPECT_EQ(OpenHandleCount(), 0) << c.name;
    EXPECT_EQ(LiveAllocations(), 0) << c.name;

    ImageFacts facts;
    ASSERT_EQ(DescribeImage(c.name, facts), 0) << c.name;
    EXPECT_EQ(facts.format, "ecm");
    EXPECT_EQ(facts.isoSize, static_cast<int64_t>(c.iso.size())) << c.name;
  }
}

TEST_F(EcmImageTest, DamageFailsTheJobAndLeavesNoOutput) {
  const RawImage image = MakeRawImage(64);
  Bytes good = Encode(image.raw);
  struct Case {
    const char* label;
    Bytes file;
  } cases[] = {
      {"trailer EDC",
       [&] {
         Bytes b = good;
         b.back() ^= 0x01;
         return b;
       }()},
      {"cut", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"no magic",
       [&] {
         Bytes b = good;
         b[0] = 'X';
         return b;
       }()},
  };
  for (const Case& c : cases) {
    WriteFile(Path("d.bin.ecm"), c.file);
    RecordingShell shell;
    shell.answerYes = true;
    EXPECT_FALSE(ConvertImage(&shell, "d.bin.ecm")) << c.label;
    EXPECT_FALSE(Exists(Path("d.iso"))) << c.label;
    ASSERT_EQ(shell.errors.size(), 1u) << c.label;
    // Only a stream that decoded whole but fails its trailer is "damaged".
    EXPECT_EQ(shell.errors[0].message == "checksum mismatch: the image is damaged",
              std::string(c.label) == "trailer EDC")
        << c.label << ": " << shell.errors[0].message;
    EXPECT_EQ(OpenHandleCount(), 0) << c.label;
    EXPECT_EQ(LiveAllocations(), 0) << c.label;
  }
}

// The size of an ECM file alone bounds its image, so no walk of its
// records runs before the output is made; a damaged record is then met by
// the conversion, which refuses it with the words and the byte its
// description gives, and leaves no output.
TEST_F(EcmImageTest, ARecordFaultMetByTheConversionIsSaidAsItsDescriptionSaysIt) {
  const RawImage image = MakeRawImage(16);
  const Bytes good = Encode(image.raw);
  struct Case {
    const char* label;
    Bytes file;
  } cases[] = {
      // The first tag's count raised far past the bytes left.
      {"count past the end",
       [&] {
         Bytes b = good;
         b[4] |= 0x80;  // more count bytes follow the first tag
         b.insert(b.begin() + 5, 0x7F);
         return b;
       }()},
      {"no trailer", Bytes(good.begin(), good.end() - 3)},
      {"a sixth tag byte",
       [&] {
         Bytes b = good;
         b.insert(b.begin() + 4, {0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
         return b;
       }()},
  };
  for (const Case& c : cases) {
    WriteFile(Path("r.bin.ecm"), c.file);
    ImageFacts facts;
    EXPECT_NE(DescribeImage("r.bin.ecm", facts), 0) << c.label;
    const JobReason described = JobState.reason;
    ASSERT_TRUE(described.Set()) << c.label;
    RecordingShell shell;
    shell.answerYes = true;
    EXPECT_FALSE(ConvertImage(&shell, "r.bin.ecm")) << c.label;
    EXPECT_EQ(std::string(JobState.reason.text), std::string(described.text)) << c.label;
    EXPECT_EQ(JobState.reason.offset, described.offset) << c.label;
    EXPECT_FALSE(Exists(Path("r.iso"))) << c.label;
    EXPECT_EQ(OpenHandleCount(), 0) << c.label;
    EXPECT_EQ(LiveAllocations(), 0) << c.label;
  }
}

// The bound of a file by its size, at its edge and far past it: an ECM
// file gives at most 2352 bytes for every 2051 it holds.
TEST(IsoBoundedBySize, HoldsTheRatioExactlyAndNeverOverflows) {
  const FileGrowth ecm = {.isoBytes = 2352, .fileBytes = 2051};
  // The largest file whose image may still reach the bound and no further.
  const auto edge = static_cast<int64_t>(static_cast<unsigned __int128>(kMaxIsoOutput) * 2051 / 2352);
  const struct {
    int64_t size;
    FileGrowth growth;
    bool bounded;
  } cases[] = {
      {0, ecm, true},
      {1 << 20, ecm, true},
      {edge, ecm, true},
      {edge + 1, ecm, false},
      {INT64_MAX, ecm, false},
      {-1, ecm, false},      // the size could not be had
      {1 << 20, {}, false},  // no bound: the tables say
      {static_cast<int64_t>(kMaxIsoOutput), {.isoBytes = 1, .fileBytes = 1}, true},
      {static_cast<int64_t>(kMaxIsoOutput) + 1, {.isoBytes = 1, .fileBytes = 1}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsoBoundedBySize(c.size, c.growth), c.bounded)
        << c.size << " at " << c.growth.isoBytes << "/" << c.growth.fileBytes;
}

// A real ECM file, when the samples folder is beside the source tree: it
// gives the ISO it was made from.
TEST_F(EcmImageTest, RealSampleGivesItsIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path ecm = samples / "01_ecm.iso.ecm", iso = samples / "00_input.iso";
  if (!std::filesystem::exists(ecm) || !std::filesystem::exists(iso)) GTEST_SKIP() << "no samples at " << samples;
  std::filesystem::copy_file(ecm, Path("sample.iso.ecm"));
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "sample.iso.ecm"));
  EXPECT_TRUE(ReadFile(Path("sample.iso")) == ReadFile(iso.string()));
}

// The stream handle behind it reads as a file would: whole records at a
// stride, moves, the size; and cannot be duplicated or written.
TEST_F(EcmImageTest, StreamHandlesReadLikeFiles) {
  Bytes data = TextBytes(3 * 2352 + 100, 9);
  struct Memory {
    const Bytes* bytes;
  } memory{&data};
  StreamSource source{&memory,
                      [](void* context, uint8_t* dest, uint32_t length, int64_t offset) -> int64_t {
                        const Bytes& b = *static_cast<Memory*>(context)->bytes;
                        if (offset >= static_cast<int64_t>(b.size())) return 0;
                        const size_t n = std::min<size_t>(length, b.size() - static_cast<size_t>(offset));
                        std::copy(b.begin() + offset, b.begin() + offset + static_cast<std::ptrdiff_t>(n), dest);
                        return static_cast<int64_t>(n);
                      },
                      static_cast<int64_t>(data.size())};
  WriteFile(Path("same.bin"), data);
  FileHandle* stream = OpenStream(source);
  FileHandle* file = Open(Path("same.bin").c_str(), MODE_OLDFILE);
  ASSERT_NE(stream, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(GetFileSize(stream), GetFileSize(file));
  uint8_t a[4 * 2048], b[4 * 2048];
  for (FileHandle* h : {stream, file}) ASSERT_TRUE(ChangeFilePosition(h, 0, OFFSET_BEGINNING));
  EXPECT_EQ(ReadRecords(stream, a, 4, 16, 2048, 288), ReadRecords(file, b, 4, 16, 2048, 288));
  EXPECT_EQ(0, std::memcmp(a, b, 3 * 2048));
  EXPECT_EQ(GetFilePosition(stream), GetFilePosition(file));
  for (FileHandle* h : {stream, file}) ASSERT_TRUE(ChangeFilePosition(h, -50, OFFSET_END));
  EXPECT_EQ(Read(stream, a, 100), 50);
  EXPECT_EQ(Read(file, b, 100), 50);
  EXPECT_EQ(0, std::memcmp(a, b, 50));
  EXPECT_EQ(DupFileHandle(stream), nullptr);
  EXPECT_EQ(Write(stream, a, 1), -1);
  Close(stream);
  Close(file);
  EXPECT_EQ(OpenHandleCount(), 0);
}

}  // namespace
