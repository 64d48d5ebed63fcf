// How much memory this process can still get, so that a result too large for it is refused
// before it is allocated instead of failing midway (or summoning the OOM killer).
#pragma once

#include <cstdint>
#include <stdexcept>

namespace vorn {

// A result that cannot fit in the memory the process can still get. Not a std::bad_alloc: the
// binding layer raises MemoryError with this message, which pybind11 drops for bad_alloc.
class OutOfMemory : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes this process can still allocate: the smallest of the memory the kernel reports as
// available, the address-space limit less the current address-space size, and each enclosing
// cgroup's memory limit less its usage (cgroup v2 or v1). Throws nothing.
std::uint64_t availableMemory();

}  // namespace vorn
