// vellumix mount and umount, run as a user runs them, on FUSE: the mounted
// NAME.iso holds the converted ISO's bytes, tools that read ISO list its
// files, a damaged block fails only the reads that cover it, and the mount
// goes on SIGTERM, SIGINT and umount. Skipped, with the reason, where the
// machine has no FUSE (CI has it, and runs as root).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "core/format_table.h"
#include "platform/fuse_support.h"
#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cli_run.h"
#include "support/cso_encoder.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSamples = fs::path(__FILE__).parent_path() / "../../shared/samples";

// The lines of /proc/self/mountinfo that name folder as a mount point.
bool IsMounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string whole = fs::weakly_canonical(folder).string();
  std::string line;
  while (std::getline(in, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const size_t end = line.find(' ', at + 1);
    if (line.substr(at + 1, end - at - 1) == whole) return true;
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// The background daemon serving image: the process whose arguments are
// vellumix's, "mount" and image.
pid_t DaemonOf(const std::string& image) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      words.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    if (words.size() >= 3 && words[0] == Binary() && words[1] == "mount" && words[2] == image) found = pid;
  }
  closedir(proc);
  return found;
}

// Whether the format the image's name says has a view: mounting is the
// view's, and a format without one is refused with that said.
bool Viewable(const std::string& image) {
  const FormatEntry* row = FindFormat(fs::path(image).extension().string().substr(1).c_str());
  return row != nullptr && row->view != nullptr;
}

// The output of command, run by the shell.
std::string Output(const std::string& command, int* status = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int rc = pipe != nullptr ? pclose(pipe) : -1;
  if (status != nullptr) *status = rc;
  return text;
}

// Reads length bytes at offset of file with its own read: the count, or
// -errno.
ssize_t ReadRange(const std::string& file, off_t offset, size_t length, Bytes& out) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  out.assign(length, 0);
  size_t done = 0;
  ssize_t rc = 0;
  while (done < length && (rc = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done))) > 0)
    done += static_cast<size_t>(rc);
  const int error = errno;
  ::close(fd);
  if (rc < 0) return -error;
  out.resize(done);
  return static_cast<ssize_t>(done);
}

class MountTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    const std::string why = FuseUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << "no FUSE here: " << why;
  }
  // Nothing stays mounted in the scratch folder, whatever a test did.
  void TearDown() override {
    for (const std::string& folder : mounted_)
      if (IsMounted(folder)) Output("umount -l '" + folder + "'");
    ScratchTest::TearDown();
  }

  CliRun Vellumix(const std::vector<std::string>& args) {
    return Finish(Start(args, Path(".out"), Path(".err")), Path(".out"), Path(".err"));
  }
  // Mounts image on folder (its default when empty) in the background.
  CliRun MountImage(const std::string& image, const std::string& folder, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"mount", image};
    if (!folder.empty()) args.push_back(folder);
    args.insert(args.end(), more.begin(), more.end());
    mounted_.push_back(Path(folder.empty() ? fs::path(image).stem().string() : folder));
    return Vellumix(args);
  }
  // An ISO 9660 image with a few files, made by genisoimage.
  Bytes ContentIso() {
    fs::create_directories(Path("content/DATA"));
    WriteFile(Path("content/README.TXT"), TextBytes(5000, 1));
    WriteFile(Path("content/DATA/NOISE.BIN"), RandomBytes(300000, 2));
    WriteFile(Path("content/DATA/TEXT.DOC"), TextBytes(200000, 3));
    int status = 0;
    const std::string said = Output("genisoimage -quiet -V MOUNTTEST -o content.iso content", &status);
    if (status != 0) return Bytes();
    return ReadFile(Path("content.iso"));
  }

  std::vector<std::string> mounted_;
};

struct Fixture {
  const char* format;
  std::function<std::vector<std::string>(const Bytes& iso)> write;  // writes the files; the image's name first
};

