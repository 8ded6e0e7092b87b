// CHD versions 3 and 4: the older header, the map of 16 bytes per hunk with
// its end cookie and CRC-32s, and the three forms of CD track metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/facts.h"
#include "core/messages.h"
#include "formats/chd/chd.h"
#include "platform/dos.h"
#include "support/chd_writer.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/track_encoders.h"

namespace {

// Runs ConvertChd and DescribeChd over CHD files of versions 3 and 4 that are built in memory, and
// checks the ISO bytes, the described facts or the refusal. A test makes a ChdFixture, through
// DvdLike for plain data or MakeCd for a disc with tracks, and WriteChd turns it into file bytes.
// ExpectConverts compares the conversion with the expected ISO at several thread counts. For
// refusals, a base fixture must first convert, then ExpectRefused spoils a copy of it per case. A
// fixture's picks say how its hunks are stored, so the logical data has to agree with them before
// the file is written.
class ChdLegacyTest : public ScratchTest {};

constexpr uint32_t kThreads[] = {1, 2, 8};

// Reads a big-endian number: each step shifts what is there up by eight bits and adds the next
// byte, so 00 00 00 0C read as 4 bytes gives 12. At most 8 bytes fit the result, and nothing
// checks that they lie inside f.
uint64_t BeAt(const Bytes& f, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | f[at + i];
  return v;
}

// The reverse of BeAt, highest byte first: 4095 in 2 bytes becomes 0F FF, from shifts of 8 and 0.
// Bits of v above the given width are dropped silently.
void PutBeAt(Bytes& f, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Header fields placed by version; the rest are shared from 16 to 44.
constexpr size_t kFlagsAt = 16, kCompressionAt = 20, kHunkCountAt = 24, kLogicalAt = 28, kMetaAt = 36;
// These two offsets differ between the versions, which is why the damage functions are passed the
// version. Any value but 4 gets the version 3 place.
size_t HunkBytesAt(uint32_t version) { return version == 4 ? 44 : 76; }
size_t RawSha1At(uint32_t version) { return version == 4 ? 88 : 80; }

void ExpectConverts(const Bytes& file, const Bytes& iso) {
  for (uint32_t threads : kThreads) {
    ThreadCount count(threads);
    const HandlerRun run = RunHandler(ConvertChd, "legacy.chd", file);
    // A fatal failure here leaves only this helper; the calling test goes on to its next case.
    ASSERT_EQ(run.result, 0) << threads << " threads, message " << run.messageId;
    // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes instead of printing
    // whole images.
    EXPECT_TRUE(run.output == iso) << threads << " threads: " << run.output.size() << " bytes of " << iso.size();
  }
}

// Every kind of map entry in turn: deflated, stored, mini, a reference to
// an earlier hunk, and entries without a CRC. The last hunk, which may be
// short, is always deflated or stored.
std::vector<ChdHunkPick> EveryEntryKind(uint64_t hunks, bool compressed) {
  // With no codec there is nothing to deflate with, so the picks that would be deflated become
  // stored ones.
  const ChdPick deflated = compressed ? ChdPick::Slot0 : ChdPick::None;
  std::vector<ChdHunkPick> picks;
  for (uint64_t i = 0; i < hunks; ++i) {
    ChdHunkPick p{deflated, 0};
    // The last hunk keeps the default pick. FitDataToPicks writes whole hunks for mini and
    // referring ones, and would run past the end of the data if the last one were short.
    if (i + 1 < hunks) {
      switch (i % 6) {
        case 1: p = {ChdPick::None, 0}; break;
        case 2: p = {ChdPick::Mini, 0}; break;
        // Half of i is always an earlier hunk: 3 refers to 1 and 9 refers to 4. These targets fall
        // on cases 1 and 4 in turn, so a reference never points at a mini hunk or at another
        // reference.
        case 3: p = {ChdPick::Self, static_cast<uint32_t>(i / 2)}; break;
        case 4: p = {deflated, 0, true}; break;
        case 5: p = {ChdPick::Mini, 0, true}; break;
        default: break;
      }
    }
    picks.push_back(p);
  }
  return picks;
}

// Makes the logical data what the picks say: a mini hunk is its first
// eight bytes over and over, a referring hunk a copy of its target.
void FitDataToPicks(ChdFixture& f) {
  const uint32_t hb = f.hunkBytes;
  // Goes upwards because a reference copies its target's bytes: the earlier target must already
  // have its final contents. Deflated and stored hunks keep the data they came with.
  for (size_t i = 0; i < f.picks.size(); ++i) {
    uint8_t* hunk = f.data.data() + i * hb;
    // b & 7 picks the byte at the same place in the first eight, so byte 13 becomes a copy of byte
    // 5.
    if (f.picks[i].pick == ChdPick::Mini)
      for (uint32_t b = 8; b < hb; ++b) hunk[b] = hunk[b & 7];
    if (f.picks[i].pick == ChdPick::Self)
      std::copy(f.data.begin() + f.picks[i].target * hb, f.data.begin() + (f.picks[i].target + 1) * hb, hunk);
  }
}

// Builds an image without metadata; the caller adds any. Noise is for data that deflate can't
// shrink, text for the rest. Expected output must be taken from the returned f.data, since fitting
// it to the picks changes the generated bytes.
ChdFixture DvdLike(uint32_t version, uint32_t hunkBytes, std::vector<std::string> codecs, uint64_t bytes,
                   bool noise = false) {
  ChdFixture f;
  f.version = version;
  f.codecs = std::move(codecs);
  f.hunkBytes = hunkBytes;
  f.data = noise ? RandomBytes(bytes, 3) : TextBytes(bytes, version);
  // Rounds up so that a short last hunk gets a pick too: 40 * 4096 - 1000 bytes give 40 hunks, and
  // 3000 bytes give one.
  f.picks = EveryEntryKind((bytes + hunkBytes - 1) / hunkBytes, !f.codecs.empty());
  FitDataToPicks(f);
  return f;
}

// Images of a DVD or of any data with no CD metadata: the ISO is the
// logical data, whatever the hunk size.
TEST_F(ChdLegacyTest, DvdLikeImagesGiveTheirLogicalBytes) {
  // Between them the cases vary the version, the hunk size, the codec (an empty list means
  // uncompressed), a short or full last hunk, and the DVD metadata entry, none of which may change
  // the output.
  const struct {
    const char* name;
    uint32_t version;
    uint32_t hunkBytes;
    std::vector<std::string> codecs;
    uint64_t bytes;
    bool dvdEntry;
    bool noise;
    bool writeable;
  } cases[] = {
      {"v3 zlib, hunks of 4096, no metadata", 3, 4096, {"zlib"}, 40 * 4096 - 1000, false, false, false},
      {"v4 zlib, hunks of 4096, no metadata", 4, 4096, {"zlib"}, 40 * 4096 - 1000, false, false, false},
      {"v3 zlib, hunks of 2048, DVD entry", 3, 2048, {"zlib"}, 50 * 2048, true, false, false},
      {"v4 zlib, hunks of 8192, DVD entry", 4, 8192, {"zlib"}, 20 * 8192 - 2048, true, false, false},
      {"v4 zlib+, hunks of 6144", 4, 6144, {"zlib+"}, 30 * 6144, false, false, true},
      {"v3 uncompressed, hunks of 4096, DVD entry", 3, 4096, {}, 25 * 4096, true, false, false},
      {"v4 uncompressed, hunks of 512", 4, 512, {}, 64 * 512 - 100, false, false, true},
      {"v4 one short hunk", 4, 4096, {"zlib"}, 3000, false, false, false},
      // Deflated noise of 128 KiB hunks is longer than 16 bits can say.
      {"v3 zlib, hunks of 128 KiB of noise", 3, 128 * 1024, {"zlib"}, 8 * 128 * 1024 - 5000, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChdFixture f = DvdLike(c.version, c.hunkBytes, c.codecs, c.bytes, c.noise);
    f.writeable = c.writeable;
    if (c.dvdEntry) f.meta.push_back({"DVD ", Bytes{0}, 1});
    ExpectConverts(WriteChd(f), f.data);
  }
}

// A CD of an audio track, a data track and audio again, each padded to
// four frames: 8 + 32 + 16 frames. Only CHT2 can say the data track has a
// stored pregap (3 frames).
enum class TrackForm { Cht2, Chtr, Chcd };

// A disc and the ISO that its conversion must give: the data track's user data alone, without
// audio, stored pregap or padding.
struct LegacyCd {
  ChdFixture fixture;
  Bytes iso;
};

// The index is the track type number that MakeCd also puts straight into a CHCD table, so the
// order matters: 1 is MODE1_RAW in both, and 7 is the audio type used there.
const char* const kTypeNames[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                  "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

// Lays the disc out frame by frame in slots of 2448 bytes, then describes the same layout in the
// chosen metadata form. dataType sets both how data frames are filled and what the metadata calls
// them; types other than 1 and 6 get bare user data.
LegacyCd MakeCd(uint32_t version, uint32_t framesPerHunk, std::vector<std::string> codecs, TrackForm form,
                uint32_t dataType) {
  LegacyCd cd;
  ChdFixture& f = cd.fixture;
  f.version = version;
  f.codecs = std::move(codecs);
  f.hunkBytes = framesPerHunk * 2448;
  const uint32_t audio1 = 7, dataFrames = 30, audio2 = 13;
  // The pregap counts within the 30 frames of the data track, so CHT2 leaves 27 frames of user
  // data and the other forms 30. The track fills the same room either way.
  const uint32_t pregap = form == TrackForm::Cht2 ? 3 : 0;
  Bytes& d = f.data;
  Append(d, RandomBytes(audio1 * 2448, 1));
  // Zeros fill the gap from 7 frames to 8, where the next track begins. The resizes below do the
  // same for 30 to 32 and 13 to 16.
  d.resize(8 * 2448, 0);
  Append(d, RandomBytes(pregap * 2448, 2));
  const std::vector<Bytes> user = track_fixtures::IsoUserData(dataFrames - pregap, 5);
  for (uint32_t i = 0; i < user.size(); ++i) {
    Bytes frame;
    if (dataType == 1)
      frame = ChdMode1Frame(158 + i, user[i]);
    else if (dataType == 6)
      frame = RawSector(158 + i, 2, user[i]);
    else
      frame = user[i];  // MODE1 and MODE2_FORM1: the user data alone
    // Whatever the track type, a frame takes a full slot, with zeros after its content.
    frame.resize(2448, 0);
    Append(d, frame);
  }
  d.resize((8 + 32) * 2448, 0);
  Append(d, RandomBytes(audio2 * 2448, 3));
  d.resize((8 + 32 + 16) * 2448, 0);
  cd.iso = track_fixtures::Joined(user);
  switch (form) {
    case TrackForm::Cht2:
      f.meta = {ChdTrackEntry(1, "AUDIO", audio1), ChdTrackEntry(2, kTypeNames[dataType], dataFrames, pregap, true),
                ChdTrackEntry(3, "AUDIO", audio2)};
      break;
    case TrackForm::Chtr:
      f.meta = {ChdOldTrackEntry(1, "AUDIO", audio1), ChdOldTrackEntry(2, kTypeNames[dataType], dataFrames),
                ChdOldTrackEntry(3, "AUDIO", audio2)};
      break;
    case TrackForm::Chcd: f.meta = {ChdTrackTableEntry({{7, audio1}, {dataType, dataFrames}, {7, audio2}})}; break;
  }
  // The 56 frames make 14 hunks of 4 frames or 7 of 8. With 3 frames a hunk there are 19, the last
  // holding only 2 frames.
  const uint64_t hunks = (d.size() + f.hunkBytes - 1) / f.hunkBytes;
  for (uint64_t i = 0; i < hunks; ++i) {
    // The || binds before the ?:, so an uncompressed file stores every hunk, and a compressed one
    // stores hunks 1, 4, 7 and so on between deflated ones.
    ChdHunkPick p{f.codecs.empty() || i % 3 == 1 ? ChdPick::None : ChdPick::Slot0, 0};
    // Hunks 2, 6, 10 and so on have no CRC, so discs also mix checked and unchecked entries.
    p.noCrc = i % 4 == 2;
    f.picks.push_back(p);
  }
  return cd;
}

TEST_F(ChdLegacyTest, CdDataTrackOfEveryTrackFormIsItsUserData) {
  const struct {
    const char* name;
    uint32_t version;
    uint32_t framesPerHunk;
    std::vector<std::string> codecs;
    TrackForm form;
    uint32_t dataType;
  } cases[] = {
      {"v4 CHT2 MODE1_RAW, 8 frames a hunk", 4, 8, {"zlib"}, TrackForm::Cht2, 1},
      {"v3 CHT2 MODE1, 4 frames a hunk", 3, 4, {"zlib"}, TrackForm::Cht2, 0},
      {"v4 CHTR MODE1_RAW, 4 frames a hunk", 4, 4, {"zlib"}, TrackForm::Chtr, 1},
      {"v3 CHTR MODE1_RAW uncompressed", 3, 8, {}, TrackForm::Chtr, 1},
      {"v4 CHCD MODE1_RAW, 4 frames a hunk", 4, 4, {"zlib"}, TrackForm::Chcd, 1},
      {"v3 CHCD MODE1, 8 frames a hunk", 3, 8, {"zlib+"}, TrackForm::Chcd, 0},
      {"v4 CHCD MODE2_RAW", 4, 4, {"zlib"}, TrackForm::Chcd, 6},
      {"v3 CHCD MODE2_FORM1", 3, 4, {"zlib"}, TrackForm::Chcd, 3},
      // Tracks that start and end inside hunks, and a short last hunk.
      {"v4 CHCD MODE1_RAW, 3 frames a hunk", 4, 3, {"zlib"}, TrackForm::Chcd, 1},
      {"v3 CHT2 MODE1_RAW, 3 frames a hunk", 3, 3, {"zlib"}, TrackForm::Cht2, 1},
  };
  // With 3 frames a hunk, the data track starts at frame 8, the last frame of hunk 2. With the
  // CHT2 pregap its user data starts at frame 11, the last of hunk 3, so the first hunk needed
  // gives a single frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyCd cd = MakeCd(c.version, c.framesPerHunk, c.codecs, c.form, c.dataType);
    ExpectConverts(WriteChd(cd.fixture), cd.iso);
  }
}

TEST_F(ChdLegacyTest, DescribeTellsVersionCompressionAndIsoSize) {
  const ChdFixture dvd = DvdLike(3, 4096, {"zlib"}, 12 * 4096 - 100);
  const LegacyCd cd = MakeCd(4, 4, {}, TrackForm::Chcd, 1);
  const struct {
    const char* name;
    // Refers to the fixtures declared above instead of copying them, so those must outlive the
    // table.
    const ChdFixture& fixture;
    const char* version;
    const char* compression;
    uint64_t blocks;
    int64_t isoSize;
    size_t tracks;
  } cases[] = {
      {"v3 DVD-like", dvd, "3", "zlib", 12, 12 * 4096 - 100, 0},
      {"v4 CD", cd.fixture, "4", "none", 14, static_cast<int64_t>(cd.iso.size()), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("legacy.chd"), WriteChd(c.fixture));
    FileHandle* input = Open(Path("legacy.chd").c_str(), MODE_OLDFILE);
    ASSERT_NE(input, nullptr);
    ImageFacts facts;
    const int32_t rc = DescribeChd(input, facts);
    // Closed before the result is checked, as a failing ASSERT returns at once and would leave the
    // file open.
    Close(input);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(facts.version, c.version);
    EXPECT_EQ(facts.compression, c.compression);
    EXPECT_EQ(facts.blockSize, c.fixture.hunkBytes);
    // Blocks are hunks: 12 * 4096 - 100 bytes round up to 12, and the 56 frames of the CD at 4 a
    // hunk make 14.
    EXPECT_EQ(facts.blocks, c.blocks);
    EXPECT_EQ(facts.isoSize, c.isoSize);
    EXPECT_EQ(facts.tracks.size(), c.tracks);
  }
}

// One way to spoil a good file. Either function may be null; when both are set, edit runs first.
struct Hostile {
  const char* name;
  // Changes the fixture before WriteChd sees it, for faults the writer itself has to lay down,
  // such as a reference to a later hunk.
  std::function<void(ChdFixture&)> edit;
  // Changes the finished bytes, for faults in single fields. It gets the version because the map
  // and some header fields lie elsewhere in each.
  std::function<void(Bytes&, uint32_t version)> damage;
  int32_t message;             // 0: damage, told by the error alone
  bool noMemoryTaken = false;  // refused from the header, before the map is allocated
};

void ExpectRefused(const Hostile& c, const ChdFixture& base) {
  SCOPED_TRACE(c.name);
  // Works on a copy, so one case's edit can't reach the next.
  ChdFixture f = base;
  if (c.edit) c.edit(f);
  Bytes file = WriteChd(f);
  if (c.damage) c.damage(file, f.version);
  for (uint32_t threads : kThreads) {
    ThreadCount count(threads);
    const HandlerRun run = RunHandler(ConvertChd, "bad.chd", file);
    // Non-fatal checks, so that a wrong answer at one thread count still lets the others run.
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << threads << " threads";
    EXPECT_EQ(run.messageId, c.message) << threads << " threads";
    if (c.noMemoryTaken) {
      EXPECT_EQ(run.allocations, 0) << threads << " threads";
    }
  }
}

// Each file is refused with its message, or as damage with none, and
// leaves no memory behind; a crash or a sanitizer report fails the test.
TEST_F(ChdLegacyTest, HostileFilesAreRefused) {
  // Offset of a hunk's map entry in the file. As the cases use an entry, bytes 0 to 7 are the
  // hunk's offset, bytes 12 and 13 its length with byte 14 as the higher bits, and byte 15 holds
  // the type in its low four bits and 0x10 for no CRC.
  auto entry = [](uint32_t version, uint64_t hunk) { return ChdV34EntryAt(version, hunk); };
  // Read back from the written header. Used as a hunk number it gives the entry after the last
  // one, which is where the end cookie lies.
  auto hunkCount = [](const Bytes& f) { return BeAt(f, kHunkCountAt, 4); };
  // Hunk numbers are chosen by kind: 0 and 6 are deflated, 1 is stored, 2 is mini and 4 is
  // deflated without a CRC. Limits are missed narrowly where possible: a stored hunk of 4096 bytes
  // placed at size - 4095 ends one byte past the file. Taking 4096 from the logical size of 48152
  // leaves data for 11 hunks while the map has 12; adding 4096 calls for 13.
  const Hostile cases[] = {
      {"parent flag", [](ChdFixture& f) { f.parent = true; }, nullptr, MSG_CHD_PARENT},
      {"parent flag of a writeable file", [](ChdFixture& f) { f.parent = f.writeable = true; }, nullptr,
       MSG_CHD_PARENT},
      {"parent map entry",
       [](ChdFixture& f) {
         f.picks[4] = {ChdPick::Parent, 2};
       },
       nullptr, MSG_CHD_PARENT},
      {"hard disk geometry",
       [](ChdFixture& f) {
         f.meta = {{"GDDD", Bytes{'C', 'Y', 'L', 'S', 0}, 1}};
       },
       nullptr, MSG_CHD_HARD_DISK},
      {"GD-ROM tracks",
       [](ChdFixture& f) {
         f.meta = {{"CHGD", Bytes{0}, 1}};
       },
       nullptr, MSG_CHD_GD_ROM},
      {"flag bit 2", nullptr, [](Bytes& f, uint32_t) { f[kFlagsAt + 3] |= 4; }, 0},
      {"flag bit 31", nullptr, [](Bytes& f, uint32_t) { f[kFlagsAt] |= 0x80; }, 0},
      {"A/V compression", nullptr, [](Bytes& f, uint32_t) { f[kCompressionAt + 3] = 3; }, MSG_UNSUPPORTED},
      {"version 2", nullptr, [](Bytes& f, uint32_t) { f[15] = 2; }, MSG_UNSUPPORTED},
      {"header length of the other version", nullptr, [](Bytes& f, uint32_t v) { f[11] = v == 4 ? 120 : 108; }, 0},
      {"entry type 0", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, 4) + 15] &= 0xF0; }, 0},
      {"entry type 6, a second codec", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, 4) + 15] = 6; },
       MSG_UNSUPPORTED},
      {"entry type 7", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, 4) + 15] = 7; }, 0},
      {"entry type 15 without CRC", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, 0) + 15] = 0x1F; }, 0},
      {"no end cookie", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, hunkCount(f)) + 3] ^= 1; }, 0},
      {"deflated hunk past the end", nullptr, [=](Bytes& f, uint32_t v) { PutBeAt(f, entry(v, 0), f.size() - 10, 8); },
       0},
      {"stored hunk past the end", nullptr, [=](Bytes& f, uint32_t v) { PutBeAt(f, entry(v, 1), f.size() - 4095, 8); },
       0},
      {"offset that wraps", nullptr, [=](Bytes& f, uint32_t v) { PutBeAt(f, entry(v, 0), ~uint64_t{0} - 15, 8); }, 0},
      {"length past the end", nullptr, [=](Bytes& f, uint32_t v) { f[entry(v, 6) + 14] = 0xFF; }, 0},
      {"stored hunk one byte short", nullptr, [=](Bytes& f, uint32_t v) { PutBeAt(f, entry(v, 1) + 12, 4095, 2); }, 0},
      {"deflated hunk in an uncompressed file", nullptr, [](Bytes& f, uint32_t) { f[kCompressionAt + 3] = 0; }, 0},
      // Without a CRC to give them away, as an entry not yet resolved reads as zeros.
      {"reference forward",
       [](ChdFixture& f) {
         f.picks[3] = {ChdPick::Self, 5, true};
       },
       nullptr, 0},
      {"reference to itself",
       [](ChdFixture& f) {
         f.picks[3] = {ChdPick::Self, 3, true};
       },
       nullptr, 0},
      {"CRC-32 of a deflated hunk", [](ChdFixture& f) { f.badCrcHunk = 0; }, nullptr, MSG_CHECKSUM_MISMATCH},
      {"CRC-32 of a stored hunk", [](ChdFixture& f) { f.badCrcHunk = 1; }, nullptr, MSG_CHECKSUM_MISMATCH},
      {"CRC-32 of a mini hunk", [](ChdFixture& f) { f.badCrcHunk = 2; }, nullptr, MSG_CHECKSUM_MISMATCH},
      {"raw SHA-1", nullptr, [](Bytes& f, uint32_t v) { f[RawSha1At(v) + 19] ^= 1; }, MSG_CHECKSUM_MISMATCH},
      {"cut in the header", nullptr, [](Bytes& f, uint32_t) { f.resize(60); }, 0},
      {"cut in the map", nullptr, [=](Bytes& f, uint32_t v) { f.resize(entry(v, 5) + 3); }, 0},
      {"cut in the hunks", nullptr, [](Bytes& f, uint32_t) { f.resize(f.size() - 40); }, 0},
      // The map is whole; only the logical size says one hunk fewer.
      {"a hunk more than the data needs", [](ChdFixture& f) { f.rawSha1 = false; },
       [](Bytes& f, uint32_t) { PutBeAt(f, kLogicalAt, BeAt(f, kLogicalAt, 8) - 4096, 8); }, 0},
      {"a hunk fewer than the data needs", [](ChdFixture& f) { f.rawSha1 = false; },
       [](Bytes& f, uint32_t) { PutBeAt(f, kLogicalAt, BeAt(f, kLogicalAt, 8) + 4096, 8); }, 0},
      // Fewer hunks than the file has bits, but far more map than it has bytes.
      {"more hunks than the file holds", nullptr,
       [](Bytes& f, uint32_t) {
         // At 16 bytes an entry, this count asks for a map 64 times the size of the file.
         const uint64_t hunks = f.size() * 4;
         PutBeAt(f, kHunkCountAt, hunks, 4);
         // Kept in step with the hunk count, so that the two fields agree and the refusal has to
         // come from the size of the map.
         PutBeAt(f, kLogicalAt, hunks * 4096, 8);
       },
       0, true},
      {"hunk bytes zero", nullptr, [](Bytes& f, uint32_t v) { PutBeAt(f, HunkBytesAt(v), 0, 4); }, 0, true},
      {"hunk bytes 1 MiB", nullptr,
       [](Bytes& f, uint32_t v) {
         PutBeAt(f, HunkBytesAt(v), 1 << 20, 4);
         // The logical size grows with the hunk size, 12 hunks of 1 MiB, so that the count still
         // fits and only the hunk size is out of range.
         PutBeAt(f, kLogicalAt, BeAt(f, kHunkCountAt, 4) << 20, 8);
       },
       0, true},
      {"logical bytes zero", nullptr, [](Bytes& f, uint32_t) { PutBeAt(f, kLogicalAt, 0, 8); }, 0, true},
      {"metadata past the end", nullptr, [](Bytes& f, uint32_t) { PutBeAt(f, kMetaAt, f.size() - 8, 8); }, 0},
  };
  for (uint32_t version : {3u, 4u}) {
    SCOPED_TRACE("version " + std::to_string(version));
    const ChdFixture base = DvdLike(version, 4096, {"zlib"}, 12 * 4096 - 1000);
    // The cases above address hunks by number. If EveryEntryKind changed its order, they would
    // damage another kind of entry than their names say, so the test stops here instead.
    ASSERT_EQ(base.picks[0].pick, ChdPick::Slot0);
    ASSERT_EQ(base.picks[1].pick, ChdPick::None);
    ASSERT_EQ(base.picks[2].pick, ChdPick::Mini);
    ASSERT_EQ(base.picks[6].pick, ChdPick::Slot0);
    ExpectConverts(WriteChd(base), base.data);  // the damage, not the base, is refused
    for (const Hostile& c : cases) ExpectRefused(c, base);
  }
}

