// The reasons of the compressed family (CSO, ZSO, DAX, GI) and of the
// block-reader loop they share: each row damages one thing in a small
// fixture, converts it through the engine, and checks that the job's reason
// names the file, the place and the rule, beside the result and message the
// readers have always given. The block rows run at several thread counts:
// the block named is the same whatever runs ahead.
#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "support/cso_encoder.h"
#include "support/dax_encoder.h"
#include "support/parallel_run.h"

namespace {

constexpr int64_t kAnyOffset = -2;

// What a row's fixture is and where its fault lies: the input to convert,
// the file the reason must name, and the byte (kAnyOffset: not checked).
struct Fault {
  std::string input;
  std::string file;
  int64_t offset = kAnyOffset;
};

struct Row {
  const char* name;
  std::function<Fault()> make;  // writes the fixture into the current folder
  int32_t code;
  int32_t messageId;
  std::vector<std::string> phrases;  // each must be in the reason
  bool describeToo = false;          // a header or index fault: --info says the same
};

void PatchLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Le32At(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// Eight deflated blocks of text, with block k replaced as asked.
std::vector<CsoFixtureBlock> TextBlocks(const std::function<void(uint32_t, CsoFixtureBlock&)>& change = {}) {
  std::vector<CsoFixtureBlock> blocks;
  for (uint32_t k = 0; k < 8; ++k) {
    CsoFixtureBlock block{TextBytes(2048, 10 + k)};
    if (change) change(k, block);
    blocks.push_back(block);
  }
  return blocks;
}

Fault WriteCso(const CsoFile& cso, int64_t offset, const char* name = "disc.cso") {
  WriteFile(name, cso.bytes);
  return {name, name, offset};
}

// 0xFF opens a final block of the reserved type 3: zlib says "invalid block type".
const Bytes kNotDeflate = {0xFF, 0xFF, 0xFF, 0xFF};

std::vector<Bytes> DaxFrames() { return {TextBytes(8192, 1), TextBytes(8192, 2)}; }

Fault WriteDax(const DaxFile& dax, int64_t offset) {
  WriteFile("game.dax", dax.bytes);
  return {"game.dax", "game.dax", offset};
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"cso block that does not inflate",
       [] {
         const CsoFile cso = BuildCso(TextBlocks([](uint32_t k, CsoFixtureBlock& b) {
           if (k == 3) b = {kNotDeflate, CsoFixtureBlock::Raw};
         }));
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[3]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"block 3 of 8", "does not inflate", "invalid block type"}},
      {"cso block one byte short",
       [] {
         const CsoFile cso = BuildCso(TextBlocks([](uint32_t k, CsoFixtureBlock& b) {
           if (k == 5) b.data.resize(2047);
         }));
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[5]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_DAMAGED_BLOCK,
       {"block 5 of 8", "decodes to 2047 bytes, not 2048"}},
      {"cso block longer than a block",
       [] {
         const CsoFile cso = BuildCso(TextBlocks([](uint32_t k, CsoFixtureBlock& b) {
           if (k == 2) b.data = TextBytes(4096, 7);
         }));
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[2]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_DAMAGED_BLOCK,
       {"block 2 of 8", "more than its 2048 bytes"}},
      {"cso index entry before the one it follows",
       [] {
         CsoFile cso = BuildCso(TextBlocks());
         PatchLe32(cso.bytes, 24 + 4 * 5, Le32At(cso.bytes, 24 + 4 * 4) - 1);
         return WriteCso(cso, 24 + 4 * 4);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"block 4 of 8", "next index entry lies before its start"}},
      {"cso file cut inside a block",
       [] {
         CsoFile cso = BuildCso(TextBlocks());
         cso.bytes.resize(cso.blockOffsets[7] + 5);
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[7]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"block 7 of 8", "reaches past the end of the file"}},
      // The reading runs ahead to block 6, which cannot be located, before
      // block 2 is decoded: the job fails at block 2, and so must its reason.
      {"cso damaged block before one that cannot be located",
       [] {
         CsoFile cso = BuildCso(TextBlocks([](uint32_t k, CsoFixtureBlock& b) {
           if (k == 2) b = {kNotDeflate, CsoFixtureBlock::Raw};
         }));
         PatchLe32(cso.bytes, 24 + 4 * 7, Le32At(cso.bytes, 24 + 4 * 6) - 1);
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[2]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"block 2 of 8", "does not inflate"}},
      {"cso index past the end of the file",
       [] {
         CsoFile cso = BuildCso(TextBlocks());
         cso.bytes.resize(40);
         return WriteCso(cso, 40);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"file ends at byte 40", "inside the index"},
       true},
      {"cso block size 0",
       [] {
         CsoFile cso = BuildCso(TextBlocks());
         PatchLe32(cso.bytes, 16, 0);
         return WriteCso(cso, 16);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"block size 0 is not between 1 and"},
       true},
      {"zso block that does not decode",
       [] {
         const CsoFile cso = BuildCso(TextBlocks([](uint32_t k, CsoFixtureBlock& b) {
                                        if (k == 1)
                                          b = {Bytes(64, 0xF0), CsoFixtureBlock::RawLz4};
                                        else
                                          b.kind = CsoFixtureBlock::Lz4;
                                      }),
                                      {.flavor = CsoFlavor::Zso, .headerSize = 24});
         return WriteCso(cso, static_cast<int64_t>(cso.blockOffsets[1]), "disc.zso");
       },
       ERROR_OBJECT_WRONG_TYPE,
       MSG_ZLIB_ERROR,
       {"block 1 of 8", "does not decode"}},
      {"dax frame that does not inflate",
       [] {
         const DaxFile dax = BuildDax(DaxFrames(), {.replace = {{1, {0x78, 0x9C, 0x07, 0}}}});
         return WriteDax(dax, static_cast<int64_t>(dax.frameOffsets[1]));
       },
       RESULT_LIBRARY,
       MSG_ZLIB_ERROR,
       {"frame 1 of 2", "does not inflate"}},
      {"dax file cut inside a frame",
       [] {
         DaxFile dax = BuildDax(DaxFrames());
         dax.bytes.resize(dax.frameOffsets[1] + 3);
         return WriteDax(dax, static_cast<int64_t>(dax.frameOffsets[1]));
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"frame 1 of 2", "reaches past the end of the file"}},
      {"cso file shorter than its header",
       [] {
         WriteFile("disc.cso", {'C', 'I', 'S', 'O', 24, 0, 0, 0, 0, 0});
         return Fault{"disc.cso", "disc.cso", 10};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"file ends at byte 10", "inside the header"},
       true},
      {"dax frame whose check value does not match",
       [] {
         Bytes stream = ZlibCompress(TextBytes(8192, 2));
         stream.back() ^= 1;  // the Adler-32 after the deflate data
         const DaxFile dax = BuildDax(DaxFrames(), {.replace = {{1, stream}}});
         return WriteDax(dax, static_cast<int64_t>(dax.frameOffsets[1]));
       },
       RESULT_LIBRARY,
       MSG_ZLIB_ERROR,
       {"frame 1 of 2", "incorrect data check"}},
      {"dax frame longer than its buffer",
       [] {
         const DaxFile dax = BuildDax(DaxFrames(), {.replace = {{1, RandomBytes(10000, 3)}}});
         return WriteDax(dax, 32 + 4 * 2 + 2);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"frame 1 of 2", "10000 bytes"}},
      {"dax version 2",
       [] {
         DaxFile dax = BuildDax(DaxFrames());
         dax.bytes[8] = 2;
         return WriteDax(dax, 8);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"version 2"},
       true},
      {"dax file cut inside its tables",
       [] {
         DaxFile dax = BuildDax({TextBytes(8192, 1), TextBytes(8192, 2), TextBytes(8192, 3)});
         dax.bytes.resize(40);
         return WriteDax(dax, 40);
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"file ends at byte 40", "inside the frame tables"},
       true},
      // A folder where the second part should be: it is there, but is no
      // file to read.
      {"gi part that cannot be read",
       [] {
         WriteFile("disc.gi", TextBytes(5000, 1));
         std::filesystem::create_directory("disc1.gi");
         return Fault{"disc.gi", "disc1.gi"};
       },
       ERROR_OBJECT_WRONG_TYPE,
       0,
       {"part 2 of disc.gi", "not a file that can be read"}},
      // The third part is the ISO the job is about to replace.
      {"gi part that is the output",
       [] {
         WriteFile("disc.gi", TextBytes(5000, 1));
         WriteFile("disc1.gi", TextBytes(5000, 2));
         WriteFile("disc.iso", TextBytes(100, 3));
         std::filesystem::create_symlink("disc.iso", "disc2.gi");
         return Fault{"disc.gi", "disc2.gi"};
       },
       ERROR_OBJECT_IN_USE,
       0,
       {"part 3 of disc.gi", "output"}},
  };
  return rows;
}

class CompressedReasons : public ScratchTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CompressedReasons, NameTheFileThePlaceAndTheRule) {
  const Row& row = Rows()[GetParam()];
  const Fault fault = row.make();
  for (uint32_t threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(std::string(row.name) + ", threads " + std::to_string(threads));
    ThreadCount count(threads);
    RecordingShell shell;
    EXPECT_FALSE(ConvertImage(&shell, fault.input.c_str()));
    ASSERT_EQ(shell.errors.size(), 1u);
    EXPECT_EQ(shell.errors[0].code, row.code);
    EXPECT_EQ(JobState.errorMessageId, row.messageId);
    const JobReason reason = JobState.reason;

    ASSERT_TRUE(reason.Set());
    EXPECT_EQ(reason.file, fault.file);
    if (fault.offset != kAnyOffset) {
      EXPECT_EQ(reason.offset, fault.offset);
    }
    for (const std::string& phrase : row.phrases)
      EXPECT_NE(std::string(reason.text).find(phrase), std::string::npos)
          << "\"" << phrase << "\" not in \"" << reason.text << "\"";
    if (row.describeToo) {
      ImageFacts facts;
      EXPECT_EQ(DescribeImage(fault.input.c_str(), facts), row.code);
      EXPECT_STREQ(JobState.reason.text, reason.text);
      EXPECT_EQ(JobState.reason.offset, reason.offset);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CompressedReasons, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = Rows()[info.param].name;
                           for (char& c : name)
                             if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
                           return name;
                         });

}  // namespace
