// The columns of a matcher call (timestamps, then one row-position column per condition) as the
// search reads them. Shared by CEP's methods and its streams.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "columns.h"
#include "guard.h"
#include "keys.h"
#include "matcher.h"
#include "memory.h"

namespace vorn::python {

// "rows_and_time" or "time", the gaps_in argument. Throws ValueError for any other text.
GapsIn gapsInOf(const std::string& text);

// A condition is a column of row positions or a mask (a boolean column, one truth value per row
// of timestamps, null as false). A column that already is one run of plain uint64 is read in
// place, any other is converted to uint64 once, a mask to the rows where it is true. Made with
// the interpreter lock held (and destroyed so); prepare() runs without it.
class SearchInput {
 public:
  // `keys`: None, or one key per row of timestamps (see readKeys). Throws as ColumnSet and
  // readKeys, and ValueError for a column count other than the pattern's.
  SearchInput(const CEP& cep, pybind11::handle timestamps, pybind11::handle conditions,
              pybind11::handle keys);

  // Converts the columns and checks every row position. Throws ValueError naming the column and
  // the row of a null, a negative value or a position beyond the timestamps, or a mask of
  // another length than the timestamps.
  const Batch& prepare();

  // search(prepare()), with an allocation failure in either raised as SearchOutOfMemory, which
  // states the size of these columns. Called without the interpreter lock.
  template <typename Search>
  auto search(Search&& search) {
    try {
      return search(prepare());
    } catch (const std::bad_alloc&) {
      throw outOfMemory();
    }
  }

  // search(batch, options) on prepare()'s batch, as above, releasing the interpreter lock:
  // options with the check for pending signals (Ctrl-C ends the call) and lists out of time order
  // refused (with gaps in rows and time), which becomes a ValueError naming the column and the
  // position.
  template <typename Search>
  auto search(SearchOptions options, Search&& search) {
    pybind11::gil_scoped_release release;
    Interrupt interrupt = signalInterrupt();
    options.interrupt = &interrupt;
    options.requireTimeOrder = true;
    try {
      return this->search([&](const Batch& batch) { return search(batch, options); });
    } catch (const RowRuleError& error) {
      throw outOfOrder(error);
    }
  }

  // The table the batch's key ids refer to.
  const KeyTable& keyTable() const { return keyTable_; }

 private:
  // The ValueError for a list of the batch refused as out of time order.
  pybind11::value_error outOfOrder(const RowRuleError& error) const;

  U64Slice asUint64(const ChunkedColumn& column);
  SearchOutOfMemory outOfMemory() const;
  // The rows where a mask (one truth value per row of timestamps) is true, ascending.
  U64Slice rowsOfMask(const ChunkedColumn& mask);

  ColumnSet columns_;
  // Megabytes for a large batch: from the matcher's kept pages, and left unset until written.
  std::vector<LargeVector<std::uint64_t>> converted_;
  KeyTable keyTable_;
  std::vector<std::uint32_t> keys_;
  Batch batch_;
};

}  // namespace vorn::python
