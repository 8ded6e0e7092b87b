#include "formats/archive/uif_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "support/archive_encoders.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

struct Outcome {
  int32_t result;
  int32_t messageId;
  Bytes output;
};

class UifReaderTest : public ScratchTest {
 protected:
  // Runs the converter on file as disc.uif, straight through its handles.
  Outcome Convert(const Bytes& file, RecordingShell& shell) {
    WriteFile("disc.uif", file);
    JobState.errorMessageId = 0;
    JobState.inputName = "disc.uif";
    const int64_t liveBefore = LiveAllocations();
    FileHandle* input = Open("disc.uif", MODE_OLDFILE);
    FileHandle* output = Open("disc.iso", MODE_NEWFILE);
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    const int32_t result = ConvertUif(&shell, input, output);
    Close(output);
    Close(input);
    EXPECT_EQ(LiveAllocations(), liveBefore) << "a buffer was not freed";
    return {result, JobState.errorMessageId, ReadFile("disc.iso")};
  }
  Outcome Convert(const Bytes& file) {
    RecordingShell shell;
    return Convert(file, shell);
  }
};

// One block of each kind in turn: text (zlib), random (stored, since zlib
// does not shrink it) and zero.
Bytes ThreeKindIso(uint32_t blocks, uint32_t sectorsPerBlock) {
  Bytes iso;
  for (uint32_t b = 0; b < blocks; ++b) {
    const size_t n = size_t{2048} * sectorsPerBlock;
    switch (b % 3) {
      case 0: Append(iso, TextBytes(n, b)); break;
      case 1: Append(iso, RandomBytes(n, b)); break;
      default: Append(iso, Bytes(n, 0)); break;
    }
  }
  return iso;
}

UifBlock Block(uint32_t type, Bytes stored, uint32_t firstSector, uint32_t sectorSpan) {
  return UifBlock{type, std::move(stored), firstSector, sectorSpan, {}, {}};
}

UifImage ImageOf(std::vector<UifBlock> blocks, uint32_t sectorBytes = 2048) {
  UifImage image;
  image.sectorBytes = sectorBytes;
  image.blocks = std::move(blocks);
  return image;
}

TEST_F(UifReaderTest, ConvertsEveryBlockKindThroughTheEngine) {
  const Bytes iso = ThreeKindIso(10, 8);
  const UifImage image = UifFromIso(iso, 8);
  for (uint32_t type : {1u, 3u, 5u})
    ASSERT_TRUE(
        std::any_of(image.blocks.begin(), image.blocks.end(), [type](const UifBlock& b) { return b.type == type; }))
        << "the fixture lacks a block of type " << type;
  WriteFile("disc.uif", EncodeUif(image));

  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.uif"));
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_EQ(ReadFile("disc.iso"), iso);
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(UifReaderTest, FindsTheTrailerOnlyInTheLastBytes) {
  const Bytes data = TextBytes(4096, 7);
  for (size_t lead : {0u, 1u, 63u, 64u, 4099u}) {
    UifImage image = ImageOf({Block(5, ZlibCompress(data), 0, 2)});
    image.lead = Bytes(lead, 0x62);
    Outcome run = Convert(EncodeUif(image));
    EXPECT_EQ(run.result, 0) << "lead " << lead;
    EXPECT_EQ(run.output, data) << "lead " << lead;
  }
  // A valid trailer followed by anything is no longer at the end.
  Bytes moved = EncodeUif(ImageOf({Block(5, ZlibCompress(data), 0, 2)}));
  moved.push_back(0);
  EXPECT_EQ(Convert(moved).result, ERROR_OBJECT_WRONG_TYPE);
}

TEST_F(UifReaderTest, StoredBlockIsPaddedWithZerosOrRefusedWhenLonger) {
  const Bytes stored = RandomBytes(1000, 3);
  Outcome run = Convert(EncodeUif(ImageOf({Block(1, stored, 3, 1), Block(3, {}, 0, 3)})));
  ASSERT_EQ(run.result, 0);
  Bytes expected(3 * 2048, 0);  // the zero block before it
  Append(expected, stored);
  expected.resize(4 * 2048, 0);
  EXPECT_EQ(run.output, expected);

  run = Convert(EncodeUif(ImageOf({Block(1, RandomBytes(2049, 3), 0, 1)})));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, 0);
}

