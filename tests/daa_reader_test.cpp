#include "formats/archive/daa_reader.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/archive/daa_0x110.h"
#include "platform/dos.h"
#include "platform/endian.h"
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

class DaaReaderTest : public ScratchTest {
 protected:
  // Runs the converter on the file called name, straight through its handles.
  Outcome Convert(const std::string& name, RecordingShell& shell) {
    JobState.errorMessageId = 0;
    JobState.inputName = name.c_str();
    const int64_t liveBefore = LiveAllocations();
    FileHandle* input = Open(name.c_str(), MODE_OLDFILE);
    FileHandle* output = Open("out.iso", MODE_NEWFILE);
    EXPECT_NE(input, nullptr);
    EXPECT_NE(output, nullptr);
    const int32_t result = ConvertDaa(&shell, input, output);
    EXPECT_EQ(GetFilePosition(input), 0) << "the engine's handle was moved";
    Close(output);
    Close(input);
    EXPECT_EQ(LiveAllocations(), liveBefore) << "a buffer was not freed";
    return {result, JobState.errorMessageId, ReadFile("out.iso")};
  }
  Outcome Convert(const std::string& name) {
    RecordingShell shell;
    return Convert(name, shell);
  }
  Outcome ConvertBytes(const Bytes& file) {
    WriteFile("disc.daa", file);
    return Convert("disc.daa");
  }
};

std::span<const uint8_t> Span(const Bytes& b) { return {b.data(), b.size()}; }

// 37 sectors in chunks of 16 KiB: the last chunk is short.
Bytes SmallIso() { return MixedIso(37, 2); }

Bytes FirstChunk() {
  const Bytes iso = SmallIso();
  return Bytes(iso.begin(), iso.begin() + 16384);
}

DaaImage SmallImage() {
  DaaImage image = DaaFromIso(SmallIso(), 16384);
  image.descriptors = {DaaDescriptor(2, 24), DaaDescriptor(4, 8), DaaDescriptor(6, 40)};
  return image;
}

// A split image: a split descriptor first, as real images have, and a
// header file size that is not the first volume's.
DaaImage SplitImage(const Bytes& iso) {
  DaaImage image = DaaFromIso(iso, 8192);
  image.descriptors = {DaaDescriptor(1, 24), DaaDescriptor(2, 40)};
  return image;
}

TEST_F(DaaReaderTest, ConvertsAOneFileImageThroughTheEngine) {
  WriteFile("disc.daa", EncodeDaa(SmallImage()));
  RecordingShell shell;
  ASSERT_TRUE(ConvertImage(&shell, "disc.daa"));
  EXPECT_TRUE(shell.errors.empty());
  EXPECT_EQ(ReadFile("disc.iso"), SmallIso());
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

// The table's entries are high, low, middle byte; bytes after the last
// whole entry are ignored. Every chunk but the last holds a chunk size, the
// last the rest of the ISO size the header gives, which must therefore end
// in it.
TEST(DaaTable100, EntriesAreHighLowMiddleAndTheLastChunkHoldsTheRest) {
  const Bytes table{0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x01, 0x23, 0x45, 0x7F};
  DaaChunkList list;
  ASSERT_EQ(PlanDaa100Chunks(Span(table), 16384, 2 * 16384 + 5, list), DaaStatus::Ok);
  ASSERT_EQ(list.count, 3u);
  const uint32_t lengths[] = {16, 4096, 0x014523};
  const uint32_t sizes[] = {16384, 16384, 5};
  uint64_t offset = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(list.chunks[k].length, lengths[k]) << k;
    EXPECT_EQ(list.chunks[k].size, sizes[k]) << k;
    EXPECT_EQ(list.chunks[k].offset, offset) << k;
    EXPECT_EQ(list.chunks[k].kind, DaaChunkKind::Deflate) << k;
    offset += lengths[k];
  }
  const struct {
    uint64_t isoSize;
    DaaStatus status;
  } sizesCases[] = {
      {3 * 16384, DaaStatus::Ok},  // the last chunk full
      {2 * 16384 + 1, DaaStatus::Ok},
      {2 * 16384, DaaStatus::Corrupt},      // the last chunk would hold nothing
      {3 * 16384 + 1, DaaStatus::Corrupt},  // a fourth chunk's worth
      {0, DaaStatus::Corrupt},
  };
  for (const auto& c : sizesCases)
    EXPECT_EQ(PlanDaa100Chunks(Span(table), 16384, c.isoSize, list), c.status) << c.isoSize;
  EXPECT_EQ(PlanDaa100Chunks({}, 16384, 0, list), DaaStatus::Ok);  // no chunks, an empty ISO
  EXPECT_EQ(list.count, 0u);
}

