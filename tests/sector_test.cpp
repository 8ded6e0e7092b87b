// Sector images: every probe outcome end to end through the engine, then the
// counter's and copier's own contract.
#include <cstring>
#include <filesystem>
#include <functional>

#include "engine/job.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "support/support.h"

namespace {

// Pairs an input image with the ISO that converting it must give. The builders below grow both
// together, so the expected bytes come from the payloads themselves and not from the engine.
struct Image {
  Bytes file;
  Bytes iso;
};

// count sectors after `lead` bytes of filler; each sector made by `make`
// from its payload, the payload appended to the expected ISO.
Image Sectors(uint32_t lead, uint32_t count, const std::function<Bytes(uint32_t, const Bytes&)>& make,
              uint32_t payloadSize = 2048) {
  Image image;
  image.file.assign(lead, 0x5A);
  // Only the payload enters the expected ISO; the lead and whatever make puts around the payload
  // go into the file alone. With lead 131072, count 3 and Plain, the file has 137216 bytes and the
  // ISO 6144.
  for (uint32_t i = 0; i < count; ++i) {
    Bytes payload = SectorPayload(i, payloadSize);
    Append(image.file, make(i, payload));
    Append(image.iso, payload);
  }
  return image;
}

Bytes Plain(uint32_t, const Bytes& p) { return p; }
// A raw sector of 2352 bytes: 16 before the payload and 288 after it, the header and trailer that
// the Mode 1 cases expect.
Bytes Mode1(uint32_t i, const Bytes& p) { return RawSector(i, 1, p); }
Bytes Mode2(uint32_t i, const Bytes& p) {
  Bytes s = RawSector(i, 2, p);
  // These eight bytes lie between the header and the data, so the payload starts at 24 and 280
  // bytes follow it: 24 + 2048 + 280 = 2352.
  for (int k = 16; k < 24; ++k) s[k] = 0x08;  // subheader
  return s;
}
// Mode 2 sectors without sync and header: subheader, data, EDC/ECC.
Bytes Mode2Bare(uint32_t i, const Bytes& p) {
  // Dropping 16 bytes leaves 2336: 8 of subheader, 2048 of data and 280 after them.
  Bytes s = Mode2(i, p);
  return Bytes(s.begin() + 16, s.end());
}
// Lengthens a sector at its end, which raises its trailer and stride by extra and leaves header
// and payload where they were.
Bytes WithTail(Bytes s, size_t extra, uint8_t fill) {
  s.insert(s.end(), extra, fill);
  return s;
}
// The stride becomes 2352 + 16 = 2368 and the trailer 288 + 16 = 304.
Bytes Mode1Plus16(uint32_t i, const Bytes& p) { return WithTail(Mode1(i, p), 16, 0x16); }
Bytes Mode1Subchannel(uint32_t i, const Bytes& p) {
  Bytes s = Mode1(i, p);
  // These 12 bytes and the 84 after them follow the raw sector, giving a stride of 2352 + 96 =
  // 2448 and a trailer of 288 + 96 = 384. Byte 1 is the one place where the run differs from that
  // of AudioMdf.
  static const uint8_t data[12] = {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
  s.insert(s.end(), data, data + 12);
  return WithTail(s, 84, 0x80);
}
// b5i's other stride: twelve FF bytes, then header, data, 384 bytes.
Bytes AllOnes2448(uint32_t, const Bytes& p) {
  Bytes s(16, 0xFF);
  s[12] = s[13] = s[14] = s[15] = 0x01;
  Append(s, p);
  return WithTail(s, 384, 0x33);
}
// Mode2 already ends in 280 bytes, so only the rest of the 654-byte trailer is added; the stride
// is 24 + 2048 + 654 = 2726.
Bytes C2dSector(uint32_t i, const Bytes& p) { return WithTail(Mode2(i, p), 654 - 280, 0x44); }

// One accepted layout. The image is built when its test runs, not when the table is set up. The
// four numbers are what JobState must hold afterwards; header, size and trailer add up to the
// stride.
struct ProbeCase {
  const char* label;
  const char* extension;
  std::function<Image()> make;
  uint32_t start, header, size, trailer;
};

Bytes PdiHead() {
  Bytes h = {0x54, 0x54, 0x41, 0x46, 0x4D, 0x50, 0x56, 0x4F, 0x42, 0x43, 0x44, 0x49, 0x4D, 0x47, 0x01, 0x00};
  // Zeros pad the head to 304 bytes, the offset at which pdi_mode1 and pdi_plain expect their
  // first sector.
  h.resize(304, 0);
  return h;
}

// Builds a PDI: header, then sectors from byte 304.
Image Pdi(const std::function<Bytes(uint32_t, const Bytes&)>& make, uint32_t count) {
  // No lead is asked for, because the head takes its place in front of the sectors; it stays out
  // of the expected ISO.
  Image body = Sectors(0, count, make);
  Image image{PdiHead(), body.iso};
  Append(image.file, body.file);
  return image;
}

Image PlainIsoWithDescriptor() {
  Image image = Sectors(0, 20, Plain);
  static const uint8_t pvd[8] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};
  // 32768 is 16 * 2048, the start of sector 16, so the image needs at least 17 sectors. The
  // descriptor overwrites payload bytes, which is why iso is copied from file only afterwards.
  std::memcpy(image.file.data() + 32768, pvd, 8);
  image.iso = image.file;
  return image;
}

// Mode 2 sectors without sync whose sector 16 holds a volume descriptor
// (descriptor: its first 8 bytes), the layout's only proof of a data track.
Image Mode2BareWithVolume(const uint8_t (&descriptor)[8]) {
  Image image = Sectors(0, 20, Mode2Bare);
  // Sector 16 starts at 16 * 2336 = 37376 in the file, and its data 8 bytes later, past the
  // subheader. In the ISO the same data lies at 32768. Both must be patched, or the final
  // comparison would fail.
  std::memcpy(image.file.data() + 16 * 2336 + 8, descriptor, 8);
  std::memcpy(image.iso.data() + 16 * 2048, descriptor, 8);
  return image;
}
const uint8_t kIsoDescriptor[8] = {0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00};
// Differs from kIsoDescriptor in bytes 3 to 5 only; the same layout must be found with either.
const uint8_t kCdiLabel[8] = {0x01, 'C', 'D', '-', 'I', ' ', 0x01, 0x00};

Image AudioMdf() {
  // Whole 2352-byte sectors followed by 96 bytes of audio subchannel.
  Image image;
  static const uint8_t audio[12] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0x80, 0x80, 0x80, 0x80};
  for (uint32_t i = 0; i < 4; ++i) {
    // The payload fills the whole sector, so nothing is skipped before it: the case expects header
    // 0, size 2352 and trailer 96.
    Bytes sector = SectorPayload(i, 2352);
    Append(image.iso, sector);
    Append(image.file, sector);
    image.file.insert(image.file.end(), audio, audio + 12);
    image.file.insert(image.file.end(), 84, 0x80);
  }
  return image;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProbeCase. A failure then shows the label instead of a dump of the object's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.label; }

class ProbeTest : public ScratchTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ConvertsWithItsLayout) {
  const ProbeCase& c = GetParam();
  Image image = c.make();
  std::string name = std::string("disc.") + c.extension;
  WriteFile(Path(name), image.file);
  RecordingShell shell;
  // The chosen layout is read back from the global JobState, so the checks below make sense only
  // after a conversion that succeeded; ASSERT ends the test otherwise.
  ASSERT_TRUE(ConvertImage(&shell, name.c_str())) << c.label;
  EXPECT_EQ(JobState.startOffset, c.start);
  EXPECT_EQ(JobState.headerSkip, c.header);
  EXPECT_EQ(JobState.sectorSize, c.size);
  EXPECT_EQ(JobState.trailerSkip, c.trailer);
  EXPECT_EQ(ReadFile(Path("disc.iso")), image.iso) << c.label;
  EXPECT_TRUE(shell.errors.empty());
}

