// DAA 0x110 and protected images through the reader, the engine and the
// command line: every layout at every thread count, split volumes, the
// password checked before any output exists (given, asked for, missing,
// wrong), the messages of what is refused, --info, and the real sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/archive/daa_0x110.h"
#include "formats/archive/daa_reader.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "support/archive_encoders.h"
#include "support/cli_run.h"
#include "support/daa110_writer.h"
#include "support/handler_run.h"
#include "support/help_flags.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

using C = Daa110Coding;

// 180 KiB: six 32 KiB chunks, the last short.
Bytes SixChunkIso() { return MixedIso(90, 11); }

Daa110Options Mixed() {
  Daa110Options o;
  o.codings = {C::Lzma, C::Deflate, C::Stored};
  return o;
}

// The names of a written image's files: disc.daa, then disc.d00, disc.d01...
std::vector<std::string> Names(const Daa110Written& w) {
  std::vector<std::string> names{"disc.daa"};
  for (size_t i = 1; i < w.files.size(); ++i) names.push_back("disc.d0" + std::to_string(i - 1));
  return names;
}

class Daa110ReaderTest : public ScratchTest {
 protected:
  void TearDown() override {
    JobState.options.password.clear();
    ScratchTest::TearDown();
  }
  void Lay(const Daa110Written& w) {
    const std::vector<std::string> names = Names(w);
    for (size_t i = 0; i < w.files.size(); ++i) WriteFile(names[i], w.files[i]);
  }
  // The files in the folder besides the image's own.
  std::vector<std::string> Others(const Daa110Written& w) const {
    const std::vector<std::string> names = Names(w);
    std::vector<std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(names.begin(), names.end(), name) == names.end()) others.push_back(name);
    }
    return others;
  }
};

