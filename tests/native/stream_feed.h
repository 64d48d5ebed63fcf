// Shared by the native tests of matcher streams and their encoding: random rows of events, and
// feeding a stream a range of them as one batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "keys.h"
#include "matcher.h"
#include "matcher_reference.h"
#include "stream.h"

namespace vorn_test {

struct StreamData {
  std::vector<std::uint64_t> timestamps;
  Lists lists;
  std::vector<std::uint32_t> keys;  // ids in one table: "k0", "k1", ...
};

inline StreamData randomData(std::size_t n, std::size_t conditions, unsigned seed,
                             std::uint32_t keyCount) {
  std::mt19937_64 random(seed);
  StreamData d;
  std::uint64_t t = 0;
  for (std::size_t row = 0; row < n; ++row) {
    t += random() % 3;
    d.timestamps.push_back(t);
    d.keys.push_back(keyCount ? static_cast<std::uint32_t>(random() % keyCount) : 0);
  }
  d.lists.resize(conditions);
  for (std::vector<std::uint64_t>& list : d.lists) {
    for (std::size_t row = 0; row < n; ++row) {
      if (random() % 3 == 0) list.push_back(row);
    }
  }
  return d;
}

// Feeds rows [begin, end) of `d`, positions made local; returns the matches as tuples.
inline std::vector<std::vector<std::uint64_t>> feedRows(vorn::MatcherStream& stream,
                                                        const StreamData& d, std::size_t begin,
                                                        std::size_t end,
                                                        const vorn::KeyTable* table = nullptr) {
  Lists local(d.lists.size());
  for (std::size_t k = 0; k < d.lists.size(); ++k) {
    for (const std::uint64_t row : d.lists[k]) {
      if (row >= begin && row < end) local[k].push_back(row - begin);
    }
  }
  vorn::Batch batch;
  batch.timestamps = {d.timestamps.data() + begin, end - begin};
  for (const std::vector<std::uint64_t>& list : local)
    batch.conditions.push_back({list.data(), list.size()});
  if (table != nullptr) {
    batch.keys = d.keys.data() + begin;
    batch.keyCount = static_cast<std::uint32_t>(table->size());
  }
  const vorn::StreamMatches found = stream.feed(batch, table);
  std::vector<std::vector<std::uint64_t>> tuples(found.count);
  for (std::size_t m = 0; m < found.count; ++m) {
    for (std::size_t k = 0; k < found.conditions; ++k) {
      tuples[m].push_back(found.rows[k * found.count + m]);
    }
  }
  return tuples;
}

}  // namespace vorn_test
