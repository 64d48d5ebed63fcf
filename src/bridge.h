// Intake of Arrow C data interface records received by address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "type.h"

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

namespace vorn {

// A record's address as it travels from Python.
using Address = std::uintptr_t;

// The descriptor named by the first character of the schema's format, or null when the format
// table has no entry for it.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// Validates both records and returns a view over the array's value buffer; null for a boolean
// column. A refused record is reported through assertWithMessage and nothing is read from it.
std::unique_ptr<BufferView> bufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

// A format string as it may appear in a message: bytes outside printable ASCII are escaped, so
// a report stays two lines and valid text.
std::string printableFormat(const char* format);

// bufferFromArrow for kernels that need the values: a boolean column is refused too.
std::unique_ptr<BufferView> numericBufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

}  // namespace vorn
