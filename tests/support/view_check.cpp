/*
 * Compares what an image view returns with the bytes of the ISO converted from the same image.
 * ConvertedIso supplies the reference and OpenedView the view, each under the caller's options.
 * ExpectViewGives then sends its reads through ReadView, most of them by way of ExpectRead, which
 * works out the count due and compares the bytes. The threaded check calls ReadAt directly and
 * counts mismatches instead of stopping at the first.
 */
#include "support/view_check.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "engine/job.h"
#include "engine/view.h"

Bytes ConvertedIso(const std::string& name, const JobOptions& options) {
  const JobOptions saved = JobState.options;
  JobState.options = options;
  RecordingShell shell;
  const bool converted = ConvertImage(&shell, name.c_str());
  const std::string iso = JobOutputName(name.c_str(), "iso");  // under the job's options
  // Restored before the result is checked, so a failed conversion also leaves the shared options
  // as they were.
  JobState.options = saved;
  EXPECT_TRUE(converted) << name << ": " << JobState.reason.text;
  if (!converted) return {};
  Bytes bytes = ReadFile(iso);
  std::filesystem::remove(iso);
  return bytes;
}

ImageViewPtr OpenedView(const std::string& name, const JobOptions& options) {
  ImageViewPtr view;
  const int32_t rc = OpenImageView(name.c_str(), options, view);
  EXPECT_EQ(rc, 0) << name << ": " << JobState.reason.text;
  EXPECT_EQ(rc == 0, view != nullptr);
  return rc == 0 ? std::move(view) : nullptr;
}

ViewRead ReadView(ImageView& view, uint64_t offset, size_t length) {
  ViewRead read;
  // The filler makes bytes that ReadAt counts but does not write likely to show up as a mismatch.
  read.bytes.assign(length, 0xA5);  // not what any image gives everywhere
  read.result = view.ReadAt(offset, read.bytes, read.fault);
  // Cut to the reported count; a failure (-1) leaves no bytes.
  read.bytes.resize(read.result > 0 ? static_cast<size_t>(read.result) : 0);
  return read;
}

namespace {

// One read checked: the bytes of iso from offset on, as many as fit in
// length and the image.
void ExpectRead(ImageView& view, const Bytes& iso, uint64_t offset, size_t length) {
  const ViewRead read = ReadView(view, offset, length);
  const uint64_t size = iso.size();
  // With an ISO of 4096 bytes, 100 bytes at 4090 give 6, and any offset from 4096 on gives 0.
  // Testing the offset first keeps size - offset from wrapping.
  const uint64_t expected = offset >= size ? 0 : std::min<uint64_t>(length, size - offset);
  ASSERT_EQ(read.result, static_cast<int64_t>(expected))
      << "read of " << length << " at " << offset << ": " << read.fault.reason.text;
  // Clamped because an iterator beyond end() is undefined, even when there are no bytes to
  // compare.
  const auto from = iso.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, size));
  ASSERT_TRUE(std::equal(read.bytes.begin(), read.bytes.end(), from))
      << "read of " << length << " at " << offset << " gives other bytes than the ISO";
}

}  // namespace

void ExpectViewGives(ImageView& view, const Bytes& iso, uint32_t seed, uint64_t blockSize) {
  const uint64_t size = iso.size();
  ASSERT_EQ(view.Size(), size);
  std::mt19937 random(seed);
  // Gives 0 to n - 1; for n == 0 the bound n - 1 would wrap to the largest uint64_t.
  auto below = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
  // Random places, lengths up to a few blocks.
  for (int i = 0; i < 400; ++i) {
    const uint64_t offset = below(size + 1);
    const size_t length = static_cast<size_t>(below(3 * blockSize + 2));
    ExpectRead(view, iso, offset, length);
    // A failed ASSERT in ExpectRead returns only from ExpectRead, so the loop has to stop itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Across the first and the last block boundaries, and long reads.
  for (uint64_t boundary = blockSize; boundary < size; boundary += blockSize) {
    // Skips the middle of a large image. With 2048-byte blocks and 40960 bytes, boundaries 2048 to
    // 8192 are tested, then 10240 becomes 34816. From there boundary + 4 * blockSize is past size,
    // so the jump happens once and the loop ends.
    if (boundary > 4 * blockSize && boundary + 4 * blockSize < size) boundary = size - size % blockSize - 3 * blockSize;
    for (uint64_t back : {uint64_t{1}, uint64_t{7}, blockSize / 2}) {
      if (back > boundary) continue;
      // Ends one byte past the boundary; the next read covers the whole following block and 3
      // bytes more.
      ExpectRead(view, iso, boundary - back, static_cast<size_t>(back + 1));
      ExpectRead(view, iso, boundary - back, static_cast<size_t>(back + blockSize + 3));
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  ExpectRead(view, iso, below(size / 2 + 1), static_cast<size_t>(size / 2 + blockSize));
  // At, across and past the end, and reads of nothing.
  for (uint64_t back : {uint64_t{0}, uint64_t{1}, uint64_t{2047}, uint64_t{2048}, blockSize + 5})
    if (back <= size) ExpectRead(view, iso, size - back, static_cast<size_t>(back + 4096));
  ExpectRead(view, iso, size + 1, 10);
  // Offset plus length wraps around 64 bits here, and the read must still give 0 bytes.
  ExpectRead(view, iso, UINT64_MAX - 3, 10);
  ExpectRead(view, iso, 0, 0);
  ExpectRead(view, iso, size / 2, 0);
  // One sequential pass, in pieces that cross every boundary somewhere.
  Bytes whole;
  // For 2048-byte blocks this is 2731, so the pieces start at shifting places within a block.
  const size_t piece = static_cast<size_t>(blockSize + blockSize / 3 + 1);
  for (uint64_t at = 0; at < size; at += piece) {
    const ViewRead read = ReadView(view, at, piece);
    ASSERT_GT(read.result, 0) << "sequential read at " << at << ": " << read.fault.reason.text;
    whole.insert(whole.end(), read.bytes.begin(), read.bytes.end());
  }
  EXPECT_TRUE(whole == iso) << "the sequential pass gives other bytes than the ISO";
}

int WrongReadsOfTwoViewsAtOnce(ImageView& a, const Bytes& isoA, ImageView& b, const Bytes& isoB, size_t maxLength,
                               int reads) {
  std::atomic<int> wrong{0};
  auto reader = [&wrong, maxLength, reads](ImageView* view, const Bytes* iso, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes buffer(maxLength);
    for (int i = 0; i < reads; ++i) {
      // Needs a non-empty ISO and a non-zero maxLength, as both are divisors. The offset stays
      // below the size, so the subtraction below cannot wrap.
      const uint64_t offset = random() % iso->size();
      const size_t length = random() % buffer.size();
      ViewFault fault;
      const int64_t got = view->ReadAt(offset, {buffer.data(), length}, fault);
      const size_t expected = std::min<size_t>(length, iso->size() - offset);
      if (got != static_cast<int64_t>(expected) ||
          !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                      iso->begin() + static_cast<std::ptrdiff_t>(offset)))
        ++wrong;
    }
  };
  std::vector<std::thread> threads;
  // The four threads share one view, but each has its own seed, buffer and fault.
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(reader, &a, &isoA, t);
  for (uint32_t t = 0; t < 2; ++t) threads.emplace_back(reader, &b, &isoB, 100 + t);
  // The threads hold references to wrong, so they must all end before it is read and goes out of
  // scope.
  for (std::thread& thread : threads) thread.join();
  return wrong.load();
}
