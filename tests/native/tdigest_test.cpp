// The t-digest: centroid store, buffered digest, vectorised quantiles, cdf and statistics, and
// merging.
#include "tdigest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "column.h"
#include "digest_helpers.h"
#include "expect_check.h"
#include "interrupt.h"
#include "tdigest_format.h"
#include "types.h"

namespace {

using namespace vorn;
using vorn_test::draws;
using vorn_test::feed;
using vorn_test::sameBits;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<double, double>>;  // (mean, weight)

// Pins the digest's centroids and answers to worked numbers, and checks that different ways to the
// same state answer exactly alike: single adds against columns and chunks, moved digests against
// unmoved ones, Merge against MergeFrom. Added values wait in a buffer and are folded into the
// centroids when the next value finds it full or when a call needs the centroids, and where these
// folds fall changes the result. Tests see a fold through impl().total_weight(), which counts
// folded values only, and so read it before centroidsOf or a quantile folds the rest.
constexpr double kLargest = 1.7976931348623157e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The documented worked examples over the values 1 to 1000 with compression 10.
const Pairs kOneBatch = {{48, 95}, {220, 249}, {499, 309}, {778.5, 250}, {951.5, 96}, {1000, 1}};
// The values 1 to 500 are folded first and 501 to 1000 into the result, which gives other
// centroids than one fold of all. The weights add up to 1000 in each of the three lists.
const Pairs kTwoBatchesOf500 = {{24, 47},     {109.5, 124}, {311, 279}, {601, 301},
                                {854.5, 206}, {973, 31},    {994.5, 12}};
// Two digests of 500 values each, folded separately and then merged: here centroids meet
// centroids, not single values, so the upper half differs from the list above.
const Pairs kMerged500And500 = {{24, 47},     {109.5, 124}, {311, 279}, {561, 221},
                                {748.5, 154}, {888, 125},   {975, 49},  {1000, 1}};

// Folds the pending values first, even though the digest is passed as const. A check that
// something is still pending has to come before this call.
Pairs centroidsOf(const TDigest& digest) {
  digest.MergeInput();
  Pairs pairs;
  for (const Centroid& c : digest.impl().centroids()) pairs.emplace_back(c.mean, c.weight);
  return pairs;
}

// The expected centroids when nothing was combined: each value from `from` to `to`, both included,
// with weight 1.
Pairs singletons(int from, int to) {
  Pairs pairs;
  for (int v = from; v <= to; ++v) pairs.emplace_back(v, 1);
  return pairs;
}

void addRange(TDigest& digest, int from, int to) {
  for (int v = from; v <= to; ++v) digest.Add(v);
}

// The values that did not overflow the buffer are still pending in the returned digest, and
// several tests depend on that.
TDigest digestOf(const std::vector<double>& values, std::uint32_t compression,
                 std::uint32_t bufferSize) {
  TDigest digest(compression, bufferSize);
  for (const double v : values) digest.Add(v);
  return digest;
}

std::vector<double> range(int from, int to) {
  std::vector<double> values;
  for (int v = from; v <= to; ++v) values.push_back(v);
  return values;
}

// Everything a digest answers, compared exactly.
void expectSameAnswers(const TDigest& actual, const TDigest& expected) {
  // This first comparison folds both digests, so the weights, minimum and maximum read next cover
  // all values.
  EXPECT_EQ(centroidsOf(actual), centroidsOf(expected));
  EXPECT_EQ(actual.impl().total_weight(), expected.impl().total_weight());
  EXPECT_EQ(actual.impl().min(), expected.impl().min());
  EXPECT_EQ(actual.impl().max(), expected.impl().max());
  EXPECT_EQ(actual.Mean(), expected.Mean());
  for (const double q : {0.0, 0.001, 0.25, 0.5, 0.9, 0.999, 1.0}) {
    EXPECT_EQ(actual.Quantile(q), expected.Quantile(q)) << "q = " << q;
  }
}

// ---- Centroid store ----

TEST(TDigestTest, WorkedExamplesOverOneToThousand) {
  struct Case {
    std::uint32_t bufferSize;
    const Pairs* centroids;
  };
  // Buffers of 1000 and 5000 hold all values until the first reading and fold once. A buffer of
  // 500 folds when value 501 arrives and again at the reading.
  for (const Case& entry :
       {Case{1000, &kOneBatch}, Case{5000, &kOneBatch}, Case{500, &kTwoBatchesOf500}}) {
    SCOPED_TRACE(entry.bufferSize);
    TDigest digest(10, entry.bufferSize);
    addRange(digest, 1, 1000);
    EXPECT_EQ(centroidsOf(digest), *entry.centroids);
    EXPECT_EQ(digest.impl().total_weight(), 1000);
    EXPECT_EQ(digest.impl().min(), 1);
    EXPECT_EQ(digest.impl().max(), 1000);
    EXPECT_EQ(digest.Quantile(0.5), 500.5);
    EXPECT_EQ(digest.Mean(), 500.5);
  }
}

TEST(TDigestTest, CompressionBelowTenIsRaisedToTen) {
  // The expected number is the compression divided by two pi, 10 / 6.2831853.
  EXPECT_EQ(TDigest::TDigestImpl::CentroidMerger(10).scale_norm(), 1.5915494309189535);
  for (std::uint32_t compression = 0; compression <= 10; ++compression) {
    SCOPED_TRACE(compression);
    TDigest digest(compression, 1000);
    EXPECT_EQ(digest.impl().compression(), 10u);
    addRange(digest, 1, 1000);
    EXPECT_EQ(centroidsOf(digest), kOneBatch);
  }
  // 11 is the first compression that is kept as asked.
  EXPECT_EQ(TDigest(11, 1).impl().compression(), 11u);
}

struct QuantileCase {
  const char* label;
  std::vector<double> values;
  std::uint32_t compression;
  double q;
  double expected;
};

TEST(TDigestTest, QuantilesInterpolateBetweenCentroids) {
  const std::vector<double> oneToTen = range(1, 10);
  const std::vector<double> oneToThousand = range(1, 1000);
  // The position searched for is q times the total weight. For 1 to 10, q 0.25 gives 2.5, inside
  // the unit of weight held by the value 3, so the answer is 3 itself; q 0.2 gives 2, the border
  // of the values 2 and 3, and the answer lies halfway. For 1 to 1000, q 0.0015 gives 1.5 on the
  // way from the minimum 1 to the first mean 48, whose centre is at 95 / 2 = 47.5.
  const std::vector<QuantileCase> cases = {
      {"single value, q 0", {7}, 100, 0, 7},
      {"single value, q 0.3", {7}, 100, 0.3, 7},
      {"single value, q 1", {7}, 100, 1, 7},
      {"two values, q 0.5", {2, 1}, 100, 0.5, 1},
      {"two values, q 0.51", {2, 1}, 100, 0.51, 2},
      {"1..10, q 0.05", oneToTen, 100, 0.05, 1},
      {"1..10, q 0.2: right edge of a singleton", oneToTen, 100, 0.2, 2.5},
      {"1..10, q 0.25: singleton rule", oneToTen, 100, 0.25, 3},
      {"1..10, q 0.5", oneToTen, 100, 0.5, 5.5},
      {"1..10, q 0.95", oneToTen, 100, 0.95, 10},
      {"ten fives", std::vector<double>(10, 5.0), 100, 0.3, 5},
      {"1..1000, q 0: min", oneToThousand, 10, 0, 1},
      {"1..1000, q 0.0015: from min", oneToThousand, 10, 0.0015, 1 + 47 * 1.5 / 47.5},
      {"1..1000, q 0.99", oneToThousand, 10, 0.99, 990.5},
      {"1..1000, q 0.999", oneToThousand, 10, 0.999, 1000},
      {"1..1000, q 1: max", oneToThousand, 10, 1, 1000},
  };
  for (const QuantileCase& entry : cases) {
    SCOPED_TRACE(entry.label);
    // The buffer is larger than any of the inputs, so each digest folds once, inside Quantile.
    const TDigest digest = digestOf(entry.values, entry.compression, 2000);
    EXPECT_EQ(digest.Quantile(entry.q), entry.expected);
  }
}

// Over the centroids (24, 47), (109.5, 124), (311, 279), (601, 301), (854.5, 206), (973, 31),
// (994.5, 12): one q in each kind of segment, the expected values written as the interpolation
// a + (b - a) * t between the documented neighbours.
TEST(TDigestTest, QuantileSegmentsOfTwoBatches) {
  TDigest digest(10, 500);
  addRange(digest, 1, 1000);
  ASSERT_EQ(centroidsOf(digest), kTwoBatchesOf500);
  // With a total of 1000 the positions are 10, 300, 700 and 996. The centroid of 279 starts at 47
  // + 124 = 171 and has its centre at 310.5, so 300 is 10.5 to its left, and the centre before it
  // is 201.5 away. The centroid of 301 starts at 450 with its centre at 600.5, so 700 is 99.5 to
  // its right. The last centre is at 988 + 6 = 994, and 996 is 2 of the remaining 6 beyond it.
  const std::pair<double, double> cases[] = {
      {0.01, 1 + (24 - 1) * (10 / 23.5)},                        // from min to the first centre
      {0.3, 109.5 + (311 - 109.5) * ((-10.5 + 201.5) / 201.5)},  // left of a centre
      {0.7, 601 + (854.5 - 601) * (99.5 / (150.5 + 103))},       // right of a centre
      {0.996, 994.5 + (1000 - 994.5) * (2 / 6.0)},               // from the last centre to max
  };
  // The comparison is exact, so rewriting the arithmetic of an expected value can change its last
  // bit and fail the test.
  for (const auto& [q, expected] : cases) EXPECT_EQ(digest.Quantile(q), expected) << "q = " << q;
}

// The singleton opens the first output centroid, so the centroid of 95 no longer fits under
// its limit and stays separate; taken the other way round the singleton would come second.
TEST(TDigestTest, ValueEqualToAMeanGoesBeforeThatCentroid) {
  TDigest digest(10, 1000);
  addRange(digest, 1, 1000);
  digest.MergeInput();
  // The first centroid holds 1 to 95, whose mean is exactly 48, so the new value ties with it.
  digest.Add(48);
  EXPECT_EQ(
      centroidsOf(digest),
      (Pairs{{48, 1}, {48, 95}, {220, 249}, {499, 309}, {778.5, 250}, {951.5, 96}, {1000, 1}}));
}

TEST(TDigestTest, EqualValuesStaySingletons) {
  const TDigest digest = digestOf(std::vector<double>(10, 5.0), 100, 100);
  // Ten equal values remain ten centroids of weight 1 and are not collapsed into one of weight 10.
  EXPECT_EQ(centroidsOf(digest), Pairs(10, {5.0, 1.0}));
}

TEST(TDigestTest, NoAnswerIsNaN) {
  const TDigest empty(100, 10);
  const TDigest filled = digestOf(range(1, 10), 100, 10);
  testing::internal::CaptureStderr();
  // A NaN q is asked of the empty digest only. On a digest with values it fails a check, as the
  // next test expects.
  for (const double q : {0.0, 0.5, 1.0, kNaN}) EXPECT_TRUE(std::isnan(empty.Quantile(q))) << q;
  EXPECT_TRUE(std::isnan(empty.Mean()));
  // The last two lie barely outside the range from 0 to 1, so a check with a tolerance would let
  // them through.
  for (const double q : {-0.1, 1.1, -kInf, kInf, -1e-300, 1 + 1e-15}) {
    EXPECT_TRUE(std::isnan(filled.Quantile(q))) << q;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "NaN answers are results, not errors";
}

TEST(TDigestTest, NaNQuantileFailsTheWalkCheck) {
  for (const std::vector<double>& values : {std::vector<double>{4}, range(1, 10)}) {
    SCOPED_TRACE(values.size());
    const TDigest digest = digestOf(values, 100, 10);
    // Every comparison with NaN is false, so neither the range test nor a centroid stops the
    // search, and the check on the index has to end it.
    vorn_test::expectCheckFailure([&] { digest.Quantile(kNaN); }, "ci< td.size()", "tdigest fail");
    EXPECT_EQ(digest.Quantile(1), values.back()) << "the digest is still usable";
  }
}

// ---- Buffered digest ----

TEST(TDigestTest, FullBufferFoldsBeforeTheNextAdd) {
  TDigest digest(100, 3);
  // The weight moves only when a value finds the buffer full: the fourth Add folds 1 to 3 before
  // storing 4, and the seventh folds 4 to 6.
  const double foldedAfterAdd[] = {0, 0, 0, 3, 3, 3, 6};
  for (int i = 0; i < 7; ++i) {
    digest.Add(i + 1);
    EXPECT_EQ(digest.impl().total_weight(), foldedAfterAdd[i]) << "after Add " << i + 1;
  }
  EXPECT_EQ(digest.Quantile(0.5), 4);  // folds the pending seventh value
  EXPECT_EQ(digest.impl().total_weight(), 7);
  EXPECT_EQ(centroidsOf(digest), singletons(1, 7));
}

TEST(TDigestTest, BufferOfZeroFoldsEveryPreviousValue) {
  TDigest zero(100, 0);
  TDigest one(100, 1);
  const std::vector<double> values = {5, 3, 9, 1, 7, 2, 8};
  for (std::size_t i = 0; i < values.size(); ++i) {
    zero.Add(values[i]);
    one.Add(values[i]);
    // After i + 1 adds exactly i values are folded, since the newest one still waits. A buffer of
    // 1 behaves the same, which the comparison at the end confirms.
    EXPECT_EQ(zero.impl().total_weight(), static_cast<double>(i)) << "after Add " << i + 1;
  }
  expectSameAnswers(zero, one);
}

TEST(TDigestTest, BufferOfZeroBecomesOneAtTheFirstValue) {
  TDigest digest(100, 0);
  // The size asked for is reported until the first value arrives, and from then on it reads 1, so
  // an encoding or a copy made before and after that moment differs in this setting.
  EXPECT_EQ(digest.bufferSize(), 0u);
  digest.Add(1);
  EXPECT_EQ(digest.bufferSize(), 1u);
  EXPECT_EQ(digest.count(), 1);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "the first value waits in the buffer";
  digest.Add(2);
  EXPECT_EQ(digest.impl().total_weight(), 1);
}

TEST(TDigestTest, IsEmptyNeverFolds) {
  TDigest digest(100, 10);
  EXPECT_TRUE(digest.is_empty());
  digest.Add(3);
  EXPECT_FALSE(digest.is_empty());
  EXPECT_EQ(digest.impl().total_weight(), 0) << "is_empty folded the pending value";
  // The quantile moves the value from the buffer into the centroids. is_empty has to look at both
  // places, or it would be wrong on one side of this call.
  digest.Quantile(0.5);
  EXPECT_FALSE(digest.is_empty());
  digest.Reset();
  EXPECT_TRUE(digest.is_empty());
}

TEST(TDigestTest, NonFiniteValuesAreIgnored) {
  TDigest digest(100, 2);
  for (const double v : {kNaN, kInf, -kInf}) digest.Add(v);
  EXPECT_TRUE(digest.is_empty());
  // An infinity that got through would show up as the minimum or maximum below, and a NaN as a
  // fourth centroid.
  for (const double v : {3.0, kNaN, 1.0, kInf, 2.0, -kInf}) digest.Add(v);
  EXPECT_EQ(centroidsOf(digest), singletons(1, 3));
  EXPECT_EQ(digest.impl().min(), 1);
  EXPECT_EQ(digest.impl().max(), 3);
}

// AddColumn must leave the digest exactly where Add of every element would, fold points included,
// across the edges of the buffer and of AddColumn's own chunks.
TEST(TDigestTest, AddColumnFoldsWhereAddWould) {
  std::mt19937_64 random(99);
  std::uniform_real_distribution<double> uniform(-100, 100);
  std::vector<double> column(1000);
  for (std::size_t i = 0; i < column.size(); ++i) {
    // The skipped elements are spread over the column so that elements and stored values run
    // apart. Counting a skipped element towards the buffer would move the folds.
    column[i] = i % 17 == 5 ? kNaN : i % 29 == 3 ? -kInf : uniform(random);
  }
  for (const std::uint32_t bufferSize : {0u, 1u, 3u, 256u, 500u}) {
    // The lengths lie around the edges: 3 and 4 for the buffer of 3, and 255 to 257 for the buffer
    // of 256.
    for (const long long length : {1LL, 3LL, 4LL, 255LL, 256LL, 257LL, 1000LL}) {
      SCOPED_TRACE(testing::Message() << "buffer " << bufferSize << ", length " << length);
      TDigest byAdd(50, bufferSize);
      for (long long i = 0; i < length; ++i) byAdd.Add(column[static_cast<std::size_t>(i)]);
      TDigest byColumn(50, bufferSize);
      byColumn.AddColumn(denseColumn(ElementType::Double, column.data(), length));
      // Compared before expectSameAnswers folds the rest: equal weights here mean that both
      // digests have folded the same number of values so far.
      EXPECT_EQ(byColumn.impl().total_weight(), byAdd.impl().total_weight());
      expectSameAnswers(byColumn, byAdd);
    }
  }
  TDigest digest(10, 500);
  const std::vector<double> values = range(1, 1000);
  digest.AddColumn(denseColumn(ElementType::Double, values.data(), 1000));
  EXPECT_EQ(centroidsOf(digest), kTwoBatchesOf500);
}

// A column read in place: a stride (negative included), a validity bitmap from any bit offset,
// in chunks. AddChunks must leave the digest exactly where Add of every valid element would,
// fold points included.
TEST(TDigestTest, AddChunksFoldsWhereAddOfTheValidElementsWould) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-100, 100);
  // The widest stride needs 899 * 3 + 1 = 2698 elements, so 3000 are enough for all cases.
  std::vector<double> storage(3000);
  for (std::size_t i = 0; i < storage.size(); ++i) {
    storage[i] = i % 23 == 4 ? kNaN : i % 31 == 2 ? kInf : uniform(random);
  }
  std::vector<std::uint8_t> bitmap(storage.size() / 8 + 1);
  for (std::uint8_t& byte : bitmap) byte = static_cast<std::uint8_t>(random());

