// Memory: how much this process can still get, so that a result too large for it is refused
// before it is allocated instead of failing midway (or summoning the OOM killer); and where the
// matcher's large scratch arrays come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace vorn {

// Bytes this process can still allocate: the smallest of the memory the kernel reports as
// available, the address-space limit less the current address-space size, and each enclosing
// cgroup's memory limit less its usage (cgroup v2 or v1). Throws nothing.
std::uint64_t availableMemory();

// Memory for arrays of megabytes (the matcher's scratch arrays and results): mapped in whole
// 2 MiB pages the kernel is asked to back with huge pages, and once freed kept (up to a bound)
// for the next array of about the same size. Filling a fresh array then costs a page fault per
// 2 MiB instead of one per 4 KiB (four times less time on a fresh 16 MiB here), and refilling a
// kept one none (nor the kernel's clearing of every page). Arrays below 1 MiB (and every array
// in a build with AddressSanitizer, which would not see into mapped memory) come from the usual
// heap. Throws std::bad_alloc.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* data, std::size_t bytes) noexcept;

// Writes to every page of [data, data + bytes), asking keepGoing() before each 2 MiB; false when
// told to stop. For an array about to be written all over at once (grouping by key scatters each
// entry to its group), whose page faults would otherwise all come within a few writes: each may
// take a millisecond in a virtual machine, and a signal would wait for all of them.
template <typename KeepGoing>
bool faultIn(void* data, std::size_t bytes, const KeepGoing& keepGoing) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPagesPerAsk = 512;
  auto* bytesOf = static_cast<volatile unsigned char*>(data);
  for (std::size_t at = 0, page = 0; at < bytes; at += kPage, ++page) {
    if (page % kPagesPerAsk == 0 && !keepGoing()) return false;
    bytesOf[at] = 0;
  }
  return true;
}

template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}  // implicit: containers rebind allocators
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateLarge(n * sizeof(T)));
  }
  void deallocate(T* data, std::size_t n) noexcept { freeLarge(data, n * sizeof(T)); }
  // An element made without a value is default-initialised: left as it is for plain types. These
  // arrays are written before they are read, and zeroing one first would fault in all its pages
  // in one stretch, which no signal can end.
  template <typename U>
  void construct(U* element) {
    ::new (static_cast<void*>(element)) U;
  }
  template <typename U, typename... Args>
  void construct(U* element, Args&&... args) {
    ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const LargeAllocator<U>&) const {
    return false;
  }
};

// A vector whose storage comes from allocateLarge; resize() leaves new plain elements unset.
template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace vorn
