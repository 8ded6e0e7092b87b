// The views of CSO, ZSO and DAX files, and the block view under them: every
// read gives the converted ISO's bytes; a damaged index entry or block
// fails the reads that cover it, with the conversion's code and words, and
// only those; the cache of decoded blocks keeps to its bound; and several
// threads read one view, and two views, at once.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "engine/job.h"
#include "engine/view.h"
#include "pipeline/block_view.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/faults.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/support.h"
#include "support/view_check.h"

namespace {

// Text with every fifth block random, so blocks differ and some do not
// compress (and are stored).
Bytes Image(size_t size, uint32_t seed = 1) {
  Bytes image;
  for (uint32_t k = 0; image.size() < size; ++k)
    Append(image, k % 5 == 4 ? RandomBytes(2048, seed + k) : TextBytes(2048, seed + k));
  image.resize(size);
  return image;
}

struct Case {
  const char* label;
  const char* name;
  uint32_t blockSize;
  std::function<Bytes()> make;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

CsoLayout Layout(CsoFlavor flavor, uint32_t blockSize, uint8_t align = 0) {
  CsoLayout layout;
  layout.flavor = flavor;
  layout.blockSize = blockSize;
  layout.align = align;
  return layout;
}

const Case kCases[] = {
    {"cso_short_last_block", "disc.cso", 2048,
     [] { return BuildCsoOfImage(Image(150 * 2048 + 777), CsoTail::Short).bytes; }},
    {"cso_last_block_deflated_padded", "disc.cso", 2048,
     [] { return BuildCsoOfImage(Image(90 * 2048 + 5), CsoTail::PaddedDeflated).bytes; }},
    {"cso_last_block_stored_padded", "disc.cso", 2048,
     [] { return BuildCsoOfImage(Image(90 * 2048 + 1000), CsoTail::PaddedStored).bytes; }},
    {"cso_older_index_drops_the_tail", "disc.cso", 2048,
     [] { return BuildCsoOfImage(Image(90 * 2048 + 1000), CsoTail::Dropped).bytes; }},
    {"cso_aligned_16k_blocks", "disc.cso", 16384,
     [] { return BuildCsoOfImage(Image(40 * 16384 + 300), CsoTail::Short, Layout(CsoFlavor::Cso, 16384, 4)).bytes; }},
    {"zso", "disc.zso", 2048,
     [] {
       const Bytes image = Image(120 * 2048);
       return BuildCso(Lz4BlocksOf(image, 2048, CsoFlavor::Zso), Layout(CsoFlavor::Zso, 2048)).bytes;
     }},
    {"cso_version_2_deflate_and_lz4", "disc.cso", 2048,
     [] {
       const Bytes image = Image(120 * 2048 + 64);
       CsoLayout layout = Layout(CsoFlavor::Cso2, 2048);
       layout.totalBytes = image.size();
       return BuildCso(Lz4BlocksOf(image, 2048, CsoFlavor::Cso2), layout).bytes;
     }},
    {"dax_with_stored_ranges_in_reverse_order", "disc.dax", 8192,
     [] {
       DaxLayout layout;
       layout.ranges = {{2, 3}, {10, 1}};
       layout.reverse = true;
       return BuildDax(DaxFramesOf(Image(30 * 8192 + 1234)), layout).bytes;
     }},
    {"dax_last_frame_padded", "disc.dax", 8192,
     [] {
       const Bytes image = Image(20 * 8192 + 4000);
       DaxLayout layout;
       layout.imageSize = static_cast<uint32_t>(image.size());
       return BuildDax(DaxFramesOf(image, true), layout).bytes;
     }},
};

class ViewCompressedTest : public ScratchTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ViewCompressedTest, GivesTheConvertedIso) {
  const Case& c = GetParam();
  WriteFile(c.name, c.make());
  const Bytes iso = ConvertedIso(c.name);
  ASSERT_FALSE(iso.empty());
  // A cache of a few blocks, so that reads drop blocks and decode them
  // again, and the default one.
  for (uint64_t cache : {uint64_t{3} * c.blockSize, kDefaultViewCache}) {
    JobOptions options;
    options.viewCache = cache;
    ImageViewPtr view = OpenedView(c.name, options);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 7, c.blockSize);
    BlockViewStats stats;
    ASSERT_TRUE(BlockViewStatistics(*view, stats));
    EXPECT_LE(stats.mostHeldBytes, cache);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ViewCompressedTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A file damaged in one place: the conversion fails there, and the view
// fails the reads that cover the same place with the same code, message
// and reason, while every other read gives the undamaged image's bytes.
struct Damage {
  const char* label;
  const char* name;
  uint32_t blockSize;
  uint32_t block;  // the block (or frame) the damage is in
  std::function<Bytes(const Bytes& image)> make;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

constexpr size_t kDamagedImage = 60 * 2048;

const Damage kDamages[] = {
    // Entry 11 puts block 11 past the start of block 12: the next entry
    // lies before its start.
    {"cso_index_entry_reversed", "disc.cso", 2048, 11,
     [](const Bytes& image) {
       CsoFile cso = BuildCsoOfImage(image, CsoTail::Short);
       PutLe32(cso.bytes.data() + 24 + 4 * 11, static_cast<uint32_t>(cso.blockOffsets[12] + 1));
       return cso.bytes;
     }},
    // Block 7's deflate stream broken in its middle.
    {"cso_block_does_not_inflate", "disc.cso", 2048, 7,
     [](const Bytes& image) {
       std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(image, 2048);
       blocks[7].kind = CsoFixtureBlock::Raw;
       blocks[7].data = Bytes(300, 0xFF);
       return BuildCso(blocks).bytes;
     }},
    // Block 20 inflates to 1000 bytes where its place holds 2048.
    {"cso_block_decodes_short", "disc.cso", 2048, 20,
     [](const Bytes& image) {
       std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(image, 2048);
       blocks[20].data.resize(1000);
       return BuildCso(blocks).bytes;
     }},
    // ZSO block 3's LZ4 stream cut short.
    {"zso_block_does_not_decode", "disc.zso", 2048, 3,
     [](const Bytes& image) {
       std::vector<CsoFixtureBlock> blocks = Lz4BlocksOf(image, 2048, CsoFlavor::Zso);
       blocks[3].kind = CsoFixtureBlock::RawLz4;
       blocks[3].data = Bytes{0xF0, 0x10, 1, 2, 3};
       return BuildCso(blocks, Layout(CsoFlavor::Zso, 2048)).bytes;
     }},
    // DAX frame 4's length is more than a frame may take.
    {"dax_frame_too_long", "disc.dax", 8192, 4,
     [](const Bytes& image) {
       DaxFile dax = BuildDax(DaxFramesOf(image));
       const uint32_t frames = static_cast<uint32_t>((image.size() + 8191) / 8192);
       PutLe16(dax.bytes.data() + 32 + 4 * frames + 2 * 4, 9999);
       return dax.bytes;
     }},
    // DAX frame 2's zlib check value does not match its bytes.
    {"dax_frame_fails_its_adler32", "disc.dax", 8192, 2,
     [](const Bytes& image) {
       DaxFile dax = BuildDax(DaxFramesOf(image));
       const uint32_t frames = static_cast<uint32_t>((image.size() + 8191) / 8192);
       const uint16_t length = Le16(dax.bytes.data() + 32 + 4 * frames + 2 * 2);
       dax.bytes[dax.frameOffsets[2] + length - 1] ^= 0x55;
       return dax.bytes;
     }},
};

class ViewDamageTest : public ScratchTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(ViewDamageTest, FailsTheReadsOfTheDamagedBlockAsTheConversionFails) {
  const Damage& d = GetParam();
  const Bytes image = Image(kDamagedImage, 3);
  WriteFile(d.name, d.make(image));
  RecordingShell shell;
  ASSERT_FALSE(ConvertImage(&shell, d.name));
  ASSERT_EQ(shell.errors.size(), 1u);
  const int32_t code = shell.errors[0].code;
  const int32_t message = JobState.errorMessageId;
  const JobReason reason = JobState.reason;
  ASSERT_TRUE(reason.Set());

