// The command line as a gzip, xz or zstd user types it: the short flags,
// the ISO on standard output, the progress line on a terminal of any
// width, and what --info says of an image's compression and of a set with
// a file missing.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/dos.h"
#include "support/archive_encoders.h"
#include "support/cli_run.h"
#include "support/cso_encoder.h"
#include "support/daa110_writer.h"
#include "support/help_flags.h"
#include "support/json_lite.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

class CliFlagsTest : public ScratchTest {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args, const std::string& out = "") {
    const std::string outPath = out.empty() ? Path(".out") : out;
    return Finish(Start(args, outPath, Path(".err")), outPath, Path(".err"));
  }
  void Clear() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string()[0] != '.') std::filesystem::remove_all(entry.path());
  }
};

Bytes Iso() { return MixedIso(40, 3); }

Bytes RawBin(const Bytes& iso) {
  Bytes bin;
  for (uint32_t i = 0; i < iso.size() / 2048; ++i)
    Append(bin, RawSector(i, 1, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
  return bin;
}

Bytes Udif(uint32_t type, const Bytes& iso) {
  UdifWriter w;
  w.Add(type, iso);
  w.EndTable();
  return w.Image();
}

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each short spelling does what its long form does: the same exit status,
// the same standard output, and the same bytes in the file it writes.
TEST_F(CliFlagsTest, ShortFlagsDoWhatTheirLongFormsDo) {
  struct Case {
    std::vector<std::string> spelled, longForm;
    const char* written;  // the file whose bytes are compared, or null
  };
  const Case cases[] = {
      {{"-9", "--cso", "a.bin"}, {"--level", "9", "--cso", "a.bin"}, "a.cso"},
      {{"-1", "--cso", "a.bin"}, {"--level=1", "--cso", "a.bin"}, "a.cso"},
      {{"-0", "--cso", "a.bin"}, {"--level", "0", "--cso", "a.bin"}, "a.cso"},
      {{"-T4", "--cso", "a.bin"}, {"--threads", "4", "--cso", "a.bin"}, "a.cso"},
      {{"-T", "4", "--cso", "a.bin"}, {"--threads=4", "--cso", "a.bin"}, "a.cso"},
      {{"-T0", "a.bin"}, {"--threads", "0", "a.bin"}, "a.iso"},
      {{"-c", "a.bin"}, {"--stdout", "a.bin"}, nullptr},
      {{"-o", "-", "a.bin"}, {"--stdout", "a.bin"}, nullptr},
      {{"-o", "/dev/stdout", "a.bin"}, {"--stdout", "a.bin"}, nullptr},
      {{"-V"}, {"--version"}, nullptr},
      {{"-q", "-t", "a.bin"}, {"--quiet", "--test", "a.bin"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& arg : c.spelled) label += arg + " ";
    SCOPED_TRACE(label);
    Clear();
    WriteFile(Path("a.bin"), RawBin(Iso()));
    const CliRun spelled = Vellumix(c.spelled);
    const Bytes spelledFile = c.written != nullptr ? ReadFile(Path(c.written)) : Bytes();
    Clear();
    WriteFile(Path("a.bin"), RawBin(Iso()));
    const CliRun longForm = Vellumix(c.longForm);
    EXPECT_EQ(longForm.status, 0) << longForm.err;
    EXPECT_EQ(spelled.status, longForm.status) << spelled.err;
    EXPECT_EQ(spelled.out, longForm.out);
    if (c.written != nullptr) {
      EXPECT_FALSE(spelledFile.empty());
      EXPECT_EQ(spelledFile, ReadFile(Path(c.written)));
    }
  }
  // The levels are levels, not names of images, and -q silences --test's
  // line; -v says a line per image with its format and sizes.
  Clear();
  WriteFile(Path("a.bin"), RawBin(Iso()));
  EXPECT_EQ(Vellumix({"-q", "-t", "a.bin"}).out, "");
  CliRun r = Vellumix({"-v", "-9", "--cso", "a.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(^vellumix: a\.bin: BIN image, 94\.1 kB -> a\.iso 81\.9 kB -> )"
                                                  R"(a\.cso [0-9.]+ kB \([0-9.]+%\), [0-9]+\.[0-9] s\n$)")))
      << r.err;
  EXPECT_EQ(Vellumix({"--verbose", "-f", "a.bin"}).err.find("vellumix: a.bin: BIN image, 94.1 kB -> a.iso 81.9 kB"),
            0u);
}

// Usage errors are "vellumix: " lines with status 2; the refusals that
// concern the image or the output are status 1, each with its line.
TEST_F(CliFlagsTest, UsageErrorsAndRefusalsSayWhatIsWrong) {
  WriteFile(Path("a.bin"), RawBin(Iso()));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;  // the first line of standard error
  };
  const Case cases[] = {
      {{"--bogus", "a.bin"}, 2, "vellumix: The following argument was not expected: --bogus"},
      {{}, 2, "vellumix: no IMAGE named"},
      {{"-9", "a.bin"}, 2, "vellumix: --level needs --cso or --zso"},
      {{"--cso", "-14", "a.bin"}, 2, nullptr},
      {{"-c", "a.bin", "a.bin"}, 2, "vellumix: --stdout writes the ISO of one image"},
      {{"-c", "-t", "a.bin"}, 2, "vellumix: --stdout writes the ISO, so it takes no --test or --info"},
      {{"-"}, 1, "vellumix: -: images are read with random access: name a file"},
      {{"-c", "--cso", "a.bin"},
       1,
       "vellumix: a CSO cannot be written to standard output: its index is written last; name a file with -o"},
      {{"-o", "-", "--zso", "a.bin"},
       1,
       "vellumix: a ZSO cannot be written to standard output: its index is written last; name a file with -o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const CliRun r = Vellumix(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vellumix: ", 0), 0u) << r.err;
    if (c.line != nullptr) EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.line);
  }
  EXPECT_FALSE(Exists(Path("a.iso")));
  EXPECT_FALSE(Exists(Path("a.cso")));

  // An ISO is not written to a terminal.
  const CliRun r = RunOnTerminal({"-c", Path("a.bin")}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("vellumix: the ISO is not written to a terminal"), std::string::npos) << r.out;
}

