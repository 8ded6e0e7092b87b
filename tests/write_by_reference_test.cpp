// Writes by reference: pieces of the caller's memory gathered into few
// system calls, in order with copying writes and seeks, also written by a
// helper thread while the caller goes on, and counted like Write for fault
// injection.
#include <cstring>
#include <memory>

#include "platform/dos.h"
#include "platform/faults.h"
#include "support/support.h"

namespace {

using WriteByReferenceTest = ScratchTest;

TEST_F(WriteByReferenceTest, PiecesLandInOrderWithCopiesAndSeeks) {
  const Bytes data = RandomBytes(600000, 1);
  const auto* p = data.data();
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(WriteByReference(out, p, 1000), 1000);
  ASSERT_EQ(WriteByReference(out, p + 1000, 3000), 3000);  // continues the piece in memory
  ASSERT_EQ(WriteByReference(out, p + 9000, 500), 500);    // a piece from elsewhere
  ASSERT_EQ(WriteByReference(out, p, 0), 0);
  EXPECT_EQ(GetFileSize(out), 4500);
  ASSERT_EQ(Write(out, p + 4500, 2000), 2000);  // a copying write after the pieces
  ASSERT_EQ(WriteByReference(out, p + 6500, 300000), 300000);
  ASSERT_TRUE(ChangeFilePosition(out, 10, OFFSET_BEGINNING));
  ASSERT_EQ(WriteByReference(out, "ABCD", 4), 4);  // a new run elsewhere in the file
  ASSERT_TRUE(ChangeFilePosition(out, 0, OFFSET_END));
  EXPECT_EQ(GetFilePosition(out), 306500);
  ASSERT_EQ(WriteByReference(out, p + 306500, 1), 1);
  ASSERT_TRUE(Close(out));

  Bytes expected(p, p + 4000);
  Append(expected, Bytes(p + 9000, p + 9500));
  Append(expected, Bytes(p + 4500, p + 306501));
  std::memcpy(expected.data() + 10, "ABCD", 4);
  EXPECT_EQ(ReadFile(Path("f")), expected);
}

TEST_F(WriteByReferenceTest, MorePiecesThanOneGatheredWriteTakes) {
  // Every other byte of the source: no two pieces touch in memory.
  const Bytes data = RandomBytes(10000, 2);
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  Bytes expected;
  for (size_t i = 0; i < data.size(); i += 2) {
    ASSERT_EQ(WriteByReference(out, &data[i], 1), 1);
    expected.push_back(data[i]);
  }
  ASSERT_TRUE(Flush(out));
  EXPECT_EQ(ReadFile(Path("f")), expected);
  ASSERT_TRUE(Close(out));
}

TEST_F(WriteByReferenceTest, FaultsCountAsWrites) {
  const Bytes data = RandomBytes(3000, 3);
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  ArmFaults({.failAt = {-1, 2, -1, -1}, .failError = ERROR_DISK_FULL});
  ASSERT_EQ(WriteByReference(out, data.data(), 1000), 1000);
  ASSERT_EQ(Write(out, data.data() + 1000, 1000), 1000);
  EXPECT_EQ(WriteByReference(out, data.data() + 2000, 1000), -1);
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  EXPECT_EQ(FaultCount(FaultKind::Write), 3);
  DisarmFaults();
  ASSERT_TRUE(Close(out));
  EXPECT_EQ(ReadFile(Path("f")), Bytes(data.begin(), data.begin() + 2000));

  // A read-only handle refuses, as Write does.
  WriteFile(Path("g"), data);
  FileHandle* in = Open("g", MODE_OLDFILE);
  EXPECT_EQ(WriteByReference(in, data.data(), 10), -1);
  EXPECT_EQ(IoErr(), ERROR_WRITE_PROTECTED);
  Close(in);
}

// Each run comes from one of kBackgroundRuns + 1 buffers in turn: a buffer
// is refilled as soon as the contract allows, so a run written late shows
// the wrong bytes.
TEST_F(WriteByReferenceTest, BackgroundRunsLandInOrderAndFreeTheirBytesInTime) {
  constexpr uint32_t kRuns = 40, kRunBytes = 5000;
  std::vector<Bytes> buffers(kBackgroundRuns + 1, Bytes(kRunBytes));
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  Bytes expected;
  for (uint32_t run = 0; run < kRuns; ++run) {
    Bytes& buffer = buffers[run % buffers.size()];
    buffer = RandomBytes(kRunBytes, run);
    // Two pieces per run, the second one touching the first in memory.
    ASSERT_EQ(WriteByReference(out, buffer.data(), 1000), 1000);
    ASSERT_EQ(WriteByReference(out, buffer.data() + 1000, kRunBytes - 1000), static_cast<int32_t>(kRunBytes - 1000));
    ASSERT_TRUE(FlushInBackground(out));
    Append(expected, buffer);
    EXPECT_EQ(GetFileSize(out), static_cast<int64_t>(expected.size()));  // runs in flight count
  }
  ASSERT_EQ(Write(out, "END", 3), 3);  // a copying write waits for the runs
  ASSERT_TRUE(ChangeFilePosition(out, 0, OFFSET_BEGINNING));
  ASSERT_EQ(WriteByReference(out, "ab", 2), 2);
  ASSERT_TRUE(FlushInBackground(out));
  ASSERT_TRUE(Close(out));
  Append(expected, {'E', 'N', 'D'});
  expected[0] = 'a';
  expected[1] = 'b';
  EXPECT_EQ(ReadFile(Path("f")), expected);
}

// A caller that has nothing to write for a while (the audio hunks after a
// disc's data track) still counts its calls: once kBackgroundRuns calls
// followed a run, that run's bytes are out and may be overwritten. A large
// run of many pieces keeps the helper busy long enough for a call that
// handed nothing to return too early.
TEST_F(WriteByReferenceTest, CallsWithNothingToWriteStillCountAsRuns) {
  constexpr uint32_t kPieces = 1000, kPieceBytes = 16384;
  // File piece i comes from buffer piece From(i): neighbours in the file
  // are never neighbours in memory, so the run stays 1000 pieces long.
  const auto from = [](uint32_t i) { return (i % 2 == 0 ? i / 2 : kPieces / 2 + i / 2) * kPieceBytes; };
  const Bytes source = RandomBytes(kPieces * kPieceBytes, 11);
  Bytes expected;
  for (uint32_t i = 0; i < kPieces; ++i) Append(expected, Bytes(&source[from(i)], &source[from(i)] + kPieceBytes));
  FileHandle* out = Open("f", MODE_NEWFILE);
  ASSERT_NE(out, nullptr);
  for (int round = 0; round < 3; ++round) {
    Bytes buffer = source;
    ASSERT_TRUE(ChangeFilePosition(out, 0, OFFSET_BEGINNING));
    for (uint32_t i = 0; i < kPieces; ++i)
      ASSERT_EQ(WriteByReference(out, &buffer[from(i)], kPieceBytes), static_cast<int32_t>(kPieceBytes));
    ASSERT_TRUE(FlushInBackground(out));
    for (uint32_t i = 0; i < kBackgroundRuns; ++i) ASSERT_TRUE(FlushInBackground(out));  // nothing to write
    std::memset(buffer.data(), 0xEE, buffer.size());                                     // the run's bytes are free now
    ASSERT_TRUE(Flush(out));
    EXPECT_EQ(ReadFile(Path("f")), expected) << "round " << round;
  }
  ASSERT_TRUE(Close(out));
}

TEST_F(WriteByReferenceTest, BackgroundFailureShowsAtTheNextCall) {
  const Bytes data = RandomBytes(4096, 7);
  for (bool viaFlush : {false, true}) {
    SCOPED_TRACE(viaFlush ? "Flush" : "FlushInBackground");
    FileHandle* full = Open("/dev/full", MODE_NEWFILE);  // every write: no space left
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(WriteByReference(full, data.data(), 4096), 4096);
    ASSERT_TRUE(FlushInBackground(full));  // handed over; the failure comes later
    if (viaFlush) {
      EXPECT_FALSE(Flush(full));
    } else {
      // Enough further runs that the first must have been written.
      bool failed = false;
      for (uint32_t k = 0; k < kBackgroundRuns && !failed; ++k) {
        ASSERT_EQ(WriteByReference(full, data.data(), 10), 10);
        failed = !FlushInBackground(full);
      }
      EXPECT_TRUE(failed);
    }
    EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
    Close(full);
  }
}

// A Flush that reports an earlier failure still lets go of every piece: the
// memory may go at once (a later flush reading it would be caught by the
// address sanitizer).
TEST_F(WriteByReferenceTest, FailedFlushKeepsNoReference) {
  FileHandle* full = Open("/dev/full", MODE_NEWFILE);
  ASSERT_NE(full, nullptr);
  const Bytes first = RandomBytes(4096, 8);
  ASSERT_EQ(WriteByReference(full, first.data(), 4096), 4096);
  ASSERT_TRUE(FlushInBackground(full));
  auto second = std::make_unique<Bytes>(RandomBytes(4096, 9));
  ASSERT_EQ(WriteByReference(full, second->data(), 4096), 4096);
  EXPECT_FALSE(Flush(full));
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  second.reset();
  EXPECT_TRUE(Flush(full));  // nothing left to write
  Close(full);
}

// The flush on a scope's way out cannot report what it met; the handle keeps
// the failure for its next Flush, so the lost bytes are never taken for
// written ones, and only once.
TEST_F(WriteByReferenceTest, FailureMetLeavingAScopeShowsAtTheNextFlush) {
  FileHandle* full = Open("/dev/full", MODE_NEWFILE);
  ASSERT_NE(full, nullptr);
  {
    const Bytes data = RandomBytes(4096, 10);
    const FlushOnExit flushWritten{full};
    ASSERT_EQ(WriteByReference(full, data.data(), 4096), 4096);
    ASSERT_TRUE(FlushInBackground(full));
  }
  SetIoErr(0);
  EXPECT_FALSE(Flush(full));
  EXPECT_EQ(IoErr(), ERROR_DISK_FULL);
  EXPECT_TRUE(Flush(full));
  Close(full);
}

}  // namespace
