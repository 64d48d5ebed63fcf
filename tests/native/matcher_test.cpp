// The sequence matcher: tuple search, sparse search over timestamps, moves.
#include "matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrow_record.h"
#include "expect_check.h"
#include "matcher_reference.h"

namespace {

using namespace vorn;

constexpr std::uint64_t kMax = ~std::uint64_t{0};

struct TupleCase {
  const char* label;
  std::vector<std::uint32_t> gaps;
  Columns candidates;
  std::vector<Tuple> expected;
};

TEST(FindTuplesTest, Examples) {
  const TupleCase cases[] = {
      {"both gap bounds inclusive", {5}, {{10}, {9, 10, 15, 16}}, {{10, 10}, {10, 15}}},
      {"a value listed twice", {0}, {{7}, {7, 7, 8}}, {{7, 7}, {7, 7}}},
      {"lexicographic by list position, not by value",
       {10, 10},
       {{0}, {3, 1}, {5, 4}},
       {{0, 3, 5}, {0, 3, 4}, {0, 1, 5}, {0, 1, 4}}},
      {"only the first start value", {5}, {{1, 2}, {2}}, {{1, 2}}},
      {"each gap from the previous pick", {2, 2}, {{0}, {1}, {4}}, {}},
      {"a list with nothing accepted", {5, 5}, {{0}, {20}, {1}}, {}},
      {"empty later list", {5}, {{0}, {}}, {}},
      {"top of the range",
       {4},
       {{kMax - 4}, {kMax, kMax - 5, kMax - 4}},
       {{kMax - 4, kMax}, {kMax - 4, kMax - 4}}},
      // last + gap wraps past 2^64 to 5, so no value can lie between last and it.
      {"sum wraps modulo 2^64", {10}, {{kMax - 4}, {kMax, kMax - 4, 3}}, {}},
      {"single list: the start value", {}, {{7, 8}}, {{7}}},
  };
  for (const TupleCase& entry : cases) {
    SCOPED_TRACE(entry.label);
    const CEP cep(entry.gaps);
    EXPECT_EQ(cep.findTuples(entry.candidates), entry.expected);
  }
}

TEST(FindTuplesTest, MatchesBruteForceOnRandomInputs) {
  std::mt19937 random(20240611);
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::size_t nonEmpty = 0;
  for (int round = 0; round < 600; ++round) {
    const auto lists = static_cast<std::size_t>(uniform(2, 5));
    std::vector<std::uint32_t> gaps(lists - 1);
    for (std::uint32_t& gap : gaps) gap = static_cast<std::uint32_t>(uniform(0, 6));
    Columns candidates(lists);
    for (std::size_t k = 0; k < lists; ++k) {
      const int length = uniform(k == 0 ? 1 : 0, 6);
      for (int i = 0; i < length; ++i)
        candidates[k].push_back(static_cast<std::uint64_t>(uniform(0, 15)));
    }
    // A longer pattern than the search uses: only the first lists - 1 gaps are read.
    std::vector<std::uint32_t> patternGaps = gaps;
    patternGaps.push_back(0);

    const std::vector<Tuple> expected = vorn_test::referenceTuples(gaps, candidates);
    nonEmpty += !expected.empty();

    const std::vector<Tuple> actual = CEP(patternGaps).findTuples(candidates);
    if (actual != expected) {
      ADD_FAILURE() << "round " << round << ": " << actual.size() << " tuples, expected "
                    << expected.size();
      break;
    }
  }
  EXPECT_GT(nonEmpty, 100u) << "the random inputs rarely produce a tuple";
}

// Timestamps at an odd address: the search must not assume the column is aligned.
struct Timestamps {
  explicit Timestamps(const std::vector<std::uint64_t>& values) : bytes(values.size() * 8 + 1) {
    if (!values.empty()) std::memcpy(bytes.data() + 1, values.data(), values.size() * 8);
  }
  const void* data() const { return bytes.data() + 1; }
  std::vector<unsigned char> bytes;
};

struct SparseCase {
  const char* label;
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint32_t> gaps;
  Columns conditions;
  Columns expected;
};

TEST(SparseFindTest, Examples) {
  const SparseCase cases[] = {
      {"cursor moves on between start events",
       {0, 10, 20, 30, 40},
       {15},
       {{0, 2}, {1, 3}},
       {{0, 2}, {1, 3}}},
      {"window of condition 2 spans all candidates of condition 1",
       {0, 1, 9, 18},
       {10, 10},
       {{0}, {1, 2}, {3}},
       {{0, 0}, {1, 2}, {3, 3}}},
      {"equal timestamps, positions beyond the gap", {0, 0, 0, 0, 0}, {2}, {{0}, {4}}, {{}, {}}},
      {"position within the gap, timestamp beyond it", {0, 1000}, {5}, {{0}, {1}}, {{}, {}}},
      {"start row listed twice", {0, 1}, {5}, {{0, 0}, {1}}, {{0, 0}, {1, 1}}},
      {"cursor runs past its only entry", {5, 1}, {10}, {{0}, {1}}, {{}, {}}},
      {"timestamps fit, positions do not", {3, 3}, {0}, {{0}, {1}}, {{}, {}}},
      {"one row satisfying both conditions", {3, 3}, {0}, {{1}, {1}}, {{1}, {1}}},
      {"a cursor at its end ends the search", {0, 10, 20}, {15}, {{2, 0}, {1}}, {{}, {}}},
      {"same lists in timestamp order", {0, 10, 20}, {15}, {{0, 2}, {1}}, {{0}, {1}}},
      {"window of condition 2 starts at the first candidate of condition 1",
       {0, 5, 3},
       {10, 10},
       {{0}, {1}, {2}},
       {{}, {}, {}}},
      {"a start event whose tuples die at the position test",
       {0, 0, 0, 0, 0, 0},
       {1, 1},
       {{0, 5}, {1, 2}, {2, 3}},
       {{0}, {1}, {2}}},
      {"lists beyond the pattern are ignored", {0, 1}, {5}, {{0}, {1}, {}}, {{0}, {1}}},
      {"window sum wraps modulo 2^64", {kMax - 2, kMax}, {5}, {{0}, {1}}, {{}, {}}},
      {"window at the top of the range", {kMax - 2, kMax}, {2}, {{0}, {1}}, {{0}, {1}}},
      {"single condition: every start event", {4, 2, 9}, {}, {{0, 2, 1}}, {{0, 2, 1}}},
  };
  for (const SparseCase& entry : cases) {
    SCOPED_TRACE(entry.label);
    const Timestamps timestamps(entry.timestamps);
    const CEP cep(entry.gaps);
    EXPECT_EQ(cep.sparseFind(timestamps.data(), entry.conditions), entry.expected);
  }
}

TEST(SparseFindTest, MatchesTheReferenceOnRandomBatches) {
  std::mt19937 random(20261216);
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::size_t matches = 0;
  for (int round = 0; round < 400; ++round) {
    const auto rows = static_cast<std::size_t>(uniform(1, 12));
    const bool nearTop = uniform(0, 3) == 0;
    std::vector<std::uint64_t> stamps(rows);
    for (std::uint64_t& t : stamps) {
      t = nearTop ? kMax - static_cast<std::uint64_t>(uniform(0, 30)) : uniform(0, 30);
    }
    if (uniform(0, 1) == 1) std::sort(stamps.begin(), stamps.end());
    std::vector<std::uint32_t> gaps(static_cast<std::size_t>(uniform(1, 3)));
    for (std::uint32_t& gap : gaps) {
      gap = uniform(0, 8) == 0 ? 4294967295u : static_cast<std::uint32_t>(uniform(0, 8));
    }
    Columns conditions(gaps.size() + 1);
    for (auto& list : conditions) {
      list.resize(static_cast<std::size_t>(uniform(1, 6)));
      for (std::uint64_t& row : list)
        row = static_cast<std::uint64_t>(uniform(0, static_cast<int>(rows) - 1));
      if (uniform(0, 2) > 0) std::sort(list.begin(), list.end());
    }
    const Timestamps timestamps(stamps);
    const Columns found = CEP(gaps).sparseFind(timestamps.data(), conditions);
    ASSERT_EQ(found, vorn_test::referenceSearch(gaps, stamps, conditions)) << "round " << round;
    matches += found[0].size();
  }
  EXPECT_GT(matches, 100u) << "the random batches rarely match";
}

TEST(MatchArrowBatchTest, GathersTheMatchesOfTheColumns) {
  const auto timestamps = vorn_test::ArrowRecord::of<std::uint64_t>({0, 1, 9, 18}, "L", 3);
  const auto first = vorn_test::ArrowRecord::of<std::uint64_t>({0}, "L");
  const auto second = vorn_test::ArrowRecord::of<std::uint64_t>({1, 2}, "L", 1);
  const auto third = vorn_test::ArrowRecord::of<std::uint64_t>({3}, "L");
  const Matches matches =
      CEP({10, 10}).matchArrowBatch({timestamps->arrayAddress(), first->arrayAddress(),
                                     second->arrayAddress(), third->arrayAddress()},
                                    {timestamps->schemaAddress(), first->schemaAddress(),
                                     second->schemaAddress(), third->schemaAddress()});
  ASSERT_EQ(matches.conditions(), 3u);
  ASSERT_EQ(matches.size(), 2u);
  const Columns expected = {{0, 0}, {1, 2}, {3, 3}};
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::uint64_t> column(2);
    matches.copyColumn(i, column.data());
    EXPECT_EQ(column, expected[i]) << "condition " << i;
  }
}

