// DiscJuggler images through the engine: the descriptor of each version
// picks the data track, also from a later session; audio discs fail with
// their message; hostile descriptors are refused; an image without a
// trailer keeps the fixed layouts.
#include <cstring>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"

using namespace disc_fixtures;

namespace {

constexpr uint32_t kV2 = 0x80000004, kV3 = 0x80000005, kV35 = 0x80000006;

class CdiTest : public ScratchTest {
 protected:
  bool Convert(const Bytes& file) {
    WriteFile(Path("disc.cdi"), file);
    shell_ = RecordingShell{};
    return ConvertImage(&shell_, "disc.cdi");
  }
  RecordingShell shell_;
};

CdiTrack Track(uint32_t mode, uint32_t sizeCode, uint32_t sectors, uint32_t startLba, uint32_t seed = 0) {
  CdiTrack t;
  t.mode = mode;
  t.sizeCode = sizeCode;
  t.sectors = sectors;
  t.startLba = startLba;
  t.seed = seed;
  return t;
}
CdiTrack AudioTrack(uint32_t sectors, uint32_t startLba, uint32_t seed = 7) {
  return Track(0, 2, sectors, startLba, seed);
}

// A CD-Extra disc: session 1 two audio tracks, session 2 a Mode 2 data
// track stored as 2336-byte sectors after its pregap.
CdiImage CdExtra(uint32_t version) {
  CdiImage image;
  image.version = version;
  image.sessions = {{AudioTrack(30, 0), AudioTrack(20, 180, 8)}, {Track(2, 1, 40, 11750, 1)}};
  return image;
}

struct Case {
  const char* label;
  CdiImage image;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

CdiImage With(CdiImage image, const std::function<void(CdiImage&)>& change) {
  change(image);
  return image;
}

const Case kConversions[] = {
    {"v2_audio_session_then_mode2_2336", CdExtra(kV2)},
    {"v3_audio_session_then_mode2_2336", CdExtra(kV3)},
    {"v35_audio_session_then_mode2_2336", CdExtra(kV35)},
    // The optional blocks of a track record, each in a record of its own.
    {"v3_records_with_every_optional_block", With(CdExtra(kV3),
                                                  [](CdiImage& i) {
                                                    i.sessions[0][0].leadingExtra = true;
                                                    i.sessions[0][1].dj4Extra = true;
                                                    i.sessions[1][0].tailExtra = true;
                                                    i.sessions[1][0].leadingExtra = true;
                                                    i.sessions[1][0].name = std::string(255, 'n');
                                                  })},
    {"v2_optional_blocks_of_version_2", With(CdExtra(kV2),
                                             [](CdiImage& i) {
                                               i.sessions[1][0].leadingExtra = true;
                                               i.sessions[1][0].dj4Extra = true;
                                             })},
    {"v35_one_session_mode1_2048", With(CdExtra(kV35), [](CdiImage& i) { i.sessions = {{Track(1, 0, 40, 0)}}; })},
    {"v35_one_session_mode1_2352_then_audio", With(CdExtra(kV35),
                                                   [](CdiImage& i) {
                                                     i.sessions = {{Track(1, 2, 40, 0), AudioTrack(20, 190)}};
                                                   })},
    {"v3_mode2_2352", With(CdExtra(kV3), [](CdiImage& i) { i.sessions[1] = {Track(2, 2, 40, 11750)}; })},
    {"v35_mode1_2448", With(CdExtra(kV35), [](CdiImage& i) { i.sessions[1] = {Track(1, 4, 40, 11750)}; })},
    {"v35_mode1_2368", With(CdExtra(kV35), [](CdiImage& i) { i.sessions[1] = {Track(1, 3, 40, 11750)}; })},
    {"v2_mode2_2048_without_pregap", With(CdExtra(kV2),
                                          [](CdiImage& i) {
                                            i.sessions[1] = {Track(2, 0, 40, 11750)};
                                            i.sessions[1][0].pregap = 0;
                                          })},
};

class CdiConversionTest : public CdiTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CdiConversionTest, GivesTheDataTrackAtItsRunningOffset) {
  const Encoded cdi = EncodeCdi(GetParam().image);
  ASSERT_EQ(cdi.iso.size(), 40u * 2048);
  ASSERT_TRUE(Convert(cdi.file)) << (shell_.errors.empty() ? "" : shell_.errors[0].message);
  EXPECT_EQ(ReadFile(Path("disc.iso")), cdi.iso);
  EXPECT_TRUE(shell_.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cdi, CdiConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.label); });

// The data session's file system counts sectors from the disc's start: the
// track record's start address places it, the track is written as stored
// and the job says the addresses are absolute.
TEST_F(CdiTest, LaterSessionAddressedFromTheDiscStart) {
  for (uint32_t version : {kV2, kV3, kV35}) {
    SCOPED_TRACE(version);
    CdiImage image = CdExtra(version);
    image.sessions[1][0].absolute = true;
    const Encoded cdi = EncodeCdi(image);
    ASSERT_TRUE(Convert(cdi.file));
    EXPECT_EQ(ReadFile(Path("disc.iso")), cdi.iso);
    EXPECT_TRUE(JobState.absoluteAddresses);
  }
}

