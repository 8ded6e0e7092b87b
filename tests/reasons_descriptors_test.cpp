// The reasons of the descriptor readers (cue sheets, cdrdao TOC, CloneCD,
// Alcohol's MDS): each row damages one thing and the refusal says which
// file it is in, where (the line of a text descriptor, the record and byte
// of an MDS) and the rule broken, with the result code and message the
// conversion always gave. A description of the same files gives the same
// reason.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/messages.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/sector/descriptors.h"
#include "support/support.h"
#include "support/track_encoders.h"

namespace {

using namespace track_fixtures;

// Copies by the string's length, not up to a terminator, so the zero byte in the cue_nul_byte
// sheet reaches the file and the line after it is not lost.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Shared by the fixtures below. Stored as raw sectors, these 24 sectors make a data file of 24 *
// 2352 = 56448 bytes, and the positions in the cases are chosen against that size.
const std::vector<Bytes> kData = IsoUserData(24, 1);

// The using declaration makes Path public, because the setUp lambdas are not members and reach the
// scratch folder through the reference they are given.
class ReasonTest : public ScratchTest {
 public:
  using ScratchTest::Path;
};

// One damaged image and the refusal expected of it. Input and file can differ: a missing data file
// is named itself, and a BIN converted beside a damaged sheet blames the sheet.
struct ReasonCase {
  const char* label;
  const char* input;  // the name converted
  std::function<void(ReasonTest&)> setUp;
  int32_t code;
  const char* file;                  // the file the reason names, without its folder
  std::vector<std::string> phrases;  // each in the reason's text
  // Compared exactly even when left at -1, so a case that leaves it out asserts that the reason
  // carries no byte. A fault at byte 0 therefore has to write its 0.
  int64_t offset = -1;               // the byte the reason gives
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReasonCase. A failure then prints the label instead of the bytes of the struct.
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.label; }

class DescriptorReasonTest : public ReasonTest, public ::testing::WithParamInterface<ReasonCase> {};

// Drops the folder, so the cases can give plain names wherever the scratch folder lies.
std::string Leaf(const std::string& name) { return std::filesystem::path(name).filename().string(); }

// Builds the files, converts them and checks the refusal against the case, then describes the same
// input and expects the same reason from JobState. Nothing is rebuilt in between, so both passes
// read identical files.
TEST_P(DescriptorReasonTest, NamesTheFilePlaceAndRule) {
  const ReasonCase& c = GetParam();
  c.setUp(*this);
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, c.input));
  // An ASSERT, since the next lines index errors[0]. It also requires that one fault is reported
  // once, not again by each caller on the way out.
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, c.code);
  EXPECT_EQ(shell.errors[0].message, "<null>");  // no message of its own, as before
  // A copy, because the description below reports through the same JobState.reason and is compared
  // with what the conversion left there.
  const JobReason converted = JobState.reason;
  ASSERT_TRUE(converted.Set());
  // The leaf is enough against the case; further down the two passes are compared with their
  // folders included.
  EXPECT_EQ(Leaf(converted.file), c.file) << converted.text;
  for (const std::string& phrase : c.phrases)
    EXPECT_NE(std::string(converted.text).find(phrase), std::string::npos)
        << "'" << phrase << "' in: " << converted.text;
  EXPECT_EQ(converted.offset, c.offset) << converted.text;

  // --info and the check before a conversion read the descriptor the same way.
  ImageFacts facts;
  // The describing pass returns its code, where the conversion returned false and gave the code to
  // the shell.
  EXPECT_EQ(DescribeImage(c.input, facts), c.code);
  EXPECT_EQ(JobState.errorMessageId, 0);
  // The whole text must match here, not just the phrases, so wording that differs between the two
  // passes fails even if each holds the expected words.
  EXPECT_STREQ(JobState.reason.text, converted.text);
  EXPECT_EQ(JobState.reason.file, converted.file);
  EXPECT_EQ(JobState.reason.offset, converted.offset);
}