TEST_F(DaaReaderTest, RefusesHeadersOfOtherLayouts) {
  auto with = [](auto change) {
    DaaImage image = SmallImage();
    change(image);
    return EncodeDaa(image);
  };
  Bytes shortHeader = EncodeDaa(SmallImage());
  shortHeader.resize(79);
  // A version not understood says so; other damage is the bare refusal.
  const struct {
    const char* what;
    Bytes file;
    int32_t messageId = 0;
  } cases[] = {
      {"magic", with([](DaaImage& i) { i.magic[2] = 'B'; })},
      {"magic without its zero byte", with([](DaaImage& i) { i.magic[3] = '!'; })},
      {"version 0x200", with([](DaaImage& i) { i.version = 0x200; }), MSG_DAA_VERSION},
      {"version 0x101", with([](DaaImage& i) { i.version = 0x101; }), MSG_DAA_VERSION},
      {"field 28 of 0", with([](DaaImage& i) { i.layout = 0; })},
      {"field 28 of 2", with([](DaaImage& i) { i.layout = 2; })},
      {"chunk size beyond 16 MiB", with([](DaaImage& i) { i.chunkSize = (1u << 24) + 1; })},
      {"chunk data before the table", with([](DaaImage& i) { i.chunkDataOffset = 100; })},
      {"header cut short", shortHeader},
  };
  for (const auto& c : cases) {
    Outcome run = ConvertBytes(c.file);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, c.messageId) << c.what;
    EXPECT_TRUE(run.output.empty()) << c.what;
  }
  // The largest chunk size is still accepted.
  const Outcome largest = ConvertBytes(EncodeDaa(DaaFromIso(SmallIso(), 1u << 24)));
  EXPECT_EQ(largest.result, 0);
  EXPECT_EQ(largest.output, SmallIso());
}

TEST_F(DaaReaderTest, DescriptorChainStartsAt76) {
  const Bytes iso = SmallIso();
  const struct {
    const char* what;
    std::vector<Bytes> descriptors;
    int32_t expected;
  } cases[] = {
      {"encrypted image, first descriptor", {DaaDescriptor(3, 16)}, ERROR_OBJECT_WRONG_TYPE},
      {"encrypted image, later descriptor", {DaaDescriptor(2, 16), DaaDescriptor(3, 16)}, ERROR_OBJECT_WRONG_TYPE},
      {"length below 8", {DaaDescriptor(2, 16), DaaDescriptor(2, 4)}, ERROR_OBJECT_WRONG_TYPE},
      {"length 0", {DaaDescriptor(5, 0)}, ERROR_OBJECT_WRONG_TYPE},
      {"ignored types only", {DaaDescriptor(0, 8), DaaDescriptor(2, 100), DaaDescriptor(0xFFFFFFFF, 12)}, 0},
      {"no descriptors: table at 76", {}, 0},
  };
  for (const auto& c : cases) {
    DaaImage image = DaaFromIso(iso, 16384);
    image.descriptors = c.descriptors;
    Outcome run = ConvertBytes(EncodeDaa(image));
    EXPECT_EQ(run.result, c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(run.output, iso) << c.what;
    }
  }
}

