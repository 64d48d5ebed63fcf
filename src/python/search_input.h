// The columns of a matcher call (timestamps, then one row-position column per condition) as the
// search reads them. Shared by CEP's methods and its streams.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "columns.h"
#include "matcher.h"

namespace vorn::python {

// A column that already is one run of plain uint64 is read in place, any other is converted to
// uint64 once. Made with the interpreter lock held (and destroyed so); prepare() runs without it.
class SearchInput {
 public:
  // Throws as ColumnSet, and ValueError for a column count other than the pattern's.
  SearchInput(const CEP& cep, pybind11::handle timestamps, pybind11::handle conditions);

  // Converts the columns and checks every row position. Throws ValueError naming the column and
  // the row of a null, a negative value or a position beyond the timestamps.
  const Batch& prepare();

 private:
  U64Slice asUint64(const ChunkedColumn& column);

  ColumnSet columns_;
  std::vector<std::vector<std::uint64_t>> converted_;
  Batch batch_;
};

}  // namespace vorn::python
