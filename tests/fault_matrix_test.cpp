// Fault injection across every format and the CSO pass: each allocation, each
// open, read, write and seek failing in turn, short reads, stops, a kill at
// many points, and outputs that are links to the inputs. Every case must end
// in the right result, leave no memory or handle behind, keep the engine's
// Finish sequence, never change an input file, and leave a file that had an
// output's name either as it was or replaced by the complete output.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <map>

#include "engine/job.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/faults.h"
#include "support/archive_encoders.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

constexpr int32_t kInjected = 242;  // "lock timeout": an error no handler makes itself

struct Fixture {
  const char* label;
  std::function<std::vector<std::pair<std::string, Bytes>>()> files;  // the first is converted
  bool readErrorIsRefusal = false;  // a failed read in the search for the property list is a 212
};

Bytes Iso(uint32_t sectors) { return MixedIso(sectors, 11); }

std::vector<std::pair<std::string, Bytes>> One(const std::string& name, const Bytes& data) { return {{name, data}}; }

const Fixture kFixtures[] = {
    {"bin",
     [] {
       Bytes b;
       for (uint32_t i = 0; i < 40; ++i) Append(b, RawSector(i, 1, SectorPayload(i)));
       return One("f.bin", b);
     }},
    {"iso_only", [] { return One("f.iso", Iso(40)); }},
    {"cso", [] { return One("f.cso", BuildCso(CsoBlocksOf(Iso(40), 2048)).bytes); }},
    {"dax", [] { return One("f.dax", BuildDax(DaxFramesOf(Iso(24))).bytes); }},
    {"gi",
     [] {
       return std::vector<std::pair<std::string, Bytes>>{{"f.gi", Iso(10)}, {"f1.gi", Iso(7)}, {"f2.gi", Iso(3)}};
     }},
    {"uif", [] { return One("f.uif", EncodeUif(UifFromIso(Iso(40), 8))); }},
    {"daa_split",
     [] {
       Bytes image = EncodeDaa(DaaFromIso(Iso(40), 16384));
       std::vector<Bytes> parts = SplitDaa(image, {image.size() / 3, 2 * image.size() / 3}, 16);
       return std::vector<std::pair<std::string, Bytes>>{{"f.daa", parts[0]}, {"f.d00", parts[1]}, {"f.d01", parts[2]}};
     }},
    {"dmg",
     [] {
       Bytes iso = Iso(24);
       UdifWriter w;
       w.Add(kUdifZlib, Bytes(iso.begin(), iso.begin() + 16384));
       w.Add(kUdifStored, Bytes(iso.begin() + 16384, iso.begin() + 20480));
       w.AddZeros(kUdifZero, 8);
       w.Add(kUdifBzip2, Bytes(iso.begin() + 20480, iso.begin() + 32768));
       w.Add(kUdifAdc, Bytes(iso.begin() + 32768, iso.begin() + 40960));
       w.Add(kUdifLzfse, Bytes(iso.begin() + 40960, iso.begin() + 45056));
       w.Add(kUdifXz, Bytes(iso.begin() + 45056, iso.end()));
       w.EndTable();
       return One("f.dmg", w.Image());
     },
     true},
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.label; }

struct Outcome {
  bool ok;
  RecordingShell shell;
};

// What a file under an output's name holds before each case.
const Bytes kOldIso(4096, 0x1A);
const Bytes kOldCso = {'o', 'l', 'd'};

class FaultMatrixTest : public ScratchTest, public ::testing::WithParamInterface<std::tuple<Fixture, int>> {
 protected:
  std::vector<std::pair<std::string, Bytes>> files_;
  Bytes expectedIso_, expectedCso_;  // the outputs of a clean run

  bool IsInput(const std::string& name) const {
    for (const auto& f : files_)
      if (f.first == name) return true;
    return false;
  }

  // The output names that are not inputs.
  std::vector<std::string> Outputs() const {
    std::vector<std::string> names;
    for (const char* out : {"f.iso", "f.cso"})
      if (!IsInput(out)) names.push_back(out);
    return names;
  }

  // Inputs as the fixture has them, and a file of its own under each output
  // name, so every case starts with something to lose.
  void Lay() {
    for (const auto& [name, data] : files_) WriteFile(Path(name), data);
    for (const std::string& out : Outputs()) {
      std::filesystem::remove(Path(out));
      WriteFile(Path(out), out == "f.iso" ? kOldIso : kOldCso);
    }
  }

