// Element types of primitive Arrow columns: the decoded type, its descriptor class, and views
// that read a value buffer in place. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vorn {

// The element type as decoded once from a format string; kernels test this, not the format.
enum class ElementType {
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Half,
  Float,
  Double
};

// ---- Type descriptors: stateless, identified by their class. ----

class Type {
 public:
  virtual ~Type() = default;
  virtual std::int64_t size() const = 0;  // element width in bits
  virtual bool is_primitive() const = 0;
};

template <std::int64_t Bits>
class PrimitiveType : public Type {
 public:
  std::int64_t size() const override { return Bits; }
  bool is_primitive() const override { return true; }
};

class Boolean final : public PrimitiveType<1> {};
class Int8 final : public PrimitiveType<8> {};
class Int16 final : public PrimitiveType<16> {};
class Int32 final : public PrimitiveType<32> {};
class Int64 final : public PrimitiveType<64> {};
class UInt8 final : public PrimitiveType<8> {};
class UInt16 final : public PrimitiveType<16> {};
class UInt32 final : public PrimitiveType<32> {};
class UInt64 final : public PrimitiveType<64> {};
class Half final : public PrimitiveType<16> {};
class Float final : public PrimitiveType<32> {};
class Double final : public PrimitiveType<64> {};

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

  // Converts elements [begin, begin + count) in order, writes the finite results to `out` and
  // returns how many it wrote. One virtual call per chunk keeps the per-element loop typed.
  virtual long long copyFinite(long long begin, long long count, double* out) const = 0;

  // The view matching `type`; null for a Boolean descriptor (bit-packed) or for no descriptor.
  static std::unique_ptr<BufferView> bufferViewFromType(const Type* type, const void* data,
                                                        long long length);

  const void* const data;
  const long long length;
  const std::int64_t bitWidth;
};

// IEEE 754 binary16 as stored: the raw 16 bits.
struct HalfBits {
  std::uint16_t bits;
};

// Exact decoding of every binary16 value (zero, subnormal, normal, infinity, NaN).
inline double halfToDouble(std::uint16_t bits) {
  const std::uint64_t sign = static_cast<std::uint64_t>(bits >> 15) << 63;
  const unsigned exponent = (bits >> 10) & 0x1F;
  const std::uint64_t fraction = bits & 0x3FF;
  if (exponent == 0) {
    const double magnitude = static_cast<double>(fraction) * 0x1p-24;  // exact
    return sign ? -magnitude : magnitude;
  }
  const std::uint64_t doubleExponent = exponent == 31 ? 2047 : exponent - 15 + 1023;
  const std::uint64_t out = sign | (doubleExponent << 52) | (fraction << 42);
  double result;
  std::memcpy(&result, &out, sizeof result);
  return result;
}

template <typename Element>
inline double elementToDouble(Element value) {
  // Integer conversions round to nearest, ties to even, in one step (u64 included).
  return static_cast<double>(value);
}
template <>
inline double elementToDouble<HalfBits>(HalfBits value) {
  return halfToDouble(value.bits);
}

// Arrow only recommends alignment, so every element load goes through memcpy.
template <typename Element>
inline Element loadElement(const void* data, long long index) {
  Element value;
  std::memcpy(&value, static_cast<const unsigned char*>(data) + index * sizeof(Element),
              sizeof(Element));
  return value;
}

// The typed conversion loop of every ingestion path: elements [begin, begin + count) of a buffer
// with a byte stride, converted to double; elements whose validity bit is clear (when there is a
// bitmap) and non-finite results are skipped. Returns how many values it wrote to `out`.
template <typename Element>
long long copyFiniteElements(const void* data, std::ptrdiff_t stride, const std::uint8_t* validity,
                             std::int64_t validityOffset, long long begin, long long count,
                             double* out) {
  long long written = 0;
  if (validity == nullptr && stride == static_cast<std::ptrdiff_t>(sizeof(Element))) {
    for (long long i = begin; i < begin + count; ++i) {
      const double value = elementToDouble(loadElement<Element>(data, i));
      out[written] = value;
      written += (value - value) == 0.0;  // false exactly for NaN and +-infinity
    }
    return written;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (long long i = begin; i < begin + count; ++i) {
    if (validity != nullptr) {
      const std::int64_t bit = validityOffset + i;
      if (((validity[bit >> 3] >> (bit & 7)) & 1) == 0) continue;
    }
    Element element;
    std::memcpy(&element, bytes + i * stride, sizeof element);
    const double value = elementToDouble(element);
    out[written] = value;
    written += (value - value) == 0.0;
  }
  return written;
}

template <typename Element>
class TypedBufferView final : public BufferView {
 public:
  TypedBufferView(const void* data, long long length)
      : BufferView(data, length, 8 * sizeof(Element)) {}

  double valueDouble(long long index) const override {
    return elementToDouble(loadElement<Element>(data, index));
  }

  long long copyFinite(long long begin, long long count, double* out) const override {
    return copyFiniteElements<Element>(data, sizeof(Element), nullptr, 0, begin, count, out);
  }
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

}  // namespace vorn