TEST_F(Daa110ReaderTest, EveryLayoutConvertsThroughTheEngineAtEveryThreadCount) {
  const Bytes iso = SixChunkIso();
  const auto with = [](auto change) {
    Daa110Options o = Mixed();
    change(o);
    return o;
  };
  const struct {
    const char* what;
    Daa110Options options;
  } cases[] = {
      {"LZMA after the x86 filter", with([](Daa110Options& o) { o.codings = {C::Lzma}; })},
      {"mixed", with([](Daa110Options&) {})},
      {"renumbered deflate blocks", with([](Daa110Options& o) { o.codings = {C::Deflate}, o.blockCodes = 2; })},
      {"stored", with([](Daa110Options& o) { o.codings = {C::Stored}; })},
      {"every table obfuscation", with([](Daa110Options& o) { o.subtract = o.xorMask = o.deflateTable = true; })},
      {"three volumes", with([](Daa110Options& o) { o.volumeData = 30000; })},
      {"password", with([](Daa110Options& o) { o.password = "test"; })},
      {"password, stored chunks too, split",
       with([](Daa110Options& o) { o.password = "pass phrase \xE4", o.volumeData = 50000; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Daa110Written w = WriteDaa110(iso, c.options);
    if (c.options.volumeData != 0) {
      ASSERT_GE(w.files.size(), 3u);
    }
    Lay(w);
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(threads);
      ThreadCount count(threads);
      // The password as a front end hands it: UTF-8.
      JobState.options.password =
          c.options.password == "pass phrase \xE4" ? "pass phrase \xC3\xA4" : c.options.password;
      RecordingShell shell;
      ASSERT_TRUE(ConvertImage(&shell, "disc.daa"));
      EXPECT_TRUE(shell.errors.empty());
      EXPECT_TRUE(ReadFile("disc.iso") == iso);
      EXPECT_TRUE(JobState.options.password.empty()) << "the password was not overwritten";
      std::filesystem::remove("disc.iso");
    }
  }
}

// The password is checked by the probe: a missing or wrong one ends the job
// with its message before the output (or a temporary file) exists; a front
// end that can ask is asked once, when none was given.
TEST_F(Daa110ReaderTest, PasswordsAreCheckedBeforeAnyOutputExists) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Mixed();
  o.password = "test";
  const Daa110Written w = WriteDaa110(iso, o);
  const struct {
    const char* what;
    std::string given;
    std::vector<std::string> answers;  // what the shell answers when asked
    int32_t messageId;                 // 0: converts
    int questions;
  } cases[] = {
      {"given", "test", {}, 0, 0},
      {"missing, no one to ask", "", {}, MSG_PASSWORD_REQUIRED, 0},
      {"wrong", "tesT", {}, MSG_WRONG_PASSWORD, 0},
      {"wrong, not asked again", "secret", {"test"}, MSG_WRONG_PASSWORD, 0},
      {"asked", "", {"test"}, 0, 1},
      {"asked, wrong answer", "", {"tset"}, MSG_WRONG_PASSWORD, 1},
      {"asked, empty answer", "", {""}, MSG_PASSWORD_REQUIRED, 1},
      {"a letter Latin-1 lacks", "te\xE2\x82\xAC", {}, MSG_WRONG_PASSWORD, 0},
      {"not UTF-8", "te\xFFst", {}, MSG_WRONG_PASSWORD, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Lay(w);
    JobState.options.password = c.given;
    RecordingShell shell;
    shell.passwords = c.answers;
    const bool ok = ConvertImage(&shell, "disc.daa");
    EXPECT_EQ(ok, c.messageId == 0);
    EXPECT_EQ(shell.passwordQuestions, c.questions);
    EXPECT_TRUE(JobState.options.password.empty());
    if (c.messageId == 0) {
      EXPECT_TRUE(ReadFile("disc.iso") == iso);
      std::filesystem::remove("disc.iso");
      continue;
    }
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell.errors[0].message, GetString(c.messageId));
    // Nothing was created, so nothing was asked about deleting.
    EXPECT_TRUE(shell.questions.empty());
    EXPECT_TRUE(Others(w).empty()) << Others(w)[0];
  }
}

// What is refused says why: the version, the protection method; a table
// that does not add up is the bare refusal; a damaged chunk ends the job at
// that chunk with its decoder's message, the chunks before it written.
TEST_F(Daa110ReaderTest, RefusalsAndDamagedChunksSayWhy) {
  const Bytes iso = SixChunkIso();
  const auto image = [&](auto change) {
    Daa110Options o = Mixed();
    change(o);
    return WriteDaa110(iso, o).files[0];
  };
  const auto patched = [&](uint32_t offset, uint32_t value) {
    Bytes file = image([](Daa110Options&) {});
    PutLe32(file.data() + offset, value);
    return file;
  };
  const Bytes protectedImage = image([](Daa110Options& o) { o.password = "test"; });
  Bytes unknownMethod = protectedImage;
  PutLe32(unknownMethod.data() + kDaaHeaderSize + 8, 1);
  const struct {
    const char* what;
    Bytes file;
    int32_t result;
    int32_t messageId;
    size_t written;  // chunks
  } cases[] = {
      {"version 0x120", patched(0x14, 0x120), ERROR_OBJECT_WRONG_TYPE, MSG_DAA_VERSION, 0},
      {"a filter not known",
       [&] {
         Bytes f = image([](Daa110Options&) {});
         f[0x3E] = 2;
         return f;
       }(),
       ERROR_OBJECT_WRONG_TYPE, MSG_DAA_VERSION, 0},
      {"an unknown protection method", unknownMethod, ERROR_OBJECT_WRONG_TYPE, MSG_ENCRYPTED, 0},
      {"protected, no password", protectedImage, ERROR_OBJECT_WRONG_TYPE, MSG_PASSWORD_REQUIRED, 0},
      {"more chunks than the table holds", image([&](Daa110Options& o) { o.isoSizeField = 4 * iso.size(); }),
       ERROR_OBJECT_WRONG_TYPE, 0, 0},
      {"table cut short", image([](Daa110Options& o) { o.tableBytes = 2; }), ERROR_OBJECT_WRONG_TYPE, 0, 0},
      // A table entry that cuts a chunk short leaves four bytes of its
      // stream where the trailer should be.
      {"an LZMA chunk cut short by its entry", image([](Daa110Options& o) {
         o.codings = {C::Lzma}, o.valueOverrides = {{2, 10}};
       }),
       ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, 2},
      {"a deflate chunk cut short by its entry", image([](Daa110Options& o) {
         o.codings = {C::Deflate}, o.valueOverrides = {{1, 10}};
       }),
       ERROR_OBJECT_WRONG_TYPE, MSG_CHECKSUM_MISMATCH, 1},
      // Chunk 4 (deflate) 100 bytes longer: the last runs past the file.
      {"a chunk longer than the file",
       [&] {
         Daa110Options o = Mixed();
         o.valueOverrides = {{4, WriteDaa110(iso, o).chunkLengths[4] - 5 + 100}};
         return WriteDaa110(iso, o).files[0];
       }(),
       ERROR_OBJECT_WRONG_TYPE, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t threads : {1u, 8u}) {
      ThreadCount count(threads);
      const HandlerRun run = RunHandler(ConvertDaa, "disc.daa", c.file);
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messageId, c.messageId);
      EXPECT_TRUE(run.output == Bytes(iso.begin(), iso.begin() + static_cast<ptrdiff_t>(c.written * 32768)));
    }
    // The probe refuses the header's and the descriptors' faults before
    // any output, with the same message.
    if (c.written == 0 && c.messageId != 0) {
      WriteFile("disc.daa", c.file);
      FileHandle* input = Open("disc.daa", MODE_OLDFILE);
      ASSERT_NE(input, nullptr);
      JobState.errorMessageId = 0;
      EXPECT_EQ(ProbeDaa(input), ERROR_OBJECT_WRONG_TYPE);
      EXPECT_EQ(JobState.errorMessageId, c.messageId);
      Close(input);
    }
  }
}

