// The view of a DMG: every read gives the bytes the conversion writes, for
// every chunk kind and size (chunks decoded whole, stored and zero runs cut
// into pieces, compressed chunks too large to decode whole, several
// tables), and a damaged chunk fails, in the conversion's words, the reads
// that cover it and no others.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "engine/view.h"
#include "platform/dos.h"
#include "support/support.h"
#include "support/udif_writer.h"
#include "support/view_check.h"

namespace {

// Data that is neither trivial to compress nor random.
Bytes MixedBytes(size_t n, uint32_t seed) {
  Bytes text = TextBytes(n, seed), noise = RandomBytes(n, seed + 1);
  for (size_t i = 0; i < n; ++i)
    if ((i / 64) % 3 == 0) text[i] = noise[i];
  return text;
}

// Every chunk kind, small and large: a zlib chunk of 5 MiB (too large to
// decode whole: read in pieces by the streamed decoder), stored and zero
// runs of several pieces, and chunks of each compressed kind, over three
// tables.
UdifWriter EveryKind() {
  UdifWriter w;
  w.Add(kUdifStored, MixedBytes(4 * 512, 1));
  w.AddZeros(kUdifZero, 100);
  w.Add(kUdifZlib, MixedBytes(1 << 20, 2));
  w.AddZeros(kUdifZeroFill, 3);
  w.AddEntry({kUdifComment, w.sector, 0, 0, 0});
  w.Add(kUdifBzip2, MixedBytes(300 * 512, 3));
  w.Add(kUdifAdc, MixedBytes(100 * 1024, 4));
  w.EndTable();
  w.Add(kUdifLzfse, MixedBytes(200 * 512, 5));
  w.Add(kUdifXz, MixedBytes(60 * 512, 6));
  w.Add(kUdifZlib, MixedBytes(5 << 20, 7));
  w.Add(kUdifStored, MixedBytes((3 << 20) + 512, 8));
  w.EndTable();
  w.AddZeros(kUdifZero, (5 << 20) / 512 + 3);
  w.Add(kUdifBzip2, MixedBytes(5 << 20, 9));
  w.Add(kUdifAdc, MixedBytes((4 << 20) + 512, 10));
  w.Add(kUdifStored, MixedBytes(7 * 512, 11));
  w.EndTable();
  return w;
}

using ViewDmgTest = ScratchTest;

TEST_F(ViewDmgTest, GivesTheConvertedIsoForEveryChunkKind) {
  const UdifWriter w = EveryKind();
  WriteFile(Path("disk.dmg"), w.Image());
  const Bytes iso = ConvertedIso("disk.dmg");
  ASSERT_TRUE(iso == w.expected);
  ImageViewPtr view = OpenedView("disk.dmg");
  ASSERT_NE(view, nullptr);
  ExpectViewGives(*view, iso, 31, 1 << 20);
  ExpectViewGives(*view, iso, 32, 512);
}

// The same chunk stored with a sector count its stream cannot fill, or
// with damaged bytes, in the middle of an image: the conversion fails with
// a code, message and reason, and the view's reads of that chunk fail with
// the same, while the reads before and after it give the ISO's bytes.
TEST_F(ViewDmgTest, ADamagedChunkFailsOnlyItsReadsAsTheConversionFails) {
  const Bytes content = MixedBytes(8 * 512, 1);
  const Bytes large = MixedBytes((4 << 20) + 8 * 512, 2);  // decoded in pieces
  struct Case {
    const char* label;
    uint32_t type;
    const Bytes* data;
    int64_t sectorsMore;   // sectors the entry claims beyond the data's
    size_t flipAt;         // a byte of the stored data turned over, or SIZE_MAX
    uint64_t tableLength;  // the entry's stored length, or 0: the stream's
  };
  const Case cases[] = {
      {"zlib one sector short", kUdifZlib, &content, 1, SIZE_MAX, 0},
      {"zlib one sector long", kUdifZlib, &content, -1, SIZE_MAX, 0},
      {"adc one sector short", kUdifAdc, &content, 1, SIZE_MAX, 0},
      {"bzip2 one sector long", kUdifBzip2, &content, -1, SIZE_MAX, 0},
      {"lzfse one sector short", kUdifLzfse, &content, 1, SIZE_MAX, 0},
      {"xz one sector long", kUdifXz, &content, -1, SIZE_MAX, 0},
      {"zlib stream damaged", kUdifZlib, &content, 0, 40, 0},
      {"bzip2 stream damaged", kUdifBzip2, &content, 0, 60, 0},
      {"xz stream damaged", kUdifXz, &content, 0, 80, 0},
      {"large zlib chunk damaged", kUdifZlib, &large, 0, 100000, 0},
      {"large zlib chunk one sector short", kUdifZlib, &large, 1, SIZE_MAX, 0},
      {"large bzip2 chunk damaged", kUdifBzip2, &large, 0, 50000, 0},
      {"stored data past the end of the file", kUdifZlib, &content, 0, SIZE_MAX, 1u << 30},
  };
  const Bytes before = MixedBytes(2048, 3), after = MixedBytes(3 * 512, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UdifWriter one;
    one.Add(c.type, *c.data);
    Bytes stored = one.dataFork;
    if (c.flipAt != SIZE_MAX) stored[c.flipAt] ^= 0x5A;
    UdifWriter w;
    w.Add(kUdifStored, before);
    const uint64_t sectors = c.data->size() / 512 + c.sectorsMore;
    if (c.tableLength == 0) {
      w.AddRaw(c.type, sectors, stored);
    } else {
      w.AddEntry({c.type, w.sector - w.tableStart, sectors, 0, c.tableLength});
      w.sector += sectors;
    }
    const uint64_t damagedAt = before.size(), damagedEnd = damagedAt + sectors * 512;
    w.Add(kUdifStored, after);
    w.EndTable();
    WriteFile(Path("disk.dmg"), w.Image());

    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, "disk.dmg"));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ASSERT_TRUE(reason.Set());
    ImageViewPtr view = OpenedView("disk.dmg");
    ASSERT_NE(view, nullptr);
    // Every read that covers a byte of the damaged chunk fails as the job.
    for (uint64_t at : {damagedAt - 10, damagedAt, (damagedAt + damagedEnd) / 2, damagedEnd - 1}) {
      const ViewRead read = ReadView(*view, at, 20);
      EXPECT_EQ(read.result, -1) << at;
      EXPECT_EQ(read.fault.code, code) << at;
      EXPECT_EQ(read.fault.messageId, message) << at;
      EXPECT_STREQ(read.fault.reason.text, reason.text) << at;
      EXPECT_EQ(read.fault.reason.offset, reason.offset) << at;
    }
    // The others give the chunks' bytes.
    const ViewRead head = ReadView(*view, 0, before.size());
    ASSERT_EQ(head.result, static_cast<int64_t>(before.size())) << head.fault.reason.text;
    EXPECT_TRUE(head.bytes == before);
    const ViewRead tail = ReadView(*view, damagedEnd, after.size() + 100);
    ASSERT_EQ(tail.result, static_cast<int64_t>(after.size())) << tail.fault.reason.text;
    EXPECT_TRUE(tail.bytes == after);
  }
}