// Each fixture holds the ISO; the mount of each shows the bytes its
// conversion writes, and tools read the file system in it.
TEST_F(MountTest, MountedIsoIsTheConversionsAndToolsReadIt) {
  const Bytes iso = ContentIso();
  if (iso.empty()) GTEST_SKIP() << "genisoimage is not installed (tools/setup.sh installs it)";
  const Fixture fixtures[] = {
      {"bin",
       [](const Bytes& image) {
         Bytes bin;
         for (uint32_t i = 0; i < image.size() / 2048; ++i)
           Append(bin, RawSector(i, 1, Bytes(image.begin() + i * 2048, image.begin() + (i + 1) * 2048)));
         WriteFile("raw.bin", bin);
         return std::vector<std::string>{"raw.bin"};
       }},
      {"cso",
       [](const Bytes& image) {
         WriteFile("game.cso", BuildCsoOfImage(image, CsoTail::Short).bytes);
         return std::vector<std::string>{"game.cso"};
       }},
      {"chd",
       [](const Bytes& image) {
         ChdFixture chd;
         chd.codecs = {"zlib", "lzma"};
         chd.data = image;
         chd.meta.push_back({"DVD ", Bytes{0}, 1});
         WriteFile("disc.chd", WriteChd(chd));
         return std::vector<std::string>{"disc.chd"};
       }},
      {"daa set",
       [](const Bytes& image) {
         const Bytes stream = EncodeDaa(DaaFromIso(image, 16384));
         const std::vector<std::string> names = {"movie.daa", "movie.d00", "movie.d01"};
         WriteVolumes(names, SplitDaa(stream, {stream.size() / 3, stream.size() * 2 / 3}));
         return names;
       }},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.format);
    const std::string image = f.write(iso)[0];
    const std::string stem = fs::path(image).stem().string();
    CliRun convert = Vellumix({"-q", "-f", "-o", "converted.iso", image});
    ASSERT_EQ(convert.status, 0) << convert.err;
    if (!Viewable(image)) {
      std::printf("note: %s is not mounted: its format has no view yet\n", image.c_str());
      continue;
    }

    // The default folder: made beside the image, named after it.
    CliRun mount = MountImage(image, "");
    ASSERT_EQ(mount.status, 0) << mount.err;
    const std::string file = stem + "/" + stem + ".iso";
    EXPECT_TRUE(IsMounted(stem));
    int status = 0;
    EXPECT_EQ(Output("cmp " + file + " converted.iso", &status), "");
    EXPECT_EQ(status, 0);
    const std::string listing = Output("isoinfo -l -i " + file, &status);
    EXPECT_EQ(status, 0) << listing;
    for (const char* name : {"README.TXT", "NOISE.BIN", "TEXT.DOC"})
      EXPECT_NE(listing.find(name), std::string::npos) << listing;
    // Random reads, some across blocks, some past the end.
    const Bytes converted = ReadFile(Path("converted.iso"));
    std::mt19937 random(7);
    for (int i = 0; i < 60; ++i) {
      const size_t at = random() % (converted.size() + 4096);
      const size_t length = random() % 70000;
      Bytes got;
      ASSERT_GE(ReadRange(file, static_cast<off_t>(at), length, got), 0);
      const size_t expect = at >= converted.size() ? 0 : std::min(length, converted.size() - at);
      ASSERT_EQ(got.size(), expect) << at;
      EXPECT_TRUE(std::equal(got.begin(), got.end(),
                             converted.begin() + static_cast<ptrdiff_t>(std::min(at, converted.size()))));
    }
    // Read-only: no write, no new file.
    EXPECT_LT(::open(file.c_str(), O_WRONLY), 0);
    EXPECT_LT(::open((stem + "/new").c_str(), O_WRONLY | O_CREAT, 0644), 0);

    // SIGTERM ends the daemon: the mount goes, and so does the folder it made.
    const pid_t daemon = DaemonOf(image);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !IsMounted(stem) && !fs::exists(Path(stem)); })) << stem;
    EXPECT_TRUE(WaitFor([&] { return ::kill(daemon, 0) != 0; }));
  }
}