  struct Case {
    const char* label;
    std::ptrdiff_t strideInElements;
    bool withBitmap;
    std::int64_t bitOffset;
  };
  for (const Case& c : {Case{"dense", 1, false, 0}, Case{"every third", 3, false, 0},
                        Case{"reversed", -1, false, 0}, Case{"bitmap", 1, true, 0},
                        Case{"bitmap at bit 5", 1, true, 5}, Case{"strided, bitmap", 2, true, 3}}) {
    for (const std::uint32_t bufferSize : {0u, 7u, 256u, 500u}) {
      SCOPED_TRACE(testing::Message() << c.label << ", buffer " << bufferSize);
      const std::int64_t length = 900;
      // A negative stride starts at element 899 and walks down to element 0.
      const double* first = c.strideInElements > 0 ? storage.data() : storage.data() + length - 1;
      // Cuts elements [begin, begin + count) out of the case's column. The stride is given in
      // bytes, and the bit offset has to move along with the start, or later chunks would read the
      // validity of the first elements.
      auto chunk = [&](std::int64_t begin, std::int64_t count) {
        Column column{ElementType::Double, first + begin * c.strideInElements,
                      c.strideInElements * static_cast<std::ptrdiff_t>(sizeof(double)), count};
        if (c.withBitmap) {
          column.validity = bitmap.data();
          column.bitOffset = c.bitOffset + begin;
        }
        return column;
      };
      // The reference asks the column itself which elements are valid, so both sides use the same
      // bitmap and offset.
      const Column whole = chunk(0, length);
      TDigest byAdd(50, bufferSize);
      for (std::int64_t i = 0; i < length; ++i) {
        if (whole.isValid(i)) byAdd.Add(first[i * c.strideInElements]);
      }
      TDigest byChunks(50, bufferSize);
      // The chunks join without a gap: 300 + 0 + 257 + 343 = 900. One is empty, and the borders at
      // 300 and 557 are not multiples of 8 or of any buffer size above 1, so neither bytes nor
      // folds line up with them.
      byChunks.AddChunks({chunk(0, 300), chunk(300, 0), chunk(300, 257), chunk(557, 343)});
      EXPECT_EQ(byChunks.count(), byAdd.count());
      expectSameAnswers(byChunks, byAdd);
    }
  }
}

