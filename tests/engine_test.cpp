// The conversion job: naming, the failure table, the Finish sequence and the
// CSO pass as the engine runs them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "core/format_table.h"
#include "core/messages.h"
#include "engine/job.h"
#include "formats/compressed/cso_writer.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/faults.h"
#include "platform/libraries.h"
#include "support/support.h"

namespace {

// Joins the payloads of sectors 0 to sectors - 1, 2048 bytes each, so PlainImage(300) is 614400
// bytes. A payload depends on its sector number alone, so the same call that makes an input also
// gives the ISO expected from it.
Bytes PlainImage(uint32_t sectors) {
  Bytes b;
  for (uint32_t i = 0; i < sectors; ++i) Append(b, SectorPayload(i));
  return b;
}

using EngineTest = ScratchTest;

TEST_F(EngineTest, TableHoldsItsRowsInOrder) {
  std::vector<std::string> extensions;
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) extensions.push_back(row->extension);
  EXPECT_EQ(extensions, (std::vector<std::string>{"b5i", "bin", "c2d", "ccd", "cdi",   "chd", "cso", "cue", "daa",
                                                  "dax", "dmg", "ecm", "gbi", "gi",    "img", "iso", "isz", "mdf",
                                                  "mds", "nrg", "pdi", "raw", "toast", "toc", "uif", "zso"}));
  EXPECT_EQ(FindFormat("BiN"), FindFormat("bin"));
  EXPECT_EQ(FindFormat("iso")->convert, nullptr);
  EXPECT_EQ(FindFormat("toast")->probe, nullptr);
  EXPECT_EQ(FindFormat(""), nullptr);
}

// The name is cut at its last dot and the new extension put there: my.disc.bin loses .bin and
// becomes my.disc.iso, while .img, with nothing before its dot, becomes .iso.
TEST_F(EngineTest, OutputNameKeepsEverythingUpToTheLastDot) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {{"GAME.BIN", "GAME.iso"}, {"my.disc.bin", "my.disc.iso"}, {"disc.gi", "disc.iso"}, {".img", ".iso"}};
  for (const Case& c : cases) EXPECT_EQ(OutputName(c.input, "iso"), c.output);
  WriteFile(Path("GAME.IMG"), PlainImage(2));
  RecordingShell shell;
  // The job gets a bare name although the file was written through Path, so these tests depend on
  // the scratch directory being the current directory.
  ASSERT_TRUE(ConvertImage(&shell, "GAME.IMG"));
  EXPECT_TRUE(Exists(Path("GAME.iso")));
  WriteFile(Path("my.disc.img"), PlainImage(2));
  ASSERT_TRUE(ConvertImage(&shell, "my.disc.img"));
  EXPECT_EQ(ReadFile(Path("my.disc.iso")), PlainImage(2));
}

// One row of the engine's failure table, driven end to end.
struct FailureCase {
  const char* label;
  // Runs before any fault is armed. Its result goes to ConvertImage as it is, so it is relative to
  // the scratch directory and may contain a folder.
  std::function<std::string(ScratchTest&)> setUp;  // returns the input name
  int32_t output;                                  // 0 ISO, 1 CSO
  int64_t stopAt;                                  // CheckStop true from this call on, -1 never
  int32_t code;                                    // requester code, 0 for none
  const char* message;                             // requester message, "<null>" for the description
  bool beep;
  bool question;
  // Names directly in the scratch directory. The comparison is exact, so a stray temporary file
  // fails the case as surely as a missing output does.
  std::vector<const char*> leftOnDisk;  // besides the input
  // Counted from zero over the whole job, both passes together. Rows that leave it out get -1, so
  // it has to stay the last field or each row needs a value for it.
  int64_t diskFullAtWrite = -1;         // this write finds the disk full, -1 never
};

// GoogleTest finds this overload by argument lookup and prints the label for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

// Path is made public here because the set-up functions in the table and MakeImage are not members
// of the fixture but still have to build paths in it.
class FailureTest : public ScratchTest, public ::testing::WithParamInterface<FailureCase> {
 public:
  using ScratchTest::Path;
};

