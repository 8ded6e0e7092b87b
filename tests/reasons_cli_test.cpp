// A reason for a fault of every format family, as the user meets it: each
// row damages one thing of a small image, converts it with the program, and
// reads the line it prints (the file at fault, then the message and the
// reason naming the block, chunk, frame, hunk, record or line and the rule
// broken). A fault that shows before the copy shows in --info --json too,
// parsed back: the result code, the message, the reason, the file and the
// byte.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/endian.h"
#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cli_run.h"
#include "support/cso_encoder.h"
#include "support/daa110_writer.h"
#include "support/dax_encoder.h"
#include "support/ecm_encoder.h"
#include "support/isz_writer.h"
#include "support/json_lite.h"
#include "support/nrg_cdi_encoders.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

constexpr int64_t kNoOffset = -1;   // the --json object has no "offset"
constexpr int64_t kAnyOffset = -2;  // not checked

struct Row {
  const char* label;
  std::function<void()> make;        // writes the image, in the test's folder
  const char* image;                 // the name converted
  const char* file;                  // the file the line and "file" name
  std::vector<std::string> phrases;  // each in the line (and in "reason")
  // The fault shows before the copy: --info --json fails with these.
  bool info = false;
  int code = 0;
  const char* message = "";
  int64_t offset = kAnyOffset;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }

Bytes RawImage(uint32_t sectors) {
  Bytes b;
  for (uint32_t i = 0; i < sectors; ++i) Append(b, RawSector(i, 1, SectorPayload(i)));
  return b;
}

void WriteText(const char* name, const std::string& text) { WriteFile(name, Bytes(text.begin(), text.end())); }

// 0xFF opens a final deflate block of the reserved type 3: zlib says
// "invalid block type".
const Bytes kNotDeflate = {0xFF, 0xFF, 0xFF, 0xFF};

std::vector<CsoFixtureBlock> TextBlocks(uint32_t bad) {
  std::vector<CsoFixtureBlock> blocks;
  for (uint32_t k = 0; k < 8; ++k)
    blocks.push_back(k == bad ? CsoFixtureBlock{kNotDeflate, CsoFixtureBlock::Raw}
                              : CsoFixtureBlock{TextBytes(2048, 10 + k)});
  return blocks;
}

// A DAA set of two volumes, the second (disc.d00) left out.
void WriteDaaWithoutItsSecondVolume() { WriteFile("disc.daa", DaaInTwoVolumes()[0]); }

// A v5 DVD of 12 zlib hunks, hunk 5 stored as a stream of other bytes.
void WriteChdWithABadHunk() {
  ChdFixture f;
  f.codecs = {"zlib"};
  f.data = TextBytes(4096 * 12 - 1000, 7);
  f.meta.push_back({"DVD ", Bytes{0}, 1});
  f.storedHunks[5] = TextBytes(600, 9);
  WriteFile("disc.chd", WriteChd(f));
}

// Two tables: a zlib chunk of 8 sectors, then a stored chunk and a zlib
// chunk (chunk 1 of table 2) whose stream is given.
Bytes TwoTables(const Bytes& secondStream) {
  UdifWriter w;
  w.Add(kUdifZlib, TextBytes(8 * 512, 1));
  w.EndTable();
  w.Add(kUdifStored, TextBytes(4 * 512, 2));
  w.AddRaw(kUdifZlib, 16, secondStream);
  w.EndTable();
  return w.Image();
}

disc_fixtures::NrgImage NrgTao() {
  disc_fixtures::NrgTrack data, audio;
  data.modeCode = 0x05;
  audio.modeCode = 7;
  audio.sectors = 30;
  audio.seed = 9;
  disc_fixtures::NrgImage image;
  image.sessions = {{false, {data, audio}}};
  return image;
}