TEST(MatchesTest, ColumnsCrossBlockBoundaries) {
  Matches matches(2);
  const std::size_t count = (std::size_t{1} << 16) * 2 + 3;
  for (std::size_t m = 0; m < count; ++m) matches.append({m, 3 * m});
  std::vector<std::uint64_t> column(count);
  matches.copyColumn(1, column.data());
  for (std::size_t m = 0; m < count; ++m) ASSERT_EQ(column[m], 3 * m) << "match " << m;
}

TEST(SparseFindTest, RefusesMissingOrEmptyConditionLists) {
  const Timestamps timestamps({0, 1, 2});
  const CEP cep({5, 5});
  const std::string condition = "conditions[i].size() > 0";
  const std::string message = "condition is empty, should not happen";
  for (const Columns& conditions :
       {Columns{{0}, {}, {2}}, Columns{{}, {1}, {2}}, Columns{{0}, {1}, {}}}) {
    vorn_test::expectCheckFailure([&] { cep.sparseFind(timestamps.data(), conditions); }, condition,
                                  message);
  }
  vorn_test::expectCheckFailure(
      [&] {
        cep.sparseFind(timestamps.data(), {{0}, {1}});
      },
      "conditions.size() >= numConditions",
      "need one row-position list per condition of the pattern");
}

