// Arrow types decoded once per column from a schema record, in the manner of nanoarrow's
// ArrowSchemaView: how an array of the type holds its rows, the element type that the kernels
// read, the unit of temporal types, nullability, the dictionary's values, and the type's name as
// users know it ("timestamp[us, tz=UTC]", "dictionary<values=string, indices=int32>") for
// messages. One format table serves every intake; the address-based methods read only the first
// character of a format in it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "arrow_abi.h"
#include "column.h"
#include "time_span.h"

namespace vorn {

// How an array of a type holds its rows (nanoarrow's storage type).
enum class Layout {
  Fixed,       // buffer 1: one element of `element` per row
  Bits,        // buffer 1: one bit per row (bool)
  Null,        // no buffers: every row is null
  Binary32,    // buffer 1: int32 offsets into buffer 2, the bytes (string, binary)
  Binary64,    // buffer 1: int64 offsets into buffer 2 (large_string, large_binary)
  BinaryView,  // buffer 1: 16-byte views, then the data buffers, then a buffer of their sizes
  Struct,      // no values of its own: one child array per field
  Other,       // decimals, lists, unions, intervals...: nothing in vorn reads them
};

// What the integers of a temporal type count, in its unit.
enum class TimeKind { None, Date, TimeOfDay, Timestamp, Duration };

struct SchemaView {
  Layout layout = Layout::Other;  // of the array's own buffers: a dictionary's are its indices
  // Fixed: the element type, integer storage for dates, times, timestamps and durations.
  // Bits: Boolean.
  std::optional<ElementType> element;
  TimeUnit unit = TimeUnit::None;  // of dates, times, timestamps and durations
  TimeKind time = TimeKind::None;
  bool nullable = false;  // the schema's flag; an array's null count says whether it has nulls
  // Dictionary-encoded: the type of the values; layout and element above are the indices'.
  std::shared_ptr<const SchemaView> dictionary;
  std::string name;  // as pyarrow names it

  // The element type of the values themselves, none unless they are fixed-width elements or bits.
  std::optional<ElementType> valueElement() const {
    const bool elements = layout == Layout::Fixed || layout == Layout::Bits;
    return elements && !dictionary ? element : std::nullopt;
  }
  bool isNull() const { return layout == Layout::Null && !dictionary; }
  bool isStruct() const { return layout == Layout::Struct && !dictionary; }
};

// Decodes `schema` and its dictionary's values; a struct's fields are left to their readers (see
// intake.h). An unknown or null format gives Layout::Other, named "with format \"...\"" or
// "without a format". Throws std::bad_alloc only.
SchemaView viewSchema(const ArrowSchema& schema);

// The address-based methods' format table: the element type named by the first character of a
// format, none when no fixed-width or boolean type has that character. Throws nothing.
std::optional<ElementType> elementTypeOfFormat(const char* format);

// A format string as it may appear in a message: bytes outside printable ASCII are escaped, so
// a report stays two lines and valid text. Throws std::bad_alloc only.
std::string printableFormat(const char* format);

}  // namespace vorn
