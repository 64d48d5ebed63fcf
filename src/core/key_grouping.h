// The entries of a list grouped by key, stably: a counting sort in shares of the list that may
// run side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "search_steps.h"

namespace vorn::detail {

// The entries of a list grouped by key, stably (a counting sort), in shares of the list that may
// run side by side: each share counts its keys, settle() turns the counts into each share's first
// place per key, then each share places its entries. The member functions taking a keepGoing()
// ask it every few thousand entries and return false when told to stop.
class KeyGrouping {
 public:
  KeyGrouping(const Slice& list, const std::uint32_t* keys, std::size_t keyCount,
              std::size_t shares)
      : list_(list),
        keys_(keys),
        next_(shares, std::vector<std::size_t>(std::max<std::size_t>(keyCount, 1), 0)) {}

  template <typename KeepGoing>
  bool count(std::size_t share, const KeepGoing& keepGoing) {
    std::vector<std::size_t>& counts = next_[share];
    return eachEntry(share, keepGoing, [&](std::size_t i) { ++counts[keys_[list_[i]]]; });
  }

  // Once every share has counted: key g's places are offsets[g] to offsets[g + 1].
  void settle(std::vector<std::size_t>& offsets) {
    const std::size_t keyCount = next_[0].size();
    offsets.resize(keyCount + 1);
    std::size_t at = 0;
    for (std::size_t key = 0; key < keyCount; ++key) {
      offsets[key] = at;
      for (std::vector<std::size_t>& next : next_) at += std::exchange(next[key], at);
    }
    offsets[keyCount] = at;
  }

  // After settle(): place(i, at) puts entry i of share `share` at place `at`.
  template <typename Place, typename KeepGoing>
  bool place(std::size_t share, Place&& place, const KeepGoing& keepGoing) {
    std::vector<std::size_t>& next = next_[share];
    return eachEntry(share, keepGoing, [&](std::size_t i) { place(i, next[keys_[list_[i]]]++); });
  }

 private:
  // visit(i) for the entries i of share `share`, in order.
  template <typename KeepGoing, typename Visit>
  bool eachEntry(std::size_t share, const KeepGoing& keepGoing, Visit&& visit) const {
    constexpr std::size_t kEntriesPerAsk = 4096;
    const std::size_t shares = next_.size();
    const Range entries{list_.size() * share / shares, list_.size() * (share + 1) / shares};
    for (std::size_t i = entries.begin; i < entries.end; ++i) {
      if ((i - entries.begin) % kEntriesPerAsk == 0 && !keepGoing()) return false;
      visit(i);
    }
    return true;
  }

  Slice list_;
  const std::uint32_t* keys_;
  std::vector<std::vector<std::size_t>> next_;  // per share, per key: a count, then a place
};

}  // namespace vorn::detail
