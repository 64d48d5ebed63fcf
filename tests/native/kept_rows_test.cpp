// The rows a digest keeps from a column with its weights: what is skipped, what is refused (by
// row, across chunks of both columns), and the weighted folds that take them.
#include "kept_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "digest_helpers.h"
#include "intake_error.h"
#include "tdigest.h"
#include "tdigest_format.h"

namespace {

using namespace vorn;
using vorn_test::Bytes;
using vorn_test::draws;
using vorn_test::sameBits;

// Checks how a column of values and its column of weights are read together, first through
// KeptRows alone and then through TDigest. Test data starts as plain vectors, which chunked cuts
// into Column pieces and keptOf reads back as pairs. The digest tests feed the same kind of chunks
// to AddRows and compare encoded bytes, so that a difference in any encoded part shows. The
// columns point into the vectors, which must therefore outlive every use of the chunks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Chunks of `values` cut at `cuts`.
std::vector<Column> chunked(const std::vector<double>& values,
                            const std::vector<std::size_t>& cuts) {
  std::vector<Column> chunks;
  std::size_t begin = 0;
  // Cuts are ascending end positions, and n of them give n + 1 chunks. A repeated cut makes an
  // empty chunk: {3, 3, 5} over 8 values gives lengths 3, 0, 2 and 3.
  for (const std::size_t end : cuts) {
    chunks.push_back(denseColumn(ElementType::Double, values.data() + begin,
                                 static_cast<std::int64_t>(end - begin)));
    begin = end;
  }
  chunks.push_back(denseColumn(ElementType::Double, values.data() + begin,
                               static_cast<std::int64_t>(values.size() - begin)));
  return chunks;
}

// Every kept (value, weight), read `room` rows at a time.
std::vector<std::pair<double, double>> keptOf(const RowSource& source, std::size_t room) {
  KeptRows rows(source, 0);
  std::vector<std::pair<double, double>> kept;
  // The buffers hold kStep entries, so room must not be larger than that.
  double values[KeptRows::kStep];
  double weights[KeptRows::kStep];
  // The loop ends on done() and not on a count of zero, so a step in which every row was skipped
  // would not cut the reading short.
  while (!rows.done()) {
    const std::size_t n = rows.next(values, weights, room);
    for (std::size_t i = 0; i < n; ++i)
      kept.emplace_back(values[i], rows.weighted() ? weights[i] : 1);
  }
  return kept;
}

TEST(KeptRowsTest, SkipsValuesWithTheirWeightsAndZeroWeights) {
  const std::vector<double> values = {1, kNaN, 2, kInf, 3, 4, -kInf, 5};
  const std::vector<double> weights = {2, -1, 0, kNaN, 0.5, 1, kInf, 7};
  // Rows 1, 3 and 6 go because their values are not finite, and their weights -1, NaN and infinity
  // raise no error. Row 2 goes for its weight of 0. That leaves rows 0, 4, 5 and 7.
  const std::vector<std::pair<double, double>> expected = {{1, 2}, {3, 0.5}, {4, 1}, {5, 7}};
  // The two columns chunked apart, read in steps of every size.
  for (const std::size_t room : {1u, 2u, 3u, 256u}) {
    const std::vector<Column> valueChunks = chunked(values, {3, 3, 5});
    const std::vector<Column> weightChunks = chunked(weights, {1, 6});
    EXPECT_EQ(keptOf({valueChunks, weightChunks, "weights"}, room), expected) << room;
  }
  const std::vector<Column> plain = chunked(values, {4});
  // Without weights the 2 stays, since only its weight of 0 removed it above.
  const std::vector<std::pair<double, double>> finite = {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
  EXPECT_EQ(keptOf(plain, 2), finite);
}

TEST(KeptRowsTest, RefusesAWeightByRowAndAnotherLength) {
  const std::vector<double> values = {1, 2, 3, 4, 5};
  const std::vector<Column> valueChunks = chunked(values, {2});
  for (const auto& [weights, message] : std::vector<std::pair<std::vector<double>, std::string>>{
           {{1, 1, 1, -2, 1}, "w: row 3 holds -2: a weight must be a finite number >= 0"},
           {{1, 1, 1, 1, kNaN}, "w: row 4 holds nan: a weight must be a finite number >= 0"},
           {{kInf, 1, 1, 1, 1}, "w: row 0 holds inf: a weight must be a finite number >= 0"},
           {{1, 1, 1, 1}, "w: expected 5 weights, one per value, got 4"}}) {
    // Values are cut at 2 and weights at 3, so the bad weight of row 3 is the first entry of its
    // own chunk. The message must still count from the start of the column.
    const std::vector<Column> weightChunks = chunked(weights, {3});
    try {
      keptOf({valueChunks, weightChunks, "w"}, 256);
      ADD_FAILURE() << message;
    } catch (const IntakeError& error) {
      EXPECT_EQ(error.what(), message);
      EXPECT_EQ(error.kind(), IntakeError::Kind::MalformedValue);
    }
  }
}

TEST(WeightedDigestTest, WeightsOfOneFoldExactlyAsNoWeights) {
  const std::vector<double> values = draws(3000, 3);
  const std::vector<double> ones(values.size(), 1.0);
  for (const std::uint32_t buffer : {0u, 1u, 7u, 500u}) {
    TDigest plain(30, buffer);
    TDigest weighted(30, buffer);
    const std::vector<Column> valueChunks = chunked(values, {100, 2500});
    // The weight chunks end at 1 and the value chunks at 100 and 2500, so no inner boundary is
    // shared.
    const std::vector<Column> weightChunks = chunked(ones, {1});
    plain.AddChunks(valueChunks);
    weighted.AddRows({valueChunks, weightChunks, "weights"});
    EXPECT_EQ(encodeTDigest(weighted), encodeTDigest(plain)) << buffer;
  }
}

// Equal values of different weights fold in order of weight, whatever their order of arrival:
// only the sorted pairs decide the centroids.
TEST(WeightedDigestTest, EqualValuesFoldInOrderOfWeight) {
  std::vector<double> values;
  std::vector<double> weights;
  for (int i = 0; i < 400; ++i) {
    values.push_back(i % 5 == 0 ? 0.0 : (i % 5 == 1 ? -0.0 : static_cast<double>(i % 7)));
    // Weights run from 1 to 3.5 in quarters, which doubles add exactly in any order; for i = 1, 37
    // % 11 = 4 gives 2. The bitwise check of the total below relies on this.
    weights.push_back(1 + (i * 37) % 11 * 0.25);
  }
  std::vector<double> reversedValues(values.rbegin(), values.rend());
  std::vector<double> reversedWeights(weights.rbegin(), weights.rend());
  // The buffer size of 1000 exceeds the 400 rows, so that arrival order need not split them into
  // different folds.
  TDigest a(20, 1000);
  TDigest b(20, 1000);
  const std::vector<Column> va = chunked(values, {});
  const std::vector<Column> wa = chunked(weights, {});
  const std::vector<Column> vb = chunked(reversedValues, {});
  const std::vector<Column> wb = chunked(reversedWeights, {});
  a.AddRows({va, wa, "weights"});
  b.AddRows({vb, wb, "weights"});
  a.MergeInput();
  b.MergeInput();
  EXPECT_EQ(encodeTDigest(a), encodeTDigest(b));
  // Compared by bits because -0.0 == 0.0 holds for doubles.
  EXPECT_TRUE(sameBits(a.Min(), -0.0)) << "-0.0 sorts before 0.0";
  double total = 0;
  for (const Centroid& c : a.impl().centroids()) total += c.weight;
  EXPECT_TRUE(sameBits(total, a.impl().total_weight())) << "the walks reach the total exactly";
}

TEST(WeightedDigestTest, CountsStopAt2To53) {
  const std::vector<double> values = {1, 2};
  // The sum is exactly kMaxCount, so the limit itself must be accepted and anything added after it
  // refused.
  const std::vector<double> weights = {kMaxCount - 1, 1};
  const std::vector<Column> v = chunked(values, {});
  const std::vector<Column> w = chunked(weights, {});
  TDigest digest(100, 10);
  digest.AddRows({v, w, "weights"});
  EXPECT_EQ(digest.count(), kMaxCount);
  const Bytes before = encodeTDigest(digest);
  EXPECT_THROW(digest.AddRows({v, w, "weights"}), IntakeError);
  // Merging the digest with itself would double a count already at the limit. Both merges report
  // std::invalid_argument, whereas AddRows reports IntakeError.
  EXPECT_THROW(digest.Merge(digest), std::invalid_argument);
  EXPECT_THROW(digest.MergeFrom({&digest}), std::invalid_argument);
  EXPECT_EQ(encodeTDigest(digest), before) << "a refusal changed the digest";
  EXPECT_NO_THROW(decodeTDigest(before.data(), before.size()));
}

}  // namespace
