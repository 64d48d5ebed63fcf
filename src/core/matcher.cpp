/*
 * Holds a pattern as the gaps between consecutive conditions and answers questions about one
 * batch: which matches exist, how many there are, and how far each start event or key gets. Batch
 * searches first turn the gaps into the batch's unit with gapsIn, then build a BatchSearch. plan
 * hands that search to a MatchPlan, while count, funnel and depths link it and then either read
 * per-start results directly, when inTime is set, or search in chunks and merge them. keyFunnel
 * builds on depths, sparseFind and matchArrowBatch on plan; findTuples drives a StartTree itself.
 */
#include "matcher.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "arrow_batch.h"
#include "batch_search.h"
#include "check.h"
#include "match_tree.h"
#include "memory.h"
#include "start_counter.h"

namespace vorn {

using detail::addSaturating;
using detail::ArrowBatch;
using detail::BatchSearch;
using detail::chunkCount;
using detail::CountChunk;
using detail::FunnelChunk;
using detail::importBatch;
using detail::searchInChunks;
using detail::Slice;
using detail::StartTree;

namespace {

// Equal neighbours pass, and so do lists of zero or one entry. findTuples passes the answer for
// each list to StartTree as its exact flag.
bool nonDecreasing(const Slice& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < s[i - 1]) return false;
  }
  return true;
}

}  // namespace

CEP::CEP(std::vector<std::uint32_t> gaps)
    : maxGaps_(gaps.begin(), gaps.end()), sums_(GapSums::Wrapping) {}

// spanUnits must be empty or hold one unit per gap: gapsIn indexes it by gap number without a
// check.
CEP::CEP(std::vector<std::uint64_t> gaps, std::vector<TimeUnit> spanUnits, GapSums sums)
    : maxGaps_(std::move(gaps)), spanUnits_(std::move(spanUnits)), sums_(sums) {}

CEP CEP::within(std::vector<std::uint64_t> gaps) {
  return CEP(std::move(gaps), {}, GapSums::Saturating);
}

CEP CEP::within(const std::vector<TimeSpan>& spans) {
  std::vector<std::uint64_t> counts;
  std::vector<TimeUnit> units;
  for (const TimeSpan& span : spans) {
    if (span.unit == TimeUnit::None || span.count > kLongestSpan) {
      throw std::invalid_argument("a time span is a count of at most 2^63 - 1 units of time");
    }
    counts.push_back(span.count);
    units.push_back(span.unit);
  }
  // With no spans both vectors are empty, so the result has a single condition and timeSpans() is
  // false: it then accepts timestamps without a unit.
  return CEP(std::move(counts), std::move(units), GapSums::Saturating);
}

std::vector<std::uint64_t> CEP::gapsIn(TimeUnit unit) const {
  // Tested before the unit, so plain gaps work with every unit, None included.
  if (!timeSpans()) return maxGaps_;
  if (unit == TimeUnit::None) {
    throw std::invalid_argument("a pattern of time spans needs timestamps in a unit of time");
  }
  std::vector<std::uint64_t> gaps;
  for (std::size_t k = 0; k < maxGaps_.size(); ++k) {
    gaps.push_back(spanIn({maxGaps_[k], spanUnits_[k]}, unit));
  }
  return gaps;
}

MatchPlan CEP::plan(const Batch& batch, const SearchOptions& options) const {
  return MatchPlan(std::make_shared<BatchSearch>(gapsIn(batch.unit), sums_, batch, options),
                   options);
}

std::uint64_t CEP::count(const Batch& batch, const SearchOptions& options) const {
  BatchSearch search(gapsIn(batch.unit), sums_, batch, options);
  // Linking comes first because the code below branches on links, keyedLinks and inTime to choose
  // how to count.
  search.link(options.linking, options.interrupt, false);
  if (search.links) search.links->countMatches(options.interrupt);
  if (search.keyedLinks) {
    search.keyedLinks->countMatches(options.interrupt);
  }
  if (search.inTime) {
    // Every start's matches are the links': summed without a search.
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < search.starts(); ++s) {
      // Polls on entries 0, 4096, 8192 and so on: 10,000 starts poll three times, which keeps the
      // cost per start low while an interrupt still gets through.
      if (s % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      // A plain sum could wrap round to a small, plausible count; the saturating one stays at the
      // maximum.
      total = addSaturating(total, search.startMatches(s));
    }
    return total;
  }
  // Each chunk keeps only its own count, so no matches are stored. The merge saturates too, since
  // chunk counts that fit singly may overflow together.
  std::vector<CountChunk> chunks(chunkCount(search, options));
  searchInChunks(search, chunks, options.interrupt);
  std::uint64_t total = 0;
  for (const CountChunk& chunk : chunks) total = addSaturating(total, chunk.matches);
  return total;
}