// The downcast is valid only while the fixture passed in really is a FailureTest, which holds for
// the table since TEST_P passes itself. The name is returned so that a row can use the call as its
// whole set-up.
std::string MakeImage(ScratchTest& t, const char* name, uint32_t sectors = 300) {
  WriteFile(static_cast<FailureTest&>(t).Path(name), PlainImage(sectors));
  return name;
}

const FailureCase kFailures[] = {
    {"input_missing",
     [](ScratchTest&) { return std::string("missing.img"); },
     0,
     -1,
     ERROR_OBJECT_NOT_FOUND,
     "<null>",
     true,
     false,
     {}},
    {"no_dot",
     [](ScratchTest& t) { return MakeImage(t, "noextension"); },
     0,
     -1,
     212,
     "unsupported diskimage format",
     true,
     false,
     {}},
    {"trailing_dot",
     [](ScratchTest& t) { return MakeImage(t, "disc."); },
     0,
     -1,
     212,
     "unsupported diskimage format",
     true,
     false,
     {}},
    {"dot_in_directory",
     [](ScratchTest& t) {
       std::filesystem::create_directory(static_cast<FailureTest&>(t).Path("my.images"));
       return MakeImage(t, "my.images/disc");
     },
     0,
     -1,
     212,
     "unsupported diskimage format",
     true,
     false,
     {}},
    {"unknown_extension",
     [](ScratchTest& t) { return MakeImage(t, "disc.xyz"); },
     0,
     -1,
     212,
     "unsupported diskimage format",
     true,
     false,
     {}},
    {"probe_refuses", [](ScratchTest& t) { return MakeImage(t, "disc.mdf"); }, 0, -1, 212, "<null>", true, false, {}},
    {"iso_cannot_be_created",
     [](ScratchTest& t) {
       std::filesystem::create_directory(static_cast<FailureTest&>(t).Path("disc.iso"));
       return MakeImage(t, "disc.img");
     },
     0,
     -1,
     212,
     "the output name is not a plain file",
     true,
     false,
     {"disc.iso"}},
    // A pass that fails before it wrote a byte leaves nothing to ask about.
    {"convert_disk_full",
     [](ScratchTest& t) { return MakeImage(t, "disc.img"); },
     0,
     -1,
     ERROR_DISK_FULL,
     "<null>",
     true,
     false,
     {},
     0},
    {"convert_disk_full_later",
     [](ScratchTest& t) { return MakeImage(t, "disc.img"); },
     0,
     -1,
     ERROR_DISK_FULL,
     "<null>",
     true,
     true,
     {"disc.iso.partial"},
     1},
    {"output_links_to_input",
     [](ScratchTest& t) {
       EXPECT_EQ(symlink("disc.img", static_cast<FailureTest&>(t).Path("disc.iso").c_str()), 0);
       return MakeImage(t, "disc.img");
     },
     0,
     -1,
     ERROR_OBJECT_IN_USE,
     "<null>",
     true,
     false,
     {"disc.iso"}},
    {"cso_links_to_iso",
     [](ScratchTest& t) {
       EXPECT_EQ(symlink("disc.iso", static_cast<FailureTest&>(t).Path("disc.cso").c_str()), 0);
       return MakeImage(t, "disc.img");
     },
     1,
     -1,
     ERROR_OBJECT_IN_USE,
     "<null>",
     true,
     false,
     {"disc.iso", "disc.cso"}},
    // Kept (the shell answers No), a partial output never has the final name.
    {"convert_stopped",
     [](ScratchTest& t) { return MakeImage(t, "disc.img"); },
     0,
     10,
     0,
     nullptr,
     false,
     true,
     {"disc.iso.partial"}},
    // A folder under the CSO's name is refused before the ISO pass, so no
    // ISO is made either.
    {"cso_cannot_be_created",
     [](ScratchTest& t) {
       std::filesystem::create_directory(static_cast<FailureTest&>(t).Path("disc.cso"));
       return MakeImage(t, "disc.img");
     },
     1,
     -1,
     212,
     "the output name is not a plain file",
     true,
     false,
     {"disc.cso"}},
    // The ISO pass of these 300 sectors takes two writes; the third is the CSO's.
    {"compress_disk_full",
     [](ScratchTest& t) { return MakeImage(t, "disc.img"); },
     1,
     -1,
     ERROR_DISK_FULL,
     "<null>",
     true,
     false,
     {"disc.iso"},
     2},
    // The copy polls 300 times; the compression is stopped at its tenth block.
    {"compress_stopped",
     [](ScratchTest& t) { return MakeImage(t, "disc.img"); },
     1,
     310,
     0,
     nullptr,
     false,
     true,
     {"disc.iso", "disc.cso.partial"}},
};

