// The one place that acquires columns from Python objects: NumPy arrays (dtype to element type,
// strides, NaT as null, byte order), objects that speak the Arrow PyCapsule interface (arrays and
// streams, of one column or of a struct of columns; a pyarrow RecordBatchReader batch by batch,
// so that what its producer raises is raised as it is), and sequences through numpy.asarray. One
// dispatcher serves values and keys alike; the core decodes and checks what the columns read
// (intake.h, key_columns.h), and its IntakeError becomes TypeError or ValueError in one
// translator. A ColumnSet keeps alive what its columns read (capsules, stream chunks, array
// references) and releases it when destroyed, which must happen with the interpreter lock held;
// while it lives, its columns may be read without the lock.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intake.h"
#include "kept_rows.h"
#include "keys.h"

namespace vorn::python {

// Registers the translation of the core's IntakeError: TypeError for an unusable type, ValueError
// for a malformed value, with the error's message.
void registerIntakeErrors();

struct Lifetimes;  // what keeps the memory of acquired columns alive

class ColumnSet {
 public:
  ColumnSet();
  ~ColumnSet();
  ColumnSet(ColumnSet&&) noexcept;
  ColumnSet& operator=(ColumnSet&&) noexcept;
  ColumnSet(const ColumnSet&) = delete;
  ColumnSet& operator=(const ColumnSet&) = delete;

  // Appends `value` as one column. `argument` names it in messages. Throws TypeError for what is
  // not a one-dimensional column of an accepted element type (naming the type found), ValueError
  // for a malformed Arrow record, and whatever the producer raises.
  void addColumn(pybind11::handle value, const std::string& argument, ColumnUse use);

  // Appends the columns of `value`: the fields of a table-like object (anything whose Arrow
  // array or stream is a struct of columns: a pyarrow Table or RecordBatch, a polars DataFrame,
  // a DuckDB relation), or one column per element of any other sequence. Throws as addColumn.
  void addColumns(pybind11::handle value, const std::string& argument, ColumnUse use);

  const std::vector<ChunkedColumn>& columns() const { return columns_; }
  const ChunkedColumn& operator[](std::size_t i) const { return columns_[i]; }
  std::size_t size() const { return columns_.size(); }

 private:
  // `origin` names what the caller passed in messages ("a NumPy array", "a list").
  void addNumpy(pybind11::array array, const std::string& argument, ColumnUse use,
                const std::string& origin);
  // Values held as Python objects (a list with None among its numbers): doubles, NaN for None.
  void addObjectValues(const pybind11::array& objects, const std::string& argument);

  std::vector<ChunkedColumn> columns_;
  std::unique_ptr<Lifetimes> lifetimes_;
};

// Columns of values with their weight columns, when there are any, acquired for one call: what
// the digests' update methods take.
class WeightedColumns {
 public:
  // `values` as one column, weighted by the column `weights` unless that is None. Throws as
  // ColumnSet::addColumn, naming "values" and "weights".
  WeightedColumns(pybind11::handle values, pybind11::handle weights);
  // The columns of `columns` (ColumnSet::addColumns, naming "columns"), weighted by the columns
  // of `weights` ("weights"), one for each, unless that is None. Throws as addColumns, and
  // ValueError when there are not as many weight columns as columns.
  static WeightedColumns many(pybind11::handle columns, pybind11::handle weights);

  std::size_t size() const { return values_.size(); }
  // Column i with its weights; valid while this lives.
  RowSource source(std::size_t i) const;

 private:
  WeightedColumns() = default;

  ColumnSet values_;
  ColumnSet weights_;
  bool weighted_ = false;
};

// One key id per row from `keys`, interned in `table` (which may already hold keys): an integer
// column of any width and sign, a string, large_string, string_view or binary column, or a
// dictionary column of those (its dictionary may differ from chunk to chunk), from NumPy, the
// Arrow PyCapsule interface or any sequence of integers, strings, bytes and None; any number of
// chunks, slices and nulls (null is a key of its own). Throws TypeError naming the type for any
// other column, ValueError naming `argument` and both lengths when there are not `rows` keys, or
// for a malformed Arrow array, or what a pending signal's handler raises (KeyboardInterrupt); on
// failure the table is left as it was. Needs the interpreter lock.
std::vector<std::uint32_t> readKeys(pybind11::handle keys, const char* argument, std::size_t rows,
                                    KeyTable& table);

}  // namespace vorn::python