  ImageViewPtr view = OpenedView(d.name);
  ASSERT_NE(view, nullptr);
  const uint64_t start = uint64_t{d.block} * d.blockSize;
  // Every read that covers a byte of the block fails, whatever else it
  // covers; a thread may read it again and fail again.
  const std::pair<uint64_t, size_t> covering[] = {
      {start, 1}, {start + d.blockSize - 1, 1}, {start - 10, 11}, {0, kDamagedImage}, {start + 5, 3 * d.blockSize}};
  for (const auto& [offset, length] : covering) {
    SCOPED_TRACE(offset);
    const ViewRead read = ReadView(*view, offset, length);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.fault.code, code);
    EXPECT_EQ(read.fault.messageId, message);
    EXPECT_STREQ(read.fault.reason.text, reason.text);
    EXPECT_EQ(read.fault.reason.file, reason.file);
    EXPECT_EQ(read.fault.reason.offset, reason.offset);
  }
  // Up to the byte before it, and from the byte after it, the image's own.
  const std::pair<uint64_t, size_t> beside[] = {
      {0, start}, {start - 100, 100}, {start + d.blockSize, kDamagedImage}, {start + d.blockSize + 3, 5000}};
  for (const auto& [offset, length] : beside) {
    SCOPED_TRACE(offset);
    const ViewRead read = ReadView(*view, offset, length);
    const size_t expected = std::min<size_t>(length, kDamagedImage - offset);
    ASSERT_EQ(read.result, static_cast<int64_t>(expected)) << read.fault.reason.text;
    EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, ViewDamageTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.label); });

using ViewCacheTest = ScratchTest;

// The cache holds no more decoded bytes than its bound at any time, keeps
// the blocks read most recently, and serves a block read again from them.
TEST_F(ViewCacheTest, KeepsToItsBoundAndServesWhatItHolds) {
  const Bytes image = Image(200 * 2048, 5);
  WriteFile("disc.cso", BuildCsoOfImage(image, CsoTail::Short).bytes);
  struct Bound {
    uint64_t cache;
    uint64_t blocks;  // whole blocks it can hold
  };
  for (const Bound& b : {Bound{0, 0}, Bound{2047, 0}, Bound{2048, 1}, Bound{10 * 2048 + 100, 10}}) {
    SCOPED_TRACE(b.cache);
    JobOptions options;
    options.viewCache = b.cache;
    ImageViewPtr view = OpenedView("disc.cso", options);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, image, 11);
    BlockViewStats stats;
    ASSERT_TRUE(BlockViewStatistics(*view, stats));
    EXPECT_LE(stats.mostHeldBytes, b.blocks * 2048);
    EXPECT_LE(stats.heldBytes, b.blocks * 2048);
    // The last blocks read are held (the pass ended with the image's last
    // ones); reading them again decodes nothing.
    if (b.blocks > 0) {
      EXPECT_EQ(stats.heldBytes, b.blocks * 2048);
      const uint64_t decoded = stats.decoded;
      const uint64_t from = image.size() - b.blocks * 2048;
      const ViewRead again = ReadView(*view, from, b.blocks * 2048);
      ASSERT_EQ(again.result, static_cast<int64_t>(b.blocks * 2048));
      ASSERT_TRUE(BlockViewStatistics(*view, stats));
      EXPECT_EQ(stats.decoded, decoded);
    }
  }
}

