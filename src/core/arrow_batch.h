// The intake of a batch passed by address: a uint64 timestamp column, then one uint64
// row-position column per condition, every column validated before the search.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "arrow.h"
#include "batch.h"
#include "types.h"

namespace vorn::detail {

// A validated Arrow batch: the timestamps' view, which must outlive the search over it.
struct ArrowBatch {
  std::unique_ptr<BufferView> timestamps;
  Batch batch;
};

// The batch of a pattern of `numConditions` conditions in the records at the addresses given:
// the timestamps' view and the batch over the columns. Columns beyond the pattern's are checked,
// not searched. Throws CheckError for a refused batch (address lists of different lengths, too few
// columns, a record intake refuses, a timestamp or condition column other than uint64, a row
// position beyond the timestamps).
ArrowBatch importBatch(std::size_t numConditions, const std::vector<Address>& arrowArrayPtrs,
                       const std::vector<Address>& arrowSchemaPtrs);

}  // namespace vorn::detail