// A Mode 1 track of 24 raw sectors in disc.bin, described by sheet.
void DataCue(ReasonTest& t, const std::string& sheet) {
  // The data file is whole and has the same 24 sectors for every sheet, so a refusal comes from
  // the sheet. It is written even when the sheet names some other file.
  WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
  WriteFile(t.Path("disc.cue"), Text(sheet));
}
void DataToc(ReasonTest& t, const std::string& toc) {
  WriteFile(t.Path("disc.bin"), Store(kRawMode1, 0, kData));
  WriteFile(t.Path("disc.toc"), Text(toc));
}

// A CloneCD file: its [CloneCD] and [Disc] sections take lines 1..6, the
// entries and track sections follow.
std::string Ccd(const std::string& rest, int scrambled = 0) {
  return "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=2\nSessions=1\nDataTracksScrambled=" + std::to_string(scrambled) +
         "\n" + rest;
}
// Six lines.
std::string CcdEntry(int n, const char* point, int plba) {
  return "[Entry " + std::to_string(n) + "]\nSession=1\nPoint=" + point +
         "\nADR=0x01\nControl=4\nPLBA=" + std::to_string(plba) + "\n";
}
// The sheet holds no file name; the image is found by its stem. Passing false for withImage
// therefore gives the missing-image case, whose reason names disc.img.
void DataCcd(ReasonTest& t, const std::string& ccd, bool withImage = true) {
  if (withImage) WriteFile(t.Path("disc.img"), Store(kRawMode1, 0, kData));
  WriteFile(t.Path("disc.ccd"), Text(ccd));
}

// One session of one Mode 1 track: the header is bytes 0..87, the session
// block 88..111, the track block from 112.
const MdsSession kMdsSession{{{0xAA, 1, 2352, 0, 0, 24}}};
// The cases patch the bytes of a well-formed MDS before passing it in, so each differs from a good
// one in the patched field alone.
void DataMds(ReasonTest& t, Bytes mds) {
  WriteFile(t.Path("disc.mdf"), Store(kRawMode1, 0, kData));
  WriteFile(t.Path("disc.mds"), mds);
}