// Several threads read one view with a small cache, so they drop and
// decode blocks under each other, while two more read a second view of a
// DAX file and one reads a block that is damaged: every good read gives the
// image's bytes, every read of the damaged block fails, and the cache
// keeps its bound.
using ViewThreadCompressedTest = ScratchTest;

TEST_F(ViewThreadCompressedTest, ThreadsReadOneViewAndTwoViewsAtOnce) {
  const Bytes image = Image(300 * 2048 + 99, 9);
  std::vector<CsoFixtureBlock> blocks = CsoBlocksOf(image, 2048);
  const uint32_t damaged = 150;
  blocks[damaged].kind = CsoFixtureBlock::Raw;
  blocks[damaged].data = Bytes(200, 0xFF);
  CsoLayout layout;
  layout.totalBytes = image.size();
  WriteFile("disc.cso", BuildCso(blocks, layout).bytes);
  const Bytes daxImage = Image(40 * 8192 + 17, 4);
  WriteFile("disc.dax", BuildDax(DaxFramesOf(daxImage)).bytes);
  JobOptions options;
  options.viewCache = 8 * 2048;
  ImageViewPtr cso = OpenedView("disc.cso", options);
  ImageViewPtr dax = OpenedView("disc.dax", options);
  ASSERT_NE(cso, nullptr);
  ASSERT_NE(dax, nullptr);

  std::atomic<int> wrong{0};
  auto reader = [&wrong](ImageView* view, const Bytes* bytes, uint32_t seed, uint64_t avoidFrom, uint64_t avoidTo) {
    std::mt19937 random(seed);
    for (int i = 0; i < 400; ++i) {
      uint64_t offset = random() % bytes->size();
      size_t length = 1 + random() % 9000;
      if (offset < avoidTo && offset + length > avoidFrom) offset = avoidTo;  // past the damaged block
      ViewFault fault;
      Bytes out(length);
      const int64_t got = view->ReadAt(offset, out, fault);
      const size_t expected = offset >= bytes->size() ? 0 : std::min<size_t>(length, bytes->size() - offset);
      if (got != static_cast<int64_t>(expected) ||
          !std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected),
                      bytes->begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, bytes->size()))))
        ++wrong;
    }
  };
  std::atomic<int> damagedReads{0};
  auto damagedReader = [&] {
    for (int i = 0; i < 200; ++i) {
      ViewFault fault;
      Bytes out(100);
      if (cso->ReadAt(uint64_t{damaged} * 2048 + i, out, fault) == -1 && fault.messageId == MSG_ZLIB_ERROR)
        ++damagedReads;
    }
  };
  const uint64_t avoidFrom = uint64_t{damaged} * 2048, avoidTo = avoidFrom + 2048;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 5; ++t) threads.emplace_back(reader, cso.get(), &image, t, avoidFrom, avoidTo);
  for (uint32_t t = 0; t < 2; ++t) threads.emplace_back(reader, dax.get(), &daxImage, 50 + t, 0, 0);
  threads.emplace_back(damagedReader);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(damagedReads.load(), 200);
  BlockViewStats stats;
  ASSERT_TRUE(BlockViewStatistics(*cso, stats));
  EXPECT_LE(stats.mostHeldBytes, options.viewCache);
}

}  // namespace

