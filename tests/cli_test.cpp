// The vellumix command line, run as a program: flags, exit codes, messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/cli_run.h"
#include "support/support.h"

namespace {

class CliTest : public ScratchTest {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args) {
    return Finish(Start(args, Path(".out"), Path(".err")), Path(".out"), Path(".err"));
  }
};

Bytes Image(uint32_t sectors) {
  Bytes b;
  for (uint32_t i = 0; i < sectors; ++i) Append(b, RawSector(i, 1, SectorPayload(i)));
  return b;
}

Bytes Payloads(uint32_t sectors) {
  Bytes b;
  for (uint32_t i = 0; i < sectors; ++i) Append(b, SectorPayload(i));
  return b;
}

TEST_F(CliTest, VersionHelpAndUsageErrors) {
  CliRun r = Vellumix({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Vellumix 1.11\n");
  r = Vellumix({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--cso"), std::string::npos);

  WriteFile(Path("a.bin"), Image(2));
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--level", "5", "a.bin"},
                                               {"--cso", "--level", "14", "a.bin"},
                                               {"--cso", "--level", "13", "--smallest", "a.bin"},
                                               {"--yes", "--no", "a.bin"},
                                               {"--bogus", "a.bin"}}) {
    r = Vellumix(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_FALSE(Exists(Path("a.iso")));
}

TEST_F(CliTest, ConvertsAndNamesWhatItWrote) {
  WriteFile(Path("game.bin"), Image(40));
  CliRun r = Vellumix({"game.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vellumix: wrote game.iso\n");
  EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
  EXPECT_EQ(ReadFile(Path("game.iso")), Payloads(40));

  r = Vellumix({"--force", "--cso", "--level", "9", "game.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vellumix: wrote game.iso and game.cso\n");
  Bytes cso = ReadFile(Path("game.cso"));
  ASSERT_GT(cso.size(), 24u);
  EXPECT_EQ(cso[0], 'C');

  r = Vellumix({"-f", "--cso", "game.iso"});  // an ISO compressed directly
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "vellumix: wrote game.cso\n");
  r = Vellumix({"-q", "game.iso"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(CliTest, ErrorLinesAndExitStatus) {
  WriteFile(Path("a.img"), Payloads(3));
  WriteFile(Path("b.xyz"), Payloads(3));
  WriteFile(Path("c.img"), Payloads(3));
  CliRun r = Vellumix({"a.img", "b.xyz", "c.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vellumix: b.xyz: Error: unsupported diskimage format\n");
  EXPECT_TRUE(Exists(Path("a.iso")));
  EXPECT_FALSE(Exists(Path("c.iso")));  // stops at the first failure

  r = Vellumix({"missing.bin"});
  EXPECT_EQ(r.status, 1);
  // The system's own words, for the file they concern.
  EXPECT_EQ(r.err, "vellumix: missing.bin: No such file or directory\n");
}

TEST_F(CliTest, FailedWriteAndThePartialOutput) {
  WriteFile(Path("d.img"), Payloads(10));
  // The write fails on the output, which the line names.
  const std::string error = "vellumix: d.iso: File too large\n";
  struct Case {
    std::vector<std::string> flags;
    bool kept;
    std::string err;
  } cases[] = {
      // With no terminal to ask on, the partial output goes, and the
      // program says so.
      {{}, false, error + "vellumix: d.img: partial output deleted (--keep-partial keeps it)\n"},
      {{"--yes"}, false, error},
      // Kept, never under the final name.
      {{"--keep-partial"}, true, error + "vellumix: d.img: partial output kept as d.iso.partial\n"},
      {{"--no"}, true, error + "vellumix: d.img: partial output kept as d.iso.partial\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back("d.img");
    CliRun r = Finish(Start(args, Path(".out"), Path(".err"), 8192), Path(".out"), Path(".err"));
    const std::string label = c.flags.empty() ? "(none)" : c.flags[0];
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_FALSE(Exists(Path("d.iso"))) << label;
    EXPECT_EQ(Exists(Path("d.iso.partial")), c.kept) << label;
    EXPECT_EQ(ReadFile(Path("d.img")), Payloads(10));
    std::filesystem::remove(Path("d.iso.partial"));
  }
}

// A FIFO under the output's name is refused with --force or without it (no
// answer to an overwrite question could let it be replaced): the program
// says why, fails, and leaves the FIFO and the image as they were.
TEST_F(CliTest, OutputNameHeldByAFifoIsRefused) {
  WriteFile(Path("game.bin"), Image(4));
  ASSERT_EQ(mkfifo(Path("held.iso").c_str(), 0600), 0);
  CliRun r = Vellumix({"-f", "-o", "held.iso", "game.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vellumix: game.bin: Error: the output name is not a plain file\n");
  r = Vellumix({"-o", "held.iso", "game.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vellumix: game.bin: Error: the output name is not a plain file\n");
  struct stat st {};
  ASSERT_EQ(lstat(Path("held.iso").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(ReadFile(Path("game.bin")), Image(4));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".err", ".out", "game.bin", "held.iso"}));
}

// Runs on one input at the same time each write a file of their own: both
// succeed and the output is whole, whichever rename comes last.
TEST_F(CliTest, ConcurrentRunsOnOneInputNeverShareAFile) {
  WriteFile(Path("same.bin"), Image(3000));
  for (int round = 0; round < 3; ++round) {
    pid_t a = Start({"-q", "-f", "--cso", "same.bin"}, Path(".outa"), Path(".erra"));
    pid_t b = Start({"-q", "-f", "--cso", "same.bin"}, Path(".outb"), Path(".errb"));
    CliRun ra = Finish(a, Path(".outa"), Path(".erra"));
    CliRun rb = Finish(b, Path(".outb"), Path(".errb"));
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(ReadFile(Path("same.iso")), Payloads(3000));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name.rfind(".out", 0) != 0 && name.rfind(".err", 0) != 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"same.bin", "same.cso", "same.iso"}));
  }
  // The CSO that was left reads back as the image.
  std::filesystem::copy_file(Path("same.cso"), Path("check.cso"));
  CliRun r = Vellumix({"-q", "check.cso"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(Path("check.iso")), Payloads(3000));
}

// A large sparse image: far too much to finish before a signal arrives, and
// cheap to read.
void MakeBigImage(const std::string& path) {
  { std::ofstream f(path); }
  ASSERT_EQ(truncate(path.c_str(), int64_t{64} << 30), 0);
}

TEST_F(CliTest, InterruptStopsTheJobAndTheProgram) {
  MakeBigImage(Path("big.img"));
  WriteFile(Path("next.img"), Payloads(2));
  pid_t pid = Start({"--yes", "big.img", "next.img"}, Path(".out"), Path(".err"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGINT);
  CliRun r = Finish(pid, Path(".out"), Path(".err"));
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "");  // a stop brings no error line
  EXPECT_FALSE(Exists(Path("next.iso")));
  EXPECT_FALSE(Exists(Path("big.iso")));
}

// Ended by the system, the program takes its partial output away without
// asking, even when told to keep it, and leaves an existing output as it was.
TEST_F(CliTest, TermAndHangupRemoveThePartialOutput) {
  MakeBigImage(Path("big.img"));
  for (int signo : {SIGTERM, SIGHUP}) {
    WriteFile(Path("big.iso"), Payloads(1));
    pid_t pid = Start({"--force", "--no", "big.img"}, Path(".out"), Path(".err"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, signo);
    CliRun r = Finish(pid, Path(".out"), Path(".err"));
    EXPECT_EQ(r.status, 128 + signo);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(Path("big.iso")), Payloads(1));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".err", ".out", "big.img", "big.iso"})) << signo;
  }
}

// A stop that lands right after an output took its final name (through the
// program's test hook, raised at that rename) finds the job done: a job
// whose outputs all have their names succeeded and says so, and the stop
// only keeps the images after it from being started. Stopped between the
// ISO and the CSO, the ISO is complete and the run says so beside its stop.
TEST_F(CliTest, StopAfterTheOutputTookItsNameKeepsTheJobDone) {
  const Bytes oldIso(2048, 0x0D), oldCso = {'o', 'l', 'd'};
  struct Case {
    const char* label;
    int signo;
    int rename;  // the stop comes right after this rename of the run
    std::vector<std::string> args;
    int status;
    std::string out, err;
    bool isoNew, csoNew, bIso;
  } cases[] = {
      {"ISO, stopped after its rename",
       SIGTERM,
       1,
       {"-f", "a.img"},
       0,
       "vellumix: wrote a.iso\n",
       "",
       true,
       false,
       false},
      {"batch, stopped after the first image's rename",
       SIGHUP,
       1,
       {"-f", "a.img", "b.img"},
       129,
       "vellumix: wrote a.iso\n",
       "",
       true,
       false,
       false},
      {"batch, stopped after the last image's rename",
       SIGTERM,
       2,
       {"-f", "-k", "b.img", "a.img"},
       0,
       "vellumix: wrote b.iso\nvellumix: wrote a.iso\n",
       "vellumix: 2 of 2 images converted, 0 failed\n",
       true,
       false,
       true},
      {"ISO and CSO, stopped after the ISO's rename",
       SIGINT,
       1,
       {"-f", "--cso", "a.img"},
       130,
       "vellumix: wrote a.iso\n",
       "vellumix: a.img: a.iso is complete, a.cso is not\n",
       true,
       false,
       false},
      {"ISO and CSO, quiet, stopped after the ISO's rename",
       SIGTERM,
       1,
       {"-q", "-f", "--cso", "a.img"},
       143,
       "",
       "vellumix: a.img: a.iso is complete, a.cso is not\n",
       true,
       false,
       false},
      {"ISO and CSO, stopped after the CSO's rename",
       SIGTERM,
       2,
       {"-f", "--cso", "a.img"},
       0,
       "vellumix: wrote a.iso and a.cso\n",
       "",
       true,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    WriteFile(Path("a.img"), Image(40));
    WriteFile(Path("b.img"), Image(8));
    WriteFile(Path("a.iso"), oldIso);
    WriteFile(Path("a.cso"), oldCso);
    const std::string hook = std::to_string(c.signo) + ":" + std::to_string(c.rename);
    setenv("VELLUMIX_TEST_RAISE_AFTER_RENAME", hook.c_str(), 1);
    CliRun r = Vellumix(c.args);
    unsetenv("VELLUMIX_TEST_RAISE_AFTER_RENAME");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadFile(Path("a.iso")), c.isoNew ? Payloads(40) : oldIso);
    const Bytes cso = ReadFile(Path("a.cso"));
    if (c.csoNew) {
      ASSERT_GT(cso.size(), 24u);
      EXPECT_EQ(std::string(cso.begin(), cso.begin() + 4), "CISO");
    } else {
      EXPECT_EQ(cso, oldCso);
    }
    EXPECT_EQ(Exists(Path("b.iso")), c.bIso);
    if (c.bIso) {
      EXPECT_EQ(ReadFile(Path("b.iso")), Payloads(8));
    }
    // No temporary file or partial output is left behind.
    size_t names = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename();
      if (name != ".out" && name != ".err") ++names;
    }
    EXPECT_EQ(names, c.bIso ? 5u : 4u);
  }
}

// A CSO pass that fails after the ISO took its name (here: the CSO of
// random bytes does not fit under a file size limit the ISO fits) leaves
// that ISO complete, and the run says so beside the failure.
TEST_F(CliTest, FailedCsoPassSaysTheIsoIsComplete) {
  const Bytes data = RandomBytes(40 * 2048, 7);
  WriteFile(Path("r.img"), data);
  CliRun r = Finish(Start({"--cso", "r.img"}, Path(".out"), Path(".err"), data.size()), Path(".out"), Path(".err"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "vellumix: wrote r.iso\n");
  EXPECT_EQ(r.err,
            "vellumix: r.cso: File too large\n"
            "vellumix: r.img: partial output deleted (--keep-partial keeps it)\n"
            "vellumix: r.img: r.iso is complete, r.cso is not\n");
  EXPECT_EQ(ReadFile(Path("r.iso")), data);
  EXPECT_FALSE(Exists(Path("r.cso")));
}

}  // namespace
