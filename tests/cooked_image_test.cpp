// A plain 2048-byte image under the name of a raw sector image: with no sync
// in its first sector and a volume descriptor at sector 16 of 2048-byte
// sectors, it is copied as it is. Every image the raw layouts read rightly
// is read as before, and what the probes refused stays refused.
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "support/cli_run.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"

using namespace disc_fixtures;

namespace {

// An ISO 9660 volume of count sectors stored as kind.
Bytes Volume(const SectorKind& kind, uint32_t count, Bytes* iso = nullptr) {
  Bytes file;
  std::vector<Bytes> payloads = IsoPayloads(count);
  for (uint32_t i = 0; i < count; ++i) {
    Append(file, StoreSector(kind, i, payloads[i]));
    if (iso != nullptr) Append(*iso, payloads[i]);
  }
  return file;
}

struct Case {
  const char* label;
  const char* extension;
  std::function<Bytes(Bytes& iso)> make;  // the file; iso gets what the conversion must give
  uint32_t header, size, trailer;         // the layout the probe must settle on
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class CookedImageTest : public ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CookedImageTest, ConvertsWithTheRightLayout) {
  const Case& c = GetParam();
  Bytes iso;
  const Bytes file = c.make(iso);
  const std::string name = std::string("disc.") + c.extension;
  WriteFile(Path(name), file);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, name.c_str()));
  EXPECT_EQ(JobState.startOffset, 0u);
  EXPECT_EQ(JobState.headerSkip, c.header);
  EXPECT_EQ(JobState.sectorSize, c.size);
  EXPECT_EQ(JobState.trailerSkip, c.trailer);
  EXPECT_EQ(ReadFile(Path("disc.iso")), iso);
}

Bytes CookedIso(Bytes& iso) {
  Bytes file = Volume({2048, 0, false}, 40, &iso);
  return file;
}

// The 2048 bytes at udo of every whole stride.
Bytes Cut(const Bytes& file, size_t stride, size_t udo) {
  Bytes out;
  for (size_t at = 0; at + stride <= file.size(); at += stride)
    out.insert(out.end(), file.begin() + at + udo, file.begin() + at + udo + 2048);
  return out;
}
Bytes RawCut(const Bytes& file) { return Cut(file, 2352, 16); }

// The start of a volume descriptor at byte 32768, where a plain image has
// its sector 16.
void SpellDescriptorAt32768(Bytes& file) {
  static const uint8_t pvd[6] = {0x01, 'C', 'D', '0', '0', '1'};
  std::memcpy(file.data() + 32768, pvd, 6);
}

const Case kCases[] = {
    {"cooked_iso_named_raw", "raw", CookedIso, 0, 2048, 0},
    {"cooked_iso_named_RAW", "RAW", CookedIso, 0, 2048, 0},
    {"cooked_iso_named_b5i", "b5i", CookedIso, 0, 2048, 0},
    {"cooked_iso_named_bin", "bin", CookedIso, 0, 2048, 0},
    // A raw Mode 1 volume whose first sector lost its sync but whose own
    // sector 16 holds the descriptor, and whose bytes at 32768 happen to
    // spell one too: the raw layout stays.
    {"raw_volume_with_damaged_first_sector", "raw",
     [](Bytes& iso) {
       Bytes file = Volume({2352, 16, false}, 40, &iso);
       std::memset(file.data(), 0, 12);
       SpellDescriptorAt32768(file);
       iso = RawCut(file);
       return file;
     },
     16, 2048, 288},
    // Mode 2 sectors without sync, their descriptor where that layout
    // looks for it: read as 2336-byte sectors as before.
    {"bin_of_2336_byte_sectors", "bin",
     [](Bytes& iso) {
       Bytes file = Volume({2336, 8, false}, 40);
       SpellDescriptorAt32768(file);
       iso = Cut(file, 2336, 8);
       return file;
     },
     8, 2048, 280},
    // No descriptor at byte 32768: nothing says the image is cooked, so it
    // is cut as the name says, as before.
    {"plain_sectors_without_descriptor_named_raw", "raw",
     [](Bytes& iso) {
       Bytes file;
       for (uint32_t i = 0; i < 40; ++i) Append(file, SectorPayload(i));
       iso = RawCut(file);
       return file;
     },
     16, 2048, 288},
    // A raw image with its sync keeps the raw layout, whatever lies at 32768.
    {"raw_mode1_with_sync", "raw",
     [](Bytes& iso) {
       Bytes file = Volume({2352, 16, false}, 40, &iso);
       SpellDescriptorAt32768(file);
       iso = RawCut(file);
       return file;
     },
     16, 2048, 288},
};

INSTANTIATE_TEST_SUITE_P(Cooked, CookedImageTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// What the probes refused before they still refuse, descriptor or not.
class CookedRefusalTest : public ScratchTest {};

TEST_F(CookedRefusalTest, StayRefused) {
  struct Refused {
    const char* label;
    const char* name;
    Bytes file;
  };
  Bytes synced = Volume({2048, 0, false}, 40);
  static const uint8_t sync[16] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x03};
  std::memcpy(synced.data(), sync, 16);  // sync, then mode 3
  const Refused cases[] = {
      {"bin with sync and an unknown mode", "disc.bin", synced},
      {"b5i shorter than a sync", "disc.b5i", Bytes(11, 0)},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(c.name, c.file);
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, c.name));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_FALSE(Exists(Path("disc.iso")));
  }
}

