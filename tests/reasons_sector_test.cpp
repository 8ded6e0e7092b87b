// The reasons of the sector images and of ECM: each row damages one thing
// of a small image and the job's reason names it (the file, the sector,
// chunk, track record or byte, and the rule), through a conversion and,
// where the fault shows before the copy, a description too; the result
// code and message stay what they were.
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/sector/tracks.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "support/ecm_encoder.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"
#include "support/track_encoders.h"

namespace {

using namespace disc_fixtures;

// Kept apart from -1, which rows use as a real expectation: the reason names a file but no byte in
// it. With -2 the check of the offset is skipped, so a row whose byte hangs on the encoder's
// layout needs no number.
constexpr int64_t kAnyOffset = -2;

// Where a fixture writes a file of a name.
using PathOf = std::function<std::string(const std::string&)>;

// One damaged image and the refusal it must meet. The row holds a function that writes the files,
// not the files' paths, because the table is built before a test has its scratch folder; the test
// hands its own path function to make when it runs.
struct Row {
  const char* label;
  std::function<void(const PathOf&)> make;  // writes the image (and its data files)
  const char* image;                        // the name converted
  int32_t code;
  int32_t messageId;                 // 0: none
  std::vector<const char*> phrases;  // each in the reason
  const char* file;                  // the file the reason names
  int64_t offset;                    // kAnyOffset: not checked
  bool describeToo = true;           // the fault shows before the copy
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Row. Without it a failing test would show the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

// ScratchTest already brings the GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SectorReasonsTest : public ScratchTest, public ::testing::WithParamInterface<Row> {};

// ---- the fixtures ----

NrgTrack NrgData(uint32_t mode) {
  // Sets the mode code alone; the sector count, seed and the rest stay at the encoder's defaults,
  // which the rows then override one at a time.
  NrgTrack t;
  t.modeCode = mode;
  return t;
}
NrgTrack NrgAudio() {
  NrgTrack t;
  // Mode code 7 is what the reader takes for audio: the row "nrg of audio alone" puts this track
  // in place of the data track and expects both tracks to be counted as audio.
  t.modeCode = 7;
  t.sectors = 30;
  t.seed = 9;
  return t;
}
// A track-at-once image: a raw Mode 1 data track, then audio.
NrgImage Tao(const std::function<void(NrgImage&)>& change = {}) {
  // The change is applied last, on the finished sessions, so a row can alter one field or clear
  // the list altogether. The default argument is an empty std::function, and calling one throws,
  // hence the test before the call.
  NrgImage image;
  image.sessions = {{false, {NrgData(0x05), NrgAudio()}}};
  if (change) change(image);
  return image;
}
// The disc-at-once twin of Tao: the flag that opens the session is true and the data track gets a
// pregap. It has no default change, so the function passed in must not be empty.
NrgImage Dao(const std::function<void(NrgImage&)>& change) {
  NrgImage image;
  NrgTrack data = NrgData(0x05);
  data.pregap = 150;
  image.sessions = {{true, {data, NrgAudio()}}};
  change(image);
  return image;
}
// The image is captured by value, since the argument is a temporary that is gone by the time the
// test runs. Encoding waits until then too; the table holds only the description of the disc.
std::function<void(const PathOf&)> Nrg(const NrgImage& image) {
  return [image](const PathOf& t) { WriteFile(t("disc.nrg"), EncodeNrg(image).file); };
}

// Size code 1 stands for 2336-byte sectors here: the row that changes only the mode of such a
// track to 1 is refused for "mode 1 with 2336-byte sectors".
CdiTrack CdiOf(uint32_t mode, uint32_t sizeCode, uint32_t sectors, uint32_t startLba, uint32_t seed) {
  CdiTrack t;
  t.mode = mode;
  t.sizeCode = sizeCode;
  t.sectors = sectors;
  t.startLba = startLba;
  t.seed = seed;
  return t;
}
// A CD-Extra disc: two audio tracks, then in session 2 a Mode 2 data track
// (track 3) of 2336-byte sectors.
CdiImage CdExtra(const std::function<void(CdiImage&)>& change = {}) {
  // The second audio track starts at 180, which is the 30 sectors of the first plus a gap of 150.
  // Rows reach the data track as sessions[1][0], yet the reasons call it track 3, as tracks are
  // numbered through all sessions.
  CdiImage image;
  image.version = 0x80000005;
  image.sessions = {{CdiOf(0, 2, 30, 0, 7), CdiOf(0, 2, 20, 180, 8)}, {CdiOf(2, 1, 40, 11750, 1)}};
  if (change) change(image);
  return image;
}
// Works as Nrg does: the disc's description is copied into the closure and is encoded under the
// fixed name disc.cdi only when the row runs.
std::function<void(const PathOf&)> Cdi(const CdiImage& image) {
  return [image](const PathOf& t) { WriteFile(t("disc.cdi"), EncodeCdi(image).file); };
}

// The bytes are copied into the closure, but the name is kept as a bare pointer, so it must
// outlive the table; a string literal does.
std::function<void(const PathOf&)> File(const char* name, Bytes bytes) {
  return [name, bytes](const PathOf& t) { WriteFile(t(name), bytes); };
}

// 40 raw Mode 1 sectors of a small volume.
Bytes RawVolume() { return track_fixtures::Store(track_fixtures::kRawMode1, 0, track_fixtures::IsoUserData(40, 1)); }

// The magic takes bytes 0 to 3, so the first record's tag lies at byte 4, the offset the rows
// below expect. Steps run in the order listed, each appending to what the ones before it left.
Bytes Ecm(std::initializer_list<std::function<void(Bytes&)>> steps) {
  Bytes file = {'E', 'C', 'M', 0};
  for (const auto& step : steps) step(file);
  return file;
}

// One row a line or a few, so the table reads as one.
// clang-format off
const Row kRows[] = {
    // The probes and the count, in the image itself.
    {"bin shorter than a sector header", File("disc.bin", Bytes(10, 0xFF)), "disc.bin", ERROR_OBJECT_WRONG_TYPE, 0,
     {"ends at byte 10", "header of sector 0"}, "disc.bin", 10},
    {"bin of an unknown mode", File("disc.bin", [] {
       Bytes b = RawVolume();
       // A raw sector opens with 12 sync bytes and a 3-byte address, so byte 15 is the mode. CD
       // sectors have modes 0, 1 and 2; the sync is left whole so that the mode is what gets
       // refused.
       b[15] = 3;
       return b;
     }()), "disc.bin", ERROR_OBJECT_WRONG_TYPE, 0, {"mode byte 3"}, "disc.bin", 15},
    {"bin of audio without sync", File("disc.bin", Bytes(2352 * 20, 0)), "disc.bin", ERROR_OBJECT_WRONG_TYPE,
     MSG_NO_DATA_TRACK, {"looks like CD audio"}, "disc.bin", 16 * 2336 + 8},
    {"bin without sync or volume", File("disc.bin", Bytes(2336 * 20 + 5, 0)), "disc.bin", ERROR_OBJECT_WRONG_TYPE,
     MSG_NO_DATA_TRACK, {"no ISO 9660 or CD-i volume descriptor at sector 16"}, "disc.bin", kAnyOffset},
    {"mdf whose second sector is neither", File("disc.mdf", [] {
       Bytes b = RawVolume();
       // Overwrites the 12 sync bytes of sector 1 only. Sector 0 still looks right, so the refusal
       // has to come from the look at the second sector, at byte 2352.
       std::memset(b.data() + 2352, 0x55, 12);
       return b;
     }()), "disc.mdf", ERROR_OBJECT_WRONG_TYPE, 0, {"sector 1", "neither sync nor data subchannel"}, "disc.mdf", 2352},
    {"pdi without signature", File("disc.pdi", Bytes(40000, 0)), "disc.pdi", ERROR_OBJECT_WRONG_TYPE, 0,
     {"no PDI signature"}, "disc.pdi", 0},
    {"c2d ending inside its header", File("disc.c2d", Bytes(1000, 0)), "disc.c2d", ERROR_OBJECT_WRONG_TYPE, 0,
     {"ends at byte 1000", "sector 0"}, "disc.c2d", 1000},
    {"raw of no whole sector", File("disc.raw", [] {
       Bytes b = RawVolume();
       // Sync and header of sector 0 survive, so the mode is still readable, but 2000 bytes make 0
       // whole sectors of 2352. The expected offset is the file's end.
       b.resize(2000);
       return b;
     }()),
     "disc.raw", ERROR_OBJECT_WRONG_TYPE, 0, {"no whole sector of 2352 bytes"}, "disc.raw", 2000},

    // The track checks, in the data file the descriptor names.
    {"mds track past its data file",
     [](const PathOf& t) {
       // The track claims 400 sectors of 2352 bytes, 940800 in all, while the data file written
       // below has 40 sectors, 94080 bytes. The reason therefore names disc.mdf, not the
       // descriptor that was converted.
       track_fixtures::MdsTrack track{0xAA, 1, 2352, 0, 0, 400};
       WriteFile(t("disc.mds"), track_fixtures::Mds({{{track}}}));
       WriteFile(t("disc.mdf"), RawVolume());
     },
     "disc.mds", ERROR_OBJECT_WRONG_TYPE, 0, {"track 1", "400 sectors", "reach past the file's 94080 bytes"}, "disc.mdf",
     0},

    // A sector size is the descriptor's word, whatever file holds the track.
    {"mds track of a sector size no CD has",
     [](const PathOf& t) {
       // 40 sectors of 2354 bytes come to 94160, which is also more than the data file's 94080.
       // The row thus holds the order of the checks as well: the sector size is refused before the
       // track's reach is measured.
       track_fixtures::MdsTrack track{0xAA, 1, 2354, 0, 0, 40};
       WriteFile(t("disc.mds"), track_fixtures::Mds({{{track}}}));
       WriteFile(t("disc.mdf"), RawVolume());
     },
     "disc.mds", ERROR_OBJECT_WRONG_TYPE, 0, {"track 1", "2354 bytes a sector is no CD sector size"}, "disc.mds", -1},
    {"mdf whose descriptor beside it gives a sector size no CD has",
     [](const PathOf& t) {
       // The same pair of files as in the row above, but entered through the data file. The reason
       // must still blame disc.mds, where the bad size is written.
       track_fixtures::MdsTrack track{0xAA, 1, 2354, 0, 0, 40};
       WriteFile(t("disc.mds"), track_fixtures::Mds({{{track}}}));
       WriteFile(t("disc.mdf"), RawVolume());
     },
     "disc.mdf", ERROR_OBJECT_WRONG_TYPE, 0, {"track 1", "2354 bytes a sector is no CD sector size"}, "disc.mds", -1},
    {"bin whose cue beside it lists audio alone",
     [](const PathOf& t) {
       // These are the bytes of the row "bin of audio without sync", which is refused at a byte of
       // the bin. With a cue sheet beside it the track list decides instead, so the reason names
       // disc.cue and no byte.
       WriteFile(t("disc.bin"), Bytes(2352 * 20, 0));
       const std::string cue = "FILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
       WriteFile(t("disc.cue"), Bytes(cue.begin(), cue.end()));
     },
     "disc.bin", ERROR_OBJECT_WRONG_TYPE, MSG_NO_DATA_TRACK, {"every one of the 1 tracks is audio"}, "disc.cue", -1},
    // Nero: the chunk chain.
    {"nrg chain without END!", Nrg(Tao([](NrgImage& i) { i.withEnd = false; })), "disc.nrg", ERROR_OBJECT_WRONG_TYPE,
     0, {"without END!"}, "disc.nrg", kAnyOffset},
    {"nrg chunk past the footer", Nrg(Tao([](NrgImage& i) {
       // A chunk starts with its 4-byte id, then its length in big-endian order. Only the length
       // is raised, to 1048576, so the reason can still name the chunk by its id.
       i.bendChain = [](Bytes& chain) { PutBe32(chain.data() + 4, 1u << 20); };
     })), "disc.nrg", ERROR_OBJECT_WRONG_TYPE, 0, {"chunk 0 (ETN2)", "1048576 bytes reach past the footer"},
     "disc.nrg", kAnyOffset},
    {"nrg track of no whole sector", Nrg(Tao([](NrgImage& i) { i.sessions[0].tracks[0].length = 2352 * 40 - 1; })),
     "disc.nrg", ERROR_OBJECT_WRONG_TYPE, 0, {"chunk 0, track 1", "no whole number of 2352-byte sectors"}, "disc.nrg",
     kAnyOffset},
    {"nrg unknown mode code", Nrg(Tao([](NrgImage& i) { i.sessions[0].tracks[0].modeCode = 0x04; })), "disc.nrg",
     ERROR_OBJECT_WRONG_TYPE, 0, {"track 1", "mode code 0x04"}, "disc.nrg", kAnyOffset},
    {"nrg dao sector size against its mode", Nrg(Dao([](NrgImage& i) { i.sessions[0].tracks[0].sectorSize = 2048; })),
     "disc.nrg", ERROR_OBJECT_WRONG_TYPE, 0, {"track 1", "2048-byte sectors for mode code 0x05"}, "disc.nrg",
     kAnyOffset},
    {"nrg tracks sharing bytes", Nrg(Tao([](NrgImage& i) { i.sessions[0].tracks[1].offset = 2352; })), "disc.nrg",
     ERROR_OBJECT_WRONG_TYPE, 0, {"tracks 1 and 2 share bytes", "from byte 2352"}, "disc.nrg", 2352},
    {"nrg of audio alone", Nrg(Tao([](NrgImage& i) { i.sessions[0].tracks[0] = NrgAudio(); })), "disc.nrg",
     ERROR_OBJECT_WRONG_TYPE, MSG_NO_DATA_TRACK, {"every one of the 2 tracks is audio"}, "disc.nrg", -1},
    {"nrg chain of no track", Nrg(Tao([](NrgImage& i) { i.sessions.clear(); })), "disc.nrg", ERROR_OBJECT_WRONG_TYPE, 0,
     {"lists no track"}, "disc.nrg", kAnyOffset},

    // DiscJuggler: the descriptor.
    {"cdi broken track marker", Cdi(CdExtra([](CdiImage& i) { i.sessions[1][0].breakMarker = true; })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, 0, {"track 3", "no track marker"}, "disc.cdi", kAnyOffset},
    {"cdi unknown size code", Cdi(CdExtra([](CdiImage& i) { i.sessions[1][0].sizeCode = 9; })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, 0, {"track 3", "sector size code 9"}, "disc.cdi", kAnyOffset},
    {"cdi Mode 1 in 2336-byte sectors", Cdi(CdExtra([](CdiImage& i) { i.sessions[1][0].mode = 1; })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, 0, {"track 3", "mode 1 with 2336-byte sectors"}, "disc.cdi", kAnyOffset},
    {"cdi stored sectors fewer than pregap and length", Cdi(CdExtra([](CdiImage& i) { i.sessions[1][0].total = 100; })),
     "disc.cdi", ERROR_OBJECT_WRONG_TYPE, 0, {"track 3", "pregap of 150 and 40 sectors", "100 stored"}, "disc.cdi",
     kAnyOffset},
    {"cdi bytes between tracks and descriptor", Cdi(CdExtra([](CdiImage& i) { i.slack = Bytes(2336, 0); })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, 0, {"the tracks end at byte", "descriptor starts"}, "disc.cdi", kAnyOffset},
    {"cdi descriptor past the end", Cdi(CdExtra([](CdiImage& i) { i.trailerValue = 0x7FFFFFF0; })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, 0, {"byte 2147483632", "not before the trailer"}, "disc.cdi", kAnyOffset},
    {"cdi descriptor farther from the end than the file is long",
     Cdi(CdExtra([](CdiImage& i) {
       // Under this version the trailer's value counts back from the file's end; under the
       // 0x80000005 of CdExtra it is a byte position, as the row above shows. The value below must
       // therefore be reported as a distance, 4294967280 bytes.
       i.version = 0x80000006;
       i.trailerValue = 0xFFFFFFF0;
     })),
     "disc.cdi", ERROR_OBJECT_WRONG_TYPE, 0, {"4294967280 bytes before the file's end"}, "disc.cdi", kAnyOffset},
    {"cdi no session", Cdi(CdExtra([](CdiImage& i) { i.sessionCount = 0; })), "disc.cdi", ERROR_OBJECT_WRONG_TYPE, 0,
     {"lists 0 sessions"}, "disc.cdi", kAnyOffset},
    {"cdi of audio alone", Cdi(CdExtra([](CdiImage& i) { i.sessions.pop_back(); })), "disc.cdi",
     ERROR_OBJECT_WRONG_TYPE, MSG_NO_DATA_TRACK, {"every one of the 2 tracks is audio"}, "disc.cdi", -1},

    // ECM: the records and the checksum.
    {"ecm without magic", File("disc.bin.ecm", Bytes(64, 'E')), "disc.bin.ecm", ERROR_OBJECT_WRONG_TYPE, 0,
     {"does not start with ECM"}, "disc.bin.ecm", 0},
    {"ecm malformed tag", File("disc.bin.ecm", Ecm({[](Bytes& f) { f.insert(f.end(), 8, 0xFF); }})), "disc.bin.ecm",
     ERROR_OBJECT_WRONG_TYPE, 0, {"record tag at byte 4 is malformed"}, "disc.bin.ecm", 4},
    {"ecm record past the end", File("disc.bin.ecm", Ecm({[](Bytes& f) {
       // The tag takes the count less one, so 999 means 1000 units. A Mode 1 unit stores a 3-byte
       // address and 2048 data bytes, which makes 1000 * 2051 = 2051000 bytes needed.
       ecmfix::AppendTag(f, 1, 999);  // 1000 Mode 1 units
       // Enough bytes for one unit but not for two, so the record has to be measured as a whole
       // against the file.
       f.insert(f.end(), 3000, 0);
     }})), "disc.bin.ecm", ERROR_OBJECT_WRONG_TYPE, 0, {"record at byte 4", "needs 2051000 bytes for its 1000 units"},
     "disc.bin.ecm", 4},
    {"ecm without checksum", File("disc.bin.ecm", Ecm({[](Bytes& f) { ecmfix::AppendTag(f, 0, 0xFFFFFFFF); }})),
     "disc.bin.ecm", ERROR_OBJECT_WRONG_TYPE, 0, {"ends at byte 9", "without the checksum"}, "disc.bin.ecm", 9},
    // A fault of the image inside is said in its own terms, at no byte of
    // the ECM file.
    {"ecm of a bin of an unknown mode", File("disc.bin.ecm", [] {
       Bytes b = RawVolume();
       // The same damage as in the plain bin row, where the offset is 15. It is made before
       // encoding, so the ECM checksum agrees with the damaged bytes and the mode is the one fault
       // left.
       b[15] = 3;
       return ecmfix::Encode(b);
     }()), "disc.bin.ecm", ERROR_OBJECT_WRONG_TYPE, 0, {"sector 0 has mode byte 3"}, "disc.bin.ecm", -1},
    {"ecm whose checksum does not match", File("disc.bin.ecm", [] {
       Bytes f = ecmfix::Encode(RawVolume());
       // The checksum closes the file, so this spoils the stored sum and leaves the records
       // decodable. The mismatch shows only once everything is decoded, which is why the row turns
       // the description off.
       f.back() ^= 0x5A;
       return f;
     }()), "disc.bin.ecm", ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, {"checksum is 0x", "decoded bytes give 0x"},
     "disc.bin.ecm", kAnyOffset, false},
};
// clang-format on

TEST_P(SectorReasonsTest, NamesTheFileThePlaceAndTheRule) {
  const Row& row = GetParam();
  // Files are written through Path, but the conversion below gets the bare name, so the scratch
  // folder must be the current one. The reason is then expected to hold the bare name too.
  row.make([this](const std::string& name) { return Path(name); });
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, row.image));
  // Fatal, because the next lines index the first error. It also holds that one refusal is told to
  // the user once, not again by each layer it passes through.
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, row.code);
  // A row without a message id expects the shell to have been given no text, which RecordingShell
  // records as "<null>".
  EXPECT_EQ(shell.errors[0].message, row.messageId != 0 ? std::string(GetString(row.messageId)) : "<null>");
  // Reads the job's shared reason, so it has to run right after the call it checks, before the
  // next one can replace it. A failed ASSERT inside leaves only this lambda; the test itself goes
  // on.
  auto check = [&row](const char* path) {
    SCOPED_TRACE(path);
    const JobReason& reason = JobState.reason;
    ASSERT_TRUE(reason.Set());
    for (const char* phrase : row.phrases) EXPECT_NE(std::strstr(reason.text, phrase), nullptr) << reason.text;
    EXPECT_EQ(reason.file, row.file) << reason.text;
    if (row.offset != kAnyOffset) {
      EXPECT_EQ(reason.offset, row.offset) << reason.text;
    }
    // A sentence in lower case, without a full stop.
    EXPECT_NE(reason.text[std::strlen(reason.text) - 1], '.');
  };
  check("conversion");
  // Faults that show only in the copied data end here, as a description does not copy and would
  // not meet them.
  if (!row.describeToo) return;
  ImageFacts facts;
  // A description hands its code back directly, where the conversion gave it to the shell; both
  // must be the same for a row.
  EXPECT_EQ(DescribeImage(row.image, facts), row.code);
  check("description");
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and wants each
// name once. "nrg chain without END!" becomes "nrg_chain_without_END_", so two labels that differ
// only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Sector, SectorReasonsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.label; *c != '\0'; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// A data file that ends before the track it holds (it shrank after the
// checks): the copy's reason names that file and the sector it ends in.
using SectorCopyReasonTest = ScratchTest;

TEST_F(SectorCopyReasonTest, ACopyThatRunsOutNamesTheDataFileAndTheSector) {
  const Bytes raw = RawVolume();
  // 20 whole sectors of 2352 bytes and 100 more, 47140 bytes, for a track that claims 40.
  WriteFile(Path("data.bin"), Bytes(raw.begin(), raw.begin() + 20 * 2352 + 100));
  Track track;
  track.number = 1;
  track.count = 40;
  for (uint32_t stride : {2352u, 2448u}) {  // batched reads, and the plain way past the batch skip
    SCOPED_TRACE(stride);
    track.stride = stride;
    // The reason outlives a copy, so without this the second stride could pass on what the first
    // one left.
    ClearReason();
    FileHandle* data = Open(Path("data.bin").c_str(), MODE_OLDFILE);
    FileHandle* out = Open(Path("out.iso").c_str(), MODE_NEWFILE);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(out, nullptr);
    RecordingShell shell;
    // CopyTrack gets an open handle, so the name for the reason is passed beside it. The failure
    // comes back as the return value.
    EXPECT_EQ(CopyTrack(&shell, data, track, out, "data.bin"), ERROR_OBJECT_WRONG_TYPE);
    Close(out);
    Close(data);
    ASSERT_TRUE(JobState.reason.Set());
    EXPECT_EQ(JobState.reason.file, "data.bin");
    // Sectors count from 0: at 2352 bytes each, 20 are whole and the file ends inside number 20.
    // At 2448 the same 47140 bytes end 628 bytes into sector 19, and there only the total is
    // checked.
    const std::string sector = stride == 2352 ? "inside sector 20 of 40" : "of 40";
    EXPECT_NE(std::strstr(JobState.reason.text, sector.c_str()), nullptr) << JobState.reason.text;
    EXPECT_NE(std::strstr(JobState.reason.text, "the file ends at byte"), nullptr) << JobState.reason.text;
  }
}

// Damaged copies of the real images of the family, when the samples folder
// is beside the source tree: each fails with a reason that names the place.
TEST_F(SectorCopyReasonTest, DamagedSamplesNameThePlace) {
  // Found from the path this source was compiled under, not from the current folder, which is the
  // scratch one.
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path nrg = samples / "libcdio_videocd.nrg", ecm = samples / "01_ecm.iso.ecm",
                              bin = samples / "libcdio_isofs-m1.bin";
  // One missing sample skips the whole test, since the cases below are built from all three before
  // any of them runs.
  if (!std::filesystem::exists(nrg) || !std::filesystem::exists(ecm) || !std::filesystem::exists(bin))
    GTEST_SKIP() << "no samples at " << samples;
  struct Case {
    const char* label;
    const char* name;
    Bytes file;
    std::vector<const char*> phrases;
  };
  Bytes chunkTooLong = ReadFile(nrg.string());  // the old footer: "NERO", then the chain's offset
  // The last 4 bytes hold the chain's offset in big-endian order. Adding 4 steps over the first
  // chunk's id to its length, so the id stays readable for the reason.
  const uint32_t chain = Be32(chunkTooLong.data() + chunkTooLong.size() - 4);
  PutBe32(chunkTooLong.data() + chain + 4, 0x7FFFFFF0);
  Bytes ecmCut = ReadFile(ecm.string());
  // Where the half ends among the records depends on the sample, so the case asks only that some
  // byte is named.
  ecmCut.resize(ecmCut.size() / 2);
  Bytes ecmSum = ReadFile(ecm.string());
  ecmSum.back() ^= 0x01;
  Bytes binCut = ReadFile(bin.string());
  // Ten bytes do not even hold the 12-byte sync, let alone the mode at byte 15.
  binCut.resize(10);
  const Case cases[] = {
      {"nrg first chunk longer than the file", "video.nrg", chunkTooLong, {"chunk 0 (", "reach past the footer"}},
      {"ecm cut in half", "sample.iso.ecm", ecmCut, {"byte"}},
      {"ecm of a wrong checksum", "sample.iso.ecm", ecmSum, {"checksum is 0x", "decoded bytes give 0x"}},
      {"bin of ten bytes", "short.bin", binCut, {"ends at byte 10", "sector 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(Path(c.name), c.file);
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, c.name));
    ASSERT_TRUE(JobState.reason.Set());
    EXPECT_EQ(JobState.reason.file, c.name);
    for (const char* phrase : c.phrases)
      EXPECT_NE(std::strstr(JobState.reason.text, phrase), nullptr) << JobState.reason.text;
    // Two cases share the name sample.iso.ecm, so each image is cleared away before the next is
    // written.
    std::filesystem::remove(Path(c.name));
  }
}

}  // namespace