// Lines count from 1, blank and REM lines included. A fault that only shows later is placed on the
// line that opened it: the TRACK without INDEX 01, the CD_TEXT whose brace stays open. Code 205
// goes with a missing data file, 212 with every other case. Each fixture should hold one fault, or
// the reason could name another.
const ReasonCase kCases[] = {
    // ---- Cue sheets: the line, and the keyword or value at fault ----
    {"cue_index_before_track",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nREM\nINDEX 01 00:00:00\nTRACK 01 MODE1/2352\n"); },
     212,
     "disc.cue",
     {"line 3: INDEX 01 before TRACK"}},
    {"cue_track_before_file",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "REM first\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 2", "TRACK before FILE"}},
    {"cue_unknown_mode",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE3/2352\nINDEX 01 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 2", "unknown track mode MODE3/2352"}},
    {"cue_unknown_file_type",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" FLAC\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 1", "type FLAC"}},
    {"cue_track_numbers_fall",
     "disc.cue",
     [](ReasonTest& t) {
       // The second track starts at frame 10, after the first and inside the 24 sectors, so its
       // number is all that is wrong.
       DataCue(t,
               "FILE \"disc.bin\" BINARY\nTRACK 02 MODE1/2352\nINDEX 01 00:00:00\nTRACK 01 AUDIO\nINDEX 01 00:00:10\n");
     },
     212,
     "disc.cue",
     {"line 4", "track 01 is numbered no higher"}},
    {"cue_bad_time",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:61:00\n"); },
     212,
     "disc.cue",
     {"line 3", "time 00:61:00"}},
    {"cue_index_00_after_01",
     "disc.cue",
     [](ReasonTest& t) {
       // Both indexes give the same time, so it is their order in the sheet that is refused, not a
       // position.
       DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nINDEX 00 00:00:00\n");
     },
     212,
     "disc.cue",
     {"line 4", "INDEX 00"}},
    {"cue_no_index_01",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\n\nTRACK 01 MODE1/2352\nINDEX 00 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 3", "TRACK 01 has no INDEX 01"}},
    {"cue_no_track",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\n"); },
     212,
     "disc.cue",
     {"no track"}},
    {"cue_quote_open",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 1", "quote"}},
    {"cue_line_too_long",
     "disc.cue",
     [](ReasonTest& t) {
       // The long line is 5004 characters with its "REM ", over the limit of 4096. The limit holds
       // for remarks too, although their text has no effect.
       DataCue(t, "FILE \"disc.bin\" BINARY\nREM " + std::string(5000, 'x') +
                      "\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
     },
     212,
     "disc.cue",
     {"line 2", "longer than 4096"}},
    {"cue_nul_byte",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, std::string("FILE \"disc.bin\" BINARY\nTRACK 01 \0MODE1\n", 38)); },
     212,
     "disc.cue",
     {"line 2", "NUL"}},
    // Where the tracks fall in their file: the TRACK line of the track.
    {"cue_index_past_file_end",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n"); },
     212,
     "disc.cue",
     {"line 2", "track 01 starts past the end"}},
    {"cue_file_not_whole_sectors",
     "disc.cue",
     [](ReasonTest& t) {
       // 56448 - 100 = 56348 bytes, which is 23 whole sectors and 2252 bytes of another.
       Bytes bin = Store(kRawMode1, 0, kData);
       bin.resize(bin.size() - 100);
       WriteFile(t.Path("disc.bin"), bin);
       // Written directly, since DataCue would put the full-length disc.bin back.
       WriteFile(t.Path("disc.cue"), Text("FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
     },
     212,
     "disc.cue",
     {"line 2", "track 01 does not end on a whole sector"}},
    {"cue_tracks_overlap",
     "disc.cue",
     [](ReasonTest& t) {
       // Frames 10 and 5 both lie within the 24 sectors, so only their order is wrong. The line
       // given is the second TRACK, not its INDEX.
       DataCue(t,
               "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:10\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n");
     },
     212,
     "disc.cue",
     {"line 4", "track 02 starts before the track before it"}},
    // Data files: the one the sheet names, and the line that names it.
    {"cue_missing_bin",
     "disc.cue",
     [](ReasonTest& t) {
       WriteFile(t.Path("disc.cue"), Text("REM\nFILE \"gone.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"));
     },
     205,
     "gone.bin",
     {"named by disc.cue, line 2"}},
    // The stem's .bin stands in for the first missing name, not the second.
    {"cue_second_missing_bin",
     "disc.cue",
     [](ReasonTest& t) {
       DataCue(t,
               "FILE \"old.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nFILE \"older.bin\" BINARY\n"
               "TRACK 02 AUDIO\nINDEX 01 00:00:00\n");
     },
     205,
     "older.bin",
     {"named by disc.cue, line 4"}},
    {"cue_name_leaves_folder",
     "disc.cue",
     [](ReasonTest& t) { DataCue(t, "FILE \"../disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"); },
     212,
     "disc.cue",
     {"line 1", "../disc.bin", "leaves the descriptor's folder"}},
    // A companion sheet beside a BIN image is the file at fault.
    {"bin_with_damaged_companion",
     "disc.bin",
     [](ReasonTest& t) { DataCue(t, "FILE \"disc.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:99\n"); },
     212,
     "disc.cue",
     {"line 3", "time 00:00:99"}},

    // ---- cdrdao TOC ----
    {"toc_unknown_mode",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\nTRACK MODE3\nDATAFILE \"disc.bin\"\n"); },
     212,
     "disc.toc",
     {"line 2", "unknown track mode MODE3"}},
    {"toc_brace_left_open",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\n\nCD_TEXT {\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\n"); },
     212,
     "disc.toc",
     {"line 3", "CD-TEXT block left open"}},
    {"toc_stray_brace",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\n}\nTRACK MODE1_RAW\n"); },
     212,
     "disc.toc",
     {"line 2", "'}' without '{'"}},
    {"toc_offset_past_end",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\" #999999999 00:00:20\n"); },
     212,
     "disc.toc",
     {"line 3", "track 1 starts past the end"}},
    {"toc_second_piece",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\nDATAFILE \"disc.bin\"\n"); },
     212,
     "disc.toc",
     {"line 4", "second data piece"}},
    {"toc_data_track_without_file",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\nTRACK AUDIO\nFILE \"disc.bin\" 0\nTRACK MODE1\nNO COPY\n"); },
     212,
     "disc.toc",
     {"line 4", "data track 2 has no data file"}},
    {"toc_start_past_track",
     "disc.toc",
     [](ReasonTest& t) { DataToc(t, "CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"disc.bin\"\nSTART 00:10:00\n"); },
     212,
     "disc.toc",
     {"line 2", "START lies past the end of track 1"}},
    {"toc_missing_file",
     "disc.toc",
     [](ReasonTest& t) { WriteFile(t.Path("disc.toc"), Text("CD_ROM\nTRACK MODE1_RAW\nDATAFILE \"gone.bin\"\n")); },
     205,
     "gone.bin",
     {"named by disc.toc, line 3"}},

    // ---- CloneCD ----
    {"ccd_scrambled",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd(CcdEntry(0, "0x01", 0) + CcdEntry(1, "0xa2", 24), 1)); },
     212,
     "disc.ccd",
     {"line 6", "DataTracksScrambled=1"}},
    {"ccd_plba_not_a_number",
     "disc.ccd",
     [](ReasonTest& t) {
       DataCcd(t, Ccd(CcdEntry(0, "0x01", 0) + CcdEntry(1, "0xa2", 24) + "PLBA=99999999999999999999\n"));
     },
     212,
     "disc.ccd",
     {"line 19", "PLBA=99999999999999999999"}},
    {"ccd_session_out_of_range",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd("[Entry 0]\nSession=100\n")); },
     212,
     "disc.ccd",
     {"line 8", "Session=100 is out of range"}},
    {"ccd_no_lead_out",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd(CcdEntry(0, "0x01", 0))); },
     212,
     "disc.ccd",
     {"line 7", "session 1 has no lead-out"}},
    {"ccd_track_twice",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd(CcdEntry(0, "0x01", 0) + CcdEntry(1, "0x01", 10) + CcdEntry(2, "0xa2", 24))); },
     212,
     "disc.ccd",
     {"line 13", "track 1 twice"}},
    {"ccd_entry_incomplete",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd("[Entry 0]\nSession=1\nPoint=0x01\n")); },
     212,
     "disc.ccd",
     {"line 7", "without Session, Point and PLBA"}},
    {"ccd_track_section_twice",
     "disc.ccd",
     [](ReasonTest& t) {
       DataCcd(t, Ccd(CcdEntry(0, "0x01", 0) + CcdEntry(1, "0xa2", 24) + "[TRACK 1]\nMODE=1\n[TRACK 1]\n"));
     },
     212,
     "disc.ccd",
     {"line 21", "[TRACK 1] twice"}},
    {"ccd_without_sections",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, "just text\n"); },
     212,
     "disc.ccd",
     {"no [CloneCD] and [Disc] sections"}},
    {"ccd_missing_img",
     "disc.ccd",
     [](ReasonTest& t) { DataCcd(t, Ccd(CcdEntry(0, "0x01", 0) + CcdEntry(1, "0xa2", 24)), false); },
     205,
     "disc.img",
     {"the image of disc.ccd"}},

    // ---- Alcohol's MDS: the record and its byte ----
    {"mds_wrong_signature",
     "disc.mds",
     [](ReasonTest& t) {
       Bytes mds = Mds({kMdsSession});
       mds[0] = 'X';
       DataMds(t, mds);
     },
     212,
     "disc.mds",
     {"header at byte 0", "signature"},
     0},
    {"mds_version",
     "disc.mds",
     [](ReasonTest& t) {
       Bytes mds = Mds({kMdsSession});
       mds[16] = 2;
       DataMds(t, mds);
     },
     212,
     "disc.mds",
     {"header at byte 16", "version 2"},
     16},
    {"mds_session_blocks_past_end",
     "disc.mds",
     [](ReasonTest& t) {
       // Sets the low two bytes of the little-endian offset of the session blocks, giving 0xFFF0 =
       // 65520, far beyond this small file. A header fault gives the byte of the field itself,
       // here 80.
       Bytes mds = Mds({kMdsSession});
       mds[80] = 0xF0, mds[81] = 0xFF;
       DataMds(t, mds);
     },
     212,
     "disc.mds",
     {"header at byte 80", "session blocks past the end"},
     80},
    {"mds_session_number",
     "disc.mds",
     [](ReasonTest& t) {
       Bytes mds = Mds({kMdsSession});
       // The field is at byte 96, but the reason gives 88: faults in session and track blocks are
       // placed at the start of their record.
       mds[88 + 8] = 0;
       DataMds(t, mds);
     },
     212,
     "disc.mds",
     {"session block 1 at byte 88", "session number 0"},
     88},
    {"mds_extra_block_past_end",
     "disc.mds",
     [](ReasonTest& t) {
       Bytes mds = Mds({kMdsSession});
       // The byte changed is 126, while the reason gives the start of the track block, 112.
       mds[112 + 14] = 0x10;  // the extra block's offset, far out
       DataMds(t, mds);
     },
     212,
     "disc.mds",
     {"track block 1 of session 1 at byte 112", "extra block past the end"},
     112},
    {"mds_tracks_out_of_order",
     "disc.mds",
     [](ReasonTest& t) {
       // The tracks fill the file without a gap: 20 sectors, then 4 more from byte 2352 * 20 =
       // 47040. Only the numbers, 2 and then 1, are out of order. The second block is at 112 + 80
       // = 192.
       DataMds(t, Mds({{{{0xAA, 2, 2352, 0, 0, 20}, {0xA9, 1, 2352, 20, 2352 * 20, 4}}}}));
     },
     212,
     "disc.mds",
     {"track block 2 of session 1 at byte 192", "track 1 is numbered no higher"},
     192},
    {"mds_missing_mdf",
     "disc.mds",
     [](ReasonTest& t) { WriteFile(t.Path("disc.mds"), Mds({kMdsSession}, "gone.mdf")); },
     205,
     "gone.mdf",
     {"named by disc.mds, track block 1 of session 1 at byte 112"}},
    {"mds_name_leaves_folder",
     "disc.mds",
     [](ReasonTest& t) { DataMds(t, Mds({kMdsSession}, "../disc.mdf")); },
     212,
     "disc.mds",
     {"track block 1 of session 1", "../disc.mdf", "leaves the descriptor's folder"},
     112},
};
// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorReasonTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Every fault has its own text, a rule without a full stop, with at most
// one word to fill in (Refused fills the first "{}" alone).
TEST(DescriptorFaultTexts, OneRuleEach) {
  std::vector<std::string> seen;
  // Relies on the faults being numbered from 0 without gaps and on Count staying last; a fault
  // added before Count is then covered without a change here.
  for (int i = 0; i < static_cast<int>(DescriptorFault::Count); ++i) {
    const std::string text = DescriptorFaultText(static_cast<DescriptorFault>(i));
    // An ASSERT, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << i;
    EXPECT_NE(text.back(), '.') << text;
    const size_t hole = text.find("{}");
    if (hole != std::string::npos) {
      // The search resumes after the first "{}", at hole + 2; a second one would reach the user
      // unfilled.
      EXPECT_EQ(text.find("{}", hole + 2), std::string::npos) << text;
    }
    // Two faults with one text would make their reasons indistinguishable, so each text is
    // compared with all those before it.
    for (const std::string& earlier : seen) EXPECT_NE(text, earlier);
    seen.push_back(text);
  }
}

}  // namespace
