#include "memory.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "team.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether `holds()` becomes true within `seconds`, looking every 10 ms.
template <typename Holds>
bool becomes(const Holds& holds, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The threads of this process, from /proc/self/status.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int threads = 0;
      status >> threads;
      return threads;
    }
  }
  return 0;
}

// Runs `child` in a forked child, which exits with what it returns (and is killed after ten
// seconds, should it hang); the child's exit status, or -1 when it did not exit.
template <typename Child>
int inForkedChild(const Child& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    _exit(child());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Arrays below, at and past the size from which they are mapped: each keeps what was written
// through growth (which moves it from one kind of storage to the other) and shrinking.
TEST(LargeVectorTest, KeepsItsValuesAcrossTheMappingThreshold) {
  for (const std::size_t bytes :
       {std::size_t{8}, kMiB - 8, kMiB, 2 * kMiB, 2 * kMiB + 8, 5 * kMiB + 24}) {
    const std::size_t count = bytes / sizeof(std::uint64_t);
    vorn::LargeVector<std::uint64_t> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = i * 0x9E3779B97F4A7C15u;
    values.resize(count + kMiB / sizeof(std::uint64_t), 7);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 0x9E3779B97F4A7C15u);
    EXPECT_EQ(values.back(), 7u);
    values.resize(count / 2);
    values.shrink_to_fit();
    for (std::size_t i = 0; i < count / 2; ++i) ASSERT_EQ(values[i], i * 0x9E3779B97F4A7C15u);
  }
}

// Freed arrays are kept for reuse: arrays of nearly equal sizes come and go on two threads, and
// every live one keeps its own values (no two share memory, none is handed out twice).
TEST(LargeVectorTest, ReusedMemoryIsNeverShared) {
  const auto churn = [&](unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<std::unique_ptr<vorn::LargeVector<std::uint64_t>>> live(6);
    for (int round = 0; round < 60; ++round) {
      auto& slot = live[random() % live.size()];
      if (slot) {
        const std::uint64_t mark = slot->front();
        for (std::size_t i = 0; i < slot->size(); i += 4096) ASSERT_EQ((*slot)[i], mark + i);
      }
      const std::size_t bytes = (2 + random() % 9) * kMiB + 8 * (random() % 1024);
      slot = std::make_unique<vorn::LargeVector<std::uint64_t>>(bytes / 8);
      const std::uint64_t mark = random() << 20;
      for (std::size_t i = 0; i < slot->size(); ++i) (*slot)[i] = mark + i;
    }
  };
  std::thread other(churn, 1u);
  churn(2u);
  other.join();
}

// Large arrays from the heap (builds with AddressSanitizer) keep nothing: the tests below are of
// mapped memory.
class KeptMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vorn::kLargeArraysMapped) GTEST_SKIP() << "large arrays come from the heap here";
    vorn::releaseKeptMemory();
  }
  void TearDown() override { vorn::setMemoryCap(vorn::kDefaultMemoryCap); }
};

using Array = vorn::LargeVector<std::uint64_t>;

std::unique_ptr<Array> arrayOf(std::size_t bytes) { return std::make_unique<Array>(bytes / 8); }

// A freed array's memory serves the next array of its size at once, and goes back to the system
// once no array has reused it for a while; the timer that gives it back then ends.
TEST_F(KeptMemoryTest, IsReusedThenGivenBackOnceIdle) {
  auto array = arrayOf(16 * kMiB);
  const std::uint64_t* memory = array->data();
  array.reset();
  EXPECT_EQ(vorn::keptMemory(), 16 * kMiB);
  array = arrayOf(16 * kMiB);
  EXPECT_EQ(array->data(), memory);
  EXPECT_EQ(vorn::keptMemory(), 0u);
  array.reset();
  EXPECT_EQ(vorn::keptMemory(), 16 * kMiB);
  EXPECT_TRUE(becomes([] { return vorn::keptMemoryTimerRunning(); }, 5));
  EXPECT_TRUE(becomes([] { return vorn::keptMemory() == 0; }, 5));
  EXPECT_TRUE(becomes([] { return !vorn::keptMemoryTimerRunning(); }, 5));
}

