/*
 * Turns the Python arguments of a matcher call into the Batch of plain uint64 slices that the
 * search reads. The constructor takes the columns and keys while the interpreter lock is held;
 * prepare() then converts and checks them without it, timestamps first, because masks and row
 * positions are measured against their length. The slices point either into the caller's own
 * buffers, held by columns_, or into converted_, so a batch is valid only as long as its
 * SearchInput. Column 0 is the timestamps and column k + 1 belongs to condition k, an offset that
 * the error messages rely on.
 */
#include "search_input.h"

#include <string>

#include "mask.h"

namespace py = pybind11;

namespace vorn::python {

// The match is exact, so other capitals or spaces are refused as well.
GapsIn gapsInOf(const std::string& text) {
  if (text == "rows_and_time") return GapsIn::RowsAndTime;
  if (text == "time") return GapsIn::Time;
  throw py::value_error("gaps_in: expected \"rows_and_time\" or \"time\", got \"" + text + "\"");
}

SearchInput::SearchInput(const CEP& cep, py::handle timestamps, py::handle conditions,
                         py::handle keys) {
  // The timestamps must be added first: everything below and in prepare() finds them at index 0.
  columns_.addColumn(timestamps, "timestamps", ColumnUse::Integers);
  columns_.addColumns(conditions, "conditions", ColumnUse::Conditions);
  const std::size_t given = columns_.size() - 1;
  // Two gaps join three conditions, so CEP([20, 30]) needs four columns here, timestamps included,
  // and given is 3.
  if (given != cep.numConditions()) {
    throw py::value_error("conditions: a pattern of " + std::to_string(cep.numConditions()) +
                          " conditions needs " + std::to_string(cep.numConditions()) +
                          " row-position columns, got " + std::to_string(given));
  }
  const ChunkedColumn& stamps = columns_[0];
  // A span such as 5 seconds can be compared with timestamps only once both are in one unit; plain
  // integer gaps need none and pass.
  if (cep.timeSpans() && stamps.unit == TimeUnit::None) {
    throw py::type_error(
        "timestamps: the pattern's gaps are time spans, and " + stamps.typeName +
        " timestamps count no unit of time to convert them to; pass timestamps that do (NumPy "
        "datetime64 or timedelta64, an Arrow timestamp, duration, date or time column, pandas "
        "and polars datetimes), or give CEP.within the gaps as integers in the timestamps' "
        "unit");
  }
  batch_.unit = stamps.unit;
  if (!keys.is_none()) {
    try {
      // keys_ must not be resized after this, since batch_.keys points into it.
      keys_ = readKeys(keys, "keys", static_cast<std::size_t>(columns_[0].length()), keyTable_);
    } catch (const std::bad_alloc&) {
      // The columns are already in place, so the error can state their sizes, just as search()
      // does for a failure later on.
      throw outOfMemory();
    }
    batch_.keys = keys_.data();
    batch_.keyCount = static_cast<std::uint32_t>(keyTable_.size());
  }
}

// A mask counts with its full length, not with its true rows: 1000 timestamps with lists of 10 and
// 10 rows and a mask of 1000 give listed = 1020 over 3 columns.
SearchOutOfMemory SearchInput::outOfMemory() const {
  std::uint64_t listed = 0;
  for (std::size_t k = 1; k < columns_.size(); ++k) {
    listed += static_cast<std::uint64_t>(columns_[k].length());
  }
  return SearchOutOfMemory(static_cast<std::uint64_t>(columns_[0].length()), listed,
                           columns_.size() - 1, availableMemory());
}

// Meant to run once per object, since each call appends the conditions to batch_ again.
const Batch& SearchInput::prepare() {
  batch_.timestamps = asUint64(columns_[0]);
  const U64Slice& stamps = batch_.timestamps;
  for (std::size_t k = 1; k < columns_.size(); ++k) {
    const ChunkedColumn& column = columns_[k];
    const U64Slice rows = column.boolean ? rowsOfMask(column) : asUint64(column);
    // A mask's rows lie below its length, which is that of the timestamps.
    const std::size_t beyond =
        column.boolean ? rows.size() : firstBreak(rows, {stamps.size()}).position;
    // A position equal to the length is already too large: with 3 timestamps, the list [0, 2, 3]
    // stops at row 2, which holds position 3. When beyond equals rows.size(), no row broke the
    // rule.
    if (beyond < rows.size()) {
      throw py::value_error(column.argument + ": row " + std::to_string(beyond) +
                            " holds position " + std::to_string(rows[beyond]) + ", beyond the " +
                            std::to_string(stamps.size()) + " rows of timestamps");
    }
    batch_.conditions.push_back(rows);
  }
  return batch_;
}

// Reads the slices of batch_, so prepare() must have finished. The broken row has a predecessor,
// so i is at least 1. With timestamps [5, 3] and the list [0, 1], i is 1: position 1 at timestamp
// 3 comes before the timestamp 5 of position 0.
py::value_error SearchInput::outOfOrder(const RowRuleError& error) const {
  const U64Slice& rows = batch_.conditions[error.list()];
  const U64Slice& stamps = batch_.timestamps;
  const std::size_t i = error.broken().position;
  return py::value_error(
      columns_[error.list() + 1].argument + ": row " + std::to_string(i) + " holds position " +
      std::to_string(rows[i]) + " at timestamp " + std::to_string(stamps[rows[i]]) +
      ", before the timestamp " + std::to_string(stamps[rows[i - 1]]) + " of position " +
      std::to_string(rows[i - 1]) + " in row " + std::to_string(i - 1) +
      "; with gaps_in=\"rows_and_time\" each condition's positions must come in order of "
      "timestamp (gaps_in=\"time\" takes them in any order)");
}

U64Slice SearchInput::asUint64(const ChunkedColumn& column) {
  const auto length = static_cast<std::size_t>(column.length());
  if (column.chunks.size() == 1) {
    const Column& only = column.chunks[0];
    // Only 8-byte steps without a validity bitmap can be read as a plain array, and the slice then
    // borrows the producer's buffer.
    if (only.type == ElementType::UInt64 && only.stride == 8 && only.validity == nullptr) {
      return {only.data, length};
    }
  }
  // Sized once for all chunks; the slice returned keeps this buffer's address, so the vector must
  // not grow later.
  LargeVector<std::uint64_t>& out = converted_.emplace_back(length);
  std::size_t row = 0;
  for (const Column& chunk : column.chunks) {
    const std::int64_t refused = copyUnsigned(chunk, out.data() + row);
    if (refused >= 0) {
      // copyUnsigned gives the index within its chunk, or a negative number when it took them all.
      // Index 1 of a second chunk that follows one of 4 rows is reported as row 5.
      throw py::value_error(column.argument + ": row " +
                            std::to_string(row + static_cast<std::size_t>(refused)) +
                            (chunk.isValid(refused) ? " is negative" : " is null") +
                            "; expected non-negative integers");
    }
    row += static_cast<std::size_t>(chunk.length);
  }
  return {out.data(), length};
}

// Counts the true rows first, so that the array is allocated once at its exact size, then writes
// them. The chunks [true, false, true] and [false, true] give count 3 and the rows 0, 2, 4, the
// second chunk starting at first = 3.
U64Slice SearchInput::rowsOfMask(const ChunkedColumn& mask) {
  const std::size_t rows = batch_.timestamps.size();
  // batch_.timestamps must be set by now. This check is also what lets prepare() skip the bounds
  // check for masks.
  if (static_cast<std::size_t>(mask.length()) != rows) {
    throw py::value_error(mask.argument + ": a mask of " + std::to_string(mask.length()) +
                          " rows for the " + std::to_string(rows) +
                          " rows of timestamps; a mask holds one truth value per row");
  }
  std::uint64_t count = 0;
  for (const Column& chunk : mask.chunks) count += countTrue(chunk);
  LargeVector<std::uint64_t>& out = converted_.emplace_back(count);
  std::uint64_t* next = out.data();
  std::uint64_t first = 0;
  for (const Column& chunk : mask.chunks) {
    next = writeTrueRows(chunk, first, next);
    first += static_cast<std::uint64_t>(chunk.length);
  }
  return {out.data(), out.size()};
}

}  // namespace vorn::python