// The ways a mount ends: umount and SIGINT, on a folder the user made,
// which stays; and the foreground daemon says nothing on a clean end.
TEST_F(MountTest, UnmountAndSignalsEndTheMount) {
  const Bytes iso = MixedIso(300, 5);
  Bytes bin;
  for (uint32_t i = 0; i < 300; ++i)
    Append(bin, RawSector(i, 1, Bytes(iso.begin() + i * 2048, iso.begin() + (i + 1) * 2048)));
  WriteFile("a.bin", bin);
  fs::create_directories(Path("here"));

  CliRun mount = MountImage("a.bin", "here");
  ASSERT_EQ(mount.status, 0) << mount.err;
  EXPECT_NE(mount.out.find("here/a.iso"), std::string::npos) << mount.out;
  EXPECT_EQ(ReadFile(Path("here/a.iso")), iso);
  CliRun umount = Vellumix({"umount", "here"});
  EXPECT_EQ(umount.status, 0) << umount.err;
  EXPECT_TRUE(WaitFor([&] { return !IsMounted("here"); }));
  EXPECT_TRUE(fs::is_directory(Path("here")));  // the user's folder stays
  EXPECT_TRUE(WaitFor([&] { return DaemonOf("a.bin") < 0; }));
  // fusermount3 -u, as any FUSE mount is ended.
  mount = MountImage("a.bin", "here");
  ASSERT_EQ(mount.status, 0) << mount.err;
  int status = 0;
  EXPECT_EQ(Output("fusermount3 -u here", &status), "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsMounted("here") && DaemonOf("a.bin") < 0; }));

  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    mounted_.push_back(Path("here"));
    const pid_t foreground = Start({"mount", "-f", "a.bin", "here"}, Path("fg.out"), Path("fg.err"));
    ASSERT_TRUE(WaitFor([&] { return IsMounted("here"); }));
    EXPECT_EQ(ReadFile(Path("here/a.iso")), iso);
    ::kill(foreground, signo);
    CliRun end = Finish(foreground, Path("fg.out"), Path("fg.err"));
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(IsMounted("here"));
  }
  // Nothing mounted there any more: umount says so and fails.
  CliRun again = Vellumix({"umount", "here"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("here"), std::string::npos) << again.err;
}

// A block whose bytes are damaged, or whose index entry is, fails the
// reads that cover it with EIO, and only those: the rest of the image reads
// as converted. The daemon says the fault once, in the conversion's words.
TEST_F(MountTest, DamagedBlockFailsOnlyTheReadsThatCoverIt) {
  const Bytes iso = MixedIso(64, 9);  // 2048-byte blocks, two to a page
  struct Read {
    off_t at;
    size_t length;
    bool fails;
  };
  struct Damage {
    const char* name;
    std::function<void(CsoFile&)> apply;
    std::vector<Read> reads;
  };
  const Damage damages[] = {
      {"block 20's bytes",  // 40960..43007: in the page at 40960
       [](CsoFile& cso) {
         for (uint64_t at = cso.blockOffsets[20]; at < cso.blockOffsets[21]; ++at) cso.bytes[at] ^= 0x5A;
       },
       {
           {0, 4096, false},
           {36864, 4096, false},        // the page before the bad block's
           {40960, 1, true},            // its first byte
           {43007, 1, true},            // its last byte
           {38000, 4000, true},         // a read that runs into it
           {45056, 4096, false},        // the page after it
           {40960, 4096, true},         // again: still refused, never wrong bytes
           {0, iso.size(), true},       // the whole image
           {49152, iso.size(), false},  // from after it to the end
       }},
      {"block 3's index entry",  // past block 4's: blocks 2 and 3, the page at 4096, cannot be placed
       [](CsoFile& cso) { cso.bytes[24 + 4 * 3 + 1] ^= 0x40; },
       {
           {0, 4096, false},
           {4096, 1, true},
           {8191, 1, true},
           {8192, 4096, false},
           {0, iso.size(), true},
           {8192, iso.size(), false},
       }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    CsoFile cso = BuildCsoOfImage(iso, CsoTail::Short);
    d.apply(cso);
    WriteFile("bad.cso", cso.bytes);
    CliRun convert = Vellumix({"-q", "bad.cso"});
    ASSERT_EQ(convert.status, 1);
    ASSERT_FALSE(convert.err.empty());
    const std::string conversionSays = convert.err.substr(0, convert.err.find('\n'));

    fs::create_directories(Path("m"));
    mounted_.push_back(Path("m"));
    const pid_t daemon = Start({"mount", "-f", "bad.cso", "m"}, Path("d.out"), Path("d.err"));
    ASSERT_TRUE(WaitFor([&] { return IsMounted("m"); }));
    for (const Read& r : d.reads) {
      SCOPED_TRACE(r.at);
      Bytes got;
      const ssize_t rc = ReadRange("m/bad.iso", r.at, r.length, got);
      if (r.fails) {
        EXPECT_EQ(rc, -EIO);
      } else {
        ASSERT_GE(rc, 0);
        const size_t expect = std::min(r.length, iso.size() - static_cast<size_t>(r.at));
        ASSERT_EQ(got.size(), expect);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), iso.begin() + r.at));
      }
    }
    ::kill(daemon, SIGTERM);
    CliRun end = Finish(daemon, Path("d.out"), Path("d.err"));
    EXPECT_EQ(end.status, 0);
    // The first fault said is the one the conversion stops at, however
    // often it was read, each fault once.
    EXPECT_EQ(end.err.rfind(conversionSays, 0), 0u) << end.err << "\nconversion: " << conversionSays;
    std::vector<std::string> lines;
    for (size_t at = 0; at < end.err.size();) {
      const size_t eol = end.err.find('\n', at);
      lines.push_back(end.err.substr(at, eol - at));
      at = eol == std::string::npos ? end.err.size() : eol + 1;
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << end.err;
    EXPECT_FALSE(IsMounted("m"));
  }
}