// An interrupt abandons the column between blocks of elements; what came before stays added.
TEST(TDigestTest, AddColumnStopsWhereTheInterruptThrows) {
  // A type of its own, so no other exception can satisfy the expectation. The first check returns
  // normally, which shows that the column goes on after a check.
  struct Abandoned {};
  int checks = 0;
  Interrupt interrupt([&] {
    if (++checks == 2) throw Abandoned();
  });
  const std::vector<double> values = range(1, 4000000);
  TDigest digest(100, 500);
  EXPECT_THROW(
      {
        // The check runs at most every few milliseconds: feed until it has run twice.
        for (int pass = 0; pass < 1000; ++pass) {
          digest.AddColumn(denseColumn(ElementType::Double, values.data(), 4000000), &interrupt);
        }
      },
      Abandoned);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(interrupt.stopRequested());
  EXPECT_GT(digest.count(), 0);
  // The values are all finite, and a full pass adds 4000000 = 15625 * 256 of them. Finished passes
  // therefore leave no remainder, and any remainder would come from stopping within a block.
  EXPECT_EQ(std::fmod(digest.count(), 256), 0) << "stopped inside a block of elements";
}

TEST(TDigestTest, SettingsAndTotalsAreReadWithoutFolding) {
  TDigest digest(5, 4);
  EXPECT_EQ(digest.compression(), 10u);  // as the digest works, not as asked
  EXPECT_EQ(digest.bufferSize(), 4u);
  EXPECT_EQ(digest.count(), 0);
  EXPECT_TRUE(std::isnan(digest.Min()));
  EXPECT_TRUE(std::isnan(digest.Max()));
  for (const double v : {3.0, kNaN, -2.0, 7.0}) digest.Add(v);
  EXPECT_EQ(digest.count(), 3);
  EXPECT_EQ(digest.Min(), -2);
  EXPECT_EQ(digest.Max(), 7);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "a reading folded the pending values";
  // Three values are pending because the NaN was not kept. 1 fills the buffer of 4, 2 folds it,
  // and 2 and 9 stay pending, so the minimum below comes from the centroids and the maximum from
  // the buffer.
  for (const double v : {1.0, 2.0, 9.0}) digest.Add(v);  // folds the first four
  EXPECT_EQ(digest.impl().total_weight(), 4);
  EXPECT_EQ(digest.count(), 6);
  EXPECT_EQ(digest.Min(), -2);  // folded
  EXPECT_EQ(digest.Max(), 9);   // pending
  TDigest other(100, 10);
  other.Add(-5);
  digest.Merge(other);
  // count takes in the folded values, the pending ones and those merged in: 6 + 1.
  EXPECT_EQ(digest.count(), 7);
  EXPECT_EQ(digest.Min(), -5);
  digest.Reset();
  EXPECT_EQ(digest.count(), 0);
  EXPECT_TRUE(std::isnan(digest.Max()));
  EXPECT_EQ(TDigest(4000, 0).compression(), 4000u);
}

