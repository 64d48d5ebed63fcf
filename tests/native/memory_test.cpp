#include "memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

// Arrays below, at and past the size from which they are mapped: each keeps what was written
// through growth (which moves it from one kind of storage to the other) and shrinking.
TEST(LargeVectorTest, KeepsItsValuesAcrossTheMappingThreshold) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t bytes : {std::size_t{8}, kMiB, 2 * kMiB, 2 * kMiB + 8, 5 * kMiB + 24}) {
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

}  // namespace
