// The command line's options, run on the real binary: existing outputs and
// --force, questions on a terminal, --test, -o and -C, --keep-going,
// --format and the hints for images that are not what their names say.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cli_run.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/json_lite.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

class CliOptionsTest : public ScratchTest {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args) {
    return Finish(Start(args, Path(".out"), Path(".err")), Path(".out"), Path(".err"));
  }
  // The names in the scratch folder, but for the captured output.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != ".out" && name != ".err") names.insert(name);
    }
    return names;
  }
};

Bytes Iso() { return MixedIso(40, 3); }
const Bytes kOld(2048, 0x0D);

// An image with an ISO 9660 volume descriptor where a disc has its first.
Bytes IsoWithDescriptor() {
  Bytes iso = Iso();
  const char kDescriptor[] = "\001CD001";
  std::copy(kDescriptor, kDescriptor + 6, iso.begin() + 16 * 2048);
  return iso;
}

// A CSO of Iso() whose block k holds a deflate block of the reserved type,
// which every inflater refuses.
Bytes CsoDamagedAt(uint32_t k) {
  std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(Iso(), 2048);
  blocks[k] = {Bytes{0x07, 0x00, 0x00, 0x00}, CsoFixtureBlock::Raw};
  return BuildCso(blocks).bytes;
}

// One image of each format, made from Iso(), with the other files its set
// needs (named in the order given).
struct Sample {
  const char* label;
  std::function<std::vector<std::pair<std::string, Bytes>>()> files;
};

std::vector<std::pair<std::string, Bytes>> One(const std::string& name, const Bytes& data) { return {{name, data}}; }

