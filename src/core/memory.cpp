#include "memory.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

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

std::uint64_t availableMemoryFor(std::uint64_t wanted) {
  const std::uint64_t available = availableMemory();
  if (available >= wanted || releaseKeptMemory() == 0) return available;
  return availableMemory();
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// From half a huge page: a list of a quarter of a million entries takes just under 2 MiB, and
// below this the heap's own mappings come and go with every call in a process whose heap other
// libraries share (a fault per 4 KiB each time).
constexpr std::size_t kMappedFrom = kHugePage / 2;

bool mapped(std::size_t bytes) { return kLargeArraysMapped && bytes >= kMappedFrom; }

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

// Set by the timer thread itself, first thing and last: it exists whenever this is true.
std::atomic<bool> timerAlive{false};

struct Mapping {
  void* data = nullptr;
  std::size_t size = 0;
  std::chrono::steady_clock::time_point freed{};
};

// Mappings taken out of the cache under its lock, to be unmapped once it is released.
struct Unmapped {
  static constexpr std::size_t kSlots = 64;  // the most mappings kept at once
  std::array<Mapping, kSlots> mappings{};
  std::size_t count = 0;
  std::size_t bytes = 0;

  void unmapAll() const {
    for (std::size_t i = 0; i < count; ++i) munmap(mappings[i].data, mappings[i].size);
  }
};

// Mappings freed by earlier calls, kept for the next allocation of the same size: a fresh
// mapping costs a page fault per page, and its huge pages may first have to be assembled by the
// kernel, which on a virtual machine can take longer than the call that fills them. Their pages
// are marked free (MADV_FREE: the arrays are written before they are read), so the kernel may
// take them back under memory pressure, but until it does they count in the process's resident
// size: so at most cap bytes are kept, each mapping for kKeptFor at most. A timer thread, started
// when something is kept and gone once nothing is, unmaps each mapping as it comes due; it holds
// no interpreter lock and takes no signal. The lock is never held across a system call. Around a
// fork the forking thread holds it, so a child never inherits it taken; the child forgets the
// timer, which it has not got, and unmaps what it inherited (writing over pages it shares with
// its parent would copy them).
class MappingCache {
 public:
  // A kept mapping of `size` bytes, or nullptr.
  void* take(std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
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
    Unmapped displaced;
    bool kept = false;
    bool startTimer = false;
    if (size <= cap_.load(std::memory_order_relaxed)) {
#ifdef MADV_FREE
      madvise(data, size, MADV_FREE);
#endif
      const std::lock_guard<std::mutex> lock(mutex_);
      const std::size_t cap = cap_.load(std::memory_order_relaxed);
      if (size <= cap) {
        dropOldestWhile(displaced, [&](const Mapping&) {
          return count_ == Unmapped::kSlots || bytes_ + size > cap;
        });
        idle_[count_++] = {data, size, std::chrono::steady_clock::now()};
        bytes_ += size;
        kept = true;
        startTimer = !timerRunning_;
        timerRunning_ = true;
      }
    }
    if (!kept) munmap(data, size);
    displaced.unmapAll();
    if (startTimer && !startTimerThread()) {
      // Nothing stays kept without the timer that gives it back.
      Unmapped all;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        timerRunning_ = false;
        dropAll(all);
      }
      all.unmapAll();
    }
  }

  // Keeps at most `cap` bytes from now on, unmapping the oldest mappings past it; returns the cap
  // it replaces.
  std::size_t setCap(std::size_t cap) {
    Unmapped dropped;
    std::size_t previous = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      previous = cap_.exchange(cap);
      dropOldestWhile(dropped, [&](const Mapping&) { return bytes_ > cap; });
    }
    dropped.unmapAll();
    return previous;
  }

  // Unmaps every kept mapping; returns the bytes unmapped.
  std::size_t release() {
    Unmapped dropped;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      dropAll(dropped);
    }
    dropped.unmapAll();
    return dropped.bytes;
  }

  std::size_t kept() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  // The timer thread: sleeps until the oldest mapping comes due, unmaps every one due, and so on
  // until nothing is kept.
  void expire() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (count_ > 0) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = idle_[0].freed + kKeptFor;
      if (due > now) {
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
        continue;
      }
      Unmapped expired;
      dropOldestWhile(expired,
                      [&](const Mapping& oldest) { return oldest.freed + kKeptFor <= now; });
      lock.unlock();
      expired.unmapAll();
      lock.lock();
    }
    timerRunning_ = false;
  }

  void beforeFork() { mutex_.lock(); }
  void afterForkInParent() { mutex_.unlock(); }
  void afterForkInChild() {
    Unmapped inherited;
    dropAll(inherited);
    timerRunning_ = false;
    timerAlive.store(false);
    mutex_.unlock();
    inherited.unmapAll();
  }

 private:
  // Moves the oldest mappings into `out` for as long as drop(oldest) says so. Under the lock.
  template <typename Drop>
  void dropOldestWhile(Unmapped& out, const Drop& drop) {
    std::size_t oldest = 0;
    while (oldest < count_ && drop(idle_[oldest])) {
      bytes_ -= idle_[oldest].size;
      out.bytes += idle_[oldest].size;
      out.mappings[out.count++] = idle_[oldest++];
    }
    std::copy(idle_.begin() + oldest, idle_.begin() + count_, idle_.begin());
    count_ -= oldest;
  }

  void dropAll(Unmapped& out) {
    dropOldestWhile(out, [](const Mapping&) { return true; });
  }

  static bool startTimerThread();

  std::mutex mutex_;
  std::array<Mapping, Unmapped::kSlots> idle_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> cap_{kDefaultMemoryCap};
  bool timerRunning_ = false;
};

