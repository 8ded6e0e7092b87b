// GBI images through the engine's "gbi" row: deflate, LZMA and stored
// chunks, one file and split in every naming style, at several thread
// counts; the variants no real image shows refused with their message; and
// --info's kind and table mask.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "formats/archive/daa_reader.h"
#include "platform/endian.h"
#include "support/archive_encoders.h"
#include "support/daa110_writer.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

using C = Daa110Coding;

// 180 KiB: six 32 KiB chunks, the last short.
Bytes SixChunkIso() { return MixedIso(90, 11); }

Daa110Options Gbi(std::vector<C> codings) {
  Daa110Options o;
  o.gbi = true;
  o.codings = std::move(codings);
  return o;
}

class GbiReaderTest : public ScratchTest {
 protected:
  void Lay(const std::vector<std::string>& names, const Daa110Written& w) {
    ASSERT_EQ(names.size(), w.files.size());
    for (size_t i = 0; i < names.size(); ++i) WriteFile(names[i], w.files[i]);
  }
  void Clear(const std::vector<std::string>& names) {
    for (const std::string& name : names) std::filesystem::remove(name);
  }
};

// The names of a set of n files in each style: .part01.gbi on, .part001.gbi
// on, .g00 on, and .d00 on (the name some readers look for).
std::vector<std::string> Names(const std::string& style, size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    char name[64];
    if (style == "part01")
      std::snprintf(name, sizeof name, "disc.part%02zu.gbi", i + 1);
    else if (style == "part001")
      std::snprintf(name, sizeof name, "disc.part%03zu.gbi", i + 1);
    else if (i == 0)
      std::snprintf(name, sizeof name, "disc.gbi");
    else
      std::snprintf(name, sizeof name, "disc.%c%02zu", style == "g00" ? 'g' : 'd', i - 1);
    names.push_back(name);
  }
  return names;
}

TEST_F(GbiReaderTest, EveryChunkKindAndNamingStyleConvertsAtEveryThreadCount) {
  const Bytes iso = SixChunkIso();
  const struct {
    const char* what;
    std::vector<C> codings;
    uint32_t volumeData;  // 0: one file
    const char* style;
  } cases[] = {
      {"deflate", {C::Deflate}, 0, "g00"},
      {"LZMA after the x86 filter", {C::Lzma}, 0, "g00"},
      {"stored", {C::Stored}, 0, "g00"},
      {"mixed, .g00 volumes", {C::Lzma, C::Deflate, C::Stored}, 40000, "g00"},
      {"mixed, .d00 volumes", {C::Lzma, C::Deflate, C::Stored}, 40000, "d00"},
      {"deflate, .part01.gbi volumes", {C::Deflate}, 20000, "part01"},
      {"stored, .part001.gbi volumes", {C::Stored, C::Deflate}, 50000, "part001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daa110Options o = Gbi(c.codings);
    o.volumeData = c.volumeData;
    const Daa110Written w = WriteDaa110(iso, o);
    if (c.volumeData != 0) {
      ASSERT_GE(w.files.size(), 3u);
    }
    const std::vector<std::string> names = Names(c.style, w.files.size());
    Lay(names, w);
    for (uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      ThreadCount count(threads);
      RecordingShell shell;
      ASSERT_TRUE(ConvertImage(&shell, names[0].c_str()));
      EXPECT_TRUE(shell.errors.empty());
      const std::string out = OutputName(names[0].c_str(), "iso");
      EXPECT_TRUE(ReadFile(out) == iso);
      std::filesystem::remove(out);
    }
    Clear(names);
  }
}

// Later volumes whose headers carry the DAA signature are read too; the
// .g00 name is taken before the .d00 one, and with neither there the set
// ends as a missing file does.
TEST_F(GbiReaderTest, VolumesMayCarryEitherSignatureAndGNamesComeFirst) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Gbi({C::Deflate, C::Lzma});
  o.volumeData = 20000;
  Daa110Written w = WriteDaa110(iso, o);
  ASSERT_GE(w.files.size(), 3u);
  for (size_t i = 1; i < w.files.size(); ++i) {
    ASSERT_EQ(std::memcmp(w.files[i].data(), "GBI VOL", 8), 0);
    std::memcpy(w.files[i].data(), "DAA VOL", 7);
  }
  Lay(Names("g00", w.files.size()), w);
  // A .d01 beside the .g01 that is not a volume at all: never opened.
  WriteFile("disc.d01", Bytes(100, 0x33));
  const HandlerRun run = RunHandler(ConvertDaa, "disc.gbi", w.files[0]);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.output == iso);

  std::filesystem::remove("disc.g00");
  const HandlerRun missing = RunHandler(ConvertDaa, "disc.gbi", w.files[0]);
  EXPECT_EQ(missing.result, ERROR_OBJECT_NOT_FOUND);
  EXPECT_EQ(missing.messageId, MSG_GBI_VOLUME_MISSING);
  // A "GBI VOL" header in a DAA set is not a DAA volume.
  Daa110Options d = o;
  d.gbi = false;
  Daa110Written daa = WriteDaa110(iso, d);
  for (size_t i = 1; i < daa.files.size(); ++i) std::memcpy(daa.files[i].data(), "GBI VOL", 7);
  for (size_t i = 1; i < daa.files.size(); ++i) WriteFile("other.d0" + std::to_string(i - 1), daa.files[i]);
  EXPECT_EQ(RunHandler(ConvertDaa, "other.daa", daa.files[0]).result, ERROR_OBJECT_WRONG_TYPE);
}