namespace {

using ViewGiTest = ScratchTest;

// A set's parts end to end, found under every spelling the conversion
// looks for, an empty part among them; a set of one part when the name
// does not end in ".gi".
TEST_F(ViewGiTest, GivesThePartsEndToEnd) {
  struct Set {
    const char* label;
    std::vector<std::pair<const char*, size_t>> parts;  // name, size; the first is opened
  };
  const Set sets[] = {
      {"three_parts", {{"disc.gi", 70000}, {"disc1.gi", 65536}, {"disc2.gi", 12345}}},
      {"upper_case_and_an_empty_part", {{"DISC.GI", 4096}, {"DISC1.GI", 0}, {"DISC2.gi", 9000}, {"DISC3.GI", 1}}},
      {"one_part", {{"disc.gi", 100000}}},
  };
  uint32_t seed = 1;
  for (const Set& set : sets) {
    SCOPED_TRACE(set.label);
    Bytes whole;
    for (const auto& [name, size] : set.parts) {
      const Bytes part = RandomBytes(size, seed++);
      WriteFile(name, part);
      Append(whole, part);
    }
    const char* name = set.parts[0].first;
    const Bytes iso = ConvertedIso(name);
    ASSERT_EQ(iso, whole);
    ImageViewPtr view = OpenedView(name);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, seed, 4096);
    view.reset();
    for (const auto& part : set.parts) std::remove(part.first);
  }
}

// A part cut short since the view was opened fails the reads past its new
// end, naming it; the parts before and after it still read.
TEST_F(ViewGiTest, APartCutShortFailsOnlyTheReadsPastItsEnd) {
  const Bytes a = RandomBytes(50000, 1), b = RandomBytes(40000, 2), c = RandomBytes(30000, 3);
  WriteFile("disc.gi", a);
  WriteFile("disc1.gi", b);
  WriteFile("disc2.gi", c);
  ImageViewPtr view = OpenedView("disc.gi");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->Size(), 120000u);
  ASSERT_EQ(::truncate("disc1.gi", 10000), 0);
  const ViewRead past = ReadView(*view, 50000 + 9000, 2000);
  EXPECT_EQ(past.result, -1);
  EXPECT_EQ(past.fault.code, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(past.fault.reason.file, "disc1.gi");
  EXPECT_EQ(past.fault.reason.offset, 10000);
  EXPECT_STREQ(past.fault.reason.text, "part 2 of disc.gi now ends at byte 10000, inside the image");
  const ViewRead before = ReadView(*view, 40000, 20000);
  ASSERT_EQ(before.result, 20000);
  EXPECT_TRUE(std::equal(before.bytes.begin(), before.bytes.begin() + 10000, a.begin() + 40000));
  EXPECT_TRUE(std::equal(before.bytes.begin() + 10000, before.bytes.end(), b.begin()));
  const ViewRead after = ReadView(*view, 90000, 30000);
  ASSERT_EQ(after.result, 30000);
  EXPECT_TRUE(after.bytes == c);
}

}  // namespace

