// The platform layer's file, memory and text services, and the message block.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/messages.h"
#include "platform/arguments.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/utility.h"
#include "support/support.h"

namespace {

using PlatformTest = ScratchTest;

// Each errno is tried with the writing flag that matters to it: EACCES gives 224 when reading but
// 223 when writing. The row with errno 0 pins the fallback, 212, so a failure that left no errno
// still yields a code.
TEST_F(PlatformTest, ErrnoMapsToAmigaDosNumbers) {
  struct Case {
    int errnum;
    bool writing;
    int32_t code;
  } cases[] = {{ENOENT, false, 205}, {ENOSPC, true, 221}, {EACCES, false, 224}, {EACCES, true, 223},
               {EISDIR, false, 212}, {EROFS, true, 214},  {0, false, 212},      {ENOMEM, false, 103}};
  for (const Case& c : cases) EXPECT_EQ(DosErrorFromErrno(c.errnum, c.writing), c.code) << c.errnum;

  // Open reports failure twice over, by a null handle and by the code left in IoErr, so IoErr has
  // to be read before another call can replace it.
  EXPECT_EQ(Open("nothing-here", MODE_OLDFILE), nullptr);
  EXPECT_EQ(IoErr(), ERROR_OBJECT_NOT_FOUND);
  // The directory is made through Path but opened by its bare name, so both must resolve to the
  // same scratch directory. Opening a directory has to fail as a wrong type, not as a missing
  // object.
  mkdir(Path("dir").c_str(), 0755);
  EXPECT_EQ(Open("dir", MODE_OLDFILE), nullptr);
  EXPECT_EQ(IoErr(), ERROR_OBJECT_WRONG_TYPE);
}

TEST_F(PlatformTest, StandardDescriptions) {
  char text[64];
  Fault(205, "Error", text, sizeof text);
  EXPECT_STREQ(text, "Error: object not found");
  // Without a header, the colon and space go too and only the description is left.
  Fault(212, nullptr, text, sizeof text);
  EXPECT_STREQ(text, "object is not of required type");
  Fault(103, "Error", text, sizeof text);
  EXPECT_STREQ(text, "Error: not enough memory available");
  // Ten bytes hold nine characters and the NUL, which cuts "Error: disk..." after "di".
  Fault(221, "Error", text, 10);  // truncated, still terminated
  EXPECT_STREQ(text, "Error: di");
  // An unknown code gives null instead of a general text, so a caller must check before printing
  // it.
  EXPECT_EQ(DosErrorText(9999), nullptr);
}

TEST_F(PlatformTest, BufferedReadsAndWritesKeepExactPositions) {
  Bytes data = RandomBytes(1 << 20, 3);
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  // Small and large writes mixed, and a rewrite of the start.
  size_t at = 0;
  // The sizes take the offset through 1, 2048, 302048, 302053 and 702053, so small writes sit
  // directly before and after large ones. Bytes out of order or lost between the two would show in
  // the final comparison.
  for (size_t step : {1u, 2047u, 300000u, 5u, 400000u}) {
    ASSERT_EQ(Write(out, data.data() + at, static_cast<int32_t>(step)), static_cast<int32_t>(step));
    at += step;
  }
  // The remaining 346523 bytes bring the file to exactly 1 MiB.
  ASSERT_EQ(Write(out, data.data() + at, static_cast<int32_t>(data.size() - at)),
            static_cast<int32_t>(data.size() - at));
  // The size is asked for before any flush or close, so it has to include bytes that are still
  // buffered.
  EXPECT_EQ(GetFileSize(out), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(ChangeFilePosition(out, 0, OFFSET_BEGINNING));
  ASSERT_EQ(Write(out, "ABCD", 4), 4);
  ASSERT_TRUE(Close(out));
  // The expected data gets the same four-byte rewrite, and the file is read back only after Close,
  // when everything written must have reached it.
  std::memcpy(data.data(), "ABCD", 4);
  EXPECT_EQ(ReadFile(Path("f")), data);

  FileHandle* in = Open("f", MODE_OLDFILE);
  FileHandle* second = DupFileHandle(in);
  ASSERT_NE(second, nullptr);
  uint8_t buf[4096];
  ASSERT_TRUE(ChangeFilePosition(in, 100000, OFFSET_BEGINNING));
  ASSERT_EQ(Read(in, buf, 16), 16);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 100000, 16));
  // A relative seek counts from the caller's position, not from how far the read-ahead has got:
  // 100000 + 16 read + 288 = 100304, and the 2048 bytes read next end at 102352.
  ASSERT_TRUE(ChangeFilePosition(in, 288, OFFSET_CURRENT));
  ASSERT_EQ(Read(in, buf, 2048), 2048);
  EXPECT_EQ(0, std::memcmp(buf, data.data() + 100304, 2048));
  EXPECT_EQ(GetFilePosition(in), 102352);
  // The second handle has its own position, from the start.
  ASSERT_EQ(Read(second, buf, 4), 4);
  EXPECT_EQ(0, std::memcmp(buf, "ABCD", 4));
  // A read across the end returns what is there; then 0 with no error.
  ASSERT_TRUE(ChangeFilePosition(in, -10, OFFSET_END));
  EXPECT_EQ(Read(in, buf, 100), 10);
  EXPECT_EQ(Read(in, buf, 100), 0);
  // Read returning 0 is the end of the file only if IoErr is 0 as well; that is how a caller tells
  // it from a failure.
  EXPECT_EQ(IoErr(), 0);
  uint8_t blocks[3 * 512];
  ASSERT_TRUE(ChangeFilePosition(in, -1000, OFFSET_END));
  EXPECT_EQ(FRead(in, blocks, 512, 3), 1u);  // one whole block before the end
  // Of the last 1000 bytes one block of 512 is delivered and 488 remain. The position stops after
  // the whole block, so the partial one does not count as read.
  EXPECT_EQ(GetFilePosition(in), static_cast<int64_t>(data.size()) - 488);
  Close(second);
  Close(in);
}

