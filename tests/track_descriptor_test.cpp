// Descriptors beside an image (cue sheets, cdrdao TOC, CloneCD, Alcohol's
// MDS): as inputs of their own and as companions of BIN, IMG and MDF
// images. Each case builds its files, converts and checks the exact ISO, or
// the refusal and that nothing was written.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "core/messages.h"
#include "engine/job.h"
#include "formats/sector/tracks.h"
#include "platform/dos.h"
#include "support/chd_writer.h"
#include "support/cli_run.h"
#include "support/json_lite.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"
#include "support/track_encoders.h"

namespace {

using namespace track_fixtures;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TrackTest : public ScratchTest {
 public:
  // The case tables write their files through it.
  using ScratchTest::Path;

 protected:
  struct Outcome {
    bool ok = false;
    int32_t code = 0;
    std::string message;
    Bytes iso;
  };
  Outcome Convert(const std::string& name) {
    RecordingShell shell;
    Outcome o;
    o.ok = ConvertImage(&shell, name.c_str());
    if (!shell.errors.empty()) {
      o.code = shell.errors[0].code;
      o.message = shell.errors[0].message;
    }
    const std::string iso = OutputName(name.c_str(), "iso");
    if (Exists(Path(iso))) o.iso = ReadFile(Path(iso));
    return o;
  }
  // No ISO and no temporary file anywhere in the scratch folder.
  bool NothingWritten() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      const std::string leaf = entry.path().filename().string();
      if (entry.path().extension() == ".iso" || leaf.find("vellumix-") != std::string::npos) return false;
    }
    return true;
  }
};

// ---- Cue sheets ----

struct CueCase {
  const char* label;
  std::function<void(TrackTest&)> setUp;  // writes the files, the sheet as disc.cue
  Bytes expected;                         // the ISO
};

const std::vector<Bytes> kData = IsoUserData(24, 1);
const std::vector<Bytes> kData2 = IsoUserData(20, 2);

void PrintTo(const CueCase& c, std::ostream* os) { *os << c.label; }

class CueTest : public TrackTest, public ::testing::WithParamInterface<CueCase> {};

TEST_P(CueTest, ConvertsTheDataTrack) {
  const CueCase& c = GetParam();
  c.setUp(*this);
  const Outcome o = Convert("disc.cue");
  ASSERT_TRUE(o.ok) << c.label << ": " << o.code << " " << o.message;
  EXPECT_EQ(o.iso, c.expected) << c.label;
  EXPECT_FALSE(JobState.absoluteAddresses);
  EXPECT_FALSE(JobState.noIsoFileSystem);
}

