// The views of the archive family's images: DAA 0x100 and 0x110 (in one
// file and split over volumes, protected), GBI, UIF and ISZ (in one file and
// with segment files). Every read gives the bytes the conversion writes; a
// damaged chunk fails the reads that cover it, and only those, with the
// conversion's code, message and reason; a damaged index fails the view's
// open as it fails the conversion; several threads read one view, and two
// views at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "support/archive_encoders.h"
#include "support/daa110_writer.h"
#include "support/isz_writer.h"
#include "support/support.h"
#include "support/view_check.h"

namespace {

using C = Daa110Coding;
using Writer = std::function<void(const std::string&, const Bytes&)>;

// 360 KiB of text, random and zero stretches: chunks of every kind.
Bytes Iso() { return MixedIso(180, 31); }

constexpr uint32_t kDaaChunk = 16384;

// A DAA 0x100 image of iso, as one logical stream, and where chunk k's
// stored bytes (its trailer included) start in it.
struct Daa100 {
  Bytes stream;
  std::vector<size_t> chunkAt;
};
Daa100 EncodeDaa100(const Bytes& iso, std::vector<Bytes> descriptors = {}) {
  DaaImage image = DaaFromIso(iso, kDaaChunk);
  image.descriptors = std::move(descriptors);
  Daa100 d{EncodeDaa(image), {}};
  size_t descriptorBytes = 0;
  for (const Bytes& b : image.descriptors) descriptorBytes += b.size();
  size_t at = 76 + descriptorBytes + 3 * image.chunks.size();
  for (const Bytes& chunk : image.chunks) {
    d.chunkAt.push_back(at);
    at += chunk.size() + 4;
  }
  return d;
}

// The names of a DAA or GBI set's files: disc.daa, then disc.d00, disc.d01...
void LayVolumes(const Writer& write, const std::vector<Bytes>& files, bool gbi = false) {
  for (size_t i = 0; i < files.size(); ++i)
    write(i == 0 ? (gbi ? "disc.gbi" : "disc.daa") : (gbi ? "disc.g0" : "disc.d0") + std::to_string(i - 1), files[i]);
}

// The files of an ISZ set: disc.isz, then disc.i01, disc.i02...
void LaySegments(const Writer& write, const IszImage& isz) {
  for (size_t i = 0; i < isz.files.size(); ++i)
    write(i == 0 ? "disc.isz" : "disc.i0" + std::to_string(i), isz.files[i]);
}

// The ISO an ISZ image of iso holds when its chunks of 8 KiB take the kinds
// in turn: its zero chunks are zeros.
Bytes ZeroChunks(Bytes iso, const std::vector<IszKind>& kinds) {
  constexpr size_t kChunk = 8192;
  for (size_t at = 0, i = 0; at < iso.size(); at += kChunk, ++i)
    if (kinds[i % kinds.size()] == IszKind::Zero)
      std::fill(iso.begin() + static_cast<ptrdiff_t>(at),
                iso.begin() + static_cast<ptrdiff_t>(std::min(iso.size(), at + kChunk)), uint8_t{0});
  return iso;
}

Daa110Options Mixed() {
  Daa110Options o;
  o.codings = {C::Lzma, C::Deflate, C::Stored};
  return o;
}

struct Case {
  const char* label;
  const char* image;
  std::string password;
  uint64_t block;  // the image's block size, for the reads across its boundaries
  // Writes the image's files from iso and gives the ISO the image holds.
  std::function<Bytes(const Writer& write, const Bytes& iso)> make;
};

const Case kCases[] = {
    {"daa100_one_file_with_descriptors", "disc.daa", "", kDaaChunk,
     [](const Writer& write, const Bytes& iso) {
       write("disc.daa", EncodeDaa100(iso, {DaaDescriptor(7, 20), DaaDescriptor(4, 9)}).stream);
       return iso;
     }},
    // Cut inside the chunk table, then inside a chunk, then exactly at a
    // chunk's end, each volume with bytes between its header and its data.
    {"daa100_four_volumes_cut_inside_the_table_and_chunks", "disc.daa", "", kDaaChunk,
     [](const Writer& write, const Bytes& iso) {
       const Daa100 d = EncodeDaa100(iso);
       LayVolumes(write, SplitDaa(d.stream, {90, d.chunkAt[3] + 777, d.chunkAt[9]}, 13));
       return iso;
     }},
    {"daa110_lzma_deflate_and_stored_chunks", "disc.daa", "", 32768,
     [](const Writer& write, const Bytes& iso) {
       LayVolumes(write, WriteDaa110(iso, Mixed()).files);
       return iso;
     }},
    {"daa110_renumbered_deflate_and_every_table_obfuscation", "disc.daa", "", 32768,
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.codings = {C::Deflate, C::Lzma};
       o.blockCodes = 2;
       o.subtract = o.xorMask = o.deflateTable = true;
       LayVolumes(write, WriteDaa110(iso, o).files);
       return iso;
     }},
    {"daa110_protected_in_volumes", "disc.daa", "test", 32768,
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.password = "test";
       o.volumeData = 40000;
       LayVolumes(write, WriteDaa110(iso, o).files);
       return iso;
     }},
    {"gbi_in_volumes", "disc.gbi", "", 32768,
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o;
       o.codings = {C::Deflate};
       o.gbi = true;
       o.volumeData = 50000;
       LayVolumes(write, WriteDaa110(iso, o).files, true);
       return iso;
     }},
    // Listed last to first, each block at its own place.
    {"uif_zlib_stored_and_zero_blocks", "disc.uif", "", 16384,
     [](const Writer& write, const Bytes& iso) {
       write("disc.uif", EncodeUif(UifFromIso(iso, 8)));
       return iso;
     }},
    // Stored blocks whose data ends before their place does: the rest is
    // zeros.
    {"uif_stored_blocks_shorter_than_their_place", "disc.uif", "", 16384,
     [](const Writer& write, const Bytes& iso) {
       Bytes image = iso;
       UifImage uif = UifFromIso(image, 8);
       int shortened = 0;
       for (UifBlock& block : uif.blocks) {
         if (block.type != 5 || shortened == 3) continue;
         // Its data as it lies in the ISO, stored, less its last bytes.
         const size_t cut = 1500 + 100 * static_cast<size_t>(shortened++);
         const size_t start = size_t{2048} * block.firstSector;
         const size_t end = size_t{2048} * (block.firstSector + block.sectorSpan);
         block.type = 1;
         block.stored.assign(iso.begin() + static_cast<ptrdiff_t>(start),
                             iso.begin() + static_cast<ptrdiff_t>(end - cut));
         std::fill(image.begin() + static_cast<ptrdiff_t>(end - cut), image.begin() + static_cast<ptrdiff_t>(end),
                   uint8_t{0});
       }
       EXPECT_EQ(shortened, 3);
       write("disc.uif", EncodeUif(uif));
       return image;
     }},
    {"isz_every_kind_of_chunk", "disc.isz", "", 8192,
     [](const Writer& write, const Bytes& iso) {
       const std::vector<IszKind> kinds{IszKind::Zlib, IszKind::Zero, IszKind::Stored, IszKind::Bzip2};
       const Bytes image = ZeroChunks(iso, kinds);
       LaySegments(write, WriteIsz(image, kinds));
       return image;
     }},
    {"isz_four_segments_with_chunks_across_them", "disc.isz", "", 8192,
     [](const Writer& write, const Bytes& iso) {
       const std::vector<IszKind> kinds{IszKind::Zlib, IszKind::Stored, IszKind::Zero, IszKind::Bzip2};
       const Bytes image = ZeroChunks(iso, kinds);
       const IszImage isz = WriteIsz(image, kinds, SplitInto(image, kinds, 4));
       EXPECT_EQ(isz.files.size(), 4u);
       EXPECT_GE(std::count_if(isz.tails.begin(), isz.tails.end(), [](uint32_t tail) { return tail > 0; }), 2)
           << "too few chunks run from one file into the next";
       LaySegments(write, isz);
       return image;
     }},
    {"isz_stored_as_it_is", "disc.isz", "", 131072,
     [](const Writer& write, const Bytes& iso) {
       IszOptions o;
       o.chunkTable = false;
       LaySegments(write, WriteIsz(iso, {IszKind::Stored}, o));
       return iso;
     }},
};

