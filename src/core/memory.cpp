#include "memory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>

namespace vorn {

namespace {

constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();

// The first number in `path`, or nothing when the file is missing or says "max".
bool readNumber(const std::string& path, std::uint64_t& value) {
  std::ifstream file(path);
  return static_cast<bool>(file >> value);
}

std::uint64_t memAvailable() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return kUnknown;
}

std::uint64_t addressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnknown;
  std::uint64_t pages = 0;
  if (!readNumber("/proc/self/statm", pages)) return kUnknown;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

// Limit less usage of the cgroup at `directory` and of each of its ancestors up to `root`.
std::uint64_t cgroupLeft(const std::string& root, std::string directory, const char* limitFile,
                         const char* usageFile) {
  std::uint64_t left = kUnknown;
  while (true) {
    std::uint64_t limit = 0;
    std::uint64_t usage = 0;
    if (readNumber(root + directory + "/" + limitFile, limit) &&
        readNumber(root + directory + "/" + usageFile, usage)) {
      left = std::min(left, limit > usage ? limit - usage : 0);
    }
    if (directory.empty() || directory == "/") return left;
    directory.erase(directory.rfind('/'));
  }
}

std::uint64_t cgroupsLeft() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::uint64_t left = kUnknown;
  std::string line;
  while (std::getline(cgroups, line)) {
    // "hierarchy:controllers:path"; v2 has the empty controller list.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        left = std::min(left, cgroupLeft(root, path, "memory.max", "memory.current"));
      }
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      left = std::min(left, cgroupLeft("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes",
                                       "memory.usage_in_bytes"));
    }
  }
  return left;
}

}  // namespace

std::uint64_t availableMemory() {
  return std::min({memAvailable(), addressSpaceLeft(), cgroupsLeft()});
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__) || !defined(MADV_HUGEPAGE)
constexpr bool kMapLarge = false;
#else
constexpr bool kMapLarge = true;
#endif

// From half a huge page: a list of a quarter of a million entries takes just under 2 MiB, and
// below this the heap's own mappings come and go with every call in a process whose heap other
// libraries share (a fault per 4 KiB each time).
constexpr std::size_t kMappedFrom = kHugePage / 2;

bool mapped(std::size_t bytes) { return kMapLarge && bytes >= kMappedFrom; }

// The size of the mapping for `bytes`: whole 2 MiB pages, rounded up to one of four sizes per
// doubling, so that arrays of nearly the same size (the same call on the next batch) share a
// size and reuse each other's mappings (pages past `bytes` cost nothing until touched). 0 when
// the size does not fit.
std::size_t mappingSize(std::size_t bytes) {
  const std::size_t pages = bytes / kHugePage + (bytes % kHugePage != 0);
  std::size_t step = 1;
  while (pages / step >= 8) step *= 2;
  const std::size_t rounded = (pages + step - 1) / step * step;
  return rounded > (static_cast<std::size_t>(-1) - kHugePage) / kHugePage ? 0 : rounded * kHugePage;
}

// Mappings freed by earlier calls, kept for the next allocation of the same size: a fresh
// mapping costs a page fault per page, and its huge pages may first have to be assembled by the
// kernel, which on a virtual machine can take longer than the call that fills them. At most
// kAlways in all, or up to kAtMost while that is within a quarter of the memory the process can
// still get (a dense batch's result takes gigabytes at 10M events); the oldest unmapped first. The
// kernel may take their pages back under memory pressure (MADV_FREE: the arrays are written
// before they are read). Never waits for its lock: a thread that finds it taken (or a forked
// child that inherited it taken) maps and unmaps as usual.
class MappingCache {
 public:
  static constexpr std::size_t kAlways = std::size_t{256} << 20;
  static constexpr std::size_t kAtMost = std::size_t{4} << 30;

  // A kept mapping of `size` bytes, or nullptr.
  void* take(std::size_t size) {
    const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return nullptr;
    for (std::size_t i = count_; i-- > 0;) {  // the most recent first: its pages are likeliest kept
      if (idle_[i].size != size) continue;
      void* data = idle_[i].data;
      std::copy(idle_.begin() + i + 1, idle_.begin() + count_, idle_.begin() + i);
      --count_;
      bytes_ -= size;
      return data;
    }
    return nullptr;
  }

  // Keeps the mapping, or unmaps it when it cannot be kept; unmaps the oldest ones it displaces.
  void give(void* data, std::size_t size) {
    std::array<Mapping, kSlots> displaced{};
    std::size_t dropped = 0;
    bool kept = false;
    if (size <= kAtMost) {
#ifdef MADV_FREE
      madvise(data, size, MADV_FREE);
#endif
      const std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
      const std::size_t bound = lock.owns_lock() ? boundWith(size) : 0;
      if (size <= bound) {
        std::size_t oldest = 0;
        while (count_ - oldest == kSlots || bytes_ + size > bound) {
          bytes_ -= idle_[oldest].size;
          displaced[dropped++] = idle_[oldest++];
        }
        std::copy(idle_.begin() + oldest, idle_.begin() + count_, idle_.begin());
        count_ -= oldest;
        idle_[count_++] = {data, size};
        bytes_ += size;
        kept = true;
      }
    }
    if (!kept) munmap(data, size);
    for (std::size_t i = 0; i < dropped; ++i) munmap(displaced[i].data, displaced[i].size);
  }

 private:
  static constexpr std::size_t kSlots = 64;

  // The most bytes to keep once `size` more come in; under the lock.
  std::size_t boundWith(std::size_t size) {
    if (bytes_ + size <= kAlways) return kAlways;
    // Reading the memory left costs tens of microseconds, and a call frees dozens of arrays:
    // read at most once a second.
    const auto now = std::chrono::steady_clock::now();
    if (boundRead_ == std::chrono::steady_clock::time_point{} ||
        now - boundRead_ > std::chrono::seconds(1)) {
      bound_ = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(availableMemory() / 4, kAlways, kAtMost));
      boundRead_ = now;
    }
    return bound_;
  }

  struct Mapping {
    void* data = nullptr;
    std::size_t size = 0;
  };
  std::mutex mutex_;
  std::array<Mapping, kSlots> idle_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t bound_ = kAlways;
  std::chrono::steady_clock::time_point boundRead_{};
};

MappingCache& mappingCache() {
  static MappingCache* cache = new MappingCache();  // never destroyed: frees may come at exit
  return *cache;
}

}  // namespace

void* allocateLarge(std::size_t bytes) {
  if (!mapped(bytes)) {
    void* data = std::malloc(std::max<std::size_t>(bytes, 1));
    if (data == nullptr) throw std::bad_alloc();
    return data;
  }
  const std::size_t size = mappingSize(bytes);
  if (size == 0) throw std::bad_alloc();
  if (void* kept = mappingCache().take(size)) return kept;
  // Mapped with a page to spare, then trimmed to a start on a 2 MiB boundary.
  void* area =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > begin) munmap(area, aligned - begin);
  const std::uintptr_t tail = begin + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* data = reinterpret_cast<void*>(aligned);
  madvise(data, size, MADV_HUGEPAGE);  // a hint: without it, the usual pages
  return data;
}

void freeLarge(void* data, std::size_t bytes) noexcept {
  if (!mapped(bytes)) return std::free(data);
  mappingCache().give(data, mappingSize(bytes));
}

}  // namespace vorn