TEST(TDigestTest, DumpWritesCentroidsThenMinAndMax) {
  TDigest digest(100, 10);
  testing::internal::CaptureStderr();
  digest.Dump();
  // An empty digest holds the largest double as its minimum and the negative of it as its maximum,
  // so that any first value replaces both. Here they are printed with six digits.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "min = 1.79769e+308, max = -1.79769e+308\n");
  digest.Add(1);
  digest.Add(2);
  testing::internal::CaptureStderr();
  digest.Dump();
  // Both values were pending, yet they are printed as centroids, so Dump folds first.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "0: mean = 1, weight = 1\n1: mean = 2, weight = 1\nmin = 1, max = 2\n");
}

TEST(TDigestTest, ResetAnswersAsFreshAndKeepsSettings) {
  TDigest digest(10, 500);
  addRange(digest, 1, 1000);
  digest.Quantile(0.5);
  // These 101 values are not folded when Reset comes. If it cleared the centroids alone, they
  // would reappear in the answers below.
  addRange(digest, 2000, 2100);  // pending at the reset
  digest.Reset();
  EXPECT_TRUE(digest.is_empty());
  EXPECT_TRUE(std::isnan(digest.Quantile(0.5)));
  EXPECT_TRUE(std::isnan(digest.Mean()));
  EXPECT_EQ(digest.impl().total_weight(), 0);
  // Back at the starting values. A minimum left over from before would stay below everything that
  // is added later.
  EXPECT_EQ(digest.impl().min(), kLargest);
  EXPECT_EQ(digest.impl().max(), -kLargest);
  EXPECT_TRUE(digest.impl().centroids().empty());
  EXPECT_EQ(digest.impl().compression(), 10u);
  // Two folds of 500 again: the buffer kept its capacity.
  addRange(digest, 1, 1000);
  EXPECT_EQ(centroidsOf(digest), kTwoBatchesOf500);
}

