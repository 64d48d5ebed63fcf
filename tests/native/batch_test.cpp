// The rules a list of row positions keeps, as every caller checks them: the first position that
// breaks one, and which.
#include "batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vorn;

struct RowCase {
  std::string name;
  std::vector<std::uint64_t> rows;
  RowRules rules;
  std::size_t position;
  RowFault fault;
};

TEST(FirstBreakTest, FindsTheFirstPositionThatBreaksARule) {
  const std::vector<RowCase> cases = {
      {"empty", {}, {0, true}, 0, RowFault::None},
      {"all below", {0, 2, 1}, {3, false}, 3, RowFault::None},
      {"the last row is not below", {0, 2, 3}, {3, false}, 2, RowFault::Beyond},
      {"the first beyond, not the largest", {5, 9, 7}, {4, false}, 0, RowFault::Beyond},
      {"descending, order not asked", {2, 1, 0}, {3, false}, 3, RowFault::None},
      {"strictly ascending", {0, 1, 4}, {5, true}, 3, RowFault::None},
      {"a repeat", {0, 2, 2}, {5, true}, 2, RowFault::NotAscending},
      {"a step back", {1, 3, 2, 9}, {5, true}, 2, RowFault::NotAscending},
      {"beyond before out of order", {1, 7, 0}, {5, true}, 1, RowFault::Beyond},
  };
  for (const RowCase& c : cases) {
    const RowBreak broken = firstBreak({c.rows.data(), c.rows.size()}, c.rules);
    EXPECT_EQ(broken.position, c.position) << c.name;
    EXPECT_EQ(broken.fault, c.fault) << c.name;
  }
}

}  // namespace