TEST_F(DaaReaderTest, LastDescriptorReachingPastTheTableStillFindsTheTable) {
  const Bytes iso = SmallIso();
  DaaImage image = DaaFromIso(iso, 16384);
  // The chain claims 100 bytes, but the table starts after 40.
  image.descriptors = {DaaDescriptor(2, 40)};
  Bytes file = EncodeDaa(image);
  file[76 + 4] = 100;
  Outcome run = ConvertBytes(file);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, iso);
}

TEST_F(DaaReaderTest, SplitDescriptorAt76AloneMakesTheImageSplit) {
  // The first file is as large as the header says, so only the descriptor
  // at 76 tells that the data goes on in a second volume.
  const Bytes iso = MixedIso(12, 4);
  DaaImage image = SplitImage(iso);
  Bytes stream = EncodeDaa(image);
  const size_t cut = stream.size() - 5000;
  image.fileSize = cut;
  stream = EncodeDaa(image);
  WriteVolumes({"disc.daa", "disc.d00"}, SplitDaa(stream, {cut}));
  Outcome run = Convert("disc.daa");
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, iso);
}

TEST_F(DaaReaderTest, ConvertsSplitSetsInAllThreeNamingStyles) {
  const Bytes iso = MixedIso(24, 5);
  const Bytes stream = EncodeDaa(SplitImage(iso));
  const size_t tableStart = 76 + 64;
  const struct {
    std::vector<std::string> names;
  } cases[] = {
      {{"movie001.daa", "movie002.daa", "movie003.daa", "movie004.daa"}},
      {{"movie01.daa", "movie02.daa", "movie03.daa", "movie04.daa"}},
      {{"movie.daa", "movie.d00", "movie.d01", "movie.d02"}},
      {{"MOVIE001.DAA", "MOVIE002.daa", "MOVIE003.daa", "MOVIE004.daa"}},
      {{"MOVIE.DAA", "MOVIE.D00", "MOVIE.D01", "MOVIE.D02"}},  // all in capitals
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    // Cuts inside the table, inside a chunk, and a volume of 3 bytes that one
    // read runs through completely.
    const size_t inChunk = stream.size() / 2;
    WriteVolumes(c.names, SplitDaa(stream, {tableStart + 7, inChunk, inChunk + 3}, 20));
    RecordingShell shell;
    EXPECT_TRUE(ConvertImage(&shell, c.names[0].c_str()));
    EXPECT_TRUE(shell.errors.empty());
    EXPECT_EQ(ReadFile(OutputName(c.names[0].c_str(), "iso")), iso);
    for (const std::string& name : c.names) std::filesystem::remove(name);
  }
}

TEST_F(DaaReaderTest, VolumeEndsAnywhereInTheImage) {
  // Every cut from just after the header through the descriptors and the
  // table, and a spread of cuts through the chunks; each with a second cut
  // a few bytes later, so one stretch is a volume shorter than a read.
  const Bytes iso = MixedIso(10, 6);
  const Bytes stream = EncodeDaa(SplitImage(iso));
  std::vector<size_t> cuts;
  for (size_t at = 80; at < 76 + 64 + 3 * 4 + 4; ++at) cuts.push_back(at);
  for (size_t at = 160; at < stream.size(); at += 97) cuts.push_back(at);
  cuts.push_back(stream.size() - 1);
  for (size_t cut : cuts) {
    for (size_t second : {size_t{0}, size_t{5}}) {
      std::vector<size_t> at = {cut};
      if (second != 0 && cut + second < stream.size()) at.push_back(cut + second);
      WriteVolumes({"cut01.daa", "cut02.daa", "cut03.daa"}, SplitDaa(stream, at, 3));
      Outcome run = Convert("cut01.daa");
      EXPECT_EQ(run.result, 0) << "cut at " << cut << " + " << second;
      EXPECT_EQ(run.output, iso) << "cut at " << cut << " + " << second;
      std::filesystem::remove("cut03.daa");
    }
  }
}