TEST(TDigestTest, MovedDigestAnswersAsTheSource) {
  TDigest reference(10, 500);
  addRange(reference, 1, 700);  // 500 folded, 200 pending

  TDigest source(10, 500);
  addRange(source, 1, 700);
  TDigest constructed(std::move(source));

  TDigest otherSource(10, 500);
  addRange(otherSource, 1, 700);
  TDigest assigned(100, 3);
  // Gives the target other settings and contents of its own, which the assignment has to replace
  // completely.
  addRange(assigned, 5000, 5100);
  assigned = std::move(otherSource);

  // Fed on, the targets fold where the source would: its buffer came along.
  for (TDigest* digest : {&reference, &constructed, &assigned}) addRange(*digest, 701, 1000);
  // The 200 moved pending values and 300 new ones fill the buffer of 500 once more, so the
  // centroids are those of two batches. A lost pending value, or the target's old buffer of 3,
  // would fold elsewhere.
  EXPECT_EQ(centroidsOf(reference), kTwoBatchesOf500);
  expectSameAnswers(constructed, reference);
  expectSameAnswers(assigned, reference);

  // A moved-from digest may be assigned to and used again.
  source = TDigest(100, 10);
  source.Add(4);
  EXPECT_EQ(source.Quantile(0.5), 4);
}

