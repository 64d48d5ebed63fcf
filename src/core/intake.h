// The object path's intake of Arrow records (update, update_many, match, feed and their keys): the
// columns that a schema describes, decoded once, and the chunks that each array of it gives them,
// checked against the Arrow format. Slice offsets, validity bitmaps and a struct's own offset are
// read, not refused. Every refusal is an IntakeError naming the caller's argument.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arrow_abi.h"
#include "column.h"
#include "intake_error.h"
#include "schema.h"

namespace vorn {

// What the caller does with a column decides the element types it accepts. Dates, times,
// timestamps and durations always come as their integer storage, in their own unit.
enum class ColumnUse {
  Values,      // numbers: integers and floating point (NaN, infinities and nulls get skipped)
  Integers,    // integers only (timestamps)
  Conditions,  // integers (row positions) or booleans (a mask: the rows where it is true)
};

// True when `use` takes elements of `type`.
bool accepts(ColumnUse use, ElementType type);

// Throws IntakeError (unusable type): "<argument>: expected a numeric column, got <found>" (an
// integer column for ColumnUse::Integers, an integer or boolean column for Conditions).
[[noreturn]] void refuseColumn(const std::string& argument, ColumnUse use,
                               const std::string& found);

// Throws as refuseColumn unless `use` takes the values of `type`; a column of nulls has values to
// skip, no integers.
void requireUsable(const SchemaView& type, ColumnUse use, const std::string& argument);

// One logical column: its chunks in order, its type as users know it ("int64", "timestamp[us]",
// "float64"), the caller's argument as messages name it ("values", "columns[\"a\"]") and, for
// dates, times, timestamps and durations, what its integers count.
struct ChunkedColumn {
  std::vector<Column> chunks;
  std::string typeName;
  std::string argument;
  TimeUnit unit = TimeUnit::None;
  TimeKind time = TimeKind::None;
  bool boolean = false;  // its values are truth values, one per row (even with no chunks)

  std::int64_t length() const;
};

// The rows that a column takes from one array: [offset, offset + length) of `array`, counted from
// the array's own offset (a struct's offset and length, for a field of a table).
struct ArraySlice {
  const ArrowArray* array;
  std::int64_t offset;
  std::int64_t length;
};

// A slice whose buffers were checked against its layout.
struct Chunk {
  const ArrowArray* array;
  std::int64_t offset;  // of the first row in the array's buffers: the array's and the slice's
  std::int64_t length;
  const std::uint8_t* validity;  // bit `offset + i` clear: row i is null; null: no row is

  bool isValid(std::int64_t i) const {
    if (validity == nullptr) return true;
    const std::int64_t bit = offset + i;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
};

// Checks that `slice` can be read as `layout` says: a live array, its buffer count, lengths and
// offsets that are not negative and stay within the array, a value buffer, and a validity bitmap
// where the null count says there are nulls (a null count of -1, not yet computed, with no
// bitmap means none). Throws IntakeError (malformed value) naming `argument`.
Chunk readChunk(const ArraySlice& slice, Layout layout, const std::string& argument);

// The fixed-width values of a chunk as a column of `element`: no check, no copy.
Column columnOf(const Chunk& chunk, ElementType element);

// The columns of an Arrow schema, decoded once for every array of it.
class ArrowColumns {
 public:
  struct Field {
    SchemaView type;
    std::string argument;  // a table's field: "<argument>[\"name\"]", or "[i]" when unnamed
  };
  // Throws for a column of a type that the caller cannot take.
  using CheckType = std::function<void(const SchemaView& type, const std::string& argument)>;

  // `schema` as one column (a struct of one field counts as that field) or, when `table`, as a
  // table: a struct whose fields are the columns. check(type, argument) runs on each column in
  // turn, before the next one is decoded. Throws IntakeError: unusable type for a column where a
  // table is expected or a table of several columns where one column is; malformed value for a
  // struct schema without its fields.
  ArrowColumns(const ArrowSchema& schema, bool table, const std::string& argument,
               const CheckType& check);

  const std::vector<Field>& fields() const { return fields_; }

  // The slice that each column takes from `array`, an array of this schema, in column order.
  // Throws IntakeError (malformed value) for a released array, a struct array whose children
  // disagree with the schema, or one with rows that are null as a whole.
  std::vector<ArraySlice> slices(const ArrowArray& array) const;

 private:
  std::string argument_;
  bool struct_ = false;  // the columns are the fields of a struct
  std::vector<Field> fields_;
};

// Appends to columns[i] the chunk that `array` gives column i of `arrowColumns` (none for a column
// of nulls or an empty slice). Throws as slices() and readChunk.
void appendChunks(const ArrowColumns& arrowColumns, const ArrowArray& array,
                  ChunkedColumn* columns);

}  // namespace vorn
