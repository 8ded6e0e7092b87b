// The view of a CHD: every read gives the bytes the conversion writes (a
// DVD's logical bytes; a CD's first data track's user data, from its index
// 1 on), for hunks of every codec and of references, and a hunk that fails
// its CRC or does not decode fails, in the conversion's words, the reads
// that cover it and no others.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/dos.h"
#include "support/chd_writer.h"
#include "support/support.h"
#include "support/track_encoders.h"
#include "support/view_check.h"

namespace {

constexpr uint32_t kDvdHunk = 4096;

// A DVD of hunks of the codecs given (slot by hunk number, every fifth
// stored as it is), with references to earlier hunks, whose last hunk is
// cut short by the logical size; with no codecs, every hunk is stored.
ChdFixture Dvd(std::vector<std::string> codecs, uint32_t hunks) {
  ChdFixture fixture;
  fixture.data = TextBytes(kDvdHunk * hunks - 1000, 7);
  fixture.meta.push_back({"DVD ", Bytes{0}, 1});
  const auto slots = static_cast<uint32_t>(codecs.size());
  fixture.codecs = std::move(codecs);
  for (uint32_t i = 0; i < hunks; ++i) {
    if (slots == 0) {
      fixture.picks.push_back({ChdPick::None, 0});
      continue;
    }
    ChdHunkPick p{static_cast<ChdPick>(i % slots), 0};
    if (i % 5 == 4) p = {ChdPick::None, 0};
    if (i >= 8 && i % 7 == 0) p = {ChdPick::Self, i / 3};
    fixture.picks.push_back(p);
    if (p.pick != ChdPick::Self) continue;
    for (uint32_t b = 0; b < kDvdHunk && i * kDvdHunk + b < fixture.data.size(); ++b)
      fixture.data[i * kDvdHunk + b] = fixture.data[p.target * kDvdHunk + b];
  }
  return fixture;
}

// A CD of hunks of eight frames: an audio track, a raw Mode 1 track with a
// stored pregap of three frames, and audio again, tracks padded to four
// frames; the data track starts and ends inside hunks.
ChdFixture Cd(std::vector<std::string> codecs) {
  ChdFixture fixture;
  fixture.hunkBytes = 8 * 2448;
  fixture.unitBytes = 2448;
  const uint32_t audio1 = 5, pregap = 3, dataFrames = 62, audio2 = 13;
  Bytes& d = fixture.data;
  Append(d, RandomBytes(audio1 * 2448, 1));
  d.resize(8 * 2448, 0);
  Append(d, RandomBytes(pregap * 2448, 2));
  const std::vector<Bytes> user = track_fixtures::IsoUserData(dataFrames - pregap, 5);
  for (uint32_t i = 0; i < user.size(); ++i) Append(d, ChdMode1Frame(158 + i, user[i]));
  d.resize((8 + 64) * 2448, 0);
  Append(d, RandomBytes(audio2 * 2448, 3));
  d.resize((8 + 64 + 16) * 2448, 0);
  fixture.meta = {ChdTrackEntry(1, "AUDIO", audio1), ChdTrackEntry(2, "MODE1_RAW", dataFrames, pregap, true),
                  ChdTrackEntry(3, "AUDIO", audio2)};
  const auto slots = static_cast<uint32_t>(codecs.size());
  fixture.codecs = std::move(codecs);
  for (uint32_t i = 0; i < d.size() / fixture.hunkBytes; ++i)
    fixture.picks.push_back({static_cast<ChdPick>(i % slots), 0});
  return fixture;
}

using ViewChdTest = ScratchTest;

TEST_F(ViewChdTest, GivesTheConvertedIsoOfDvdsAndCds) {
  const struct {
    const char* label;
    std::function<ChdFixture()> make;
    uint64_t blockSize;  // of the ISO: a hunk's part of it
  } cases[] = {
      {"dvd of zlib, lzma, huff and flac",
       [] {
         return Dvd({"zlib", "lzma", "huff", "flac"}, 40);
       },
       kDvdHunk},
      {"dvd of zstd", [] { return Dvd({"zstd"}, 17); }, kDvdHunk},
      {"uncompressed dvd", [] { return Dvd({}, 12); }, kDvdHunk},
      {"cd of every cd codec",
       [] {
         return Cd({"cdlz", "cdzl", "cdfl", "cdzs"});
       },
       8 * 2048},
      {"cd of cdzl", [] { return Cd({"cdzl"}); }, 8 * 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(Path("disc.chd"), WriteChd(c.make()));
    const Bytes iso = ConvertedIso("disc.chd");
    ASSERT_FALSE(iso.empty());
    ImageViewPtr view = OpenedView("disc.chd");
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 5, c.blockSize);
  }
}

// A damaged hunk of a DVD and of a CD's data track: the conversion fails
// at it with a code, message and reason; the view's reads of it fail with
// the same, and its other hunks are read.
TEST_F(ViewChdTest, ADamagedHunkFailsOnlyItsReadsAsTheConversionFails) {
  const struct {
    const char* label;
    std::function<ChdFixture()> make;
    uint64_t hunkStart, hunkEnd;  // the damaged hunk's bytes in the ISO
  } cases[] = {
      {"dvd hunk whose CRC does not match",
       [] {
         ChdFixture f = Dvd({"zlib", "lzma"}, 12);
         f.badCrcHunk = 6;
         return f;
       },
       6 * kDvdHunk, 7 * kDvdHunk},
      {"dvd hunk whose stream is of other data",
       [] {
         ChdFixture f = Dvd({"zlib"}, 12);
         f.storedHunks[3] = RawDeflate(TextBytes(kDvdHunk, 99));
         return f;
       },
       3 * kDvdHunk, 4 * kDvdHunk},
      {"dvd hunk whose stream is short",
       [] {
         ChdFixture f = Dvd({"zlib"}, 12);
         f.storedHunks[2] = RawDeflate(TextBytes(kDvdHunk - 100, 98));
         return f;
       },
       2 * kDvdHunk, 3 * kDvdHunk},
      // Hunk 4 holds frames 32 to 39: sectors 21 to 28 of the track.
      {"cd hunk of the data track whose CRC does not match",
       [] {
         ChdFixture f = Cd({"cdlz", "cdzl"});
         f.badCrcHunk = 4;
         return f;
       },
       21 * 2048, 29 * 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChdFixture fixture = c.make();
    fixture.rawSha1 = fixture.storedHunks.empty() && fixture.badCrcHunk < 0;
    WriteFile(Path("disc.chd"), WriteChd(fixture));
    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, "disc.chd"));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ASSERT_TRUE(reason.Set());
    ImageViewPtr view = OpenedView("disc.chd");
    ASSERT_NE(view, nullptr);
    for (uint64_t at : {c.hunkStart - 5, c.hunkStart, (c.hunkStart + c.hunkEnd) / 2, c.hunkEnd - 1}) {
      const ViewRead read = ReadView(*view, at, 10);
      EXPECT_EQ(read.result, -1) << at;
      EXPECT_EQ(read.fault.code, code) << at;
      EXPECT_EQ(read.fault.messageId, message) << at;
      EXPECT_STREQ(read.fault.reason.text, reason.text) << at;
      EXPECT_EQ(read.fault.reason.offset, reason.offset) << at;
    }
    const ViewRead head = ReadView(*view, 0, static_cast<size_t>(c.hunkStart));
    EXPECT_EQ(head.result, static_cast<int64_t>(c.hunkStart)) << head.fault.reason.text;
    const ViewRead tail = ReadView(*view, c.hunkEnd, 3000);
    EXPECT_EQ(tail.result, 3000) << tail.fault.reason.text;
  }
}

