// The type descriptors and buffer views of the address-based methods: a thin facade over the one
// element-type system (column.h). A descriptor names an ElementType; a view reads a value buffer
// of one in place and hands each element out widened to a double, or the whole buffer as a Column
// for the kernels' typed loops. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "column.h"

namespace vorn {

// ---- Type descriptors: stateless, identified by their class. ----

class Type {
 public:
  virtual ~Type() = default;
  virtual std::int64_t size() const = 0;  // element width in bits
  virtual bool is_primitive() const = 0;
  virtual ElementType elementType() const = 0;
};

template <ElementType Element, std::int64_t Bits>
class PrimitiveType : public Type {
 public:
  std::int64_t size() const override { return Bits; }
  bool is_primitive() const override { return true; }
  ElementType elementType() const override { return Element; }
};

class Boolean final : public PrimitiveType<ElementType::Boolean, 1> {};
class Int8 final : public PrimitiveType<ElementType::Int8, 8> {};
class Int16 final : public PrimitiveType<ElementType::Int16, 16> {};
class Int32 final : public PrimitiveType<ElementType::Int32, 32> {};
class Int64 final : public PrimitiveType<ElementType::Int64, 64> {};
class UInt8 final : public PrimitiveType<ElementType::UInt8, 8> {};
class UInt16 final : public PrimitiveType<ElementType::UInt16, 16> {};
class UInt32 final : public PrimitiveType<ElementType::UInt32, 32> {};
class UInt64 final : public PrimitiveType<ElementType::UInt64, 64> {};
class Half final : public PrimitiveType<ElementType::Half, 16> {};
class Float final : public PrimitiveType<ElementType::Float, 32> {};
class Double final : public PrimitiveType<ElementType::Double, 64> {};

// A new descriptor of the class that stands for `type`.
std::unique_ptr<Type> makeType(ElementType type);

// ---- Buffer views ----

class BufferView {
 public:
  BufferView(const void* data, long long length, std::int64_t bitWidth)
      : data(data), length(length), bitWidth(bitWidth) {}
  virtual ~BufferView() = default;

  // Element `index` (0 <= index < length) converted to double; no bounds test.
  virtual double valueDouble(long long index) const = 0;

  virtual ElementType elementType() const = 0;

  // The viewed buffer as a dense column: what the kernels read.
  Column column() const { return denseColumn(elementType(), data, length); }

  // The view matching `type`; null for a Boolean descriptor (bit-packed) or for no descriptor.
  static std::unique_ptr<BufferView> bufferViewFromType(const Type* type, const void* data,
                                                        long long length);

  const void* const data;
  const long long length;
  const std::int64_t bitWidth;
};

// The element type that the C++ type `Element` holds.
template <typename Element>
constexpr ElementType elementTypeOf() {
  if constexpr (std::is_same_v<Element, std::int8_t>) return ElementType::Int8;
  if constexpr (std::is_same_v<Element, std::int16_t>) return ElementType::Int16;
  if constexpr (std::is_same_v<Element, std::int32_t>) return ElementType::Int32;
  if constexpr (std::is_same_v<Element, std::int64_t>) return ElementType::Int64;
  if constexpr (std::is_same_v<Element, std::uint8_t>) return ElementType::UInt8;
  if constexpr (std::is_same_v<Element, std::uint16_t>) return ElementType::UInt16;
  if constexpr (std::is_same_v<Element, std::uint32_t>) return ElementType::UInt32;
  if constexpr (std::is_same_v<Element, std::uint64_t>) return ElementType::UInt64;
  if constexpr (std::is_same_v<Element, HalfBits>) return ElementType::Half;
  if constexpr (std::is_same_v<Element, float>) return ElementType::Float;
  if constexpr (std::is_same_v<Element, double>) return ElementType::Double;
}

template <typename Element>
class TypedBufferView final : public BufferView {
 public:
  TypedBufferView(const void* data, long long length)
      : BufferView(data, length, 8 * sizeof(Element)) {}

  double valueDouble(long long index) const override {
    return elementToDouble(loadElement<Element>(data, index));
  }

  ElementType elementType() const override { return elementTypeOf<Element>(); }
};

using Int8BufferView = TypedBufferView<std::int8_t>;
using Int16BufferView = TypedBufferView<std::int16_t>;
using Int32BufferView = TypedBufferView<std::int32_t>;
using Int64BufferView = TypedBufferView<std::int64_t>;
using UInt8BufferView = TypedBufferView<std::uint8_t>;
using UInt16BufferView = TypedBufferView<std::uint16_t>;
using UInt32BufferView = TypedBufferView<std::uint32_t>;
using UInt64BufferView = TypedBufferView<std::uint64_t>;
using HalfBufferView = TypedBufferView<HalfBits>;
using FloatBufferView = TypedBufferView<float>;
using DoubleBufferView = TypedBufferView<double>;

// The view of `length` elements of `type` at `data`; null for Boolean, whose bits no view reads.
std::unique_ptr<BufferView> makeBufferView(ElementType type, const void* data, long long length);

}  // namespace vorn
