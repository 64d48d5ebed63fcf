// The digest bank: its size check, its column ingestion, merging, vectorised quantiles and copies
// of its digests, and the static partition of its parallel batch.
#include "bank.h"
#include "team.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "bank_format.h"
#include "digest_helpers.h"
#include "expect_check.h"
#include "tdigest_format.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace vorn;
using vorn_test::draws;
using vorn_test::feed;
using vorn_test::sameBits;
using Bytes = std::vector<std::uint8_t>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NTDigestTest, RefusesABankBeyondTheMemory) {
  // The largest of every size: the need in GiB is still a finite number in the message.
  testing::internal::CaptureStderr();
  try {
    NTDigest bank(4294967295u, 4294967295u, 4294967295u);
    ADD_FAILURE() << "the bank was built";
  } catch (const CheckError& error) {
    EXPECT_NE(std::string(error.what()).find("a bank of 4294967295 digests needs"),
              std::string::npos)
        << error.what();
  }
  // Fetched after the try block on either outcome, because the capture stays active until it is
  // collected.
  const std::string report = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(report.rfind("Assertion failed: bytesNeeded <= bytesAvailable\nError message: ", 0), 0u)
      << report;
}

// Columns of mixed lengths in mixed chunks; column i holds values around i.
struct ChunkedColumns {
  // The columns point into these vectors. Returning the struct by move keeps the heap blocks in
  // place, but a copy's columns would still point into the original, so pass it by reference.
  std::vector<std::vector<double>> storage;
  std::vector<std::vector<Column>> columns;
};

ChunkedColumns chunkedColumns(std::size_t count) {
  // Seeded by the count, so the same count gives the same data on every run.
  std::mt19937_64 random(count);
  ChunkedColumns out;
  out.storage.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::normal_distribution<double> normal(static_cast<double>(i), 1.0 + static_cast<double>(i));
    // A length from 0 to 2999. A column of length 0 gets no chunks and leaves its digest empty.
    out.storage[i].resize(random() % 3000);
    for (double& v : out.storage[i]) v = normal(random);
  }
  for (const std::vector<double>& values : out.storage) {
    std::vector<Column> chunks;
    const std::int64_t length = static_cast<std::int64_t>(values.size());
    for (std::int64_t begin = 0; begin < length;) {
      // A chunk may be empty, as the draw is 0 to 699. A length of 1000 with draws 600, 0 and 650
      // gives chunks of 600, 0 and 400; the remainder caps the last one.
      const std::int64_t size = std::min<std::int64_t>(length - begin, random() % 700);
      chunks.push_back(denseColumn(ElementType::Double, values.data() + begin, size));
      begin += size;
    }
    out.columns.push_back(chunks);
  }
  return out;
}

// The columns as the bank takes them, each weighing 1 everywhere.
std::vector<RowSource> sources(const std::vector<std::vector<Column>>& columns) {
  // One RowSource per column, in order, so column i feeds digest i.
  return std::vector<RowSource>(columns.begin(), columns.end());
}

std::vector<double> answers(const NTDigest& bank) {
  std::vector<double> out;
  // Seven answers per digest, digest after digest. The quantiles cover both extremes, the tails
  // and the middle.
  for (std::uint32_t i = 0; i < bank.size(); ++i) {
    for (const double q : {0.0, 0.01, 0.3, 0.5, 0.77, 0.99, 1.0})
      out.push_back(bank.Quantile(i, q));
  }
  return out;
}

// Same answers, NaN (an empty digest) included.
void expectSameAnswers(const std::vector<double>& actual, const std::vector<double>& expected) {
  // The sizes must match before indexing; a fatal failure here leaves only this helper, not the
  // calling test.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // NaN is unequal even to itself, so it needs its own branch.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << "at " << i;
    }
  }
}

TEST(NTDigestTest, AddColumnsEqualsAddColumnOfEachWhateverTheTeam) {
  // The thread count is a setting that outlives the test, so it is saved here and restored at the
  // end.
  const int threadsBefore = omp_get_max_threads();
  // No columns at all, fewer columns than threads, and ten, which four threads cannot share
  // evenly.
  for (const std::size_t count : {0u, 1u, 3u, 10u}) {
    const ChunkedColumns data = chunkedColumns(count);
    NTDigest serial(static_cast<std::uint32_t>(count), 30, 100);
    // The reference is built one column at a time outside any team. The answers must then match
    // exactly, not nearly, for each thread count.
    for (std::uint32_t i = 0; i < count; ++i) serial.AddColumn(i, data.columns[i]);
    for (const int threads : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << count << " columns, " << threads << " threads");
      omp_set_num_threads(threads);
      NTDigest bank(static_cast<std::uint32_t>(count), 30, 100);
      bank.AddColumns(sources(data.columns));
      expectSameAnswers(answers(bank), answers(serial));
    }
  }
  omp_set_num_threads(threadsBefore);
}

TEST(NTDigestTest, AddColumnsRefusesAnotherCountAndChangesNothing) {
  const ChunkedColumns data = chunkedColumns(3);
  NTDigest bank(4, 30, 100);
  bank.AddColumn(1, data.columns[0]);  // pending values, which a refusal must neither fold nor add
  NTDigest reference(4, 30, 100);
  // Receives the same accepted calls as the bank but neither refused one, so any trace of a
  // refusal shows up as a differing answer.
  reference.AddColumn(1, data.columns[0]);
  try {
    bank.AddColumns(sources(data.columns));
    ADD_FAILURE() << "three columns went into a bank of four";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "columns: expected 4 columns, one per digest of the bank, got 3");
  }
  // The digests are numbered 0 to 3, so 4 is the first index out of range.
  EXPECT_THROW(bank.AddColumn(4, data.columns[0]), std::out_of_range);
  bank.AddColumn(1, data.columns[2]);
  reference.AddColumn(1, data.columns[2]);
  expectSameAnswers(answers(bank), answers(reference));
}

