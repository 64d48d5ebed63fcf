// Intake of Arrow C data interface records received by address. The records stay the caller's:
// intake reads them in place, never releases them and keeps nothing after it returns.
// Every refusal is a failed check (CheckError, reported through assertWithMessage).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "types.h"

// The records of the Arrow C data interface, as the standard defines them.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

namespace vorn {

// A record's address as it travels from Python.
using Address = std::uintptr_t;

// The element type named by the first character of a format string; none when the format table
// has no entry for it. Throws nothing.
std::optional<ElementType> elementTypeOfFormat(const char* format);

// The descriptor named by the first character of the schema's format, or null when the format
// table has no entry for it. Throws CheckError for a null format.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// A validated column: its element type, decoded once, and a view over its value buffer (null for
// a boolean column, whose bits no view reads).
struct ArrowColumn {
  ElementType type;
  std::unique_ptr<BufferView> view;
};

// The first checks of intake, before any other field of either record is read: both addresses
// are not 0 and neither record is released (a released record's fields may point at freed
// memory). Throws CheckError.
void checkLive(Address arrowArrayPtr, Address arrowSchemaPtr);

// Validates both records in the fixed order of checks and returns the column. Throws CheckError
// for a refused record; nothing is read from it then.
ArrowColumn importColumn(Address arrowArrayPtr, Address arrowSchemaPtr);

// importColumn's view alone: null for a boolean column. Throws CheckError as importColumn.
std::unique_ptr<BufferView> bufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

// bufferFromArrow for kernels that need the values: a boolean column is refused too (CheckError).
std::unique_ptr<BufferView> numericBufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

// A format string as it may appear in a message: bytes outside printable ASCII are escaped, so
// a report stays two lines and valid text. Throws nothing but std::bad_alloc.
std::string printableFormat(const char* format);

}  // namespace vorn