// ---- Vectorised quantiles, cdf and the statistics ----

TEST(TDigestValuesTest, QuantilesAnswerAsQuantileAfterOneFold) {
  // Out of order on purpose, with two values outside the range, both zeros and one tiny q. Each
  // answer must land at the index of its q.
  const std::vector<double> qs = {0.5, -0.1, 0.0, 1e-300, 0.25, 1.0, 1.5, 0.999, -0.0};
  TDigest digest(100, 50);
  TDigest reference(100, 50);
  feed(digest, draws(1234, 9));
  feed(reference, draws(1234, 9));
  std::vector<double> out(qs.size());
  digest.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    // Bits are compared because the answers for -0.1 and 1.5 are NaN, which is not equal to
    // itself.
    EXPECT_TRUE(sameBits(out[i], reference.Quantile(qs[i]))) << "q = " << qs[i];
  }

  // A NaN anywhere refuses the call before the fold, without a report.
  TDigest pending(100, 50);
  feed(pending, draws(10, 1));
  // The encoding keeps pending values apart from centroids, so equal bytes afterwards prove that
  // nothing was folded by the refused call.
  const Bytes before = encodeTDigest(pending);
  const double withNaN[] = {0.5, 0.1, kNaN};
  testing::internal::CaptureStderr();
  try {
    pending.Quantiles(withNaN, 3, out.data());
    ADD_FAILURE() << "accepted a NaN q";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "qs[2] is NaN: expected q in [0, 1]");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(encodeTDigest(pending), before) << "the refused call folded";
}

TEST(TDigestValuesTest, CdfOfSingletonsCountsTheValuesAtOrBelow) {
  TDigest digest(1000, 100);  // every centroid stays a singleton
  for (int v = 1; v <= 10; ++v) digest.Add(v);
  EXPECT_EQ(digest.Cdf(0.999), 0);
  for (int v = 1; v <= 10; ++v) EXPECT_DOUBLE_EQ(digest.Cdf(v), v / 10.0) << v;
  EXPECT_DOUBLE_EQ(digest.Cdf(4.5), 0.4);  // between values, the mass below
  EXPECT_EQ(digest.Cdf(kInf), 1);
  EXPECT_EQ(digest.Cdf(-kInf), 0);
  // Unlike Quantile, Cdf answers a NaN argument with NaN on a digest that holds values.
  EXPECT_TRUE(std::isnan(digest.Cdf(kNaN)));
  EXPECT_TRUE(std::isnan(TDigest(100, 10).Cdf(0)));
}

TEST(TDigestValuesTest, CdfOfOneOrTwoValues) {
  TDigest one(100, 10);
  one.Add(3);
  EXPECT_EQ(one.Cdf(2.9), 0);
  EXPECT_EQ(one.Cdf(3), 1);
  TDigest two(100, 10);
  two.Add(3);
  two.Add(5);
  EXPECT_EQ(two.Cdf(3), 0.5);
  // Between two single values the result does not rise: it stays at the share of values at or
  // below x until x reaches 5.
  EXPECT_EQ(two.Cdf(4.9), 0.5);
  EXPECT_EQ(two.Cdf(5), 1);
}

// cdf(x) >= q exactly when quantile(q) <= x, up to the rounding of the interpolation: checked
// at x = quantile(q) and just below it, over a grid of q.
void expectCdfInvertsQuantile(const TDigest& digest) {
  const double total = digest.count();
  double previous = 0;
  for (int i = 0; i <= 2000; ++i) {
    const double q = i / 2000.0;
    const double x = digest.Quantile(q);
    const double at = digest.Cdf(x);
    // The largest double below x. If its cdf were already above q, a smaller value than x would
    // have been the quantile.
    const double below = digest.Cdf(std::nextafter(x, -kInf));
    EXPECT_GE(at, q - 1e-12) << "q = " << q << ", total " << total;
    EXPECT_LE(below, q + 1e-12) << "q = " << q << ", total " << total;
    // x does not fall as q grows, so the cdf at x may not fall either. This comparison has no
    // tolerance.
    EXPECT_GE(at, previous) << "cdf decreased at q = " << q;
    previous = at;
  }
}

