// Memory services with the AmigaOS Exec contract: AllocVec hands out blocks
// that FreeVec takes back, cleared on request. Tests can make a chosen
// allocation fail to exercise every out-of-memory path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr uint32_t MEMF_ANY = 0;
constexpr uint32_t MEMF_SHARED = 1u << 12;
constexpr uint32_t MEMF_CLEAR = 1u << 16;

void* AllocVec(size_t size, uint32_t flags);
void FreeVec(void* memory);  // null allowed
void CopyMem(const void* source, void* dest, size_t size);

// Test hook: the allocation with this index, counted from 0 at the call,
// returns null. -1 disables the hook.
void FailAllocationAt(int64_t index);
// Allocations made since the last FailAllocationAt call.
int64_t AllocationCount();
// Blocks handed out and not yet freed.
int64_t LiveAllocations();

struct VecDeleter {
  void operator()(void* p) const { FreeVec(p); }
};
// Owner of an AllocVec block, released on every path.
template <typename T = uint8_t>
using VecPtr = std::unique_ptr<T[], VecDeleter>;

template <typename T = uint8_t>
VecPtr<T> AllocArray(size_t count, uint32_t flags = MEMF_SHARED) {
  if (count > SIZE_MAX / sizeof(T)) return VecPtr<T>();
  return VecPtr<T>(static_cast<T*>(AllocVec(count * sizeof(T), flags)));
}