// The header's CRC keys the table: one that does not match is refused with
// the checksum message. What only other readers' sources describe is
// refused as a variant not supported, before any output.
TEST_F(GbiReaderTest, VariantsNoRealImageShowsAreRefused) {
  const Bytes iso = SixChunkIso();
  const auto image = [&](auto change, bool recrc = true) {
    Daa110Options o = Gbi({C::Deflate});
    Daa110Written w = WriteDaa110(iso, o);
    Bytes f = w.files[0];
    change(f);
    if (recrc) PutLe32(f.data() + 0x48, static_cast<uint32_t>(crc32(0, f.data(), 0x48)));
    return f;
  };
  const auto written = [&](auto change) {
    Daa110Options o = Gbi({C::Deflate});
    change(o);
    return WriteDaa110(iso, o).files[0];
  };
  const struct {
    const char* what;
    Bytes file;
    int32_t messageId;
  } cases[] = {
      {"header CRC not the header's", image([](Bytes& f) { f[0x2F] ^= 1; }, false), MSG_CHECKSUM_MISMATCH},
      {"version 0x100", image([](Bytes& f) { PutLe32(f.data() + 0x14, 0x100); }), MSG_GBI_VARIANT},
      {"version 0x120", image([](Bytes& f) { PutLe32(f.data() + 0x14, 0x120); }), MSG_DAA_VERSION},
      {"block-type index 1", written([](Daa110Options& o) { o.blockCodes = 1; }), MSG_GBI_VARIANT},
      {"block-type index 3", written([](Daa110Options& o) { o.blockCodes = 3; }), MSG_GBI_VARIANT},
      {"deflated table", written([](Daa110Options& o) { o.deflateTable = true; }), MSG_GBI_VARIANT},
      {"XOR-masked table", written([](Daa110Options& o) { o.xorMask = true; }), MSG_GBI_VARIANT},
      {"subtracted table", written([](Daa110Options& o) { o.subtract = true; }), MSG_GBI_VARIANT},
      {"a spare byte after the entries", written([](Daa110Options& o) { o.tableBytes = 13; }), MSG_GBI_VARIANT},
      {"protected", written([](Daa110Options& o) { o.password = "test"; }), MSG_GBI_VARIANT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobState.options.password = "test";
    WriteFile("disc.gbi", c.file);
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, "disc.gbi"));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].message, GetString(c.messageId));
    // Refused before any chunk: at most an empty partial output, kept as
    // the shell answers.
    if (std::filesystem::exists("disc.iso")) {
      EXPECT_EQ(std::filesystem::file_size("disc.iso"), 0u);
    }
    std::filesystem::remove("disc.iso");
    JobState.options.password.clear();
  }
  // The sound image beside them converts.
  WriteFile("disc.gbi", image([](Bytes&) {}));
  RecordingShell shell;
  EXPECT_TRUE(ConvertImage(&shell, "disc.gbi"));
  EXPECT_TRUE(ReadFile("disc.iso") == iso);
}

TEST_F(GbiReaderTest, InfoTellsTheKindAndTheTablesMask) {
  const Bytes iso = SixChunkIso();
  Daa110Options o = Gbi({C::Deflate, C::Lzma});
  const Daa110Written w = WriteDaa110(iso, o);
  // Named .daa, it is told by its signature: the name is refused as the
  // wrong format, and read as DAA when asked, it is still GBI.
  WriteFile("disc.daa", w.files[0]);
  ImageFacts facts;
  EXPECT_EQ(DescribeImage("disc.daa", facts), ERROR_OBJECT_WRONG_TYPE);
  ASSERT_NE(JobState.looksLike, nullptr);
  EXPECT_STREQ(JobState.looksLike, "gbi");
  for (const char* format : {"", "daa"}) {
    SCOPED_TRACE(format);
    JobState.options.format = format;
    const char* name = *format == '\0' ? "disc.gbi" : "disc.daa";
    WriteFile(name, w.files[0]);
    ASSERT_EQ(DescribeImage(name, facts), 0);
    EXPECT_EQ(facts.format, "gbi");
    EXPECT_EQ(facts.version, "0x110");
    EXPECT_EQ(facts.isoSize, static_cast<int64_t>(iso.size()));
    EXPECT_EQ(facts.blocks, 6u);
    EXPECT_EQ(facts.compression, "lzma, deflate");
    // Six 16-bit entries: 12 bytes, so the XOR is 3; the key is the CRC's low byte.
    char mask[32];
    std::snprintf(mask, sizeof mask, "less 0x%02X, XOR 0x03", w.files[0][0x48]);
    EXPECT_EQ(facts.tableMask, mask);
  }
  JobState.options.format.clear();
  // A split image lists its volumes, found under either name; the missing
  // one that ends the list is no failure.
  o.volumeData = 20000;
  const Daa110Written split = WriteDaa110(iso, o);
  ASSERT_GE(split.files.size(), 3u);
  std::vector<std::string> names{"set.gbi"};
  for (size_t i = 1; i < split.files.size(); ++i)
    names.push_back((i % 2 ? "set.g0" : "set.d0") + std::to_string(i - 1));
  for (size_t i = 0; i < names.size(); ++i) WriteFile(names[i], split.files[i]);
  ASSERT_EQ(DescribeImage("set.gbi", facts), 0);
  EXPECT_EQ(facts.files, names);
  EXPECT_EQ(JobState.errorMessageId, 0);
  WriteFile("plain.daa", WriteDaa110(iso, Daa110Options{}).files[0]);
  ASSERT_EQ(DescribeImage("plain.daa", facts), 0);
  EXPECT_EQ(facts.format, "daa");
  EXPECT_TRUE(facts.tableMask.empty());
}

}  // namespace