const CueCase kCueCases[] = {
    // A cooked track followed by audio in one file: the audio is 2352 bytes
    // a frame, the data 2048, and only the data goes into the ISO.
    {"cooked_then_audio_in_one_file",
     [](TrackTest& t) {
       Bytes bin = Store(kCooked, 0, kData);
       Append(bin, Audio(30, 1));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                                          "  TRACK 02 AUDIO\n    INDEX 00 00:00:24\n    INDEX 01 00:00:30\n"));
     },
     Joined(kData)},
    // Audio first, then a cooked track: the data starts after 10 frames of
    // 2352 bytes, not 10 of 2048.
    {"audio_then_cooked_in_one_file",
     [](TrackTest& t) {
       Bytes bin = Audio(10, 2);
       Append(bin, Store(kCooked, 10, kData));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\r\n TRACK 01 AUDIO\r\n  INDEX 01 00:00:00\r\n"
                                          " TRACK 02 MODE1/2048\r\n  INDEX 01 00:00:10\r\n"));
     },
     Joined(kData)},
    // Several FILEs, the data in the second one after a stored INDEX 00
    // pregap of 5 frames.
    {"several_files_with_stored_pregap",
     [](TrackTest& t) {
       WriteFile(t.Path("Track 01.bin"), Audio(40, 3));
       Bytes data = Audio(5, 4);
       Append(data, Store(kRawMode2, 45, kData));
       WriteFile(t.Path("Track 02.bin"), data);
       WriteFile(t.Path("disc.cue"), Text("REM created by hand\nFILE \"Track 01.bin\" BINARY\n  TRACK 01 AUDIO\n"
                                          "    INDEX 01 00:00:00\nFILE \"Track 02.bin\" BINARY\n  TRACK 02 MODE2/2352\n"
                                          "    FLAGS DCP\n    INDEX 00 00:00:00\n    INDEX 01 00:00:05\n"));
     },
     Joined(kData)},
    // PREGAP is not stored: the data follows the audio directly.
    {"pregap_not_stored",
     [](TrackTest& t) {
       Bytes bin = Audio(12, 5);
       Append(bin, Store(kRawMode1, 162, kData));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"),
                 Text("FILE disc.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\n"
                      "PREGAP 00:02:00\nINDEX 01 00:00:12\nPOSTGAP 00:02:00\n"));
     },
     Joined(kData)},
    // The sheet names the file in another case than the folder holds it.
    {"name_in_another_case",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kMode2Subheader, 0, kData));
       WriteFile(t.Path("disc.cue"), Text("FILE \"DISC.BIN\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n"));
     },
     Joined(kData)},
    // A file the sheet names is not there: the .bin of the sheet's stem is.
    {"renamed_bin_found_by_stem",
     [](TrackTest& t) {
       WriteFile(t.Path("DISC.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.cue"),
                 Text("FILE \"Original Name.bin\" BINARY\n TRACK 01 MODE1/2352\n INDEX 01 00:00:00\n"));
     },
     Joined(kData)},
    // The sheet says Mode 1 of sectors that are Mode 2: the volume
    // descriptor, 8 bytes on, shows where their user data starts.
    {"mode1_named_for_raw_mode2_sectors",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode2, 0, kData));
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
     },
     Joined(kData)},
    // On a disc whose first session is audio, the data track of the second.
    {"data_in_second_session",
     [](TrackTest& t) {
       Bytes bin = Audio(30, 6);
       Append(bin, Store(kRawMode2, 11430, kData));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"),
                 Text("REM SESSION 01\nFILE \"disc.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                      "REM SESSION 02\n  TRACK 02 MODE2/2352\n    INDEX 01 00:00:30\n"));
     },
     Joined(kData)},
    // Two data tracks: the first is the one.
    {"first_of_two_data_tracks",
     [](TrackTest& t) {
       Bytes bin = Store(kRawMode1, 0, kData);
       Append(bin, Store(kRawMode1, 24, kData2));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
                                          "  TRACK 02 MODE1/2352\n    INDEX 01 00:00:24\n"));
     },
     Joined(kData)},
};
INSTANTIATE_TEST_SUITE_P(Sheets, CueTest, ::testing::ValuesIn(kCueCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Refusals, for every kind of descriptor ----

struct RefusalCase {
  const char* label;
  const char* input;  // the name converted
  std::function<void(TrackTest&)> setUp;
  int32_t code;
  int32_t messageId;  // 0: none
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class RefusalTest : public TrackTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusedWithNothingWritten) {
  const RefusalCase& c = GetParam();
  c.setUp(*this);
  const Outcome o = Convert(c.input);
  EXPECT_FALSE(o.ok) << c.label;
  EXPECT_EQ(o.code, c.code) << c.label;
  EXPECT_EQ(o.message, c.messageId != 0 ? std::string(GetString(c.messageId)) : std::string("<null>")) << c.label;
  EXPECT_TRUE(NothingWritten()) << c.label;
}

// A session of count one-sector audio tracks, numbered from 1, stored
// after the 24 sectors of kData.
MdsSession MdsAudioSession(uint32_t count) {
  MdsSession session;
  for (uint32_t i = 0; i < count; ++i)
    session.tracks.push_back({0xA9, static_cast<uint8_t>(i + 1), 2352, 11400 + i, (24 + uint64_t{i}) * 2352, 1});
  return session;
}

std::string Ccd(const std::string& entries, const std::string& tracks, const std::string& disc = "") {
  return "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=4\nSessions=1\nDataTracksScrambled=0\n" + disc + entries + tracks;
}
std::string CcdEntry(int n, int session, const char* point, int control, int plba) {
  return "[Entry " + std::to_string(n) + "]\nSession=" + std::to_string(session) + "\nPoint=" + point +
         "\nADR=0x01\nControl=" + std::to_string(control) + "\nPLBA=" + std::to_string(plba) + "\n";
}

void AudioCue(TrackTest& t, const std::string& sheet) {
  WriteFile(t.Path("disc.bin"), Audio(30, 9));
  WriteFile(t.Path("disc.cue"), Text(sheet));
}
void DataCue(TrackTest& t, const std::string& sheet) {
  WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
  WriteFile(t.Path("disc.cue"), Text(sheet));
}

const RefusalCase kRefusals[] = {
    // Audio discs of every kind of descriptor.
    {"cue_audio_only", "disc.cue",
     [](TrackTest& t) {
       AudioCue(t, "FILE \"disc.bin\" BINARY\nTRACK 04 AUDIO\nINDEX 01 00:00:00\nTRACK 05 AUDIO\nINDEX 01 00:00:10\n");
     },
     212, MSG_NO_DATA_TRACK},
    {"cue_wave_files_only", "disc.cue",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.cue"), Text("FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"));
     },
     212, MSG_NO_DATA_TRACK},
    {"bin_with_audio_companion", "disc.bin",
     [](TrackTest& t) { AudioCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"); }, 212,
     MSG_NO_DATA_TRACK},
    {"toc_audio_only", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Audio(30, 9));
       WriteFile(t.Path("disc.toc"), Text("CD_DA\nTRACK AUDIO\nFILE \"disc.bin\" 0 00:00:20\nTRACK AUDIO\n"
                                          "FILE \"disc.bin\" 00:00:20 00:00:10\n"));
     },
     212, MSG_NO_DATA_TRACK},
    {"ccd_audio_only", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Audio(30, 9));
       WriteFile(t.Path("disc.ccd"), Text(Ccd(CcdEntry(0, 1, "0x01", 0, 0) + CcdEntry(1, 1, "0xa2", 0, 30),
                                              "[TRACK 1]\nMODE=0\nINDEX 1=0\n")));
     },
     212, MSG_NO_DATA_TRACK},
    {"mds_audio_only", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Audio(30, 9));
       WriteFile(t.Path("disc.mds"), Mds({{{{0xA9, 1, 2352, 0, 0, 30}}}}));
     },
     212, MSG_NO_DATA_TRACK},
    // Names that leave the folder.
    {"cue_parent_folder", "disc.cue",
     [](TrackTest& t) { DataCue(t, "FILE \"../disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); }, 212, 0},
    {"cue_parent_inside_name", "disc.cue",
     [](TrackTest& t) {
       std::filesystem::create_directory(t.Path("sub"));
       DataCue(t, "FILE \"sub\\..\\disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
     },
     212, 0},
    {"cue_absolute_name", "disc.cue",
     [](TrackTest& t) {
       DataCue(t, "FILE \"" + t.Path("disc.bin") + "\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
     },
     212, 0},
    {"cue_drive_letter", "disc.cue",
     [](TrackTest& t) { DataCue(t, "FILE \"C:disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); }, 212, 0},
    {"toc_parent_folder", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"../disc.bin\"\n"));
     },
     212, 0},
    {"mds_parent_folder", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.mds"), Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}}, "../disc.mdf"));
     },
     212, 0},
    // Missing files: the named one and the stem's .bin.
    {"cue_missing_bin", "disc.cue",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.cue"), Text("FILE \"gone.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
     },
     205, 0},
    {"ccd_missing_img", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.ccd"), Text(Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 24), "")));
     },
     205, 0},
    // Counts and times that do not fit.
    {"cue_minutes_overflow", "disc.cue",
     [](TrackTest& t) {
       DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 184467440737095516160:00:00\n");
     },
     212, 0},
    {"cue_track_number_past_99", "disc.cue",
     [](TrackTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 100 MODE1/2352\nINDEX 01 00:00:00\n"); }, 212, 0},
    {"cue_line_too_long", "disc.cue",
     [](TrackTest& t) {
       DataCue(t, "REM " + std::string(5000, 'x') +
                      "\nFILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
     },
     212, 0},
    {"cue_too_many_lines", "disc.cue",
     [](TrackTest& t) {
       std::string sheet = "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n";
       for (int i = 0; i < 30000; ++i) sheet += "REM\n";
       DataCue(t, sheet);
     },
     212, 0},
    {"ccd_lba_overflow", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.ccd"),
                 Text(Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 0) + "PLBA=99999999999999999999\n",
                          "")));
     },
     212, 0},
    // Tracks past the file's end, overlapping, or not whole sectors.
    {"cue_index_past_end", "disc.cue",
     [](TrackTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n"); }, 212, 0},
    {"cue_tracks_out_of_order", "disc.cue",
     [](TrackTest& t) {
       DataCue(t,
               "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:10\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n");
     },
     212, 0},
    {"cue_size_does_not_divide", "disc.cue",
     [](TrackTest& t) {
       Bytes bin = Store(kRawMode1, 0, kData);
       bin.resize(bin.size() - 100);
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
     },
     212, 0},
    {"toc_offset_past_end", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\" #999999999 00:00:20\n"));
     },
     212, 0},
    {"toc_length_past_end", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\" 00:01:00\n"));
     },
     212, 0},
    {"toc_tracks_overlap", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\" #0 00:00:24\n"
                                          "TRACK AUDIO\nFILE \"disc.bin\" #2352 0 00:00:04\n"));
     },
     212, 0},
    {"toc_brace_left_open", "disc.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.toc"), Text("CD_ROM\nCD_TEXT {\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\n"));
     },
     212, 0},
    {"ccd_track_past_img", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.ccd"), Text(Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 300),
                                              "[TRACK 1]\nMODE=1\nINDEX 1=0\n")));
     },
     212, 0},
    {"ccd_scrambled", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, kData));
       std::string ccd = Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 24), "[TRACK 1]\nMODE=1\n");
       ccd.replace(ccd.find("DataTracksScrambled=0"), 21, "DataTracksScrambled=1");
       WriteFile(t.Path("disc.ccd"), Text(ccd));
     },
     212, 0},
    {"mds_offset_past_end", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.mds"), Mds({{{{0xAA, 1, 2352, 0, uint64_t{1} << 40, 24}}}}));
     },
     212, 0},
    {"mds_session_blocks_past_end", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
       Bytes mds = Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}});
       mds[80] = 0xF0, mds[81] = 0xFF;  // the session blocks' offset
       WriteFile(t.Path("disc.mds"), mds);
     },
     212, 0},
    {"mds_tracks_overlap", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.mds"), Mds({{{{0xAA, 1, 2352, 0, 0, 24}, {0xA9, 2, 2352, 20, 2352 * 20, 4}}}}));
     },
     212, 0},
    // A data track and, in a second session, 99 tracks of audio: more
    // tracks than a CD holds, each of which would look its file up.
    {"mds_more_tracks_than_a_cd_holds", "disc.mds",
     [](TrackTest& t) {
       Bytes mdf = Store(kRawMode1, 0, kData);
       Append(mdf, Audio(99, 6));
       WriteFile(t.Path("disc.mdf"), mdf);
       WriteFile(t.Path("disc.mds"), Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}, MdsAudioSession(99)}));
     },
     212, 0},
    // Text that is no descriptor.
    {"cue_without_tracks", "disc.cue", [](TrackTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\n"); }, 212, 0},
    // A data track of no sectors: its file is empty, or it starts where its
    // file ends. Both once gave an empty ISO and a success.
    {"cue_empty_data_file", "disc.cue",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Bytes{});
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
     },
     212, MSG_EMPTY_DATA_TRACK},
    {"cue_data_track_at_file_end", "disc.cue",
     [](TrackTest& t) {
       AudioCue(t,
                "FILE \"disc.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 MODE1/2352\n"
                "INDEX 01 00:00:30\n");
     },
     212, MSG_EMPTY_DATA_TRACK},
    {"ccd_without_sections", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("disc.ccd"), Text("just text\n"));
     },
     212, 0},
    {"mds_wrong_signature", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
       Bytes mds = Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}});
       mds[0] = 'X';
       WriteFile(t.Path("disc.mds"), mds);
     },
     212, 0},
};
INSTANTIATE_TEST_SUITE_P(Descriptors, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- cdrdao TOC ----

TEST_F(TrackTest, TocPlacesEachTrackByItsOwnStatements) {
  // A raw data track followed in the same file by audio (DATAFILE without
  // an offset continues where the data ended), comments and a CD-TEXT
  // block in between.
  Bytes bin = Store(kRawMode1, 0, kData);
  Append(bin, Audio(10, 1));
  WriteFile(Path("disc.bin"), bin);
  WriteFile(Path("disc.toc"), Text("// written by hand\nCD_ROM\nCD_TEXT {\n  LANGUAGE_MAP { 0 : EN }\n}\n"
                                   "TRACK MODE1_RAW\nNO COPY\nDATAFILE \"DISC.BIN\" 00:00:24 // 24 sectors\n"
                                   "TRACK AUDIO\nCD_TEXT { LANGUAGE 0 { TITLE \"a } b\" } }\nDATAFILE \"disc.bin\"\n"));
  Outcome o = Convert("disc.toc");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));

  // Audio first, then a cooked track after a PREGAP of silence that is not
  // stored, placed by "#offset"; and a Mode 2 track whose stored pregap is
  // skipped by START.
  Bytes second = Audio(8, 2);
  Append(second, Store(kCooked, 158, kData2));
  WriteFile(Path("two.bin"), second);
  WriteFile(Path("two.toc"), Text("CD_ROM\nTRACK AUDIO\nFILE \"two.bin\" 0 00:00:08\nTRACK MODE1\nPREGAP 00:02:00\n"
                                  "DATAFILE \"two.bin\" #18816\n"));
  o = Convert("two.toc");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData2));

  // A piece of 27 sectors of 2336 bytes whose first three are the pregap:
  // START skips them.
  std::vector<Bytes> pregap = {SectorPayload(900), SectorPayload(901), SectorPayload(902)};
  Bytes third = Store(kMode2Subheader, 0, pregap);
  Append(third, Store(kMode2Subheader, 3, kData));
  WriteFile(Path("three.bin"), third);
  WriteFile(Path("three.toc"),
            Text("CD_ROM_XA\nTRACK MODE2_FORM_MIX\nFILE \"three.bin\" 00:00:00 00:00:27\nSTART 00:00:03\n"));
  o = Convert("three.toc");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));
}

