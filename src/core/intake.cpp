/*
 * Turns Arrow records into columns that point into the records' own buffers instead of copying
 * them. An ArrowColumns decodes a schema once and runs the caller's check on its columns. For each
 * array, appendChunks then takes the row range of each column from slices(), has readChunk test
 * the buffers against the layout, and lets columnOf build the Column. Since nothing is copied, an
 * array has to stay unreleased while its chunks are read.
 */
#include "intake.h"

#include <limits>

namespace vorn {

bool accepts(ColumnUse use, ElementType type) {
  switch (use) {
    case ColumnUse::Values: return !isBoolean(type);
    case ColumnUse::Integers: return isInteger(type);
    case ColumnUse::Conditions: return isInteger(type) || isBoolean(type);
  }
  // Reached when `use` holds none of the enumerators, which a cast integer can do.
  return false;
}

void refuseColumn(const std::string& argument, ColumnUse use, const std::string& found) {
  const char* expected = use == ColumnUse::Values     ? "a numeric column"
                         : use == ColumnUse::Integers ? "an integer column"
                                                      : "an integer or boolean column";
  refuseType(argument, std::string("expected ") + expected + ", got " + found);
}

void requireUsable(const SchemaView& type, ColumnUse use, const std::string& argument) {
  const std::optional<ElementType> element = type.valueElement();
  // A type whose valueElement() is none is refused, except the null type under Values.
  if ((type.isNull() && use == ColumnUse::Values) || (element && accepts(use, *element))) return;
  refuseColumn(argument, use, "an Arrow column of type " + type.name);
}

std::int64_t ChunkedColumn::length() const {
  std::int64_t total = 0;
  for (const Column& chunk : chunks) total += chunk.length;
  return total;
}

Chunk readChunk(const ArraySlice& slice, Layout layout, const std::string& argument) {
  const ArrowArray& array = *slice.array;
  // In the Arrow C interface a null release callback marks a released structure, whose other
  // members mean nothing, so this comes before they are used.
  if (array.release == nullptr) refuseMalformed(argument, "the array was released");
  // Validity and values; strings add their bytes, views at least the buffer of their sizes.
  const std::int64_t wanted = layout == Layout::Null                              ? 0
                              : layout == Layout::Fixed || layout == Layout::Bits ? 2
                                                                                  : 3;
  // View arrays carry a varying number of data buffers, so outside the two exact layouts the count
  // is a lower bound.
  const bool exact = layout == Layout::Fixed || layout == Layout::Bits;
  if (array.n_buffers < wanted || (exact && array.n_buffers != wanted)) {
    refuseMalformed(argument, "expected " + std::to_string(wanted) + " buffers, found " +
                                  std::to_string(array.n_buffers));
  }
  if (array.length < 0 || array.offset < 0 || slice.offset < 0 || slice.length < 0) {
    refuseMalformed(argument, "negative length or offset");
  }
  // Rows index bits of the validity bitmap and 16-byte string views: every row's byte offset
  // must stay within int64.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 16;
  // Each term is bounded before the sum, which then cannot overflow. The last test subtracts for
  // the same reason: 10 rows with a slice offset of 4 leave 6, so a slice of 7 is refused.
  if (array.offset > kLimit || slice.offset > kLimit || slice.length > kLimit ||
      array.offset + slice.offset + slice.length > kLimit ||
      slice.length > array.length - slice.offset) {
    refuseMalformed(argument, "offset and length beyond the array");
  }
  Chunk chunk{&array, array.offset + slice.offset, slice.length, nullptr};
  // An empty array may leave its buffers null, so they go unchecked. A null-layout chunk also
  // leaves here without a bitmap, and isValid() would call its rows valid: callers must test for
  // that layout themselves.
  if (wanted == 0 || slice.length == 0) return chunk;
  if (array.buffers == nullptr || array.buffers[1] == nullptr) {
    refuseMalformed(argument, "no value buffer");
  }
  // A null count of 0 is believed and the bitmap dropped, which spares readers a test per row.
  if (array.null_count != 0) {
    if (array.buffers[0] != nullptr) {
      chunk.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
    } else if (array.null_count > 0) {
      refuseMalformed(argument, "nulls without a validity bitmap");
    }
  }
  return chunk;
}

Column columnOf(const Chunk& chunk, ElementType element) {
  Column column{element, nullptr, static_cast<std::ptrdiff_t>(elementSize(element)), chunk.length};
  if (chunk.length > 0) {
    column.data =
        static_cast<const unsigned char*>(chunk.array->buffers[1]) + chunk.offset * column.stride;
  }
  column.validity = chunk.validity;
  // `data` already starts at the first row, but `validity` still points at the bitmap's first
  // byte, because a row's bit need not begin a byte. With 8-byte elements and offset 5, `data`
  // moves 40 bytes on and bitOffset is 5.
  column.bitOffset = chunk.offset;
  return column;
}

ArrowColumns::ArrowColumns(const ArrowSchema& schema, bool table, const std::string& argument,
                           const CheckType& check)
    : argument_(argument) {
  SchemaView type = viewSchema(schema);
  struct_ = type.isStruct();
  if (table && !struct_) {
    refuseType(argument,
               "expected a table (a struct of columns) or a sequence of columns, got an Arrow "
               "column of type " +
                   type.name);
  }
  if (!struct_) {
    // Has to run before the next line moves `type` away.
    check(type, argument);
    fields_.push_back({std::move(type), argument});
    return;
  }
  if (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr)) {
    refuseMalformed(argument, "a struct schema without its fields");
  }
  if (!table && schema.n_children != 1) {
    refuseType(argument, "expected one column, got a table of " +
                             std::to_string(schema.n_children) + " columns");
  }
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    if (schema.children[i] == nullptr) {
      refuseMalformed(argument, "a struct schema without its fields");
    }
    const ArrowSchema& field = *schema.children[i];
    // With argument "columns", a table's second field is named columns["b"], or columns[1] when
    // its name is null or empty.
    const std::string name =
        !table ? argument
               : argument + "[" +
                     (field.name && *field.name ? "\"" + std::string(field.name) + "\""
                                                : std::to_string(i)) +
                     "]";
    SchemaView fieldType = viewSchema(field);
    check(fieldType, name);
    fields_.push_back({std::move(fieldType), name});
  }
}