// Two mounts at once, each read by several threads at random and by one
// reader from start to end (whose read-ahead workers decode beside them):
// every read gives the image's bytes, and the daemons end cleanly (under
// the thread sanitizer, with no report).
TEST(MountThreadTest, SeveralReadersOfTwoMountsAtOnce) {
  const std::string why = FuseUnavailableReason();
  if (!why.empty()) GTEST_SKIP() << "no FUSE here: " << why;
  const fs::path dir = fs::temp_directory_path() / ("vellumix-mount-threads-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Served {
    std::string image, folder, file;
    Bytes iso;
    pid_t daemon = -1;
  };
  Served served[2];
  for (int i = 0; i < 2; ++i) {
    Served& m = served[i];
    m.iso = MixedIso(2048 + 7 * static_cast<uint32_t>(i), 20 + static_cast<uint32_t>(i));
    m.image = (dir / ("t" + std::to_string(i) + ".cso")).string();
    m.folder = (dir / ("m" + std::to_string(i))).string();
    m.file = m.folder + "/t" + std::to_string(i) + ".iso";
    WriteFile(m.image, BuildCsoOfImage(m.iso, CsoTail::Short).bytes);
    fs::create_directories(m.folder);
    m.daemon = Start({"mount", "-f", "--cache", "1M", m.image, m.folder}, m.folder + ".out", m.folder + ".err");
  }
  for (Served& m : served) ASSERT_TRUE(WaitFor([&] { return IsMounted(m.folder); })) << m.folder;
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      const Served& m = served[t % 2];
      std::mt19937 random(static_cast<uint32_t>(t));
      for (int i = 0; i < 150; ++i) {
        const size_t at = random() % m.iso.size();
        const size_t length = 1 + random() % 100000;
        Bytes got;
        const ssize_t rc = ReadRange(m.file, static_cast<off_t>(at), length, got);
        const size_t expect = std::min(length, m.iso.size() - at);
        if (rc != static_cast<ssize_t>(expect) || !std::equal(got.begin(), got.end(), m.iso.begin() + at)) ++wrong;
      }
    });
  for (const Served& m : served)
    readers.emplace_back([&] {
      if (ReadFile(m.file) != m.iso) ++wrong;
    });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  for (Served& m : served) {
    ::kill(m.daemon, SIGTERM);
    CliRun end = Finish(m.daemon, m.folder + ".out", m.folder + ".err");
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err, "");
    if (IsMounted(m.folder)) Output("umount -l '" + m.folder + "'");
  }
  fs::remove_all(dir);
}

