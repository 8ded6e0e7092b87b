// The bound on every ISO (1 TiB), held before any output exists (or, for an
// image that declares no size, where the output would pass it), and the
// sparse output file: zero pages become holes, at the right size and with
// the right bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/results.h"
#include "platform/dos.h"
#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cli_run.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

class BoundsAndHolesTest : public ScratchTest {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
    return Finish(Start(args, Path(".out"), Path(".err"), fileSizeLimit), Path(".out"), Path(".err"));
  }

  // The names in the folder but the harness's own, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != ".out" && name != ".err") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A file of size bytes that holds head at its start and is a hole after it;
// false when the file system cannot hold a file that large.
bool WriteSparse(const std::string& path, const Bytes& head, uint64_t size) {
  WriteFile(path, head);
  return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// Bytes the file system gives the file, from st_blocks.
uint64_t Allocated(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : UINT64_MAX;
}

// Whether this file system leaves a hole where nothing was written: a file
// of 1 MiB with one byte at its end takes far less.
bool HolesSupported(const std::string& path) {
  const bool made = WriteSparse(path, {}, 1 << 20);
  const int fd = ::open(path.c_str(), O_WRONLY);
  const bool wrote = fd >= 0 && ::pwrite(fd, "x", 1, (1 << 20) - 1) == 1;
  if (fd >= 0) ::close(fd);
  const bool holes = made && wrote && Allocated(path) < (1 << 19);
  std::filesystem::remove(path);
  return holes;
}

// Writes a file that always fits.
std::function<bool(const std::string&)> Laid(const std::function<Bytes()>& bytes) {
  return [bytes](const std::string& path) {
    WriteFile(path, bytes());
    return true;
  };
}

constexpr uint64_t kTiB = kMaxIsoOutput;

// A UDIF image of one table: a zero run whose end is the image's size, which
// the trailer declares.
Bytes ZeroDmg(uint64_t sectors) {
  UdifWriter w;
  w.AddEntry({kUdifZero, 0, sectors, 0, 0});  // without the writer's copy of its zeros
  w.sector = sectors;
  w.EndTable();
  return w.Image();
}

// A UIF image of one zero block of so many 2048-byte sectors.
Bytes ZeroUif(uint32_t sectors) {
  UifImage image;
  image.blocks.push_back({3, {}, 0, sectors, std::nullopt, std::nullopt});
  return EncodeUif(image);
}

// A CSO or ZSO header and index for so many bytes in blocks of 1 MiB, every
// block empty, at the start of a file as long as deflate's ratio allows
// (the rest a hole); false when the file system cannot hold it.
bool WriteCsoIndex(const std::string& path, const char* magic, uint64_t bytes) {
  const uint32_t blockSize = 1 << 20;
  const uint64_t blocks = (bytes + blockSize - 1) / blockSize;
  Bytes head(magic, magic + 4);
  AppendLe32(head, 24);
  AppendLe64(head, bytes);
  AppendLe32(head, blockSize);
  AppendLe32(head, 1);  // version 1, align 0
  const auto end = static_cast<uint32_t>(24 + 4 * (blocks + 1));
  for (uint64_t k = 0; k <= blocks; ++k) AppendLe32(head, end);
  return WriteSparse(path, head, bytes / 1032 + (1 << 20));
}

// A DVD CHD: one zlib hunk of zeros, then references to it up to the size.
Bytes ZeroChd(uint64_t bytes) {
  ChdFixture f;
  f.codecs = {"zlib"};
  f.hunkBytes = 512 * 1024;
  f.data = Bytes(f.hunkBytes, 0);
  f.zeroTailHunks = bytes / f.hunkBytes - 1;
  f.rawSha1 = false;
  f.meta = {{"DVD ", {0}}};
  Bytes file = WriteChd(f);
  // The reader takes at most eight hunks per byte of file.
  file.resize(std::max<size_t>(file.size(), (f.zeroTailHunks + 8) / 8 + 1024), 0);
  return file;
}

// Images whose headers or tables declare an ISO past the bound are refused,
// converted, checked or described, before any output exists: no ISO, no
// temporary file beside it. An image of exactly the bound is not refused
// for its size (its conversion, not run here, would take hours).
TEST_F(BoundsAndHolesTest, ImagesDeclaringMoreThanTheBoundAreRefusedBeforeAnyOutput) {
  const std::string declares = "image too large: it declares more than 1 TiB";
  struct Case {
    const char* label;
    std::string name;
    std::function<bool(const std::string& path)> lay;  // false: the file system cannot hold it
  } cases[] = {
      {"dmg zero chunk", "z.dmg", Laid([] { return ZeroDmg(kTiB / 512 + 1); })},
      {"dmg of 2 PB", "p.dmg", Laid([] { return ZeroDmg(uint64_t{1} << 42); })},
      {"uif zero block", "z.uif", Laid([] { return ZeroUif(static_cast<uint32_t>(kTiB / 2048 + 1)); })},
      {"chd self hunks", "z.chd", Laid([] { return ZeroChd(kTiB + 512 * 1024); })},
      {"gi sparse part", "z.gi",
       [](const std::string& path) { return WriteSparse(path, MixedIso(1, 3), kTiB + 2048); }},
      {"cso index", "z.cso", [](const std::string& path) { return WriteCsoIndex(path, "CISO", kTiB + 2048); }},
      {"zso index", "z.zso", [](const std::string& path) { return WriteCsoIndex(path, "ZISO", kTiB + 2048); }},
      {"bin sparse", "z.bin",
       [](const std::string& path) {
         return WriteSparse(path, RawSector(0, 1, SectorPayload(0)), (kTiB / 2048 + 1) * 2352);
       }},
  };
  for (const Case& c : cases) {
    if (!c.lay(Path(c.name))) {
      std::printf("[ skipped ] %s: the file system holds no file that large\n", c.label);
      continue;
    }
    const std::vector<std::string> inputs = Names();
    // The message, then the reader's reason where it gave one.
    const std::string line = "vellumix: " + c.name + ": ";
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{}, {"--test"}, {"--cso", "-f"}, {"--info"}, {"--info", "--json"}}) {
      std::vector<std::string> args = flags;
      args.push_back(c.name);
      const CliRun r = Vellumix(args);
      const std::string what = std::string(c.label) + (flags.empty() ? "" : " " + flags[0]);
      EXPECT_EQ(r.status, 1) << what << ": " << r.out;
      EXPECT_NE(r.err.find(declares), std::string::npos) << what << ": " << r.err;
      if (flags.empty()) {
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
      }
      EXPECT_EQ(r.out.find("OK"), std::string::npos) << what << ": " << r.out;
      EXPECT_EQ(Names(), inputs) << what;
    }
    for (const std::string& name : inputs) std::filesystem::remove(Path(name));
  }

  // The bound itself is allowed: --info tells the size.
  WriteFile(Path("b.dmg"), ZeroDmg(kTiB / 512));
  const CliRun r = Vellumix({"--info", "b.dmg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1099511627776 bytes"), std::string::npos) << r.out;
}