// ---- CloneCD ----

TEST_F(TrackTest, CcdSingleAndMultisession) {
  // One session: data track 1, audio track 2 with a stored pregap.
  Bytes img = Store(kRawMode1, 0, kData);
  Append(img, Audio(12, 1));
  WriteFile(Path("one.img"), img);
  WriteFile(Path("one.ccd"), Text(Ccd(CcdEntry(0, 1, "0xa0", 4, 0) + CcdEntry(1, 1, "0x01", 4, 0) +
                                          CcdEntry(2, 1, "0x02", 0, 26) + CcdEntry(3, 1, "0xa2", 0, 36),
                                      "[TRACK 1]\nMODE=1\nINDEX 1=0\n[TRACK 2]\nMODE=0\nINDEX 0=24\nINDEX 1=26\n")));
  Outcome o = Convert("one.ccd");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));
  EXPECT_FALSE(JobState.absoluteAddresses);

  // Two sessions: audio in the first, a Mode 2 data track in the second
  // whose file system is addressed from the track's start on the disc. The
  // image holds no gap between the sessions.
  const uint32_t start = 30 + 11400;
  const std::vector<Bytes> late = IsoUserData(24, 3, start + 18, start + 24);
  img = Audio(30, 2);
  Append(img, Store(kRawMode2, start, late));
  WriteFile(Path("two.img"), img);
  WriteFile(Path("two.ccd"),
            Text(Ccd(CcdEntry(0, 1, "1", 0, 0) + CcdEntry(1, 1, "0xA2", 0, 30) + CcdEntry(2, 2, "2", 4, start) +
                         CcdEntry(3, 2, "0xA2", 4, start + 24),
                     "[TRACK 1]\nMODE=0\nINDEX 1=0\n[TRACK 2]\nMODE=2\nINDEX 1=" + std::to_string(start) + "\n")));
  o = Convert("two.ccd");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(late));
  EXPECT_TRUE(JobState.absoluteAddresses);
}

