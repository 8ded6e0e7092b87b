// ECM decoding: the sector rebuild against real disc bytes and against the
// fixture encoder's own generator, the record stream fed in pieces of every
// size, the malformed files a decoder must refuse, the decoded stream read
// like a file, and the conversion driver over the format handlers.
#include <gtest/gtest.h>

#include <cstring>

#include "core/format_table.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/ecm/decoded_input.h"
#include "formats/ecm/ecm_convert.h"
#include "formats/ecm/ecm_decoder.h"
#include "platform/dos.h"
#include "support/ecm_encoder.h"
#include "support/handler_run.h"
#include "support/support.h"

using EcmRun = ecmfix::Run;

namespace {

Bytes FromHex(const char* hex) {
  Bytes out;
  for (; hex[0] != 0 && hex[1] != 0; hex += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
  return out;
}

// Decodes file with input fed in pieces of inStep bytes and output room of
// outStep bytes at a time.
struct Decoded {
  EcmStatus status;
  Bytes bytes;
  uint64_t consumed;
};
Decoded Decode(const Bytes& file, size_t inStep = SIZE_MAX, size_t outStep = SIZE_MAX) {
  EcmDecoder d;
  EcmDecoderInit(d, file.size());
  Decoded result{EcmStatus::kMore, {}, 0};
  size_t in = 0;
  Bytes room(std::min<size_t>(outStep, 1 << 22));
  for (int idle = 0; idle < 3;) {
    const size_t n = std::min(inStep, file.size() - in);
    const EcmResult r = EcmDecode(d, {file.data() + in, n}, {room.data(), room.size()});
    in += r.consumed;
    result.bytes.insert(result.bytes.end(), room.begin(), room.begin() + static_cast<long>(r.produced));
    result.status = r.status;
    if (r.status != EcmStatus::kMore) break;
    idle = r.consumed == 0 && r.produced == 0 ? idle + 1 : 0;
  }
  result.consumed = in;
  return result;
}

const uint8_t kForm1Sub[4] = {0x00, 0x00, 0x08, 0x00};
const uint8_t kForm2Sub[4] = {0x00, 0x00, 0x20, 0x00};

Bytes Mode1(uint32_t lba) { return ecmfix::MakeMode1Sector(lba, ecmfix::SectorData(lba, 2048)); }
Bytes Form1(uint32_t lba) { return ecmfix::MakeMode2Sector(lba, false, kForm1Sub, ecmfix::SectorData(lba, 2048)); }
Bytes Form2(uint32_t lba) { return ecmfix::MakeMode2Sector(lba, true, kForm2Sub, ecmfix::SectorData(lba, 2324)); }

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) Append(all, p);
  return all;
}

}  // namespace

// Sector 0 of a real Mode 1 disc (address 00:02:00, zero user data), as a
// drive read it: the EDC, the zero gap and both parity blocks.
TEST(EcmSectorTest, RebuildMatchesRealDiscSector) {
  const Bytes tail = FromHex(
      "c513682b000000000000000000f700f50000000000000000000000000000000000000000000000000000000000000000"
      "00000000000000000000000000000000000000000000000000000000000000000000000000005235b87d000000000000"
      "000000f500f4000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000009726d05600000000000000000041000000000000"
      "00000000000000000000000000002d172e1bb148b24400000000000000000000000000000000006500c200e600430000"
      "000000000000000000000000000000000000453c5375332b256200000000000000000000000000000000009000c10012");
  ASSERT_EQ(tail.size(), 0x930u - 0x810u);
  uint8_t sector[2352] = {};
  sector[0x0D] = 0x02;  // 00:02:00
  EcmRebuildMode1(sector);
  EXPECT_EQ(Bytes(sector + 0x810, sector + 2352), tail);
  EXPECT_EQ(Bytes(sector, sector + 16), FromHex("00ffffffffffffffffffff0000020001"));
  // The fixture's generator, written apart from the decoder's, agrees.
  EXPECT_EQ(ecmfix::MakeMode1Sector(0, Bytes(2048, 0)), Bytes(sector, sector + 2352));
}