// Labels become test names, so each must be unique and use only letters, digits and underscores.
// The upper-case extension in bin_mode2 checks that case does not matter.
const ProbeCase kProbeCases[] = {
    {"b5i_all_ones", "b5i", [] { return Sectors(0, 3, AllOnes2448); }, 0, 16, 2048, 384},
    {"b5i_raw", "b5i", [] { return Sectors(0, 3, Mode1); }, 0, 16, 2048, 288},
    {"bin_no_sync_iso9660", "bin", [] { return Mode2BareWithVolume(kIsoDescriptor); }, 0, 8, 2048, 280},
    {"bin_no_sync_cdi", "bin", [] { return Mode2BareWithVolume(kCdiLabel); }, 0, 8, 2048, 280},
    {"bin_mode1", "bin", [] { return Sectors(0, 5, Mode1); }, 0, 16, 2048, 288},
    {"bin_mode2", "BIN", [] { return Sectors(0, 5, Mode2); }, 0, 24, 2048, 280},
    {"c2d_sync", "c2d", [] { return Sectors(131072, 3, C2dSector); }, 131072, 24, 2048, 654},
    {"c2d_plain", "c2d", [] { return Sectors(131072, 3, Plain); }, 131072, 0, 2048, 0},
    {"cdi_plain", "cdi", [] { return Sectors(307200, 3, Plain); }, 307200, 0, 2048, 0},
    {"cdi_2352", "cdi",
     [] {
       // The 150 lead sectors must be skipped: 150 * 2352 = 352800 is the expected start, and only
       // the ISO of body is returned.
       Image lead = Sectors(0, 150, Mode1), body = Sectors(0, 3, Mode1);
       Append(lead.file, body.file);
       return Image{lead.file, body.iso};
     },
     352800, 16, 2048, 288},
    {"cdi_2368", "cdi",
     [] {
       // The start moves with the stride, here 150 * 2368 = 355200, so lead and body must be built
       // from the same kind of sector.
       Image lead = Sectors(0, 150, Mode1Plus16), body = Sectors(0, 3, Mode1Plus16);
       Append(lead.file, body.file);
       return Image{lead.file, body.iso};
     },
     355200, 16, 2048, 304},
    {"cdi_2448", "cdi",
     [] {
       // With 2448-byte sectors the lead takes 150 * 2448 = 367200 bytes.
       Image lead = Sectors(0, 150, Mode1Subchannel), body = Sectors(0, 2, Mode1Subchannel);
       Append(lead.file, body.file);
       return Image{lead.file, body.iso};
     },
     367200, 16, 2048, 384},
    {"img_plain", "img", [] { return Sectors(0, 3, Plain); }, 0, 0, 2048, 0},
    {"img_mode1", "img", [] { return Sectors(0, 3, Mode1); }, 0, 16, 2048, 288},
    {"mdf_2352", "mdf", [] { return Sectors(0, 3, Mode1); }, 0, 16, 2048, 288},
    {"mdf_subchannel", "mdf", [] { return Sectors(0, 3, Mode1Subchannel); }, 0, 16, 2048, 384},
    {"mdf_audio", "mdf", AudioMdf, 0, 0, 2352, 96},
    {"nrg", "nrg", [] { return Sectors(307200, 4, Plain); }, 307200, 0, 2048, 0},
    {"pdi_iso", "pdi", PlainIsoWithDescriptor, 0, 0, 2048, 0},
    {"pdi_mode1", "pdi", [] { return Pdi(Mode1, 16); }, 304, 16, 2048, 288},
    {"pdi_plain", "pdi", [] { return Pdi(Plain, 17); }, 304, 0, 2048, 0},
    {"raw", "raw", [] { return Sectors(0, 3, Mode1); }, 0, 16, 2048, 288},
};

