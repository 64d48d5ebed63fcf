/*
 * Turns an ElementType into a descriptor object, or into a typed view over a caller's value
 * buffer. A view can also be asked for by descriptor: that path reads the descriptor's element
 * type and joins the direct one, so both give the same view.
 */
#include "types.h"

namespace vorn {

std::unique_ptr<Type> makeType(ElementType type) {
  switch (type) {
    case ElementType::Boolean: return std::make_unique<Boolean>();
    case ElementType::Int8: return std::make_unique<Int8>();
    case ElementType::Int16: return std::make_unique<Int16>();
    case ElementType::Int32: return std::make_unique<Int32>();
    case ElementType::Int64: return std::make_unique<Int64>();
    case ElementType::UInt8: return std::make_unique<UInt8>();
    case ElementType::UInt16: return std::make_unique<UInt16>();
    case ElementType::UInt32: return std::make_unique<UInt32>();
    case ElementType::UInt64: return std::make_unique<UInt64>();
    case ElementType::Half: return std::make_unique<Half>();
    case ElementType::Float: return std::make_unique<Float>();
    case ElementType::Double: return std::make_unique<Double>();
    case ElementType::ByteBoolean: break;  // NumPy's, no Arrow format
  }
  // Reached for ByteBoolean, and for a value outside the enumeration, which no case catches.
  return nullptr;
}

std::unique_ptr<BufferView> makeBufferView(ElementType type, const void* data, long long length) {
  if (isBoolean(type)) return nullptr;  // no view reads truth values
  // The visitor's argument serves for its C++ type alone; its value is never read.
  return visitElement(type, [&](auto element) -> std::unique_ptr<BufferView> {
    return std::make_unique<TypedBufferView<decltype(element)>>(data, length);
  });
}

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           long long length) {
  if (type == nullptr) return nullptr;
  return makeBufferView(type->elementType(), data, length);
}

}  // namespace vorn