class ArchiveViewTest : public ScratchTest, public ::testing::WithParamInterface<Case> {};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

const Writer kWrite = [](const std::string& name, const Bytes& bytes) { WriteFile(name, bytes); };

JobOptions WithPassword(const std::string& password) {
  JobOptions options;
  options.password = password;
  return options;
}

TEST_P(ArchiveViewTest, EveryReadGivesTheConvertedIsosBytes) {
  const Case& c = GetParam();
  const Bytes iso = c.make(kWrite, Iso());
  const Bytes converted = ConvertedIso(c.image, WithPassword(c.password));
  ASSERT_TRUE(converted == iso) << "the fixture does not convert to its ISO";
  const int32_t handles = OpenHandleCount();
  {
    ImageViewPtr view = OpenedView(c.image, WithPassword(c.password));
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, converted, 7, c.block);
  }
  EXPECT_EQ(OpenHandleCount(), handles) << "the view left files open";
}

INSTANTIATE_TEST_SUITE_P(Images, ArchiveViewTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// ---- the real images ----

const std::filesystem::path& Samples() {
  static const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  return samples;
}

class ArchiveViewSamples : public ScratchTest {};

TEST_F(ArchiveViewSamples, EveryRealImageGivesItsIso) {
  if (!std::filesystem::exists(Samples() / "00_input.iso")) GTEST_SKIP() << "no samples at " << Samples();
  const Bytes iso = ReadFile((Samples() / "00_input.iso").string());
  const struct {
    const char* what;
    std::vector<std::string> files;  // the first file, then its volumes
    std::string password;
    uint64_t block;
  } samples[] = {
      {"DAA 0x100 in two volumes", {"02_poweriso-4.6-split3.daa", "02_poweriso-4.6-split3.d00"}, "", 65536},
      {"DAA 0x110, one LZMA chunk", {"02_poweriso-4.6-bestcompression.daa"}, "", 65536},
      {"DAA 0x100, protected", {"02_poweriso-4.6-encrypted.daa"}, "test", 65536},
      {"GBI 0x110, deflate", {"01_gburner-4.3.gbi"}, "", 65536},
      {"ISZ", {"20_ultraiso-9.6.6.3300.isz"}, "", 131072},
  };
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.what);
    if (!std::filesystem::exists(Samples() / sample.files.front())) continue;
    for (const std::string& file : sample.files)
      std::filesystem::copy_file(Samples() / file, dir_ / file, std::filesystem::copy_options::overwrite_existing);
    ImageViewPtr view = OpenedView(sample.files.front(), WithPassword(sample.password));
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 11, sample.block);
  }
}