TEST_F(PlatformTest, SeekingPastTheEndIsAllowedAndGapsReadAsZeros) {
  FileHandle* out = Open("g", MODE_NEWFILE);
  ASSERT_TRUE(ChangeFilePosition(out, 5000, OFFSET_BEGINNING));
  ASSERT_EQ(Write(out, "x", 1), 1);
  // Only a position before the start is refused; the earlier seek to 5000 in an empty file was
  // fine. The failed seek must not harm the byte already written, as the size of 5001 shows below.
  EXPECT_FALSE(ChangeFilePosition(out, -1, OFFSET_BEGINNING));
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  Close(out);
  Bytes g = ReadFile(Path("g"));
  ASSERT_EQ(g.size(), 5001u);
  EXPECT_EQ(g[4999], 0);
  EXPECT_EQ(g[5000], 'x');
}

TEST_F(PlatformTest, SetFileSizeGrowsWithZerosAndKeepsBufferedWrites) {
  FileHandle* out = Open("s", MODE_NEWFILE);
  ASSERT_EQ(Write(out, "abc", 3), 3);  // still buffered when the size changes
  ASSERT_TRUE(SetFileSize(out, 4096));
  EXPECT_EQ(GetFileSize(out), 4096);
  // Resizing leaves the position at 3, so the "d" written next follows "abc" instead of landing at
  // the new end.
  EXPECT_EQ(GetFilePosition(out), 3);
  ASSERT_EQ(Write(out, "d", 1), 1);
  EXPECT_FALSE(SetFileSize(out, -1));
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  FileHandle* in = Open("s", MODE_OLDFILE);
  // A handle opened for reading may not change the size, even to shrink it, and reports write
  // protection instead of a seek error.
  EXPECT_FALSE(SetFileSize(in, 10));
  EXPECT_EQ(IoErr(), ERROR_WRITE_PROTECTED);
  Close(in);
  Close(out);
  Bytes s = ReadFile(Path("s"));
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 4), "abcd");
  EXPECT_TRUE(std::all_of(s.begin() + 4, s.end(), [](uint8_t b) { return b == 0; }));

  // Shrinking drops the tail; the next write beyond it leaves a gap of zeros.
  out = Open("t", MODE_NEWFILE);
  ASSERT_EQ(Write(out, "0123456789", 10), 10);
  // The position stays at 10 although the file now ends at 4. The "x" therefore lands at offset
  // 10, bytes 4 to 9 become zeros and the file is 11 bytes long.
  ASSERT_TRUE(SetFileSize(out, 4));
  EXPECT_EQ(GetFileSize(out), 4);
  ASSERT_EQ(Write(out, "x", 1), 1);  // position 10
  Close(out);
  Bytes t = ReadFile(Path("t"));
  EXPECT_EQ(t, (Bytes{'0', '1', '2', '3', 0, 0, 0, 0, 0, 0, 'x'}));
}