namespace {

const std::filesystem::path kSamples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";

using ViewSamplesTest = ScratchTest;

// The real ISO of the samples, compressed to CSO and ZSO by the program's
// own writer: a view of either gives the ISO.
TEST_F(ViewSamplesTest, TheSampleIsoCompressedGivesItsBytes) {
  if (!std::filesystem::exists(kSamples / "00_input.iso")) GTEST_SKIP() << "no samples at " << kSamples;
  std::filesystem::copy_file(kSamples / "00_input.iso", "disc.iso");
  const Bytes iso = ReadFile("disc.iso");
  for (const char* format : {"cso", "zso"}) {
    SCOPED_TRACE(format);
    const JobOptions saved = JobState.options;
    JobState.options.compressedFormat = format;
    RecordingShell shell;
    shell.outputChoice = OUTPUT_CSO;
    const bool compressed = ConvertImage(&shell, "disc.iso");
    JobState.options = saved;
    ASSERT_TRUE(compressed) << JobState.reason.text;
    const std::string name = std::string("disc.") + format;
    ImageViewPtr view = OpenedView(name);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 23);
  }
}

}  // namespace

namespace {

using ViewLoadTest = ScratchTest;

// A file that ends inside a block's stored bytes: the conversion fails at
// that block, and the view fails the reads that reach it with the same
// code and words (the blocks of a read are read together, and then one by
// one to find the one at fault), while the blocks before it still read.
TEST_F(ViewLoadTest, AFileEndingInsideABlockFailsFromThatBlockOn) {
  const Bytes image = Image(60 * 2048, 8);
  CsoFile cso = BuildCsoOfImage(image, CsoTail::Short);
  cso.bytes.resize(cso.blockOffsets[40] + 5);
  WriteFile("disc.cso", cso.bytes);
  RecordingShell shell;
  ASSERT_FALSE(ConvertImage(&shell, "disc.cso"));
  ASSERT_EQ(shell.errors.size(), 1u);
  const JobReason reason = JobState.reason;
  EXPECT_EQ(std::string(reason.text),
            "block 40 of 60 at byte " + std::to_string(cso.blockOffsets[40]) + " reaches past the end of the file");
  ImageViewPtr view = OpenedView("disc.cso");
  ASSERT_NE(view, nullptr);
  for (const auto& [offset, length] : {std::pair<uint64_t, size_t>{0, 60 * 2048},
                                       {38 * 2048, 3 * 2048},
                                       {40 * 2048 + 100, 10},
                                       {35 * 2048, 20 * 2048}}) {
    SCOPED_TRACE(offset);
    const ViewRead read = ReadView(*view, offset, length);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.fault.code, shell.errors[0].code);
    EXPECT_EQ(read.fault.messageId, JobState.errorMessageId);
    EXPECT_STREQ(read.fault.reason.text, reason.text);
    EXPECT_EQ(read.fault.reason.file, reason.file);
    EXPECT_EQ(read.fault.reason.offset, reason.offset);
  }
  const ViewRead before = ReadView(*view, 0, 40 * 2048);
  ASSERT_EQ(before.result, 40 * 2048) << before.fault.reason.text;
  EXPECT_TRUE(std::equal(before.bytes.begin(), before.bytes.end(), image.begin()));
}

// A read the system refuses fails the view's read with the system's
// error, in the words the conversion's reading uses, and the next read of
// the same blocks succeeds.
TEST_F(ViewLoadTest, AFailedSystemReadFailsThatReadOnly) {
  const Bytes image = Image(30 * 8192, 2);
  WriteFile("disc.dax", BuildDax(DaxFramesOf(image)).bytes);
  ImageViewPtr view = OpenedView("disc.dax");
  ASSERT_NE(view, nullptr);
  FaultPlan plan;
  plan.failAt[static_cast<int>(FaultKind::Read)] = 0;
  plan.failError = ERROR_READ_PROTECTED;
  ArmFaults(plan);
  // One frame: its stored bytes are read once (a run of frames read
  // together that fails is read again frame by frame, to name the one at
  // fault).
  const ViewRead failed = ReadView(*view, 5 * 8192 + 10, 8000);
  const ViewRead next = ReadView(*view, 5 * 8192 + 10, 8192);
  DisarmFaults();
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.fault.code, ERROR_READ_PROTECTED);
  const std::string text = failed.fault.reason.text;
  EXPECT_EQ(text.rfind("frame 5 of 30 at byte ", 0), 0u) << text;
  EXPECT_NE(text.find(" cannot be read (" + std::string(DosErrorText(ERROR_READ_PROTECTED)) + ")"), std::string::npos)
      << text;
  EXPECT_EQ(failed.fault.reason.file, "disc.dax");
  ASSERT_EQ(next.result, 8192);
  EXPECT_TRUE(std::equal(next.bytes.begin(), next.bytes.end(), image.begin() + 5 * 8192 + 10));
}

}  // namespace