TEST_F(KeptMemoryTest, ReleaseGivesBackEverythingAndSaysHowMuch) {
  for (const std::size_t mebibytes : {4, 6, 16}) arrayOf(mebibytes * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 26 * kMiB);
  EXPECT_EQ(vorn::releaseKeptMemory(), 26 * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 0u);
  EXPECT_EQ(vorn::releaseKeptMemory(), 0u);
}

// The cap bounds what is kept: an array larger than it is unmapped when freed, the oldest kept
// ones go to make room for a newer one, and a lower cap unmaps what is past it at once.
TEST_F(KeptMemoryTest, CapBoundsWhatIsKept) {
  EXPECT_EQ(vorn::setMemoryCap(12 * kMiB), vorn::kDefaultMemoryCap);
  arrayOf(16 * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 0u);
  auto firstFreed = arrayOf(8 * kMiB);
  auto secondFreed = arrayOf(6 * kMiB);
  auto lastFreed = arrayOf(4 * kMiB);
  firstFreed.reset();
  secondFreed.reset();  // 14 MiB would be past the cap: the first freed goes
  lastFreed.reset();
  EXPECT_EQ(vorn::keptMemory(), 10 * kMiB);
  EXPECT_EQ(vorn::setMemoryCap(5 * kMiB), 12 * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 4 * kMiB);  // the last freed
  EXPECT_EQ(vorn::setMemoryCap(0), 5 * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 0u);
  arrayOf(4 * kMiB);
  EXPECT_EQ(vorn::keptMemory(), 0u);
}

// What is kept goes back first when the process can still get too little for a request.
TEST_F(KeptMemoryTest, GoesBackWhenTheProcessRunsShort) {
  arrayOf(16 * kMiB);
  vorn::availableMemoryFor(1);
  EXPECT_EQ(vorn::keptMemory(), 16 * kMiB);
  vorn::availableMemoryFor(static_cast<std::uint64_t>(-1));
  EXPECT_EQ(vorn::keptMemory(), 0u);
}

// A forked child inherits nothing kept and no timer (it has none), keeps its own memory and
// gives it back by itself; the parent keeps what it had.
TEST_F(KeptMemoryTest, ForkedChildStartsAfreshAndGivesBackByItself) {
  arrayOf(16 * kMiB);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a child that hangs fails
    if (vorn::keptMemory() != 0 || vorn::keptMemoryTimerRunning()) _exit(1);
    arrayOf(8 * kMiB);
    if (vorn::keptMemory() != 8 * kMiB) _exit(2);
    _exit(becomes([] { return vorn::keptMemory() == 0; }, 5) ? 0 : 3);
  }
  EXPECT_EQ(vorn::keptMemory(), 16 * kMiB);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Forks while other threads take and give kept memory: no child inherits the cache's lock taken,
// and every child can use it.
TEST_F(KeptMemoryTest, ForksWhileOtherThreadsAllocate) {
  std::atomic<bool> stop{false};
  const auto churn = [&](std::size_t mebibytes) {
    while (!stop.load()) arrayOf(mebibytes * kMiB);
  };
  std::thread first(churn, 4);
  std::thread second(churn, 6);
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);
      arrayOf(4 * kMiB);
      _exit(vorn::keptMemory() == 4 * kMiB ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  stop.store(true);
  first.join();
  second.join();
}

// The timer is no OpenMP pool: a child forked while it is the process's only other thread keeps
// its team, one forked beside another thread runs on one thread.
TEST_F(KeptMemoryTest, TimerLeavesAForkedChildItsTeam) {
  arrayOf(16 * kMiB);
  ASSERT_TRUE(becomes([] { return vorn::keptMemoryTimerRunning(); }, 5));
  if (threadCount() != 2) GTEST_SKIP() << "needs a process of its own (as ctest runs it)";
  const auto childTeam = [] {
    const pid_t pid = fork();
    if (pid == 0) _exit(static_cast<int>(vorn::teamSize(2)));
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(childTeam(), std::min(2, omp_get_max_threads()));
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(childTeam(), 1);
  stop.store(true);
  other.join();
}

}  // namespace