// ---- Alcohol's MDS ----

TEST_F(TrackTest, MdsSingleAndMultisession) {
  Bytes mdf = Store(kRawMode1Subchannel, 0, kData);
  mdf.resize(mdf.size() + 10 * 2448, 0x33);  // an audio track with subchannel
  WriteFile(Path("one.mdf"), mdf);
  WriteFile(Path("one.mds"), Mds({{{{0xAA, 1, 2448, 0, 0, 24}, {0xA9, 2, 2448, 24, 24 * 2448, 10}}}}));
  Outcome o = Convert("one.mds");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));

  // Audio session, then Mode 2 data at its byte offset, the file named in
  // the footer in another case.
  Bytes two = Audio(30, 4);
  Append(two, Store(kRawMode2, 11430, kData2));
  WriteFile(Path("Data Two.MDF"), two);
  WriteFile(Path("two.mds"),
            Mds({{{{0xA9, 1, 2352, 0, 0, 30}}}, {{{0xAB, 2, 2352, 11430, 30 * 2352, 20}}}}, "data two.mdf"));
  o = Convert("two.mds");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData2));
  EXPECT_FALSE(JobState.absoluteAddresses);
}

// As many tracks as a CD holds, 99 over two sessions, are read (one more
// is refused, see the refusals).
TEST_F(TrackTest, MdsNinetyNineTracks) {
  Bytes mdf = Store(kRawMode1, 0, kData);
  Append(mdf, Audio(98, 6));
  WriteFile(Path("full.mdf"), mdf);
  WriteFile(Path("full.mds"), Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}, MdsAudioSession(98)}));
  const Outcome o = Convert("full.mds");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));
}

