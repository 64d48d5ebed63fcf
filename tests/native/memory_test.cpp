#include "memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// Arrays below, at and past the size from which they are mapped: each keeps what was written
// through growth (which moves it from one kind of storage to the other) and shrinking.
TEST(LargeVectorTest, KeepsItsValuesAcrossTheMappingThreshold) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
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
  constexpr std::size_t kMiB = std::size_t{1} << 20;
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

}  // namespace