std::vector<ArraySlice> ArrowColumns::slices(const ArrowArray& array) const {
  if (array.release == nullptr) refuseMalformed(argument_, "the array was released");
  // Starts at 0, not at array.offset: readChunk adds the array's own offset, which would otherwise
  // count twice.
  if (!struct_) return {{&array, 0, array.length}};
  if (array.n_children != static_cast<std::int64_t>(fields_.size()) || array.children == nullptr) {
    refuseMalformed(argument_, "the array and its schema disagree on the number of columns");
  }
  // The children do not show the struct's own nulls, so reading them alone would make such rows
  // look valid.
  if (array.null_count != 0 && array.n_buffers >= 1 && array.buffers != nullptr &&
      array.buffers[0] != nullptr) {
    refuseValue(argument_, "rows that are null as a whole are not supported");
  }
  std::vector<ArraySlice> slices;
  slices.reserve(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (array.children[i] == nullptr) {
      refuseMalformed(argument_, "a struct array without its fields");
    }
    // The struct's offset comes on top of the child's: 2 over a child offset of 3 starts at buffer
    // element 5. Whether the child is long enough is left to readChunk.
    slices.push_back({array.children[i], array.offset, array.length});
  }
  return slices;
}

// `columns` must point to at least as many entries as arrowColumns has fields.
void appendChunks(const ArrowColumns& arrowColumns, const ArrowArray& array,
                  ChunkedColumn* columns) {
  const std::vector<ArraySlice> slices = arrowColumns.slices(array);
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const ArrowColumns::Field& field = arrowColumns.fields()[i];
    // Rows skipped here add no chunk, so ChunkedColumn::length() does not count those of a null
    // column.
    if (field.type.isNull() || slices[i].length == 0) continue;  // nothing to read
    const Chunk chunk = readChunk(slices[i], field.type.layout, field.argument);
    columns[i].chunks.push_back(columnOf(chunk, *field.type.valueElement()));
  }
}

}  // namespace vorn
