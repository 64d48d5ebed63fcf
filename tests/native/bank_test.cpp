// The digest bank: its size check and the static partition of its parallel batch.
#include "bank.h"

#include <gtest/gtest.h>

#include "expect_check.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vorn;

TEST(NTDigestTest, RefusesABankBeyondTheMemory) {
  // The largest of every size: the need in GiB is still a finite number in the message.
  testing::internal::CaptureStderr();
  try {
    NTDigest bank(4294967295u, 4294967295u, 4294967295u);
    ADD_FAILURE() << "the bank was built";
  } catch (const CheckError& error) {
    EXPECT_NE(std::string(error.what()).find("a bank of 4294967295 digests needs"),
              std::string::npos)
        << error.what();
  }
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.rfind("Assertion failed: bytesNeeded <= bytesAvailable\nError message: ", 0), 0u)
      << report;
}

TEST(StaticBlockTest, WorkedPartitions) {
  const std::vector<std::pair<std::size_t, std::size_t>> tenOverFour = {
      {0, 3}, {3, 6}, {6, 8}, {8, 10}};
  const std::vector<std::pair<std::size_t, std::size_t>> threeOverFour = {
      {0, 1}, {1, 2}, {2, 3}, {3, 3}};
  for (std::size_t t = 0; t < 4; ++t) {
    const Block ten = staticBlock(10, 4, t);
    EXPECT_EQ(std::make_pair(ten.begin, ten.end), tenOverFour[t]) << "thread " << t;
    const Block three = staticBlock(3, 4, t);
    EXPECT_EQ(std::make_pair(three.begin, three.end), threeOverFour[t]) << "thread " << t;
  }
}

TEST(StaticBlockTest, BlocksAreConsecutiveAndBalanced) {
  for (std::size_t n = 0; n <= 60; ++n) {
    for (std::size_t threads = 1; threads <= 9; ++threads) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", threads " << threads);
      std::size_t expectedBegin = 0;
      std::vector<std::size_t> sizes;
      for (std::size_t t = 0; t < threads; ++t) {
        const Block block = staticBlock(n, threads, t);
        ASSERT_EQ(block.begin, expectedBegin) << "thread " << t;
        ASSERT_LE(block.begin, block.end) << "thread " << t;
        sizes.push_back(block.end - block.begin);
        expectedBegin = block.end;
      }
      EXPECT_EQ(expectedBegin, n) << "the blocks do not cover every iteration";
      // The longer blocks come first, and they are longer by one at most.
      EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
      EXPECT_LE(sizes.front() - sizes.back(), 1u);
    }
  }
}

}  // namespace