// -c writes the very bytes the file output holds, for a sector image, a CSO,
// a DMG and an ISO (copied as it is), to a file and through a pipe, which
// has no positions to write at.
TEST_F(CliFlagsTest, StandardOutputHoldsTheBytesOfTheFileOutput) {
  const Bytes iso = Iso();
  const std::pair<const char*, Bytes> images[] = {
      {"s.bin", RawBin(iso)},
      {"s.cso", BuildCso(CsoBlocksOf(iso, 2048)).bytes},
      {"s.dmg", Udif(kUdifZlib, iso)},
      {"s.iso", iso},
  };
  for (const auto& [name, data] : images) {
    SCOPED_TRACE(name);
    Clear();
    WriteFile(Path(name), data);
    CliRun r = Vellumix({"-c", name}, Path("stdout.iso"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(Path("stdout.iso")), iso);
    // Nothing beside the image: no ISO of its own, no temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string file = entry.path().filename().string();
      EXPECT_TRUE(file == name || file == "stdout.iso" || file == ".err" || file == ".out") << file;
    }
    int status = -1;
    const std::string piped =
        CaptureOutput("cd " + Quoted(dir_) + " && " + Quoted(Binary()) + " -c " + name + " 2>/dev/null | cat", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Bytes(piped.begin(), piped.end()), iso);
    if (std::string(name) == "s.iso") continue;
    r = Vellumix({name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(Path(std::filesystem::path(name).stem().string() + ".iso")), iso);
  }
}

// A standard output that takes no bytes (a full disk) fails the image, says
// where, and says the ISO that went out is incomplete.
TEST_F(CliFlagsTest, FailedWriteToStandardOutputIsSaid) {
  WriteFile(Path("a.bin"), RawBin(Iso()));
  // (The output is not read back: /dev/full reads as endless zeros.)
  const CliRun r = Finish(Start({"-c", "a.bin"}, "/dev/full", Path(".err")), Path(".none"), Path(".err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vellumix: standard output: No space left on device"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(Path("a.iso")));
  EXPECT_EQ(r.err.find("incomplete"), std::string::npos) << r.err;  // nothing went out

  // Standard output appended to the image itself is refused, and the image
  // keeps its bytes.
  WriteFile(Path("a.iso"), Iso());
  const std::string appended =
      CaptureOutput("cd " + Quoted(dir_) + " && " + Quoted(Binary()) + " -c a.iso 2>&1 >>a.iso; echo \" $?\"");
  EXPECT_EQ(appended, "vellumix: a.iso: standard output is this file, which would be read as it grows\n 1\n");
  EXPECT_EQ(ReadFile(Path("a.iso")), Iso());

  // A CSO whose block 30 of 40 does not inflate: the blocks before it went
  // out, and the line says the ISO there is incomplete.
  std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(Iso(), 2048);
  blocks[30] = {Bytes{0x07, 0x00, 0x00, 0x00}, CsoFixtureBlock::Raw};
  WriteFile(Path("d.cso"), BuildCso(blocks).bytes);
  const CliRun damaged = Vellumix({"-c", "-T1", "d.cso"}, Path("d-out.iso"));
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("vellumix: d.cso: the ISO on standard output is incomplete\n"), std::string::npos)
      << damaged.err;
  const Bytes out = ReadFile(Path("d-out.iso"));
  const Bytes iso = Iso();
  ASSERT_LT(out.size(), iso.size());
  EXPECT_EQ(out, Bytes(iso.begin(), iso.begin() + static_cast<std::ptrdiff_t>(out.size())));
}

// The handle of standard output sends its bytes in order: a gap goes out as
// the zeros a file reads there, a larger size as zeros, and a write behind
// the bytes sent is refused, which no pipe could take back.
TEST(StandardOutputHandle, WritesInOrderThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    FileHandle* out = OpenStandardOutput();
    int failed = out == nullptr ? 1 : 0;
    if (OpenStandardOutput() != nullptr) failed |= 2;  // one at a time
    if (out != nullptr) {
      if (Write(out, "ab", 2) != 2) failed |= 4;
      if (!ChangeFilePosition(out, 10, OFFSET_BEGINNING) || Write(out, "c", 1) != 1) failed |= 8;
      if (!SetFileSize(out, 16) || GetFileSize(out) != 16) failed |= 16;
      if (!ChangeFilePosition(out, 16, OFFSET_BEGINNING) || Write(out, "d", 1) != 1 || !Flush(out)) failed |= 32;
      ChangeFilePosition(out, 4, OFFSET_BEGINNING);
      if (Write(out, "x", 1) == 1 && Flush(out))
        failed |= 64;
      else if (IoErr() != ERROR_SEEK_ERROR)
        failed |= 128;
      Close(out);
    }
    _exit(failed);
  }
  close(fds[1]);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, std::string("ab") + std::string(8, '\0') + "c" + std::string(5, '\0') + "d");
}

