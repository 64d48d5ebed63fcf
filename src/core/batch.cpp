#include "batch.h"

namespace vorn {

RowBreak firstBreak(const U64Slice& rows, const RowRules& rules) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t row = rows[i];
    if (row >= rules.rowCount) return {i, RowFault::Beyond};
    if (rules.ascending && i > 0 && row <= rows[i - 1]) return {i, RowFault::NotAscending};
  }
  return {rows.size(), RowFault::None};
}

}  // namespace vorn