TEST_P(FailureTest, FinishesAsTheTableSays) {
  const FailureCase& c = GetParam();
  std::string name = c.setUp(*this);
  RecordingShell shell;
  shell.outputChoice = c.output;
  shell.stopAtCheck = c.stopAt;
  FaultPlan plan;
  // The plan is indexed by kind of operation. With -1 no write fails, so arming it does nothing to
  // the rows that need no fault.
  plan.failAt[static_cast<int>(FaultKind::Write)] = c.diskFullAtWrite;
  plan.failError = ERROR_DISK_FULL;
  ArmFaults(plan);
  EXPECT_FALSE(ConvertImage(&shell, name.c_str()));
  // Disarmed before the checks, so that the plan covers the job alone.
  DisarmFaults();

  EXPECT_EQ(shell.beeps, c.beep ? 1 : 0);
  if (c.code == 0) {
    EXPECT_TRUE(shell.errors.empty());
  } else {
    // A fatal assertion, because the next lines index the first requester. The message is a null
    // pointer in the rows with code 0, which this branch keeps out of the string comparison.
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, c.code);
    EXPECT_EQ(shell.errors[0].message, c.message);
  }
  // Comparing the whole list also catches a second question. The shell's default answer keeps the
  // partial output, which is why these rows list it in leftOnDisk.
  EXPECT_EQ(shell.questions, c.question ? std::vector<int32_t>{208} : std::vector<int32_t>{});
  // One busy pair, the gauge cleared at the start and after the failure.
  EXPECT_EQ(shell.busy, 0);
  EXPECT_EQ(shell.busyCalls, 2);
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.front(), (RecordingShell::Progress{0, 100}));
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{0, 100}));

  // For my.images/disc this gives my.images, the entry seen in the scratch directory. Without a
  // slash, find returns npos and substr keeps the whole name.
  std::set<std::string> expected = {name.substr(0, name.find('/'))};
  for (const char* f : c.leftOnDisk) expected.insert(f);
  // This input was never created, so the name inserted above has to go again.
  if (c.label == std::string("input_missing")) expected.clear();
  if (c.code == ERROR_OBJECT_IN_USE) {
    EXPECT_EQ(ReadFile(Path(name)), PlainImage(300));  // input untouched
  }
  std::set<std::string> actual;
  // The iterator does not descend into folders and reports a link under its own name, which
  // matches how the expected names are written.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) actual.insert(entry.path().filename().string());
  EXPECT_EQ(actual, expected);
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Engine, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EngineTest, NoMemoryForTheOutputNameFailsWithoutRequester) {
  WriteFile(Path("disc.img"), PlainImage(3));
  RecordingShell shell;
  FailAllocationAt(0);  // the job's first allocation is the output name
  bool ok = ConvertImage(&shell, "disc.img");
  // Switched off before the checks, so that no later allocation is made to fail.
  FailAllocationAt(-1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(shell.beeps, 1);
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_TRUE(shell.questions.empty());
  EXPECT_FALSE(Exists(Path("disc.iso")));
  EXPECT_EQ(LiveAllocations(), 0);
}

// A partial output the user keeps goes to NAME.partial, never under the
// final name, where every later tool would take it for a complete image.
TEST_F(EngineTest, PartialOutputDeletedOnlyOnYes) {
  for (bool yes : {false, true}) {
    std::filesystem::remove(Path("disc.iso.partial"));
    WriteFile(Path("disc.img"), PlainImage(300));
    RecordingShell shell;
    shell.stopAtCheck = 200;
    shell.answerYes = yes;
    EXPECT_FALSE(ConvertImage(&shell, "disc.img"));
    EXPECT_FALSE(Exists(Path("disc.iso")));
    EXPECT_EQ(Exists(Path("disc.iso.partial")), !yes);
    EXPECT_EQ(JobState.partialKeptAs, yes ? "" : "disc.iso.partial");
    if (!yes) {
      EXPECT_EQ(ReadFile(Path("disc.iso.partial")).size(), 200u * 2048);
    }
    EXPECT_TRUE(Exists(Path("disc.img")));
  }
}

// A file that already has the output's name is replaced only by a complete
// output; a partial one the user keeps goes beside it, under a name that
// says what it is.
TEST_F(EngineTest, ExistingOutputIsReplacedOnlyBySuccess) {
  struct Case {
    const char* label;
    int64_t stopAt;
    bool answerYes;
    std::vector<const char*> taken;  // names that exist beforehand besides disc.iso
    const char* keptAs;              // where the partial output goes, null when deleted or none
  } cases[] = {
      {"success", -1, false, {}, nullptr},
      {"stopped_deleted", 100, true, {}, nullptr},
      {"stopped_kept", 100, false, {}, "disc.iso.partial"},
      {"stopped_kept_again", 100, false, {"disc.iso.partial"}, "disc.iso.partial2"},
  };
  // One sector of a fixed byte, different from PlainImage(300) in both length and content, so an
  // old file and a new output cannot be confused.
  const Bytes old(2048, 0x5A);
  for (const Case& c : cases) {
    // Each case needs an empty directory, since a .partial file left by the one before would
    // change the name chosen next.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
    WriteFile(Path("disc.img"), PlainImage(300));
    WriteFile(Path("disc.iso"), old);
    for (const char* name : c.taken) WriteFile(Path(name), old);
    RecordingShell shell;
    shell.stopAtCheck = c.stopAt;
    shell.answerYes = c.answerYes;
    const bool ok = ConvertImage(&shell, "disc.img");
    EXPECT_EQ(ok, c.stopAt < 0) << c.label;
    EXPECT_EQ(ReadFile(Path("disc.iso")), ok ? PlainImage(300) : old) << c.label;
    // An earlier partial file is not overwritten either: with disc.iso.partial taken, the new one
    // goes to disc.iso.partial2.
    for (const char* name : c.taken) EXPECT_EQ(ReadFile(Path(name)), old) << c.label;
    // JobState still describes the job after ConvertImage returns, so the name chosen for the kept
    // file can be read here.
    EXPECT_EQ(JobState.partialKeptAs, c.keptAs != nullptr ? c.keptAs : "") << c.label;
    std::set<std::string> expected = {"disc.img", "disc.iso"};
    expected.insert(c.taken.begin(), c.taken.end());
    if (c.keptAs != nullptr) {
      expected.insert(c.keptAs);
      EXPECT_EQ(ReadFile(Path(c.keptAs)).size(), 100u * 2048) << c.label;
    }
    std::set<std::string> actual;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) actual.insert(entry.path().filename().string());
    EXPECT_EQ(actual, expected) << c.label;
  }
}