TEST_F(CdiTest, AudioDiscFailsWithItsMessageAndWritesNothing) {
  for (uint32_t version : {kV2, kV3, kV35}) {
    SCOPED_TRACE(version);
    CdiImage image;
    image.version = version;
    image.sessions = {{AudioTrack(30, 0), AudioTrack(20, 180, 8)}, {AudioTrack(25, 11750, 9)}};
    EXPECT_FALSE(Convert(EncodeCdi(image).file));
    ASSERT_EQ(shell_.errors.size(), 1u);
    EXPECT_EQ(shell_.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell_.errors[0].message, GetString(MSG_NO_DATA_TRACK));
    EXPECT_FALSE(Exists(Path("disc.iso")));
    EXPECT_TRUE(shell_.questions.empty());
  }
}

// Descriptors that contradict themselves or the file are refused with 212
// before anything is written; none reads outside the file.
TEST_F(CdiTest, HostileDescriptorsAreRefused) {
  auto data = [](const std::function<void(CdiTrack&)>& change) {
    return [change](CdiImage& i) { change(i.sessions[1][0]); };
  };
  const Case cases[] = {
      {"descriptor offset past the end", With(CdExtra(kV3), [](CdiImage& i) { i.trailerValue = 0x7FFFFFF0; })},
      {"descriptor distance larger than the file",
       With(CdExtra(kV35), [](CdiImage& i) { i.trailerValue = 0xFFFFFFF0; })},
      {"descriptor distance inside the trailer", With(CdExtra(kV35), [](CdiImage& i) { i.trailerValue = 4; })},
      {"descriptor ending early",
       With(CdExtra(kV35),
            [](CdiImage& i) { i.bendDescriptor = [](Bytes& d) { d.resize(d.size() - 40 - 13 - 20); }; })},
      {"broken track marker", With(CdExtra(kV2), data([](CdiTrack& t) { t.breakMarker = true; }))},
      {"more sessions than a disc holds", With(CdExtra(kV3), [](CdiImage& i) { i.sessionCount = 0xFFFF; })},
      {"no session", With(CdExtra(kV3), [](CdiImage& i) { i.sessionCount = 0; })},
      {"more tracks than a disc holds", With(CdExtra(kV3),
                                             [](CdiImage& i) {
                                               i.bendDescriptor = [](Bytes& d) {
                                                 d[2] = 0xFF, d[3] = 0xFF;
                                               };  // session 1's track count
                                             })},
      {"track sectors past the descriptor", With(CdExtra(kV35), data([](CdiTrack& t) { t.total = 0xFFFFFFFF; }))},
      {"stored sectors fewer than the pregap and length", With(CdExtra(kV3), data([](CdiTrack& t) { t.total = 100; }))},
      // One sector more than is stored: it would be the first of the next
      // track's pregap.
      {"length beyond the stored sectors", With(CdExtra(kV3),
                                                [](CdiImage& i) {
                                                  i.sessions[1][0].length = i.sessions[1][0].sectors + 1;
                                                  i.sessions[1].push_back(AudioTrack(20, 12000));
                                                })},
      {"unknown size code", With(CdExtra(kV3), data([](CdiTrack& t) { t.sizeCode = 9; }))},
      {"unknown mode", With(CdExtra(kV3), data([](CdiTrack& t) { t.mode = 3; }))},
      {"Mode 1 in 2336-byte sectors", With(CdExtra(kV3), data([](CdiTrack& t) { t.mode = 1; }))},
      // The tracks no longer reach the descriptor: the records were not
      // what they claim.
      {"bytes between the tracks and the descriptor",
       With(CdExtra(kV35), [](CdiImage& i) { i.slack = Bytes(2336, 0); })},
  };
  std::vector<std::pair<const char*, Bytes>> files;
  for (const Case& c : cases) files.emplace_back(c.label, EncodeCdi(c.image).file);
  // Records of version 3 under a trailer that says version 2: the reader
  // takes the records' last bytes for the next record's first.
  Bytes misread = EncodeCdi(CdExtra(kV3)).file;
  misread[misread.size() - 8] = 0x04;
  files.emplace_back("records read as another version", misread);
  for (const auto& [label, file] : files) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(Convert(file));
    ASSERT_EQ(shell_.errors.size(), 1u);
    EXPECT_EQ(shell_.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell_.errors[0].message, "<null>");
    EXPECT_FALSE(Exists(Path("disc.iso")));
  }
}

// Without a trailer of a known version, the fixed layouts apply: the first
// 150 sectors are skipped, here of raw Mode 1 sectors. That holds right
// after a job that read a descriptor too.
TEST_F(CdiTest, WithoutTrailerTheFixedLayoutApplies) {
  const Encoded withDescriptor = EncodeCdi(CdExtra(kV35));
  ASSERT_TRUE(Convert(withDescriptor.file));
  EXPECT_EQ(ReadFile(Path("disc.iso")), withDescriptor.iso);

  Bytes file, iso;
  for (uint32_t i = 0; i < 153; ++i) {
    Bytes payload = SectorPayload(i);
    Append(file, RawSector(i, 1, payload));
    if (i >= 150) Append(iso, payload);
  }
  // A version word of no known descriptor.
  file[file.size() - 8] = 0x07, file[file.size() - 5] = 0x80;
  ASSERT_TRUE(Convert(file));
  EXPECT_EQ(ReadFile(Path("disc.iso")), iso);
  EXPECT_EQ(JobState.startOffset, 352800u);
}

}  // namespace
