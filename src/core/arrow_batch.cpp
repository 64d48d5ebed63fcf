#include "arrow_batch.h"

#include <algorithm>
#include <string>

#include "check.h"

namespace vorn::detail {

namespace {

const ArrowSchema* schemaAt(Address arrowSchemaPtr) {
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  return reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
}

}  // namespace

ArrowBatch importBatch(std::size_t numConditions, const std::vector<Address>& arrowArrayPtrs,
                       const std::vector<Address>& arrowSchemaPtrs) {
  assertWithMessage(arrowArrayPtrs.size() == arrowSchemaPtrs.size(),
                    "arrowArrayPtrs and arrowSchemaPtrs must be the same size");
  assertWithMessage(arrowArrayPtrs.size() >= numConditions + std::size_t{1},
                    "a pattern of " + std::to_string(numConditions) + " conditions needs " +
                        std::to_string(numConditions + std::size_t{1}) +
                        " columns (timestamps, then one per condition), got " +
                        std::to_string(arrowArrayPtrs.size()));

  // A record is checked live before any other field of it is read: a released record's format
  // may already be freed. The condition columns get the same check from intake, in column order.
  checkLive(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const char* format = schemaAt(arrowSchemaPtrs[0])->format;
  assertWithMessage(format != nullptr, "format must not be null");
  assertWithMessage(format[0] == 'L', "format must be uint64_t");
  ArrowBatch imported;
  imported.timestamps = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const auto rowCount = static_cast<std::uint64_t>(imported.timestamps->length);
  imported.batch.timestamps = {imported.timestamps->data, static_cast<std::size_t>(rowCount)};

  // The condition columns are searched in place, not copied.
  for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    const Column column = importColumn(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    assertWithMessage(column.type == ElementType::UInt64,
                      "condition column " + std::to_string(i) +
                          " must hold uint64 row positions (format \"L\"), got format \"" +
                          printableFormat(schemaAt(arrowSchemaPtrs[i])->format) + "\"");
    if (i > numConditions) continue;  // checked like the others, but not searched
    const U64Slice rows{column.data, static_cast<std::size_t>(column.length)};
    // The search reads the timestamp of every listed row. A refusal names the largest row.
    std::uint64_t largest = 0;
    if (firstBreak(rows, {rowCount}).fault != RowFault::None) {
      for (std::size_t r = 0; r < rows.size(); ++r) largest = std::max(largest, rows[r]);
    }
    assertWithMessage(largest < rowCount, "row position " + std::to_string(largest) +
                                              " in condition column " + std::to_string(i) +
                                              " is beyond the " + std::to_string(rowCount) +
                                              " rows of the timestamp column");
    imported.batch.conditions.push_back(rows);
  }
  return imported;
}

}  // namespace vorn::detail
