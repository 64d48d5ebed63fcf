// Matcher streams: feeds split anywhere against the plain reference over the whole, the widening
// corner, refused batches and interrupted feeds that change nothing, the bound on retained rows,
// keys across batches.
#include "stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keys.h"
#include "matcher_reference.h"
#include "stream_feed.h"
#include "stream_format.h"

namespace {

using namespace vorn;
using vorn_test::feedRows;
using vorn_test::Lists;
using vorn_test::randomData;
using vorn_test::StreamData;

// Checks that feeding a matcher stream in batches returns, all feeds together, the tuples that a
// plain reference finds over all rows at once. flatten joins the reference's tuples into one list,
// feedRows gives the stream one range of rows, and expectSplitEqualsWhole compares the two. The
// later tests build states and batches by hand to reach limits that random rows rarely meet:
// refused feeds, the largest row count, distances beyond 32 bits and the number of rows kept.
// Batches must go in by row order, since a stream refuses a time before its latest.
std::vector<std::vector<std::uint64_t>> flatten(const std::vector<Lists>& starts) {
  std::vector<std::vector<std::uint64_t>> all;
  for (const Lists& tuples : starts) all.insert(all.end(), tuples.begin(), tuples.end());
  return all;
}

// Every feed's matches in the order of the whole, and all of them together exactly the whole.
void expectSplitEqualsWhole(const std::vector<std::vector<std::vector<std::uint64_t>>>& feeds,
                            const std::vector<std::vector<std::uint64_t>>& whole) {
  std::vector<std::vector<std::uint64_t>> returned;
  for (const auto& feed : feeds) {
    // Tuples are ranked by their place in the whole. One that is not there ranks last and passes
    // here, but fails the comparison of the sorted lists below.
    EXPECT_TRUE(std::is_sorted(feed.begin(), feed.end(), [&](const auto& a, const auto& b) {
      return std::find(whole.begin(), whole.end(), a) < std::find(whole.begin(), whole.end(), b);
    }));
    returned.insert(returned.end(), feed.begin(), feed.end());
  }
  // A later feed can complete a tuple that stands early in the whole, so both sides are sorted
  // first. Comparing complete lists also catches a tuple returned twice.
  std::vector<std::vector<std::uint64_t>> expected = whole;
  std::sort(returned.begin(), returned.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(returned, expected);
}

TEST(StreamTest, SplitsAnywhereEqualTheReferenceOverTheWhole) {
  const std::vector<std::vector<std::uint32_t>> patterns = {{}, {2}, {3, 1}, {6, 0, 4}};
  // Forty seeds over four patterns give each pattern ten seeds. The empty pattern has no gap and
  // one condition, which is why the data gets gaps.size() + 1 lists.
  for (unsigned seed = 0; seed < 40; ++seed) {
    for (const GapsIn mode : {GapsIn::RowsAndTime, GapsIn::Time}) {
      const std::vector<std::uint32_t>& gaps = patterns[seed % patterns.size()];
      const StreamData d = randomData(60, gaps.size() + 1, seed, 0);
      const auto whole = flatten(mode == GapsIn::Time
                                     ? vorn_test::referenceStartsInTime(gaps, d.timestamps, d.lists)
                                     : vorn_test::referenceStarts(gaps, d.timestamps, d.lists));
      std::mt19937 random(seed);
      std::vector<std::size_t> bounds = {0};
      // Steps run from 0 to 8 rows, so some batches are empty, and the last bound is cut to
      // exactly 60.
      while (bounds.back() < 60)
        bounds.push_back(std::min<std::size_t>(60, bounds.back() + random() % 9));
      MatcherStream stream(CEP(gaps), mode);
      std::vector<std::vector<std::vector<std::uint64_t>>> feeds;
      for (std::size_t i = 1; i < bounds.size(); ++i) {
        feeds.push_back(feedRows(stream, d, bounds[i - 1], bounds[i]));
        // After every other feed the stream is replaced by its decoded encoding, so whatever later
        // matches need must survive the bytes. Both temporaries live until the statement ends,
        // which keeps the pointer valid during the decoding.
        if (i % 2) stream = decodeStream(encodeStream(stream).data(), encodeStream(stream).size());
      }
      SCOPED_TRACE("seed " + std::to_string(seed));
      expectSplitEqualsWhole(feeds, whole);
      EXPECT_EQ(stream.rowsFed(), 60u);
    }
  }
}

// Batches whose lists are all empty, or some of them, or that have no rows at all: the stream
// takes them, and together the feeds are still the search over the whole.
TEST(StreamTest, BatchesOfEmptyListsEqualTheReferenceOverTheWhole) {
  const std::vector<std::uint32_t> gaps = {9, 9};
  // The repeated 0 and 35 make batches without rows, one of them before the stream has seen any
  // row. feeds[2] is the range from 20 to 34.
  const std::vector<std::size_t> bounds = {0, 0, 20, 35, 35, 40, 50, 60};
  for (unsigned seed = 0; seed < 10; ++seed) {
    StreamData d = randomData(60, 3, seed, 0);
    for (std::size_t k = 0; k < 3; ++k) {
      // Rows 20-34 listed by no condition, rows 40-49 by condition 0 alone.
      std::vector<std::uint64_t>& list = d.lists[k];
      // remove_if keeps the order of what stays, so the lists remain ascending.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](std::uint64_t row) {
                                  return (row >= 20 && row < 35) ||
                                         (k > 0 && row >= 40 && row < 50);
                                }),
                 list.end());
    }
    for (const GapsIn mode : {GapsIn::RowsAndTime, GapsIn::Time}) {
      const auto whole = flatten(mode == GapsIn::Time
                                     ? vorn_test::referenceStartsInTime(gaps, d.timestamps, d.lists)
                                     : vorn_test::referenceStarts(gaps, d.timestamps, d.lists));
      MatcherStream stream(CEP(gaps), mode);
      std::vector<std::vector<std::vector<std::uint64_t>>> feeds;
      for (std::size_t i = 1; i < bounds.size(); ++i) {
        feeds.push_back(feedRows(stream, d, bounds[i - 1], bounds[i]));
      }
      SCOPED_TRACE("seed " + std::to_string(seed));
      EXPECT_TRUE(feeds[2].empty());  // no listed row, no match
      expectSplitEqualsWhole(feeds, whole);
      EXPECT_EQ(stream.rowsFed(), 60u);
    }
  }
}