INSTANTIATE_TEST_SUITE_P(Layouts, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.label); });

// An image that must be turned down; make returns just the input, as there is no ISO to compare.
struct Refusal {
  const char* label;
  const char* extension;
  std::function<Bytes()> make;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class RefusalTest : public ScratchTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, RefusedWith212AndNothingWritten) {
  const Refusal& c = GetParam();
  std::string name = std::string("disc.") + c.extension;
  WriteFile(Path(name), c.make());
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, name.c_str()));
  // ASSERT, because the next lines index the first error and would read past an empty list.
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(shell.errors[0].message, "<null>");  // the system's description, no message id
  EXPECT_FALSE(Exists(Path("disc.iso")));
  EXPECT_TRUE(shell.questions.empty());
}

// Some rows sit just below a limit: nrg_no_sector has 2047 bytes after its start, one short of a
// sector. mdf_sync_then_other uses the 2368-byte stride that cdi accepts.
const Refusal kRefusals[] = {
    {"bin_mode0", "bin",
     [] { return Sectors(0, 2, [](uint32_t i, const Bytes& p) { return RawSector(i, 0, p); }).file; }},
    {"bin_mode3", "bin",
     [] { return Sectors(0, 2, [](uint32_t i, const Bytes& p) { return RawSector(i, 3, p); }).file; }},
    {"bin_short_header", "bin", [] { return Bytes(15, 0); }},
    {"mdf_plain", "mdf", [] { return Sectors(0, 3, Plain).file; }},
    {"mdf_sync_then_other", "mdf", [] { return Sectors(0, 3, Mode1Plus16).file; }},
    {"pdi_scrambled", "pdi",
     [] {
       Image image = Pdi(Mode1, 16);
       // Replaces bytes 12 to 15 of the first sector, which starts at 304. The same image without
       // this change converts as pdi_mode1, so these four bytes alone cause the refusal.
       image.file[304 + 12] = 0x01, image.file[304 + 13] = 0x82, image.file[304 + 14] = 0x00,
                        image.file[304 + 15] = 0x61;
       return image.file;
     }},
    {"pdi_no_signature", "pdi", [] { return Sectors(0, 20, Plain).file; }},
    {"c2d_short", "c2d", [] { return Bytes(131083, 0); }},
    {"cdi_sync_short", "cdi",
     [] {
       // The 2352-byte sector grows by 15 zero bytes to 2367, one short of a whole 2368-byte
       // sector.
       Bytes sector = Mode1(0, SectorPayload(0));
       sector.resize(2367);
       return sector;
     }},
    {"nrg_no_sector", "nrg", [] { return Bytes(307200 + 2047, 0); }},
    {"nrg_shorter_than_start", "nrg", [] { return Bytes(1000, 0); }},
    {"img_tiny", "img", [] { return Bytes(11, 0); }},
    {"raw_empty", "raw", [] { return Bytes(); }},
};

