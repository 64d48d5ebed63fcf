// The one element-type system of vorn and the columns it reads in place, whatever produced them:
// an Arrow array (a slice offset, a validity bitmap) or a NumPy array (any stride). The memory
// belongs to the caller, who keeps it alive and unchanged while the column is read. Nothing here
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vorn {

// The element type of a column's values, decoded once (from an Arrow format or a NumPy dtype);
// every reader dispatches on this, once per chunk.
enum class ElementType {
  Boolean,      // one bit per row (Arrow's bool): bit `bitOffset + i` of `data`, LSB first
  ByteBoolean,  // one byte per row (NumPy's bool): true when not zero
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

// What a conversion loop does with a row that is null or not finite.
enum class Skip {
  NonFinite,  // leave it out: the output is the kept values, compacted
  None,       // keep its place: a null becomes NaN, every other value converts as it is
};

// The typed conversion loop of every ingestion path: elements [begin, begin + count) of a buffer
// with a byte stride, converted to double. Elements whose validity bit is clear (when there is a
// bitmap) and non-finite results are left out (Skip::NonFinite), or written as NaN and as they
// are (Skip::None). Returns how many values it wrote to `out`.
template <typename Element, Skip skip = Skip::NonFinite>
long long copyFiniteElements(const void* data, std::ptrdiff_t stride, const std::uint8_t* validity,
                             std::int64_t bitOffset, long long begin, long long count,
                             double* out) {
  // false exactly for NaN and +-infinity
  const auto kept = [](double value) { return skip == Skip::None || (value - value) == 0.0; };
  long long written = 0;
  if (validity == nullptr && stride == static_cast<std::ptrdiff_t>(sizeof(Element))) {
    for (long long i = begin; i < begin + count; ++i) {
      const double value = elementToDouble(loadElement<Element>(data, i));
      out[written] = value;
      written += kept(value);
    }
    return written;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (long long i = begin; i < begin + count; ++i) {
    if (validity != nullptr) {
      const std::int64_t bit = bitOffset + i;
      if (((validity[bit >> 3] >> (bit & 7)) & 1) == 0) {
        if (skip == Skip::None) out[written++] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
    }
    Element element;
    std::memcpy(&element, bytes + i * stride, sizeof element);
    const double value = elementToDouble(element);
    out[written] = value;
    written += kept(value);
  }
  return written;
}

struct Column {
  ElementType type;       // booleans are read as masks only (mask.h)
  const void* data;       // element 0 (any slice offset already applied), or a Boolean's bitmap
  std::ptrdiff_t stride;  // bytes from one element to the next; may be negative; 0 for Boolean
  std::int64_t length;    // number of elements
  // Arrow validity bitmap (bit set: valid), read from bit `bitOffset` on; null: all valid.
  const std::uint8_t* validity = nullptr;
  // The bit of element 0 in `validity` and, for Boolean, in `data` (Arrow gives both one offset).
  std::int64_t bitOffset = 0;

  bool isValid(std::int64_t index) const {
    if (validity == nullptr) return true;
    const std::int64_t bit = bitOffset + index;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
};

// Calls visit(Element{}) with the element type that `type` stands for; booleans never reach it.
template <typename Visit>
auto visitElement(ElementType type, Visit&& visit) {
  switch (type) {
    case ElementType::Int8: return visit(std::int8_t{});
    case ElementType::Int16: return visit(std::int16_t{});
    case ElementType::Int32: return visit(std::int32_t{});
    case ElementType::Int64: return visit(std::int64_t{});
    case ElementType::UInt8: return visit(std::uint8_t{});
    case ElementType::UInt16: return visit(std::uint16_t{});
    case ElementType::UInt32: return visit(std::uint32_t{});
    case ElementType::UInt64: return visit(std::uint64_t{});
    case ElementType::Half: return visit(HalfBits{});
    case ElementType::Float: return visit(float{});
    case ElementType::Double: return visit(double{});
    case ElementType::Boolean:
    case ElementType::ByteBoolean: break;
  }
  return visit(std::uint8_t{});  // unreachable for a valid column
}

// Bytes of one element of `type` (Boolean: 0, its elements are bits).
std::size_t elementSize(ElementType type);

// A dense column over a contiguous buffer of `length` elements, all valid.
Column denseColumn(ElementType type, const void* data, std::int64_t length);

// Converts elements [begin, begin + count) in order, skipping nulls and non-finite values, writes
// the results to `out` and returns how many it wrote. One type dispatch per call keeps the
// per-element loop typed; callers pass chunks of a few hundred elements.
long long copyFinite(const Column& column, long long begin, long long count, double* out);

// Converts elements [begin, begin + count) in order, every one of them: a null becomes NaN, and
// NaN and infinities stay. Writes `count` values to `out`.
void copyAll(const Column& column, long long begin, long long count, double* out);

// True for the integer element types, signed or not.
bool isInteger(ElementType type);

// True for Boolean and ByteBoolean.
bool isBoolean(ElementType type);

// Copies the elements of an integer column, in order, into `out` as unsigned 64-bit integers.
// Returns the index of the first null or negative element (`out` holds the elements before it),
// or -1 when every element was copied.
std::int64_t copyUnsigned(const Column& column, std::uint64_t* out);

}  // namespace vorn
