/*
 * Turns a pair of Arrow record addresses into a typed column over the array's own value buffer.
 * importColumn does all the checking, and the two view functions build on it, differing only in
 * how they treat boolean columns.
 */
#include "arrow.h"

#include <optional>
#include <string>

#include "check.h"
#include "intake.h"

namespace vorn {

std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema) {
  const char* format = schema->format;
  assertWithMessage(format != nullptr, "format must not be null");
  const std::optional<ElementType> type = elementTypeOfFormat(format);
  return type ? makeType(*type) : nullptr;
}

// The addresses are tested before they are dereferenced. The Arrow standard marks a released
// record by a null release callback.
void checkLive(Address arrowArrayPtr, Address arrowSchemaPtr) {
  assertWithMessage(arrowArrayPtr != 0, "arrowArray address must not be 0");
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(arrowArrayPtr);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
  assertWithMessage(arrowSchema->release != nullptr, "arrowSchema was released.");
  assertWithMessage(arrowArray->release != nullptr, "arrowArray was released.");
}

Column importColumn(Address arrowArrayPtr, Address arrowSchemaPtr) {
  checkLive(arrowArrayPtr, arrowSchemaPtr);
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(arrowArrayPtr);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
  assertWithMessage(arrowArray->offset == 0,
                    "Offsets are not supported during arrow conversion yet.");
  // Zero is refused too, so later code can count on at least one row.
  assertWithMessage(arrowArray->length > 0, "Array length needs to be non-negative.");
  const std::unique_ptr<Type> type = importFromArrow(arrowSchema);
  // The format can be printed here because importFromArrow has already refused a null one.
  assertWithMessage(type != nullptr, "unsupported Arrow format \"" +
                                         printableFormat(arrowSchema->format) +
                                         "\": expected one of b c C s S i I l L e f g");
  // The buffer of a dictionary-encoded column holds indices, not values.
  assertWithMessage(arrowSchema->dictionary == nullptr,
                    "dictionary-encoded columns are not supported");
  // Arrow allows -1 for a null count not yet computed; that is refused as well, since only an
  // exact 0 passes.
  assertWithMessage(arrowArray->null_count == 0, "vorn kernels cannot handle nulls yet.");
  assertWithMessage(arrowArray->n_buffers == 2, "Primitive types expect two buffers as input.");
  // Relies on the n_buffers check before it: buffers[1] exists only when there are two. For
  // primitive types slot 0 is the validity bitmap and slot 1 the values.
  assertWithMessage(arrowArray->buffers != nullptr && arrowArray->buffers[1] != nullptr,
                    "the array has no value buffer");
  // Past these checks the whole array is one chunk: no offset, no validity bitmap to read.
  return columnOf(Chunk{arrowArray, 0, arrowArray->length, nullptr}, type->elementType());
}

std::unique_ptr<BufferView> bufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr) {
  const Column column = importColumn(arrowArrayPtr, arrowSchemaPtr);
  return makeBufferView(column.type, column.data, column.length);
}

// Turns the null view of a boolean column into a failed check, so callers can dereference the
// result. The record's other checks run first, so a boolean column with nulls is reported for its
// nulls.
std::unique_ptr<BufferView> numericBufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr) {
  std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
  assertWithMessage(view != nullptr,
                    "boolean columns are not supported: expected a numeric column");
  return view;
}

}  // namespace vorn
