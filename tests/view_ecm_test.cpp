// The view of an ECM file: the walk of its records keeps a bounded number of
// places where decoding may start, decoding from each gives the stream's
// bytes, and every read of the view gives the ISO the conversion writes
// from the image inside (raw sectors of each kind, or an ISO), also from
// several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/job.h"
#include "engine/view.h"
#include "formats/ecm/ecm_convert.h"
#include "formats/ecm/ecm_decoder.h"
#include "platform/dos.h"
#include "support/ecm_encoder.h"
#include "support/support.h"
#include "support/view_check.h"

namespace {

constexpr uint8_t kForm1Sub[4] = {0, 0, 0x08, 0};
constexpr uint8_t kForm2Sub[4] = {0, 0, 0x20, 0};

// Raw sectors in runs of every unit kind, with literal bytes between them
// (a run of sectors whose parity does not rebuild), so records of all four
// types follow one another, over about 2.5 MiB.
Bytes MixedRawImage() {
  Bytes raw;
  uint32_t lba = 0;
  for (uint32_t run = 0; run < 12; ++run) {
    for (uint32_t i = 0; i < 60; ++i, ++lba) {
      switch (run % 4) {
        case 0: Append(raw, ecmfix::MakeMode1Sector(lba + 150, SectorPayload(lba))); break;
        case 1: Append(raw, ecmfix::MakeMode2Sector(lba + 150, false, kForm1Sub, ecmfix::SectorData(lba, 2048))); break;
        case 2: Append(raw, ecmfix::MakeMode2Sector(lba + 150, true, kForm2Sub, ecmfix::SectorData(lba, 2324))); break;
        default: {
          Bytes s = ecmfix::MakeMode1Sector(lba + 150, SectorPayload(lba));
          s[0x900] ^= 1;  // its parity no longer matches: literal bytes
          Append(raw, s);
          break;
        }
      }
    }
  }
  return raw;
}

// Raw Mode 1 sectors of an ISO-like payload.
Bytes Mode1Image(uint32_t sectors) {
  Bytes raw;
  for (uint32_t i = 0; i < sectors; ++i) Append(raw, ecmfix::MakeMode1Sector(i + 150, SectorPayload(i)));
  return raw;
}

// The walk keeps its points within its bound, each at the start of a unit,
// and a decoder started at any of them gives the stream's bytes up to the
// next, and the last up to the end.
using EcmPlacesTest = ScratchTest;

TEST_F(EcmPlacesTest, DecodingFromEveryPointGivesTheStream) {
  const Bytes image = MixedRawImage();
  const Bytes file = ecmfix::Encode(image);
  for (size_t most : {kMaxEcmPoints, size_t{7}, size_t{2}}) {
    SCOPED_TRACE(most);
    WriteFile(Path("places.ecm"), file);
    FileHandle* input = Open(Path("places.ecm").c_str(), MODE_OLDFILE);
    ASSERT_NE(input, nullptr);
    EcmPlaces places;
    places.most = most;
    uint64_t size = 0;
    ASSERT_EQ(ScanEcm(input, size, &places), 0);
    Close(input);
    ASSERT_EQ(size, image.size());
    ASSERT_FALSE(places.points.empty());
    EXPECT_LE(places.points.size(), most);
    EXPECT_EQ(places.points[0].produced, 0u);
    // Thinned or not, the points still come at least every interval (and a
    // unit); the default bound keeps the first interval on this image.
    for (size_t k = 0; k < places.points.size(); ++k) {
      const EcmResumePoint& p = places.points[k];
      const bool last = k + 1 == places.points.size();
      const uint64_t end = last ? size : places.points[k + 1].produced;
      const uint64_t storedEnd = last ? places.unitsEnd : places.points[k + 1].consumed;
      ASSERT_GT(end, p.produced);
      EXPECT_LE(end - p.produced, places.interval + ecmfix::kSector) << k;
      EcmDecoder decoder;
      EcmDecoderResume(decoder, file.size(), p);
      Bytes out(end - p.produced);
      const EcmResult r =
          EcmDecode(decoder, {file.data() + p.consumed, static_cast<size_t>(storedEnd - p.consumed)}, out);
      EXPECT_EQ(r.status, EcmStatus::kMore) << k;
      ASSERT_EQ(r.produced, out.size()) << k;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + static_cast<std::ptrdiff_t>(p.produced))) << k;
    }
    if (most == kMaxEcmPoints) EXPECT_EQ(places.interval, kEcmFirstInterval);
  }
}

