#include "team.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "memory.h"

namespace vorn {

namespace {

// The threads of this process as the kernel counts them (field 20 of /proc/self/stat), 0 when
// that cannot be read. Plain system calls only: it runs in a fork handler.
long threadCount() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t size = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (size <= 0) return 0;
  text[size] = '\0';
  // The command name (field 2) may hold spaces and parentheses: count from its closing one.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  int field = 2;
  for (; *at != '\0'; ++at) {
    if (*at == ' ' && ++field == 20) return std::strtol(at + 1, nullptr, 10);
  }
  return 0;
}

// libgomp's thread pool does not survive fork(): a child whose parent had a pool (made by vorn
// or by any other library) hangs in its first parallel region. A pool means threads, so a child
// forked from a process with more than one thread runs its regions on one thread, as do its
// own children; one forked from a single-threaded process keeps its team. The timer that gives
// kept memory back (memory.h) is no pool.
std::atomic<long> threadsAtFork{1};
std::atomic<bool> forkedFromThreads{false};
const int forkHandlersRegistered = pthread_atfork(
    [] { threadsAtFork.store(threadCount() - (keptMemoryTimerRunning() ? 1 : 0)); }, nullptr,
    [] {
      if (threadsAtFork.load() != 1) {
        forkedFromThreads.store(true);
      }
    });

// The stack size libgomp gives its threads: OMP_STACKSIZE (or GOMP_STACKSIZE), a number of
// kilobytes or one with a B, K, M or G suffix; 0 (the default of new threads) when unset.
std::size_t ompStackSize() {
  const char* text = std::getenv("OMP_STACKSIZE");
  if (text == nullptr) text = std::getenv("GOMP_STACKSIZE");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  switch (std::toupper(static_cast<unsigned char>(*end))) {
    case 'B': return value;
    case 'M': return value << 20;
    case 'G': return value << 30;
    default: return value << 10;
  }
}

// How many threads, up to `wanted`, this process can have at once right now: they are created
// with libgomp's stack size and all kept waiting until the last is made, then released.
std::size_t creatableThreads(std::size_t wanted) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  } gate;
  const auto wait = [](void* argument) -> void* {
    Gate& g = *static_cast<Gate*>(argument);
    std::unique_lock<std::mutex> lock(g.mutex);
    g.opened.wait(lock, [&] { return g.open; });
    return nullptr;
  };
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  if (const std::size_t stack = ompStackSize()) pthread_attr_setstacksize(&attributes, stack);
  std::vector<pthread_t> made;
  made.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, wait, &gate) != 0) break;
    made.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (const pthread_t thread : made) pthread_join(thread, nullptr);
  return made.size();
}

}  // namespace

Block staticBlock(std::size_t n, std::size_t threads, std::size_t thread) {
  const std::size_t q = n / threads;
  const std::size_t r = n % threads;
  if (thread < r) return {thread * (q + 1), thread * (q + 1) + q + 1};
  return {thread * q + r, thread * q + r + q};
}

std::size_t teamSize(std::size_t n) {
  if (forkedFromThreads.load()) return 1;
  const std::size_t parts =
      std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, omp_get_max_threads())));
  // libgomp keeps a pool of threads per thread that starts regions: a team no larger than one
  // this thread has started before needs no new thread.
  thread_local std::size_t largestStarted = 1;
  if (parts <= largestStarted) return parts;
  const std::size_t team = creatableThreads(parts - 1) + 1;
  largestStarted = std::max(largestStarted, team);
  return team;
}

void TeamFinish::arrive() noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  arrived_.notify_one();
}

void TeamFinish::await(std::size_t others, const Poll& poll) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!arrived_.wait_for(lock, std::chrono::milliseconds(1), [&] { return count_ == others; })) {
    lock.unlock();
    poll.everyStep();
    lock.lock();
  }
}

}  // namespace vorn