// ---- damage: the conversion and the view fail alike ----

// How the conversion of image failed: its code, message and reason.
struct Failure {
  int32_t code = 0;
  int32_t messageId = 0;
  std::string reason;
};

Failure ConversionFailure(const std::string& image, const std::string& password = "") {
  const JobOptions saved = JobState.options;
  JobState.options = WithPassword(password);
  RecordingShell shell;
  const bool converted = ConvertImage(&shell, image.c_str());
  JobState.options = saved;
  EXPECT_FALSE(converted) << image << " converts";
  Failure f;
  f.code = shell.errors.empty() ? 0 : shell.errors.front().code;
  f.messageId = JobState.errorMessageId;
  f.reason = JobState.reason.text;
  return f;
}

struct Damage {
  const char* label;
  const char* image;
  std::string password;
  uint64_t damaged;  // an offset of the image the damaged block holds
  uint64_t block;    // the block's size
  int32_t messageId;
  std::function<Bytes(const Writer& write, const Bytes& iso)> make;  // as Case::make
};

const Damage kDamages[] = {
    // The chunk's trailer no longer matches its bytes.
    {"daa100_a_chunk_byte_changed", "disc.daa", "", 5 * kDaaChunk, kDaaChunk, MSG_CHECKSUM_MISMATCH,
     [](const Writer& write, const Bytes& iso) {
       Daa100 d = EncodeDaa100(iso);
       d.stream[d.chunkAt[5] + 9] ^= 0x20;
       write("disc.daa", d.stream);
       return iso;
     }},
    // The damaged chunk runs from the second volume into the third.
    {"daa100_a_chunk_across_volumes_changed", "disc.daa", "", 4 * kDaaChunk, kDaaChunk, MSG_CHECKSUM_MISMATCH,
     [](const Writer& write, const Bytes& iso) {
       Daa100 d = EncodeDaa100(iso);
       d.stream[d.chunkAt[4] + 30] ^= 0x01;
       LayVolumes(write, SplitDaa(d.stream, {d.chunkAt[2] + 5, d.chunkAt[4] + 100}, 3));
       return iso;
     }},
    // Its trailer matches, but its stream is no deflate stream.
    {"daa100_a_chunk_that_does_not_inflate", "disc.daa", "", 2 * kDaaChunk, kDaaChunk, MSG_ZLIB_ERROR,
     [](const Writer& write, const Bytes& iso) {
       DaaImage image = DaaFromIso(iso, kDaaChunk);
       image.chunks[2] = Bytes(image.chunks[2].size(), 0xFF);
       write("disc.daa", EncodeDaa(image));
       return iso;
     }},
    {"daa110_protected_lzma_chunk_changed", "disc.daa", "test", 3 * 32768, 32768, MSG_CHECKSUM_MISMATCH,
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.password = "test";
       Daa110Written w = WriteDaa110(iso, o);
       w.files[0][w.dataOffset + w.chunkStarts[3] + 40] ^= 0x08;
       write("disc.daa", w.files[0]);
       return iso;
     }},
    {"gbi_a_chunk_changed", "disc.gbi", "", 2 * 32768, 32768, MSG_CHECKSUM_MISMATCH,
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o;
       o.codings = {C::Deflate};
       o.gbi = true;
       Daa110Written w = WriteDaa110(iso, o);
       w.files[0][w.dataOffset + w.chunkStarts[2] + 17] ^= 0x80;
       write("disc.gbi", w.files[0]);
       return iso;
     }},
    {"uif_a_zlib_block_that_does_not_inflate", "disc.uif", "", 16384, 16384, MSG_ZLIB_ERROR,
     [](const Writer& write, const Bytes& iso) {
       UifImage image = UifFromIso(iso, 8);
       // The blocks are listed last to first: the second holds sectors 8 to 15.
       UifBlock& block = image.blocks[image.blocks.size() - 2];
       EXPECT_EQ(block.type, 5u);
       for (size_t i = 2; i < block.stored.size(); i += 3) block.stored[i] ^= 0x5A;
       write("disc.uif", EncodeUif(image));
       return iso;
     }},
    {"isz_a_zlib_chunk_that_does_not_inflate", "disc.isz", "", 4 * 8192, 8192, MSG_ZLIB_ERROR,
     [](const Writer& write, const Bytes& iso) {
       const std::vector<IszKind> kinds{IszKind::Zlib, IszKind::Zero, IszKind::Stored, IszKind::Bzip2};
       const Bytes image = ZeroChunks(iso, kinds);
       IszOptions o = SplitInto(image, kinds, 3);
       o.replace[4] = RandomBytes(900, 4);
       LaySegments(write, WriteIsz(image, kinds, o));
       return image;
     }},
    {"isz_a_bzip2_chunk_that_does_not_decode", "disc.isz", "", 3 * 8192, 8192, MSG_ZLIB_ERROR,
     [](const Writer& write, const Bytes& iso) {
       const std::vector<IszKind> kinds{IszKind::Zlib, IszKind::Zero, IszKind::Stored, IszKind::Bzip2};
       IszOptions o;
       o.replace[3] = RandomBytes(700, 5);
       const Bytes image = ZeroChunks(iso, kinds);
       LaySegments(write, WriteIsz(image, kinds, o));
       return image;
     }},
};