MappingCache& mappingCache() {
  // Never destroyed: frees may come at exit, and the timer may outlive every other object.
  static MappingCache* const cache = [] {
    auto* made = new MappingCache();
    pthread_atfork([] { mappingCache().beforeFork(); }, [] { mappingCache().afterForkInParent(); },
                   [] { mappingCache().afterForkInChild(); });
    return made;
  }();
  return *cache;
}

// A detached thread running expire(), with a small stack and every signal blocked (a signal
// meant for the process, such as Ctrl-C, goes to a thread that acts on it). False when no
// thread can be started.
bool MappingCache::startTimerThread() {
  constexpr std::size_t kStack = std::size_t{64} << 10;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, kStack);
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);  // the thread starts with this mask
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void*) -> void* {
        timerAlive.store(true);
        mappingCache().expire();
        timerAlive.store(false);
        return nullptr;
      },
      nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  return failed == 0;
}

// Maps `size` bytes starting on a 2 MiB boundary, or returns nullptr.
void* mapAligned(std::size_t size) {
  // Mapped with a page to spare, then trimmed.
  void* area =
      mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (begin + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
  if (aligned > begin) munmap(area, aligned - begin);
  const std::uintptr_t tail = begin + size + kHugePage - (aligned + size);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* data = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(data, size, MADV_HUGEPAGE);  // a hint: without it, the usual pages
#endif
  return data;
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
  void* data = mapAligned(size);
  // What is kept may be what is missing (an address-space limit counts it).
  if (data == nullptr && releaseKeptMemory() > 0) data = mapAligned(size);
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void freeLarge(void* data, std::size_t bytes) noexcept {
  if (!mapped(bytes)) return std::free(data);
  mappingCache().give(data, mappingSize(bytes));
}

std::uint64_t largeFootprint(std::uint64_t bytes) {
  if (bytes > static_cast<std::size_t>(-1)) return kNoSize;
  if (!mapped(static_cast<std::size_t>(bytes))) return bytes;
  const std::size_t size = mappingSize(static_cast<std::size_t>(bytes));
  return size == 0 ? kNoSize : size + kHugePage;
}

std::size_t keptMemory() { return mappingCache().kept(); }

bool keptMemoryTimerRunning() { return timerAlive.load(); }

std::size_t releaseKeptMemory() { return mappingCache().release(); }

std::size_t setMemoryCap(std::size_t bytes) { return mappingCache().setCap(bytes); }

}  // namespace vorn