// FIFOs, devices and folders are refused before anything is read from
// them; opening one must not wait for a writer.
TEST_F(EngineTest, InputsThatAreNotFilesAreRefused) {
  ASSERT_EQ(mkfifo(Path("pipe.bin").c_str(), 0600), 0);
  // The type that counts is that of the link's target. The device has no end, so a job that began
  // to read it as an image would not run out of data.
  std::filesystem::create_symlink("/dev/zero", Path("zero.gi"));
  std::filesystem::create_directory(Path("folder.img"));
  for (const char* name : {"pipe.bin", "zero.gi", "folder.img"}) {
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, name)) << name;
    ASSERT_EQ(shell.errors.size(), 1u) << name;
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE) << name;
    // Nothing was written, so there is no partial output to ask about.
    EXPECT_TRUE(shell.questions.empty()) << name;
  }
  std::set<std::string> actual;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) actual.insert(entry.path().filename().string());
  EXPECT_EQ(actual, (std::set<std::string>{"pipe.bin", "zero.gi", "folder.img"}));
}

// What may hold an output's name besides a plain file.
enum class Holder { Fifo, NullDevice, Socket, LinkToFifo };

// Makes a holder under name; false with errno set when it cannot be made.
bool MakeHolder(Holder holder, const std::string& name) {
  switch (holder) {
    case Holder::Fifo: return mkfifo(name.c_str(), 0600) == 0;
    case Holder::NullDevice:
      // The null device's numbers (1, 3), made in the scratch folder so a
      // regression replaces this node and never the system's /dev/null.
      return mknod(name.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case Holder::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (name.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      close(fd);  // the socket's name stays in the folder
      return bound;
    }
    case Holder::LinkToFifo: return mkfifo("pipe", 0600) == 0 && symlink("pipe", name.c_str()) == 0;
  }
  return false;
}

// The kind and identity of what has a name, the name itself when a link.
struct Node {
  mode_t type;
  ino_t inode;
  dev_t device;  // the numbers of a device node
  bool operator==(const Node&) const = default;
};

Node NodeAt(const std::string& name) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) return Node{0, 0, 0};
  return Node{st.st_mode & S_IFMT, st.st_ino, st.st_rdev};
}