// A .bin without sync gets the Mode 2 layout of 2336-byte sectors; with no
// descriptor beside it and no volume descriptor at that layout's sector 16
// it holds no data track (audio ripped as raw sectors, mostly), and is
// refused rather than written as an ISO of noise. A cue sheet beside it
// still decides.
class NoSyncBinTest : public ScratchTest {};

TEST_F(NoSyncBinTest, WithoutVolumeDescriptorIsNoDataTrack) {
  struct Refused {
    const char* label;
    Bytes file;
    const char* cue;  // disc.cue beside it, or null
    int32_t reason;   // the reason's message id; 0 for none
  };
  const Refused cases[] = {
      {"30 audio sectors", RandomBytes(30 * 2352, 1), nullptr, MSG_LOOKS_LIKE_CD_AUDIO},
      {"one audio sector, shorter than sector 16", RandomBytes(2352, 2), nullptr, MSG_LOOKS_LIKE_CD_AUDIO},
      // Whole sectors of both sizes: the audio's size still says so.
      {"2336 audio sectors", RandomBytes(size_t{2336} * 2352, 3), nullptr, MSG_LOOKS_LIKE_CD_AUDIO},
      {"whole 2336-byte sectors of noise", RandomBytes(40 * 2336, 4), nullptr, MSG_NO_VOLUME_DESCRIPTOR},
      {"noise of no sector size", RandomBytes(70001, 5), nullptr, MSG_NO_VOLUME_DESCRIPTOR},
      // A sheet that names another file describes another image.
      {"beside a cue of another image", RandomBytes(30 * 2352, 6),
       "FILE \"other.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n", MSG_LOOKS_LIKE_CD_AUDIO},
      // The audio disc's own sheet says the same without a guess.
      {"beside its audio cue", RandomBytes(30 * 2352, 7),
       "FILE \"disc.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", 0},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(Path("disc.cue"));
    WriteFile(Path("disc.bin"), c.file);
    if (c.cue != nullptr) {
      WriteFile(Path("disc.cue"), Bytes(c.cue, c.cue + std::strlen(c.cue)));
      WriteFile(Path("other.bin"), RandomBytes(2048 * 20, 8));
    }
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, "disc.bin"));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell.errors[0].message, GetString(MSG_NO_DATA_TRACK));
    EXPECT_EQ(JobState.reasonMessageId, c.reason);
    EXPECT_FALSE(Exists(Path("disc.iso")));
  }

  // The command line says why.
  WriteFile(Path("track.bin"), RandomBytes(30 * 2352, 9));
  const CliRun run = Finish(Start({"track.bin"}, Path("out"), Path("err")), Path("out"), Path("err"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, std::string("vellumix: track.bin: ") + GetString(MSG_NO_DATA_TRACK) + ": " +
                         GetString(MSG_LOOKS_LIKE_CD_AUDIO) + "\n");
  EXPECT_FALSE(Exists(Path("track.iso")));
}

TEST_F(NoSyncBinTest, VolumeDescriptorAtItsSector16KeepsTheMode2Layout) {
  // 2336-byte sectors whose sector 16 is an ISO 9660 descriptor, or a CD-i
  // disc label: their user data, and for CD-i the note that no ISO 9660
  // file system is there.
  for (const bool cdi : {false, true}) {
    SCOPED_TRACE(cdi ? "CD-i" : "ISO 9660");
    Bytes file = Volume({2336, 8, false}, 40);
    if (cdi)
      std::memcpy(file.data() + 16 * 2336 + 8,
                  "\x01"
                  "CD-I \x01",
                  7);
    WriteFile(Path("disc.bin"), file);
    RecordingShell shell;
    ASSERT_TRUE(ConvertImage(&shell, "disc.bin"));
    EXPECT_EQ(ReadFile(Path("disc.iso")), Cut(file, 2336, 8));
    EXPECT_EQ(JobState.noIsoFileSystem, cdi);
    std::filesystem::remove(Path("disc.iso"));
  }
}

TEST_F(NoSyncBinTest, ACueBesideItStillDecides) {
  // The same bytes as the refused audio, described as a Mode 2 data track:
  // the user data of each raw sector, noted as no ISO 9660.
  const Bytes file = RandomBytes(30 * 2352, 1);
  WriteFile(Path("disc.bin"), file);
  const std::string cue = "FILE \"disc.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n";
  WriteFile(Path("disc.cue"), Bytes(cue.begin(), cue.end()));
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.bin"));
  EXPECT_EQ(ReadFile(Path("disc.iso")), Cut(file, 2352, 24));
  EXPECT_TRUE(JobState.noIsoFileSystem);
}

}  // namespace
