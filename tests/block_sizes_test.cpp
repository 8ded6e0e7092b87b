// Every block of a block format decodes to exactly its place in the image:
// one changed byte that ends a stream early (or lets it run on) would
// otherwise shift every byte after the block, and the job would succeed.
// For each format, fixtures of its own writer whose block k decodes one
// byte short or one byte long, and whose last block gives one byte less or
// more than the rest of the image, each through the engine at one thread
// and at several: the job fails with the damaged-block message, --test
// fails as well, and no file is left under the output's name (nor a
// temporary one beside it).
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/isz_writer.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

// How block k's stream differs from the sound one: it holds the block's
// bytes less their last, or with one byte more.
enum class Fault { Short, Long };

struct Damage {
  uint32_t block;
  Fault fault;
};

// The bytes a damaged block's stream holds instead of data.
Bytes Damaged(const Bytes& data, Fault fault) {
  Bytes out = data;
  if (fault == Fault::Short) {
    out.pop_back();
  } else {
    out.push_back(0x5A);
  }
  return out;
}

Bytes Slice(const Bytes& image, size_t at, size_t length) {
  return Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
               image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + length)));
}

// One block format as these tests see it: the image, its unit (the size of
// every block but the last), and the file its writer makes of it, sound or
// with one block damaged.
struct SizeFormat {
  const char* name;
  const char* inputName;
  Bytes image;
  uint32_t unit;
  std::function<Bytes(const std::optional<Damage>&)> encode;
  uint32_t Blocks() const { return static_cast<uint32_t>((image.size() + unit - 1) / unit); }
};

// 200 blocks of 2048 bytes and a tail of 1000, each deflated (or, for the
// ZSO, LZ4-coded) from its own bytes; the damaged block's stream is coded
// from the damaged bytes.
SizeFormat CsoFormat(CsoFlavor flavor) {
  const bool zso = flavor == CsoFlavor::Zso;
  SizeFormat f{zso ? "zso" : "cso", zso ? "disc.zso" : "disc.cso", TextBytes(200 * 2048 + 1000, 3), 2048, nullptr};
  const Bytes image = f.image;
  f.encode = [image, flavor](const std::optional<Damage>& damage) {
    std::vector<CsoFixtureBlock> blocks;
    for (size_t at = 0; at < image.size(); at += 2048) {
      const Bytes data = Slice(image, at, 2048);
      blocks.push_back({data, flavor == CsoFlavor::Zso ? CsoFixtureBlock::Lz4 : CsoFixtureBlock::Deflate});
    }
    if (damage) {
      const Bytes bytes = Damaged(blocks[damage->block].data, damage->fault);
      blocks[damage->block] = flavor == CsoFlavor::Zso ? CsoFixtureBlock{Lz4Block(bytes), CsoFixtureBlock::RawLz4}
                                                       : CsoFixtureBlock{RawDeflate(bytes), CsoFixtureBlock::Raw};
    }
    return BuildCso(blocks, {.flavor = flavor, .totalBytes = image.size()}).bytes;
  };
  return f;
}

// 40 frames of 8192 bytes and a tail of 3000, zlib streams.
SizeFormat DaxFormat() {
  SizeFormat f{"dax", "disc.dax", TextBytes(40 * 8192 + 3000, 4), 8192, nullptr};
  const Bytes image = f.image;
  f.encode = [image](const std::optional<Damage>& damage) {
    const std::vector<Bytes> frames = DaxFramesOf(image);
    DaxLayout layout;
    if (damage) layout.replace[damage->block] = ZlibCompress(Damaged(frames[damage->block], damage->fault), 9);
    return BuildDax(frames, layout).bytes;
  };
  return f;
}

// 150 zlib chunks of 8192 bytes, the last of 6144 (the image is whole
// sectors), with both CRCs in the header.
SizeFormat IszFormat() {
  SizeFormat f{"isz", "disc.isz", TextBytes(150 * 8192 - 2048, 5), 8192, nullptr};
  const Bytes image = f.image;
  f.encode = [image](const std::optional<Damage>& damage) {
    IszOptions options;
    if (damage)
      options.replace[damage->block] =
          ZlibCompress(Damaged(Slice(image, size_t{damage->block} * 8192, 8192), damage->fault), 9);
    return WriteIsz(image, {IszKind::Zlib}, options).files[0];
  };
  return f;
}

// 100 zlib blocks of 4 sectors, front to back.
SizeFormat UifFormat() {
  SizeFormat f{"uif", "disc.uif", TextBytes(100 * 8192, 6), 8192, nullptr};
  const Bytes image = f.image;
  f.encode = [image](const std::optional<Damage>& damage) {
    UifImage uif;
    for (uint32_t b = 0; b < 100; ++b) {
      Bytes data = Slice(image, size_t{b} * 8192, 8192);
      if (damage && damage->block == b) data = Damaged(data, damage->fault);
      uif.blocks.push_back(UifBlock{5, ZlibCompress(data), 4 * b, 4, {}, {}});
    }
    return EncodeUif(uif);
  };
  return f;
}