std::set<std::string> NamesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// A FIFO, a device or a socket under an output's name is never replaced by
// the output, even when outputs may replace what has their names: the job
// is refused before it makes any file, the ISO pass included when it is the
// CSO's name that is held.
TEST_F(EngineTest, OutputNamesHeldByOtherThanAFileAreRefused) {
  struct Case {
    const char* label;
    Holder holder;
    const char* input;
    int32_t output;  // 0 ISO, 1 CSO
    const char* held;
  } cases[] = {
      {"fifo_under_iso", Holder::Fifo, "disc.img", 0, "disc.iso"},
      {"fifo_under_cso", Holder::Fifo, "disc.img", 1, "disc.cso"},
      {"fifo_under_cso_of_an_iso", Holder::Fifo, "disc.iso", 1, "disc.cso"},
      {"null_device_under_iso", Holder::NullDevice, "disc.img", 0, "disc.iso"},
      {"null_device_under_cso", Holder::NullDevice, "disc.img", 1, "disc.cso"},
      {"socket_under_iso", Holder::Socket, "disc.img", 0, "disc.iso"},
      {"link_to_fifo_under_iso", Holder::LinkToFifo, "disc.img", 0, "disc.iso"},
  };
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
    if (c.holder == Holder::NullDevice && !root) continue;  // only root may make a device node
    WriteFile(Path(c.input), PlainImage(300));
    if (!MakeHolder(c.holder, c.held)) {
      // A container may deny even root its device nodes.
      if (c.holder == Holder::NullDevice && errno == EPERM) continue;
      FAIL() << std::strerror(errno);
    }
    const std::set<std::string> before = NamesIn(dir_);
    std::vector<std::pair<std::string, Node>> nodes;
    for (const std::string& name : before)
      if (name != c.input) nodes.emplace_back(name, NodeAt(name));

    RecordingShell shell;
    shell.outputChoice = c.output;
    JobState.options.replaceExisting = true;  // what --force and a yes allow
    EXPECT_FALSE(ConvertImage(&shell, c.input));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(shell.errors[0].message, "the output name is not a plain file");
    EXPECT_EQ(JobState.errorMessageId, MSG_OUTPUT_NOT_FILE);
    EXPECT_EQ(shell.beeps, 1);
    EXPECT_TRUE(shell.questions.empty());  // nothing was made to delete or keep

    // The same nodes, of the same kinds, and nothing beside them: no
    // temporary file and no ISO.
    for (const auto& [name, node] : nodes) EXPECT_EQ(NodeAt(name), node) << name;
    EXPECT_EQ(NamesIn(dir_), before);
    EXPECT_EQ(ReadFile(Path(c.input)), PlainImage(300));
  }
}

// A link to a plain file under an output's name is replaced by the output,
// and the file it leads to stays as it was.
TEST_F(EngineTest, LinkToAFileUnderTheOutputNameIsReplacedNotItsTarget) {
  struct Case {
    int32_t output;
    const char* link;
  } cases[] = {{0, "disc.iso"}, {1, "disc.cso"}};
  const Bytes old(2048, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
    std::filesystem::create_directory(Path("kept"));
    WriteFile(Path("disc.img"), PlainImage(300));
    WriteFile(Path("kept/old"), old);
    std::filesystem::create_symlink("kept/old", Path(c.link));
    RecordingShell shell;
    shell.outputChoice = c.output;
    JobState.options.replaceExisting = true;
    ASSERT_TRUE(ConvertImage(&shell, "disc.img"));
    EXPECT_FALSE(std::filesystem::is_symlink(Path(c.link)));
    EXPECT_TRUE(std::filesystem::is_regular_file(Path(c.link)));
    EXPECT_EQ(ReadFile(Path("kept/old")), old);
    EXPECT_EQ(ReadFile(Path("disc.iso")), PlainImage(300));
  }
}

