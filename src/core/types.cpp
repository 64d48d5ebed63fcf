#include "types.h"

namespace vorn {

namespace {

template <typename Descriptor, typename Element>
std::unique_ptr<BufferView> viewIf(const Type* type, const void* data, long long length) {
  if (dynamic_cast<const Descriptor*>(type) == nullptr) return nullptr;
  return std::make_unique<TypedBufferView<Element>>(data, length);
}

}  // namespace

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
  }
  return nullptr;
}

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           long long length) {
  using Factory = std::unique_ptr<BufferView> (*)(const Type*, const void*, long long);
  static constexpr Factory kFactories[] = {
      viewIf<UInt8, std::uint8_t>,   viewIf<UInt16, std::uint16_t>, viewIf<UInt32, std::uint32_t>,
      viewIf<UInt64, std::uint64_t>, viewIf<Int8, std::int8_t>,     viewIf<Int16, std::int16_t>,
      viewIf<Int32, std::int32_t>,   viewIf<Int64, std::int64_t>,   viewIf<Half, HalfBits>,
      viewIf<Float, float>,          viewIf<Double, double>,
  };
  if (type == nullptr) return nullptr;
  for (Factory factory : kFactories) {
    if (auto view = factory(type, data, length)) return view;
  }
  return nullptr;  // Boolean: no view reads packed bits
}

}  // namespace vorn
