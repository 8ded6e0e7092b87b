// ReadAtPosition: a read at a byte that leaves the handle's own position
// and read-ahead alone, so several threads may read through one handle.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/dos.h"
#include "support/support.h"

namespace {

using ReadAtPositionTest = ScratchTest;

TEST_F(ReadAtPositionTest, ReadsWhereAskedAndLeavesTheHandleAlone) {
  const Bytes data = RandomBytes(300000, 4);
  WriteFile("data.bin", data);
  OwnedFile file(Open("data.bin", MODE_OLDFILE));
  ASSERT_NE(file.file, nullptr);
  // The handle's own read, through its read-ahead, before and after.
  uint8_t head[10];
  ASSERT_EQ(Read(file.file, head, 10), 10);
  struct Case {
    int64_t position;
    int32_t length;
    int32_t result;  // the count, or -1
  };
  const Case cases[] = {
      {0, 100, 100}, {299990, 100, 10}, {300000, 5, 0},         {400000, 5, 0},         {123457, 0, 0},
      {-1, 5, -1},   {5, -1, -1},       {1000, 299000, 299000}, {262143, 20000, 20000},  // across the handle's
                                                                                         // read-ahead buffer's end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    Bytes out(static_cast<size_t>(std::max(c.length, 0)), 0xEE);
    const int32_t got = ReadAtPosition(file.file, c.position, out.data(), c.length);
    ASSERT_EQ(got, c.result);
    if (got > 0) EXPECT_TRUE(std::equal(out.begin(), out.begin() + got, data.begin() + c.position));
    if (got < 0) EXPECT_EQ(IoErr(), ERROR_OBJECT_WRONG_TYPE);
  }
  EXPECT_EQ(GetFilePosition(file.file), 10);
  uint8_t next[10];
  ASSERT_EQ(Read(file.file, next, 10), 10);
  EXPECT_TRUE(std::equal(next, next + 10, data.begin() + 10));
  EXPECT_EQ(ReadAtPosition(nullptr, 0, next, 1), -1);
}

using ReadAtPositionThreadTest = ScratchTest;

// Threads reading one handle at once each get the bytes they asked for,
// while the owner reads on through the handle's position.
TEST_F(ReadAtPositionThreadTest, ThreadsShareOneHandle) {
  const Bytes data = RandomBytes(1 << 20, 9);
  WriteFile("data.bin", data);
  OwnedFile file(Open("data.bin", MODE_OLDFILE));
  ASSERT_NE(file.file, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      Bytes out(4096);
      for (uint32_t i = 0; i < 500; ++i) {
        const int64_t at = (int64_t{t} * 7919 + i * 104729) % (int64_t{1} << 20);
        const int32_t got = ReadAtPosition(file.file, at, out.data(), 4096);
        const int64_t expected = std::min<int64_t>(4096, (int64_t{1} << 20) - at);
        if (got != expected || !std::equal(out.begin(), out.begin() + got, data.begin() + at)) ++wrong;
      }
    });
  Bytes sequential(data.size());
  const bool read = ReadExactly(file.file, sequential.data(), sequential.size());
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(read);
  EXPECT_TRUE(sequential == data);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
