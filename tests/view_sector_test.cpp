// The views of sector images and of the tracks their descriptors describe:
// every read gives the bytes the conversion writes, in every layout the
// probes find and for every descriptor, and a file that fails under the
// view fails the reads that reach it, and only those.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/results.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/dos.h"
#include "platform/faults.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"
#include "support/track_encoders.h"
#include "support/view_check.h"

namespace {

using disc_fixtures::SectorKind;

Bytes TextFile(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An ISO 9660 volume of count sectors stored as kind.
Bytes Volume(const SectorKind& kind, uint32_t count, uint32_t seed = 0) {
  Bytes file;
  const std::vector<Bytes> payloads = disc_fixtures::IsoPayloads(count, seed);
  for (uint32_t i = 0; i < count; ++i) Append(file, disc_fixtures::StoreSector(kind, i, payloads[i]));
  return file;
}

struct Case {
  const char* label;
  const char* image;  // the file opened
  // Writes the image's files into the scratch directory.
  std::function<void(const std::function<void(const std::string&, const Bytes&)>& write)> make;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

using Writer = std::function<void(const std::string&, const Bytes&)>;

const Case kCases[] = {
    {"plain_iso_with_a_short_last_sector", "disc.iso",
     [](const Writer& write) {
       Bytes file = Volume({2048, 0, false}, 40);
       file.resize(file.size() - 700);
       write("disc.iso", file);
     }},
    {"cooked_img", "disc.img",
     [](const Writer& write) {
       write("disc.img", Volume({2048, 0, false}, 41));
     }},
    {"raw_mode1_bin", "disc.bin",
     [](const Writer& write) {
       write("disc.bin", Volume({2352, 16, false}, 45));
     }},
    {"raw_mode2_bin", "disc.bin",
     [](const Writer& write) {
       write("disc.bin", Volume({2352, 24, false}, 45));
     }},
    {"raw_mode1_with_subchannel_mdf", "disc.mdf",
     [](const Writer& write) {
       write("disc.mdf", Volume({2448, 16, false}, 43));
     }},
    {"raw_mode1_b5i", "disc.b5i",
     [](const Writer& write) {
       write("disc.b5i", Volume({2352, 16, false}, 44));
     }},
    // A data track between audio: the view holds the track and nothing of
    // the audio around it.
    {"cue_audio_then_data_then_audio", "disc.cue",
     [](const Writer& write) {
       Bytes bin = disc_fixtures::AudioBytes(20, 2352, 3);
       Append(bin, Volume({2352, 16, false}, 40, 5));
       Append(bin, disc_fixtures::AudioBytes(30, 2352, 4));
       write("disc.bin", bin);
       write("disc.cue", TextFile("FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                  "  TRACK 02 MODE1/2352\n    INDEX 01 00:00:20\n"
                                  "  TRACK 03 AUDIO\n    INDEX 01 00:00:60\n"));
     }},
    {"cue_mode2_2336_in_a_second_file", "disc.cue",
     [](const Writer& write) {
       write("Track 01.bin", disc_fixtures::AudioBytes(25, 2352, 9));
       write("Track 02.bin", Volume({2336, 8, false}, 42, 6));
       write("disc.cue", TextFile("FILE \"Track 01.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                  "FILE \"Track 02.bin\" BINARY\n  TRACK 02 MODE2/2336\n    INDEX 01 00:00:00\n"));
     }},
    {"toc_mode1_raw", "disc.toc",
     [](const Writer& write) {
       write("disc.bin", Volume({2352, 16, false}, 40, 2));
       write("disc.toc", TextFile("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\n"));
     }},
    // Two sessions: audio, then a Mode 2 track in the image file's second
    // half.
    {"ccd_audio_session_then_mode2", "disc.ccd",
     [](const Writer& write) {
       using namespace track_fixtures;
       const uint32_t start = 30 + 11400;
       Bytes img = Audio(30, 2);
       Append(img, Store(kRawMode2, start, IsoUserData(40, 3)));
       write("disc.img", img);
       auto entry = [](int n, int session, const char* point, int control, int plba) {
         return "[Entry " + std::to_string(n) + "]\nSession=" + std::to_string(session) + "\nPoint=" + point +
                "\nADR=0x01\nControl=" + std::to_string(control) + "\nPLBA=" + std::to_string(plba) + "\n";
       };
       write("disc.ccd",
             TextFile("[CloneCD]\nVersion=3\n[Disc]\nTocEntries=4\nSessions=2\nDataTracksScrambled=0\n" +
                      entry(0, 1, "1", 0, 0) + entry(1, 1, "0xA2", 0, 30) + entry(2, 2, "2", 4, start) +
                      entry(3, 2, "0xA2", 4, start + 40) +
                      "[TRACK 1]\nMODE=0\nINDEX 1=0\n[TRACK 2]\nMODE=2\nINDEX 1=" + std::to_string(start) + "\n"));
     }},
    {"mds_mode1", "disc.mds",
     [](const Writer& write) {
       using namespace track_fixtures;
       write("disc.mdf", Store(kRawMode1, 0, IsoUserData(40, 8)));
       write("disc.mds", Mds({MdsSession{{{0xAA, 1, 2352, 0, 0, 40}}}}));
     }},
    {"nrg_audio_session_then_data", "disc.nrg",
     [](const Writer& write) {
       disc_fixtures::NrgImage image;
       image.sessions = {{true, {{0, 20, 0, 1}}}, {true, {{3, 40, 0, 2}}}};
       write("disc.nrg", disc_fixtures::EncodeNrg(image).file);
     }},
    {"cdi_audio_session_then_mode2_2336", "disc.cdi",
     [](const Writer& write) {
       disc_fixtures::CdiImage image;
       disc_fixtures::CdiTrack audio;
       audio.mode = 0;
       audio.sizeCode = 2;
       audio.sectors = 30;
       audio.seed = 7;
       disc_fixtures::CdiTrack data;
       data.mode = 2;
       data.sizeCode = 1;
       data.sectors = 40;
       data.startLba = 11750;
       data.seed = 1;
       image.sessions = {{audio}, {data}};
       write("disc.cdi", disc_fixtures::EncodeCdi(image).file);
     }},
};

class ViewSectorTest : public ScratchTest, public ::testing::WithParamInterface<Case> {
 protected:
  void Make(const Case& c) {
    c.make([this](const std::string& name, const Bytes& bytes) { WriteFile(Path(name), bytes); });
  }
};

TEST_P(ViewSectorTest, GivesTheConvertedIso) {
  const Case& c = GetParam();
  Make(c);
  // A plain ISO is not converted: it is its own image.
  const bool plain = std::string(c.image).ends_with(".iso");
  const Bytes iso = plain ? ReadFile(Path(c.image)) : ConvertedIso(c.image);
  ASSERT_FALSE(iso.empty());
  ImageViewPtr view = OpenedView(c.image);
  ASSERT_NE(view, nullptr);
  ExpectViewGives(*view, iso, 31);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ViewSectorTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

using ViewSectorFaultTest = ScratchTest;

// The view reads its file as it is when read: a file cut short since the
// view was opened fails the reads that reach past the cut, in the words the
// copy uses, and every read before it still succeeds.
TEST_F(ViewSectorFaultTest, AFileCutShortFailsOnlyTheReadsPastTheCut) {
  struct Cut {
    const char* image;
    const char* data;  // the file cut
    Bytes file;
    uint64_t dataStart;  // where the track's first sector lies in it
    uint32_t stride;
  };
  Bytes bin = disc_fixtures::AudioBytes(10, 2352, 3);
  Append(bin, Volume({2352, 16, false}, 40, 5));
  const Cut cuts[] = {
      {"disc.bin", "disc.bin", Volume({2352, 16, false}, 40), 0, 2352},
      {"disc.iso", "disc.iso", Volume({2048, 0, false}, 40), 0, 2048},
      {"disc.cue", "data.bin", bin, 10 * 2352, 2352},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.image);
    WriteFile(Path(c.data), c.file);
    if (std::string(c.image) == "disc.cue")
      WriteFile(Path("disc.cue"), TextFile("FILE \"data.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                           "  TRACK 02 MODE1/2352\n    INDEX 01 00:00:10\n"));
    ImageViewPtr view = OpenedView(c.image);
    ASSERT_NE(view, nullptr);
    const Bytes before = ReadView(*view, 0, 40 * 2048).bytes;
    ASSERT_EQ(before.size(), 40u * 2048);
    // The file loses its sectors from 30 on, less 100 bytes.
    const uint64_t cutAt = c.dataStart + 30 * uint64_t{c.stride} - 100;
    ASSERT_EQ(::truncate(Path(c.data).c_str(), static_cast<off_t>(cutAt)), 0);
    const ViewRead past = ReadView(*view, 28 * 2048, 4 * 2048);
    EXPECT_EQ(past.result, -1);
    EXPECT_EQ(past.fault.code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(past.fault.reason.file, c.data);
    EXPECT_EQ(past.fault.reason.offset, static_cast<int64_t>(cutAt));
    EXPECT_EQ(std::string(past.fault.reason.text),
              "the file ends at byte " + std::to_string(cutAt) + ", inside sector 29 of 40");
    // Before the cut every byte is there as it was.
    const ViewRead kept = ReadView(*view, 2048, 27 * 2048);
    ASSERT_EQ(kept.result, 27 * 2048);
    EXPECT_TRUE(std::equal(kept.bytes.begin(), kept.bytes.end(), before.begin() + 2048));
  }
}

// A read the system refuses fails with its error, in the system's words,
// and the next read succeeds.
TEST_F(ViewSectorFaultTest, AFailedSystemReadFailsThatReadOnly) {
  WriteFile(Path("disc.bin"), Volume({2352, 16, false}, 40));
  const Bytes iso = ConvertedIso("disc.bin");
  ImageViewPtr view = OpenedView("disc.bin");
  ASSERT_NE(view, nullptr);
  FaultPlan plan;
  plan.failAt[static_cast<int>(FaultKind::Read)] = 0;
  plan.failError = 224;  // ERROR_READ_PROTECTED
  ArmFaults(plan);
  const ViewRead failed = ReadView(*view, 5000, 3000);
  const ViewRead next = ReadView(*view, 5000, 3000);
  DisarmFaults();
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.fault.code, 224);
  EXPECT_EQ(failed.fault.reason.file, "disc.bin");
  EXPECT_STREQ(failed.fault.reason.text, SystemErrorText(224));
  ASSERT_EQ(next.result, 3000);
  EXPECT_TRUE(std::equal(next.bytes.begin(), next.bytes.end(), iso.begin() + 5000));
}

// What the conversion refuses, the view refuses in the same words, before
// any read: the checks of the probes, the count and the descriptor.
TEST_F(ViewSectorFaultTest, RefusesWhatTheConversionRefuses) {
  struct Refusal {
    const char* label;
    const char* image;
    std::function<void()> make;  // writes its files in the current directory
  };
  const Refusal refusals[] = {
      {"no_whole_sector", "disc.bin", [] { WriteFile(("disc.bin"), Bytes(2000, 0)); }},
      {"track_past_its_file", "disc.cue",
       [] {
         WriteFile(("disc.bin"), Volume({2352, 16, false}, 20));
         WriteFile(("disc.cue"), TextFile("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:40\n"));
       }},
      {"missing_data_file", "disc.cue",
       [] {
         WriteFile(("disc.cue"), TextFile("FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
       }},
      // A file of more sectors than an ISO may hold (a hole, taking no room).
      {"more_sectors_than_an_iso_holds", "disc.img",
       [] {
         WriteFile("disc.img", Volume({2048, 0, false}, 40));
         std::filesystem::resize_file("disc.img", kMaxIsoOutput + 2048);
       }},
      {"all_audio", "disc.cue",
       [] {
         WriteFile(("disc.bin"), disc_fixtures::AudioBytes(30, 2352, 1));
         WriteFile(("disc.cue"), TextFile("FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
       }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    r.make();
    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, r.image));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ImageViewPtr view;
    EXPECT_EQ(OpenImageView(r.image, JobOptions{}, view), code);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(JobState.errorMessageId, message);
    EXPECT_STREQ(JobState.reason.text, reason.text);
    EXPECT_EQ(JobState.reason.file, reason.file);
    EXPECT_EQ(JobState.reason.offset, reason.offset);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
  }
}

// Several threads read one view at once, while two more read a second
// view of another image: every read gives its ISO's bytes.
using ViewThreadSectorTest = ScratchTest;

TEST_F(ViewThreadSectorTest, SeveralThreadsOnOneViewAndTwoViewsAtOnce) {
  WriteFile(Path("a.bin"), Volume({2352, 16, false}, 300, 1));
  Bytes b = disc_fixtures::AudioBytes(10, 2352, 3);
  Append(b, Volume({2352, 24, false}, 200, 2));
  WriteFile(Path("b.bin"), b);
  WriteFile(Path("b.cue"), TextFile("FILE \"b.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                    "  TRACK 02 MODE2/2352\n    INDEX 01 00:00:10\n"));
  const Bytes isoA = ConvertedIso("a.bin");
  const Bytes isoB = ConvertedIso("b.cue");
  ImageViewPtr a = OpenedView("a.bin");
  ImageViewPtr b2 = OpenedView("b.cue");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(WrongReadsOfTwoViewsAtOnce(*a, isoA, *b2, isoB, 20000, 300), 0);
}

// A view's files are its own: they close when it goes.
TEST_F(ViewSectorFaultTest, ClosesItsFilesWhenItGoes) {
  WriteFile(Path("disc.bin"), Volume({2352, 16, false}, 45));
  WriteFile(Path("disc.cue"), TextFile("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
  const int32_t open = OpenHandleCount();
  for (const char* image : {"disc.bin", "disc.cue"}) {
    ImageViewPtr view = OpenedView(image);
    ASSERT_NE(view, nullptr);
    EXPECT_GT(OpenHandleCount(), open);
    view.reset();
    EXPECT_EQ(OpenHandleCount(), open);
  }
}

}  // namespace

namespace {

const std::filesystem::path kSamples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";

using ViewSamplesTest = ScratchTest;

// Real images written by other software: a plain ISO, a raw Mode 1 track
// with its cue sheet (which names its data file in capitals), and a Nero
// image of a Video CD whose first 2336-byte track holds the file system.
TEST_F(ViewSamplesTest, RealImagesGiveTheirConvertedIso) {
  if (!std::filesystem::exists(kSamples / "00_input.iso")) GTEST_SKIP() << "no samples at " << kSamples;
  struct Sample {
    const char* image;
    std::vector<const char*> files;
  };
  const Sample samples[] = {
      {"00_input.iso", {"00_input.iso"}},
      {"libcdio_isofs-m1.cue", {"libcdio_isofs-m1.cue", "libcdio_isofs-m1.bin"}},
      {"libcdio_videocd.nrg", {"libcdio_videocd.nrg"}},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.image);
    for (const char* file : s.files) {
      std::filesystem::copy_file(kSamples / file, file);
      std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    }
    const bool plain = std::string(s.image).ends_with(".iso");
    const Bytes iso = plain ? ReadFile(s.image) : ConvertedIso(s.image);
    ASSERT_FALSE(iso.empty());
    ImageViewPtr view = OpenedView(s.image);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 17);
  }
}

}  // namespace
