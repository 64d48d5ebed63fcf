#include "batch.h"

namespace vorn {

namespace {

// One loop per set of rules, so that a list checked for its range alone pays for nothing else.
template <bool kAscending>
RowBreak firstBreakOf(const U64Slice& rows, std::uint64_t rowCount) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t row = rows[i];
    if (row >= rowCount) return {i, RowFault::Beyond};
    if (kAscending && i > 0 && row <= rows[i - 1]) return {i, RowFault::NotAscending};
  }
  return {rows.size(), RowFault::None};
}

}  // namespace

RowBreak firstBreak(const U64Slice& rows, const RowRules& rules) {
  return rules.ascending ? firstBreakOf<true>(rows, rules.rowCount)
                         : firstBreakOf<false>(rows, rules.rowCount);
}

}  // namespace vorn