TEST_F(UifReaderTest, ZeroBlockOverwritesItsSectorsEvenWithoutStoredData) {
  // Sectors 0..17 full of 0xFF, then a zero block over sectors 2..17.
  Outcome run = Convert(EncodeUif(ImageOf({Block(1, Bytes(18 * 2048, 0xFF), 0, 18), Block(3, {}, 2, 16)})));
  ASSERT_EQ(run.result, 0);
  Bytes expected(2 * 2048, 0xFF);
  expected.resize(18 * 2048, 0);
  EXPECT_EQ(run.output, expected);
}

// A zlib block whose stream ends before the block does is damaged: the rest
// of the block would be zeros the image never held.
TEST_F(UifReaderTest, ShortZlibBlockIsRefusedAsDamaged) {
  const Bytes text(100, 'A');
  Outcome run =
      Convert(EncodeUif(ImageOf({Block(1, Bytes(4 * 2048, 0xFF), 0, 4), Block(5, ZlibCompress(text), 4, 4)})));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, MSG_DAMAGED_BLOCK);
}

TEST_F(UifReaderTest, UnknownBlockTypeStopsAfterTheEarlierBlocks) {
  const Bytes first = RandomBytes(2048, 9);
  for (uint32_t type : {0u, 2u, 4u, 6u, 0x80000001u}) {
    Outcome run = Convert(EncodeUif(ImageOf({Block(1, first, 0, 1), Block(type, RandomBytes(100, 1), 1, 1)})));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << "type " << type;
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.output, first) << "type " << type;
  }
}

TEST_F(UifReaderTest, BrokenZlibBlocksFailWithTheLibraryMessage) {
  const Bytes data = TextBytes(4096, 5);
  Bytes cut = ZlibCompress(data);
  cut.erase(cut.end() - 5, cut.end());
  Bytes badCheck = ZlibCompress(data);
  badCheck.back() ^= 0x01;
  const struct {
    const char* what;
    Bytes stored;
    uint32_t span;
    int32_t messageId = MSG_ZLIB_ERROR;
  } cases[] = {
      {"stream cut short", cut, 2},    {"more data than the block holds", ZlibCompress(data), 1, MSG_DAMAGED_BLOCK},
      {"wrong Adler-32", badCheck, 2}, {"raw deflate without the zlib wrapper", RawDeflate(data), 2},
      {"no stored data", {}, 2},
  };
  for (const auto& c : cases) {
    Outcome run = Convert(EncodeUif(ImageOf({Block(5, c.stored, 0, c.span)})));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, c.messageId) << c.what;
  }
}

TEST_F(UifReaderTest, RefusesWrongMagicAndUnusableTables) {
  const UifImage good = ImageOf({Block(5, ZlibCompress(TextBytes(2048, 1)), 0, 1)});
  auto with = [&](auto change) {
    UifImage image = good;
    change(image);
    return EncodeUif(image);
  };
  const struct {
    const char* what;
    Bytes file;
    int32_t messageId;
  } cases[] = {
      {"trailer magic", with([](UifImage& i) { i.trailerMagic[3] = 'S'; }), 0},
      {"table magic", with([](UifImage& i) { i.tableMagic[0] = 'B'; }), 0},
      {"table inflates to fewer entries than counted", with([](UifImage& i) { i.entryCount = 2; }), 0},
      {"table size beyond 32 bits", with([](UifImage& i) { i.entryCount = 0x0AAAAAABu; }), 0},
      {"more entries than the packed table can hold", with([](UifImage& i) { i.entryCount = 1000000; }), 0},
      {"packed table longer than the file", with([](UifImage& i) { i.packedSize = 1u << 30; }), 0},
      {"packed table corrupt", with([](UifImage& i) { i.packedTable = Bytes(30, 0xFF); }), MSG_ZLIB_ERROR},
      {"table with more entries than counted", with([](UifImage& i) {
         i.packedTable = ZlibCompress(UifEntries(i));
         i.entryCount = 0;
       }),
       MSG_ZLIB_ERROR},
      {"stored data beyond the file", with([](UifImage& i) { i.blocks[0].dataOffset = 1u << 20; }), 0},
      {"stored data running past the end", with([](UifImage& i) { i.blocks[0].storedSize = 1u << 20; }), 0},
  };
  for (const auto& c : cases) {
    Outcome run = Convert(c.file);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, c.messageId) << c.what;
    EXPECT_TRUE(run.output.empty()) << c.what;
  }
}

