#include "formats/archive/uif_reader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/job.h"
#include "engine/messages.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "support/archive_encoders.h"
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
    ASSERT_TRUE(std::any_of(image.blocks.begin(), image.blocks.end(),
                            [type](const UifBlock& b) { return b.type == type; }))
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
  const Bytes data = TextBytes(3000, 7);
  for (size_t lead : {0u, 1u, 63u, 64u, 4099u}) {
    UifImage image = ImageOf({Block(5, ZlibCompress(data), 0, 2)});
    image.lead = Bytes(lead, 0x62);
    Bytes expected = data;
    expected.resize(4096, 0);
    Outcome run = Convert(EncodeUif(image));
    EXPECT_EQ(run.result, 0) << "lead " << lead;
    EXPECT_EQ(run.output, expected) << "lead " << lead;
  }
  // A valid trailer followed by anything is no longer at the end.
  Bytes moved = EncodeUif(ImageOf({Block(5, ZlibCompress(data), 0, 2)}));
  moved.push_back(0);
  EXPECT_EQ(Convert(moved).result, ERROR_OBJECT_WRONG_TYPE);
}

TEST_F(UifReaderTest, StoredBlockIsPaddedWithZerosOrRefusedWhenLonger) {
  const Bytes stored = RandomBytes(1000, 3);
  Outcome run = Convert(EncodeUif(ImageOf({Block(1, stored, 3, 1)})));
  ASSERT_EQ(run.result, 0);
  Bytes expected(3 * 2048, 0);  // the sectors before the block are a gap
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

TEST_F(UifReaderTest, ShortZlibBlockEndsInZerosNotInAnEarlierBlocksBytes) {
  const Bytes text(100, 'A');
  Outcome run =
      Convert(EncodeUif(ImageOf({Block(1, Bytes(4 * 2048, 0xFF), 0, 4), Block(5, ZlibCompress(text), 4, 4)})));
  ASSERT_EQ(run.result, 0);
  Bytes expected(4 * 2048, 0xFF);
  Append(expected, text);
  expected.resize(8 * 2048, 0);
  EXPECT_EQ(run.output, expected);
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
  } cases[] = {
      {"stream cut short", cut, 2},
      {"more data than the block holds", ZlibCompress(data), 1},
      {"wrong Adler-32", badCheck, 2},
      {"raw deflate without the zlib wrapper", RawDeflate(data), 2},
      {"no stored data", {}, 2},
  };
  for (const auto& c : cases) {
    Outcome run = Convert(EncodeUif(ImageOf({Block(5, c.stored, 0, c.span)})));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR) << c.what;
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
      {"more entries than the packed table can hold",
       with([](UifImage& i) { i.entryCount = 1000000; }), 0},
      {"packed table longer than the file", with([](UifImage& i) { i.packedSize = 1u << 30; }), 0},
      {"packed table corrupt", with([](UifImage& i) { i.packedTable = Bytes(30, 0xFF); }), MSG_ZLIB_ERROR},
      {"table with more entries than counted",
       with([](UifImage& i) {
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
  // position would put the block at 2048. The gap before it stays sparse.
  const Bytes stored = RandomBytes(2048, 11);
  const uint64_t position = (uint64_t{1} << 32) + 2048;
  WriteFile("disc.uif", EncodeUif(ImageOf({Block(1, stored, (1u << 21) + 1, 1)})));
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
      {"a zero block over a gap between data blocks", {Block(1, a, 0, 4), Block(1, b, 64, 1),
                                                       Block(3, {}, 4, 32)}, {}},
      {"zero blocks over the same data again and again", {Block(1, a, 0, 4), Block(3, {}, 0, 3), Block(3, {}, 0, 3)},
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
  Outcome run = Convert(
      EncodeUif(ImageOf({Block(1, a, 0, 1), Block(1, b, 1, 1), Block(1, RandomBytes(2048, 3), 2, 1)})), shell);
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

}  // namespace