TEST(TDigestValuesTest, CdfInvertsQuantile) {
  for (const std::uint32_t compression : {10u, 100u, 1000u}) {
    for (const std::size_t n : {3u, 7u, 100u, 5000u}) {
      SCOPED_TRACE(std::to_string(compression) + " " + std::to_string(n));
      TDigest digest(compression, 64);
      feed(digest, draws(n, static_cast<unsigned>(n)));
      expectCdfInvertsQuantile(digest);
    }
  }
  // Ends of opposite sign near the largest double: the differences overflow.
  TDigest wide(10, 64);
  // The values alternate in sign and reach both ends of the range, with a magnitude divided by 1
  // to 5. A difference such as kLargest - (-kLargest) is infinite, so a plain b - a in the
  // interpolation would spoil the answers.
  for (int i = 0; i < 200; ++i) wide.Add((i % 2 ? 1 : -1) * kLargest / (1 + i % 5));
  expectCdfInvertsQuantile(wide);
  // Half of the values are negative and half positive, so the share at or below 0 must be strictly
  // between 0 and 1.
  EXPECT_GT(wide.Cdf(0), 0);
  EXPECT_LT(wide.Cdf(0), 1);
}

TEST(TDigestValuesTest, StatisticsNeverFold) {
  TDigest digest(100, 10);
  EXPECT_EQ(digest.count(), 0);
  EXPECT_TRUE(std::isnan(digest.Min()));
  EXPECT_TRUE(std::isnan(digest.Max()));
  for (const double v : {4.0, kNaN, -2.0, 8.0, kInf}) digest.Add(v);  // all pending
  EXPECT_EQ(digest.count(), 3);
  EXPECT_EQ(digest.Min(), -2);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "folded";
  // Puts 4, -2 and 8 into the centroids, and then -5 waits in the buffer. The minimum now has to
  // come from the buffer and the maximum from the centroids.
  digest.MergeInput();
  digest.Add(-5);
  EXPECT_EQ(digest.count(), 4);
  EXPECT_EQ(digest.Min(), -5);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.compression(), 100u);
  EXPECT_EQ(TDigest(3, 7).compression(), 10u);
}

// ---- Merging ----

TEST(TDigestMergeTest, IntoAnEmptyDigest) {
  TDigest digest(100, 10);
  // The three values arrive unsorted and are still pending, so the merge has to fold them before
  // it can take them over in order.
  const TDigest other = digestOf({3, 1, 2}, 100, 10);
  digest.Merge(other);
  EXPECT_EQ(centroidsOf(digest), singletons(1, 3));
  EXPECT_EQ(digest.impl().total_weight(), 3);
  EXPECT_EQ(digest.impl().min(), 1);
  EXPECT_EQ(digest.impl().max(), 3);
}

TEST(TDigestMergeTest, TwoSingleValues) {
  TDigest digest = digestOf({1.0}, 100, 10);
  digest.Merge(digestOf({2.0}, 100, 10));
  EXPECT_EQ(centroidsOf(digest), singletons(1, 2));
  // The total weight is 2, so q 0.25 is position 0.5, inside the first value, and q 0.75 is 1.5,
  // inside the second.
  EXPECT_EQ(digest.Quantile(0.25), 1);
  EXPECT_EQ(digest.Quantile(0.75), 2);
}

TEST(TDigestMergeTest, NothingToMergeLeavesTheDigestAsItWas) {
  TDigest reference = digestOf(range(1, 1000), 10, 1000);
  std::vector<TDigest> empties;
  empties.emplace_back(10, 10);
  empties.emplace_back(100, 0);
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    // A new digest for each way, so one merge cannot hide what another did. The empty ones carry
    // other settings, which must not reach the result.
    TDigest digest = digestOf(range(1, 1000), 10, 1000);
    if (way == 0) digest.Merge(std::vector<TDigest>{});
    if (way == 1) digest.Merge(empties);
    if (way == 2) digest.Merge(empties[0]);
    EXPECT_EQ(centroidsOf(digest), kOneBatch);
    expectSameAnswers(digest, reference);
  }
}

