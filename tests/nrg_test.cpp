// Nero images through the engine: the chunk chain picks the data track, of
// each footer version, chunk kind and sector form; audio discs fail with
// their message; hostile chains are refused; an image without a footer keeps
// its fixed layout.
#include <cstring>
#include <filesystem>

#include "core/messages.h"
#include "engine/job.h"
#include "formats/sector/tracks.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "support/help_flags.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"

using namespace disc_fixtures;

namespace {

class NrgTest : public ScratchTest {
 protected:
  // Converts bytes as disc.nrg; the shell of the run stays in shell_.
  bool Convert(const Bytes& file) {
    WriteFile(Path("disc.nrg"), file);
    shell_ = RecordingShell{};
    return ConvertImage(&shell_, "disc.nrg");
  }
  RecordingShell shell_;
};

NrgTrack Data(uint32_t mode, uint32_t sectors = 40, uint32_t pregap = 0, uint32_t seed = 0) {
  NrgTrack t;
  t.modeCode = mode;
  t.sectors = sectors;
  t.pregap = pregap;
  t.seed = seed;
  return t;
}
NrgTrack Audio(uint32_t mode = 7, uint32_t sectors = 30, uint32_t seed = 9) { return Data(mode, sectors, 0, seed); }

struct Case {
  const char* label;
  NrgImage image;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

NrgImage Image(int version, std::vector<NrgSession> sessions) {
  NrgImage image;
  image.version = version;
  image.sessions = std::move(sessions);
  return image;
}

// Every footer version with every chunk kind and sector form, the data
// track now first, now after audio or in a later session.
const Case kConversions[] = {
    {"v2_dao_mode1_2048_then_audio", Image(2, {{true, {Data(0x00, 40, 150), Audio()}}})},
    {"v1_dao_mode2form1_2048_then_audio", Image(1, {{true, {Data(0x02, 40, 150), Audio()}}})},
    {"v2_dao_mode2_2336", Image(2, {{true, {Data(0x03, 40, 150), Audio()}}})},
    {"v1_dao_raw_mode1_2352", Image(1, {{true, {Data(0x05, 40, 150), Audio()}}})},
    {"v2_dao_raw_mode2_2352", Image(2, {{true, {Data(0x06, 40, 150), Audio()}}})},
    {"v2_dao_mode1_subchannel_2448_then_audio_subchannel", Image(2, {{true, {Data(0x0F, 40, 150), Audio(0x10)}}})},
    {"v1_dao_mode2_subchannel_2448", Image(1, {{true, {Data(0x11, 40, 150), Audio(0x10)}}})},
    {"v2_tao_raw_mode1_2352_then_audio", Image(2, {{false, {Data(0x05), Audio()}}})},
    {"v1_tao_mode1_2048", Image(1, {{false, {Data(0x00), Audio()}}})},
    {"v2_tao_mode2_subchannel_2448", Image(2, {{false, {Data(0x11), Audio(0x10)}}})},
    {"v2_dao_audio_first_then_data", Image(2, {{true, {Audio(), Data(0x05, 40, 150)}}})},
    {"v1_dao_audio_session_then_tao_data_session",
     Image(1, {{true, {Audio(), Audio(7, 20, 3)}}, {false, {Data(0x03)}}})},
    {"v2_tao_audio_session_then_dao_data_session", Image(2, {{false, {Audio()}}, {true, {Data(0x06, 40, 150)}}})},
    {"v2_two_data_tracks_the_first_is_taken", Image(2, {{true, {Data(0x00, 40, 150, 1), Data(0x00, 30, 0, 2)}}})},
};

class NrgConversionTest : public NrgTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NrgConversionTest, GivesTheDataTrackAlone) {
  NrgImage image = GetParam().image;
  image.withCdText = true;  // skipped like any chunk that places no track
  const Encoded nrg = EncodeNrg(image);
  ASSERT_FALSE(nrg.iso.empty());
  ASSERT_TRUE(Convert(nrg.file)) << (shell_.errors.empty() ? "" : shell_.errors[0].message);
  EXPECT_EQ(ReadFile(Path("disc.iso")), nrg.iso);
  EXPECT_TRUE(shell_.errors.empty());
  EXPECT_FALSE(JobState.absoluteAddresses);
}

INSTANTIATE_TEST_SUITE_P(Nrg, NrgConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.label); });