class ArchiveViewDamage : public ScratchTest, public ::testing::WithParamInterface<Damage> {};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

TEST_P(ArchiveViewDamage, FailsTheReadsOfTheDamagedBlockAsTheConversionFails) {
  const Damage& d = GetParam();
  const Bytes iso = d.make(kWrite, Iso());
  if (HasFatalFailure()) return;
  const Failure conversion = ConversionFailure(d.image, d.password);
  EXPECT_EQ(conversion.messageId, d.messageId) << conversion.reason;
  ASSERT_FALSE(conversion.reason.empty());

  ImageViewPtr view = OpenedView(d.image, WithPassword(d.password));
  ASSERT_NE(view, nullptr);
  ClearReason();
  JobState.errorMessageId = 0;
  const uint64_t start = d.damaged / d.block * d.block;
  // Reads that reach into the damaged block, from inside it or across its
  // edges, fail as the conversion failed at it.
  const struct {
    uint64_t offset;
    size_t length;
  } covering[] = {{start, 1},
                  {start + d.block - 1, 1},
                  {start - 100, 200},
                  {start + d.block - 5, 10},
                  {0, static_cast<size_t>(iso.size())}};
  for (const auto& r : covering) {
    SCOPED_TRACE(r.offset);
    const ViewRead read = ReadView(*view, r.offset, r.length);
    EXPECT_EQ(read.result, -1);
    EXPECT_EQ(read.fault.code, conversion.code);
    EXPECT_EQ(read.fault.messageId, conversion.messageId);
    EXPECT_STREQ(read.fault.reason.text, conversion.reason.c_str());
  }
  EXPECT_FALSE(JobState.reason.Set()) << "a read said its fault as the job's: " << JobState.reason.text;
  EXPECT_EQ(JobState.errorMessageId, 0);
  // Every other byte reads as the image's, up to the damaged block's edges.
  const struct {
    uint64_t offset;
    size_t length;
  } others[] = {{0, static_cast<size_t>(start)},
                {start + d.block, static_cast<size_t>(iso.size() - start - d.block)},
                {start - 1, 1},
                {start + d.block, 1}};
  for (const auto& r : others) {
    SCOPED_TRACE(r.offset);
    const ViewRead read = ReadView(*view, r.offset, r.length);
    ASSERT_EQ(read.result, static_cast<int64_t>(r.length)) << read.fault.reason.text;
    EXPECT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), iso.begin() + static_cast<ptrdiff_t>(r.offset)));
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ArchiveViewDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.label); });