TEST_F(EngineTest, FailedCompressionKeepsTheIsoAndDeletesOnlyTheCso) {
  WriteFile(Path("disc.img"), PlainImage(300));
  RecordingShell shell;
  shell.outputChoice = 1;
  // Polls 0 to 299 belong to the ISO copy of 300 sectors, so 310 falls inside the compression. The
  // yes then applies to the CSO, while the ISO is already complete.
  shell.stopAtCheck = 310;
  shell.answerYes = true;
  EXPECT_FALSE(ConvertImage(&shell, "disc.img"));
  EXPECT_EQ(ReadFile(Path("disc.iso")), PlainImage(300));
  EXPECT_FALSE(Exists(Path("disc.cso")));
}

TEST_F(EngineTest, SecondPassReopenFailureKeepsTheIso) {
  WriteFile(Path("disc.img"), PlainImage(4));
  RecordingShell shell;
  shell.outputChoice = 1;
  FaultPlan plan;
  // Opens are counted from zero, so 2 is the third. It fails before the CSO is created, which is
  // why no question follows and no disc.cso exists.
  plan.failAt[static_cast<int>(FaultKind::Open)] = 2;  // input, iso, then the reopened iso
  plan.failError = ERROR_OBJECT_IN_USE;
  ArmFaults(plan);
  bool ok = ConvertImage(&shell, "disc.img");
  DisarmFaults();
  EXPECT_FALSE(ok);
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_IN_USE);
  EXPECT_TRUE(shell.questions.empty());
  EXPECT_EQ(ReadFile(Path("disc.iso")), PlainImage(4));
  EXPECT_FALSE(Exists(Path("disc.cso")));
}

