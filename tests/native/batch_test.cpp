// The rules a list of row positions keeps, as every caller checks them: the first position that
// breaks one, and which (its range, its order, the order of its rows' timestamps).
#include "batch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vorn;

// A list of rows, the rules to check it against and the expected break. The position is an index
// into the list, not a row number, and equals the list's length when no rule is broken.
struct RowCase {
  std::string name;
  std::vector<std::uint64_t> rows;
  // The bound each row must stay below, whether rows must strictly ascend, and optionally the
  // timestamps; left out, as in the first test, no times are checked.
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
  // The expectations are not fatal, so one failing case does not hide the others.
  for (const RowCase& c : cases) {
    const RowBreak broken = firstBreak({c.rows.data(), c.rows.size()}, c.rules);
    EXPECT_EQ(broken.position, c.position) << c.name;
    EXPECT_EQ(broken.fault, c.fault) << c.name;
  }
}

TEST(FirstBreakTest, FindsTheFirstRowTimedBeforeTheOneListedBeforeIt) {
  // Indexed by row: row 0 carries 5, later than rows 1 to 3. Rows 1, 3, 2, 0, 4 therefore read 0,
  // 1, 1, 5, 9 and are in order, while rows 1, 0, 2 read 0, 5, 1 and break at position 2.
  const std::vector<std::uint64_t> stamps = {5, 0, 1, 1, 9};
  const U64Slice timestamps{stamps.data(), stamps.size()};
  // The bound equals the number of timestamps, so a row that passes the range check has one to
  // look up. That is why the range must be checked first.
  const RowRules timed{stamps.size(), false, &timestamps};
  // Row 0 after row 4 breaks both order rules, 0 after 4 and time 5 after 9, and is reported as
  // NotAscending.
  const RowRules timedAscending{stamps.size(), true, &timestamps};
  const std::vector<RowCase> cases = {
      {"rows out of order, timestamps in order", {1, 3, 2, 0, 4}, timed, 5, RowFault::None},
      {"equal timestamps in any order", {3, 2, 3}, timed, 3, RowFault::None},
      {"a row timed before the one before it", {1, 0, 2, 4}, timed, 2, RowFault::Earlier},
      {"rows ascending, timestamps not", {0, 1, 2}, timed, 1, RowFault::Earlier},
      {"beyond before it is timed", {2, 7, 0}, timed, 1, RowFault::Beyond},
      {"out of order before it is timed", {1, 1, 0}, timedAscending, 1, RowFault::NotAscending},
      {"ascending, then timed before", {1, 2, 4, 0}, timedAscending, 3, RowFault::NotAscending},
      {"ascending and timed in order", {1, 2, 3, 4}, timedAscending, 4, RowFault::None},
  };
  for (const RowCase& c : cases) {
    const RowBreak broken = firstBreak({c.rows.data(), c.rows.size()}, c.rules);
    EXPECT_EQ(broken.position, c.position) << c.name;
    EXPECT_EQ(broken.fault, c.fault) << c.name;
  }
}

}  // namespace
