// The matches of one batch in two passes: the first counts the matches of every start event and
// keeps what the second needs to write those of the starts that have some (a start's windows,
// its few matches, or its index alone when links over the whole lists cover it); the second
// writes them straight into the caller's result. Both passes split the start events into
// contiguous chunks searched side by side (two threads for large batches); the results are those
// of one pass in order, whatever the number of chunks. With gaps in time, links over the whole
// lists count every start's matches: the plan places them without a search, and the second pass
// writes them from the links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "interrupt.h"
#include "memory.h"
#include "search_options.h"

namespace vorn {

namespace detail {
struct BatchSearch;  // the search over one batch, private to the matcher
}  // namespace detail

// A result that cannot fit in the memory this process can still get: the facts (matches,
// conditions, bytes of the result, bytes needed with the working memory of the call that writes
// it, bytes available), which the message also states, for a caller that says how to ask for
// less. A count or a size past 64 bits is said so, not printed as a capped value. Not a
// std::bad_alloc: the binding layer raises MemoryError with this message, which pybind11 drops
// for bad_alloc.
class OutOfMemory : public std::runtime_error {
 public:
  // `matches`, `resultBytes` and `bytesNeeded` are kNoLimit when they are that or more.
  OutOfMemory(std::uint64_t matches, std::size_t conditions, std::uint64_t resultBytes,
              std::uint64_t bytesNeeded, std::uint64_t bytesAvailable);

  std::uint64_t matches() const { return matches_; }
  // Whether matches() is the number of matches (kNoLimit: at least that many, too many to count).
  bool counted() const { return matches_ != kNoLimit; }
  std::size_t conditions() const { return conditions_; }
  std::uint64_t resultBytes() const { return resultBytes_; }
  std::uint64_t bytesNeeded() const { return bytesNeeded_; }
  std::uint64_t bytesAvailable() const { return bytesAvailable_; }

 private:
  std::uint64_t matches_;
  std::size_t conditions_;
  std::uint64_t resultBytes_;
  std::uint64_t bytesNeeded_;
  std::uint64_t bytesAvailable_;
};

// Any other allocation failure of a matcher call: the message states the size of the batch (its
// rows, and the row positions listed by its conditions) and the bytes available. The binding
// layer raises MemoryError with it.
class SearchOutOfMemory : public std::runtime_error {
 public:
  SearchOutOfMemory(std::uint64_t rows, std::uint64_t listed, std::size_t conditions,
                    std::uint64_t bytesAvailable);
};

// The matches of one batch, counted and located but not written yet. It reads the batch's
// memory, which must outlive it.
class MatchPlan {
 public:
  MatchPlan(MatchPlan&&) noexcept;
  MatchPlan& operator=(MatchPlan&&) noexcept;
  ~MatchPlan();

  std::size_t conditions() const;
  // The number of matches; when exceeded(), the number found when the count stopped.
  std::uint64_t size() const { return size_; }
  // More matches than SearchOptions::maxMatches: the count stopped early and fill writes nothing.
  bool exceeded() const { return exceeded_; }
  // Bytes of the (conditions(), size()) uint64 result; kNoLimit when that many or more.
  std::uint64_t resultBytes() const;
  // The memory it takes to write the result: the address space of its array (largeFootprint)
  // and what fill() takes besides, a stack and a heap arena for each thread it starts.
  std::uint64_t bytesNeeded() const;

  // Throws OutOfMemory, with the count, the bytes needed and the bytes available, when the
  // result cannot be written with the memory this process can still get (availableMemoryFor:
  // the memory kept for later calls goes back first when that makes the difference).
  void checkResultFits() const;
  // The error for this plan's result with `bytesAvailable` left: for an allocation that fails
  // after all.
  OutOfMemory outOfMemory(std::uint64_t bytesAvailable) const;

  // Writes the matches to out, a (conditions(), size()) array in C order: row k holds the row
  // positions of condition k, match after match. Throws whatever the interrupt's check throws.
  void fill(std::uint64_t* out, Interrupt* interrupt = nullptr) const;

 private:
  friend class CEP;
  struct Chunk;
  // The first pass over `search` (CEP::plan): links made, starts counted.
  MatchPlan(std::shared_ptr<detail::BatchSearch> search, const SearchOptions& options);

  std::shared_ptr<const detail::BatchSearch> search_;
  std::vector<Chunk> chunks_;
  // With gaps in time, instead of chunks: the matches of entry e of the links' list 0, when it
  // has some, are written from column placed_[e] of the result (unset for the others).
  LargeVector<std::uint64_t> placed_;
  PerStart perStart_ = PerStart::All;
  std::uint64_t size_ = 0;
  bool exceeded_ = false;
};

}  // namespace vorn
