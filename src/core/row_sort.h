// Row positions sorted stably, each carrying its place in the list as given: how a search with
// gaps in time puts a list that came out of order back in row order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch.h"
#include "interrupt.h"
#include "memory.h"

namespace vorn {

// A list of row positions in ascending order, equal rows in the order they were listed.
struct SortedRows {
  LargeVector<std::uint64_t> rows;
  LargeVector<std::size_t> positions;  // per entry of `rows`: its place in the list as given
};

// `list` sorted by row. Each row and its place are packed into one integer and sorted as such
// (the rows of a batch and the places of a list fit in 64 bits together); a list whose rows and
// places do not is sorted by comparisons. Polls `interrupt` (if any) before and after the sort.
// Throws std::bad_alloc, or what the interrupt throws.
SortedRows sortRows(const U64Slice& list, Interrupt* interrupt);

}  // namespace vorn