TEST(CEPTest, MovesTakeThePattern) {
  const Columns candidates = {{0}, {3, 1}, {5, 4}};
  const std::vector<Tuple> expected = {{0, 3, 5}, {0, 3, 4}, {0, 1, 5}, {0, 1, 4}};

  CEP source({10, 10});
  CEP constructed(std::move(source));
  EXPECT_EQ(constructed.maxGaps(), (std::vector<std::uint32_t>{10, 10}));
  EXPECT_EQ(constructed.numConditions(), 3u);
  EXPECT_EQ(constructed.findTuples(candidates), expected);

  CEP assigned({1});
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.maxGaps(), (std::vector<std::uint32_t>{10, 10}));
  EXPECT_EQ(assigned.numConditions(), 3u);
  EXPECT_EQ(assigned.findTuples(candidates), expected);
  // Whatever a move leaves behind, the pattern stays one condition more than its gaps.
  EXPECT_EQ(source.numConditions(),
            source.maxGaps().size() + 1);  // NOLINT(bugprone-use-after-move)
}

TEST(CEPTest, NumConditionsIsGapsPlusOne) {
  EXPECT_EQ(CEP({}).numConditions(), 1u);
  EXPECT_EQ(CEP({0, 4294967295u}).numConditions(), 3u);
  EXPECT_EQ(CEP({0, 4294967295u}).maxGaps(), (std::vector<std::uint32_t>{0, 4294967295u}));
}

}  // namespace
