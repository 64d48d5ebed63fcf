// Intake of Arrow C data interface records received by address, for add_arrow, batch_add_arrow
// and do_arrow_batch. The records stay the caller's: intake reads them in place, never releases
// them and keeps nothing after it returns. These methods take plain primitive columns only: live
// records, no slice offset, a length above 0, a format of which only the first character counts
// (see elementTypeOfFormat), no dictionary, no nulls, two buffers and a value buffer. Every
// refusal is a failed check (CheckError, reported through assertWithMessage), in that order.
#pragma once

#include <memory>

#include "arrow_abi.h"
#include "column.h"
#include "schema.h"
#include "types.h"

namespace vorn {

// The descriptor named by the first character of the schema's format, or null when the format
// table has no entry for it. Throws CheckError for a null format.
std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema);

// The first checks of intake, before any other field of either record is read: both addresses
// are not 0 and neither record is released (a released record's fields may point at freed
// memory). Throws CheckError.
void checkLive(Address arrowArrayPtr, Address arrowSchemaPtr);

// Validates both records in the fixed order of checks and returns the column over the value
// buffer: of type Boolean, which no reader takes, for a column of bits. Throws CheckError for a
// refused record; nothing is read from it then.
Column importColumn(Address arrowArrayPtr, Address arrowSchemaPtr);

// importColumn's column as a view: null for a boolean column. Throws CheckError as importColumn.
std::unique_ptr<BufferView> bufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

// bufferFromArrow for kernels that need the values: a boolean column is refused too (CheckError).
std::unique_ptr<BufferView> numericBufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr);

}  // namespace vorn