// ---- Companions, and the images that converted before ----

// Each image kind that converted before without a descriptor: converted
// alone it gives the same bytes as before; with a companion descriptor
// that describes it as one data track, the same bytes again.
struct SameBytesCase {
  const char* label;
  const char* image;  // file name
  Layout layout;
  const char* companion;  // file name of the companion
  std::string (*descriptor)(const Layout&);
};

std::string CueFor(const Layout& l) {
  const char* mode = l.stride == 2048         ? "MODE1/2048"
                     : l.stride == 2336       ? "MODE2/2336"
                     : l.userDataOffset == 24 ? "MODE2/2352"
                                              : "MODE1/2352";
  return std::string("FILE \"image\" BINARY\n  TRACK 01 ") + mode + "\n    INDEX 01 00:00:00\n";
}
std::string TocFor(const Layout& l) {
  const char* mode = l.stride == 2048         ? "MODE1"
                     : l.stride == 2336       ? "MODE2"
                     : l.userDataOffset == 24 ? "MODE2_RAW"
                                              : "MODE1_RAW";
  return std::string("CD_ROM\nTRACK ") + mode + "\nDATAFILE \"disc.img\"\n";
}
std::string CcdFor(const Layout&) {
  return Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 24), "[TRACK 1]\nMODE=1\nINDEX 1=0\n");
}

void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.label; }
class SameBytesTest : public TrackTest, public ::testing::WithParamInterface<SameBytesCase> {};

TEST_P(SameBytesTest, AloneAndWithCompanion) {
  const SameBytesCase& c = GetParam();
  WriteFile(Path(c.image), Store(c.layout, 0, kData));
  Outcome alone = Convert(c.image);
  ASSERT_TRUE(alone.ok) << c.label << " " << alone.code;
  EXPECT_EQ(alone.iso, Joined(kData)) << c.label;
  std::filesystem::remove(Path(OutputName(c.image, "iso")));

  if (std::string(c.companion).ends_with(".mds")) {
    WriteFile(Path(c.companion), Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}}));
  } else {
    std::string text = c.descriptor(c.layout);
    const size_t at = text.find("image");
    if (at != std::string::npos) text.replace(at, 5, c.image);
    WriteFile(Path(c.companion), Text(text));
  }
  Outcome companion = Convert(c.image);
  ASSERT_TRUE(companion.ok) << c.label << " " << companion.code;
  EXPECT_EQ(companion.iso, Joined(kData)) << c.label;
}