INSTANTIATE_TEST_SUITE_P(Probes, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

class SectorCopyTest : public ScratchTest {
 protected:
  // Opens name, sets a layout and counts; the test then copies.
  FileHandle* Prepare(const std::string& name, uint32_t start, uint32_t header, uint32_t size, uint32_t trailer) {
    // The layout is set by hand, so no probe runs. Counting is left to the test, which must call
    // CountSectors before CopySectors, because the copy relies on the count and on the file
    // position it leaves.
    FileHandle* input = Open(name.c_str(), MODE_OLDFILE);
    // EXPECT, since ASSERT needs a function returning void.
    EXPECT_NE(input, nullptr);
    JobState.startOffset = start;
    JobState.headerSkip = header;
    JobState.sectorSize = size;
    JobState.trailerSkip = trailer;
    return input;
  }
};

TEST_F(SectorCopyTest, CountIgnoresBytesAfterLastWholeStride) {
  WriteFile(Path("a.img"), Bytes(10 * 2048 + 100, 1));
  FileHandle* input = Prepare("a.img", 0, 0, 2048, 0);
  // 20580 bytes hold 10 strides of 2048 with 100 left over. The count must also leave the file at
  // the start offset, ready for the copy.
  EXPECT_EQ(CountSectors(input), 0);
  EXPECT_EQ(JobState.sectorCount, 10u);
  EXPECT_EQ(GetFilePosition(input), 0);
  Close(input);

  // Exactly the start offset, or less than one stride after it: no sector.
  WriteFile(Path("b.img"), Bytes(307200 + 2047, 1));
  input = Prepare("b.img", 307200, 0, 2048, 0);
  EXPECT_EQ(CountSectors(input), ERROR_OBJECT_WRONG_TYPE);
  Close(input);
}

TEST_F(SectorCopyTest, GaugeEvery128SectorsThenFull) {
  Bytes data(300 * 2048);
  WriteFile(Path("a.img"), data);
  FileHandle* input = Prepare("a.img", 0, 0, 2048, 0);
  FileHandle* output = Open("a.iso", MODE_NEWFILE);
  ASSERT_EQ(CountSectors(input), 0);
  RecordingShell shell;
  EXPECT_EQ(CopySectors(&shell, input, output), 0);
  using P = RecordingShell::Progress;
  // The last step is shorter than 128, so the full value needs a report of its own after the one
  // at 256.
  EXPECT_EQ(shell.progress, (std::vector<P>{{0, 300}, {128, 300}, {256, 300}, {300, 300}}));
  Close(input);
  Close(output);
  EXPECT_EQ(ReadFile(Path("a.iso")), data);
}

TEST_F(SectorCopyTest, StopBeforeFirstSectorAndMidway) {
  Image image = Sectors(0, 200, Mode1);
  WriteFile(Path("a.bin"), image.file);
  // 150 lies between the gauge steps at 128 and 256, so the last report must come from the stop
  // itself. Check number n falls before sector n, counted from 0, so exactly stopAt sectors reach
  // the output.
  for (int64_t stopAt : {0, 150}) {
    FileHandle* input = Prepare("a.bin", 0, 16, 2048, 288);
    FileHandle* output = Open("a.iso", MODE_NEWFILE);
    ASSERT_EQ(CountSectors(input), 0);
    RecordingShell shell;
    shell.stopAtCheck = stopAt;
    EXPECT_EQ(CopySectors(&shell, input, output), ERROR_BREAK);
    EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{static_cast<int32_t>(stopAt), 200}));
    Close(input);
    Close(output);
    EXPECT_EQ(ReadFile(Path("a.iso")), Bytes(image.iso.begin(), image.iso.begin() + stopAt * 2048));
  }
}