// A DVD of 60 hunks of 4096 bytes, the last holding 3096 bytes of the image
// and zeros, each hunk a zlib, LZMA or zstd hunk in turn.
SizeFormat ChdFormat() {
  SizeFormat f{"chd", "disc.chd", TextBytes(60 * 4096 - 1000, 7), 4096, nullptr};
  const Bytes image = f.image;
  f.encode = [image](const std::optional<Damage>& damage) {
    ChdFixture fixture;
    fixture.codecs = {"zlib", "lzma", "zstd"};
    fixture.data = image;
    fixture.meta.push_back({"DVD ", Bytes{0}, 1});
    for (uint32_t i = 0; i < 60; ++i) fixture.picks.push_back({static_cast<ChdPick>(i % 3), 0});
    if (damage) {
      Bytes hunk = Slice(image, size_t{damage->block} * 4096, 4096);
      hunk.resize(4096, 0);
      const Bytes bytes = Damaged(hunk, damage->fault);
      switch (damage->block % 3) {
        case 0: fixture.storedHunks[damage->block] = RawDeflate(bytes); break;
        case 1: fixture.storedHunks[damage->block] = ChdLzmaEncode(bytes); break;
        default: fixture.storedHunks[damage->block] = ZstdEncode(bytes); break;
      }
    }
    return WriteChd(fixture);
  };
  return f;
}

std::string OutputName(const char* inputName) {
  return std::filesystem::path(inputName).replace_extension(".iso").string();
}

// The names in the current directory.
std::vector<std::string> Listing() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) names.push_back(entry.path().filename().string());
  return names;
}

struct FormatMaker {
  const char* name;
  SizeFormat (*make)();
};

void PrintTo(const FormatMaker& maker, std::ostream* os) { *os << maker.name; }

SizeFormat Cso() { return CsoFormat(CsoFlavor::Cso); }
SizeFormat Zso() { return CsoFormat(CsoFlavor::Zso); }

const FormatMaker kFormats[] = {{"cso", Cso},       {"zso", Zso},       {"dax", DaxFormat},
                                {"isz", IszFormat}, {"uif", UifFormat}, {"chd", ChdFormat}};

class BlockSizes : public ScratchTest, public ::testing::WithParamInterface<FormatMaker> {};

TEST_P(BlockSizes, EveryBlockDecodesToItsPlaceOrTheJobFails) {
  const SizeFormat f = GetParam().make();
  const uint32_t n = f.Blocks();
  const std::string output = OutputName(f.inputName);

  // The sound file converts, at every thread count, to the image.
  WriteFile(f.inputName, f.encode(std::nullopt));
  for (uint32_t threads : {1u, 8u}) {
    SCOPED_TRACE(std::string(f.name) + ", sound, " + std::to_string(threads) + " threads");
    ThreadCount count(threads);
    RecordingShell shell;
    ASSERT_TRUE(ConvertImage(&shell, f.inputName));
    EXPECT_EQ(ReadFile(output), f.image);
    std::filesystem::remove(output);
  }

  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"block 0 one byte short", {0, Fault::Short}},
      {"a middle block one byte short", {n / 2, Fault::Short}},
      {"a middle block one byte long", {n / 2, Fault::Long}},
      {"the block before the last one byte long", {n - 2, Fault::Long}},
      {"the last block one byte short of the rest", {n - 1, Fault::Short}},
      {"the last block one byte past the rest", {n - 1, Fault::Long}},
  };
  for (const auto& c : cases) {
    WriteFile(f.inputName, f.encode(c.damage));
    for (uint32_t threads : {1u, 3u, 8u}) {
      for (bool checkOnly : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + ", " + c.name + ", " + std::to_string(threads) + " threads" +
                     (checkOnly ? ", --test" : ""));
        ThreadCount count(threads);
        JobState.options.checkOnly = checkOnly;
        RecordingShell shell;
        shell.answerYes = true;  // delete the partial output, as the command line does unasked
        EXPECT_FALSE(ConvertImage(&shell, f.inputName));
        JobState.options.checkOnly = false;
        ASSERT_EQ(shell.errors.size(), 1u);
        EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
        EXPECT_EQ(shell.errors[0].message, "damaged image: a block does not decode");
        EXPECT_EQ(Listing(), std::vector<std::string>{f.inputName});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BlockSizes, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatMaker>& info) {
                           return std::string(info.param.name);
                         });

// A UIF block too large to decode whole is streamed into its place: one
// that stops a byte short of it, or runs a byte past it, fails the same way.
class UifStreamedBlockSizes : public ScratchTest {};

TEST_F(UifStreamedBlockSizes, AStreamedBlockMustFillItsPlace) {
  const Bytes small = TextBytes(8192, 8), big = TextBytes(320 * 2048, 9);
  for (Fault fault : {Fault::Short, Fault::Long}) {
    UifImage uif;
    uif.blocks.push_back(UifBlock{5, ZlibCompress(small), 0, 4, {}, {}});
    uif.blocks.push_back(UifBlock{5, ZlibCompress(Damaged(big, fault)), 4, 320, {}, {}});
    uif.blocks.push_back(UifBlock{5, ZlibCompress(small), 324, 4, {}, {}});
    WriteFile("disc.uif", EncodeUif(uif));
    for (uint32_t threads : {1u, 8u}) {
      SCOPED_TRACE(std::string(fault == Fault::Short ? "short" : "long") + ", " + std::to_string(threads) + " threads");
      ThreadCount count(threads);
      RecordingShell shell;
      shell.answerYes = true;
      EXPECT_FALSE(ConvertImage(&shell, "disc.uif"));
      ASSERT_EQ(shell.errors.size(), 1u);
      EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
      EXPECT_EQ(shell.errors[0].message, "damaged image: a block does not decode");
      EXPECT_EQ(Listing(), std::vector<std::string>{"disc.uif"});
    }
  }
}

}  // namespace