using ViewEcmTest = ScratchTest;

TEST_F(ViewEcmTest, GivesTheConvertedIsoOfTheImageInside) {
  const Bytes mixed = MixedRawImage();
  Bytes plain;
  for (uint32_t i = 0; i < 700; ++i) Append(plain, SectorPayload(i));
  const struct {
    const char* name;
    Bytes inside;
    uint64_t blockSize;
  } cases[] = {
      {"game.bin.ecm", Mode1Image(500), 2048},
      {"mixed.img.ecm", mixed, 2048},  // raw sectors of every kind: its layout is the first sector's
      {"plain.iso.ecm", plain, kEcmFirstInterval},
      {"bare.ecm", Mode1Image(130), 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path(c.name), ecmfix::Encode(c.inside));
    const Bytes iso = ConvertedIso(c.name);
    ASSERT_FALSE(iso.empty());
    ImageViewPtr view = OpenedView(c.name);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 3, c.blockSize);
  }
}

// A file the walk of its records refuses fails the view's opening as it
// fails the conversion, in the same words.
TEST_F(ViewEcmTest, RefusesWhatTheConversionRefuses) {
  const Bytes good = ecmfix::Encode(Mode1Image(64));
  Bytes badTag = good;
  badTag[4] = 0xFF;  // a tag of five bytes of continuation
  badTag[5] = 0xFF;
  badTag[6] = 0xFF;
  badTag[7] = 0xFF;
  badTag[8] = 0xFF;
  const struct {
    const char* label;
    Bytes file;
  } refusals[] = {
      {"cut", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"no magic", Bytes{'X', 'C', 'M', 0, 0xFC, 0xFF, 0xFF, 0xFF, 0x3F, 0, 0, 0, 0}},
      {"malformed tag", badTag},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    WriteFile(Path("d.bin.ecm"), r.file);
    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, "d.bin.ecm"));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ImageViewPtr view;
    EXPECT_EQ(OpenImageView("d.bin.ecm", JobOptions{}, view), code);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(JobState.errorMessageId, message);
    EXPECT_STREQ(JobState.reason.text, reason.text);
  }
}

TEST_F(ViewEcmTest, ClosesItsFilesWhenItGoes) {
  WriteFile(Path("game.bin.ecm"), ecmfix::Encode(Mode1Image(200)));
  const int32_t open = OpenHandleCount();
  ImageViewPtr view = OpenedView("game.bin.ecm");
  ASSERT_NE(view, nullptr);
  EXPECT_GT(OpenHandleCount(), open);
  view.reset();
  EXPECT_EQ(OpenHandleCount(), open);
}

TEST_F(ViewEcmTest, SampleGivesItsIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path ecm = samples / "01_ecm.iso.ecm", iso = samples / "00_input.iso";
  if (!std::filesystem::exists(ecm) || !std::filesystem::exists(iso)) GTEST_SKIP() << "no samples at " << samples;
  std::filesystem::copy_file(ecm, Path("sample.iso.ecm"));
  ImageViewPtr view = OpenedView("sample.iso.ecm");
  ASSERT_NE(view, nullptr);
  ExpectViewGives(*view, ReadFile(iso.string()), 9, kEcmFirstInterval);
}

// Several threads read one view at once, while two more read a second view
// of another ECM file.
using ViewThreadEcmTest = ScratchTest;

TEST_F(ViewThreadEcmTest, SeveralThreadsOnOneViewAndTwoViewsAtOnce) {
  WriteFile(Path("a.bin.ecm"), ecmfix::Encode(Mode1Image(900)));
  Bytes plain;
  for (uint32_t i = 0; i < 400; ++i) Append(plain, SectorPayload(i + 7));
  WriteFile(Path("b.iso.ecm"), ecmfix::Encode(plain));
  const Bytes isoA = ConvertedIso("a.bin.ecm");
  const Bytes isoB = ConvertedIso("b.iso.ecm");
  ImageViewPtr a = OpenedView("a.bin.ecm");
  ImageViewPtr b = OpenedView("b.iso.ecm");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WrongReadsOfTwoViewsAtOnce(*a, isoA, *b, isoB, 40000, 200), 0);
}

}  // namespace
