#include "matcher.h"

#include <algorithm>
#include <string>
#include <utility>

#include "check.h"
#include "types.h"

namespace vorn {

namespace {

// A list of uint64 read in place (a condition column, or a window of one); Arrow buffers need not
// be aligned, so elements are loaded byte-wise.
struct Slice {
  const void* data;
  std::size_t length;
  std::size_t size() const { return length; }
  std::uint64_t operator[](std::size_t i) const {
    return loadElement<std::uint64_t>(data, static_cast<long long>(i));
  }
  Slice window(std::size_t begin, std::size_t end) const {
    return {static_cast<const unsigned char*>(data) + 8 * begin, end - begin};
  }
};

struct Node {
  std::uint64_t value;
  std::size_t parent;  // position in the previous level
};

// Working memory of the tuple search, reused from one start event to the next.
struct SearchState {
  std::vector<std::vector<Node>> levels;
  Tuple tuple;
};

bool accepts(std::uint64_t last, std::uint64_t c, std::uint64_t gap) {
  return last <= c && c <= last + gap;  // the sum wraps modulo 2^64
}

// Breadth-first expansion, one level per condition; each node links to its parent instead of
// copying its prefix. `emit` receives every complete tuple in first-in first-out order.
template <typename Emit>
void expandTuples(const std::vector<std::uint32_t>& maxGaps, const Slice* lists, std::size_t count,
                  SearchState& state, Emit&& emit) {
  Tuple& tuple = state.tuple;
  tuple.resize(count);
  if (count == 1) {
    tuple[0] = lists[0][0];
    emit(tuple);
    return;
  }
  // Level k holds the accepted values of condition k; the last condition is never stored.
  std::vector<std::vector<Node>>& levels = state.levels;
  levels.resize(std::max(levels.size(), count - 1));
  levels[0].assign(1, Node{lists[0][0], 0});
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
    if (children.empty()) return;
  }
  const std::size_t lastLevel = count - 2;
  const Slice final = lists[count - 1];
  const std::uint64_t gap = maxGaps[lastLevel];
  for (const Node& leaf : levels[lastLevel]) {
    const Node* node = &leaf;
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

std::vector<Slice> slicesOf(const Columns& lists) {
  std::vector<Slice> slices;
  for (const std::vector<std::uint64_t>& list : lists) slices.push_back({list.data(), list.size()});
  return slices;
}

// The sparse search over lists read in place; `emit` receives every match in order.
template <typename Emit>
void search(const std::vector<std::uint32_t>& maxGaps, const void* timestamps,
            const std::vector<Slice>& conditions, Emit&& emit) {
  const std::size_t numConditions = maxGaps.size() + 1;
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

  for (; cursors[0] < conditions[0].size(); ++cursors[0]) {
    candidates[0] = conditions[0].window(cursors[0], cursors[0] + 1);
    std::uint64_t lower = timestampOf(conditions[0][cursors[0]]);
    std::uint64_t upper = numConditions > 1 ? lower + maxGaps[0] : lower;
    bool collecting = true;  // every candidate list so far is non-empty
    for (std::size_t k = 1; k < numConditions; ++k) {
      const Slice& list = conditions[k];
      std::size_t& cursor = cursors[k];
      while (cursor < list.size() && timestampOf(list[cursor]) < lower) ++cursor;
      // Cursors never move back: no later start event can find a candidate here either.
      if (cursor == list.size()) return;
      const std::uint64_t first = timestampOf(list[cursor]);
      std::size_t end = cursor;
      if (collecting) {
        while (end < list.size() && timestampOf(list[end]) <= upper) ++end;
      }
      candidates[k] = list.window(cursor, end);
      lower = first;
      if (k + 1 < numConditions && end > cursor) upper = timestampOf(list[end - 1]) + maxGaps[k];
      collecting = collecting && end > cursor;
    }
    if (collecting) expandTuples(maxGaps, candidates.data(), numConditions, state, emit);
  }
}

// A validated Arrow batch: the columns' views, which must outlive the search over them.
struct ArrowBatch {
  std::unique_ptr<BufferView> timestamps;
  std::vector<std::unique_ptr<BufferView>> views;
  std::vector<Slice> conditions;
};

const ArrowSchema* schemaAt(Address arrowSchemaPtr) {
  assertWithMessage(arrowSchemaPtr != 0, "arrowSchema address must not be 0");
  return reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);
}

ArrowBatch importBatch(std::size_t numConditions, const std::vector<Address>& arrowArrayPtrs,
                       const std::vector<Address>& arrowSchemaPtrs) {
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
  ArrowBatch batch;
  batch.timestamps = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
  const auto rowCount = static_cast<std::uint64_t>(batch.timestamps->length);

  // The condition columns are searched in place, not copied.
  for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
    ArrowColumn column = importColumn(arrowArrayPtrs[i], arrowSchemaPtrs[i]);
    assertWithMessage(column.type == ElementType::UInt64,
                      "condition column " + std::to_string(i) +
                          " must hold uint64 row positions (format \"L\"), got format \"" +
                          printableFormat(schemaAt(arrowSchemaPtrs[i])->format) + "\"");
    if (i > numConditions) continue;  // checked like the others, but not searched
    const Slice rows{column.view->data, static_cast<std::size_t>(column.view->length)};
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) largest = std::max(largest, rows[r]);
    // The search reads the timestamp of every listed row.
    assertWithMessage(largest < rowCount, "row position " + std::to_string(largest) +
                                              " in condition column " + std::to_string(i) +
                                              " is beyond the " + std::to_string(rowCount) +
                                              " rows of the timestamp column");
    batch.conditions.push_back(rows);
    batch.views.push_back(std::move(column.view));
  }
  return batch;
}

}  // namespace