TEST(TDigestMergeTest, HalvesOfOneToThousand) {
  for (const bool asList : {false, true}) {
    SCOPED_TRACE(asList ? "list" : "single");
    // Both sides still hold their values unfolded: the merge folds each in one batch.
    TDigest digest = digestOf(range(1, 500), 10, 1000);
    TDigest other = digestOf(range(501, 1000), 10, 1000);
    EXPECT_EQ(digest.impl().total_weight(), 0);
    EXPECT_EQ(other.impl().total_weight(), 0);
    if (asList) {
      std::vector<TDigest> others;
      others.emplace_back(10, 10);  // empty: skipped
      // The digest is moved into the list, so from here on it is looked at as others[1].
      others.push_back(std::move(other));
      others.emplace_back(100, 10);
      digest.Merge(others);
      // Merge folds the other digest in place: its weight goes from 0 to its own 500. A higher
      // weight would mean that values had flowed the wrong way.
      EXPECT_EQ(others[1].impl().total_weight(), 500) << "the other digest gained nothing";
    } else {
      digest.Merge(other);
      EXPECT_EQ(other.impl().total_weight(), 500) << "the other digest gained nothing";
      EXPECT_EQ(other.impl().min(), 501);
    }
    EXPECT_EQ(centroidsOf(digest), kMerged500And500);
    EXPECT_EQ(digest.impl().total_weight(), 1000);
    EXPECT_EQ(digest.impl().min(), 1);
    EXPECT_EQ(digest.impl().max(), 1000);
    EXPECT_EQ(digest.Quantile(0.5), 500.5);
    // Position 990 lies between the centre of the centroid with mean 975, at 950 + 24.5 = 974.5,
    // and that of the last value, at 999.5. That gives 975 + 25 * 15.5 / 25 = 990.5.
    EXPECT_EQ(digest.Quantile(0.99), 990.5);
    EXPECT_EQ(digest.Mean(), 500.5);
  }
}

TEST(TDigestMergeTest, WithItselfCountsTwice) {
  // With a buffer of 4, ten values fold twice and leave 9 and 10 pending. They have to be counted
  // twice like the rest, though source and target are one object.
  TDigest digest = digestOf(range(1, 10), 100, 4);  // two values still pending
  digest.Merge(digest);
  Pairs twice;
  for (int v = 1; v <= 10; ++v) twice.insert(twice.end(), 2, {v, 1});
  EXPECT_EQ(centroidsOf(digest), twice);
  EXPECT_EQ(digest.impl().total_weight(), 20);
  EXPECT_EQ(digest.Quantile(0.5), 5.5);
}

// With a compression this large every centroid stays a singleton, so the merged list must be
// all values in order: the k-way merge interleaves four lists of different lengths.
TEST(TDigestMergeTest, InterleavesManyDigestsInOrderOfMean) {
  TDigest digest(1000, 7);
  std::vector<TDigest> others;
  for (int i = 0; i < 3; ++i) others.emplace_back(1000, 5);
  for (int v = 1; v <= 41; ++v) {
    if (v % 4 == 0) {
      digest.Add(v);
    } else {
      // The remainders 1, 2 and 3 go to the lists 0, 1 and 2. List 0 gets 1, 5, ..., 41, which is
      // 11 values, and the others and the digest itself get 10 each, so one list outlasts the
      // rest.
      others[static_cast<std::size_t>(v % 4 - 1)].Add(v);
    }
  }
  digest.Merge(others);
  EXPECT_EQ(centroidsOf(digest), singletons(1, 41));
  EXPECT_EQ(digest.impl().min(), 1);
  EXPECT_EQ(digest.impl().max(), 41);
  EXPECT_EQ(others[0].impl().total_weight(), 11);
}

TEST(TDigestMergeTest, MergeFromAnswersAsMergeAndLeavesTheOthersAsTheyWere) {
  // Takes a count and a seed where the function of the same name outside takes a list of values,
  // and hides that function within this test.
  const auto digestOf = [](std::uint32_t compression, std::size_t n, unsigned seed) {
    TDigest digest(compression, 16);
    feed(digest, draws(n, seed));  // pending values left in most
    return digest;
  };
  TDigest expected = digestOf(100, 50, 1);
  TDigest actual = digestOf(100, 50, 1);
  std::vector<TDigest> others;
  others.push_back(digestOf(30, 37, 2));
  others.push_back(digestOf(100, 0, 3));
  others.push_back(digestOf(500, 64, 4));  // nothing pending
  std::vector<TDigest> copies;
  std::vector<Bytes> before;
  for (const TDigest& other : others) {
    // Merge folds the digests it is given, so it works on copies. The originals go to MergeFrom,
    // and their bytes from before show whether it left their pending values alone.
    copies.push_back(other.copy());
    before.push_back(encodeTDigest(other));
  }
  // The same digest twice, and the merging digest itself, among the others.
  std::vector<TDigest> listed;
  // Lists the first digest twice, in the same order as the pointers below, so both digests merge
  // equal inputs.
  for (const std::size_t i : {0, 1, 2, 0}) listed.push_back(copies[i].copy());
  std::vector<const TDigest*> pointers = {&others[0], &others[1], &others[2], &others[0]};
  expected.Merge(listed);  // `expected` cannot be listed in a vector of values: merge it after
  expected.Merge(expected);
  actual.MergeFrom(pointers);
  // Doubles the digest like the self-merge of `expected` above. It is a call of its own because
  // the two merges have to happen in the same order on both sides.
  actual.MergeFrom({&actual});
  // Equal bytes cover settings, centroids, totals and pending values at once, which is stricter
  // than comparing a few answers.
  EXPECT_EQ(encodeTDigest(actual), encodeTDigest(expected));
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(encodeTDigest(others[i]), before[i]) << "other " << i << " changed";
  }
}

}  // namespace