TEST_F(DaaReaderTest, MissingSecondVolumeMattersOnlyWhenTheDataRunsOut) {
  const Bytes iso = MixedIso(10, 7);
  const Bytes stream = EncodeDaa(DaaFromIso(iso, 8192));
  // The data runs out in the first file: the open of disc.d00 fails.
  WriteFile("disc.daa", Bytes(stream.begin(), stream.end() - 10));
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "disc.daa"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(shell.errors[0].message, "<null>");
  // The first file merely has bytes after the last chunk: no other file is
  // needed.
  Bytes longer = stream;
  Append(longer, Bytes(300, 0x42));
  Outcome run = ConvertBytes(longer);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, iso);
}

TEST_F(DaaReaderTest, OneFileImageEndingEarlyIsRefused) {
  // The table asks for more data than the file holds: that is known once
  // the table is read, before any chunk is.
  DaaImage image = DaaFromIso(SmallIso(), 16384);
  image.chunkLengths = {static_cast<uint32_t>(image.chunks[0].size()), 0xFFFFFF};
  Outcome run = ConvertBytes(EncodeDaa(image));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
  // Data missing only at the very end of the last chunk is found the same
  // way.
  Bytes file = EncodeDaa(DaaFromIso(SmallIso(), 16384));
  file.pop_back();
  PutLe64(file.data() + 48, file.size());
  run = ConvertBytes(file);
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
}

// Small files whose header and table declare far more than their data
// could hold are refused before the chunk buffers (or the workers' batches)
// are allocated: the only allocations are the names of a split set and the
// table itself.
TEST_F(DaaReaderTest, ImplausibleTablesAreRefusedBeforeTheChunkBuffers) {
  const Bytes tiny = RawDeflate(Bytes(10, 'x'));
  auto tinyChunks = [&](uint32_t chunkSize, uint32_t count) {
    DaaImage image;
    image.chunkSize = chunkSize;
    image.chunks.assign(count, tiny);
    return image;
  };
  auto split = [](DaaImage image) {
    image.descriptors = {DaaDescriptor(1, 24)};
    return image;
  };
  DaaImage tableBeyond = SmallImage();
  tableBeyond.chunkDataOffset = 0xFFFFFF00u;
  DaaImage chunksBeyond = DaaFromIso(SmallIso(), 16384);
  chunksBeyond.chunkLengths = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
  const struct {
    const char* what;
    DaaImage image;
    int64_t allocations;
  } cases[] = {
      {"one file, table beyond the file", tableBeyond, 0},
      {"one file, chunks beyond the file", chunksBeyond, 1},
      // 1000 chunks of 16 MiB from 12 bytes each: 16 GB from 12 KB.
      {"one file, chunks far too short for the chunk size", tinyChunks(1u << 24, 1000), 1},
      {"split, chunks far too short for the chunk size", split(tinyChunks(1u << 24, 1000)), 2},
      {"split, 1 MiB chunks for the workers from a few bytes", split(tinyChunks(1u << 20, 2000)), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = EncodeDaa(c.image);
    ASSERT_LT(file.size(), 64u * 1024);
    ThreadCount threads(8);
    HandlerRun run = RunHandler(ConvertDaa, "disc.daa", file);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(run.messageId, 0);
    EXPECT_EQ(run.allocations, c.allocations);
    EXPECT_TRUE(run.output.empty());
  }
  // Chunks that each fill the chunk size from few bytes are what deflate
  // can do, and are accepted, as is a short last chunk.
  Bytes zeros(8 * 65536, 0);
  zeros.resize(zeros.size() - 1000);
  DaaImage sound = DaaFromIso(zeros, 65536, 9);
  const Outcome run = ConvertBytes(EncodeDaa(sound));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, zeros);
}

