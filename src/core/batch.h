// One batch of events as the matcher reads it, in place: a timestamp per row and, per condition,
// the rows where it holds; and the rules such a list of row positions must keep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "time_span.h"
#include "types.h"

namespace vorn {

// uint64 values read in place (a timestamp column, a row-position list, a window of one); Arrow
// buffers need not be aligned, so elements are loaded byte-wise.
struct U64Slice {
  const void* data = nullptr;
  std::size_t length = 0;

  std::size_t size() const { return length; }
  std::uint64_t operator[](std::size_t i) const {
    return loadElement<std::uint64_t>(data, static_cast<long long>(i));
  }
  U64Slice window(std::size_t begin, std::size_t end) const {
    return {static_cast<const unsigned char*>(data) + 8 * begin, end - begin};
  }
};

// One batch as the search reads it. The memory belongs to the caller, who keeps it alive and
// unchanged until the search (and every fill of its plan) has returned.
struct Batch {
  U64Slice timestamps;               // one per row
  std::vector<U64Slice> conditions;  // per condition, the rows where it holds; may be empty
  TimeUnit unit = TimeUnit::None;    // what the timestamps count, when they count time
  // With keys: one per row, below keyCount; a match's rows then all share one key.
  const std::uint32_t* keys = nullptr;
  std::uint32_t keyCount = 0;
  // With gaps in rows and time, optionally: per condition, the row number of each row it lists
  // (as many as the list's entries), which the gaps between rows and the matches written take in
  // place of the row's position. Numbers grow with positions, and a row has one number in every
  // list, so that rows far apart in number may lie side by side in the columns. Empty: every
  // row's number is its position. With gaps in time only the order of rows counts: they are not
  // read.
  std::vector<U64Slice> rowNumbers{};
};

// The rules a list of row positions keeps: every position lies below rowCount (the search reads
// the timestamp of every listed row); when `ascending`, above the one before it; when
// `timestamps` are given (rowCount of them), the timestamps of the listed rows never decrease
// along the list, which is what a search with gaps in rows and time relies on: its cursors only
// move forward, each past the entries timed before a window.
struct RowRules {
  std::uint64_t rowCount = 0;
  bool ascending = false;
  const U64Slice* timestamps = nullptr;
};

// The rule a list of row positions breaks at a position.
enum class RowFault {
  None,          // it keeps them all
  Beyond,        // not below rowCount
  NotAscending,  // not above the position before it
  Earlier        // its row's timestamp lies below that of the position before it
};

struct RowBreak {
  std::size_t position = 0;  // the list's size when it breaks no rule
  RowFault fault = RowFault::None;
};

// The first position of `rows` that breaks `rules`, and the rule it breaks. Throws nothing.
RowBreak firstBreak(const U64Slice& rows, const RowRules& rules);

// A batch refused for a list that breaks a rule: which list, and where.
class RowRuleError : public std::invalid_argument {
 public:
  RowRuleError(std::size_t list, RowBreak broken);

  std::size_t list() const { return list_; }
  const RowBreak& broken() const { return broken_; }

 private:
  std::size_t list_;
  RowBreak broken_;
};

}  // namespace vorn