TEST_F(UifReaderTest, FilesTooShortForATrailerFailAsFileErrors) {
  for (size_t size : {0u, 10u, 63u}) {
    Outcome run = Convert(Bytes(size, 'b'));
    EXPECT_NE(run.result, 0) << size;
    EXPECT_TRUE(run.output.empty());
  }
}

TEST_F(UifReaderTest, BlockLengthIsNotCutTo32Bits) {
  // 65536 x 65537 is 4 GiB + 64 KiB; cut to 32 bits it would be 64 KiB.
  Outcome run = Convert(EncodeUif(ImageOf({Block(3, {}, 0, 65537)}, 65536)));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
}

TEST_F(UifReaderTest, WritesBlocksBeyondFourGiB) {
  // Sector 2^21 + 1 of 2048 bytes starts 2048 bytes past 4 GiB; a 32-bit
  // position would put the block at 2048. The zero blocks before it stay
  // sparse.
  const Bytes stored = RandomBytes(2048, 11);
  const uint64_t position = (uint64_t{1} << 32) + 2048;
  const uint32_t span = (1u << 20) - 1;
  WriteFile("disc.uif", EncodeUif(ImageOf({Block(1, stored, (1u << 21) + 1, 1), Block(3, {}, 0, span),
                                           Block(3, {}, span, span), Block(3, {}, 2 * span, 3)})));
  FileHandle* input = Open("disc.uif", MODE_OLDFILE);
  FileHandle* output = Open("disc.iso", MODE_NEWFILE);
  RecordingShell shell;
  EXPECT_EQ(ConvertUif(&shell, input, output), 0);
  Close(output);
  Close(input);
  ASSERT_EQ(std::filesystem::file_size("disc.iso"), position + 2048);
  std::ifstream in("disc.iso", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(position));
  Bytes tail(2048);
  in.read(reinterpret_cast<char*>(tail.data()), 2048);
  EXPECT_EQ(tail, stored);
  std::filesystem::remove("disc.iso");
}

TEST_F(UifReaderTest, ZeroRunsAreHolesWhereNoDataWasWritten) {
  // A data block at sector 1000, a zero block before it (out of order), a
  // short stored block after it, and a zero block of almost 2 GiB at the
  // end: none of the zeros is written, yet the output has its full size.
  const Bytes a = RandomBytes(2048, 1), b = RandomBytes(1000, 2);
  const uint32_t span = (1u << 20) - 1;
  WriteFile("disc.uif", EncodeUif(ImageOf({Block(1, a, 1000, 1), Block(3, {}, 0, 1000), Block(1, b, 1001, 1),
                                           Block(3, {}, 1002, span)})));
  FileHandle* input = Open("disc.uif", MODE_OLDFILE);
  FileHandle* output = Open("disc.iso", MODE_NEWFILE);
  RecordingShell shell;
  EXPECT_EQ(ConvertUif(&shell, input, output), 0);
  Close(output);
  Close(input);
  const uint64_t size = (uint64_t{1002} + span) * 2048;
  ASSERT_EQ(std::filesystem::file_size("disc.iso"), size);
  std::ifstream in("disc.iso", std::ios::binary);
  Bytes head(1003 * 2048);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  Bytes expected(1000 * 2048, 0);
  Append(expected, a);
  Append(expected, b);
  expected.resize(head.size(), 0);
  EXPECT_EQ(head, expected);
  in.seekg(static_cast<std::streamoff>(size - 4096));
  Bytes tail(4096, 0xEE);
  in.read(reinterpret_cast<char*>(tail.data()), 4096);
  EXPECT_EQ(tail, Bytes(4096, 0));
  in.close();
  std::filesystem::remove("disc.iso");
}

