// Digests as values: the vectorised quantiles, the cdf, the statistics that never fold, merging
// from Python's side and the bank's merge and quantiles, with states compared by their bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bank.h"
#include "bank_format.h"
#include "digest_helpers.h"
#include "tdigest.h"
#include "tdigest_format.h"

namespace {

using namespace vorn;
using namespace vorn_test;

constexpr double kLargest = 1.7976931348623157e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Quantiles, Cdf and the statistics ----

TEST(ValuesTest, QuantilesAnswerAsQuantileAfterOneFold) {
  const std::vector<double> qs = {0.5, -0.1, 0.0, 1e-300, 0.25, 1.0, 1.5, 0.999, -0.0};
  TDigest digest(100, 50);
  TDigest reference(100, 50);
  feed(digest, draws(1234, 9));
  feed(reference, draws(1234, 9));
  std::vector<double> out(qs.size());
  digest.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    EXPECT_TRUE(sameBits(out[i], reference.Quantile(qs[i]))) << "q = " << qs[i];
  }

  // A NaN anywhere refuses the call before the fold, without a report.
  TDigest pending(100, 50);
  feed(pending, draws(10, 1));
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

TEST(ValuesTest, CdfOfSingletonsCountsTheValuesAtOrBelow) {
  TDigest digest(1000, 100);  // every centroid stays a singleton
  for (int v = 1; v <= 10; ++v) digest.Add(v);
  EXPECT_EQ(digest.Cdf(0.999), 0);
  for (int v = 1; v <= 10; ++v) EXPECT_DOUBLE_EQ(digest.Cdf(v), v / 10.0) << v;
  EXPECT_DOUBLE_EQ(digest.Cdf(4.5), 0.4);  // between values, the mass below
  EXPECT_EQ(digest.Cdf(kInf), 1);
  EXPECT_EQ(digest.Cdf(-kInf), 0);
  EXPECT_TRUE(std::isnan(digest.Cdf(kNaN)));
  EXPECT_TRUE(std::isnan(TDigest(100, 10).Cdf(0)));
}

TEST(ValuesTest, CdfOfOneOrTwoValues) {
  TDigest one(100, 10);
  one.Add(3);
  EXPECT_EQ(one.Cdf(2.9), 0);
  EXPECT_EQ(one.Cdf(3), 1);
  TDigest two(100, 10);
  two.Add(3);
  two.Add(5);
  EXPECT_EQ(two.Cdf(3), 0.5);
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
    const double below = digest.Cdf(std::nextafter(x, -kInf));
    EXPECT_GE(at, q - 1e-12) << "q = " << q << ", total " << total;
    EXPECT_LE(below, q + 1e-12) << "q = " << q << ", total " << total;
    EXPECT_GE(at, previous) << "cdf decreased at q = " << q;
    previous = at;
  }
}

TEST(ValuesTest, CdfInvertsQuantile) {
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
  for (int i = 0; i < 200; ++i) wide.Add((i % 2 ? 1 : -1) * kLargest / (1 + i % 5));
  expectCdfInvertsQuantile(wide);
  EXPECT_GT(wide.Cdf(0), 0);
  EXPECT_LT(wide.Cdf(0), 1);
}

TEST(ValuesTest, StatisticsNeverFold) {
  TDigest digest(100, 10);
  EXPECT_EQ(digest.count(), 0);
  EXPECT_TRUE(std::isnan(digest.Min()));
  EXPECT_TRUE(std::isnan(digest.Max()));
  for (const double v : {4.0, kNaN, -2.0, 8.0, kInf}) digest.Add(v);  // all pending
  EXPECT_EQ(digest.count(), 3);
  EXPECT_EQ(digest.Min(), -2);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "folded";
  digest.MergeInput();
  digest.Add(-5);
  EXPECT_EQ(digest.count(), 4);
  EXPECT_EQ(digest.Min(), -5);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.compression(), 100u);
  EXPECT_EQ(TDigest(3, 7).compression(), 10u);
}

// ---- Merging from Python's side ----

TEST(MergeFromTest, AnswersAsMergeAndLeavesTheOthersAsTheyWere) {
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
    copies.push_back(other.copy());
    before.push_back(encodeTDigest(other));
  }
  // The same digest twice, and the merging digest itself, among the others.
  std::vector<TDigest> listed;
  for (const std::size_t i : {0, 1, 2, 0}) listed.push_back(copies[i].copy());
  std::vector<const TDigest*> pointers = {&others[0], &others[1], &others[2], &others[0]};
  expected.Merge(listed);  // `expected` cannot be listed in a vector of values: merge it after
  expected.Merge(expected);
  actual.MergeFrom(pointers);
  actual.MergeFrom({&actual});
  EXPECT_EQ(encodeTDigest(actual), encodeTDigest(expected));
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(encodeTDigest(others[i]), before[i]) << "other " << i << " changed";
  }
}

// ---- The bank ----

TEST(BankValuesTest, MergeQuantilesAndCopies) {
  const auto filled = [](unsigned seed) {
    std::vector<TDigest> digests;
    for (unsigned i = 0; i < 5; ++i) {
      digests.emplace_back(50, 16);
      feed(digests.back(), draws(40 * i + 3, seed + i));
    }
    return NTDigest(std::move(digests), 50, 16);
  };
  NTDigest bank = filled(1);
  const NTDigest other = filled(100);
  const Bytes otherBefore = encodeBank(other);
  bank.Merge(other);
  bank.Merge(bank);
  EXPECT_EQ(encodeBank(other), otherBefore) << "the other bank changed";
  for (std::size_t i = 0; i < 5; ++i) {
    TDigest expected = filled(1).digest(i).copy();
    expected.Merge(filled(100).digest(i));
    expected.Merge(expected);
    EXPECT_EQ(encodeTDigest(bank.digest(i)), encodeTDigest(expected)) << i;
  }

  const std::vector<double> qs = {0.1, 0.5, 2, 0.9};
  std::vector<double> out(5 * qs.size());
  bank.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t k = 0; k < qs.size(); ++k) {
      EXPECT_TRUE(sameBits(out[i * qs.size() + k], bank.Quantile(i, qs[k])));
    }
  }

  NTDigest smaller(4, 50, 16);
  EXPECT_THROW(bank.Merge(smaller), std::invalid_argument);
  EXPECT_THROW(bank.digest(5), std::out_of_range);
  const double nan[] = {kNaN};
  EXPECT_THROW(bank.Quantiles(nan, 1, out.data()), std::invalid_argument);
}

}  // namespace