  Outcome Convert(int output, const FaultPlan* plan, int64_t failAllocation, int64_t stopAt = -1) {
    Outcome o;
    o.shell.outputChoice = output;
    o.shell.answerYes = true;
    o.shell.stopAtCheck = stopAt;
    if (plan != nullptr) ArmFaults(*plan);
    FailAllocationAt(failAllocation);
    o.ok = ConvertImage(&o.shell, files_[0].first.c_str());
    FailAllocationAt(-1);
    DisarmFaults();
    return o;
  }

  // The files a case leaves: every input as it was; under each output name
  // the old file or the complete output (a CSO input compressed again is
  // replaced by design); temporary files only where allowed (a killed run).
  void ExpectFilesKept(const std::string& what, bool killed = false) {
    const bool csoPass = std::get<1>(GetParam()) == 1;
    for (const auto& [name, data] : files_) {
      if (name == "f.cso" && csoPass) {
        Bytes now = ReadFile(Path(name));
        EXPECT_TRUE(now == data || now == expectedCso_) << what << ": input " << name << " changed";
        continue;
      }
      EXPECT_EQ(ReadFile(Path(name)), data) << what << ": input " << name << " changed";
    }
    for (const std::string& out : Outputs()) {
      Bytes now = ReadFile(Path(out));
      const Bytes& old = out == "f.iso" ? kOldIso : kOldCso;
      const Bytes& complete = out == "f.iso" ? expectedIso_ : expectedCso_;
      EXPECT_TRUE(now == old || (!complete.empty() && now == complete)) << what << ": " << out << " damaged";
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (IsInput(name) || name == "f.iso" || name == "f.cso") continue;
      const bool temporary = name.rfind(".f.iso.vellumix-", 0) == 0 || name.rfind(".f.cso.vellumix-", 0) == 0;
      EXPECT_TRUE(killed && temporary) << what << ": left " << name;
      std::filesystem::remove(entry.path());
    }
  }

  // What every failed case must show.
  void ExpectCleanFailure(const Outcome& o, const std::string& what, std::initializer_list<int32_t> codes) {
    EXPECT_EQ(LiveAllocations(), 0) << what;
    EXPECT_EQ(OpenHandleCount(), 0) << what;
    EXPECT_EQ(o.shell.busy, 0) << what;
    EXPECT_EQ(o.shell.busyCalls, 2) << what;
    ExpectFilesKept(what);
    if (o.ok) return;
    ASSERT_FALSE(o.shell.progress.empty()) << what;
    EXPECT_EQ(o.shell.progress.back(), (RecordingShell::Progress{0, 100})) << what;
    if (!o.shell.errors.empty()) {
      int32_t code = o.shell.errors[0].code;
      EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << what << " gave " << code;
    } else {
      EXPECT_EQ(o.shell.beeps, 1) << what;  // only the output name's memory fails without a requester
    }
  }

  // A clean run: the outputs every later case is held to.
  void RunClean(int output) {
    Lay();
    Outcome clean = Convert(output, nullptr, -1);
    ASSERT_TRUE(clean.ok);
    const bool convertsToIso = !IsInput("f.iso");
    expectedIso_ = convertsToIso ? ReadFile(Path("f.iso")) : Bytes{};
    expectedCso_ = output == 1 ? ReadFile(Path("f.cso")) : Bytes{};
  }

  // Lays the fixture, converts it cleanly once for the outputs to hold the
  // cases to, then once more with the file operations counted (and the
  // stop polls too, with stopAt beyond them).
  Outcome Begin(int64_t stopAt = -1) {
    files_ = std::get<0>(GetParam()).files();
    RunClean(std::get<1>(GetParam()));
    Lay();
    FaultPlan counting;
    return Convert(std::get<1>(GetParam()), &counting, -1, stopAt);
  }
};