// Stored parts of fixture sectors rebuilt by the decoder give the sectors
// back; a flipped data byte shows the EDC and parity really cover it.
TEST(EcmSectorTest, RebuildsEachSectorKindFromItsStoredBytes) {
  struct Case {
    const char* name;
    Bytes sector;
    void (*rebuild)(uint8_t*);
    uint32_t storedFrom;  // the first stored byte the rebuild keeps
  };
  const Case cases[] = {
      {"mode1", Mode1(1234), EcmRebuildMode1, 0x0C},
      {"mode2 form1", Form1(77), EcmRebuildMode2Form1, 0x14},
      {"mode2 form2", Form2(78), EcmRebuildMode2Form2, 0x14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t end = c.rebuild == EcmRebuildMode1 ? 0x810 : c.rebuild == EcmRebuildMode2Form1 ? 0x818 : 0x92C;
    uint8_t s[2352];
    std::memset(s, 0xA5, sizeof s);  // whatever the buffer held before
    std::memcpy(s + c.storedFrom, c.sector.data() + c.storedFrom, end - c.storedFrom);
    if (c.rebuild == EcmRebuildMode1) s[0x0F] = 0xA5;
    c.rebuild(s);
    const uint32_t from = c.rebuild == EcmRebuildMode1 ? 0 : 0x10;
    EXPECT_EQ(Bytes(s + from, s + 2352), Bytes(c.sector.begin() + from, c.sector.end()));

    s[0x100] ^= 1;
    c.rebuild(s);
    EXPECT_NE(Bytes(s + end, s + 2352), Bytes(c.sector.begin() + end, c.sector.end()));
  }
}

TEST(EcmTagTest, ParsesCountsAndRefusesOverlongOnes) {
  struct Case {
    Bytes bytes;
    int32_t used;
    uint8_t type;
    uint32_t value;
  };
  const Case cases[] = {
      {{0x01}, 1, 1, 0},                                   // one Mode 1 unit
      {{0x7E}, 1, 2, 31},                                  // the largest one-byte count
      {{0x83, 0x01}, 2, 3, 32},                            // needs a second byte
      {{0xFC, 0xFF, 0xFF, 0xFF, 0x3F}, 5, 0, 0xFFFFFFFF},  // the end tag
      {{0xFC, 0xFF, 0xFF, 0xFF, 0x40}, -1, 0, 0},          // a 33rd bit
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, -1, 0, 0},    // a sixth byte
      {{0x80, 0x80}, 0, 0, 0},                             // not finished yet
  };
  for (const Case& c : cases) {
    EcmTag tag;
    const int32_t used = EcmParseTag(c.bytes.data(), c.bytes.size(), tag);
    EXPECT_EQ(used, c.used);
    if (used > 0) {
      EXPECT_EQ(tag.type, c.type);
      EXPECT_EQ(tag.value, c.value);
    }
  }
  // Every value the encoder writes reads back.
  for (uint32_t v : {0u, 31u, 32u, 4095u, 4096u, 1u << 19, (1u << 26) - 1, 1u << 26, 0xFFFFFFFEu}) {
    Bytes b;
    ecmfix::AppendTag(b, 2, v);
    EcmTag tag;
    EXPECT_EQ(EcmParseTag(b.data(), b.size(), tag), static_cast<int32_t>(b.size()));
    EXPECT_EQ(tag.value, v);
  }
}