// What the conversion refuses before its first hunk, the view refuses when
// it opens, in the same words.
TEST_F(ViewChdTest, RefusesWhatTheConversionRefuses) {
  const struct {
    const char* label;
    std::function<ChdFixture()> make;
  } refusals[] = {
      {"needs a parent",
       [] {
         ChdFixture f = Dvd({"zlib"}, 4);
         f.parent = true;
         f.rawSha1 = false;
         return f;
       }},
      {"all audio",
       [] {
         ChdFixture f = Cd({"cdzl"});
         f.meta = {ChdTrackEntry(1, "AUDIO", 5), ChdTrackEntry(2, "AUDIO", 62), ChdTrackEntry(3, "AUDIO", 13)};
         return f;
       }},
      {"metadata loop",
       [] {
         ChdFixture f = Dvd({"zlib"}, 4);
         f.metaLoop = true;
         return f;
       }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    WriteFile(Path("disc.chd"), WriteChd(r.make()));
    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, "disc.chd"));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ImageViewPtr view;
    EXPECT_EQ(OpenImageView("disc.chd", JobOptions{}, view), code);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(JobState.errorMessageId, message);
    EXPECT_STREQ(JobState.reason.text, reason.text);
  }
}

TEST_F(ViewChdTest, ClosesItsFilesWhenItGoes) {
  WriteFile(Path("disc.chd"), WriteChd(Dvd({"zlib"}, 6)));
  const int32_t open = OpenHandleCount();
  ImageViewPtr view = OpenedView("disc.chd");
  ASSERT_NE(view, nullptr);
  EXPECT_GT(OpenHandleCount(), open);
  view.reset();
  EXPECT_EQ(OpenHandleCount(), open);
}

// The real CD image: its data track, as the conversion writes it.
TEST_F(ViewChdTest, SampleGivesItsConvertedIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  if (!std::filesystem::exists(samples / "mixed.chd")) GTEST_SKIP() << "no samples at " << samples;
  std::filesystem::copy_file(samples / "mixed.chd", Path("mixed.chd"));
  const Bytes iso = ConvertedIso("mixed.chd");
  ASSERT_EQ(iso.size(), 302u * 2048);
  ImageViewPtr view = OpenedView("mixed.chd");
  ASSERT_NE(view, nullptr);
  ExpectViewGives(*view, iso, 11, 8 * 2048);
}

// Several threads read one view at once, while two more read a second
// view, of a CD, at the same time.
using ViewThreadChdTest = ScratchTest;

TEST_F(ViewThreadChdTest, SeveralThreadsOnOneViewAndTwoViewsAtOnce) {
  WriteFile(Path("a.chd"), WriteChd(Dvd({"zlib", "lzma", "huff", "flac"}, 80)));
  WriteFile(Path("b.chd"), WriteChd(Cd({"cdlz", "cdzl"})));
  const Bytes isoA = ConvertedIso("a.chd");
  const Bytes isoB = ConvertedIso("b.chd");
  ImageViewPtr a = OpenedView("a.chd");
  ImageViewPtr b = OpenedView("b.chd");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WrongReadsOfTwoViewsAtOnce(*a, isoA, *b, isoB, 20000, 300), 0);
}

}  // namespace