// The frames of the progress line in what a terminal showed (its "\033[K"
// taken out): the pieces between carriage returns before the first line
// end, but for the program's own lines.
std::vector<std::string> ProgressFrames(const std::string& text) {
  std::vector<std::string> frames;
  std::string piece;
  for (char c : text.substr(0, text.find('\n'))) {
    if (c != '\r') {
      piece += c;
      continue;
    }
    if (!piece.empty() && piece.rfind("vellumix:", 0) != 0) frames.push_back(piece);
    piece.clear();
  }
  return frames;
}

// The columns a terminal gives text: two for each character of three bytes
// in UTF-8 (the names below use only wide ones), one for each other.
size_t TerminalColumnsOf(const std::string& text) {
  size_t columns = 0;
  for (unsigned char c : text) columns += (c & 0xC0) == 0x80 ? 0 : (c & 0xF0) == 0xE0 ? 2 : 1;
  return columns;
}

// The progress line, on terminals of 40 and 120 columns: every frame fits
// in one line short of the width, it is redrawn in place, it names the
// pass, the name is shortened to fit, no rate comes from an instant, and
// the closing line holds the sizes.
TEST_F(CliFlagsTest, ProgressRedrawsOneLineAtAnyWidth) {
  const std::string name = "a-long-name-of-a-disc-image-that-fills-a-narrow-terminal.bin";
  WriteFile(Path(name), RawBin(MixedIso(500, 4)));
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  for (unsigned short columns : {40, 120}) {
    SCOPED_TRACE(columns);
    const CliRun r = RunOnTerminal({"-f", "--cso", name}, {}, false, nullptr, columns);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string text = std::regex_replace(r.out, std::regex("\x1b\\[K"), "");
    const std::vector<std::string> frames = ProgressFrames(text);
    ASSERT_GE(frames.size(), 2u) << text;
    bool firstPass = false, secondPass = false;
    for (const std::string& frame : frames) {
      EXPECT_LE(frame.size(), columns - 1u) << frame;
      EXPECT_NE(frame.find('%'), std::string::npos) << frame;
      if (columns == 120) {
        EXPECT_EQ(frame.rfind(name, 0), 0u) << frame;  // the whole name fits
        firstPass |= frame.find("pass 1 of 2, reading") != std::string::npos;
        secondPass |= frame.find("pass 2 of 2, compressing") != std::string::npos;
      } else {
        EXPECT_EQ(frame.rfind("...", 0), 0u) << frame;  // the name's end, shortened
      }
      // A rate, where there is one, is a sane one.
      std::smatch rate;
      if (std::regex_search(frame, rate, std::regex(R"(([0-9.]+) ([kMGT]?)B/s)"))) EXPECT_TRUE(rate[2] != "T") << frame;
    }
    if (columns == 120) EXPECT_TRUE(firstPass && secondPass) << text;
    const std::regex closing("vellumix: " + std::regex_replace(name, std::regex("\\."), "\\.") +
                             R"(: BIN image, 1\.2 MB -> [^ ]+\.iso 1\.0 MB -> [^ ]+\.cso [0-9.]+ [kM]B \([0-9.]+%\), )"
                             R"([0-9]+\.[0-9] s\r\n)");
    EXPECT_TRUE(std::regex_search(text, closing)) << text;
  }
  std::filesystem::current_path(here);
}