// Images of every unit kind, with runs broken by type changes, encoded by
// the fixture encoder and decoded back in pieces of many sizes.
TEST(EcmDecoderTest, RoundTripsEveryRecordKindInPiecesOfAnySize) {
  Bytes badEcc = Mode1(40);
  badEcc[0x900] ^= 0xFF;  // a sector whose parity does not rebuild stays literal
  Bytes badForm2Edc = Form2(41);
  badForm2Edc[0x92C] ^= 1;
  const Bytes audio = RandomBytes(2352 * 2, 9);
  struct Case {
    const char* name;
    Bytes image;
    std::vector<EcmRun> records;
  };
  const Case cases[] = {
      {"mode1 run", Join({Mode1(0), Mode1(1), Mode1(2)}), {{1, 3}}},
      {"form1 sectors", Join({Form1(0), Form1(1)}), {{0, 16}, {2, 1}, {0, 16}, {2, 1}}},
      {"form2 sector", Form2(5), {{0, 16}, {3, 1}}},
      {"mixed",
       Join({Mode1(10), Mode1(11), Form1(12), Form2(13), audio, Mode1(14)}),
       {{1, 2}, {0, 16}, {2, 1}, {0, 16}, {3, 1}, {0, 2352 * 2}, {1, 1}}},
      {"broken sectors stay literal", Join({Mode1(39), badEcc, badForm2Edc}), {{1, 1}, {0, 2352 * 2}}},
      {"empty", {}, {}},
      {"odd tail", Join({Mode1(3), Bytes{1, 2, 3}}), {{1, 1}, {0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = ecmfix::Encode(c.image);
    EXPECT_EQ(ecmfix::Records(file), c.records);
    for (auto [inStep, outStep] :
         {std::pair<size_t, size_t>{SIZE_MAX, SIZE_MAX}, {1, 1}, {7, 4096}, {3000, 5}, {65536, 2352}}) {
      const Decoded d = Decode(file, inStep, outStep);
      EXPECT_EQ(d.status, EcmStatus::kDone) << inStep << "/" << outStep;
      EXPECT_EQ(d.bytes, c.image) << inStep << "/" << outStep;
      EXPECT_EQ(d.consumed, file.size());
    }
  }
}

// A long literal run sits beside other records; bytes after the trailer
// are left untaken.
TEST(EcmDecoderTest, StopsAtTheTrailer) {
  const Bytes image = Join({RandomBytes(100000, 3), Mode1(7)});
  Bytes file = ecmfix::Encode(image);
  const size_t length = file.size();
  Append(file, Bytes{9, 9, 9});
  const Decoded d = Decode(file, 4096, 4096);
  EXPECT_EQ(d.status, EcmStatus::kDone);
  EXPECT_EQ(d.bytes, image);
  EXPECT_EQ(d.consumed, length);
}

TEST(EcmDecoderTest, RefusesMalformedFiles) {
  const Bytes image = Join({Mode1(0), Form1(1)});
  const Bytes good = ecmfix::Encode(image);
  Bytes wrongTrailer = good;
  wrongTrailer.back() ^= 0x01;
  Bytes badMagic = good;
  badMagic[2] = 'N';
  // A literal run of 2^32 bytes in a small file: refused before any loop.
  Bytes hugeCount = {'E', 'C', 'M', 0};
  ecmfix::AppendTag(hugeCount, 0, 0xFFFFFFFE);
  Append(hugeCount, Bytes(20, 0));
  // One Mode 1 unit too many for the bytes that follow.
  Bytes oneTooMany = {'E', 'C', 'M', 0};
  ecmfix::AppendTag(oneTooMany, 1, 1);
  Append(oneTooMany, Bytes(2051, 0));
  ecmfix::AppendEnd(oneTooMany, Mode1(0));
  Bytes overlong = {'E', 'C', 'M', 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  Append(overlong, Bytes(20, 0));
  Bytes cutTrailer(good.begin(), good.end() - 2);
  Bytes noEnd(good.begin(), good.end() - 9);

  struct Case {
    const char* name;
    const Bytes& file;
    EcmStatus status;
    size_t producedAtMost;
  };
  const Case cases[] = {
      {"wrong trailer", wrongTrailer, EcmStatus::kBadChecksum, image.size()},
      {"bad magic", badMagic, EcmStatus::kBadMagic, 0},
      {"short magic", Bytes{'E', 'C'}, EcmStatus::kBadMagic, 0},
      {"count past the file", hugeCount, EcmStatus::kTruncated, 0},
      {"one unit too many", oneTooMany, EcmStatus::kTruncated, 0},
      {"overlong tag", overlong, EcmStatus::kBadRecord, 0},
      {"cut trailer", cutTrailer, EcmStatus::kTruncated, image.size()},
      {"no end tag", noEnd, EcmStatus::kTruncated, image.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {size_t{1}, size_t{SIZE_MAX}}) {
      const Decoded d = Decode(c.file, step, step);
      EXPECT_EQ(d.status, c.status);
      EXPECT_LE(d.bytes.size(), c.producedAtMost);
      // What came out before the failure is the image's start.
      EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), image.begin()) || c.producedAtMost == 0);
    }
  }
  // The failure is kept.
  EcmDecoder d;
  EcmDecoderInit(d, badMagic.size());
  uint8_t out[16];
  EXPECT_EQ(EcmDecode(d, badMagic, out).status, EcmStatus::kBadMagic);
  EXPECT_EQ(EcmDecode(d, good, out).status, EcmStatus::kBadMagic);
}

namespace {

// A source of a known byte pattern, handed out in pieces of awkward sizes,
// optionally failing at a byte or running short of its declared size.
struct PatternSource {
  uint64_t length;
  uint64_t at = 0;
  uint64_t failAt = UINT64_MAX;
  uint32_t piece = 1000;
  static uint8_t Byte(uint64_t i) { return static_cast<uint8_t>(i * 31 + (i >> 9)); }
  static int32_t Produce(void* context, uint8_t* buffer, uint32_t length, int32_t* error) {
    PatternSource& s = *static_cast<PatternSource*>(context);
    if (s.at >= s.failAt) {
      *error = ERROR_SEEK_ERROR - 1;
      return -1;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({length, s.piece, s.length - s.at, s.failAt - s.at}));
    for (uint32_t i = 0; i < n; ++i) buffer[i] = Byte(s.at + i);
    s.at += n;
    return static_cast<int32_t>(n);
  }
};

bool ReadsPattern(DecodedInput& in, uint64_t from, uint32_t length) {
  Bytes got(length);
  if (DecodedRead(in, got.data(), length) != static_cast<int32_t>(length)) return false;
  for (uint32_t i = 0; i < length; ++i)
    if (got[i] != PatternSource::Byte(from + i)) return false;
  return true;
}

}  // namespace

TEST(DecodedInputTest, ServesOrderedReadsAndRereadsOfTheHead) {
  PatternSource source{1'000'000};
  DecodedInput in;
  ASSERT_EQ(DecodedOpen(in, {&source, PatternSource::Produce, source.length}), RESULT_OK);
  // A probe: the first bytes, back to 0, a sector further on, back again.
  EXPECT_TRUE(ReadsPattern(in, 0, 16));
  ASSERT_TRUE(DecodedSeek(in, 0));
  EXPECT_TRUE(ReadsPattern(in, 0, 12));
  ASSERT_TRUE(DecodedSeek(in, 37648));
  EXPECT_TRUE(ReadsPattern(in, 37648, 2048));
  ASSERT_TRUE(DecodedSeek(in, 0));
  // The copier: everything in order, across the window's end.
  EXPECT_TRUE(ReadsPattern(in, 0, 300000));
  EXPECT_TRUE(ReadsPattern(in, 300000, 5000));
  // Forward moves decode through; the head stays readable, dropped bytes do not.
  ASSERT_TRUE(DecodedSeek(in, 500000));
  EXPECT_TRUE(ReadsPattern(in, 500000, 10));
  ASSERT_TRUE(DecodedSeek(in, 100));
  EXPECT_TRUE(ReadsPattern(in, 100, 100));
  uint8_t buffer[kDecodedHeadWindow];
  EXPECT_EQ(DecodedRead(in, buffer, kDecodedHeadWindow), -1);  // runs on into dropped bytes
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  EXPECT_FALSE(DecodedSeek(in, 400000));
  EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR);
  // The end reads as the end of a file, and the stream checks out.
  ASSERT_TRUE(DecodedSeek(in, 999990));
  EXPECT_TRUE(ReadsPattern(in, 999990, 10));
  EXPECT_EQ(DecodedRead(in, buffer, 10), 0);
  EXPECT_EQ(DecodedFinish(in), RESULT_OK);
}