// ---- an index the conversion refuses: the view's open refuses it alike ----

struct Refusal {
  const char* label;
  const char* image;
  std::string password;
  std::function<void(const Writer& write, const Bytes& iso)> make;
};

const Refusal kRefusals[] = {
    // The ISO size at 0x28 ends before the last chunk.
    {"daa100_an_iso_size_the_chunks_do_not_end_in", "disc.daa", "",
     [](const Writer& write, const Bytes& iso) {
       DaaImage image = DaaFromIso(iso, kDaaChunk);
       image.isoSize = uint64_t{kDaaChunk} * (image.chunks.size() - 2);
       write("disc.daa", EncodeDaa(image));
     }},
    {"daa110_a_chunk_longer_than_the_data", "disc.daa", "",
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.valueOverrides = {{2, 0x3FFFFF}};
       o.lengthCode = 12;  // 22-bit lengths
       LayVolumes(write, WriteDaa110(iso, o).files);
     }},
    {"daa110_the_last_volume_missing", "disc.daa", "",
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.volumeData = 40000;
       std::vector<Bytes> files = WriteDaa110(iso, o).files;
       files.pop_back();
       LayVolumes(write, files);
     }},
    {"daa110_protected_and_a_wrong_password", "disc.daa", "tset",
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.password = "test";
       LayVolumes(write, WriteDaa110(iso, o).files);
     }},
    {"daa110_protected_and_no_password", "disc.daa", "",
     [](const Writer& write, const Bytes& iso) {
       Daa110Options o = Mixed();
       o.password = "test";
       LayVolumes(write, WriteDaa110(iso, o).files);
     }},
    {"uif_a_block_of_an_unknown_type", "disc.uif", "",
     [](const Writer& write, const Bytes& iso) {
       UifImage image = UifFromIso(iso, 8);
       image.blocks[3].type = 4;
       write("disc.uif", EncodeUif(image));
     }},
    // A block of no sectors is never read, yet its stream is decoded.
    {"uif_an_empty_zlib_block_whose_stream_holds_bytes", "disc.uif", "",
     [](const Writer& write, const Bytes& iso) {
       UifImage image = UifFromIso(iso, 8);
       image.blocks.insert(image.blocks.begin() + 2, UifBlock{5, ZlibCompress(Bytes(100, 7)), 4, 0, {}, {}});
       write("disc.uif", EncodeUif(image));
     }},
    {"isz_an_entry_whose_length_is_not_its_chunks", "disc.isz", "",
     [](const Writer& write, const Bytes& iso) {
       IszOptions o;
       IszImage isz = WriteIsz(iso, {IszKind::Zlib, IszKind::Stored}, o);
       SetIszEntry(isz, o, 3, 1, 8000);
       LaySegments(write, isz);
     }},
    {"isz_a_segment_missing", "disc.isz", "",
     [](const Writer& write, const Bytes& iso) {
       const std::vector<IszKind> kinds{IszKind::Zlib};
       IszImage isz = WriteIsz(iso, kinds, SplitInto(iso, kinds, 3));
       isz.files.pop_back();
       LaySegments(write, isz);
     }},
    {"isz_encrypted", "disc.isz", "",
     [](const Writer& write, const Bytes& iso) {
       IszOptions o;
       o.encryption = 2;
       LaySegments(write, WriteIsz(iso, {IszKind::Zlib}, o));
     }},
};