const SameBytesCase kSameBytes[] = {
    {"bin_raw_mode1", "disc.bin", kRawMode1, "disc.cue", CueFor},
    {"bin_raw_mode2", "Disc.BIN", kRawMode2, "DISC.cue", CueFor},
    {"bin_mode2_subheader", "disc.bin", kMode2Subheader, "disc.CUE", CueFor},
    {"img_cooked", "disc.img", kCooked, "disc.toc", TocFor},
    {"img_raw_mode1", "disc.img", kRawMode1, "disc.ccd", CcdFor},
    {"img_raw_mode2", "disc.img", kRawMode2, "disc.cue", CueFor},
    {"mdf_raw_mode1", "disc.mdf", kRawMode1, "disc.mds", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Images, SameBytesTest, ::testing::ValuesIn(kSameBytes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TrackTest, CompanionGivesTheTrackListOnlyWhenItNamesTheImage) {
  // A cooked data track and audio in one .bin: its cue sheet (in another
  // case) says where the data ends.
  Bytes bin = Store(kCooked, 0, kData);
  Append(bin, Audio(7, 1));
  WriteFile(Path("game.bin"), bin);
  WriteFile(Path("GAME.CUE"), Text("FILE \"game.bin\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n"
                                   "TRACK 02 AUDIO\nINDEX 01 00:00:24\n"));
  Outcome o = Convert("game.bin");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));

  // A sheet with the stem that names another file describes another image:
  // the probe reads the image as before.
  WriteFile(Path("other.bin"), Store(kRawMode1, 0, kData2));
  WriteFile(Path("plain.bin"), Store(kRawMode1, 0, kData));
  WriteFile(Path("plain.cue"), Text("FILE \"other.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
  o = Convert("plain.bin");
  ASSERT_TRUE(o.ok) << o.code;
  EXPECT_EQ(o.iso, Joined(kData));
}

TEST_F(TrackTest, DataFileNamedAsTheOutputIsRefused) {
  // game.cue names game.iso as its data: converting would replace it.
  WriteFile(Path("game.iso"), Store(kRawMode1, 0, kData));
  WriteFile(Path("game.cue"), Text("FILE \"game.iso\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
  Outcome o = Convert("game.cue");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, ERROR_OBJECT_IN_USE);
  EXPECT_EQ(ReadFile(Path("game.iso")), Store(kRawMode1, 0, kData));
}

TEST_F(TrackTest, CommandLineNotesAbsoluteAddresses) {
  const uint32_t start = 11430;
  const std::vector<Bytes> late = IsoUserData(24, 3, start + 18, start + 24);
  Bytes bin = Audio(30, 2);
  Append(bin, Store(kRawMode2, start, late));
  WriteFile(Path("multi.bin"), bin);
  WriteFile(Path("multi.cue"), Text("REM SESSION 01\nFILE \"multi.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                                    "REM SESSION 02\nTRACK 02 MODE2/2352\nINDEX 01 00:00:30\n"));
  WriteFile(Path("plain.bin"), Store(kRawMode1, 0, kData));
  const CliRun run = Finish(Start({"multi.cue", "plain.bin"}, Path("out"), Path("err")), Path("out"), Path("err"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path("multi.iso")), Joined(late));
  // Once, for the image it concerns.
  EXPECT_EQ(run.err,
            "vellumix: multi.cue: note: the file system uses absolute addresses (a multisession disc); a mount may "
            "fail\n");
}

// ---- Data tracks of other file systems ----

// A data track that a descriptor describes is copied whatever file system
// it holds (3DO's Opera, HFS, CD-i, a console's own); the command line and
// --info, text and JSON, note that no ISO 9660 was found.
struct OtherFileSystemCase {
  const char* label;
  const char* input;                       // the name converted
  std::function<Bytes(TrackTest&)> setUp;  // writes the files; gives the ISO
};

void PrintTo(const OtherFileSystemCase& c, std::ostream* os) { *os << c.label; }
class OtherFileSystemTest : public TrackTest, public ::testing::WithParamInterface<OtherFileSystemCase> {};

constexpr const char* kNoIsoNote = "no ISO 9660 file system was found on the data track";

// 30 sectors of random user data.
std::vector<Bytes> Noise(uint32_t seed) {
  std::vector<Bytes> sectors;
  for (uint32_t i = 0; i < 30; ++i) sectors.push_back(RandomBytes(2048, seed * 1000 + i));
  return sectors;
}

// An NRG or CDI fixture holds an ISO 9660 track; its descriptor's
// signature changed in the file and in the expected ISO makes it a track
// of some other file system.
void Unsign(Bytes& bytes) {
  static const uint8_t kSignature[6] = {0x01, 'C', 'D', '0', '0', '1'};
  for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), kSignature, kSignature + 6)) != bytes.end();)
    std::copy_n("\x01OPERA", 6, at);
}

TEST_P(OtherFileSystemTest, ConvertsWithANote) {
  const OtherFileSystemCase& c = GetParam();
  const Bytes iso = c.setUp(*this);
  const std::string out = Path("out"), err = Path("err");
  CliRun run = Finish(Start({c.input}, out, err), out, err);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path(OutputName(c.input, "iso"))), iso);
  EXPECT_NE(run.err.find(std::string("vellumix: ") + c.input + ": note: " + kNoIsoNote), std::string::npos) << run.err;

  run = Finish(Start({"--info", c.input}, out, err), out, err);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(std::string("  note: ") + kNoIsoNote), std::string::npos) << run.out;
  run = Finish(Start({"--info", "--json", c.input}, out, err), out, err);
  ASSERT_EQ(run.status, 0) << run.err;
  const JsonValue facts = ParseJson(run.out);
  ASSERT_EQ(facts["notes"].items.size(), 1u) << run.out;
  EXPECT_EQ(facts["notes"].items[0].text.rfind(kNoIsoNote, 0), 0u) << run.out;
  EXPECT_EQ(facts["iso_size"].number, static_cast<double>(iso.size()));
}