TEST(StreamTest, KeyedFeedsTakeTheirOwnTables) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    const std::vector<std::uint32_t> gaps = {4, 3};
    const StreamData d = randomData(80, 3, seed, 3);
    const auto whole = flatten(
        vorn_test::sameKey(vorn_test::referenceStarts(gaps, d.timestamps, d.lists), d.keys));
    MatcherStream stream(CEP(gaps), GapsIn::RowsAndTime, true);
    std::vector<std::vector<std::vector<std::uint64_t>>> feeds;
    for (std::size_t begin = 0; begin < 80; begin += 16) {
      // Each batch's table lists the keys in another order: only the canonical bytes count.
      KeyTable table;
      // Id i stands for the name "s" + (i + begin) % 3, and the loop below moves each key the
      // opposite way. For begin 16 the table is s1, s2, s0, and key 0 becomes (0 + 3 - 1) % 3 = 2,
      // which is s0 again. The added 3 keeps the unsigned difference from wrapping below zero.
      for (std::uint32_t id = 0; id < 3; ++id) table.intern("s" + std::to_string((id + begin) % 3));
      StreamData shifted = d;
      for (std::uint32_t& key : shifted.keys)
        key = static_cast<std::uint32_t>((key + 3 - begin % 3) % 3);
      feeds.push_back(feedRows(stream, shifted, begin, begin + 16, &table));
    }
    SCOPED_TRACE("seed " + std::to_string(seed));
    expectSplitEqualsWhole(feeds, whole);
  }
}