// What cannot be mounted is said in one line, before any mount: an image
// the conversion refuses, with the conversion's words and exit code; a
// machine without FUSE; a folder that is not there; a bad --cache.
TEST_F(MountTest, RefusalsSayWhyInOneLine) {
  WriteFile("a.bin", Bytes(2352 * 20, 0));
  Bytes huge = BuildCsoOfImage(MixedIso(10, 1), CsoTail::Short).bytes;
  huge[8 + 5] = 0x02;  // the header's size of the ISO: 2 TiB and more
  WriteFile("huge.cso", huge);
  WriteFile("plain.txt", TextBytes(3000, 1));
  for (const char* image : {"missing.cso", "huge.cso", "plain.txt"}) {
    SCOPED_TRACE(image);
    CliRun convert = Vellumix({"-q", image});
    CliRun mount = MountImage(image, "");
    EXPECT_EQ(mount.status, convert.status);
    EXPECT_EQ(mount.err, convert.err.substr(0, convert.err.find('\n') + 1));
    EXPECT_FALSE(fs::exists(Path(fs::path(image).stem().string())));  // no folder left behind
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"mount", "a.bin", "nowhere"}, 1, "vellumix: cannot mount: nowhere: No such file or directory\n"},
      {{"mount", "a.bin", "a.bin"}, 1, "vellumix: cannot mount: a.bin: not a folder\n"},
      {{"mount", "--cache", "12Q", "a.bin"}, 2, "not a size"},
      {{"mount", "--cache", "99999999999999999999", "a.bin"}, 2, "not a size"},
      {{"mount"}, 2, "IMAGE is required"},
      {{"umount"}, 2, "DIR is required"},
      {{"mount", "--format", "xyz", "a.bin"}, 2, "unknown format: xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    CliRun r = Vellumix(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // No FUSE device: one line, exit 1, nothing made.
  setenv("VELLUMIX_TEST_FUSE_DEVICE", Path("no-such-device").c_str(), 1);
  CliRun none = Vellumix({"mount", "a.bin"});
  unsetenv("VELLUMIX_TEST_FUSE_DEVICE");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "vellumix: cannot mount: FUSE is not available here (" + Path("no-such-device") +
                          ": No such file or directory)\n");
  EXPECT_FALSE(fs::exists(Path("a")));
}

// A protected DAA is opened with its password, from --password-file or
// asked on the terminal as the conversion asks; a wrong one is refused as
// the conversion refuses it. The real image's password is "test".
TEST_F(MountTest, ProtectedDaaTakesItsPassword) {
  const fs::path sample = kSamples / "02_poweriso-4.6-encrypted.daa";
  const fs::path source = kSamples / "00_input.iso";
  if (!fs::exists(sample) || !fs::exists(source)) GTEST_SKIP() << "no samples at " << kSamples;
  if (!Viewable("secret.daa")) GTEST_SKIP() << "DAA images have no view yet, so they cannot be mounted";
  fs::copy_file(sample, Path("secret.daa"));
  const Bytes iso = ReadFile(source.string());
  WriteFile("pass", Bytes{'t', 'e', 's', 't', '\n'});
  WriteFile("wrong", Bytes{'n', 'o', 'p', 'e', '\n'});

  CliRun wrong = MountImage("secret.daa", "", {"--password-file", "wrong"});
  CliRun wrongConvert = Vellumix({"-q", "--password-file", "wrong", "secret.daa"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, wrongConvert.err);

  CliRun mount = MountImage("secret.daa", "", {"--password-file", "pass"});
  ASSERT_EQ(mount.status, 0) << mount.err;
  EXPECT_EQ(ReadFile(Path("secret/secret.iso")), iso);
  EXPECT_EQ(Vellumix({"umount", "secret"}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Path("secret")); }));

  // Asked on the terminal, with no flag.
  mounted_.push_back(Path("secret"));
  CliRun asked = RunOnTerminal({"mount", "secret.daa"}, {"test"});
  EXPECT_EQ(asked.status, 0) << asked.out;
  EXPECT_NE(asked.out.find("password: "), std::string::npos) << asked.out;
  ASSERT_TRUE(WaitFor([&] { return IsMounted("secret"); }));
  EXPECT_EQ(ReadFile(Path("secret/secret.iso")), iso);
  EXPECT_EQ(Vellumix({"umount", "secret"}).status, 0);
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(Path("secret")); }));
}

}  // namespace