const OtherFileSystemCase kOtherFileSystems[] = {
    {"cue", "disc.cue",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, Noise(1)));
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
       return Joined(Noise(1));
     }},
    {"bin_with_companion_cue", "disc.bin",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.bin"), Store(kRawMode2, 0, Noise(2)));
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"));
       return Joined(Noise(2));
     }},
    {"toc", "disc.toc",
     [](TrackTest& t) {
       Bytes bin = Store(kMode2Subheader, 0, Noise(3));
       Append(bin, Audio(5, 3));
       WriteFile(t.Path("disc.bin"), bin);
       WriteFile(t.Path("disc.toc"), Text("CD_ROM_XA\nTRACK MODE2\nDATAFILE \"disc.bin\" 00:00:30\nTRACK AUDIO\n"
                                          "FILE \"disc.bin\" #70080 0\n"));
       return Joined(Noise(3));
     }},
    {"ccd", "disc.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, Noise(4)));
       WriteFile(t.Path("disc.ccd"), Text(Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 30),
                                              "[TRACK 1]\nMODE=1\nINDEX 1=0\n")));
       return Joined(Noise(4));
     }},
    {"mds", "disc.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("disc.mdf"), Store(kRawMode1Subchannel, 0, Noise(5)));
       WriteFile(t.Path("disc.mds"), Mds({{{{0xAA, 1, 2448, 0, 0, 30}}}}));
       return Joined(Noise(5));
     }},
    {"nrg", "disc.nrg",
     [](TrackTest& t) {
       disc_fixtures::NrgImage image;
       image.sessions = {{true, {{.modeCode = 5, .sectors = 40}}}};
       disc_fixtures::Encoded nrg = disc_fixtures::EncodeNrg(image);
       Unsign(nrg.file);
       Unsign(nrg.iso);
       WriteFile(t.Path("disc.nrg"), nrg.file);
       return nrg.iso;
     }},
    {"cdi", "disc.cdi",
     [](TrackTest& t) {
       disc_fixtures::CdiImage image;
       image.sessions = {{{.mode = 1, .sizeCode = 2, .sectors = 40}}};
       disc_fixtures::Encoded cdi = disc_fixtures::EncodeCdi(image);
       Unsign(cdi.file);
       Unsign(cdi.iso);
       WriteFile(t.Path("disc.cdi"), cdi.file);
       return cdi.iso;
     }},
    // A 56-frame raw Mode 1 track with subcode in a CHD, as a CD's own
    // converter writes one.
    {"chd", "disc.chd",
     [](TrackTest& t) {
       ChdFixture fixture;
       fixture.codecs = {"cdlz", "cdzl"};
       fixture.hunkBytes = 8 * 2448;
       fixture.unitBytes = 2448;
       Bytes iso;
       for (uint32_t i = 0; i < 56; ++i) {
         const Bytes user = RandomBytes(2048, 600 + i);
         Append(fixture.data, ChdMode1Frame(150 + i, user));
         Append(iso, user);
       }
       fixture.meta = {ChdTrackEntry(1, "MODE1_RAW", 56)};
       WriteFile(t.Path("disc.chd"), WriteChd(fixture));
       return iso;
     }},
};
INSTANTIATE_TEST_SUITE_P(Descriptors, OtherFileSystemTest, ::testing::ValuesIn(kOtherFileSystems),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Descriptors that name their data file by an old name ----

// A descriptor renamed with its image goes on naming the image by its old
// name: the file of the descriptor's own stem stands in, and the command
// line and --info say which file stood in for which.
struct StandInCase {
  const char* label;
  const char* input;
  std::function<void(TrackTest&)> setUp;  // writes the files; the ISO is always Joined(kData)
  const char* note;                       // empty: no stand-in
};

void PrintTo(const StandInCase& c, std::ostream* os) { *os << c.label; }
class StandInTest : public TrackTest, public ::testing::WithParamInterface<StandInCase> {};

TEST_P(StandInTest, StemFileStandsInWithANote) {
  const StandInCase& c = GetParam();
  c.setUp(*this);
  const std::string out = Path("out"), err = Path("err");
  CliRun run = Finish(Start({c.input}, out, err), out, err);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(Path(OutputName(c.input, "iso"))), Joined(kData));
  const std::string note = std::string("vellumix: ") + c.input + ": note: " + c.note + "\n";
  EXPECT_EQ(run.err, *c.note != 0 ? note : std::string()) << run.err;

  run = Finish(Start({"--info", "--json", c.input}, out, err), out, err);
  ASSERT_EQ(run.status, 0) << run.err;
  const JsonValue facts = ParseJson(run.out);
  if (*c.note != 0) {
    ASSERT_EQ(facts["notes"].items.size(), 1u) << run.out;
    EXPECT_EQ(facts["notes"].items[0].text, c.note);
  } else {
    EXPECT_TRUE(facts["notes"].items.empty()) << run.out;
  }
}