TEST(DecodedInputTest, ReportsSourceFailuresAndWrongLengths) {
  {
    PatternSource source{100000, 0, 70000};
    DecodedInput in;
    ASSERT_EQ(DecodedOpen(in, {&source, PatternSource::Produce, source.length}), RESULT_OK);
    EXPECT_TRUE(ReadsPattern(in, 0, 60000));
    uint8_t buffer[20000];
    EXPECT_EQ(DecodedRead(in, buffer, 20000), -1);
    EXPECT_EQ(IoErr(), ERROR_SEEK_ERROR - 1);
    EXPECT_EQ(DecodedRead(in, buffer, 1), -1);  // kept
    EXPECT_EQ(DecodedFinish(in), ERROR_SEEK_ERROR - 1);
  }
  for (uint64_t declared : {uint64_t{90000}, uint64_t{110000}}) {
    PatternSource source{100000};
    DecodedInput in;
    ASSERT_EQ(DecodedOpen(in, {&source, PatternSource::Produce, declared}), RESULT_OK);
    EXPECT_EQ(DecodedFinish(in), ERROR_OBJECT_WRONG_TYPE) << declared;
  }
}

namespace {

// The stand-in for the platform's decoded handle: the stream is drained
// into a scratch file through DecodedRead, and the handlers read that file.
// A failing stream fails the open.
FileHandle* OpenDrained(DecodedInput* input) {
  FileHandle* file = Open("decoded.scratch", MODE_NEWFILE);
  if (file == nullptr) return nullptr;
  uint8_t buffer[65536];
  int32_t got;
  while ((got = DecodedRead(*input, buffer, sizeof buffer)) > 0) Write(file, buffer, got);
  if (got < 0) {
    const int32_t error = IoErr();
    Close(file);
    SetIoErr(error);
    return nullptr;
  }
  Close(file);
  return Open("decoded.scratch", MODE_OLDFILE);
}

void CloseDrained(FileHandle* file) {
  Close(file);
  DeleteFile("decoded.scratch");
}

const char* innerExtension = "bin";
int32_t ConvertEcmAsInner(ShellWindow* window, FileHandle* input, FileHandle* output) {
  return ConvertEcm(window, input, output, *FindFormat(innerExtension), {OpenDrained, CloseDrained});
}

class EcmConvertTest : public ScratchTest {};

Bytes UserData(const Bytes& image, uint32_t header, uint32_t stride) {
  Bytes out;
  for (size_t at = 0; at + stride <= image.size(); at += stride)
    out.insert(out.end(), image.begin() + static_cast<long>(at + header),
               image.begin() + static_cast<long>(at + header + 2048));
  return out;
}

}  // namespace