// clang-format off
const Row kRows[] = {
    {"raw bin shorter than a sector header", [] { WriteFile("disc.bin", Bytes(10, 0xFF)); }, "disc.bin", "disc.bin",
     {"ends at byte 10", "header of sector 0"}, true, 212, "object is not of required type", 10},
    {"cue INDEX before TRACK", [] {
       WriteFile("disc.bin", RawImage(20));
       WriteText("disc.cue", "FILE \"disc.bin\" BINARY\n    INDEX 01 00:00:00\n  TRACK 01 MODE1/2352\n");
     }, "disc.cue", "disc.cue", {"line 2", "INDEX 01 before TRACK"}, true, 212, "object is not of required type"},
    {"cue data file missing", [] {
       WriteText("disc.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
     }, "disc.cue", "gone.bin", {"No such file or directory", "named by disc.cue, line 1"}, true, 205,
     "object not found", kNoOffset},
    {"cso block that does not inflate", [] {
       const CsoFile cso = BuildCso(TextBlocks(3));
       WriteFile("disc.cso", cso.bytes);
     }, "disc.cso", "disc.cso", {"z.library error", "block 3 of 8 at byte", "does not inflate (invalid block type)"}},
    {"cso index past the end of the file", [] {
       CsoFile cso = BuildCso(TextBlocks(99));
       cso.bytes.resize(40);
       WriteFile("disc.cso", cso.bytes);
     }, "disc.cso", "disc.cso", {"file ends at byte 40", "inside the index"}, true, 212,
     "object is not of required type", 40},
    {"dax frame that does not inflate", [] {
       WriteFile("game.dax", BuildDax({TextBytes(8192, 1), TextBytes(8192, 2)},
                                      {.replace = {{1, {0x78, 0x9C, 0x07, 0}}}}).bytes);
     }, "game.dax", "game.dax", {"z.library error", "frame 1 of 2", "does not inflate"}},
    // A folder where the second part should be: there, but no file to read.
    {"gi part that cannot be read", [] {
       WriteFile("disc.gi", TextBytes(5000, 1));
       std::filesystem::create_directory("disc1.gi");
     }, "disc.gi", "disc1.gi", {"part 2 of disc.gi", "not a file that can be read"}, true, 212,
     "object is not of required type", kNoOffset},
    {"ecm malformed record tag", [] {
       Bytes f = {'E', 'C', 'M', 0};
       f.insert(f.end(), 8, 0xFF);
       WriteFile("disc.bin.ecm", f);
     }, "disc.bin.ecm", "disc.bin.ecm", {"record tag at byte 4 is malformed"}, true, 212,
     "object is not of required type", 4},
    {"nrg chunk past the footer", [] {
       disc_fixtures::NrgImage image = NrgTao();
       image.bendChain = [](Bytes& chain) { PutBe32(chain.data() + 4, 1u << 20); };
       WriteFile("disc.nrg", disc_fixtures::EncodeNrg(image).file);
     }, "disc.nrg", "disc.nrg", {"chunk 0 (ETN2)", "reach past the footer"}, true, 212,
     "object is not of required type"},
    {"dmg table without its \"mish\" header", [] {
       UdifWriter w;
       w.Add(kUdifZlib, TextBytes(8 * 512, 1));
       w.EndTable();
       w.resources[0][1] ^= 0x20;
       WriteFile("disc.dmg", w.Image());
     }, "disc.dmg", "disc.dmg", {"block table 1", "no \"mish\" header"}, true, 212,
     "damaged image: a block table is not valid"},
    {"dmg chunk that does not inflate", [] {
       Bytes stream = ZlibCompress(TextBytes(16 * 512, 3));
       for (size_t i = 10; i < 40; ++i) stream[i] ^= 0x5A;
       WriteFile("disc.dmg", TwoTables(stream));
     }, "disc.dmg", "disc.dmg", {"z.library error", "chunk 1 of table 2 at byte", "does not inflate"}},
    {"chd hunk that does not decode", WriteChdWithABadHunk, "disc.chd", "disc.chd",
     {"hunk 5 of 12 at byte", "does not decode"}},
    // The archive family.
    // A description fails on it too: the set it would list is not whole.
    {"daa volume missing", WriteDaaWithoutItsSecondVolume, "disc.daa", "disc.d00",
     {"No such file or directory", "volume 2 of disc.daa"}, true, 205, "object not found", kNoOffset},
    {"daa chunk whose CRC-32 does not match", [] {
       Bytes stream = EncodeDaa(DaaFromIso(MixedIso(12, 4), 8192));
       stream.back() ^= 1;  // the last chunk's trailer
       WriteFile("disc.daa", stream);
     }, "disc.daa", "disc.daa", {"checksum mismatch", "chunk 2"}},
    {"gbi chunk whose CRC-32 does not match", [] {
       Daa110Options o;
       o.gbi = true;
       o.codings = {Daa110Coding::Deflate};
       Bytes file = WriteDaa110(MixedIso(40, 2), o).files[0];
       file.back() ^= 1;  // the last chunk's trailer
       WriteFile("disc.gbi", file);
     }, "disc.gbi", "disc.gbi", {"checksum mismatch", "chunk 2"}},
    {"isz chunk that does not inflate", [] {
       IszOptions o;
       o.replace = {{2, kNotDeflate}};
       WriteFile("disc.isz", WriteIsz(MixedIso(40, 3), {IszKind::Zlib}, o).files[0]);
     }, "disc.isz", "disc.isz", {"z.library error", "2 of", "does not inflate"}},
    {"uif block that does not inflate", [] {
       UifImage image = UifFromIso(MixedIso(40, 5), 4);
       for (UifBlock& block : image.blocks)
         if (block.type == 5) {
           block.stored = kNotDeflate;
           break;
         }
       WriteFile("disc.uif", EncodeUif(image));
     }, "disc.uif", "disc.uif", {"z.library error", "does not inflate"}},
};
// clang-format on

// The texts that, alone after the file's name, tell the user nothing.
const char* const kBare[] = {"object is not of required type", "object not found", "seek error", "seek overflow",
                             "z.library error"};

class ReasonsCliTest : public ScratchTest, public ::testing::WithParamInterface<Row> {
 protected:
  CliRun Vellumix(const std::vector<std::string>& args) {
    return Finish(Start(args, Path(".out"), Path(".err")), Path(".out"), Path(".err"));
  }
};

TEST_P(ReasonsCliTest, TheLineAndTheJsonNameTheFileThePlaceAndTheRule) {
  const Row& row = GetParam();
  row.make();
  const CliRun r = Vellumix({row.image});
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream lines(r.err);
  std::string first, line;
  std::getline(lines, first);
  const std::string head = std::string("vellumix: ") + row.file + ": ";
  EXPECT_EQ(first.rfind(head, 0), 0u) << first;
  for (const std::string& phrase : row.phrases) EXPECT_NE(first.find(phrase), std::string::npos) << first;
  for (std::istringstream all(r.err); std::getline(all, line);) {
    EXPECT_EQ(line.find("Error: "), std::string::npos) << line;
    for (const char* bare : kBare) {
      const std::string tail = std::string(": ") + bare;
      EXPECT_FALSE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
          << "no reason after it: " << line;
    }
  }
  EXPECT_FALSE(Exists(Path(std::filesystem::path(row.image).stem().string() + ".iso")));

  const CliRun info = Vellumix({"--info", "--json", row.image});
  if (!row.info) {
    // The fault lies past what a description reads: it describes.
    EXPECT_EQ(info.status, 0) << info.out;
    return;
  }
  EXPECT_EQ(info.status, 1);
  const JsonValue object = ParseJson(info.out);
  EXPECT_EQ(object["image"].text, row.image);
  EXPECT_EQ(object["code"].number, row.code);
  EXPECT_EQ(object["message"].text, row.message);
  EXPECT_EQ(object["file"].text, row.file);
  ASSERT_EQ(object["reason"].kind, JsonValue::String);
  for (const std::string& phrase : row.phrases)
    EXPECT_NE(object["reason"].text.find(phrase), std::string::npos) << object["reason"].text;
  if (row.offset == kNoOffset) {
    EXPECT_EQ(object.members.count("offset"), 0u);
  } else if (row.offset != kAnyOffset) {
    EXPECT_EQ(object["offset"].number, row.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ReasonsCliTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.label; *c != '\0'; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

}  // namespace
