/*
 * Builds the keys inside the result's own row buffer, with each entry's index in the low bits, so
 * ties fall in list order without a stable sort. When keys would not fit 64 bits, the indices are
 * sorted stably instead and the rows gathered through them.
 */
#include "row_sort.h"

#include <algorithm>
#include <numeric>

#include "sort.h"

namespace vorn {

SortedRows sortRows(const U64Slice& list, Interrupt* interrupt) {
  const std::size_t size = list.size();
  SortedRows sorted;
  sorted.rows.resize(size);
  sorted.positions.resize(size);
  if (interrupt != nullptr) interrupt->pollEveryStep();
  // The bits that the places take, below those of the rows.
  int placeBits = 0;
  // Counts the bits of the highest index: 5 entries give 4, so 3 bits; 0 or 1 entry gives none.
  for (std::size_t last = size > 0 ? size - 1 : 0; last != 0; last >>= 1) ++placeBits;
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < size; ++i) largest = std::max(largest, list[i]);
  // Zero place bits are accepted first, since a shift by 64 would be undefined.
  if (placeBits == 0 || (placeBits < 64 && largest >> (64 - placeBits) == 0)) {
    std::uint64_t* keys = sorted.rows.data();
    for (std::size_t i = 0; i < size; ++i) keys[i] = list[i] << placeBits | i;
    sortAscending(keys, size);
    const std::uint64_t placeMask = (std::uint64_t{1} << placeBits) - 1;
    for (std::size_t i = 0; i < size; ++i) {
      sorted.positions[i] = static_cast<std::size_t>(keys[i] & placeMask);
      keys[i] >>= placeBits;
    }
  } else {
    std::iota(sorted.positions.begin(), sorted.positions.end(), std::size_t{0});
    std::stable_sort(sorted.positions.begin(), sorted.positions.end(),
                     [&](std::size_t a, std::size_t b) { return list[a] < list[b]; });
    for (std::size_t i = 0; i < size; ++i) sorted.rows[i] = list[sorted.positions[i]];
  }
  if (interrupt != nullptr) interrupt->pollEveryStep();
  return sorted;
}

}  // namespace vorn