// ---- Matches ----

Matches::Matches(std::size_t conditions) : blocks_(conditions) {}

void Matches::append(const Tuple& tuple) {
  if (used_ == kBlock) {
    // new[] without () leaves the block uninitialised: every slot is written before it is read.
    for (auto& series : blocks_) series.emplace_back(new std::uint64_t[kBlock]);
    used_ = 0;
  }
  for (std::size_t i = 0; i < blocks_.size(); ++i) blocks_[i].back()[used_] = tuple[i];
  ++used_;
  ++size_;
}

void Matches::copyColumn(std::size_t condition, std::uint64_t* out) const {
  std::size_t left = size_;
  for (const auto& block : blocks_[condition]) {
    const std::size_t count = std::min(left, kBlock);
    out = std::copy(block.get(), block.get() + count, out);
    left -= count;
  }
}

// ---- CEP ----

CEP::CEP(std::vector<std::uint32_t> gaps) : maxGaps_(std::move(gaps)) {}

std::vector<Tuple> CEP::findTuples(Columns candidates) const {
  const std::vector<Slice> lists = slicesOf(candidates);
  std::vector<Tuple> result;
  SearchState state;
  expandTuples(maxGaps_, lists.data(), lists.size(), state,
               [&](const Tuple& t) { result.push_back(t); });
  return result;
}

Columns CEP::sparseFind(const void* timestamps, Columns conditions) const {
  Columns result(numConditions());
  search(maxGaps_, timestamps, slicesOf(conditions), [&](const Tuple& t) {
    for (std::size_t i = 0; i < result.size(); ++i) result[i].push_back(t[i]);
  });
  return result;
}

Matches CEP::matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                             const std::vector<Address>& arrowSchemaPtrs) const {
  const ArrowBatch batch = importBatch(numConditions(), arrowArrayPtrs, arrowSchemaPtrs);
  Matches matches(numConditions());
  search(maxGaps_, batch.timestamps->data, batch.conditions,
         [&](const Tuple& t) { matches.append(t); });
  return matches;
}

}  // namespace vorn
