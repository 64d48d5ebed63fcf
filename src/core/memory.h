// Memory: how much this process can still get, so that a result too large for it is refused
// before it is allocated instead of failing midway (or summoning the OOM killer); where the
// matcher's large scratch arrays come from; and how much of their memory is kept for the next
// call, and for how long.
#pragma once

#include <chrono>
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

// availableMemory(), once the memory kept for later calls (below) has been given back when less
// than `wanted` bytes are available with it still kept. Throws nothing.
std::uint64_t availableMemoryFor(std::uint64_t wanted);

// Memory for arrays of megabytes (the matcher's scratch arrays and results): mapped in whole
// 2 MiB pages the kernel is asked to back with huge pages. Filling a fresh array then costs a
// page fault per 2 MiB instead of one per 4 KiB (four times less time on a fresh 16 MiB here).
// Arrays below 1 MiB come from the usual heap, as does every array in a build with
// AddressSanitizer, which would not see into mapped memory (kLargeArraysMapped).
//
// A freed array's mapping is kept for the next array of the same size (the same call on the next
// batch), which then writes over pages already there: no page faults, no clearing by the kernel.
// What is kept is bounded by a cap (kDefaultMemoryCap unless set), its pages are marked free so
// the kernel may take them back whenever it runs short, and a mapping that no array has reused
// for kKeptFor is unmapped by a timer thread that exists only while something is kept. A forked
// child unmaps what it inherited.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLargeArraysMapped = false;
#else
inline constexpr bool kLargeArraysMapped = true;
#endif
inline constexpr std::size_t kDefaultMemoryCap = std::size_t{256} << 20;
inline constexpr std::chrono::milliseconds kKeptFor{1000};

// Throws std::bad_alloc (once the kept memory has been given back and the mapping tried again).
void* allocateLarge(std::size_t bytes);
void freeLarge(void* data, std::size_t bytes) noexcept;

// The address space allocateLarge(bytes) may take: whole mapped pages and, while it maps them, a
// page to align them; `bytes` for an array from the heap; kNoSize when that does not fit.
inline constexpr std::uint64_t kNoSize = static_cast<std::uint64_t>(-1);
std::uint64_t largeFootprint(std::uint64_t bytes);

// The bytes kept now.
std::size_t keptMemory();
// Whether the timer thread is running: true only while it exists, for a fork handler that counts
// the process's threads and leaves it out. Throws nothing.
bool keptMemoryTimerRunning();
// Unmaps everything kept now; returns the bytes given back. Throws nothing.
std::size_t releaseKeptMemory();
// The most bytes kept from now on (0: none), the oldest kept mappings past it unmapped at once;
// returns the cap it replaces. Throws nothing.
std::size_t setMemoryCap(std::size_t bytes);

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