TEST_F(Daa110ReaderTest, InfoTellsVersionChunksKindsVolumesAndProtection) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Mixed();
  o.password = "test";
  o.volumeData = 40000;
  const Daa110Written w = WriteDaa110(iso, o);
  Lay(w);
  ImageFacts facts;
  // No password is needed to describe a protected image.
  ASSERT_EQ(DescribeImage("disc.daa", facts), 0);
  EXPECT_EQ(facts.format, "daa");
  EXPECT_EQ(facts.version, "0x110");
  EXPECT_EQ(facts.isoSize, static_cast<int64_t>(iso.size()));
  EXPECT_EQ(facts.blockSize, 32768u);
  EXPECT_EQ(facts.blocks, 6u);
  EXPECT_EQ(facts.compression, "lzma, deflate, stored");
  EXPECT_TRUE(facts.encrypted);
  EXPECT_EQ(facts.files, Names(w));

  o = Daa110Options{};
  ASSERT_EQ(o.codings, std::vector<C>{C::Lzma});
  Lay(WriteDaa110(iso, o));
  ASSERT_EQ(DescribeImage("disc.daa", facts), 0);
  EXPECT_EQ(facts.compression, "lzma");
  EXPECT_FALSE(facts.encrypted);
  EXPECT_EQ(facts.files, std::vector<std::string>{"disc.daa"});
}

