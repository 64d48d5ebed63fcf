/*
 * Turns a column's run-time element type into typed loops: visitElement picks the type once per
 * call, so the loop over elements never branches on it. Both conversions to double share one loop
 * and differ only in whether nulls and non-finite values are dropped or keep their place.
 */
#include "column.h"

#include <cstring>
#include <type_traits>

namespace vorn {

std::size_t elementSize(ElementType type) {
  // Booleans return early because visitElement would visit them as uint8_t, giving bit-packed data
  // a stride of 1 instead of 0.
  if (type == ElementType::Boolean) return 0;
  if (type == ElementType::ByteBoolean) return 1;
  return visitElement(type, [](auto element) { return sizeof element; });
}

Column denseColumn(ElementType type, const void* data, std::int64_t length) {
  return {type, data, static_cast<std::ptrdiff_t>(elementSize(type)), length};
}

// The loop stores each value before deciding to keep it, so `out` needs room for `count` values:
// 1, NaN, 3 leaves 1, 3 and returns 2.
long long copyFinite(const Column& column, long long begin, long long count, double* out) {
  return visitElement(column.type, [&](auto element) {
    return copyFiniteElements<decltype(element)>(column.data, column.stride, column.validity,
                                                 column.bitOffset, begin, count, out);
  });
}

void copyAll(const Column& column, long long begin, long long count, double* out) {
  visitElement(column.type, [&](auto element) {
    return copyFiniteElements<decltype(element), Skip::None>(
        column.data, column.stride, column.validity, column.bitOffset, begin, count, out);
  });
}

bool isInteger(ElementType type) {
  switch (type) {
    case ElementType::Int8:
    case ElementType::Int16:
    case ElementType::Int32:
    case ElementType::Int64:
    case ElementType::UInt8:
    case ElementType::UInt16:
    case ElementType::UInt32:
    case ElementType::UInt64: return true;
    default: return false;
  }
}

bool isBoolean(ElementType type) {
  return type == ElementType::Boolean || type == ElementType::ByteBoolean;
}

std::int64_t copyUnsigned(const Column& column, std::uint64_t* out) {
  return visitElement(column.type, [&](auto element) -> std::int64_t {
    using Element = decltype(element);
    if constexpr (std::is_integral_v<Element>) {
      const auto* bytes = static_cast<const unsigned char*>(column.data);
      for (std::int64_t i = 0; i < column.length; ++i) {
        if (!column.isValid(i)) return i;
        Element value;
        // The stride may be negative or leave elements unaligned, hence memcpy.
        std::memcpy(&value, bytes + i * column.stride, sizeof value);
        if constexpr (std::is_signed_v<Element>) {
          if (value < 0) return i;
        }
        out[i] = static_cast<std::uint64_t>(value);
      }
      return -1;
    } else {
      // Index 0 refuses the first element; an empty column still succeeds.
      return column.length > 0 ? 0 : -1;  // not an integer column
    }
  });
}

}  // namespace vorn