// Row 2 comes 4 time units after row 1, over the gap of 2, and the first feed returns nothing.
// When row 21 joins the list of condition 1, the tuple of rows 0, 1 and 2 comes back, so row 0
// must still be held: the latest time 5 is within 10 + 2 of its time 0.
TEST(StreamTest, AWiderWindowReturnsAnOlderTupleOnce) {
  StreamData d;
  d.timestamps = {0, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6};
  d.lists = {{0}, {1, 21}, {2}};
  MatcherStream stream(CEP({10, 2}));
  EXPECT_TRUE(feedRows(stream, d, 0, 21).empty());
  EXPECT_EQ(stream.state().rows.front().row, 0u);  // kept though 21 rows came since
  EXPECT_EQ(feedRows(stream, d, 21, 22), (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}}));
}

TEST(StreamTest, RefusedAndInterruptedFeedsChangeNothing) {
  const StreamData d = randomData(4000, 2, 7, 0);
  MatcherStream stream(CEP({5}));
  feedRows(stream, d, 0, 2000);
  // The state is compared whole after each failed feed, so a partial update of any part of it
  // would show.
  const StreamState before = stream.state();
  const std::vector<std::uint64_t> early = {0};
  const std::vector<std::uint64_t> none;
  Batch late;
  late.timestamps = {early.data(), 1};
  late.conditions = {{none.data(), 0}, {none.data(), 0}};
  EXPECT_THROW(stream.feed(late), StreamInputError);
  EXPECT_EQ(stream.state(), before);

  // The exception thrown by the callback has to leave feed with its own type, not as a
  // StreamInputError.
  Interrupt interrupt([] { throw std::runtime_error("interrupted"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the check is due
  Lists local(2);
  for (std::size_t k = 0; k < 2; ++k) {
    for (const std::uint64_t row : d.lists[k]) {
      if (row >= 2000) local[k].push_back(row - 2000);
    }
  }
  Batch batch;
  batch.timestamps = {d.timestamps.data() + 2000, 2000};
  for (const auto& list : local) batch.conditions.push_back({list.data(), list.size()});
  EXPECT_THROW(stream.feed(batch, nullptr, &interrupt), std::runtime_error);
  EXPECT_EQ(stream.state(), before);

  KeyTable table;
  EXPECT_THROW(stream.feed(batch, &table), StreamInputError);  // keys for an unkeyed stream
  EXPECT_EQ(stream.state(), before);
}

TEST(StreamTest, RowsFedStopAtTheMostAStreamCounts) {
  StreamState state = MatcherStream(CEP({3})).state();
  // Room for one row is left: the batch of two must be refused whole, and the batch of one fills
  // the stream. Rows are numbered from 0, so that last row gets the number kMostRowsFed - 1.
  state.rowsFed = kMostRowsFed - 1;
  state.latest = 5;
  MatcherStream stream = MatcherStream::fromState(state);
  const std::vector<std::uint64_t> timestamps = {6, 7};
  const std::vector<std::uint64_t> first = {0};
  Batch two;
  two.timestamps = {timestamps.data(), 2};
  two.conditions = {{first.data(), 1}, {timestamps.data(), 0}};
  EXPECT_THROW(stream.feed(two), StreamInputError);
  EXPECT_EQ(stream.state(), state);
  Batch one = two;
  one.timestamps.length = 1;
  stream.feed(one);
  EXPECT_EQ(stream.rowsFed(), kMostRowsFed);
  EXPECT_EQ(stream.state().rows.front().row, kMostRowsFed - 1);
  Batch none = one;
  none.timestamps.length = 0;
  none.conditions = {{first.data(), 0}, {first.data(), 0}};
  EXPECT_EQ(stream.feed(none).count, 0u);  // an empty batch still fits
  const StreamState full = stream.state();
  // Its time 6 equals the latest one, and equal times are accepted, so the full count is what
  // refuses this batch.
  EXPECT_THROW(stream.feed(one), StreamInputError);
  EXPECT_EQ(stream.state(), full);

  // The second value is 2^64 - 3, where adding even a few rows would wrap around.
  for (const std::uint64_t beyond : {kMostRowsFed + 1, ~std::uint64_t{0} - 2}) {
    state.rowsFed = beyond;
    EXPECT_THROW(checkStreamState(state), std::invalid_argument) << beyond;
  }
}

// Kept rows billions of rows apart, just below the most a stream counts: a one-row feed measures
// their distances as they are (up to 2^32 - 1 or beyond it), and keeps the rows alone.
TEST(StreamTest, KeptRowsFarApartAreSearchedAtTheirDistances) {
  constexpr std::uint64_t kNew = kMostRowsFed - 1;
  StreamState state = MatcherStream(CEP({4294967295u, 4294967295u})).state();
  state.rowsFed = kNew;
  state.latest = 9;
  // From r0 to r2 are 4.0e9 rows and from r1 to r2 3.5e9, both within the gap of 4294967295. From
  // r1 to the new row are 4.5e9, which cut to 32 bits would be 205032704 and wrongly fit.
  const std::uint64_t r0 = kNew - 5000000000;
  const std::uint64_t r1 = kNew - 4500000000;  // 4.5e9 before the new row: too far for it
  const std::uint64_t r2 = kNew - 1000000000;
  state.rows = {{r0, 8}, {r1, 8}, {r2, 9}};
  // The lists hold indexes into state.rows, not row numbers: condition 0 lists r0 and r1,
  // condition 1 lists r1 and r2, condition 2 lists r2.
  state.lists = {{0, 1}, {1, 2}, {2}};
  MatcherStream stream = MatcherStream::fromState(state);
  const std::vector<std::uint64_t> timestamps = {9};
  const std::vector<std::uint64_t> row = {0};
  Batch batch;
  batch.timestamps = {timestamps.data(), 1};
  batch.conditions = {{row.data(), 0}, {row.data(), 0}, {row.data(), 1}};
  const StreamMatches found = stream.feed(batch);
  EXPECT_EQ(found.count, 2u);
  // Rows are laid out condition by condition, so the two tuples are (r0, r2, kNew) and (r1, r2,
  // kNew). The tuple (r0, r1, r2) consists of old rows alone and is not returned again.
  EXPECT_EQ(found.rows, (std::vector<std::uint64_t>{r0, r1, r2, r2, kNew, kNew}));
  EXPECT_EQ(stream.rowsFed(), kMostRowsFed);
  EXPECT_EQ(stream.rowsRetained(), 4u);
}

TEST(StreamTest, RetainsOnlyTheTimeWindow) {
  MatcherStream stream(CEP({3, 4}));
  std::vector<std::uint64_t> timestamps(10);
  const std::vector<std::uint64_t> every = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::uint64_t batch = 0; batch < 200; ++batch) {
    for (std::uint64_t i = 0; i < 10; ++i) timestamps[i] = 10 * batch + i;
    Batch b;
    b.timestamps = {timestamps.data(), 10};
    b.conditions.assign(3, {every.data(), 10});
    stream.feed(b);
    // The window reaches back by the sum of the gaps, 3 + 4 = 7, and stops at time 0. With one row
    // per time unit, the times from latest - 7 to latest are at most 8 rows.
    EXPECT_EQ(stream.cutoff(), 10 * batch + 9 - std::min<std::uint64_t>(10 * batch + 9, 7));
    EXPECT_LE(stream.rowsRetained(), 8u);
    for (const RetainedRow& r : stream.state().rows) EXPECT_GE(r.timestamp, stream.cutoff());
  }
}

}  // namespace