// A name in a script whose characters take two columns each is shortened
// by the columns it takes, not by its characters: the line still fits.
TEST_F(CliFlagsTest, ProgressCountsWideCharactersTwice) {
  std::string name;
  for (int i = 0; i < 20; ++i) name += "\xE6\xBC\xA2";  // U+6F22, wide
  name += ".bin";
  WriteFile(Path(name), RawBin(MixedIso(100, 4)));
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
  for (unsigned short columns : {24, 40}) {
    SCOPED_TRACE(columns);
    const CliRun r = RunOnTerminal({"-f", name}, {}, false, nullptr, columns);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> frames = ProgressFrames(std::regex_replace(r.out, std::regex("\x1b\\[K"), ""));
    EXPECT_GE(frames.size(), 2u) << r.out;
    for (const std::string& frame : frames) {
      EXPECT_LE(TerminalColumnsOf(frame), columns - 1u) << frame;
      EXPECT_EQ(frame.rfind("...", 0), 0u) << frame;
    }
  }
  std::filesystem::current_path(here);
}

// --info names a DMG's chunk kinds (a UDZO image holds zlib chunks, an
// ULFO one LZFSE chunks), its counts in the singular for one, and the
// bytes stored with their share of the ISO.
TEST_F(CliFlagsTest, InfoSaysTheCompressionAndTheStoredSize) {
  const Bytes iso = Iso();
  struct Case {
    const char* name;
    Bytes data;
    const char* compression;
  };
  const Case cases[] = {
      {"udzo.dmg", Udif(kUdifZlib, iso), "zlib"},
      {"ulfo.dmg", Udif(kUdifLzfse, iso), "lzfse"},
      {"udbz.dmg", Udif(kUdifBzip2, iso), "bzip2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(c.name), c.data);
    const CliRun r = Vellumix({"--info", "--json", c.name});
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue facts = ParseJson(r.out);
    EXPECT_EQ(facts["compression"].text, c.compression);
    EXPECT_EQ(facts["stored_size"].number, static_cast<double>(c.data.size()));
    EXPECT_NEAR(facts["ratio"].number, static_cast<double>(c.data.size()) / static_cast<double>(iso.size()), 1e-4);
    const CliRun text = Vellumix({"-l", c.name});
    EXPECT_NE(text.out.find(std::string("  compression: ") + c.compression + "\n"), std::string::npos) << text.out;
  }

  // A CSO of one block says "1 block"; one of two, "2 blocks".
  for (uint32_t blocks : {1u, 2u}) {
    WriteFile(Path("one.cso"), BuildCso(CsoBlocksOf(Bytes(iso.begin(), iso.begin() + blocks * 2048), 2048)).bytes);
    const CliRun r = Vellumix({"-l", "one.cso"});
    EXPECT_NE(r.out.find(", " + std::to_string(blocks) +
                         (blocks == 1 ? " block of 2048 bytes\n" : " blocks of 2048 bytes\n")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  stored: "), std::string::npos) << r.out;
  }
}

// A split set whose second volume is missing (a DAA of version 0x100, one
// of 0x110, a GBI) fails --info and -l as the conversion fails, naming the
// volume, instead of listing the one file; with every volume there, it
// lists them all.
TEST_F(CliFlagsTest, InfoOfASetWithAVolumeMissingFails) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, Bytes>> files;  // the first file, then the volumes
    const char* missing;                               // the line names it
  };
  std::vector<Case> cases;
  {
    const std::vector<Bytes> parts = DaaInTwoVolumes();
    cases.push_back({"daa 0x100", {{"disc.daa", parts[0]}, {"disc.d00", parts[1]}}, "disc.d00"});
  }
  for (const bool gbi : {false, true}) {
    Daa110Options o;
    o.gbi = gbi;
    o.codings = {Daa110Coding::Deflate};
    o.volumeData = 20000;
    const Daa110Written written = WriteDaa110(MixedIso(40, 2), o);
    const std::string stem = gbi ? "disc.gbi" : "disc.daa";
    Case c{gbi ? "gbi" : "daa 0x110", {{stem, written.files[0]}}, gbi ? "disc.g00" : "disc.d00"};
    for (size_t k = 1; k < written.files.size(); ++k)
      c.files.push_back(
          {stem.substr(0, stem.size() - 2) + (k - 1 < 10 ? "0" : "") + std::to_string(k - 1), written.files[k]});
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Clear();
    ASSERT_GE(c.files.size(), 2u);
    for (const auto& [name, data] : c.files) WriteFile(Path(name), data);
    CliRun r = Vellumix({"--info", "--json", c.files[0].first});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ParseJson(r.out)["files"].items.size(), c.files.size()) << r.out;

    std::filesystem::remove(Path(c.files[1].first));
    ASSERT_EQ(Vellumix({c.files[0].first}).status, 1);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", c.files[0].first}, {"--info", "--json", c.files[0].first}}) {
      SCOPED_TRACE(args[0]);
      r = Vellumix(args);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err.rfind(std::string("vellumix: ") + c.missing + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("No such file or directory (volume 2 of "), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("\"files\""), std::string::npos) << r.out;
    }
  }
}

// --help is written for people: grouped, and without the option library's
// generated notation; its formats are the table's.
TEST_F(CliFlagsTest, HelpIsGroupedAndListsTheFormats) {
  const CliRun r = Vellumix({"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: vellumix [OPTION]... IMAGE...\n", 0), 0u) << r.out;
  for (const char* group : {"\n Operation:\n", "\n Output:\n", "\n Compression:\n", "\n Other:\n"})
    EXPECT_NE(r.out.find(group), std::string::npos) << group;
  for (const char* generated : {"Excludes", "INT:", "TEXT:", "REQUIRED", "Needs:", "[0 - "})
    EXPECT_EQ(r.out.find(generated), std::string::npos) << generated;
  for (const char* flag : {"-0", "-9", "-T", "--threads", "-c", "--stdout", "-v", "--verbose", "-V", "--version"})
    EXPECT_TRUE(FlagsOfHelp(r.out).count(flag)) << flag;
  for (const char* extension : {" chd", " dmg", " zso", " daa"})
    EXPECT_NE(r.out.find(extension), std::string::npos) << extension;
  for (std::istringstream lines(r.out); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    EXPECT_LE(line.size(), 79u) << line;
  }
}

}  // namespace