TEST_P(FaultMatrixTest, EveryFaultEndsCleanly) {
  const Fixture& fixture = std::get<0>(GetParam());
  const int output = std::get<1>(GetParam());
  Outcome clean = Begin();
  ASSERT_TRUE(clean.ok) << fixture.label;
  int64_t counts[4];
  for (int k = 0; k < 4; ++k) counts[k] = FaultCount(static_cast<FaultKind>(k));
  FailAllocationAt(-1);
  Lay();
  Convert(output, nullptr, -1);
  const int64_t allocations = AllocationCount();

  int cases = 0;
  for (int64_t a = 0; a < allocations; ++a, ++cases) {
    Lay();
    Outcome o = Convert(output, nullptr, a);
    EXPECT_FALSE(o.ok) << "allocation " << a;
    ExpectCleanFailure(o, "allocation " + std::to_string(a), {ERROR_NO_FREE_STORE, 1});
  }
  const char* kinds[] = {"read", "write", "seek", "open"};
  for (int k = 0; k < 4; ++k) {
    for (int64_t i = 0; i < counts[k]; ++i, ++cases) {
      Lay();
      FaultPlan plan;
      plan.failAt[k] = i;
      plan.failError = kInjected;
      Outcome o = Convert(output, &plan, -1);
      std::string what = std::string(kinds[k]) + " " + std::to_string(i);
      // Even a continuation part that does not open fails the job: a set
      // cut short is never a success.
      EXPECT_FALSE(o.ok) << what << " succeeded";
      if (fixture.readErrorIsRefusal && k == static_cast<int>(FaultKind::Read)) {
        ExpectCleanFailure(o, what, {kInjected, ERROR_OBJECT_WRONG_TYPE});
      } else {
        ExpectCleanFailure(o, what, {kInjected});
      }
    }
  }
  for (int64_t i = 0; i < counts[0]; ++i, ++cases) {
    Lay();
    FaultPlan plan;
    plan.shortReadAt = i;
    Outcome o = Convert(output, &plan, -1);
    std::string what = "short read " + std::to_string(i);
    ExpectCleanFailure(o, what, {ERROR_OBJECT_WRONG_TYPE, 1, ERROR_BAD_NUMBER});
    // A short read is either retried into the same result or a failure;
    // it never yields a different "successful" image.
    if (o.ok && output == 0 && !expectedIso_.empty()) {
      EXPECT_EQ(ReadFile(Path("f.iso")), expectedIso_) << what;
    }
  }
  RecordProperty("cases", cases);
  std::printf("[ matrix ] %s/%s: %d cases\n", fixture.label, output ? "cso" : "iso", cases);
}

TEST_P(FaultMatrixTest, StopsKillsAndLinksNeverCostAFile) {
  const Fixture& fixture = std::get<0>(GetParam());
  const int output = std::get<1>(GetParam());
  Outcome clean = Begin(INT64_MAX);
  ASSERT_TRUE(clean.ok) << fixture.label;
  const int64_t checks = clean.shell.checks;
  const int64_t operations = FaultTotal();
  ASSERT_GT(operations, 0);

  // Stopped anywhere: a stop, never a success, and nothing lost.
  for (int64_t at : {int64_t{0}, checks / 3, checks / 2, checks - 1}) {
    if (at < 0 || at >= checks) continue;
    Lay();
    Outcome o = Convert(output, nullptr, -1, at);
    std::string what = "stop at " + std::to_string(at);
    EXPECT_FALSE(o.ok) << what;
    EXPECT_TRUE(o.shell.errors.empty()) << what;
    EXPECT_EQ(o.shell.beeps, 0) << what;
    ExpectFilesKept(what);
  }

  // Killed at spread-out operations: at most a temporary file is new.
  const int64_t step = std::max<int64_t>(1, operations / 12);
  for (int64_t at = 0; at < operations; at += step) {
    Lay();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FaultPlan plan;
      plan.killAt = at;
      Outcome o = Convert(output, &plan, -1);
      _exit(o.ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::string what = "kill at " + std::to_string(at);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what;
    ExpectFilesKept(what, true);
  }

  // An output name that is a link to any file the job reads is refused
  // before anything is written, and the link stays.
  for (const std::string& out : Outputs()) {
    if (out == "f.cso" && output == 0) continue;
    if (out == "f.iso" && IsInput("f.iso")) continue;
    for (const auto& [input, data] : files_) {
      Lay();
      std::filesystem::remove(Path(out));
      std::filesystem::create_symlink(input, Path(out));
      Outcome o = Convert(output, nullptr, -1);
      std::string what = out + " -> " + input;
      EXPECT_FALSE(o.ok) << what;
      ASSERT_EQ(o.shell.errors.size(), 1u) << what;
      EXPECT_EQ(o.shell.errors[0].code, ERROR_OBJECT_IN_USE) << what;
      EXPECT_TRUE(std::filesystem::is_symlink(Path(out))) << what;
      EXPECT_EQ(std::filesystem::read_symlink(Path(out)), input) << what;
      std::filesystem::remove(Path(out));
      WriteFile(Path(out), out == "f.iso" ? kOldIso : kOldCso);
      ExpectFilesKept(what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::Values(0, 1)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_cso" : "_iso");
                         });

}  // namespace
