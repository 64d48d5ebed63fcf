// The columns of a matcher call (timestamps, then one row-position column per condition) as the
// search reads them. Shared by CEP's methods and its streams.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "columns.h"
#include "keys.h"
#include "matcher.h"

namespace vorn::python {

// "rows_and_time" or "time", the gaps_in argument. Throws ValueError for any other text.
GapsIn gapsInOf(const std::string& text);

// A column that already is one run of plain uint64 is read in place, any other is converted to
// uint64 once. Made with the interpreter lock held (and destroyed so); prepare() runs without it.
class SearchInput {
 public:
  // `keys`: None, or one key per row of timestamps (see readKeys). Throws as ColumnSet and
  // readKeys, and ValueError for a column count other than the pattern's.
  SearchInput(const CEP& cep, pybind11::handle timestamps, pybind11::handle conditions,
              pybind11::handle keys);

  // Converts the columns and checks every row position. Throws ValueError naming the column and
  // the row of a null, a negative value or a position beyond the timestamps.
  const Batch& prepare();

  // search(prepare()), with an allocation failure in either raised as SearchOutOfMemory, which
  // states the size of these columns.
  template <typename Search>
  auto search(Search&& search) {
    try {
      return search(prepare());
    } catch (const std::bad_alloc&) {
      throw outOfMemory();
    }
  }

  // The table the batch's key ids refer to.
  const KeyTable& keyTable() const { return keyTable_; }

 private:
  U64Slice asUint64(const ChunkedColumn& column);
  SearchOutOfMemory outOfMemory() const;

  ColumnSet columns_;
  std::vector<std::vector<std::uint64_t>> converted_;
  KeyTable keyTable_;
  std::vector<std::uint32_t> keys_;
  Batch batch_;
};

}  // namespace vorn::python