TEST_F(EcmConvertTest, ConvertsAsTheInnerFormat) {
  Bytes mode1, mode2;
  for (uint32_t i = 0; i < 20; ++i) {
    Append(mode1, Mode1(i));
    Append(mode2, Form1(i));
  }
  const Bytes plain = RandomBytes(2048 * 10 + 100, 4);  // an ISO need not end on a sector
  struct Case {
    const char* extension;
    Bytes image;
    Bytes iso;
  };
  const Case cases[] = {
      {"bin", mode1, UserData(mode1, 16, 2352)},
      {"bin", mode2, UserData(mode2, 24, 2352)},
      {"img", mode1, UserData(mode1, 16, 2352)},
      {"img", plain, Bytes(plain.begin(), plain.begin() + 2048 * 10)},
      {"iso", plain, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    innerExtension = c.extension;
    const HandlerRun run =
        RunHandler(ConvertEcmAsInner, std::string("game.") + c.extension + ".ecm", ecmfix::Encode(c.image));
    EXPECT_EQ(run.result, RESULT_OK);
    EXPECT_EQ(run.output, c.iso);
  }
}

TEST_F(EcmConvertTest, FailsOnWrongTrailerAndMalformedRecords) {
  Bytes image;
  for (uint32_t i = 0; i < 4; ++i) Append(image, Mode1(i));
  Bytes wrongTrailer = ecmfix::Encode(image);
  wrongTrailer.back() ^= 0x80;
  Bytes oneTooMany = {'E', 'C', 'M', 0};
  ecmfix::AppendTag(oneTooMany, 1, 4);
  Append(oneTooMany, Bytes(2051 * 4, 0));
  ecmfix::AppendEnd(oneTooMany, image);
  innerExtension = "bin";
  for (const Bytes* file : {&wrongTrailer, &oneTooMany}) {
    const HandlerRun run = RunHandler(ConvertEcmAsInner, "game.bin.ecm", *file);
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  }
  // The scan refuses the malformed one before anything is decoded.
  const HandlerRun run = RunHandler(ConvertEcmAsInner, "game.bin.ecm", oneTooMany);
  EXPECT_TRUE(run.output.empty());
}

TEST(EcmNameTest, DropsBothExtensions) {
  struct Case {
    const char* name;
    const char* image;
    const char* inner;
  };
  const Case cases[] = {
      {"game.bin.ecm", "game.bin", "bin"},         {"Game.IMG.ECM", "Game.IMG", "IMG"},
      {"a.b/game.iso.ecm", "a.b/game.iso", "iso"}, {"game.ecm", "game.ecm", "img"},
      {"a.b/game.ecm", "a.b/game.ecm", "img"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcmImageName(c.name), c.image);
    EXPECT_EQ(EcmInnerExtension(c.name), c.inner);
    EXPECT_EQ(OutputName(EcmImageName(c.name).c_str(), "iso"),
              std::string(c.image).substr(0, std::string(c.image).rfind('.')) + ".iso");
  }
}