std::vector<std::uint64_t> CEP::funnel(const Batch& batch, const SearchOptions& options) const {
  BatchSearch search(gapsIn(batch.unit), sums_, batch, options);
  search.link(options.linking, options.interrupt, false);
  search.findDepths(options.interrupt);
  std::vector<std::uint64_t> reached(numConditions(), 0);
  // Set in full here, so the tallies below cover levels 1 and up. With three conditions and starts
  // whose deepest levels are 2, 1, 0 and 2, the tallies give 4, 1, 2; the running sum from the end
  // then turns entry 1 into 3, giving 4, 3, 2. It stops before entry 0, which is already a total.
  reached[0] = search.starts();
  if (numConditions() == 1) return reached;
  if (search.inTime) {
    // Every start's depth is the links': tallied over list 0's entries, in whatever order.
    for (std::size_t entry = 0; entry < search.starts(); ++entry) {
      if (entry % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      // A start that gets no further than level 0 is skipped: reached[0] already includes it.
      if (const std::size_t deepest = search.depthOfEntry(entry)) ++reached[deepest];
    }
  } else {
    std::vector<FunnelChunk> chunks(chunkCount(search, options));
    searchInChunks(search, chunks, options.interrupt);
    for (const FunnelChunk& chunk : chunks) {
      for (std::size_t j = 1; j < numConditions(); ++j) reached[j] += chunk.deepest[j];
    }
  }
  // A start whose deepest level is j counts for every cut up to j.
  for (std::size_t j = numConditions() - 1; j-- > 1;) reached[j] += reached[j + 1];
  return reached;
}

std::vector<std::uint32_t> CEP::depths(const Batch& batch, const SearchOptions& options) const {
  std::vector<std::uint32_t> depths(batch.keyCount, 0);
  // Levels count from 0 but depths from 1, leaving 0 for keys without a start event. A key whose
  // starts reach levels 0 and 2 ends at depth 3; taking the maximum makes the order of calls
  // irrelevant.
  const auto reach = [&](std::uint64_t row, std::size_t deepest) {
    std::uint32_t& depth = depths[batch.keys[row]];
    depth = std::max(depth, static_cast<std::uint32_t>(deepest + 1));
  };
  // Every start event is a match of the pattern cut after condition 0.
  const Slice& starts = batch.conditions[0];
  for (std::size_t s = 0; s < starts.size(); ++s) {
    if (s % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
    reach(starts[s], 0);
  }
  if (numConditions() == 1) return depths;
  BatchSearch search(gapsIn(batch.unit), sums_, batch, options);
  search.link(options.linking, options.interrupt, false);
  search.findDepths(options.interrupt);
  if (search.inTime) {
    for (std::size_t entry = 0; entry < search.starts(); ++entry) {
      if (entry % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      reach(search.rowOfEntry(entry), search.depthOfEntry(entry));
    }
    return depths;
  }
  std::vector<FunnelChunk> chunks(chunkCount(search, options));
  // Must be set before the search runs, because the merge below reads each chunk's keyDepths.
  for (FunnelChunk& chunk : chunks) chunk.byKey = true;
  searchInChunks(search, chunks, options.interrupt);
  for (const FunnelChunk& chunk : chunks) {
    for (std::size_t key = 0; key < depths.size(); ++key) {
      // Merged by maximum where funnel adds: a key counts once, by its furthest start, whichever
      // chunk found it.
      depths[key] = std::max(depths[key], chunk.keyDepths[key]);
    }
  }
  return depths;
}

std::vector<std::uint64_t> CEP::keyFunnel(const Batch& batch, const SearchOptions& options) const {
  std::vector<std::uint64_t> reached(numConditions(), 0);
  for (const std::uint32_t depth : depths(batch, options)) {
    // Keys without a start event are left out; depth - 1 would wrap for them. With three
    // conditions, depths 3, 1, 0 and 3 tally to 1, 0, 2, and the sum from the end gives 3, 2, 2.
    // Unlike in funnel, that sum runs down to entry 0, which holds only a tally here.
    if (depth > 0) ++reached[depth - 1];
  }
  // A key of depth j counts for every cut up to j - 1.
  for (std::size_t j = numConditions() - 1; j-- > 0;) reached[j] += reached[j + 1];
  return reached;
}

std::vector<Tuple> CEP::findTuples(Columns candidates) const {
  // Fewer lists than conditions match just the first part of the pattern; surplus lists are
  // ignored.
  const std::size_t levels = std::min<std::size_t>(candidates.size(), numConditions());
  if (levels == 0 || candidates[0].empty()) return {};
  std::vector<Slice> windows;
  // Chars rather than bools, because std::vector<bool> has no data() to pass as an array.
  std::vector<char> exact;
  for (std::size_t k = 0; k < levels; ++k) {
    windows.push_back({candidates[k].data(), candidates[k].size()});
    exact.push_back(nonDecreasing(windows.back()));
  }
  const std::vector<std::uint64_t> gaps = gapsIn(TimeUnit::None);
  StartTree tree({gaps.data(), sums_}, exact.data());
  const std::uint64_t total = tree.count(windows.data(), levels, [] { return true; });
  // Dividing avoids a product that wraps: 4 levels and 2^62 matches would multiply to 0 in 64
  // bits, and the walk would then write into an empty array.
  if (total > std::vector<std::uint64_t>().max_size() / levels) throw std::bad_alloc();
  std::vector<std::uint64_t> rows(levels * total);
  tree.walk().writeAll(0, total, rows.data(), total, 0, [] { return true; });
  std::vector<Tuple> tuples(total, Tuple(levels));
  for (std::size_t k = 0; k < levels; ++k) {
    // The walk writes by column, with value k of match m at k * total + m. For two levels and
    // three matches, tuple 1 is rows[1] and rows[4].
    for (std::size_t m = 0; m < total; ++m) tuples[m][k] = rows[k * total + m];
  }
  return tuples;
}

Columns CEP::sparseFind(const void* timestamps, Columns conditions) const {
  const std::size_t numConditions = maxGaps_.size() + 1;
  assertWithMessage(conditions.size() >= numConditions,
                    "need one row-position list per condition of the pattern");
  for (std::size_t i = 0; i < numConditions; ++i) {
    assertWithMessage(conditions[i].size() > 0, "condition is empty, should not happen");
  }
  // Every listed row is read, so the timestamps reach at least as far as the largest.
  Batch batch{{timestamps, 0}, {}};
  for (std::size_t i = 0; i < numConditions; ++i) {
    // The slices point into the by-value parameter, which lives until the return and so outlasts
    // the plan that uses them.
    batch.conditions.push_back({conditions[i].data(), conditions[i].size()});
    for (const std::uint64_t row : conditions[i]) {
      // The caller gives no length, so it is derived from the rows: a largest row of 9 makes it
      // 10.
      batch.timestamps.length = std::max<std::size_t>(batch.timestamps.length, row + 1);
    }
  }
  const MatchPlan found = plan(batch);
  std::vector<std::uint64_t> rows(numConditions * found.size());
  found.fill(rows.data());
  Columns result(numConditions);
  for (std::size_t k = 0; k < numConditions; ++k) {
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(k * found.size());
    result[k].assign(begin, begin + static_cast<std::ptrdiff_t>(found.size()));
  }
  return result;
}

MatchPlan CEP::matchArrowBatch(const std::vector<Address>& arrowArrayPtrs,
                               const std::vector<Address>& arrowSchemaPtrs,
                               Interrupt* interrupt) const {
  // Imported outside the try block so that the handler can still read the batch's sizes. An
  // allocation failure during the import itself leaves as a plain std::bad_alloc.
  const ArrowBatch imported = importBatch(numConditions(), arrowArrayPtrs, arrowSchemaPtrs);
  // Checked before plan, whose gapsIn would report the same mistake as std::invalid_argument
  // instead.
  assertWithMessage(!timeSpans(),
                    "a pattern of time spans needs timestamps in a unit of time, and uint64 "
                    "timestamps have none");
  SearchOptions options;
  options.interrupt = interrupt;
  try {
    return plan(imported.batch, options);
  } catch (const std::bad_alloc&) {
    // The failed search has been unwound by now, so availableMemory() below measures what is left
    // afterwards, not at the moment of failure. A row listed under several conditions counts once
    // for each.
    std::uint64_t listed = 0;
    for (const U64Slice& rows : imported.batch.conditions) listed += rows.size();
    throw SearchOutOfMemory(imported.batch.timestamps.size(), listed,
                            imported.batch.conditions.size(), availableMemory());
  }
}

}  // namespace vorn