const Sample kSamples[] = {
    {"bin",
     [] {
       Bytes b;
       const Bytes iso = Iso();
       for (uint32_t i = 0; i < 40; ++i)
         Append(b, RawSector(i, 1, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
       return One("s.bin", b);
     }},
    {"cso", [] { return One("s.cso", BuildCso(CsoBlocksOf(Iso(), 2048)).bytes); }},
    {"dax", [] { return One("s.dax", BuildDax(DaxFramesOf(Iso())).bytes); }},
    {"gi",
     [] {
       const Bytes iso = Iso();
       return std::vector<std::pair<std::string, Bytes>>{{"s.gi", Bytes(iso.begin(), iso.begin() + 30000)},
                                                         {"s1.gi", Bytes(iso.begin() + 30000, iso.end())}};
     }},
    {"uif", [] { return One("s.uif", EncodeUif(UifFromIso(Iso(), 8))); }},
    {"daa", [] { return One("s.daa", EncodeDaa(DaaFromIso(Iso(), 16384))); }},
    {"dmg",
     [] {
       UdifWriter w;
       const Bytes iso = Iso();
       w.Add(kUdifZlib, Bytes(iso.begin(), iso.begin() + 40960));
       w.Add(kUdifBzip2, Bytes(iso.begin() + 40960, iso.end()));
       w.EndTable();
       return One("s.dmg", w.Image());
     }},
};

// --test reads every sample whole and writes nothing; a sample cut in half
// fails (formats with no structure to break, a sector image and a GI set,
// have no cut case).
TEST_F(CliOptionsTest, TestChecksEveryFormatAndWritesNothing) {
  for (const Sample& sample : kSamples) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    const auto files = sample.files();
    for (const auto& [name, data] : files) WriteFile(Path(name), data);
    const std::set<std::string> before = Names();
    CliRun r = Vellumix({"--test", files[0].first});
    EXPECT_EQ(r.status, 0) << sample.label << ": " << r.err;
    EXPECT_EQ(r.out, files[0].first + ": OK, 81.9 kB ISO\n") << sample.label;
    EXPECT_EQ(Names(), before) << sample.label;

    const std::string label = sample.label;
    if (label == "bin" || label == "gi") continue;
    Bytes cut = files[0].second;
    cut.resize(cut.size() / 2);
    WriteFile(Path(files[0].first), cut);
    r = Vellumix({"-t", files[0].first});
    EXPECT_EQ(r.status, 1) << sample.label;
    EXPECT_EQ(r.out, "") << sample.label;
    // Said of the image, or of the file of its set the reader looked for.
    const bool namesImage = r.err.rfind("vellumix: " + files[0].first + ": ", 0) == 0;
    const bool namesSetFile = r.err.rfind("vellumix: s.", 0) == 0 && r.err.find(files[0].first) != std::string::npos;
    EXPECT_TRUE(namesImage || namesSetFile) << sample.label << ": " << r.err;
    EXPECT_EQ(Names(), before) << sample.label;
  }
  // A damaged deflate block in the middle of a CSO.
  WriteFile(Path("bad.cso"), CsoDamagedAt(20));
  CliRun r = Vellumix({"--test", "bad.cso"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(Path("bad.iso")));
}

// An output that exists is replaced only with --force, and then only by a
// complete one.
TEST_F(CliOptionsTest, ExistingOutputsNeedForce) {
  const Bytes iso = Iso();
  WriteFile(Path("a.img"), iso);
  struct Case {
    std::vector<std::string> args;
    bool withCso;
    int status;
    std::string err;
    bool replaced;
  } cases[] = {
      {{"a.img"}, false, 1, "vellumix: a.img: Error: a.iso already exists; --force replaces it\n", false},
      {{"--cso", "a.img"}, true, 1, "vellumix: a.img: Error: a.iso already exists; --force replaces it\n", false},
      {{"-f", "a.img"}, false, 0, "", true},
      {{"--force", "--cso", "a.img"}, true, 0, "", true},
  };
  for (const Case& c : cases) {
    WriteFile(Path("a.iso"), kOld);
    if (c.withCso) WriteFile(Path("a.cso"), kOld);
    CliRun r = Vellumix(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(ReadFile(Path("a.iso")), c.replaced ? iso : kOld) << c.args[0];
    if (c.withCso) {
      EXPECT_EQ(ReadFile(Path("a.cso")) == kOld, !c.replaced) << c.args[0];
    }
    std::filesystem::remove(Path("a.cso"));
  }

  // A failure after --force leaves the old file exactly as it was.
  WriteFile(Path("a.iso"), kOld);
  CliRun r = Finish(Start({"--force", "a.img"}, Path(".out"), Path(".err"), 16384), Path(".out"), Path(".err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(Path("a.iso")), kOld);
  EXPECT_EQ(Names(), (std::set<std::string>{"a.img", "a.iso"}));
}

// Killed in the middle of replacing a file: the old file is intact, and the
// only debris is the temporary file, named so a user sees what it is.
TEST_F(CliOptionsTest, KilledWhileReplacingLeavesTheOldFile) {
  { std::ofstream f(Path("big.img")); }
  ASSERT_EQ(truncate(Path("big.img").c_str(), int64_t{64} << 30), 0);
  WriteFile(Path("big.iso"), kOld);
  pid_t pid = Start({"--force", "big.img"}, Path(".out"), Path(".err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGKILL);
  CliRun r = Finish(pid, Path(".out"), Path(".err"));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(ReadFile(Path("big.iso")), kOld);
  std::set<std::string> names = Names();
  names.erase("big.img");
  names.erase("big.iso");
  ASSERT_LE(names.size(), 1u);
  for (const std::string& name : names) EXPECT_EQ(name.rfind(".big.iso.vellumix-", 0), 0u) << name;
}

// The questions on a terminal: overwrite (default No), and what to do with
// a partial output.
TEST_F(CliOptionsTest, QuestionsOnATerminal) {
  const Bytes iso = Iso();
  WriteFile(Path("a.img"), iso);
  for (const char* answer : {"n", "", "y"}) {
    WriteFile(Path("a.iso"), kOld);
    CliRun r = RunOnTerminal({"a.img"}, {answer});
    const bool yes = std::string(answer) == "y";
    EXPECT_NE(r.out.find("vellumix: overwrite a.iso? [y/N] "), std::string::npos) << r.out;
    EXPECT_EQ(r.status, yes ? 0 : 1) << answer << ": " << r.out;
    EXPECT_EQ(ReadFile(Path("a.iso")), yes ? iso : kOld) << answer;
  }

  // A CSO whose second block is damaged: no question about the partial
  // output on a terminal either (a typed line could only keep a truncated
  // file): it is deleted and the program says so.
  WriteFile(Path("bad.cso"), CsoDamagedAt(30));
  std::filesystem::remove(Path("bad.iso"));
  CliRun r = RunOnTerminal({"bad.cso"}, {});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vellumix: bad.cso: partial output deleted (--keep-partial keeps it)"), std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(Path("bad.iso")));
}

TEST_F(CliOptionsTest, OutputNameAndFolder) {
  const Bytes iso = Iso();
  WriteFile(Path("a.img"), iso);
  WriteFile(Path("b.img"), iso);
  std::filesystem::create_directory(Path("out"));

  CliRun r = Vellumix({"--cso", "-o", "out/disc.iso", "a.img"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "vellumix: wrote out/disc.iso and out/disc.cso\n");
  EXPECT_EQ(ReadFile(Path("out/disc.iso")), iso);
  EXPECT_TRUE(Exists(Path("out/disc.cso")));

  r = Vellumix({"-C", "out", "a.img", "b.img"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("out/a.iso")), iso);
  EXPECT_EQ(ReadFile(Path("out/b.iso")), iso);
  EXPECT_FALSE(Exists(Path("a.iso")));

  // The same-file checks hold for a named output too.
  r = Vellumix({"-f", "-o", "a.img", "a.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vellumix: a.img: Error: object is in use\n");
  EXPECT_EQ(ReadFile(Path("a.img")), iso);
  EXPECT_EQ(ReadFile(Path("b.img")), iso);

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "x.iso", "a.img", "b.img"},
                                               {"-o", "x.iso", "-C", "out", "a.img"},
                                               {"-C", "missing", "a.img"},
                                               {"--test", "--cso", "a.img"},
                                               {"--json", "a.img"},
                                               {"--info", "--cso", "a.img"},
                                               {"--info", "--test", "a.img"},
                                               {"--format", "xyz", "a.img"}}) {
    r = Vellumix(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
  }
}

TEST_F(CliOptionsTest, KeepGoingConvertsTheRestAndSumsUp) {
  WriteFile(Path("a.img"), Iso());
  WriteFile(Path("b.xyz"), IsoWithDescriptor());
  WriteFile(Path("c.img"), Iso());
  CliRun r = Vellumix({"-k", "a.img", "b.xyz", "c.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vellumix: b.xyz: Error: unsupported diskimage format (it looks like an ISO image: try --format iso)\n"
            "vellumix: 2 of 3 images converted, 1 failed\n");
  EXPECT_TRUE(Exists(Path("a.iso")));
  EXPECT_TRUE(Exists(Path("c.iso")));

  r = Vellumix({"--keep-going", "-f", "a.img", "c.img"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "vellumix: 2 of 2 images converted, 0 failed\n");
}

// --format reads an image whatever its name; an image whose bytes say it
// is another format than its name is refused with a hint, never read as
// what it may not be.
TEST_F(CliOptionsTest, FormatAndHints) {
  const Bytes iso = Iso();
  const Bytes cso = BuildCso(CsoBlocksOf(iso, 2048)).bytes;
  WriteFile(Path("disc.dat"), cso);
  WriteFile(Path("noext"), cso);
  WriteFile(Path("wrong.iso"), cso);
  WriteFile(Path("cso.bin"), cso);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"disc.dat"},
       1,
       "vellumix: disc.dat: Error: unsupported diskimage format (it looks like a CSO image: try --format cso)\n"},
      {{"--cso", "wrong.iso"},
       1,
       "vellumix: wrong.iso: Error: unsupported diskimage format (it looks like a CSO image: try --format cso)\n"},
      {{"cso.bin"},
       1,
       "vellumix: cso.bin: Error: unsupported diskimage format (it looks like a CSO image: try --format cso)\n"},
      {{"--format", "cso", "disc.dat"}, 0, ""},
      {{"--format", "CSO", "noext"}, 0, ""},
  };
  for (const Case& c : cases) {
    CliRun r = Vellumix(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_EQ(ReadFile(Path("disc.iso")), iso);
  EXPECT_EQ(ReadFile(Path("noext.iso")), iso);
  EXPECT_EQ(ReadFile(Path("wrong.iso")), cso);
  EXPECT_FALSE(Exists(Path("wrong.cso")));
}

// A name with a newline stays on one line in every message; a C1 control
// (well-formed UTF-8 that a terminal may act on) and a byte that is no
// UTF-8 are shown in octal as the shell reads them back, while the bytes of
// a well-formed character such as "\xC3\xBC" stay as they are.
TEST_F(CliOptionsTest, ControlCharactersInNamesAreEscaped) {
  WriteFile(Path("two\nlines.xyz"), IsoWithDescriptor());
  WriteFile(Path("tab\there.img"), Iso());
  CliRun r = Vellumix({"-k", "two\nlines.xyz", "tab\there.img"});
  EXPECT_EQ(r.err,
            "vellumix: $'two\\nlines.xyz': Error: unsupported diskimage format (it looks like an ISO image: try "
            "--format iso)\nvellumix: 1 of 2 images converted, 1 failed\n");
  EXPECT_EQ(r.out, "vellumix: wrote $'tab\\there.iso'\n");

  const struct {
    const char* name;  // each an .img, written as the .iso of that name
    const char* shown;
  } cases[] = {
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},        // UTF-8 text, shown as it is
      {"caf\xE9", "$'caf\\351"},                           // Latin-1, no UTF-8
      {"\xC3\xBC\xC2\x9B[2J", "$'\xC3\xBC\\302\\233[2J"},  // U+009B, a terminal's escape
      {"cut\xE2\x82", "$'cut\\342\\202"},                  // a character cut short
      {"over\xC0\xAF", "$'over\\300\\257"},                // an overlong "/"
  };
  for (const auto& c : cases) {
    const std::string image = std::string(c.name) + ".img";
    WriteFile(Path(image), Iso());
    r = Vellumix({image});
    EXPECT_EQ(r.status, 0) << r.err;
    const bool quoted = c.shown[0] == '$';
    EXPECT_EQ(r.out, "vellumix: wrote " + std::string(c.shown) + ".iso" + (quoted ? "'" : "") + "\n");
    // The error line quotes the name the same way.
    r = Vellumix({image});
    EXPECT_EQ(r.err, "vellumix: " + std::string(c.shown) + ".img" + (quoted ? "'" : "") +
                         ": Error: " + std::string(c.shown) + ".iso" + (quoted ? "'" : "") +
                         " already exists; --force replaces it\n");
  }
}

// --info --json is well-formed UTF-8 whatever bytes the names hold: each
// byte of no UTF-8 character becomes U+FFFD, and the name's bytes are given
// beside it ("image_hex", "files_hex", a track's "file_hex"), only where a
// byte had to be replaced.
TEST_F(CliOptionsTest, JsonIsUtf8WhateverTheNamesHold) {
  // The reader the test parses with refuses what it must.
  EXPECT_THROW(ParseJson("\"caf\xE9\""), std::runtime_error);
  EXPECT_THROW(ParseJson("\"\xED\xA0\x80\""), std::runtime_error);
  EXPECT_EQ(ParseJson("\"\\u00fc\\ud83d\\ude00\"").text, "\xC3\xBC\xF0\x9F\x98\x80");

  Bytes bin;
  const Bytes iso = IsoWithDescriptor();
  for (uint32_t i = 0; i < 40; ++i)
    Append(bin, RawSector(i, 1, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
  WriteFile(Path("d\xE9j\xE0.bin"), bin);
  const std::string cue = "FILE \"d\xE9j\xE0.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n";
  WriteFile(Path("d\xE9j\xE0.cue"), Bytes(cue.begin(), cue.end()));
  WriteFile(Path("\xC3\xBC"
                 "ber\xC2\x85.img"),
            Iso());
  WriteFile(Path("bad\xFF.xyz"), Iso());
  CliRun r = Vellumix({"-l", "--json", "-k", "d\xE9j\xE0.cue",
                       "\xC3\xBC"
                       "ber\xC2\x85.img",
                       "bad\xFF.xyz"});
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<JsonValue> lines;
  size_t from = 0;
  for (size_t end; (end = r.out.find('\n', from)) != std::string::npos; from = end + 1) {
    JsonValue line;
    ASSERT_NO_THROW(line = ParseJson(r.out.substr(from, end - from))) << r.out.substr(from, end - from);
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;

  // Latin-1 names: replaced, with their bytes beside them.
  const std::string replaced = "d\xEF\xBF\xBDj\xEF\xBF\xBD";
  EXPECT_EQ(lines[0]["image"].text, replaced + ".cue");
  EXPECT_EQ(lines[0]["image_hex"].text, "64e96ae02e637565");
  ASSERT_EQ(lines[0]["files"].items.size(), 2u);
  EXPECT_EQ(lines[0]["files"].items[1].text, replaced + ".bin");
  ASSERT_EQ(lines[0]["files_hex"].items.size(), 2u);
  EXPECT_EQ(lines[0]["files_hex"].items[1].text, "64e96ae02e62696e");
  const JsonValue& track = lines[0]["tracks"].items.at(0);
  EXPECT_EQ(track["file"].text, replaced + ".bin");
  EXPECT_EQ(track["file_hex"].text, "64e96ae02e62696e");

  // UTF-8 text, a C1 control among it: kept (the control escaped), no hex.
  EXPECT_EQ(lines[1]["image"].text,
            "\xC3\xBC"
            "ber\xC2\x85.img");
  EXPECT_EQ(lines[1].members.count("image_hex"), 0u);
  EXPECT_EQ(lines[1].members.count("files_hex"), 0u);
  EXPECT_NE(r.out.find("\\u0085"), std::string::npos) << r.out;

  // An image that cannot be read: its error object says the same.
  EXPECT_EQ(lines[2]["image"].text, "bad\xEF\xBF\xBD.xyz");
  EXPECT_EQ(lines[2]["image_hex"].text, "626164ff2e78797a");
  EXPECT_EQ(lines[2]["error"].text, "Error: unsupported diskimage format");
}

// --info reads headers and tables only and writes nothing; --json gives the
// same facts as one object per image, which parse back.
TEST_F(CliOptionsTest, InfoTellsWhatEachImageHolds) {
  for (const Sample& sample : kSamples) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    auto files = sample.files();
    // A DAA header's ISO size (at 40), which our encoder leaves as noise
    // since conversions do not read it, is what --info reports.
    if (std::string(sample.label) == "daa")
      for (int i = 0; i < 8; ++i) files[0].second[40 + i] = static_cast<uint8_t>(uint64_t{81920} >> (8 * i));
    for (const auto& [name, data] : files) WriteFile(Path(name), data);
    const std::set<std::string> before = Names();
    CliRun r = Vellumix({"--info", "--json", files[0].first});
    EXPECT_EQ(r.status, 0) << sample.label << ": " << r.err;
    EXPECT_EQ(Names(), before) << sample.label;
    JsonValue facts;
    ASSERT_NO_THROW(facts = ParseJson(r.out)) << sample.label << ": " << r.out;
    EXPECT_EQ(facts["image"].text, files[0].first);
    EXPECT_EQ(facts["format"].text, sample.label);
    EXPECT_EQ(facts["iso_size"].number, 81920) << sample.label;
    ASSERT_EQ(facts["files"].items.size(), files.size()) << sample.label;
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(facts["files"].items[i].text, files[i].first) << sample.label;
  }

  // A cue sheet: its tracks, the chosen one, and the text form.
  Bytes bin;
  const Bytes iso = IsoWithDescriptor();
  for (uint32_t i = 0; i < 40; ++i)
    Append(bin, RawSector(i, 1, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
  Append(bin, Bytes(10 * 2352, 0x33));
  WriteFile(Path("t.bin"), bin);
  const std::string cue =
      "FILE \"t.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    INDEX 01 00:00:40\n";
  WriteFile(Path("t.cue"), Bytes(cue.begin(), cue.end()));
  CliRun r = Vellumix({"-l", "--json", "t.cue"});
  ASSERT_EQ(r.status, 0) << r.err;
  JsonValue facts = ParseJson(r.out);
  EXPECT_EQ(facts["iso_size"].number, 81920);
  ASSERT_EQ(facts["tracks"].items.size(), 2u);
  EXPECT_TRUE(facts["tracks"].items[0]["chosen"].boolean);
  EXPECT_FALSE(facts["tracks"].items[0]["audio"].boolean);
  EXPECT_TRUE(facts["tracks"].items[1]["audio"].boolean);
  EXPECT_EQ(facts["tracks"].items[1]["offset"].number, 40 * 2352);
  EXPECT_EQ(facts["tracks"].items[1]["offset_in_data"].kind, JsonValue::Bool);
  EXPECT_FALSE(facts["tracks"].items[1]["offset_in_data"].boolean);  // a byte of t.bin itself
  EXPECT_EQ(facts["tracks"].items[1]["sectors"].number, 10);

  r = Vellumix({"-l", "t.cue"});
  EXPECT_EQ(r.out,
            "t.cue: CUE image\n"
            "  ISO: 81920 bytes (81.9 kB)\n"
            "  compression: none\n"
            "  stored: 117703 bytes (117.7 kB) in 2 files, 143.7% of the ISO\n"
            "  sectors: 40 of 2352 bytes from byte 0, user data at 16\n"
            "  tracks:\n"
            "    session 1 track 1: data, 40 sectors of 2352 bytes at byte 0 of t.bin, user data at 16 (the ISO)\n"
            "    session 1 track 2: audio, 10 sectors of 2352 bytes at byte 94080 of t.bin\n"
            "  files: t.cue t.bin\n");

  // An image that cannot be read: the error line, and with --json an
  // object that says so, so every image named has its line.
  WriteFile(Path("x.xyz"), Iso());
  r = Vellumix({"-l", "--json", "x.xyz", "t.cue"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vellumix: x.xyz: Error: unsupported diskimage format\n");
  const size_t newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  JsonValue error = ParseJson(r.out.substr(0, newline));
  EXPECT_EQ(error["error"].text, "Error: unsupported diskimage format");
  EXPECT_EQ(ParseJson(r.out.substr(newline + 1, r.out.size() - newline - 2))["format"].text, "cue");

  // A CHD holds its tracks in its decoded hunks: their offsets count there,
  // not in the file.
  ChdFixture chd;
  chd.codecs = {"cdzl"};
  chd.hunkBytes = 4 * 2448;
  chd.unitBytes = 2448;
  for (uint32_t i = 0; i < 40; ++i)
    Append(chd.data, ChdMode1Frame(i, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
  chd.meta.push_back(ChdTrackEntry(1, "MODE1_RAW", 40));
  WriteFile(Path("t.chd"), WriteChd(chd));
  r = Vellumix({"-l", "t.chd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(
                "    session 1 track 1: data, 40 sectors of 2448 bytes at byte 0 of the data in t.chd, user data "
                "at 16 (the ISO)\n"),
            std::string::npos)
      << r.out;
  r = Vellumix({"-l", "--json", "t.chd"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ParseJson(r.out)["tracks"].items.at(0)["offset_in_data"].boolean);
}

}  // namespace