TEST_F(UifReaderTest, TablesThatWouldRepeatWorkWithoutEndAreRefused) {
  const Bytes a = RandomBytes(4 * 2048, 1), b = RandomBytes(2048, 2);
  UifBlock again = Block(1, {}, 4, 4);
  again.dataOffset = 40;  // the first block's data, after the 40-byte lead
  again.storedSize = 4 * 2048;
  const struct {
    const char* what;
    std::vector<UifBlock> blocks;
    Bytes written;  // by the blocks before the refused one
  } cases[] = {
      // Every block owns its stored data; together they fit in the file.
      {"the same stored data read again", {Block(1, a, 0, 4), again, again}, a},
      // Zeros inside the span of written data, beyond what was written
      // there: here 64 KiB between two blocks holding 10 KiB.
      {"a zero block over a gap between data blocks",
       {Block(1, a, 0, 4), Block(1, b, 64, 1), Block(3, {}, 4, 32), Block(3, {}, 36, 28)},
       {}},
      {"zero blocks over the same data again and again",
       {Block(1, a, 0, 4), Block(3, {}, 0, 3), Block(3, {}, 0, 3)},
       {}},
  };
  for (const auto& c : cases) {
    Outcome run = Convert(EncodeUif(ImageOf(c.blocks)));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, 0) << c.what;
    if (!c.written.empty()) {
      EXPECT_EQ(run.output, c.written) << c.what;
    }
  }
}

