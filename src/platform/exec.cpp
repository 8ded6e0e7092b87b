/*
 * Hands out heap blocks with a 16-byte header and keeps two counts, requests made and blocks still
 * out. AllocVec draws an index from counter and compares it with failIndex; FailAllocationAt sets
 * that index and restarts the count. FreeVec steps back over the header to reach the address the
 * heap knows.
 */
#include "platform/exec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<int64_t> failIndex{-1};
std::atomic<int64_t> counter{0};
std::atomic<int64_t> live{0};
// Each block carries its size in front, as AllocVec does, so FreeVec needs none.
constexpr size_t kHeader = 16;
}  // namespace

void* AllocVec(size_t size, uint32_t flags) {
  int64_t index = counter++;
  if (index == failIndex.load()) return nullptr;
  // Without this bound size + 16 could wrap: SIZE_MAX would ask the heap for 15 bytes.
  if (size > SIZE_MAX - kHeader) return nullptr;
  auto* block =
      static_cast<unsigned char*>((flags & MEMF_CLEAR) ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  ++live;
  return block + kHeader;
}

void FreeVec(void* memory) {
  if (memory == nullptr) return;
  --live;
  std::free(static_cast<unsigned char*>(memory) - kHeader);
}

void CopyMem(const void* source, void* dest, size_t size) {
  if (size > 0) std::memmove(dest, source, size);
}

void FailAllocationAt(int64_t index) {
  counter = 0;
  failIndex = index;
}

int64_t AllocationCount() { return counter.load(); }
int64_t LiveAllocations() { return live.load(); }
