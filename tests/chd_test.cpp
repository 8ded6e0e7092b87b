#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "codec/sha1.h"
#include "core/facts.h"
#include "core/messages.h"
#include "engine/job.h"
#include "formats/chd/chd.h"
#include "platform/dos.h"
#include "support/chd_writer.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/track_encoders.h"

namespace {

// Reads a big-endian 64-bit value, the byte order of the header fields. There is no bounds check,
// so at + 8 must not pass the end of f.
uint64_t Be64Of(const Bytes& f, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | f[at + i];
  return v;
}

// Lowercase, since the digests it is compared with are written that way.
std::string Hex(const uint8_t* d, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    static const char digits[] = "0123456789abcdef";
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

TEST(Sha1, KnownVectors) {
  const struct {
    std::string message;
    uint32_t repeat;
    const char* digest;
  } cases[] = {
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The million-letter case makes one-byte updates and fills exactly 15625 blocks of 64 bytes, so
  // its padding takes a block of its own. The empty case makes one update of zero bytes.
  for (const auto& c : cases) {
    Sha1 sha;
    // Fed in uneven pieces, across block boundaries.
    for (uint32_t i = 0; i < c.repeat; ++i)
      Sha1Update(sha, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size()));
    uint8_t d[kSha1Size];
    Sha1Final(sha, d);
    EXPECT_EQ(Hex(d, kSha1Size), c.digest) << c.message.substr(0, 8);
  }
}

class ChdTest : public ScratchTest {};

// The length counts on hunks of 4096 bytes and leaves the last one partial: 60 hunks give 244760
// bytes, of which the last holds 3096. hunks must be at least 1, or the unsigned length wraps.
ChdFixture DvdFixture(std::vector<std::string> codecs, uint32_t hunks) {
  ChdFixture fixture;
  fixture.codecs = std::move(codecs);
  fixture.data = TextBytes(4096 * hunks - 1000, 7);
  fixture.meta.push_back({"DVD ", Bytes{0}, 1});
  return fixture;
}

// Picks that use every slot, stored hunks, and references of each map code:
// SELF to an arbitrary earlier hunk, SELF_0 and a run of SELF_1.
std::vector<ChdHunkPick> MixedPicks(uint32_t slots, uint32_t hunks) {
  std::vector<ChdHunkPick> picks;
  for (uint32_t i = 0; i < hunks; ++i) {
    ChdHunkPick p;
    if (i >= 8 && i % 7 == 0)
      p = {ChdPick::Self, i / 3};
    else if (i >= 8 && i % 7 == 1)
      p = {ChdPick::Self, i / 3};  // SELF_0: the same hunk again
    else if (i % 5 == 4)
      p = {ChdPick::None, 0};
    else
      p = {static_cast<ChdPick>(i % slots), 0};
    picks.push_back(p);
  }
  return picks;
}

// Hunk i's bytes are those of its target, so the logical data repeats them.
void ApplyReferences(ChdFixture& fixture) {
  // Ascending order matters when a target is itself a reference: MixedPicks can point 42 at 14 and
  // 14 at 4, so 14 must be filled before 42 copies it. The inner bound stops at the end of data,
  // because the last hunk may be partial.
  for (size_t i = 0; i < fixture.picks.size(); ++i)
    if (fixture.picks[i].pick == ChdPick::Self)
      for (uint32_t b = 0; b < fixture.hunkBytes && i * fixture.hunkBytes + b < fixture.data.size(); ++b)
        fixture.data[i * fixture.hunkBytes + b] = fixture.data[fixture.picks[i].target * fixture.hunkBytes + b];
}

TEST_F(ChdTest, DvdHunksOfEveryCodecAndMapCodeGiveTheLogicalBytes) {
  const struct {
    const char* name;
    std::vector<std::string> codecs;
    bool plainMap;
  } cases[] = {
      {"zlib", {"zlib"}, false},  {"lzma", {"lzma"}, false}, {"huff", {"huff"}, false},
      {"flac", {"flac"}, false},  {"zstd", {"zstd"}, false}, {"all four", {"lzma", "zlib", "huff", "flac"}, false},
      {"uncompressed", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t hunks = 60;
    ChdFixture fixture = DvdFixture(c.codecs, hunks);
    if (c.plainMap) {
      for (uint32_t i = 0; i < hunks; ++i)
        fixture.picks.push_back({i % 6 == 5 ? ChdPick::Unwritten : ChdPick::None, 0});
      for (uint32_t i = 5; i < hunks; i += 6)
        std::fill(fixture.data.begin() + i * 4096,
                  fixture.data.begin() + std::min<size_t>(fixture.data.size(), (i + 1) * 4096), 0);
      fixture.rawSha1 = false;
    } else {
      fixture.picks = MixedPicks(static_cast<uint32_t>(c.codecs.size()), hunks);
      // A long run of one code: the map's large RLE code.
      for (uint32_t i = 30; i < 55; ++i) fixture.picks[i] = {ChdPick::Slot0, 0};
      ApplyReferences(fixture);
    }
    const Bytes file = WriteChd(fixture);
    for (uint32_t threads : kThreadCounts) {
      ThreadCount count(threads);
      const HandlerRun run = RunHandler(ConvertChd, "dvd.chd", file);
      ASSERT_EQ(run.result, 0) << threads << " threads";
      EXPECT_TRUE(run.output == fixture.data) << threads << " threads";
    }
  }
}

// A CD: an audio track, then a raw Mode 1 track with a stored pregap, then
// audio again; tracks padded to four frames, hunks of eight frames.
struct CdDisc {
  ChdFixture fixture;
  // The user data of the data track alone, without audio, pregap or padding: what the conversion
  // must give.
  Bytes iso;
};

CdDisc MakeCd(std::vector<std::string> codecs, const std::string& dataType = "MODE1_RAW") {
  CdDisc cd;
  cd.fixture.codecs = std::move(codecs);
  cd.fixture.hunkBytes = 8 * 2448;
  cd.fixture.unitBytes = 2448;
  const uint32_t audio1 = 7, pregap = 3, dataFrames = 30, audio2 = 13;
  Bytes& d = cd.fixture.data;
  Append(d, RandomBytes(audio1 * 2448, 1));
  d.resize(8 * 2448, 0);  // padded to 8 frames
  Append(d, RandomBytes(pregap * 2448, 2));
  const std::vector<Bytes> user = track_fixtures::IsoUserData(dataFrames - pregap, 5);
  for (uint32_t i = 0; i < user.size(); ++i) {
    if (dataType == "MODE1") {
      Bytes f = user[i];
      f.resize(2448, 0);
      Append(d, f);
    } else {
      Append(d, ChdMode1Frame(158 + i, user[i]));
    }
  }
  d.resize((8 + 32) * 2448, 0);
  Append(d, RandomBytes(audio2 * 2448, 3));
  d.resize((8 + 32 + 16) * 2448, 0);
  cd.iso = track_fixtures::Joined(user);
  cd.fixture.meta = {ChdTrackEntry(1, "AUDIO", audio1), ChdTrackEntry(2, dataType, dataFrames, pregap, true),
                     ChdTrackEntry(3, "AUDIO", audio2)};
  return cd;
}

TEST_F(ChdTest, CdDataTrackFromEveryCdCodecIsItsUserData) {
  const std::vector<std::vector<std::string>> lists = {
      {"cdlz"}, {"cdzl"}, {"cdfl"}, {"cdzs"}, {"cdlz", "cdzl", "cdfl", "cdzs"}};
  for (const auto& codecs : lists) {
    SCOPED_TRACE(codecs[0] + " of " + std::to_string(codecs.size()));
    CdDisc cd = MakeCd(codecs);
    // One pick for each of the 7 hunks. With four codecs the slots run 0, 1, 2, 3, 0, 1, 2, so
    // each codec decodes at least one hunk.
    for (uint32_t i = 0; i < 7; ++i) cd.fixture.picks.push_back({static_cast<ChdPick>(i % codecs.size()), 0});
    const Bytes file = WriteChd(cd.fixture);
    for (uint32_t threads : kThreadCounts) {
      ThreadCount count(threads);
      const HandlerRun run = RunHandler(ConvertChd, "cd.chd", file);
      ASSERT_EQ(run.result, 0);
      EXPECT_TRUE(run.output == cd.iso);
    }
  }
  // Cooked Mode 1 frames hold the user data at their start.
  const CdDisc cooked = MakeCd({"cdzl"}, "MODE1");
  const HandlerRun run = RunHandler(ConvertChd, "cooked.chd", WriteChd(cooked.fixture));
  ASSERT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == cooked.iso);
}

// A data track of another file system than ISO 9660 (random user data, as
// in a 56-frame raw Mode 1 CHD with subcode): the track is what the user
// asked for, copied whole, and the job notes that no ISO 9660 was found. A
// track too short for a sector 16 is copied too.
TEST_F(ChdTest, DataTrackWithoutIso9660IsCopiedAndNoted) {
  for (const uint32_t frames : {56u, 9u}) {
    SCOPED_TRACE(std::to_string(frames) + " frames");
    ChdFixture fixture;
    fixture.codecs = {"cdlz", "cdzl"};
    fixture.hunkBytes = 8 * 2448;
    fixture.unitBytes = 2448;
    Bytes iso;
    for (uint32_t i = 0; i < frames; ++i) {
      const Bytes user = RandomBytes(2048, 100 + i);
      Append(fixture.data, ChdMode1Frame(150 + i, user));
      Append(iso, user);
    }
    fixture.data.resize((frames + 3) / 4 * 4 * 2448, 0);
    fixture.data.resize((fixture.data.size() + fixture.hunkBytes - 1) / fixture.hunkBytes * fixture.hunkBytes, 0);
    fixture.meta = {ChdTrackEntry(1, "MODE1_RAW", frames)};
    const Bytes file = WriteChd(fixture);
    for (uint32_t threads : {1u, 3u}) {
      ThreadCount count(threads);
      const HandlerRun run = RunHandler(ConvertChd, "opera.chd", file);
      ASSERT_EQ(run.result, 0) << run.messageId;
      EXPECT_TRUE(run.output == iso);
      EXPECT_TRUE(JobState.noIsoFileSystem);
    }
    // A description reads the one hunk with sector 16 and tells the same.
    JobState.noIsoFileSystem = false;
    WriteFile(Path("opera.chd"), file);
    FileHandle* input = Open(Path("opera.chd").c_str(), MODE_OLDFILE);
    ASSERT_NE(input, nullptr);
    ImageFacts facts;
    EXPECT_EQ(DescribeChd(input, facts), 0);
    Close(input);
    EXPECT_TRUE(JobState.noIsoFileSystem);
  }
  // The same job and description of a track that holds ISO 9660 note nothing.
  const CdDisc cd = MakeCd({"cdzl"});
  const Bytes file = WriteChd(cd.fixture);
  const HandlerRun run = RunHandler(ConvertChd, "cd.chd", file);
  ASSERT_EQ(run.result, 0);
  EXPECT_FALSE(JobState.noIsoFileSystem);
  JobState.noIsoFileSystem = true;
  WriteFile(Path("cd.chd"), file);
  FileHandle* input = Open(Path("cd.chd").c_str(), MODE_OLDFILE);
  ASSERT_NE(input, nullptr);
  ImageFacts facts;
  EXPECT_EQ(DescribeChd(input, facts), 0);
  Close(input);
  EXPECT_FALSE(JobState.noIsoFileSystem);
}

TEST_F(ChdTest, AudioOnlyDiscHasNoDataTrack) {
  ChdFixture fixture;
  fixture.codecs = {"cdfl"};
  fixture.hunkBytes = 8 * 2448;
  fixture.unitBytes = 2448;
  // The tracks of 10 and 6 frames pad to 12 and 8, 20 frames in all, so the last hunk is only half
  // full.
  fixture.data = RandomBytes(20 * 2448, 9);
  fixture.meta = {ChdTrackEntry(1, "AUDIO", 10), ChdTrackEntry(2, "AUDIO", 6)};
  const HandlerRun run = RunHandler(ConvertChd, "audio.chd", WriteChd(fixture));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, MSG_NO_DATA_TRACK);
}

TEST_F(ChdTest, HostileFilesAreRefused) {
  auto base = [] {
    ChdFixture s = DvdFixture({"zlib", "lzma"}, 24);
    s.picks = MixedPicks(2, 24);
    ApplyReferences(s);
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(ChdFixture&)> edit;
    std::function<void(Bytes&)> damage;
    int32_t message;
  };
  const Case cases[] = {
      {"parent", [](ChdFixture& s) { s.parent = true; }, nullptr, MSG_CHD_PARENT},
      {"bad hunk CRC", [](ChdFixture& s) { s.badCrcHunk = 3; }, nullptr, MSG_CHECKSUM_MISMATCH},
      {"bad map CRC", [](ChdFixture& s) { s.badMapCrc = true; }, nullptr, 0},
      {"SELF forward",
       [](ChdFixture& s) {
         s.picks[9] = {ChdPick::Self, 12};
       },
       nullptr, 0},
      {"SELF to itself",
       [](ChdFixture& s) {
         s.picks[9] = {ChdPick::Self, 9};
       },
       nullptr, 0},
      {"metadata loop", [](ChdFixture& s) { s.metaLoop = true; }, nullptr, 0},
      {"hard disk",
       [](ChdFixture& s) {
         s.meta = {{"GDDD", Bytes{'C', 'Y', 'L', 'S', 0}, 1}};
       },
       nullptr, MSG_CHD_HARD_DISK},
      {"GD-ROM",
       [](ChdFixture& s) {
         s.meta.push_back({"CHGD", Bytes{0}, 1});
       },
       nullptr, MSG_CHD_GD_ROM},
      {"wrong SHA-1", nullptr, [](Bytes& f) { f[70] ^= 1; }, MSG_CHECKSUM_MISMATCH},
      {"wrong overall SHA-1", nullptr, [](Bytes& f) { f[90] ^= 1; }, MSG_CHECKSUM_MISMATCH},
      // The DVD entry's byte changed: the metadata no longer matches the
      // overall SHA-1, though the hunks still match the raw one.
      {"metadata changed", nullptr,
       [](Bytes& f) {
         const Bytes tag{'D', 'V', 'D', ' ', 1};
         const auto at = std::search(f.begin(), f.end(), tag.begin(), tag.end());
         ASSERT_NE(at, f.end());
         at[16] ^= 1;
       },
       MSG_CHECKSUM_MISMATCH},
      {"unknown codec", nullptr, [](Bytes& f) { f[16] = 'q'; }, MSG_UNSUPPORTED},
      {"hunk too large", nullptr, [](Bytes& f) { f[56] = 0x10; }, 0},
      {"header length", nullptr, [](Bytes& f) { f[11] = 120; }, 0},
      // The map's stored length reaches past the file.
      {"map overrun", nullptr,
       [](Bytes& f) {
         const uint64_t map = Be64Of(f, 40);
         f[map] = 0x7F;
       },
       0},
      // A hunk's bytes damaged: the codec's output is short, long or wrong.
      {"damaged hunk", nullptr, [](Bytes& f) { f[Be64Of(f, 48) + 64] ^= 0x55; }, 0},
      // The first hunk's deflate stream starts with the reserved block type.
      {"undecodable hunk", [](ChdFixture& s) { s = DvdFixture({"zlib"}, 4); },
       [](Bytes& f) { f[Be64Of(f, Be64Of(f, 40) + 4) >> 16] = 0xFF; }, MSG_DAMAGED_BLOCK},
      {"cut file", nullptr, [](Bytes& f) { f.resize(f.size() - 40); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChdFixture fixture = base();
    if (c.edit) c.edit(fixture);
    Bytes file = WriteChd(fixture);
    if (c.damage) c.damage(file);
    for (uint32_t threads : {1u, 3u}) {
      ThreadCount count(threads);
      const HandlerRun run = RunHandler(ConvertChd, "bad.chd", file);
      EXPECT_NE(run.result, 0);
      if (c.message != 0) {
        EXPECT_EQ(run.messageId, c.message);
      }
    }
  }
}

TEST_F(ChdTest, DescribeListsCodecsHunksAndTracks) {
  const CdDisc cd = MakeCd({"cdlz", "cdfl"});
  WriteFile(Path("cd.chd"), WriteChd(cd.fixture));
  FileHandle* input = Open(Path("cd.chd").c_str(), MODE_OLDFILE);
  ASSERT_NE(input, nullptr);
  ImageFacts facts;
  ASSERT_EQ(DescribeChd(input, facts), 0);
  Close(input);
  EXPECT_EQ(facts.version, "5");
  EXPECT_EQ(facts.compression, "cdlz, cdfl");
  EXPECT_EQ(facts.blockSize, 8u * 2448);
  EXPECT_EQ(facts.blocks, 7u);
  ASSERT_EQ(facts.tracks.size(), 3u);
  EXPECT_TRUE(facts.tracks[0].audio);
  EXPECT_TRUE(facts.tracks[1].chosen);
  EXPECT_EQ(facts.tracks[1].offset, 11u * 2448);  // after 8 padded frames and the 3 stored pregap frames
  EXPECT_TRUE(facts.tracks[1].offsetInData);      // in the decoded hunks, not in the file
  EXPECT_EQ(facts.tracks[1].sectors, 27u);
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(cd.iso.size()));
}

// A CHD made from a real cue sheet (a Mode 1 track and an audio track) by
// another program: the ISO is that of the track's own BIN.
TEST_F(ChdTest, RealSampleGivesTheIsoOfItsBin) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  if (!std::filesystem::exists(samples / "mixed.chd")) GTEST_SKIP() << "no samples";
  const Bytes chd = ReadFile((samples / "mixed.chd").string());
  const Bytes bin = ReadFile((samples / "libcdio_isofs-m1.bin").string());
  Bytes iso;
  for (size_t at = 0; at + 2352 <= bin.size(); at += 2352)
    iso.insert(iso.end(), bin.begin() + at + 16, bin.begin() + at + 2064);
  for (uint32_t threads : kThreadCounts) {
    ThreadCount count(threads);
    const HandlerRun run = RunHandler(ConvertChd, "mixed.chd", chd);
    ASSERT_EQ(run.result, 0);
    EXPECT_TRUE(run.output == iso);
  }
}

}  // namespace