class ArchiveViewRefusal : public ScratchTest, public ::testing::WithParamInterface<Refusal> {};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

TEST_P(ArchiveViewRefusal, TheViewRefusesWhatTheConversionRefusesInItsWords) {
  const Refusal& r = GetParam();
  r.make(kWrite, Iso());
  const Failure conversion = ConversionFailure(r.image, r.password);
  ASSERT_NE(conversion.code, 0);
  const int32_t handles = OpenHandleCount();
  ImageViewPtr view;
  const int32_t rc = OpenImageView(r.image, WithPassword(r.password), view);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(rc, conversion.code);
  EXPECT_EQ(JobState.errorMessageId, conversion.messageId);
  EXPECT_EQ(std::string(JobState.reason.text), conversion.reason);
  EXPECT_EQ(OpenHandleCount(), handles) << "the refused view left files open";
}

INSTANTIATE_TEST_SUITE_P(Images, ArchiveViewRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

// A UIF image the conversion writes but a view cannot serve: blocks that
// share bytes (the later one overwrites the earlier when converted), and a
// block too large to decode whole. The view declines it at its open, as a
// format no view reads yet, and says which block.
TEST_F(ArchiveViewRefusal, UifBlocksAViewCannotServeAreRefusedAtTheOpen) {
  const Bytes iso = Iso();
  UifImage overlapping = UifFromIso(iso, 8);
  // The first block listed (the last of the image) now starts a sector early.
  overlapping.blocks[0].firstSector -= 1;
  overlapping.blocks.push_back(UifBlock{3, {}, 180, 1, {}, {}});  // the image's size stays a sum of lengths
  UifImage huge;
  huge.blocks.push_back(UifBlock{1, Bytes(1000, 0x42), 0, 40000, {}, {}});  // 78 MiB, its data then zeros
  const struct {
    const char* what;
    UifImage image;
    const char* reason;
  } cases[] = {
      {"overlapping", overlapping, "it shares bytes with block"},
      {"too large", huge, "more than a view decodes at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("disc.uif", EncodeUif(c.image));
    RecordingShell shell;
    EXPECT_TRUE(ConvertImage(&shell, "disc.uif")) << JobState.reason.text;
    std::filesystem::remove("disc.iso");
    ImageViewPtr view;
    EXPECT_EQ(OpenImageView("disc.uif", {}, view), ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(view, nullptr);
    EXPECT_NE(std::strstr(JobState.reason.text, c.reason), nullptr) << JobState.reason.text;
  }
}

// ---- threads ----

// Reads of view by several threads at once, each checked against iso.
void ReadFromThreads(ImageView& view, const Bytes& iso, int threads, uint32_t seed, std::atomic<int>& wrong) {
  std::vector<std::thread> readers;
  for (int t = 0; t < threads; ++t) {
    readers.emplace_back([&view, &iso, &wrong, seed, t] {
      std::mt19937 random(seed + static_cast<uint32_t>(t));
      for (int i = 0; i < 150; ++i) {
        const uint64_t offset = std::uniform_int_distribution<uint64_t>(0, iso.size())(random);
        const size_t length = std::uniform_int_distribution<size_t>(0, 70000)(random);
        Bytes out(length);
        ViewFault fault;
        const int64_t got = view.ReadAt(offset, out, fault);
        const uint64_t expected = std::min<uint64_t>(length, iso.size() - offset);
        if (got != static_cast<int64_t>(expected) ||
            !std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(expected),
                        iso.begin() + static_cast<ptrdiff_t>(offset)))
          ++wrong;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
}

class ArchiveViewThreadTest : public ScratchTest {};

TEST_F(ArchiveViewThreadTest, SeveralThreadsReadOneViewOfEachFormat) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const Bytes iso = c.make(kWrite, Iso());
    ImageViewPtr view = OpenedView(c.image, WithPassword(c.password));
    ASSERT_NE(view, nullptr);
    std::atomic<int> wrong{0};
    ReadFromThreads(*view, iso, 6, 3, wrong);
    EXPECT_EQ(wrong.load(), 0);
    view.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(entry.path());
  }
}

// A protected DAA in volumes and an ISZ in segments, open at once and read
// by threads of their own; then the DAA's view alone, after the other has
// gone.
TEST_F(ArchiveViewThreadTest, TwoViewsReadAtOnce) {
  const Bytes daaIso = kCases[4].make(kWrite, Iso());  // daa110_protected_in_volumes
  const std::vector<IszKind> kinds{IszKind::Zlib, IszKind::Stored, IszKind::Zero};
  const Bytes iszIso = ZeroChunks(MixedIso(150, 77), kinds);
  LaySegments(kWrite, WriteIsz(iszIso, kinds, SplitInto(iszIso, kinds, 3)));
  ImageViewPtr daa = OpenedView("disc.daa", WithPassword("test"));
  ImageViewPtr isz = OpenedView("disc.isz");
  ASSERT_NE(daa, nullptr);
  ASSERT_NE(isz, nullptr);
  std::atomic<int> wrong{0};
  std::thread first([&] { ReadFromThreads(*daa, daaIso, 3, 21, wrong); });
  std::thread second([&] { ReadFromThreads(*isz, iszIso, 3, 41, wrong); });
  first.join();
  second.join();
  EXPECT_EQ(wrong.load(), 0);
  isz.reset();
  ExpectViewGives(*daa, daaIso, 5, 32768);
}

}  // namespace
