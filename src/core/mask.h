// Conditions given as masks: the rows where a boolean column is true. Arrow's bit-packed booleans
// (any bit offset, a validity bitmap whose nulls count as false) and NumPy's one byte per row (any
// stride) are read 64 rows at a time into one word of truth values, so that the cost goes with
// the words and the true rows, not with every row. Nothing here throws.
#pragma once

#include <cstdint>

#include "column.h"

namespace vorn {

// How many rows of `column` (Boolean or ByteBoolean) are true.
std::uint64_t countTrue(const Column& column);

// Writes first + i for every true row i of `column`, ascending, to `out`, which has room for
// countTrue(column) of them. Returns the end of what it wrote.
std::uint64_t* writeTrueRows(const Column& column, std::uint64_t first, std::uint64_t* out);

}  // namespace vorn