TEST_F(UifReaderTest, BlocksBeyondTheDeclaredImageAreRefusedBeforeTheOutputGrows) {
  // The image a table declares is the sum of its blocks' lengths; a block
  // ending past it would grow the output, if only by a hole, beyond it. A
  // 2 KB file could otherwise give an 8 TiB (sparse) ISO.
  const Bytes data = RandomBytes(2048, 4);
  const struct {
    const char* what;
    std::vector<UifBlock> blocks;
  } cases[] = {
      {"a stored block alone at sector 3", {Block(1, data, 3, 1)}},
      {"a stored block at 8 TiB", {Block(1, data, 0xFFFFFFFFu, 1)}},
      {"a zero block at 8 TiB after a data block", {Block(1, data, 0, 1), Block(3, {}, 0xFFFFFFF0u, 1)}},
      {"a zlib block at 8 TiB", {Block(5, ZlibCompress(TextBytes(2048, 1)), 0xFFFFFFF0u, 1)}},
      {"the last of three blocks one sector past the others",
       {Block(1, data, 1, 1), Block(1, data, 0, 1), Block(1, data, 3, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = EncodeUif(ImageOf(c.blocks));
    ASSERT_LT(file.size(), 8192u);
    for (uint32_t threads : kThreadCounts) {
      ThreadCount count(threads);
      HandlerRun run = RunHandler(ConvertUif, "disc.uif", file);
      EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
      EXPECT_EQ(run.messageId, 0);
      // Only the blocks before the refused one, at their places.
      EXPECT_LE(run.output.size(), 2u * 2048);
      EXPECT_EQ(std::filesystem::file_size("disc.uif.out"), run.output.size());
    }
  }
  // The same blocks with the sectors between them declared are accepted.
  Bytes expected(4 * 2048, 0);
  std::copy(data.begin(), data.end(), expected.begin());
  std::copy(data.begin(), data.end(), expected.begin() + 2048);
  std::copy(data.begin(), data.end(), expected.begin() + 3 * 2048);
  Outcome run = Convert(
      EncodeUif(ImageOf({Block(1, data, 1, 1), Block(1, data, 0, 1), Block(1, data, 3, 1), Block(3, {}, 2, 1)})));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, expected);
}

TEST_F(UifReaderTest, TableLargerThanTheFileIsRefusedBeforeAnyAllocation) {
  // A 4 MB file whose table header counts entries for 4 GiB: within what
  // its packed bytes could inflate to, but more table than the whole file
  // could need. Nothing is allocated for it, not even the table's stream.
  const uint32_t entries = 0x0AAAAAAAu;  // 4 GiB - 16 of table
  UifImage image = ImageOf({Block(3, {}, 0, 1)});
  image.entryCount = entries;
  image.packedTable = Bytes(uint64_t{entries} * 24 / 1032 + 1, 0x78);
  const Bytes file = EncodeUif(image);
  ASSERT_LT(file.size(), uint64_t{entries} * 24 / 1000);
  HandlerRun run = RunHandler(ConvertUif, "disc.uif", file);
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, 0);
  EXPECT_EQ(run.allocations, 0);
  EXPECT_TRUE(run.output.empty());

  // A table that takes most of its file is still read: here zero blocks
  // between short stored ones.
  Bytes iso(600 * 2048, 0);
  UifImage sparse;
  for (uint32_t s = 0; s < 600; ++s) {
    if (s % 2 == 0) {
      sparse.blocks.push_back(Block(3, {}, s, 1));
      continue;
    }
    const Bytes stored = SectorPayload(s, 40);
    sparse.blocks.push_back(Block(1, stored, s, 1));
    std::copy(stored.begin(), stored.end(), iso.begin() + size_t{s} * 2048);
  }
  const Bytes sparseFile = EncodeUif(sparse);
  ASSERT_GT(600 * 24, sparseFile.size() / 2);
  Outcome whole = Convert(sparseFile);
  EXPECT_EQ(whole.result, 0);
  EXPECT_EQ(whole.output, iso);
}

TEST_F(UifReaderTest, StopIsSeenWhileALargeTableInflates) {
  // A table of 50000 entries whose stream breaks after 45000 of them: the
  // first 1 MiB piece inflates, and a stop there ends the job before the
  // break is met; without a stop the break fails the job.
  constexpr uint32_t kEntries = 50000;
  UifImage image;
  for (uint32_t e = 0; e < kEntries; ++e) image.blocks.push_back(Block(3, {}, e, 1));
  Bytes entries = UifEntries(image);
  entries.resize(45000 * 24);
  Bytes packed = DeflateWith(entries, 6, 15, 3 /* Z_FULL_FLUSH: no end */);
  Append(packed, Bytes(8, 0xFF));  // a reserved block type
  image.packedTable = packed;
  image.lead = Bytes(kEntries * 24, 0x4C);  // the file must be larger than its table
  const Bytes file = EncodeUif(image);

  HandlerRun broken = RunHandler(ConvertUif, "disc.uif", file);
  EXPECT_EQ(broken.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(broken.messageId, MSG_ZLIB_ERROR);

  HandlerSetup setup;
  setup.shell.stopAtCheck = 0;
  HandlerRun stopped = RunHandler(ConvertUif, "disc.uif", file, setup);
  EXPECT_EQ(stopped.result, ERROR_BREAK);
  EXPECT_EQ(stopped.messageId, 0);
  EXPECT_TRUE(stopped.output.empty());
  EXPECT_EQ(stopped.shell.progress, (std::vector<RecordingShell::Progress>{{100, 100}}));
}

TEST_F(UifReaderTest, TruncationAndCorruptionNeverSucceed) {
  const Bytes iso = ThreeKindIso(6, 4);
  const UifImage image = UifFromIso(iso, 4);
  const Bytes file = EncodeUif(image);
  for (size_t size = 0; size < file.size(); size += std::max<size_t>(1, file.size() / 97)) {
    Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
    EXPECT_NE(Convert(cut).result, 0) << "cut at " << size;
  }
  for (size_t size = file.size() - 70; size < file.size(); ++size) {
    Bytes cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
    EXPECT_NE(Convert(cut).result, 0) << "cut at " << size;
  }
  // Damage inside every zlib stream: the packed table and the type-5 blocks.
  size_t offset = image.lead.size();
  std::vector<std::pair<size_t, size_t>> streams;
  for (const UifBlock& b : image.blocks) {
    if (b.type == 5) streams.push_back({offset, b.stored.size()});
    offset += b.stored.size();
  }
  streams.push_back({offset + 16, file.size() - 64 - offset - 16});
  for (auto [start, length] : streams) {
    for (size_t at = start; at < start + length; at += std::max<size_t>(1, length / 13)) {
      Bytes bad = file;
      bad[at] ^= 0x5A;
      Outcome run = Convert(bad);
      EXPECT_NE(run.result, 0) << "damage at " << at;
    }
  }
}

TEST_F(UifReaderTest, StopBetweenBlocksFillsTheGaugeAndKeepsWhatWasWritten) {
  const Bytes a = RandomBytes(2048, 1), b = RandomBytes(2048, 2);
  RecordingShell shell;
  shell.stopAtCheck = 2;
  Outcome run =
      Convert(EncodeUif(ImageOf({Block(1, a, 0, 1), Block(1, b, 1, 1), Block(1, RandomBytes(2048, 3), 2, 1)})), shell);
  EXPECT_EQ(run.result, ERROR_BREAK);
  Bytes expected = a;
  Append(expected, b);
  EXPECT_EQ(run.output, expected);
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(UifReaderTest, EveryAllocationFailureIsReportedAndCleanedUp) {
  const Bytes iso = ThreeKindIso(4, 2);
  const Bytes file = EncodeUif(UifFromIso(iso, 2));
  bool succeeded = false;
  for (int64_t i = 0; i < 200 && !succeeded; ++i) {
    FailAllocationAt(i);
    Outcome run = Convert(file);
    const bool hit = AllocationCount() > i;
    FailAllocationAt(-1);
    if (!hit) {
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.output, iso);
      succeeded = true;
    } else if (run.result == ERROR_OBJECT_WRONG_TYPE) {
      EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR) << "allocation " << i;  // zlib's own state
    } else {
      EXPECT_EQ(run.result, ERROR_NO_FREE_STORE) << "allocation " << i;
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(UifReaderTest, MissingZlibIsReportedBeforeAnythingIsRead) {
  WriteFile("disc.uif", EncodeUif(UifFromIso(ThreeKindIso(3, 1), 1)));
  ZlibAvailable = false;
  RecordingShell shell;
  const bool ok = ConvertImage(&shell, "disc.uif");
  FailAllocationAt(-1);
  Outcome run = Convert(ReadFile("disc.uif"));
  const int64_t allocations = AllocationCount();
  ZlibAvailable = true;

  EXPECT_FALSE(ok);
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, 1);
  EXPECT_EQ(shell.errors[0].message, "z.library required");
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.messageId, MSG_ZLIB_REQUIRED);
  EXPECT_TRUE(run.output.empty());
  EXPECT_EQ(allocations, 0);
}

// ---------------------------------------------------------------------------
// The blocks on the block pipeline: what the shared suite of the block
// formats (parallel_formats_test.cpp) does not cover, since it takes zlib
// blocks of one size laid front to back: every kind of block, blocks placed
// out of order, blocks too large to decode whole, and failures of UIF's own.

using Progress = RecordingShell::Progress;

// count zlib blocks of sectors sectors each, front to back, every one
// different; the image they hold goes to iso.
UifImage ZlibBlocks(uint32_t count, uint32_t sectors, Bytes& iso, uint32_t seed = 1) {
  UifImage image;
  iso.clear();
  for (uint32_t b = 0; b < count; ++b) {
    const Bytes data = TextBytes(size_t{2048} * sectors, seed + b);
    image.blocks.push_back(Block(5, ZlibCompress(data), b * sectors, sectors));
    Append(iso, data);
  }
  return image;
}

HandlerRun RunUif(const Bytes& file, HandlerSetup setup = {}) {
  return RunHandler(ConvertUif, "disc.uif", file, setup);
}

class ParallelUif : public ScratchTest {};

TEST_F(ParallelUif, EveryThreadCountGivesTheSameOutputAndGauge) {
  struct Case {
    std::string name;
    UifImage image;
    Bytes iso;
  };
  std::vector<Case> cases;
  {
    // A batch holds up to 64 blocks in 512 KiB of output: 32 blocks of 8
    // sectors fill one by their output, not by their count.
    Case c{"33 blocks of 8 sectors", {}, {}};
    c.image = ZlibBlocks(33, 8, c.iso);
    cases.push_back(c);
  }
  {
    // Zero, stored and zlib blocks, listed last to first.
    Case c{"mixed kinds in reverse order", {}, ThreeKindIso(100, 4)};
    c.image = UifFromIso(c.iso, 4);
    cases.push_back(c);
  }
  {
    // A 640 KiB block between small ones, streamed on this thread, and a
    // block written over an earlier stored block.
    Case c{"a block too big to decode whole, a block over earlier data", {}, {}};
    c.image = ZlibBlocks(40, 4, c.iso, 9);
    const Bytes big = TextBytes(320 * 2048, 3);
    c.image.blocks.push_back(Block(5, ZlibCompress(big), 160, 320));
    Append(c.iso, big);
    c.image.blocks.push_back(Block(1, Bytes(4 * 2048, 0xFF), 480, 4));
    const Bytes last = TextBytes(4 * 2048, 4);
    c.image.blocks.push_back(Block(5, ZlibCompress(last), 480, 4));
    Append(c.iso, last);
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    const Bytes file = EncodeUif(c.image);
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerRun run = RunUif(file);
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.messageId, 0);
      EXPECT_EQ(run.output, c.iso);
      EXPECT_EQ(run.shell.progress, EachUnitThenFull(static_cast<uint32_t>(c.image.blocks.size())));
    }
  }
}