// A stop is looked for while a long descriptor chain is walked and while a
// large table is read, not only once the chunks begin. Each image here runs
// out of data in the middle of that phase (its second volume is missing):
// without a stop it fails there, with one it ends as stopped first.
TEST_F(DaaReaderTest, StopIsSeenWhileTheTablesAreRead) {
  DaaImage longChain = DaaFromIso(SmallIso(), 16384);
  longChain.descriptors.assign(140000, DaaDescriptor(2, 8));
  DaaImage largeTable;
  largeTable.chunkSize = 1;
  largeTable.chunks.assign(400000, RawDeflate(Bytes{7}));
  const struct {
    const char* what;
    DaaImage image;
    size_t firstFile;  // bytes of the stream the first file holds
  } cases[] = {
      {"descriptor chain", longChain, 76 + 8 * 70000},
      {"chunk table", largeTable, 76 + 1100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes stream = EncodeDaa(c.image);
    const Bytes first = Prefix(stream, c.firstFile);
    HandlerRun failed = RunHandler(ConvertDaa, "disc.daa", first);
    EXPECT_EQ(failed.result, ERROR_OBJECT_NOT_FOUND);
    HandlerSetup setup;
    setup.shell.stopAtCheck = 0;
    HandlerRun stopped = RunHandler(ConvertDaa, "disc.daa", first, setup);
    EXPECT_EQ(stopped.result, ERROR_BREAK);
    EXPECT_TRUE(stopped.output.empty());
    EXPECT_EQ(stopped.shell.progress, (std::vector<RecordingShell::Progress>{{100, 100}}));
  }
}

// A following volume that is also the file the job writes (NAME.iso a link
// to it) is refused as soon as it is opened, and stays as it was.
TEST_F(DaaReaderTest, VolumeThatIsTheOutputIsRefusedAndKept) {
  const Bytes iso = MixedIso(12, 3);
  const Bytes stream = EncodeDaa(SplitImage(iso));
  WriteVolumes({"s.daa", "s.d00"}, SplitDaa(stream, {stream.size() / 2}));
  const Bytes volume = ReadFile("s.d00");
  std::filesystem::create_symlink("s.d00", "s.iso");
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "s.daa"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_IN_USE);
  EXPECT_EQ(ReadFile("s.d00"), volume);
  EXPECT_TRUE(std::filesystem::is_symlink("s.iso"));
}

TEST_F(DaaReaderTest, BrokenChunksFailWithTheLibraryMessage) {
  const Bytes iso = SmallIso();
  const DaaImage good = DaaFromIso(iso, 16384);
  const struct {
    const char* what;
    size_t chunk;
    std::function<void(DaaImage&)> change;
  } cases[] = {
      {"compressed length 0", 1, [](DaaImage& i) { i.chunks[1].clear(); }},
      {"first chunk of length 0", 0, [](DaaImage& i) { i.chunks[0].clear(); }},
      {"invalid block type", 2, [](DaaImage& i) { i.chunks[2][0] = 0xFF; }},
      {"stream cut short", 1, [](DaaImage& i) { i.chunks[1].resize(i.chunks[1].size() / 2); }},
      {"more data than a chunk holds", 1, [](DaaImage& i) { i.chunks[1] = RawDeflate(Bytes(16385, 'x')); }},
  };
  for (const auto& c : cases) {
    DaaImage image = good;
    c.change(image);
    Outcome run = ConvertBytes(EncodeDaa(image));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << c.what;
    EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR) << c.what;
    EXPECT_EQ(run.output, Bytes(iso.begin(), iso.begin() + static_cast<ptrdiff_t>(16384 * c.chunk))) << c.what;
  }
}