const StandInCase kStandIns[] = {
    // libcdio's isofs-m1.toc and its .bin, both renamed.
    {"toc", "game.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("game.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("game.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"isofs-m1.bin\" 00:00:24\n"));
     },
     "game.bin stood in for isofs-m1.bin, which the descriptor names and which is not there"},
    // The stem with the named file's extension comes first, and one stand-in
    // serves every piece that names the same missing file.
    {"toc_named_img_in_two_pieces", "game.toc",
     [](TrackTest& t) {
       Bytes img = Store(kRawMode1, 0, kData);
       Append(img, Audio(6, 1));
       WriteFile(t.Path("game.img"), img);
       WriteFile(t.Path("game.bin"), Audio(30, 2));
       WriteFile(t.Path("game.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"Old.img\" 00:00:24\n"
                                          "TRACK AUDIO\nFILE \"Old.img\" #56448 0\n"));
     },
     "game.img stood in for Old.img, which the descriptor names and which is not there"},
    {"cue", "game.cue",
     [](TrackTest& t) {
       WriteFile(t.Path("game.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("game.cue"),
                 Text("FILE \"ISOFS-M1.BIN\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"));
     },
     "game.bin stood in for ISOFS-M1.BIN, which the descriptor names and which is not there"},
    // The footer names the old .mdf.
    {"mds", "game.mds",
     [](TrackTest& t) {
       WriteFile(t.Path("game.mdf"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("game.mds"), Mds({{{{0xAA, 1, 2352, 0, 0, 24}}}}, "Original Disc.mdf"));
     },
     "game.mdf stood in for Original Disc.mdf, which the descriptor names and which is not there"},
    // A CloneCD control file names no file: its .img (and .sub) go by its
    // own stem, so a set renamed together converts, with nothing to note.
    {"ccd_renamed_with_img_and_sub", "game.ccd",
     [](TrackTest& t) {
       WriteFile(t.Path("game.img"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("game.sub"), Bytes(24 * 96, 0));
       WriteFile(t.Path("game.ccd"), Text(Ccd(CcdEntry(0, 1, "0x01", 4, 0) + CcdEntry(1, 1, "0xa2", 4, 24),
                                              "[TRACK 1]\nMODE=1\nINDEX 1=0\n")));
     },
     ""},
    // A file named as written is taken, never a stand-in.
    {"toc_named_file_present", "game.toc",
     [](TrackTest& t) {
       WriteFile(t.Path("isofs-m1.bin"), Store(kRawMode1, 0, kData));
       WriteFile(t.Path("game.bin"), Store(kRawMode1, 0, kData2));
       WriteFile(t.Path("game.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"isofs-m1.bin\"\n"));
     },
     ""},
};
INSTANTIATE_TEST_SUITE_P(Descriptors, StandInTest, ::testing::ValuesIn(kStandIns),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(TrackTest, OneStandInServesOneMissingName) {
  // Two different files the descriptor names are missing: the stem's file
  // cannot be both, and the second is not found.
  WriteFile(Path("game.bin"), Store(kRawMode1, 0, kData));
  WriteFile(Path("game.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"one.bin\" 00:00:24\n"
                                   "TRACK AUDIO\nFILE \"two.bin\" 0 0\n"));
  Outcome o = Convert("game.toc");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, ERROR_OBJECT_NOT_FOUND);
  EXPECT_TRUE(NothingWritten());
  // Nor does the descriptor stand in for its own data.
  WriteFile(Path("self.toc"), Text("CD_ROM\nTRACK MODE1\nDATAFILE \"old.toc\"\n"));
  o = Convert("self.toc");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, ERROR_OBJECT_NOT_FOUND);
}

// ---- A real cue sheet ----

TEST_F(TrackTest, SampleCueGivesTheIsoOfItsBin) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path bin = samples / "libcdio_isofs-m1.bin", cue = samples / "libcdio_isofs-m1.cue";
  if (!std::filesystem::exists(bin) || !std::filesystem::exists(cue)) GTEST_SKIP() << "no samples at " << samples;
  std::filesystem::create_directory(Path("alone"));
  std::filesystem::copy_file(bin, Path("alone/libcdio_isofs-m1.bin"));
  Outcome alone = Convert("alone/libcdio_isofs-m1.bin");
  ASSERT_TRUE(alone.ok);
  // The sheet names "ISOFS-M1.BIN"; the .bin of its stem stands in.
  std::filesystem::copy_file(bin, Path("libcdio_isofs-m1.bin"));
  std::filesystem::copy_file(cue, Path("libcdio_isofs-m1.cue"));
  Outcome sheet = Convert("libcdio_isofs-m1.cue");
  ASSERT_TRUE(sheet.ok) << sheet.code;
  EXPECT_EQ(sheet.iso, alone.iso);
  EXPECT_EQ(sheet.iso.size(), 302u * 2048);
}

}  // namespace