TEST_F(SectorCopyTest, NoMemoryForBufferLeavesGaugeAlone) {
  WriteFile(Path("a.img"), Bytes(4096, 0));
  FileHandle* input = Prepare("a.img", 0, 0, 2048, 0);
  FileHandle* output = Open("a.iso", MODE_NEWFILE);
  ASSERT_EQ(CountSectors(input), 0);
  RecordingShell shell;
  // Set after opening and counting, so the failure hits the first allocation made by CopySectors.
  // An empty progress list then shows that the buffer is obtained before the gauge is first drawn.
  FailAllocationAt(0);
  EXPECT_EQ(CopySectors(&shell, input, output), ERROR_NO_FREE_STORE);
  FailAllocationAt(-1);
  EXPECT_TRUE(shell.progress.empty());
  Close(input);
  Close(output);
}

TEST_F(SectorCopyTest, ReadErrorIsTheFileError) {
  Image image = Sectors(0, 10, Mode1);
  WriteFile(Path("a.bin"), image.file);
  FileHandle* input = Prepare("a.bin", 0, 16, 2048, 288);
  FileHandle* output = Open("a.iso", MODE_NEWFILE);
  ASSERT_EQ(CountSectors(input), 0);
  // The file shrinks after counting: the copy meets a short read, which the
  // file system reports as no error, so the result is 212, never success.
  ASSERT_EQ(truncate(Path("a.bin").c_str(), 5 * 2352 + 100), 0);
  RecordingShell shell;
  EXPECT_EQ(CopySectors(&shell, input, output), ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(shell.progress.back(), (RecordingShell::Progress{5, 10}));
  Close(input);
  Close(output);
}

// Files larger than any disc, made as holes that take no room on the disk:
// the count is exact in 64 bits, such an image is refused before anything is
// written, and a copy of one starts at the right place with a gauge that
// fits its 31 bits. Nothing here copies more than a few hundred sectors.
class HugeSectorImageTest : public SectorCopyTest {
 protected:
  // Writes head at the start of name, then extends the file to size bytes
  // as a hole.
  void MakeSparse(const std::string& name, const Bytes& head, int64_t size) {
    WriteFile(Path(name), head);
    // ASSERT works here because the function returns void.
    ASSERT_EQ(truncate(Path(name).c_str(), size), 0) << "the scratch file system takes no file this large";
  }
};

TEST_F(HugeSectorImageTest, CountIsExactAndTooLargeImagesAreRefused) {
  constexpr uint64_t kFourGi = uint64_t{1} << 32;
  // The limit applies to output bytes, so the largest count depends on the sector size: this one
  // is for 2048, and the last case divides by 2352 and leaves its 96-byte trailer out.
  constexpr uint64_t kMostPlain = kMaxSectorImageOutput / 2048;
  struct Case {
    const char* label;
    uint32_t start, header, size, trailer;
    uint64_t sectors;  // whole strides in the file
    int32_t result;
  };
  const Case cases[] = {
      // 2^32 + 5 sectors: a 32-bit count would say 5.
      {"plain sectors past 2^32", 0, 0, 2048, 0, kFourGi + 5, ERROR_OBJECT_TOO_LARGE},
      {"raw sectors past 2^32 after a lead-in", 352800, 16, 2048, 288, kFourGi + 1, ERROR_OBJECT_TOO_LARGE},
      {"exactly the largest image", 0, 0, 2048, 0, kMostPlain, 0},
      {"one sector more than the largest image", 0, 0, 2048, 0, kMostPlain + 1, ERROR_OBJECT_TOO_LARGE},
      {"whole raw sectors copied, one more than the largest", 0, 0, 2352, 96, kMaxSectorImageOutput / 2352 + 1,
       ERROR_OBJECT_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The first operand is widened, so the stride and the file size built from it are computed in
    // 64 bits.
    const uint64_t stride = uint64_t{c.header} + c.size + c.trailer;
    // A partial stride at the end is not a sector.
    MakeSparse("huge.img", Bytes(16, 1), static_cast<int64_t>(c.start + c.sectors * stride + stride - 1));
    FileHandle* input = Prepare("huge.img", c.start, c.header, c.size, c.trailer);
    EXPECT_EQ(CountSectors(input), c.result);
    // Count and position are checked after a refusal too;
    // CopyOfMoreThanTwoToThe32SectorsStartsRight depends on both being set then.
    EXPECT_EQ(JobState.sectorCount, c.sectors);
    EXPECT_EQ(GetFilePosition(input), c.start);
    Close(input);
    std::filesystem::remove(Path("huge.img"));
  }
}

TEST_F(HugeSectorImageTest, ConversionIsRefusedBeforeAnIsoIsMade) {
  MakeSparse("huge.img", Bytes(16, 1), static_cast<int64_t>(((uint64_t{1} << 32) + 5) * 2048));
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "huge.img"));
  ASSERT_EQ(shell.errors.size(), 1u);
  EXPECT_EQ(shell.errors[0].code, ERROR_OBJECT_TOO_LARGE);
  EXPECT_EQ(JobState.sectorCount, (uint64_t{1} << 32) + 5);
  // The size check must come before the output is created and before any question is asked.
  EXPECT_FALSE(Exists(Path("huge.iso")));
  EXPECT_TRUE(shell.questions.empty());
}