// An image whose size is declared nowhere (a DMG without its trailer may
// give up to 1032 bytes for each byte of its file) stops where its output
// would pass the bound, converted or checked, and leaves no output behind.
TEST_F(BoundsAndHolesTest, AnImageDecodingPastTheBoundStopsThere) {
  UdifWriter w;
  w.AddEntry({kUdifZero, 0, kTiB / 512 + 1, 0, 0});
  w.sector = kTiB / 512 + 1;
  w.EndTable();
  const Bytes list = w.Image({}, false);
  // The list at the end of a file large enough to be allowed that much.
  const uint64_t hole = kTiB / 1032 + (64 << 20);
  if (!WriteSparse(Path("u.dmg"), {}, hole)) GTEST_SKIP() << "the file system holds no file that large";
  const int fd = ::open(Path("u.dmg").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, list.data(), list.size(), static_cast<off_t>(hole)), static_cast<ssize_t>(list.size()));
  ::close(fd);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"u.dmg"}, {"--test", "u.dmg"}, {"--no", "u.dmg"}}) {
    const CliRun r = Vellumix(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("vellumix: u.dmg: image too large"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find("OK"), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_EQ(Names(), std::vector<std::string>{"u.dmg"}) << args[0];  // even --no keeps nothing
  }
}

// The same bytes reach a new file through every kind of write: copied in
// small pieces or in one large write, or by reference, on the caller's
// thread or the helper's. Zero runs in the middle and at the end (neither
// aligned) read back as zeros at the right size, their whole pages left as
// holes; a write of zeros over bytes written before replaces them.
TEST_F(BoundsAndHolesTest, ZeroPagesOfANewFileAreHolesAndReadBackAsZeros) {
  const bool holes = HolesSupported(Path("probe"));
  Bytes expected = RandomBytes(5000, 1);
  expected.resize((1 << 20) + 123, 0);
  Append(expected, RandomBytes((2 << 20) - expected.size(), 2));
  expected.resize((3 << 20) + 100, 0);
  const auto size = static_cast<int32_t>(expected.size());
  struct Way {
    const char* label;
    std::function<bool(FileHandle*, const Bytes&)> write;
  } ways[] = {
      {"copied, 2048 at a time",
       [](FileHandle* f, const Bytes& b) {
         for (size_t at = 0; at < b.size(); at += 2048) {
           const auto n = static_cast<int32_t>(std::min<size_t>(2048, b.size() - at));
           if (Write(f, b.data() + at, n) != n) return false;
         }
         return true;
       }},
      {"copied at once",
       [](FileHandle* f, const Bytes& b) { return Write(f, b.data(), int32_t(b.size())) == int32_t(b.size()); }},
      {"by reference, in the background",
       [](FileHandle* f, const Bytes& b) {
         for (size_t at = 0; at < b.size(); at += 65536) {
           const auto n = static_cast<int32_t>(std::min<size_t>(65536, b.size() - at));
           if (WriteByReference(f, b.data() + at, n) != n || !FlushInBackground(f)) return false;
         }
         return Flush(f);
       }},
  };
  for (const Way& way : ways) {
    FileHandle* out = Open(Path("f").c_str(), MODE_EXCLUSIVE);
    ASSERT_NE(out, nullptr) << way.label;
    ASSERT_TRUE(way.write(out, expected)) << way.label;
    EXPECT_EQ(GetFileSize(out), size) << way.label;
    ASSERT_TRUE(Close(out)) << way.label;
    EXPECT_EQ(ReadFile(Path("f")), expected) << way.label;
    if (holes) {
      EXPECT_LT(Allocated(Path("f")), uint64_t{3} << 19) << way.label;  // of 3 MiB, 2 are zeros
    }
    std::filesystem::remove(Path("f"));
  }

  // Zeros over written bytes, seeking back as the CSO writer does for its
  // index, and a zero tail the file system sees after a Flush.
  FileHandle* out = Open(Path("g").c_str(), MODE_EXCLUSIVE);
  ASSERT_NE(out, nullptr);
  Bytes data = RandomBytes(1 << 20, 3);
  ASSERT_EQ(Write(out, data.data(), 1 << 20), 1 << 20);
  const Bytes zeros(1 << 18, 0);
  ASSERT_EQ(WriteByReference(out, zeros.data(), 1 << 18), 1 << 18);
  ASSERT_TRUE(ChangeFilePosition(out, 8192, OFFSET_BEGINNING));
  ASSERT_EQ(Write(out, zeros.data(), 65536), 65536);
  ASSERT_TRUE(Flush(out));
  std::fill(data.begin() + 8192, data.begin() + 8192 + 65536, 0);
  data.resize((1 << 20) + (1 << 18), 0);
  EXPECT_EQ(ReadFile(Path("g")), data);
  ASSERT_TRUE(Close(out));
}

// Only a run of zero pages of 64 KiB or more becomes a hole, counted over
// the pieces of one write however small they are: a shorter run is
// written, as a hole would split the write around it for a few blocks.
// The bytes read back the same through every way of writing them.
TEST_F(BoundsAndHolesTest, OnlyZeroRunsOf64KiBOrMoreBecomeHoles) {
  const bool holes = HolesSupported(Path("probe"));
  constexpr size_t kKiB = 1024;
  Bytes expected = RandomBytes(64 * kKiB, 5);
  expected.resize(expected.size() + 60 * kKiB, 0);  // too short for a hole
  Append(expected, RandomBytes(64 * kKiB, 6));
  expected.resize(expected.size() + 64 * kKiB, 0);  // just long enough
  Append(expected, RandomBytes(4 * kKiB, 7));
  expected.resize(expected.size() + 256 * kKiB, 0);
  Append(expected, RandomBytes(4 * kKiB + 100, 8));
  const uint64_t data = (64 + 60 + 64 + 4 + 4) * kKiB + 100;  // the bytes that are not holes
  struct Way {
    const char* label;
    std::function<bool(FileHandle*, const Bytes&)> write;
  } ways[] = {
      {"copied at once",
       [](FileHandle* f, const Bytes& b) { return Write(f, b.data(), int32_t(b.size())) == int32_t(b.size()); }},
      {"copied, 2048 at a time",
       [](FileHandle* f, const Bytes& b) {
         for (size_t at = 0; at < b.size(); at += 2048) {
           const auto n = static_cast<int32_t>(std::min<size_t>(2048, b.size() - at));
           if (Write(f, b.data() + at, n) != n) return false;
         }
         return Flush(f);
       }},
      // Pieces of 2048 bytes apart in memory, gathered into one write: no
      // page lies inside one of them.
      {"by reference, in pieces of 2048 bytes",
       [](FileHandle* f, const Bytes& b) {
         static std::vector<Bytes> pieces;
         pieces.clear();
         for (size_t at = 0; at < b.size(); at += 2048)
           pieces.emplace_back(b.begin() + static_cast<ptrdiff_t>(at),
                               b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), at + 2048)));
         for (const Bytes& piece : pieces)
           if (WriteByReference(f, piece.data(), int32_t(piece.size())) != int32_t(piece.size())) return false;
         return Flush(f);
       }},
  };
  for (const Way& way : ways) {
    FileHandle* out = Open(Path("h").c_str(), MODE_EXCLUSIVE);
    ASSERT_NE(out, nullptr) << way.label;
    ASSERT_TRUE(way.write(out, expected)) << way.label;
    ASSERT_TRUE(Close(out)) << way.label;
    EXPECT_EQ(ReadFile(Path("h")), expected) << way.label;
    if (holes) {
      const uint64_t allocated = Allocated(Path("h"));
      EXPECT_GE(allocated, data - 100) << way.label;        // the 60 KiB of zeros were written
      EXPECT_LT(allocated, data + 64 * kKiB) << way.label;  // the longer runs were not
    }
    std::filesystem::remove(Path("h"));
  }
}