TEST_F(PlatformTest, DiskFullIsReportedByWriteOrFlush) {
  // On Linux, /dev/full fails each write with ENOSPC. The link puts it in the scratch directory,
  // where Open can reach it by a plain name.
  ASSERT_EQ(symlink("/dev/full", Path("full").c_str()), 0);
  FileHandle* out = Open("full", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  Bytes block(1 << 20, 1);
  // A block of 1 MiB is large enough to reach the device within the call, so Write itself returns
  // -1.
  EXPECT_EQ(Write(out, block.data(), static_cast<int32_t>(block.size())), -1);
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  // The earlier failure does not stick to the handle. Three bytes only go into the buffer and
  // count as written, so the error first appears at Flush; a caller that checks Write alone would
  // miss it.
  EXPECT_EQ(Write(out, "abc", 3), 3);  // buffered
  EXPECT_FALSE(Flush(out));
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  Close(out);
}

TEST_F(PlatformTest, AllocationHookFailsTheChosenAllocation) {
  // The index counts from 0, so 2 picks the third allocation, c. Only that one fails: d, made
  // right after it, succeeds.
  FailAllocationAt(2);
  void* a = AllocVec(10, MEMF_CLEAR);
  void* b = AllocVec(10, 0);
  void* c = AllocVec(10, 0);
  void* d = AllocVec(10, 0);
  // The hook is switched off before the checks, so that it cannot affect later allocations.
  FailAllocationAt(-1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(a)[9], 0);
  FreeVec(a);
  FreeVec(b);
  FreeVec(d);
  // The failed allocation must not be counted as live; freeing the other three brings the count
  // back to zero.
  EXPECT_EQ(LiveAllocations(), 0);
}

TEST_F(PlatformTest, TextHelpers) {
  EXPECT_EQ(Stricmp("BIN", "bin"), 0);
  EXPECT_LT(Stricmp("abc", "abd"), 0);
  // The second letters decide, 'o' against 'g', not the lengths of the words.
  EXPECT_GT(Stricmp("toast", "tga"), 0);
  EXPECT_NE(Stricmp("bin", "bi"), 0);
  EXPECT_EQ(Stricmp("\xC4", "\xE4"), 0);  // Latin-1 A-umlaut
  char small[6];
  // The result is the length of the whole text, "12345.gi", without its NUL. A result of 8 for a
  // buffer of 6 tells the caller that the text was cut to five characters.
  EXPECT_EQ(SNPrintf(small, sizeof small, "%ld.gi", 12345L), 8);
  EXPECT_STREQ(small, "12345");
  uint8_t b[8];
  PutLe32(b, 0x01020304);
  PutBe32(b + 4, 0x01020304);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(Le32(b), 0x01020304u);
  EXPECT_EQ(Be32(b + 4), 0x01020304u);
}

// Which bytes are UTF-8 text: every length, and each way a sequence can be
// ill-formed.
TEST(Utf8Sequence, TellsWellFormedCharactersFromOtherBytes) {
  struct Case {
    const char* label;
    std::string bytes;
    // A size of 0 means that the bytes do not start with a well-formed character; the code is then
    // not compared.
    size_t size;
    uint32_t code;
  } cases[] = {
      {"ASCII", "a", 1, 'a'},
      {"two bytes", "\xC3\xBC", 2, 0xFC},
      {"a C1 control, well-formed", "\xC2\x85", 2, 0x85},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"the last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"a stray continuation byte", "\x85", 0, 0},
      {"a Latin-1 letter", "\xE9t\xE9", 0, 0},
      {"an overlong ASCII", "\xC0\xAF", 0, 0},
      {"an overlong three-byte form", "\xE0\x80\xAF", 0, 0},
      {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a lead byte no character has", "\xF8\x88\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"a continuation byte missing", "\xE2\x82.", 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t code = 0;
    // The length is passed along because a sequence may be cut short. For E2 82 AC the payload
    // bits give 0x2000 + 0x80 + 0x2C = 0x20AC, with size 3.
    EXPECT_EQ(Utf8Sequence(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), code), c.size)
        << c.label;
    if (c.size != 0) {
      EXPECT_EQ(code, c.code) << c.label;
    }
  }
}

// The arguments as the system shows them: each value of the flag blanked
// in place (its length and terminator kept), everything else as it was.
TEST(WipeOptionValues, BlanksOnlyTheFlagsValues) {
  struct Case {
    const char* label;
    std::vector<std::string> args, after;  // after: "" where the argument is all NULs
  } cases[] = {
      {"separate value", {"--password", "s3cret", "a.daa"}, {"--password", "", "a.daa"}},
      {"joined value", {"--password=s3cret", "a.daa"}, {"--password=", "a.daa"}},
      {"every occurrence",
       {"--password", "one", "--password=two", "-q", "--password", "three"},
       {"--password", "", "--password=", "-q", "--password", ""}},
      {"other flags that start alike",
       {"--password-file", "pw.txt", "--passwordx", "y"},
       {"--password-file", "pw.txt", "--passwordx", "y"}},
      {"the last argument, without a value", {"a.daa", "--password"}, {"a.daa", "--password"}},
      {"after the end of the options", {"--", "--password", "name.daa"}, {"--", "--password", "name.daa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> storage{"vellumix"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers go straight into the strings, so storage must be complete before this loop:
    // adding to it later could move the strings and leave argv dangling. No null pointer closes
    // the array, so the function has to go by the count.
    for (std::string& a : storage) argv.push_back(a.data());
    const std::vector<std::string> before = storage;
    WipeOptionValues(static_cast<int>(argv.size()), argv.data(), "--password");
    ASSERT_EQ(storage.size(), c.after.size() + 1);
    EXPECT_STREQ(argv[0], "vellumix");
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_STREQ(argv[i + 1], c.after[i].c_str()) << "argument " << i;
      // In place: the bytes after the kept text are NULs, up to the old end.
      EXPECT_EQ(storage[i + 1].size(), before[i + 1].size());
      // EXPECT_STREQ stops at the first NUL, so the rest is checked byte by byte.
      // "--password=s3cret" has 17 characters and keeps 11; bytes 11 to 16 must all be NUL, or
      // part of the value would remain.
      for (size_t k = c.after[i].size(); k < storage[i + 1].size(); ++k) EXPECT_EQ(storage[i + 1][k], '\0');
    }
  }
}

TEST(Messages, BlockLayoutAndLookup) {
  auto block = BuiltinMessageBlock();
  // First entry: id 0, length 6 ("_Go!" + NUL is 5, plus one fill byte).
  ASSERT_GE(block.size(), 12u);
  EXPECT_EQ(Be32(block.data()), 0u);
  EXPECT_EQ(Be16(block.data() + 4), 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 6), "_Go!");
  // Walk every entry: even lengths, NUL-terminated texts, ends exactly at the block's end.
  size_t at = 0, entries = 0;
  // An entry is a four-byte id, a two-byte length and that many bytes of text, all numbers
  // big-endian. The first one advances the offset by 6 + 6 = 12.
  while (at < block.size()) {
    uint16_t length = Be16(block.data() + at + 4);
    EXPECT_EQ(length % 2, 0);
    EXPECT_EQ(block[at + 6 + std::strlen(reinterpret_cast<const char*>(block.data() + at + 6))], 0);
    at += 6 + length;
    ++entries;
  }
  EXPECT_EQ(at, block.size());
  // Adding or removing a built-in message changes this count.
  EXPECT_EQ(entries, 72u);

  EXPECT_STREQ(GetString(0), "_Go!");
  EXPECT_STREQ(GetString(15), "_Yes|_No");
  EXPECT_STREQ(GetString(208), "Delete partial output file?");
  EXPECT_STREQ(GetString(209), "no data track: this is an audio disc");
  EXPECT_STREQ(GetString(213), "wrong password");
  EXPECT_STREQ(GetString(221), "the output name is not a plain file");
  EXPECT_STREQ(GetString(202), "unsupported diskimage format");
  // The 20 characters compared are the whole literal, so the message may go on after the two
  // newlines.
  EXPECT_EQ(std::strncmp(GetString(200), "%s version %ld.%ld\n\n", 20), 0);
  EXPECT_STREQ(GetString(16), "");  // not in the block
  // An id without a message, negative ones included, gives an empty string and not null, so the
  // result can be used as text without a check.
  EXPECT_STREQ(GetString(-5), "");
}

}  // namespace