// A damaged block table fails the opening of the view as it fails the
// conversion, before any read.
TEST_F(ViewDmgTest, RefusesTheTablesTheConversionRefuses) {
  struct Refusal {
    const char* label;
    Bytes image;
  };
  UdifWriter gap;
  gap.Add(kUdifStored, MixedBytes(2048, 1));
  gap.EndTable();
  gap.AddTable({{kUdifStored, 8, 4, 0, 2048}});  // its chunk starts 8 sectors into it
  UdifWriter uncovered;
  uncovered.Add(kUdifZlib, MixedBytes(4096, 2));
  uncovered.EndTable();
  const Bytes fork = uncovered.dataFork;
  const Refusal refusals[] = {
      {"a gap in a table", gap.Image()},
      {"tables that cover less than the trailer declares",
       AssembleUdif(fork, uncovered.PropertyList(), true, uncovered.sector + 5)},
      {"no property list", Bytes(4096, 'x')},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.label);
    WriteFile(Path("disk.dmg"), r.image);
    RecordingShell shell;
    ASSERT_FALSE(ConvertImage(&shell, "disk.dmg"));
    const int32_t code = shell.errors.empty() ? 0 : shell.errors[0].code;
    const int32_t message = JobState.errorMessageId;
    const JobReason reason = JobState.reason;
    ImageViewPtr view;
    EXPECT_EQ(OpenImageView("disk.dmg", JobOptions{}, view), code);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(JobState.errorMessageId, message);
    EXPECT_STREQ(JobState.reason.text, reason.text);
  }
}

TEST_F(ViewDmgTest, ClosesItsFilesWhenItGoes) {
  WriteFile(Path("disk.dmg"), EveryKind().Image());
  const int32_t open = OpenHandleCount();
  ImageViewPtr view = OpenedView("disk.dmg");
  ASSERT_NE(view, nullptr);
  // A read of the large zlib chunk decodes it on a handle of its own.
  const ViewRead read = ReadView(*view, 2 << 20, 3 << 20);
  EXPECT_GT(read.result, 0) << read.fault.reason.text;
  EXPECT_GT(OpenHandleCount(), open);
  view.reset();
  EXPECT_EQ(OpenHandleCount(), open);
}

// Real images: the zlib and the LZFSE image of one disc give the ISO their
// conversion writes.
TEST_F(ViewDmgTest, SamplesGiveTheirConvertedIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  bool any = false;
  for (const char* name : {"20_hdiutil_udzo.dmg", "21_hdiutil_ulfo.dmg"}) {
    if (!std::filesystem::exists(samples / name)) continue;
    any = true;
    SCOPED_TRACE(name);
    std::filesystem::copy_file(samples / name, Path(name));
    const Bytes iso = ConvertedIso(name);
    ASSERT_FALSE(iso.empty());
    ImageViewPtr view = OpenedView(name);
    ASSERT_NE(view, nullptr);
    ExpectViewGives(*view, iso, 7, 64 * 1024);
  }
  if (!any) GTEST_SKIP() << "no samples at " << samples;
}

// Several threads read one view at once, while two more read a second view
// of another image, over chunks decoded whole and in pieces.
using ViewThreadDmgTest = ScratchTest;

TEST_F(ViewThreadDmgTest, SeveralThreadsOnOneViewAndTwoViewsAtOnce) {
  WriteFile(Path("a.dmg"), EveryKind().Image());
  UdifWriter small;
  for (uint32_t k = 0; k < 40; ++k) small.Add(k % 2 == 0 ? kUdifZlib : kUdifAdc, MixedBytes(64 * 1024, 20 + k));
  small.EndTable();
  WriteFile(Path("b.dmg"), small.Image());
  const Bytes isoA = ConvertedIso("a.dmg");
  const Bytes isoB = ConvertedIso("b.dmg");
  ImageViewPtr a = OpenedView("a.dmg");
  ImageViewPtr b = OpenedView("b.dmg");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(WrongReadsOfTwoViewsAtOnce(*a, isoA, *b, isoB, 300000, 150), 0);
}

}  // namespace