// Each failure strikes block 150 of 300, well behind the reading that runs
// ahead. The blocks before it are written, and of the failing block what one
// thread writes too: a stream that fails late has its bytes up to the fault
// in the output. (A damaged stream and a write failure are in the shared
// suite.)
TEST_F(ParallelUif, FailureInTheMiddleGivesTheOneThreadRun) {
  constexpr uint32_t kBad = 150;
  Bytes iso;
  const UifImage good = ZlibBlocks(300, 4, iso, 3);
  const Bytes before(iso.begin(), iso.begin() + kBad * 4 * 2048);
  const Bytes through(iso.begin(), iso.begin() + (kBad + 1) * 4 * 2048);
  auto with = [&](Bytes stored) {
    UifImage image = good;
    image.blocks[kBad].stored = std::move(stored);
    return EncodeUif(image);
  };
  Bytes longer = through;
  longer.erase(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(before.size()));
  Append(longer, TextBytes(2048, 99));
  UifImage refused = good;
  refused.blocks[kBad].type = 4;
  UifImage beyond = good;
  beyond.blocks[kBad].firstSector = 300 * 4;  // ends 4 sectors past the image

  struct Case {
    const char* name;
    Bytes file;
    std::optional<FaultPlan> faults;
    int32_t result;
    int32_t messageId;
    Bytes output;
  };
  const Case cases[] = {
      {"more data than the block holds",
       with(ZlibCompress(longer)),
       {},
       ERROR_OBJECT_WRONG_TYPE,
       MSG_DAMAGED_BLOCK,
       through},
      {"unknown block type", EncodeUif(refused), {}, ERROR_OBJECT_WRONG_TYPE, 0, before},
      {"block beyond the declared image", EncodeUif(beyond), {}, ERROR_OBJECT_WRONG_TYPE, 0, before},
      // Reads: trailer, table header, packed table, then one per block.
      {"block read fails", EncodeUif(good),
       FaultPlan{.failAt = {3 + kBad, -1, -1, -1}, .failError = ERROR_READ_PROTECTED}, ERROR_READ_PROTECTED, 0, before},
      {"block read comes up short", EncodeUif(good), FaultPlan{.shortReadAt = 3 + kBad}, ERROR_OBJECT_WRONG_TYPE, 0,
       before},
  };
  for (const Case& c : cases) {
    for (uint32_t threads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      HandlerSetup setup;
      setup.faults = c.faults;
      HandlerRun run = RunUif(c.file, setup);
      EXPECT_EQ(run.result, c.result);
      EXPECT_EQ(run.messageId, c.messageId);
      EXPECT_EQ(run.shell.progress, EachUnitUpTo(kBad, 300));
      EXPECT_EQ(run.output, c.output);
    }
  }
}

}  // namespace