// A Video CD written track at once: five Mode 2 tracks of 2336 bytes, the
// first holding the ISO 9660 file system, the others MPEG streams. Only the
// first track's user data, from byte 8 of each sector, is the ISO.
TEST_F(NrgTest, VideoCdGivesItsFirstTrackOnly) {
  NrgSession session{false, {}};
  for (uint32_t i = 0; i < 5; ++i) session.tracks.push_back(Data(0x03, i == 0 ? 60 : 25, 0, i + 1));
  NrgImage image = Image(1, {session});
  image.withMediaType = false;
  const Encoded nrg = EncodeNrg(image);
  ASSERT_EQ(nrg.iso.size(), 60u * 2048);
  ASSERT_TRUE(Convert(nrg.file));
  const Bytes iso = ReadFile(Path("disc.iso"));
  EXPECT_EQ(iso, nrg.iso);
  // Today's fixed layout would have taken 2048-byte slices from byte 307200;
  // the subheader is left out of every sector.
  ASSERT_GE(iso.size(), 17u * 2048);
  EXPECT_EQ(std::memcmp(iso.data() + 16 * 2048, "\001CD001", 6), 0);
}

// A data session after an audio one whose file system counts sectors from
// the disc's start: the cue sheet (DAO) or the ETN table (TAO) gives the
// track's disc address, the track is written as stored and the job says the
// addresses are absolute.
TEST_F(NrgTest, LaterSessionAddressedFromTheDiscStart) {
  for (int version : {1, 2}) {
    for (bool dao : {true, false}) {
      SCOPED_TRACE(testing::Message() << "version " << version << (dao ? " DAO" : " TAO"));
      NrgTrack data = Data(0x05, 40, dao ? 150 : 0);
      data.absolute = true;
      const Encoded nrg = EncodeNrg(Image(version, {{true, {Audio(), Audio(7, 20, 3)}}, {dao, {data}}}));
      ASSERT_TRUE(Convert(nrg.file));
      EXPECT_EQ(ReadFile(Path("disc.iso")), nrg.iso);
      EXPECT_TRUE(JobState.absoluteAddresses);
    }
  }
}

TEST_F(NrgTest, AudioDiscFailsWithItsMessageAndWritesNothing) {
  const Case audioOnly[] = {
      {"v1 DAO", Image(1, {{true, {Audio(), Audio(7, 20, 2)}}})},
      {"v2 DAO with subchannel", Image(2, {{true, {Audio(0x10)}}})},
      {"v1 TAO", Image(1, {{false, {Audio(), Audio(7, 10, 4)}}})},
      {"v2 TAO, two sessions", Image(2, {{false, {Audio()}}, {false, {Audio(7, 10, 5)}}})},
  };
  for (const Case& c : audioOnly) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Convert(EncodeNrg(c.image).file));
    ASSERT_EQ(shell_.errors.size(), 1u);
    EXPECT_EQ(shell_.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell_.errors[0].message, GetString(MSG_NO_DATA_TRACK));
    EXPECT_FALSE(Exists(Path("disc.iso")));
    EXPECT_TRUE(shell_.questions.empty());
  }
}

