/*
 * Matches event patterns by walking the first condition's entries as start events. For each start,
 * search uses timestamps to narrow the other conditions to windows of their lists, and
 * expandTuples chains the windows' row positions into tuples handed to a callback. findTuples runs
 * the expansion alone, while the Arrow entry points validate their columns before searching.
 * Slices own nothing, so the memory behind them must outlive the search.
 */
#include "cep.h"

#include <algorithm>
#include <string>
#include <utility>

#include "check.h"

namespace vorn {

// maxGaps is declared before numConditions, so it is already filled when its size is read here. No
// gaps means a pattern of one condition.
CEP::CEP(std::vector<std::uint32_t> gaps)
    : maxGaps(std::move(gaps)), numConditions(static_cast<std::uint32_t>(maxGaps.size() + 1)) {}

// Needs a count of at least 1 and a non-empty first list. With gaps {2, 2} and lists {1}, {2, 3},
// {4}, level 1 holds 2 and 3, and the tuples are (1, 2, 4) and (1, 3, 4). The tuple passed to emit
// is overwritten by the next match, so a receiver that keeps it must copy it.
template <typename Emit>
void CEP::expandTuples(const Slice* lists, std::size_t count, SearchState& state,
                       Emit&& emit) const {
  Tuple& tuple = state.tuple;
  tuple.resize(count);
  if (count == 1) {
    tuple[0] = lists[0][0];
    emit(tuple);
    return;
  }
  // Level k holds the accepted values of condition k; the last condition is never stored.
  std::vector<std::vector<Node>>& levels = state.levels;
  // Grows but never shrinks, so the inner vectors keep their capacity between start events.
  levels.resize(std::max(levels.size(), count - 1));
  levels[0].assign(1, Node{lists[0][0], 0});
  const auto accepts = [](std::uint64_t last, std::uint64_t c, std::uint64_t gap) {
    return last <= c && c <= last + gap;  // the sum wraps modulo 2^64
  };
  for (std::size_t level = 0; level + 2 < count; ++level) {
    // Children in queue order, then scan order: the first-in first-out order.
    const Slice next = lists[level + 1];
    const std::uint64_t gap = maxGaps[level];
    std::vector<Node>& children = levels[level + 1];
    children.clear();
    for (std::size_t parent = 0; parent < levels[level].size(); ++parent) {
      const std::uint64_t last = levels[level][parent].value;
      for (std::size_t i = 0; i < next.size(); ++i) {
        if (accepts(last, next[i], gap)) children.push_back({next[i], parent});
      }
    }
    // Deeper levels may still hold nodes of an earlier start event, so they must not be read after
    // this.
    if (children.empty()) return;
  }
  const std::size_t lastLevel = count - 2;
  const Slice final = lists[count - 1];
  const std::uint64_t gap = maxGaps[lastLevel];
  for (const Node& leaf : levels[lastLevel]) {
    const Node* node = &leaf;
    // Follows the parent links from the leaf back to level 0, filling the tuple from right to
    // left. The loop after it changes only the last slot.
    for (std::size_t level = lastLevel + 1; level-- > 0;) {
      tuple[level] = node->value;
      if (level > 0) node = &levels[level - 1][node->parent];
    }
    for (std::size_t i = 0; i < final.size(); ++i) {
      if (!accepts(leaf.value, final[i], gap)) continue;
      tuple[count - 1] = final[i];
      emit(tuple);
    }
  }
}

std::vector<CEP::Slice> CEP::slicesOf(const Columns& lists) {
  std::vector<Slice> slices;
  for (const std::vector<std::uint64_t>& list : lists) slices.push_back({list.data(), list.size()});
  return slices;
}

std::vector<Tuple> CEP::findTuples(Columns candidates) const {
  const std::vector<Slice> lists = slicesOf(candidates);
  std::vector<Tuple> result;
  SearchState state;
  expandTuples(lists.data(), lists.size(), state, [&](const Tuple& t) { result.push_back(t); });
  return result;
}

Columns CEP::sparseFind(const void* timestamps, Columns conditions) const {
  return search(timestamps, slicesOf(conditions));
}

// timestamps carries no length: matchArrowBatch checks the row positions against it, sparseFind
// leaves that to its caller. The cursors rely on lists in ascending time order. With gap 10,
// timestamps 0, 5, 20, 25 and lists {0, 2} and {1, 3}, start row 0 gets the window {1}, start row
// 2 moves the cursor on to row 3, and the result is {0, 2} and {1, 3}.
Columns CEP::search(const void* timestamps, const std::vector<Slice>& conditions) const {
  // Sized up front, so an early return still gives one column per condition.
  Columns result(numConditions);
  assertWithMessage(conditions.size() >= numConditions,
                    "need one row-position list per condition of the pattern");
  for (std::size_t i = 0; i < numConditions; ++i) {
    assertWithMessage(conditions[i].size() > 0, "condition is empty, should not happen");
  }
  const auto timestampOf = [timestamps](std::uint64_t row) {
    return loadElement<std::uint64_t>(timestamps, static_cast<long long>(row));
  };

  // The candidates of condition k are the entries of its list from its cursor up to the end of
  // the window: slices of the lists, never copies.
  std::vector<std::size_t> cursors(numConditions, 0);
  std::vector<Slice> candidates(numConditions);
  SearchState state;
  const auto appendMatch = [&](const Tuple& t) {
    for (std::size_t i = 0; i < numConditions; ++i) result[i].push_back(t[i]);
  };

  for (; cursors[0] < conditions[0].size(); ++cursors[0]) {
    candidates[0] = conditions[0].window(cursors[0], cursors[0] + 1);
    std::uint64_t lower = timestampOf(conditions[0][cursors[0]]);
    // These bounds are timestamps, while the slices hold row positions. A pattern of one condition
    // has no maxGaps[0] to read.
    std::uint64_t upper = numConditions > 1 ? lower + maxGaps[0] : lower;
    bool collecting = true;  // every candidate list so far is non-empty
    for (std::size_t k = 1; k < numConditions; ++k) {
      const Slice& list = conditions[k];
      std::size_t& cursor = cursors[k];
      while (cursor < list.size() && timestampOf(list[cursor]) < lower) ++cursor;
      // Cursors never move back: no later start event can find a candidate here either.
      if (cursor == list.size()) return result;
      const std::uint64_t first = timestampOf(list[cursor]);
      std::size_t end = cursor;
      // After an empty window this start event can give no tuple, so later windows are not
      // measured, but their cursors still advance for the next starts.
      if (collecting) {
        while (end < list.size() && timestampOf(list[end]) <= upper) ++end;
      }
      candidates[k] = list.window(cursor, end);
      lower = first;
      // The latest candidate here decides how far the next window reaches. list[end - 1] needs a
      // non-empty window, and maxGaps has no entry for the last condition.
      if (k + 1 < numConditions && end > cursor) upper = timestampOf(list[end - 1]) + maxGaps[k];
      collecting = collecting && end > cursor;
    }
    if (collecting) expandTuples(candidates.data(), numConditions, state, appendMatch);
  }
  return result;
}

namespace {

const ArrowSchema* schemaAt(Address arrowSchemaPtr) {
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  return reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
}

}  // namespace

Columns CEP::matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                             const std::vector<Address>& arrowSchemaPtrs) const {
  assertWithMessage(arrowArrayPtrs.size() == arrowSchemaPtrs.size(),
                    "arrowArrayPtrs and arrowSchemaPtrs must be the same size");
  assertWithMessage(arrowArrayPtrs.size() >= numConditions + std::size_t{1},
                    "a pattern of " + std::to_string(numConditions) + " conditions needs " +
                        std::to_string(numConditions + std::size_t{1}) +
                        " columns (timestamps, then one per condition), got " +
                        std::to_string(arrowArrayPtrs.size()));

  const char* format = schemaAt(arrowSchemaPtrs[0])->format;
  assertWithMessage(format != nullptr, "format must not be null");
  assertWithMessage(format[0] == 'L', "format must be uint64_t");
  // The format check above rules out a boolean column, the case where bufferFromArrow returns
  // null, so the view can be dereferenced.
  const std::unique_ptr<BufferView> timestampView =
      bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const auto rowCount = static_cast<std::uint64_t>(timestampView->length);

  // The condition columns are searched in place; their views stay alive until the search ends.
  std::vector<std::unique_ptr<BufferView>> views;
  std::vector<Slice> conditions;
  conditions.reserve(numConditions);
  for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    std::unique_ptr<BufferView> view = bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    const char* conditionFormat = schemaAt(arrowSchemaPtrs[i])->format;
    assertWithMessage(conditionFormat[0] == 'L',
                      "condition column " + std::to_string(i) +
                          " must hold uint64 row positions (format \"L\"), got format \"" +
                          printableFormat(conditionFormat) + "\"");
    if (i > numConditions) continue;  // checked like the others, but not searched
    const Slice rows{view->data, static_cast<std::size_t>(view->length)};
    // The largest entry decides for the whole list: with 4 timestamp rows, {1, 3} passes and {1,
    // 4} is refused.
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) largest = std::max(largest, rows[r]);
    // The search reads the timestamp of every listed row.
    assertWithMessage(largest < rowCount,
                      "row position " + std::to_string(largest) + " in condition column " +
                          std::to_string(i) + " is beyond the " + std::to_string(rowCount) +
                          " rows of the timestamp column");
    conditions.push_back(rows);
    views.push_back(std::move(view));
  }
  return search(timestampView->data, conditions);
}

pybind11::array_t<std::uint64_t> CEP::do_arrow_batch(std::vector<Address> arrowArrayPtrs,
                                                      std::vector<Address> arrowSchemaPtrs) const {
  const Columns columns = matchArrowBatch(arrowArrayPtrs, arrowSchemaPtrs);
  const std::size_t matches = columns[0].size();
  // Strides are in bytes: with 2 conditions and 3 matches they are 24 and 8, and condition 1
  // starts at out + 3.
  pybind11::array_t<std::uint64_t> result(
      std::vector<pybind11::ssize_t>{numConditions, static_cast<pybind11::ssize_t>(matches)},
      std::vector<pybind11::ssize_t>{static_cast<pybind11::ssize_t>(8 * matches), 8});
  std::uint64_t* out = result.mutable_data();
  for (std::size_t i = 0; i < numConditions; ++i) {
    std::copy(columns[i].begin(), columns[i].end(), out + i * matches);
  }
  return result;
}

}  // namespace vorn
