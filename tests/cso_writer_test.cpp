// The CSO writer: layout of header and index, stored blocks, stops, and a
// round trip of every block through an independent raw inflate.
#include <libdeflate.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>

#include "engine/job.h"
#include "formats/compressed/cso_reader.h"
#include "formats/compressed/cso_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"
#include "support/handler_run.h"
#include "support/support.h"

namespace {

struct Written {
  int32_t result;
  Bytes file;
  RecordingShell shell;
};

class CsoWriterTest : public ScratchTest {
 protected:
  Written Compress(const Bytes& iso, int32_t level = 9, int64_t stopAt = -1, int align = -1) {
    CsoWriteChoice choice;
    choice.align = align;
    return CompressWith(iso, level, choice, stopAt);
  }
  Written CompressWith(const Bytes& iso, int32_t level, const CsoWriteChoice& choice, int64_t stopAt = -1) {
    WriteFile(Path("in.iso"), iso);
    FileHandle* input = Open("in.iso", MODE_OLDFILE);
    FileHandle* output = Open("out.cso", MODE_NEWFILE);
    Written w;
    w.shell.stopAtCheck = stopAt;
    w.result = CompressImage(&w.shell, input, output, level, choice);
    Close(input);
    Close(output);
    w.file = ReadFile(Path("out.cso"));
    return w;
  }
};

uint32_t Entry(const Bytes& cso, uint32_t i) { return Le32(cso.data() + 24 + 4 * i); }

// Decodes a CSO with zlib alone, block by block, checking the index as it
// goes: n = total / block size rounded up, and a deflated short last block
// holds only the rest of the image.
Bytes Decode(const Bytes& cso) {
  uint64_t total = Le64(cso.data() + 8);
  uint32_t blockSize = Le32(cso.data() + 16);
  uint8_t align = cso[21];
  uint32_t n = static_cast<uint32_t>((total + blockSize - 1) / blockSize);
  Bytes out;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t want = std::min<uint64_t>(blockSize, total - uint64_t{i} * blockSize);
    uint64_t start = uint64_t{Entry(cso, i) & 0x7FFFFFFF} << align;
    uint64_t end = uint64_t{Entry(cso, i + 1) & 0x7FFFFFFF} << align;
    EXPECT_LE(end, cso.size());
    if (Entry(cso, i) & 0x80000000u) {
      EXPECT_GE(end, start + blockSize) << "block " << i;  // stored blocks are whole, a short one padded
      out.insert(out.end(), cso.begin() + static_cast<long>(start), cso.begin() + static_cast<long>(start + want));
    } else {
      Bytes block = RawInflate(cso.data() + start, end - start, blockSize);
      EXPECT_EQ(block.size(), want) << "block " << i;
      Append(out, block);
    }
  }
  return out;
}

