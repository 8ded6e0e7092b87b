// Failures that name the file at fault and the reason, through the command
// line and --json; and stops and failures that leave nothing that looks
// finished: no file under the final name, no temporary file, an older file
// of that name untouched.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "support/archive_encoders.h"
#include "support/cli_run.h"
#include "support/cso_encoder.h"
#include "support/json_lite.h"
#include "support/support.h"

namespace {

class ReasonsTest : public ScratchTest {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args, rlim_t limit = RLIM_INFINITY) {
    return Finish(Start(args, Path(".out"), Path(".err"), limit), Path(".out"), Path(".err"));
  }
  // The names in the folder, but for the run's own .out and .err.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name != ".out" && name != ".err") names.insert(name);
    }
    return names;
  }
};

Bytes RawImage(uint32_t sectors) {
  Bytes b;
  for (uint32_t i = 0; i < sectors; ++i) Append(b, RawSector(i, 1, SectorPayload(i)));
  return b;
}

// A DAA set of two volumes, the second (disc.d00) left out.
void WriteDaaWithoutItsSecondVolume() { WriteFile("disc.daa", DaaInTwoVolumes()[0]); }

// A cue sheet whose data file is not there, under its name or the sheet's.
void WriteCueWithoutItsData() {
  const std::string sheet = "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  WriteFile("disc.cue", Bytes(sheet.begin(), sheet.end()));
}