// Chains and tables that contradict themselves or the file: each is refused
// with 212 before anything is written, and none makes the walk loop or read
// outside the file.
TEST_F(NrgTest, HostileChainsAreRefused) {
  const NrgImage dao = Image(2, {{true, {Data(0x05, 40, 150), Audio()}}});
  const NrgImage daoV1 = Image(1, {{true, {Data(0x05, 40, 150), Audio()}}});
  const NrgImage tao = Image(2, {{false, {Data(0x05), Audio()}}});
  const NrgImage taoV1 = Image(1, {{false, {Data(0x05), Audio()}}});
  auto with = [](NrgImage image, auto change) {
    change(image);
    return image;
  };
  // The first chunk of the chain (the cue sheet of a DAO image, the ETN
  // table of a TAO one) given another length.
  auto firstLength = [](uint32_t length) {
    return
        [length](NrgImage& image) { image.bendChain = [length](Bytes& chain) { PutBe32(chain.data() + 4, length); }; };
  };
  auto dataTrack = [](auto change) { return [change](NrgImage& image) { change(image.sessions[0].tracks[0]); }; };
  const Case cases[] = {
      // A length that brings a 32-bit walk back to the chunk itself.
      {"chunk length wrapping to itself", with(tao, firstLength(0xFFFFFFF8))},
      {"chunk running past the footer", with(tao, firstLength(1u << 20))},
      {"chain without END!", with(tao, [](NrgImage& i) { i.withEnd = false; })},
      {"chain offset past the end", with(tao, [](NrgImage& i) { i.chainOffset = uint64_t{1} << 40; })},
      {"chain offset at the footer", with(dao, [](NrgImage& i) { i.chainOffset = EncodeNrg(i).file.size() - 12; })},
      {"chain offset past the end, old footer", with(taoV1, [](NrgImage& i) { i.chainOffset = 0xFFFFFFF0u; })},
      {"TAO track past the chain", with(tao, dataTrack([](NrgTrack& t) { t.offset = uint64_t{1} << 33; }))},
      {"TAO offset and length overflowing", with(tao, dataTrack([](NrgTrack& t) {
                                                   t.offset = UINT64_MAX - 2351;
                                                   t.length = 2352 * 2;
                                                 }))},
      {"TAO length of no whole sector", with(taoV1, dataTrack([](NrgTrack& t) { t.length = 2352 * 40 - 1; }))},
      {"TAO tracks sharing bytes", with(tao, [](NrgImage& i) { i.sessions[0].tracks[1].offset = 2352; })},
      {"DAO track ending past the chain", with(dao, dataTrack([](NrgTrack& t) { t.length = uint64_t{2352} << 20; }))},
      {"DAO track end before INDEX 01", with(daoV1, dataTrack([](NrgTrack& t) { t.length = UINT64_MAX - 2351; }))},
      {"DAO sector size against its mode", with(dao, dataTrack([](NrgTrack& t) { t.sectorSize = 2048; }))},
      {"unknown mode code", with(tao, dataTrack([](NrgTrack& t) { t.modeCode = 0x04; }))},
      {"table of more tracks than a disc holds", with(tao,
                                                      [](NrgImage& i) {
                                                        Bytes etn;
                                                        for (int k = 0; k < 100; ++k) {
                                                          AppendBe64(etn, 0), AppendBe64(etn, 0), AppendBe32(etn, 7),
                                                              AppendBe32(etn, 0), AppendBe64(etn, 0);
                                                        }
                                                        i.extraChunks = NrgChunk("ETN2", etn);
                                                      })},
      {"cue sheet too large to be real",
       with(tao, [](NrgImage& i) { i.extraChunks = NrgChunk("CUEX", Bytes(160 * 1024, 0)); })},
      {"chain of endless small chunks", with(tao,
                                             [](NrgImage& i) {
                                               for (int k = 0; k < 5000; ++k)
                                                 Append(i.extraChunks, NrgChunk("ZZZZ", {}));
                                             })},
      {"chain that lists no track", with(tao, [](NrgImage& i) { i.sessions.clear(); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(Convert(EncodeNrg(c.image).file));
    ASSERT_EQ(shell_.errors.size(), 1u);
    EXPECT_EQ(shell_.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell_.errors[0].message, "<null>");
    EXPECT_FALSE(Exists(Path("disc.iso")));
  }
}

// The fixed layout of an image without a footer (150 sectors of 2048 bytes,
// then the data) applies as before, also right after a job that read a
// chain, and to an image whose last bytes merely resemble a footer.
TEST_F(NrgTest, WithoutFooterTheFixedLayoutApplies) {
  const Encoded withChain = EncodeNrg(Image(2, {{true, {Data(0x05, 40, 150), Audio()}}}));
  ASSERT_TRUE(Convert(withChain.file));
  EXPECT_EQ(ReadFile(Path("disc.iso")), withChain.iso);

  Bytes plain(307200, 0x5A);
  Bytes iso;
  for (uint32_t i = 0; i < 5; ++i) Append(iso, SectorPayload(i));
  Append(plain, iso);
  std::memcpy(plain.data() + plain.size() - 8, "NERX", 4);  // not a footer
  std::memcpy(iso.data() + iso.size() - 8, "NERX", 4);
  ASSERT_TRUE(Convert(plain));
  EXPECT_EQ(ReadFile(Path("disc.iso")), iso);
  EXPECT_EQ(JobState.startOffset, 307200u);
}

// A chain whose footer is damaged or cut off, or has bytes after it, is no
// footerless image: read as one, its chunks and tracks would become the
// ISO. Each is refused, naming where the chain's END! lies.
TEST_F(NrgTest, AChainWithoutItsFooterIsRefused) {
  for (uint32_t version : {1u, 2u}) {
    const Bytes good = EncodeNrg(Image(version, {{true, {Data(0x05, 40, 150)}}})).file;
    const size_t footer = version == 2 ? 12 : 8;
    const size_t end = good.size() - footer - 8;  // the END! chunk before the footer
    ASSERT_EQ(std::memcmp(good.data() + end, "END!", 4), 0);
    Bytes appended = good;
    appended.push_back(0);
    Bytes flipped = good;
    flipped[good.size() - footer] ^= 0x20;  // "NER5" or "NERO" no longer
    Bytes cut(good.begin(), good.end() - static_cast<ptrdiff_t>(footer));
    const std::pair<const char*, const Bytes*> cases[] = {{"a byte after the footer", &appended},
                                                          {"the footer's id damaged", &flipped},
                                                          {"the footer cut off", &cut}};
    for (const auto& [what, damaged] : cases) {
      SCOPED_TRACE("version " + std::to_string(version) + ": " + what);
      EXPECT_FALSE(Convert(*damaged));
      EXPECT_EQ(shell_.errors.size(), 1u);
      EXPECT_NE(std::string(JobState.reason.text).find("no footer follows it"), std::string::npos)
          << JobState.reason.text;
      EXPECT_EQ(JobState.reason.offset, static_cast<int64_t>(end));
      EXPECT_FALSE(std::filesystem::exists(Path("disc.iso")));
    }
  }
}

// The Video CD sample written by other software: a footer of the old kind,
// an ETNF table of five 2336-byte Mode 2 tracks. The ISO is the first
// track's user data, 676 sectors with the volume descriptor at sector 16.
TEST_F(NrgTest, RealVideoCdSample) {
  const std::filesystem::path sample =
      std::filesystem::path(SourceDirectory()) / ".." / "shared" / "samples" / "libcdio_videocd.nrg";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "no samples folder beside the source tree";
  const Bytes file = ReadFile(sample.string());
  ASSERT_TRUE(Convert(file));
  const Bytes iso = ReadFile(Path("disc.iso"));
  // ETNF: the first track at byte 0, 1579136 bytes long.
  ASSERT_EQ(iso.size(), 1579136u / 2336 * 2048);
  EXPECT_EQ(std::memcmp(iso.data() + 16 * 2048, "\001CD001\001", 7), 0);
  // Each output sector is bytes 8 to 2055 of its stored sector.
  for (size_t sector : {size_t{0}, size_t{16}, size_t{675}})
    EXPECT_EQ(std::memcmp(iso.data() + sector * 2048, file.data() + sector * 2336 + 8, 2048), 0) << sector;
}

}  // namespace
