#include "arrow.h"

#include <string>

#include "check.h"

namespace vorn {

std::optional<ElementType> elementTypeOfFormat(const char* format) {
  switch (format[0]) {
    case 'b': return ElementType::Boolean;
    case 'c': return ElementType::Int8;
    case 'C': return ElementType::UInt8;
    case 's': return ElementType::Int16;
    case 'S': return ElementType::UInt16;
    case 'i': return ElementType::Int32;
    case 'I': return ElementType::UInt32;
    case 'l': return ElementType::Int64;
    case 'L': return ElementType::UInt64;
    case 'e': return ElementType::Half;
    case 'f': return ElementType::Float;
    case 'g': return ElementType::Double;
    default: return std::nullopt;
  }
}

namespace {

// The one decoding of a schema's format, shared by importFromArrow and importColumn.
std::optional<ElementType> decodeFormat(const ArrowSchema* schema) {
  const char* format = schema->format;
  assertWithMessage(format != nullptr, "format must not be null");
  return elementTypeOfFormat(format);
}

}  // namespace

std::unique_ptr<Type> importFromArrow(const ArrowSchema* schema) {
  const std::optional<ElementType> type = decodeFormat(schema);
  return type ? makeType(*type) : nullptr;
}

std::string printableFormat(const char* format) {
  constexpr std::size_t kShown = 32;
  std::string text;
  for (std::size_t i = 0; format[i] != '\0'; ++i) {
    if (i == kShown) return text + "...";
    const auto byte = static_cast<unsigned char>(format[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      text += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return text;
}

void checkLive(Address arrowArrayPtr, Address arrowSchemaPtr) {
  assertWithMessage(arrowArrayPtr != 0, "arrowArray address must not be 0");
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(arrowArrayPtr);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
  assertWithMessage(arrowSchema->release != nullptr, "arrowSchema was released.");
  assertWithMessage(arrowArray->release != nullptr, "arrowArray was released.");
}

ArrowColumn importColumn(Address arrowArrayPtr, Address arrowSchemaPtr) {
  checkLive(arrowArrayPtr, arrowSchemaPtr);
  const auto* arrowArray = reinterpret_cast<const ArrowArray*>(arrowArrayPtr);
  const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
  assertWithMessage(arrowArray->offset == 0,
                    "Offsets are not supported during arrow conversion yet.");
  assertWithMessage(arrowArray->length > 0, "Array length needs to be non-negative.");
  const std::optional<ElementType> elementType = decodeFormat(arrowSchema);
  const std::unique_ptr<Type> type = elementType ? makeType(*elementType) : nullptr;
  assertWithMessage(type != nullptr, "unsupported Arrow format \"" +
                                         printableFormat(arrowSchema->format) +
                                         "\": expected one of b c C s S i I l L e f g");
  // The buffer of a dictionary-encoded column holds indices, not values.
  assertWithMessage(arrowSchema->dictionary == nullptr,
                    "dictionary-encoded columns are not supported");
  assertWithMessage(arrowArray->null_count == 0, "vorn kernels cannot handle nulls yet.");
  assertWithMessage(arrowArray->n_buffers == 2, "Primitive types expect two buffers as input.");
  assertWithMessage(arrowArray->buffers != nullptr && arrowArray->buffers[1] != nullptr,
                    "the array has no value buffer");
  return {*elementType,
          BufferView::bufferViewFromType(type.get(), arrowArray->buffers[1], arrowArray->length)};
}

std::unique_ptr<BufferView> bufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr) {
  return importColumn(arrowArrayPtr, arrowSchemaPtr).view;
}

std::unique_ptr<BufferView> numericBufferFromArrow(Address arrowArrayPtr, Address arrowSchemaPtr) {
  std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtr, arrowSchemaPtr);
  assertWithMessage(view != nullptr,
                    "boolean columns are not supported: expected a numeric column");
  return view;
}

}  // namespace vorn
