// Sorting plain values and 128-bit keys ascending: with Highway's vqsort where the build has it
// (one sorter per thread, made once, so that a sort allocates nothing), std::sort otherwise. Values
// of one type have one ascending order (finite doubles up to the sign of zero), so the choice
// changes no result, only the cost. Nothing here throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

void sortAscending(double* values, std::size_t size);
void sortAscending(std::uint64_t* values, std::size_t size);

// A 128-bit key that orders as the pair (hi, lo), laid out as Highway's: low half first.
struct alignas(16) Key128 {
  std::uint64_t lo;
  std::uint64_t hi;
};
void sortAscending(Key128* keys, std::size_t size);

}  // namespace vorn