// Each row damages one thing; the line names the file at fault and says
// what is wrong with it in the system's words and the reader's context.
TEST_F(ReasonsTest, FailuresNameTheFileAtFault) {
  struct Row {
    const char* label;
    void (*setUp)();  // writes the files, in the test's folder
    std::vector<std::string> args;
    std::string line;  // the whole error line
    bool info;         // the same failure through --info --json
    std::string file;  // "file" there
  } rows[] = {
      {"missing DAA volume",
       WriteDaaWithoutItsSecondVolume,
       {"disc.daa"},
       "vellumix: disc.d00: No such file or directory (volume 2 of disc.daa)\n",
       false,
       ""},
      {"missing cue data file",
       WriteCueWithoutItsData,
       {"disc.cue"},
       "vellumix: gone.bin: No such file or directory (named by disc.cue, line 1)\n",
       true,
       "gone.bin"},
      {"output into a missing folder",
       [] { WriteFile("game.bin", RawImage(4)); },
       {"-o", "nodir/x.iso", "game.bin"},
       "vellumix: nodir/x.iso: No such file or directory\n",
       false,
       ""},
      {"missing image",
       [] {},
       {"missing.bin"},
       "vellumix: missing.bin: No such file or directory\n",
       true,
       "missing.bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    row.setUp();
    const std::set<std::string> before = Names();
    CliRun r = Vellumix(row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.line);
    EXPECT_EQ(Names(), before) << "a failure before any output makes no file";
    if (!row.info) continue;
    r = Vellumix({"--info", "--json", row.args.back()});
    EXPECT_EQ(r.status, 1);
    const JsonValue object = ParseJson(r.out);
    EXPECT_EQ(object["image"].text, row.args.back());
    EXPECT_EQ(object["code"].number, 205);  // object not found
    EXPECT_EQ(object["message"].text, "object not found");
    EXPECT_EQ(object["file"].text, row.file);
    EXPECT_EQ(object["reason"].kind, JsonValue::String);
    EXPECT_NE(object["reason"].text.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(object.members.count("offset"), 0u) << "no byte offset for a missing file";
  }
}

// Where the reader's message is all there is, the --json object still has
// its members, the reason null, and the file the image.
TEST_F(ReasonsTest, JsonOfAFailureWithoutAReason) {
  WriteFile(Path("notes.xyz"), Bytes(100, 'x'));
  const CliRun r = Vellumix({"--info", "--json", "notes.xyz"});
  EXPECT_EQ(r.status, 1);
  const JsonValue object = ParseJson(r.out);
  EXPECT_EQ(object["error"].text, "Error: unsupported diskimage format");
  EXPECT_EQ(object["code"].number, 212);
  EXPECT_EQ(object["message"].text, "unsupported diskimage format");
  EXPECT_EQ(object["reason"].kind, JsonValue::Null);
  EXPECT_EQ(object["file"].text, "notes.xyz");
}

// A stop in the middle of the ISO pass (the signal raised by the program's
// test hook as its N-th write begins, at several points), with and without
// --keep-partial, deletes the partial output without asking: no file under
// the final name, no temporary file, an older file of that name untouched.
TEST_F(ReasonsTest, StopsDeleteThePartialOutputAndLeaveTheOldFile) {
  const Bytes old(2048, 0x0D);
  WriteFile(Path("big.img"), RawImage(3000));  // its ISO takes several writes
  for (int signo : {SIGINT, SIGTERM, SIGHUP})
    for (const char* write : {"1", "2", "4"})
      for (bool keep : {false, true}) {
        SCOPED_TRACE(std::to_string(signo) + " at write " + write + (keep ? " --keep-partial" : ""));
        WriteFile(Path("big.iso"), old);
        const std::string hook = std::to_string(signo) + ":" + write;
        setenv("VELLUMIX_TEST_RAISE_AT_WRITE", hook.c_str(), 1);
        std::vector<std::string> args = {"-f", "big.img"};
        if (keep) args.insert(args.begin(), "--keep-partial");
        const CliRun r = Vellumix(args);
        unsetenv("VELLUMIX_TEST_RAISE_AT_WRITE");
        EXPECT_EQ(r.status, 128 + signo);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadFile(Path("big.iso")), old);
        EXPECT_EQ(Names(), (std::set<std::string>{"big.img", "big.iso"}));
      }
}

// A second Ctrl-C while the job cleans up after the first ends the program
// at once, and still takes the temporary file with it.
TEST_F(ReasonsTest, SecondInterruptDuringCleanupStillRemovesTheTemporaryFile) {
  const Bytes old(2048, 0x0D);
  WriteFile(Path("big.img"), RawImage(3000));
  WriteFile(Path("big.iso"), old);
  setenv("VELLUMIX_TEST_RAISE_AT_WRITE", "2:2", 1);
  setenv("VELLUMIX_TEST_RAISE_AT_CLEANUP", "2", 1);
  const CliRun r = Vellumix({"-f", "big.img"});
  unsetenv("VELLUMIX_TEST_RAISE_AT_WRITE");
  unsetenv("VELLUMIX_TEST_RAISE_AT_CLEANUP");
  EXPECT_EQ(r.status, 128 + SIGINT);
  EXPECT_EQ(ReadFile(Path("big.iso")), old);
  EXPECT_EQ(Names(), (std::set<std::string>{"big.img", "big.iso"}));
}

// A failure in the middle of a pass (the file size limit: the output's
// write refused) keeps the partial output only with --keep-partial, and
// then beside the final name, also when a file has that name.
TEST_F(ReasonsTest, KeptPartialOutputNeverTakesTheFinalName) {
  const Bytes old(2048, 0x0D);
  WriteFile(Path("d.img"), RawImage(40));
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    std::filesystem::remove(Path("d.iso.partial"));
    std::filesystem::remove(Path("d.iso"));
    if (existing) WriteFile(Path("d.iso"), old);
    const CliRun r = Vellumix({"-f", "--keep-partial", "d.img"}, 16384);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vellumix: d.iso: File too large\nvellumix: d.img: partial output kept as d.iso.partial\n");
    EXPECT_EQ(ReadFile(Path("d.iso.partial")).size(), 16384u);
    EXPECT_EQ(Exists(Path("d.iso")), existing);
    if (existing) {
      EXPECT_EQ(ReadFile(Path("d.iso")), old);
    }
  }
}

// A failure in the pass before it wrote a byte (the CSO's first block does
// not inflate) leaves no file, and no line about a partial output that
// never was; one that wrote some deletes it and says so.
TEST_F(ReasonsTest, PartialOutputDeletedIsSaidOnlyWhenThereWasOne) {
  for (uint32_t bad : {0u, 30u}) {
    SCOPED_TRACE(bad);
    std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(MixedIso(40, 3), 2048);
    blocks[bad] = {Bytes{0x07, 0x00, 0x00, 0x00}, CsoFixtureBlock::Raw};
    WriteFile(Path("bad.cso"), BuildCso(blocks).bytes);
    const CliRun r = Vellumix({"bad.cso"});
    EXPECT_EQ(r.status, 1);
    const bool said = r.err.find("partial output deleted") != std::string::npos;
    EXPECT_EQ(said, bad != 0) << r.err;
    EXPECT_EQ(Names(), std::set<std::string>{"bad.cso"});
  }
}

}  // namespace
