// Lists sorted by row, stably, each entry with its place in the list as given: packed into one
// integer when rows and places fit in 64 bits together, by comparisons otherwise.
#include "row_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vorn;

void expectStablySorted(const std::vector<std::uint64_t>& list) {
  std::vector<std::size_t> places(list.size());
  std::iota(places.begin(), places.end(), std::size_t{0});
  std::stable_sort(places.begin(), places.end(),
                   [&](std::size_t a, std::size_t b) { return list[a] < list[b]; });
  const SortedRows sorted = sortRows({list.data(), list.size()}, nullptr);
  ASSERT_EQ(sorted.rows.size(), list.size());
  ASSERT_EQ(sorted.positions.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(sorted.positions[i], places[i]) << i;
    EXPECT_EQ(sorted.rows[i], list[places[i]]) << i;
  }
}

TEST(RowSortTest, SortsByRowKeepingTheOrderOfEqualRows) {
  std::mt19937_64 random(9);
  for (const std::size_t size : {0, 1, 2, 3, 1000, 70000}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::vector<std::uint64_t> list(size);
    for (std::uint64_t& row : list) row = random() % (size / 2 + 1);  // many repeats
    expectStablySorted(list);
  }
}

TEST(RowSortTest, RowsTooLargeToPackWithTheirPlacesAreSortedAlike) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  // Four places take two bits: rows from 2^62 on leave them no room.
  expectStablySorted({kMax - 1, 3, kMax - 1, 0});
  expectStablySorted({std::uint64_t{1} << 62, 5, 5, std::uint64_t{1} << 62, 1});
  // Just below: packed.
  expectStablySorted({(std::uint64_t{1} << 62) - 1, 3, 0, (std::uint64_t{1} << 62) - 1});
}

}  // namespace