// A CHD of zero hunks (self references to one zlib hunk of zeros) with data
// among them converts, at one thread and at all, to the right bytes (the
// CHD's SHA-1 checked by the reader, and the bytes here) at the right size,
// its zeros holes; a file size limit below that size still fails the job,
// at the very end where the file takes its size, and leaves no output.
TEST_F(BoundsAndHolesTest, ZeroHunksOfACHDBecomeHoles) {
  const bool holes = HolesSupported(Path("probe"));
  ChdFixture f;
  f.codecs = {"zlib"};
  f.hunkBytes = 65536;
  f.data = Bytes(64 << 20, 0);
  f.meta = {{"DVD ", {0}}};
  for (uint32_t hunk = 0; hunk < 1024; ++hunk) f.picks.push_back({hunk == 0 ? ChdPick::Slot0 : ChdPick::Self, 0});
  for (uint32_t hunk : {5u, 700u}) {
    const Bytes data = RandomBytes(f.hunkBytes, hunk);
    std::copy(data.begin(), data.end(), f.data.begin() + uint64_t{hunk} * f.hunkBytes);
    f.picks[hunk] = {ChdPick::Slot0, 0};
  }
  WriteFile(Path("z.chd"), WriteChd(f));
  for (const char* threads : {"1", "8"}) {
    const CliRun r = Vellumix({"-q", "--threads", threads, "z.chd"});
    ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
    EXPECT_EQ(ReadFile(Path("z.iso")), f.data) << threads;
    if (holes) {
      EXPECT_LT(Allocated(Path("z.iso")), uint64_t{1} << 20) << threads;  // two hunks of data
    }
    std::filesystem::remove(Path("z.iso"));
  }
  const CliRun r = Vellumix({"z.chd"}, 16 << 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vellumix: z.iso: File too large"), std::string::npos) << r.err;
  EXPECT_EQ(Names(), std::vector<std::string>{"z.chd"});
}

// A handle's write limit refuses each write or size past it, changes
// nothing, and says so afterwards.
TEST_F(BoundsAndHolesTest, AWriteLimitRefusesWritesAndSizesPastIt) {
  FileHandle* out = Open(Path("f").c_str(), MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  SetWriteLimit(out, 10000);
  const Bytes data = RandomBytes(10001, 4);
  ASSERT_EQ(Write(out, data.data(), 9000), 9000);
  EXPECT_FALSE(WriteLimitReached(out));
  EXPECT_EQ(Write(out, data.data(), 1001), -1);
  EXPECT_EQ(IoErr(), ERROR_OBJECT_TOO_LARGE);
  EXPECT_TRUE(WriteLimitReached(out));
  EXPECT_EQ(WriteByReference(out, data.data(), 1001), -1);
  EXPECT_FALSE(SetFileSize(out, 10001));
  EXPECT_EQ(IoErr(), ERROR_OBJECT_TOO_LARGE);
  ASSERT_EQ(Write(out, data.data() + 9000, 1000), 1000);  // up to the limit is allowed
  EXPECT_TRUE(SetFileSize(out, 10000));
  ASSERT_TRUE(Close(out));
  EXPECT_EQ(ReadFile(Path("f")), Bytes(data.begin(), data.begin() + 10000));
}

}  // namespace