TEST_F(HugeSectorImageTest, CopyOfMoreThanTwoToThe32SectorsStartsRight) {
  const uint64_t count = (uint64_t{1} << 32) + 5;
  // The copy goes no further than sector 300, so only these need real content; the rest of the
  // file is a hole.
  Image image = Sectors(0, 300, Mode1);
  MakeSparse("huge.bin", image.file, static_cast<int64_t>(count * 2352));
  // The gauge is shifted right by two: (2^32 + 5) >> 2 fits 31 bits.
  const int32_t max = static_cast<int32_t>(count >> 2);
  using P = RecordingShell::Progress;
  struct Case {
    int64_t stopAt;
    std::vector<P> progress;
  };
  const Case cases[] = {
      {0, {{0, max}}},
      {300, {{0, max}, {32, max}, {64, max}, {75, max}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAt);
    FileHandle* input = Prepare("huge.bin", 0, 16, 2048, 288);
    // The refusal is expected, and the copy is run in spite of it, to test CopySectors alone with
    // a count above 32 bits.
    ASSERT_EQ(CountSectors(input), ERROR_OBJECT_TOO_LARGE);
    ASSERT_EQ(JobState.sectorCount, count);
    FileHandle* output = Open("huge.iso", MODE_NEWFILE);
    RecordingShell shell;
    shell.stopAtCheck = c.stopAt;
    EXPECT_EQ(CopySectors(&shell, input, output), ERROR_BREAK);
    EXPECT_EQ(shell.progress, c.progress);
    Close(input);
    Close(output);
    EXPECT_EQ(ReadFile(Path("huge.iso")), Bytes(image.iso.begin(), image.iso.begin() + c.stopAt * 2048));
  }
}

}  // namespace