// Damaged CHCD tables of a v4 CD of three tracks.
TEST_F(ChdLegacyTest, HostileTrackTablesAreRefused) {
  // Track 1 starts at 4, after the 4-byte track count, track 2 at 28 and track 3 at 52. In a slot
  // the cases change the type at 0 and the frame count at 16.
  auto track = [](size_t n) { return 4 + 24 * (n - 1); };  // where track n's slot starts
  // The return type must be a reference: without it the lambda would return a copy and the edits
  // would be lost. The table is the disc's only metadata entry.
  auto table = [](ChdFixture& f) -> Bytes& { return f.meta[0].data; };
  // Cutting the table at track(3) leaves 52 bytes, two slots, under a count of 3. Type 8 is the
  // first number past the known ones. A count of 0xFFFFFFFF would wrap to 0 if it were rounded up
  // to four frames in 32 bits.
  const Hostile cases[] = {
      {"no tracks", [=](ChdFixture& f) { PutBeAt(table(f), 0, 0, 4); }, nullptr, 0},
      {"100 tracks", [=](ChdFixture& f) { PutBeAt(table(f), 0, 100, 4); }, nullptr, 0},
      {"count past the table", [=](ChdFixture& f) { table(f).resize(track(3)); }, nullptr, 0},
      {"zero frames", [=](ChdFixture& f) { PutBeAt(table(f), track(3) + 16, 0, 4); }, nullptr, 0},
      // 8 + 32 + 20 padded frames: four more than the 56 of the hunks.
      {"frames past the hunks", [=](ChdFixture& f) { PutBeAt(table(f), track(3) + 16, 17, 4); }, nullptr, 0},
      {"frames far past the hunks", [=](ChdFixture& f) { PutBeAt(table(f), track(2) + 16, 0xFFFFFFFF, 4); }, nullptr,
       0},
      {"type 8", [=](ChdFixture& f) { PutBeAt(table(f), track(2), 8, 4); }, nullptr, 0},
      {"type 2^32-1", [=](ChdFixture& f) { PutBeAt(table(f), track(1), 0xFFFFFFFF, 4); }, nullptr, 0},
      {"the table twice", [](ChdFixture& f) { f.meta.push_back(f.meta[0]); }, nullptr, 0},
      {"hunks not of whole frames", [](ChdFixture& f) { f.hunkBytes = 4096; }, nullptr, 0},
  };
  const LegacyCd cd = MakeCd(4, 4, {"zlib"}, TrackForm::Chcd, 1);
  ExpectConverts(WriteChd(cd.fixture), cd.iso);
  // The last track may fill the hunks exactly.
  ChdFixture full = cd.fixture;
  // 16 frames instead of 13 bring the total to 8 + 32 + 16 = 56, the most the hunks hold. Only the
  // audio track grows, over its own padding, so the expected ISO stays the same.
  PutBeAt(full.meta[0].data, track(3) + 16, 16, 4);
  ExpectConverts(WriteChd(full), cd.iso);
  for (const Hostile& c : cases) ExpectRefused(c, cd.fixture);
}

}  // namespace
