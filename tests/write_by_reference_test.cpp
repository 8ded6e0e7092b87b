// Writes by reference: pieces of the caller's memory gathered into few
// system calls, in order with copying writes and seeks, and counted like
// Write for fault injection.
#include <cstring>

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

}  // namespace