TEST_F(EngineTest, SuccessfulCsoJobLeavesBothFiles) {
  Bytes iso = PlainImage(300);
  WriteFile(Path("x.img"), iso);
  RecordingShell shell;
  shell.outputChoice = 1;
  shell.levelChoice = 9;
  ASSERT_TRUE(ConvertImage(&shell, "x.img"));
  EXPECT_EQ(ReadFile(Path("x.iso")), iso);
  Bytes cso = ReadFile(Path("x.cso"));
  // The CISO header alone takes 24 bytes. The assertion is fatal because the next line reads the
  // first four.
  ASSERT_GE(cso.size(), 24u);
  EXPECT_EQ(std::string(cso.begin(), cso.begin() + 4), "CISO");
  EXPECT_EQ(shell.beeps, 0);
  EXPECT_EQ(shell.busy, 0);
  // Success leaves the gauge full, whereas a failed job sets it back to {0, 100}.
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(EngineTest, IsoAndToastInputs) {
  Bytes iso = PlainImage(5);
  WriteFile(Path("disc.iso"), iso);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.iso"));
  EXPECT_EQ(shell.progress, (std::vector<RecordingShell::Progress>{{0, 100}}));  // nothing written, gauge empty
  WriteFile(Path("game.toast"), iso);
  ASSERT_TRUE(ConvertImage(&shell, "game.toast"));
  EXPECT_FALSE(Exists(Path("game.iso")));

  // With CSO output the input itself is compressed, whatever its case.
  WriteFile(Path("DISC.ISO"), iso);
  shell.outputChoice = 1;
  ASSERT_TRUE(ConvertImage(&shell, "DISC.ISO"));
  EXPECT_TRUE(Exists(Path("DISC.cso")));
  // This relies on a file system that tells upper from lower case: on one that does not, DISC.iso
  // would be found as DISC.ISO.
  EXPECT_FALSE(Exists(Path("DISC.iso")));
  ASSERT_TRUE(ConvertImage(&shell, "game.toast"));
  EXPECT_TRUE(Exists(Path("game.cso")));
  // Both inputs hold the same sectors and use the same level, so the output must not depend on the
  // input's name or format row.
  EXPECT_EQ(ReadFile(Path("game.cso")), ReadFile(Path("DISC.cso")));
  EXPECT_EQ(ReadFile(Path("DISC.ISO")), iso);
}

TEST_F(EngineTest, DefaultLevelIsZlibsDefaultNotStored) {
  Bytes iso = TextBytes(64 * 2048, 7);
  WriteFile(Path("a.iso"), iso);
  WriteFile(Path("b.iso"), iso);
  RecordingShell shell;
  shell.outputChoice = 1;
  // Entry 0 stands for zlib's default. Passed on as a plain level, 0 would make zlib store the
  // data uncompressed.
  shell.levelChoice = 0;
  ASSERT_TRUE(ConvertImage(&shell, "a.iso"));
  shell.levelChoice = 6;  // zlib's default level
  ASSERT_TRUE(ConvertImage(&shell, "b.iso"));
  Bytes a = ReadFile(Path("a.cso"));
  // The input is 131072 bytes, so the CSO must stay below 65536. Stored blocks could not do that,
  // and the comparison below then ties the result to level 6.
  EXPECT_LT(a.size(), iso.size() / 2);
  EXPECT_EQ(a, ReadFile(Path("b.cso")));
  EXPECT_EQ(ZlibLevelForEntry(0), Z_DEFAULT_COMPRESSION);
  EXPECT_EQ(ZlibLevelForEntry(9), 9);
}

TEST_F(EngineTest, EachJobStartsFromTheDefaultLayout) {
  // 307200 bytes are 150 sectors of 2048, placed before the data so that the first job ends with a
  // start offset other than zero.
  Bytes nrg(307200, 0);
  Append(nrg, PlainImage(2));
  WriteFile(Path("a.nrg"), nrg);
  Bytes bin;
  for (uint32_t i = 0; i < 3; ++i) Append(bin, RawSector(i, 1, SectorPayload(i)));
  WriteFile(Path("b.bin"), bin);
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "a.nrg"));
  EXPECT_EQ(JobState.startOffset, 307200u);
  ASSERT_TRUE(ConvertImage(&shell, "b.bin"));
  // JobState is shared by successive jobs. If the offset of the first stayed, the second would
  // start reading far beyond the end of its three raw sectors.
  EXPECT_EQ(JobState.startOffset, 0u);
  EXPECT_EQ(ReadFile(Path("b.iso")), PlainImage(3));
}

TEST_F(EngineTest, MissingZlibFailsTheCsoPassOnly) {
  WriteFile(Path("disc.img"), PlainImage(3));
  RecordingShell shell;
  shell.outputChoice = 1;
  ZlibAvailable = false;
  bool ok = ConvertImage(&shell, "disc.img");
  // Restored before any assertion: a fatal one returns from the test at once, and later tests in
  // this process would then run without zlib.
  ZlibAvailable = true;
  EXPECT_FALSE(ok);
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, 1);
  EXPECT_EQ(shell.errors[0].message, "z.library required");
  // The ISO pass does not need zlib, so its output is complete even though the job as a whole
  // fails.
  EXPECT_EQ(ReadFile(Path("disc.iso")), PlainImage(3));
  EXPECT_EQ(ReadFile(Path("disc.cso")).size(), 0u);  // created, never written
}

TEST_F(EngineTest, DroppedArgumentConvertsInItsDirectory) {
  std::filesystem::create_directory(Path("drawer"));
  WriteFile(Path("drawer/disc.img"), PlainImage(2));
  auto before = std::filesystem::current_path();
  DirLock drawer = Lock(Path("drawer").c_str());
  ASSERT_NE(drawer, NO_LOCK);
  RecordingShell shell;
  // The name is relative to the locked folder, not to the current directory. The lock stays with
  // the caller, who releases it after the job.
  EXPECT_TRUE(ConvertDroppedArg(&shell, DroppedArg{drawer, "disc.img"}));
  UnLock(drawer);
  // The job may change directory to reach the file, but the caller must get its own back, or later
  // relative names would lead elsewhere.
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_EQ(ReadFile(Path("drawer/disc.iso")), PlainImage(2));
}

}  // namespace