// The calling thread's interrupt ends the call with its own exception; the other threads of the
// team leave their columns early instead of finishing them.
TEST(NTDigestTest, AddColumnsRethrowsTheCallersInterrupt) {
  // A type local to this test, which nothing else can throw. An exception may not leave an OpenMP
  // parallel region, so it has to be carried out of the region and rethrown on the calling thread.
  struct Abandoned {};
  const int threadsBefore = omp_get_max_threads();
  // Two threads for two columns give each thread one column, so one digest is filled by the caller
  // and the other by its teammate.
  omp_set_num_threads(2);
  std::vector<double> values(20000000);
  // Ascending values make the maximum tell how far a digest got: only one that took its last value
  // answers 19999999.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  const Column column = denseColumn(ElementType::Double, values.data(), 20000000);
  // Both columns read the same block, which saves a second one of 160 MB.
  const std::vector<std::vector<Column>> columns(2, {column});
  NTDigest bank(2, 100, 500);
  Interrupt interrupt([] { throw Abandoned(); });
  EXPECT_THROW(bank.AddColumns(sources(columns), &interrupt), Abandoned);
  EXPECT_TRUE(interrupt.stopRequested());
  // Both digests stopped short: the caller's first check comes after about 5 ms of work.
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Quantile 1.0 is the maximum. An empty digest would answer NaN, for which the comparison is
    // false, so each digest must also have taken some values before stopping.
    EXPECT_LT(bank.Quantile(i, 1.0), 19999999) << "digest " << i << " took its whole column";
  }
  omp_set_num_threads(threadsBefore);
}

TEST(NTDigestTest, MergeQuantilesAndCopies) {
  // The same seed gives the same bank again, which lets the loop below rebuild its expected
  // digests from scratch.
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
  // Merging a bank with itself has to work while source and target are the same digests.
  bank.Merge(bank);
  EXPECT_EQ(encodeBank(other), otherBefore) << "the other bank changed";
  for (std::size_t i = 0; i < 5; ++i) {
    // The temporary bank dies at the end of this statement, so the digest is copied out of it. The
    // merges then follow the order used on the bank, as the encodings are compared byte for byte.
    TDigest expected = filled(1).digest(i).copy();
    expected.Merge(filled(100).digest(i));
    expected.Merge(expected);
    EXPECT_EQ(encodeTDigest(bank.digest(i)), encodeTDigest(expected)) << i;
  }

  // The 2 lies outside 0 to 1: the batch call must treat it exactly as the single call does.
  const std::vector<double> qs = {0.1, 0.5, 2, 0.9};
  std::vector<double> out(5 * qs.size());
  bank.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t k = 0; k < qs.size(); ++k) {
      // One row per digest: digest 1 at 0.9 is out[1 * 4 + 3] = out[7]. Comparing bits lets equal
      // NaNs pass.
      EXPECT_TRUE(sameBits(out[i * qs.size() + k], bank.Quantile(i, qs[k])));
    }
  }

  NTDigest smaller(4, 50, 16);
  EXPECT_THROW(bank.Merge(smaller), std::invalid_argument);
  EXPECT_THROW(bank.digest(5), std::out_of_range);
  const double nan[] = {kNaN};
  EXPECT_THROW(bank.Quantiles(nan, 1, out.data()), std::invalid_argument);
}

TEST(StaticBlockTest, WorkedPartitions) {
  // 10 / 4 is 2 with 2 left over, so the first two threads take 3 iterations and the others 2.
  const std::vector<std::pair<std::size_t, std::size_t>> tenOverFour = {
      {0, 3}, {3, 6}, {6, 8}, {8, 10}};
  // With more threads than iterations the last block is empty, and its begin and end are both 3.
  const std::vector<std::pair<std::size_t, std::size_t>> threeOverFour = {
      {0, 1}, {1, 2}, {2, 3}, {3, 3}};
  for (std::size_t t = 0; t < 4; ++t) {
    const Block ten = staticBlock(10, 4, t);
    EXPECT_EQ(std::make_pair(ten.begin, ten.end), tenOverFour[t]) << "thread " << t;
    const Block three = staticBlock(3, 4, t);
    EXPECT_EQ(std::make_pair(three.begin, three.end), threeOverFour[t]) << "thread " << t;
  }
}

TEST(StaticBlockTest, BlocksAreConsecutiveAndBalanced) {
  for (std::size_t n = 0; n <= 60; ++n) {
    // Starting at one thread keeps sizes non-empty, which front() and back() below require.
    for (std::size_t threads = 1; threads <= 9; ++threads) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", threads " << threads);
      std::size_t expectedBegin = 0;
      std::vector<std::size_t> sizes;
      for (std::size_t t = 0; t < threads; ++t) {
        const Block block = staticBlock(n, threads, t);
        ASSERT_EQ(block.begin, expectedBegin) << "thread " << t;
        // Also keeps the unsigned subtraction below from wrapping.
        ASSERT_LE(block.begin, block.end) << "thread " << t;
        sizes.push_back(block.end - block.begin);
        expectedBegin = block.end;
      }
      EXPECT_EQ(expectedBegin, n) << "the blocks do not cover every iteration";
      // The longer blocks come first, and they are longer by one at most.
      EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
      // The difference is unsigned: a first block shorter than the last would wrap to a huge
      // number and fail too.
      EXPECT_LE(sizes.front() - sizes.back(), 1u);
    }
  }
}

}  // namespace