TEST_F(DaaReaderTest, TruncationAndCorruptionNeverSucceed) {
  const Bytes iso = MixedIso(12, 8);
  const Bytes stream = EncodeDaa(SplitImage(iso));
  for (size_t size = 0; size < stream.size(); size += std::max<size_t>(1, stream.size() / 150)) {
    WriteFile("t.daa", Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(size)));
    EXPECT_NE(Convert("t.daa").result, 0) << "cut at " << size;
  }
  // A split set whose last volume is cut short.
  const std::vector<Bytes> volumes = SplitDaa(stream, {stream.size() / 2});
  for (size_t keep = 0; keep < volumes[1].size(); keep += 61) {
    WriteVolumes({"s.daa", "s.d00"}, {volumes[0], Bytes(volumes[1].begin(), volumes[1].begin() + keep)});
    EXPECT_NE(Convert("s.daa").result, 0) << "second volume cut at " << keep;
  }
  // Each chunk's first block given the reserved block type.
  DaaImage image = SplitImage(iso);
  for (size_t i = 0; i < image.chunks.size(); ++i) {
    DaaImage bad = image;
    bad.chunks[i][0] |= 0x06;
    Outcome run = ConvertBytes(EncodeDaa(bad));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE) << "chunk " << i;
    EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR) << "chunk " << i;
  }
  // Damage anywhere else may decode to other bytes (raw deflate has no check)
  // but must end cleanly.
  for (size_t at = 0; at < stream.size(); at += 13) {
    Bytes bad = stream;
    bad[at] ^= 0xA5;
    WriteFile("c.daa", bad);
    Outcome run = Convert("c.daa");
    EXPECT_TRUE(run.result == 0 || run.result == ERROR_OBJECT_WRONG_TYPE || run.result == ERROR_OBJECT_NOT_FOUND ||
                run.result == ERROR_NO_FREE_STORE)
        << "damage at " << at << ": " << run.result;
  }
}

TEST_F(DaaReaderTest, HugeTableSizeRunsOutOfDataInsteadOfMemory) {
  DaaImage image = SmallImage();
  image.chunkDataOffset = 0xFFFFFF00u;
  Outcome run = ConvertBytes(EncodeDaa(image));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
}

TEST_F(DaaReaderTest, TableLargerThanOneReadPieceIsReadWhole) {
  // 400000 chunks of one byte each: a 1.2 MB table.
  std::vector<Bytes> packed(256);
  for (int v = 0; v < 256; ++v) packed[v] = RawDeflate(Bytes{static_cast<uint8_t>(v)});
  DaaImage image;
  image.chunkSize = 1;
  Bytes iso;
  for (uint32_t i = 0; i < 400000; ++i) {
    const uint8_t v = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    image.chunks.push_back(packed[v]);
    iso.push_back(v);
  }
  Outcome run = ConvertBytes(EncodeDaa(image));
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, iso);
}

TEST_F(DaaReaderTest, StopBetweenChunksFillsTheGaugeAndKeepsWhatWasWritten) {
  WriteFile("disc.daa", EncodeDaa(SmallImage()));
  RecordingShell shell;
  shell.stopAtCheck = 1;
  Outcome run = Convert("disc.daa", shell);
  EXPECT_EQ(run.result, ERROR_BREAK);
  EXPECT_EQ(run.output, FirstChunk());
  ASSERT_FALSE(shell.progress.empty());
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{100, 100}));
}

TEST_F(DaaReaderTest, EveryAllocationFailureIsReportedAndCleanedUp) {
  const Bytes iso = MixedIso(8, 9);
  const Bytes stream = EncodeDaa(SplitImage(iso));
  WriteVolumes({"a001.daa", "a002.daa"}, SplitDaa(stream, {stream.size() / 2}));
  bool succeeded = false;
  for (int64_t i = 0; i < 200 && !succeeded; ++i) {
    FailAllocationAt(i);
    Outcome run = Convert("a001.daa");
    const bool hit = AllocationCount() > i;
    FailAllocationAt(-1);
    if (!hit) {
      EXPECT_EQ(run.result, 0);
      EXPECT_EQ(run.output, iso);
      succeeded = true;
    } else if (run.result == RESULT_LIBRARY || run.result == ERROR_OBJECT_WRONG_TYPE) {
      EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR) << "allocation " << i;  // zlib's own state
    } else {
      EXPECT_EQ(run.result, ERROR_NO_FREE_STORE) << "allocation " << i;
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(DaaReaderTest, MissingZlibIsReportedBeforeAnythingIsRead) {
  WriteFile("disc.daa", EncodeDaa(SmallImage()));
  ZlibAvailable = false;
  RecordingShell shell;
  const bool ok = ConvertImage(&shell, "disc.daa");
  FailAllocationAt(-1);
  const int64_t handlesBefore = OpenHandleCount();
  Outcome run = Convert("disc.daa");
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
  EXPECT_EQ(OpenHandleCount(), handlesBefore);
}

}  // namespace
