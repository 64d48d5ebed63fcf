/*
 * Finds the first entry of a row list that breaks a rule, and which rule. firstBreak picks one of
 * four loops from the two optional rules, and RowRuleError carries such a result with the index of
 * its list.
 */
#include "batch.h"

#include <string>

namespace vorn {

namespace {

// One loop per set of rules, so that a list checked for its range alone pays for nothing else.
template <bool kAscending, bool kTimed>
RowBreak firstBreakOf(const U64Slice& rows, const RowRules& rules) {
  std::uint64_t previousTime = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t row = rows[i];
    // Must come first: the row indexes the timestamps below.
    if (row >= rules.rowCount) return {i, RowFault::Beyond};
    // Equal rows break the rule too: 3, 5, 5 fails at position 2.
    if (kAscending && i > 0 && row <= rows[i - 1]) return {i, RowFault::NotAscending};
    if (kTimed) {
      const std::uint64_t time = (*rules.timestamps)[row];
      // Equal timestamps pass.
      if (i > 0 && time < previousTime) return {i, RowFault::Earlier};
      previousTime = time;
    }
  }
  return {rows.size(), RowFault::None};
}

}  // namespace

RowRuleError::RowRuleError(std::size_t list, RowBreak broken)
    : std::invalid_argument("list " + std::to_string(list) + ": entry " +
                            std::to_string(broken.position) + " breaks a rule of its rows"),
      list_(list),
      broken_(broken) {}

RowBreak firstBreak(const U64Slice& rows, const RowRules& rules) {
  const bool timed = rules.timestamps != nullptr;
  if (rules.ascending) {
    return timed ? firstBreakOf<true, true>(rows, rules) : firstBreakOf<true, false>(rows, rules);
  }
  return timed ? firstBreakOf<false, true>(rows, rules) : firstBreakOf<false, false>(rows, rules);
}

}  // namespace vorn