TEST_F(CsoWriterTest, HeaderAndIndexLayout) {
  Bytes iso = TextBytes(6144, 1);
  Written w = Compress(iso);
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(std::string(w.file.begin(), w.file.begin() + 4), "CISO");
  EXPECT_EQ(Le32(w.file.data() + 4), 0u);
  EXPECT_EQ(Le64(w.file.data() + 8), 6144u);
  EXPECT_EQ(Le32(w.file.data() + 16), 2048u);
  EXPECT_EQ(w.file[20], 1);
  EXPECT_EQ(w.file[21], 0);
  EXPECT_EQ(Entry(w.file, 0), 40u);  // index of 4 entries at 24..39
  EXPECT_EQ(Entry(w.file, 3), w.file.size());
  EXPECT_EQ(Decode(w.file), iso);
  EXPECT_EQ(w.shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(CsoWriterTest, BlockSizeAndCount) {
  // n is the size over the block size rounded up: a tail is one more block.
  struct Case {
    size_t size;
    uint32_t blockSize;
    uint32_t n;
  } cases[] = {{2352 * 5, 2352, 5}, {2048 * 2352, 2048, 2352}, {2048 * 3 + 500, 2048, 4}, {0, 2048, 0},
               {100, 2048, 1},      {2047, 2048, 1},           {2048, 2048, 1},           {2049, 2048, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes iso = TextBytes(c.size, 3);
    Written w = Compress(iso);
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(Le32(w.file.data() + 16), c.blockSize);
    EXPECT_EQ(Le64(w.file.data() + 8), c.size);
    EXPECT_EQ(Entry(w.file, 0), 24u + 4 * (c.n + 1));  // the index holds n + 1 entries
    EXPECT_EQ(Entry(w.file, c.n), w.file.size());
    EXPECT_EQ(Decode(w.file), iso);
    if (c.n == 0) {
      EXPECT_EQ(w.file.size(), 28u);  // header and the one end entry
    }
  }
}

// The tail of an image that is not a whole number of blocks: deflated from
// its own bytes, or, when deflate does not beat a stored block, stored
// padded with zeros to a whole block.
TEST_F(CsoWriterTest, ShortLastBlockKeepsTheTail) {
  struct Case {
    const char* name;
    Bytes tail;
    int32_t level;
    bool stored;
  };
  const Case cases[] = {
      {"text tail of 500 bytes", TextBytes(500, 7), 9, false},
      {"random tail of 1 byte", RandomBytes(1, 7), 9, false},
      {"random tail of 2000 bytes", RandomBytes(2000, 7), 9, false},
      {"random tail of 2047 bytes", RandomBytes(2047, 7), 9, true},
      // Level 0 stores whole blocks, but its 505 bytes for the tail still
      // beat a stored block of 2048.
      {"text tail at level 0", TextBytes(500, 7), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes iso = TextBytes(2 * 2048, 6);
    Append(iso, c.tail);
    Written w = Compress(iso, c.level);
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(Le64(w.file.data() + 8), iso.size());
    const uint32_t last = Entry(w.file, 2);
    const uint64_t start = last & 0x7FFFFFFF;
    const uint64_t end = Entry(w.file, 3);
    EXPECT_EQ(end, w.file.size());
    EXPECT_EQ((last & 0x80000000u) != 0, c.stored);
    if (c.stored) {
      ASSERT_EQ(end - start, 2048u);
      Bytes padded = c.tail;
      padded.resize(2048, 0);
      EXPECT_EQ(Bytes(w.file.begin() + static_cast<long>(start), w.file.end()), padded);
    } else {
      EXPECT_EQ(RawInflate(w.file.data() + start, end - start, 2048), c.tail);
    }
    EXPECT_EQ(Decode(w.file), iso);
  }
}

TEST_F(CsoWriterTest, IncompressibleBlocksAreStored) {
  Bytes iso = TextBytes(2048, 1);
  Append(iso, RandomBytes(2048, 2));
  Append(iso, Bytes(2048, 0));
  Written w = Compress(iso);
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(Entry(w.file, 0) & 0x80000000u, 0u);
  EXPECT_EQ(Entry(w.file, 1) & 0x80000000u, 0x80000000u);
  EXPECT_EQ((Entry(w.file, 2) & 0x7FFFFFFF) - (Entry(w.file, 1) & 0x7FFFFFFF), 2048u);
  EXPECT_EQ(Entry(w.file, 2) & 0x80000000u, 0u);
  EXPECT_EQ(Decode(w.file), iso);

  // Level 0 stores everything: the file is header, index and raw blocks.
  w = Compress(iso, 0);
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(w.file.size(), 24u + 4 * 4 + 3 * 2048);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_NE(Entry(w.file, i) & 0x80000000u, 0u);
}

TEST_F(CsoWriterTest, StopAfterKBlocksFinishesTheIndexForThem) {
  Bytes iso = TextBytes(10 * 2048, 5);
  Written w = Compress(iso, 6, 4);
  EXPECT_EQ(w.result, ERROR_BREAK);
  EXPECT_EQ(Entry(w.file, 4), w.file.size());  // end of block 3's data
  for (uint32_t i = 5; i <= 10; ++i) EXPECT_EQ(Entry(w.file, i), 0u);
  Bytes full = Compress(iso, 6).file;
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Entry(w.file, i), Entry(full, i));
  EXPECT_EQ(w.shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(CsoWriterTest, RoundTripOfMixedContentAtEveryLevel) {
  Bytes iso = TextBytes(130 * 2048, 9);
  Append(iso, RandomBytes(20 * 2048, 4));
  Append(iso, Bytes(30 * 2048, 0));
  for (int level : {Z_DEFAULT_COMPRESSION, 1, 6, 9}) {
    Written w = Compress(iso, level);
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(Decode(w.file), iso) << level;
    using P = RecordingShell::Progress;
    EXPECT_EQ(w.shell.progress, (std::vector<P>{{0, 180}, {128, 180}, {100, 100}}));
  }
}

TEST_F(CsoWriterTest, AlignOnlyForOutputsPast2GiB) {
  EXPECT_EQ(CsoAlignFor(1046000, 2048), 0);  // just below 2 GiB in the worst case
  EXPECT_EQ(CsoAlignFor(1048576, 2048), 1);  // exactly 2 GiB of blocks
  EXPECT_EQ(CsoAlignFor(2295104, 2048), 2);  // a 4.7 GB DVD
  EXPECT_EQ(CsoAlignFor(4194304, 2048), 3);  // 8 GiB
  // With align a, every position the worst case can reach fits 31 bits.
  EXPECT_EQ(CsoAlignFor(0xFFFFFFF0u, 2048), -1);  // 8 TiB: refused rather than wrapped
  for (uint32_t n : {1048576u, 2295104u, 4194304u, 0x7FFF0000u}) {
    int a = CsoAlignFor(n, 2048);
    ASSERT_GE(a, 0);
    uint64_t unit = uint64_t{1} << a;
    uint64_t indexEnd = (24 + 4 * (uint64_t{n} + 1) + unit - 1) / unit * unit;
    uint64_t block = (2048 + unit - 1) / unit * unit;
    EXPECT_LE((indexEnd + uint64_t{n} * block) >> a, 0x7FFFFFFFu) << n;
  }
}

TEST_F(CsoWriterTest, AlignedFilePadsEveryBlock) {
  Bytes iso = TextBytes(50 * 2048, 8);
  Append(iso, RandomBytes(3 * 2048, 1));
  for (int align : {1, 4, 11}) {
    Written w = Compress(iso, 6, -1, align);
    ASSERT_EQ(w.result, 0);
    EXPECT_EQ(w.file[21], align);
    for (uint32_t i = 0; i <= 53; ++i) {
      uint64_t position = uint64_t{Entry(w.file, i) & 0x7FFFFFFF} << align;
      EXPECT_EQ(position % (uint64_t{1} << align), 0u);
      if (i == 0) {
        EXPECT_GE(position, 24u + 4 * 54);
      }
    }
    EXPECT_EQ(uint64_t{Entry(w.file, 53)} << align, w.file.size());
    EXPECT_EQ(Decode(w.file), iso) << align;
  }
}

TEST_F(CsoWriterTest, FailuresAndMissingLibrary) {
  Bytes iso = TextBytes(8 * 2048, 2);
  // Fail each allocation in turn: the index and the batch buffers give 103,
  // the stream's own memory makes deflateInit2 fail (206 with result 1).
  FailAllocationAt(-1);
  ASSERT_EQ(Compress(iso).result, 0);
  const int64_t allocations = AllocationCount();
  ASSERT_GT(allocations, 3);
  for (int64_t index = 0; index < allocations; ++index) {
    FailAllocationAt(index);
    JobState.errorMessageId = 0;
    Written w = Compress(iso);
    FailAllocationAt(-1);
    if (w.result == 1) {
      EXPECT_EQ(JobState.errorMessageId, 206) << index;
    } else {
      EXPECT_EQ(w.result, ERROR_NO_FREE_STORE) << index;
    }
    EXPECT_EQ(LiveAllocations(), 0);
  }
  JobState.errorMessageId = 0;

  ZlibAvailable = false;
  Written w = Compress(iso);
  ZlibAvailable = true;
  EXPECT_EQ(w.result, 1);
  EXPECT_EQ(JobState.errorMessageId, 204);
  EXPECT_TRUE(w.file.empty());

  JobState.errorMessageId = 0;
  w = Compress(iso, 42);  // a level zlib refuses
  EXPECT_EQ(w.result, 1);
  EXPECT_EQ(JobState.errorMessageId, 206);
  JobState.errorMessageId = 0;
}

// The same bytes whatever the thread count: every block is deflated alone.
TEST_F(CsoWriterTest, ThreadCountDoesNotChangeAByte) {
  const size_t sizes[] = {2048 * 63 + 100, 2048 * 64, 2048 * 65, 2048 * 64 * 3 + 2048, 2352 * 700};
  for (size_t size : sizes) {
    Bytes iso = TextBytes(size, static_cast<uint32_t>(size));
    Append(iso, RandomBytes(2048 * 5, 1));  // some stored blocks too
    for (int level : {1, 6, 9}) {
      JobState.options.threads = 1;
      Bytes reference = Compress(iso, level).file;
      ASSERT_EQ(Decode(reference), iso);
      for (uint32_t threads : {2u, 3u, 8u}) {
        JobState.options.threads = threads;
        EXPECT_EQ(Compress(iso, level).file, reference) << size << " level " << level << " threads " << threads;
      }
    }
  }
  JobState.options.threads = 0;
}

TEST_F(CsoWriterTest, ParallelStopAndAllocationFailure) {
  Bytes iso = TextBytes(2048 * 64 * 6, 4);
  JobState.options.threads = 1;
  Bytes reference = Compress(iso, 6, 300).file;
  JobState.options.threads = 4;
  Written w = Compress(iso, 6, 300);
  EXPECT_EQ(w.result, ERROR_BREAK);
  EXPECT_EQ(w.file, reference);  // index finished for the 300 blocks written
  EXPECT_EQ(Entry(w.file, 300), w.file.size());

  FailAllocationAt(-1);
  ASSERT_EQ(Compress(iso).result, 0);
  const int64_t allocations = AllocationCount();
  for (int64_t index = 0; index < allocations; index += 7) {
    FailAllocationAt(index);
    Written failed = Compress(iso);
    FailAllocationAt(-1);
    EXPECT_TRUE(failed.result == ERROR_NO_FREE_STORE || failed.result == 1) << index << " gave " << failed.result;
    EXPECT_EQ(LiveAllocations(), 0);
  }
  JobState.options.threads = 0;
  JobState.errorMessageId = 0;
}

// The higher levels and ZSO.

// Decodes a ZSO with liblz4 alone, block by block: a block without bit 31
// is one LZ4 block that fills its bytes of the image.
Bytes DecodeZso(const Bytes& zso) {
  const uint64_t total = Le64(zso.data() + 8);
  const uint32_t blockSize = Le32(zso.data() + 16);
  const uint8_t align = zso[21];
  const uint32_t n = static_cast<uint32_t>((total + blockSize - 1) / blockSize);
  Bytes out;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t want = std::min<uint64_t>(blockSize, total - uint64_t{i} * blockSize);
    const uint64_t start = uint64_t{Entry(zso, i) & 0x7FFFFFFF} << align;
    const uint64_t end = uint64_t{Entry(zso, i + 1) & 0x7FFFFFFF} << align;
    EXPECT_LE(end, zso.size());
    if (Entry(zso, i) & 0x80000000u) {
      EXPECT_GE(end, start + blockSize) << "block " << i;
      out.insert(out.end(), zso.begin() + static_cast<long>(start), zso.begin() + static_cast<long>(start + want));
      continue;
    }
    // Decoded until it fills its bytes: alignment padding may follow.
    Bytes block(want);
    const int got = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(zso.data() + start),
                                                reinterpret_cast<char*>(block.data()), static_cast<int>(end - start),
                                                static_cast<int>(want), static_cast<int>(want));
    EXPECT_EQ(got, static_cast<int>(want)) << "block " << i;
    Append(out, block);
  }
  return out;
}

// A CSO or ZSO read back by the program's reader.
Bytes ReadBack(const Bytes& file, bool zso) {
  const HandlerRun run = RunHandler(zso ? ConvertZso : ConvertCso, zso ? "back.zso" : "back.cso", file);
  EXPECT_EQ(run.result, 0);
  return run.output;
}

// An image of text, random and empty stretches, with a short tail.
Bytes PatchworkIso(size_t blocks, uint32_t seed) {
  Bytes iso;
  for (uint32_t k = 0; iso.size() < blocks * 2048; ++k)
    Append(iso, k % 3 == 0 ? TextBytes(7000, seed + k) : k % 3 == 1 ? RandomBytes(4500, seed + k) : Bytes(3000, 0));
  iso.resize(blocks * 2048 + 700);
  return iso;
}

// Every level at every thread count writes the same file, and every file
// reads back, through our reader and through an independent decoder.
TEST_F(CsoWriterTest, LevelsAndThreadCountsGiveOneFileThatReadsBack) {
  const Bytes iso = PatchworkIso(64 * 2 + 9, 17);
  struct Case {
    const char* name;
    int32_t level;
    CsoWriteChoice choice;
  };
  const Case cases[] = {
      {"zlib 1", 1, {}},
      {"zlib default", Z_DEFAULT_COMPRESSION, {}},
      {"zlib 9", 9, {}},
      {"libdeflate 10", 10, {}},
      {"libdeflate 11", 11, {}},
      {"libdeflate 12", 12, {}},
      {"smallest of 10", 10, {.smallest = true}},
      {"smallest of 12", 12, {.smallest = true}},
      {"ZSO default", Z_DEFAULT_COMPRESSION, {.zso = true}},
      {"ZSO 1", 1, {.zso = true}},
      {"ZSO 12", 12, {.zso = true}},
      {"ZSO 13", 13, {.zso = true}},
      {"ZSO 9, align 2", 9, {.zso = true, .align = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobState.options.threads = 1;
    const Written reference = CompressWith(iso, c.level, c.choice);
    ASSERT_EQ(reference.result, 0);
    EXPECT_EQ(std::string(reference.file.begin(), reference.file.begin() + 4), c.choice.zso ? "ZISO" : "CISO");
    EXPECT_EQ(c.choice.zso ? DecodeZso(reference.file) : Decode(reference.file), iso);
    EXPECT_EQ(ReadBack(reference.file, c.choice.zso), iso);
    for (uint32_t threads : {2u, 3u, 8u}) {
      JobState.options.threads = threads;
      EXPECT_EQ(CompressWith(iso, c.level, c.choice).file, reference.file) << threads << " threads";
    }
  }
  JobState.options.threads = 0;
}

// Block lengths from the index (stored blocks count as a whole block).
std::vector<uint64_t> BlockLengths(const Bytes& cso) {
  const uint32_t n = static_cast<uint32_t>((Le64(cso.data() + 8) + Le32(cso.data() + 16) - 1) / Le32(cso.data() + 16));
  std::vector<uint64_t> lengths;
  for (uint32_t i = 0; i < n; ++i) lengths.push_back((Entry(cso, i + 1) & 0x7FFFFFFF) - (Entry(cso, i) & 0x7FFFFFFF));
  return lengths;
}

// The smallest-of mode keeps, block by block, the shorter of libdeflate's
// and zlib's level 9 result, and stores a block neither shrinks.
TEST_F(CsoWriterTest, SmallestOfKeepsTheShorterBlock) {
  const Bytes iso = PatchworkIso(40, 23);
  for (int level : {10, 12}) {
    SCOPED_TRACE(level);
    const Written w = CompressWith(iso, level, {.smallest = true});
    ASSERT_EQ(w.result, 0);
    const std::vector<uint64_t> lengths = BlockLengths(w.file);
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    ASSERT_NE(c, nullptr);
    bool libdeflateWon = false;
    for (size_t i = 0; i < lengths.size(); ++i) {
      const size_t at = i * 2048, size = std::min<size_t>(2048, iso.size() - at);
      Bytes room(4 * 2048);
      const size_t ours = libdeflate_deflate_compress(c, iso.data() + at, size, room.data(), room.size());
      const size_t zlib =
          RawDeflate(Bytes(iso.begin() + static_cast<long>(at), iso.begin() + static_cast<long>(at + size)), 9).size();
      const size_t best = std::min(ours, zlib);
      EXPECT_EQ(lengths[i], best < 2048 ? best : 2048) << "block " << i;
      EXPECT_EQ((Entry(w.file, static_cast<uint32_t>(i)) & 0x80000000u) != 0, best >= 2048) << "block " << i;
      libdeflateWon |= ours < zlib;
    }
    libdeflate_free_compressor(c);
    EXPECT_TRUE(libdeflateWon);
    EXPECT_EQ(Decode(w.file), iso);
    // Never larger than either level alone.
    EXPECT_LE(w.file.size(), CompressWith(iso, level, {}).file.size());
    EXPECT_LE(w.file.size(), Compress(iso, 9).file.size());
  }
}

// Level 13 keeps, block by block, a result no longer than libdeflate's
// level 12 and often shorter (Zopfli's), stores the blocks nothing shrinks,
// and so never makes a larger file than level 12; the same file at every
// thread count (its batches are smaller than the other levels': this image
// fills four). For a ZSO it is LZ4's highest level, 12: the same file.
TEST_F(CsoWriterTest, SmallestLevelIsOneFileNeverLargerThanLevel12) {
  const Bytes iso = PatchworkIso(30, 31);
  JobState.options.threads = 1;
  const Written w = CompressWith(iso, 13, {});
  ASSERT_EQ(w.result, 0);
  for (uint32_t threads : {3u, 8u}) {
    JobState.options.threads = threads;
    EXPECT_EQ(CompressWith(iso, 13, {}).file, w.file) << threads << " threads";
  }
  JobState.options.threads = 0;
  const Written twelve = CompressWith(iso, 12, {});
  ASSERT_EQ(twelve.result, 0);
  const std::vector<uint64_t> lengths = BlockLengths(w.file);
  libdeflate_compressor* c = libdeflate_alloc_compressor(12);
  ASSERT_NE(c, nullptr);
  size_t shorter = 0, stored = 0;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t at = i * 2048, size = std::min<size_t>(2048, iso.size() - at);
    Bytes room(2 * 2048);
    const size_t ours = libdeflate_deflate_compress(c, iso.data() + at, size, room.data(), room.size());
    const bool isStored = (Entry(w.file, static_cast<uint32_t>(i)) & 0x80000000u) != 0;
    // A block level 12 cannot shrink is stored whole; every other one is at
    // most level 12's length.
    EXPECT_EQ(isStored, ours >= 2048) << "block " << i;
    EXPECT_LE(lengths[i], ours < 2048 ? ours : 2048) << "block " << i;
    shorter += lengths[i] < ours ? 1 : 0;
    stored += isStored ? 1 : 0;
  }
  libdeflate_free_compressor(c);
  EXPECT_GT(shorter, 0u);  // Zopfli won some
  EXPECT_GT(stored, 0u);   // the random stretches
  EXPECT_LT(w.file.size(), twelve.file.size());
  EXPECT_EQ(Decode(w.file), iso);
  EXPECT_EQ(ReadBack(w.file, false), iso);

  EXPECT_EQ(CompressWith(iso, 13, {.zso = true}).file, CompressWith(iso, 12, {.zso = true}).file);
}

// ZSO's header and blocks: header size 24, bit 31 on stored blocks, and the
// short last block stored padded, as an LZ4 block ends only where it fills
// a whole one.
TEST_F(CsoWriterTest, ZsoHeaderStoredBlocksAndTail) {
  Bytes iso = TextBytes(2048 * 3, 5);
  Append(iso, RandomBytes(2048, 6));
  Append(iso, TextBytes(300, 7));
  const Written w = CompressWith(iso, 9, {.zso = true});
  ASSERT_EQ(w.result, 0);
  EXPECT_EQ(Le32(w.file.data() + 4), 24u);
  EXPECT_EQ(Le64(w.file.data() + 8), iso.size());
  EXPECT_EQ(Le32(w.file.data() + 16), 2048u);
  EXPECT_EQ(w.file[20], 1);
  const std::vector<uint64_t> lengths = BlockLengths(w.file);
  ASSERT_EQ(lengths.size(), 5u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Entry(w.file, i) & 0x80000000u, 0u) << i;
    EXPECT_LT(lengths[i], 2048u) << i;
  }
  EXPECT_NE(Entry(w.file, 3) & 0x80000000u, 0u);  // random: stored
  EXPECT_NE(Entry(w.file, 4) & 0x80000000u, 0u);  // the tail: stored padded
  EXPECT_EQ(lengths[4], 2048u);
  EXPECT_EQ(Entry(w.file, 5), w.file.size());
  EXPECT_EQ(DecodeZso(w.file), iso);
}

// A level no encoder has (past the smallest, 13) is refused as zlib's are;
// every allocation that fails ends in 103 or that refusal, with nothing
// leaked.
TEST_F(CsoWriterTest, LevelsBeyondEachEncoderAndAllocationFailures) {
  const Bytes iso = TextBytes(8 * 2048, 3);
  for (const CsoWriteChoice choice :
       {CsoWriteChoice{}, CsoWriteChoice{.smallest = true}, CsoWriteChoice{.zso = true}}) {
    JobState.errorMessageId = 0;
    const Written w = CompressWith(iso, 14, choice);
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(JobState.errorMessageId, 206);
    JobState.errorMessageId = 0;

    const int32_t level = choice.zso ? 9 : 12;
    FailAllocationAt(-1);
    ASSERT_EQ(CompressWith(iso, level, choice).result, 0);
    const int64_t allocations = AllocationCount();
    for (int64_t index = 0; index < allocations; ++index) {
      FailAllocationAt(index);
      const Written failed = CompressWith(iso, level, choice);
      FailAllocationAt(-1);
      EXPECT_TRUE(failed.result == ERROR_NO_FREE_STORE || (failed.result == 1 && JobState.errorMessageId == 206))
          << index << " gave " << failed.result;
      EXPECT_EQ(LiveAllocations(), 0);
      JobState.errorMessageId = 0;
    }
  }
}

}  // namespace
