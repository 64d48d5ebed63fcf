// A column of primitive values read in place, whatever produced it: an Arrow array (a slice
// offset, a validity bitmap) or a NumPy array (any stride). The memory belongs to the caller,
// who keeps it alive and unchanged while the column is read. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

namespace vorn {

struct Column {
  ElementType type;       // never Boolean: bits are not addressable elements
  const void* data;       // element 0 (any slice offset already applied)
  std::ptrdiff_t stride;  // bytes from one element to the next; may be negative
  std::int64_t length;    // number of elements
  // Arrow validity bitmap (bit set: valid), read from bit `validityOffset` on; null: all valid.
  const std::uint8_t* validity = nullptr;
  std::int64_t validityOffset = 0;

  bool isValid(std::int64_t index) const {
    if (validity == nullptr) return true;
    const std::int64_t bit = validityOffset + index;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }
};

// Calls visit(Element{}) with the element type that `type` stands for; Boolean never reaches it.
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
    case ElementType::Boolean: break;
  }
  return visit(std::uint8_t{});  // unreachable for a valid column
}

// Bytes of one element of `type` (Boolean: 0).
std::size_t elementSize(ElementType type);

// A dense column over a contiguous buffer of `length` elements, all valid.
Column denseColumn(ElementType type, const void* data, std::int64_t length);

// Converts elements [begin, begin + count) in order, skipping nulls and non-finite values, writes
// the results to `out` and returns how many it wrote. One type dispatch per call keeps the
// per-element loop typed; callers pass chunks of a few hundred elements.
long long copyFinite(const Column& column, long long begin, long long count, double* out);

// True for the integer element types, signed or not.
bool isInteger(ElementType type);

// Copies the elements of an integer column, in order, into `out` as unsigned 64-bit integers.
// Returns the index of the first null or negative element (`out` holds the elements before it),
// or -1 when every element was copied.
std::int64_t copyUnsigned(const Column& column, std::uint64_t* out);

}  // namespace vorn