// The command line: a missing or wrong password fails with exit status 1
// and its message, and creates nothing; on a terminal the password is
// asked for, and what is typed is not echoed.
TEST_F(Daa110ReaderTest, CommandLineTakesOrAsksForThePassword) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Mixed();
  o.password = "test";
  const Daa110Written w = WriteDaa110(iso, o);
  const auto run = [&](const std::vector<std::string>& args) {
    const std::string out = Path("cli.out"), err = Path("cli.err");
    CliRun r = Finish(Start(args, out, err), out, err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  };
  Lay(w);
  CliRun r = run({"disc.daa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("disc.daa: Error: password required"), std::string::npos) << r.err;
  EXPECT_TRUE(Others(w).empty());
  r = run({"--password", "nope", "disc.daa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("disc.daa: Error: wrong password"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("nope"), std::string::npos) << "the password was shown";
  EXPECT_TRUE(Others(w).empty());
  r = run({"-q", "--password", "test", "disc.daa"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile("disc.iso") == iso);
  std::filesystem::remove("disc.iso");

  // The terminal echoes, unless the program turns its echo off.
  r = RunOnTerminal({"-q", "disc.daa"}, {"test"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("disc.daa: password: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("test"), std::string::npos) << "the password was echoed: " << r.out;
  EXPECT_TRUE(ReadFile("disc.iso") == iso);
  std::filesystem::remove("disc.iso");
  r = RunOnTerminal({"-q", "disc.daa"}, {"wrong"}, true);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("wrong password"), std::string::npos) << r.out;
  EXPECT_TRUE(Others(w).empty());
}

// The password from a file, from standard input or from VELLUMIX_PASSWORD:
// a flag before the variable, both flags a usage error, and a file that
// gives no password a usage error that names it.
TEST_F(Daa110ReaderTest, PasswordFromAFileStandardInputOrTheEnvironment) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Mixed();
  o.password = "test";
  const Daa110Written w = WriteDaa110(iso, o);
  Lay(w);
  const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  WriteFile("pw.txt", text("test\n"));
  WriteFile("crlf.txt", text("test\r\nnot this line\n"));
  WriteFile("bare.txt", text("test"));
  WriteFile("wrong.txt", text("nope\n"));
  WriteFile("empty.txt", text(""));
  WriteFile("blank.txt", text("\ntest\n"));
  WriteFile("long.txt", text(std::string(1024, 'x') + "\n"));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    const char* environment;  // VELLUMIX_PASSWORD, or null for none
    const char* input;        // standard input
    int status;
    const char* error;  // a part of the error output
  } cases[] = {
      {"a file", {"--password-file", "pw.txt"}, nullptr, "/dev/null", 0, ""},
      {"a file with CRLF and a second line", {"--password-file", "crlf.txt"}, nullptr, "/dev/null", 0, ""},
      {"a file without a line end", {"--password-file=bare.txt"}, nullptr, "/dev/null", 0, ""},
      {"standard input", {"--password-file", "-"}, nullptr, "pw.txt", 0, ""},
      {"the environment", {}, "test", "/dev/null", 0, ""},
      {"a file before the environment", {"--password-file", "pw.txt"}, "nope", "/dev/null", 0, ""},
      {"--password before the environment", {"--password", "test"}, "nope", "/dev/null", 0, ""},
      {"a wrong one in the environment", {}, "nope", "/dev/null", 1, "disc.daa: Error: wrong password"},
      {"a wrong one in a file",
       {"--password-file", "wrong.txt"},
       nullptr,
       "/dev/null",
       1,
       "disc.daa: Error: wrong password"},
      {"both flags", {"--password", "test", "--password-file", "pw.txt"}, nullptr, "/dev/null", 2, "--password"},
      {"a missing file", {"--password-file", "missing.txt"}, nullptr, "/dev/null", 2, "missing.txt: "},
      {"an empty file",
       {"--password-file", "empty.txt"},
       nullptr,
       "/dev/null",
       2,
       "empty.txt: no password on its first line"},
      {"an empty first line",
       {"--password-file", "blank.txt"},
       nullptr,
       "/dev/null",
       2,
       "blank.txt: no password on its first line"},
      {"a first line too long",
       {"--password-file", "long.txt"},
       nullptr,
       "/dev/null",
       2,
       "long.txt: its first line is longer than 1023 bytes"},
      {"empty standard input", {"--password-file", "-"}, "test", "/dev/null", 2, "-: no password on its first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove("disc.iso");
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-q");
    args.push_back("disc.daa");
    if (c.environment != nullptr) setenv("VELLUMIX_PASSWORD", c.environment, 1);
    CliRun r =
        Finish(Start(args, Path("cli.out"), Path("cli.err"), RLIM_INFINITY, c.input), Path("cli.out"), Path("cli.err"));
    unsetenv("VELLUMIX_PASSWORD");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("nope"), std::string::npos) << "the password was shown: " << r.err;
    if (c.status == 0)
      EXPECT_TRUE(ReadFile("disc.iso") == iso);
    else
      EXPECT_FALSE(Exists("disc.iso"));
  }
}

// What other users can read of the running program, its arguments and its
// environment in /proc, holds no password once it has started: read while
// it waits at the question whether to overwrite disc.iso.
TEST_F(Daa110ReaderTest, RunningProgramShowsNoPassword) {
  Daa110Options o = Mixed();
  o.password = "test";
  Lay(WriteDaa110(SixChunkIso(), o));
  WriteFile("disc.iso", Bytes(4, 1));
  setenv("VELLUMIX_PASSWORD", "environment-secret", 1);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--password", "argument-secret", "disc.daa"},
                                               std::vector<std::string>{"--password=argument-secret", "disc.daa"}}) {
    SCOPED_TRACE(args[0]);
    std::string cmdline, environment;
    int questions = 0;
    CliRun r = RunOnTerminal(args, {"n"}, false, [&](pid_t pid) {
      ++questions;
      cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
      environment = Slurp("/proc/" + std::to_string(pid) + "/environ");
    });
    EXPECT_EQ(r.status, 1) << r.out;  // the old ISO was not to be replaced
    ASSERT_EQ(questions, 1) << r.out;
    EXPECT_NE(cmdline.find("disc.daa"), std::string::npos) << "the arguments were not read";
    EXPECT_EQ(cmdline.find("argument-secret"), std::string::npos);
    EXPECT_FALSE(environment.empty());
    EXPECT_EQ(environment.find("environment-secret"), std::string::npos);
  }
  unsetenv("VELLUMIX_PASSWORD");
  EXPECT_EQ(ReadFile("disc.iso"), Bytes(4, 1));
}

// The real "best compression" image (one 4 MiB LZMA chunk after the x86
// filter) gives the ISO its 0x100 sibling gives.
TEST(Daa110Sample, BestCompressionImageConvertsToItsIso) {
  const std::filesystem::path samples = std::filesystem::path(SourceDirectory()) / ".." / "shared" / "samples";
  const std::filesystem::path image = samples / "02_poweriso-4.6-bestcompression.daa";
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no samples folder beside the source tree";
  const Bytes iso = ReadFile((samples / "00_input.iso").string());
  ZlibAvailability zlib(true);
  for (uint32_t threads : {1u, 8u}) {
    ThreadCount count(threads);
    const HandlerRun run = RunHandler(ConvertDaa, "sample.daa", ReadFile(image.string()));
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.output == iso);
  }
}

}  // namespace
