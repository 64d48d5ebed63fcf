// The runner of parallel parts that the bank and the matcher share: every part runs once, a
// failure waits for the other threads and comes back in part order, and a call abandoned on the
// calling thread stops the parts on the others.
#include "team.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"

namespace {

using namespace vorn;

// Every test runs on the OpenMP team and on threads of the run's own.
class RunOnTeamTest : public testing::TestWithParam<Threads> {};

TEST_P(RunOnTeamTest, EveryPartRunsOnceInBlocksOfAscendingParts) {
  const Threads source = GetParam();
  for (const std::size_t threads : {1, 2, 3}) {
    for (const std::size_t parts : {0, 1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << parts << " parts");
      std::mutex mutex;
      std::map<std::thread::id, std::vector<std::size_t>> ran;  // per thread, in its order
      runOnTeam(parts, threads, source, nullptr, [&](std::size_t part, const Poll& poll) {
        EXPECT_TRUE(poll());
        const std::lock_guard<std::mutex> lock(mutex);
        ran[std::this_thread::get_id()].push_back(part);
      });
      EXPECT_LE(ran.size(), threads);
      std::vector<std::size_t> all;
      for (const auto& [thread, block] : ran) {
        for (std::size_t i = 1; i < block.size(); ++i) EXPECT_EQ(block[i], block[i - 1] + 1);
        all.insert(all.end(), block.begin(), block.end());
      }
      std::sort(all.begin(), all.end());
      std::vector<std::size_t> every(parts);
      std::iota(every.begin(), every.end(), 0);
      EXPECT_EQ(all, every);
      if (parts > 0) {
        EXPECT_EQ(ran[std::this_thread::get_id()].front(), 0u);  // the calling thread's
      }
    }
  }
}

TEST_P(RunOnTeamTest, TheFirstFailureInPartOrderComesBackOnceEveryPartHasRun) {
  const Threads source = GetParam();
  // Two threads, parts [0, 1] and [2, 3]: parts 1 and 3 fail, each after the other thread's
  // parts before it have run.
  std::vector<std::atomic<int>> runs(4);
  const auto work = [&](std::size_t part, const Poll&) {
    ++runs[part];
    if (part % 2 == 1) throw std::runtime_error("part " + std::to_string(part));
  };
  try {
    runOnTeam(4, 2, source, nullptr, work);
    FAIL() << "no failure came back";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "part 1");
  }
  for (std::size_t part = 0; part < 4; ++part) EXPECT_EQ(runs[part].load(), 1) << part;
}

// A part on the other thread works until its poll says stop (or gives up after 10 s, which the
// test then reports).
bool workUntilStopped(const Poll& poll) {
  for (int step = 0; step < 10000; ++step) {
    if (!poll()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_P(RunOnTeamTest, AFailureOnTheCallingThreadStopsTheOtherParts) {
  const Threads source = GetParam();
  struct Failed {};
  std::atomic<bool> stopped{false};
  Interrupt interrupt;  // no check: only the failure abandons the call
  EXPECT_THROW(runOnTeam(2, 2, source, &interrupt,
                         [&](std::size_t part, const Poll& poll) {
                           if (part == 0) throw Failed();
                           stopped = workUntilStopped(poll);
                         }),
               Failed);
  EXPECT_TRUE(stopped.load());
}

TEST_P(RunOnTeamTest, TheCallersInterruptComesBackAndStopsTheOtherParts) {
  const Threads source = GetParam();
  struct Abandoned {};
  std::atomic<bool> stopped{false};
  Interrupt interrupt([] { throw Abandoned(); });
  // The calling thread's own part ends at once: the check runs while it waits for the other.
  EXPECT_THROW(runOnTeam(2, 2, source, &interrupt,
                         [&](std::size_t part, const Poll& poll) {
                           if (part == 1) stopped = workUntilStopped(poll);
                         }),
               Abandoned);
  EXPECT_TRUE(interrupt.stopRequested());
  EXPECT_TRUE(stopped.load());
}

INSTANTIATE_TEST_SUITE_P(BothSources, RunOnTeamTest, testing::Values(Threads::Team, Threads::Own),
                         [](const testing::TestParamInfo<Threads>& info) {
                           return info.param == Threads::Team ? "Team" : "Own";
                         });

}  // namespace
