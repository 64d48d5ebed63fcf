// The sequence matcher: tuple search, sparse search over timestamps, the chunked two-pass
// engine (counts, first matches, funnels, limits, interrupts), moves.
#include "matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrow_record.h"
#include "expect_check.h"
#include "matcher_reference.h"
#include "memory.h"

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

// The plan's matches as one column per condition.
Columns filled(const MatchPlan& plan, Interrupt* interrupt = nullptr) {
  std::vector<std::uint64_t> rows(plan.conditions() * plan.size());
  plan.fill(rows.data(), interrupt);
  Columns columns(plan.conditions());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    columns[k].assign(rows.begin() + static_cast<std::ptrdiff_t>(k * plan.size()),
                      rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * plan.size()));
  }
  return columns;
}

TEST(MatchArrowBatchTest, PlansTheMatchesOfTheColumns) {
  const auto timestamps = vorn_test::ArrowRecord::of<std::uint64_t>({0, 1, 9, 18}, "L", 3);
  const auto first = vorn_test::ArrowRecord::of<std::uint64_t>({0}, "L");
  const auto second = vorn_test::ArrowRecord::of<std::uint64_t>({1, 2}, "L", 1);
  const auto third = vorn_test::ArrowRecord::of<std::uint64_t>({3}, "L");
  const MatchPlan plan =
      CEP({10, 10}).matchArrowBatch({timestamps->arrayAddress(), first->arrayAddress(),
                                     second->arrayAddress(), third->arrayAddress()},
                                    {timestamps->schemaAddress(), first->schemaAddress(),
                                     second->schemaAddress(), third->schemaAddress()});
  ASSERT_EQ(plan.conditions(), 3u);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan.resultBytes(), 48u);
  EXPECT_EQ(filled(plan), (Columns{{0, 0}, {1, 2}, {3, 3}}));
}

TEST(MatchArrowBatchTest, ReleasedTimestampsAreRefusedBeforeTheirFormatIsRead) {
  // A producer's release may free the format string; under AddressSanitizer any read of it fails.
  const auto timestamps = vorn_test::ArrowRecord::of<std::uint64_t>({0, 1}, "L");
  const auto first = vorn_test::ArrowRecord::of<std::uint64_t>({0}, "L");
  const auto second = vorn_test::ArrowRecord::of<std::uint64_t>({1}, "L");
  auto format = std::make_unique<char[]>(2);
  format[0] = 'L';
  timestamps->schema.format = format.get();
  format.reset();
  timestamps->schema.release = nullptr;
  vorn_test::expectCheckFailure(
      [&] {
        CEP({5}).matchArrowBatch(
            {timestamps->arrayAddress(), first->arrayAddress(), second->arrayAddress()},
            {timestamps->schemaAddress(), first->schemaAddress(), second->schemaAddress()});
      },
      "arrowSchema->release != nullptr", "arrowSchema was released.");
}

// A batch over vectors the test owns.
struct OwnedBatch {
  std::vector<std::uint64_t> timestamps;
  Columns lists;

  Batch view() const {
    Batch batch{{timestamps.data(), timestamps.size()}, {}};
    for (const auto& list : lists) batch.conditions.push_back({list.data(), list.size()});
    return batch;
  }
};

// `rows` rows at one timestamp, and `lists` lists of every row in order.
OwnedBatch everyRowEverywhere(std::size_t rows, std::size_t lists) {
  OwnedBatch owned{std::vector<std::uint64_t>(rows, 7), Columns(lists)};
  for (auto& list : owned.lists) {
    for (std::size_t i = 0; i < rows; ++i) list.push_back(i);
  }
  return owned;
}

// Random batches of every shape the search meets: timestamps ascending, unsorted, near 2^64 or
// at both ends; lists sorted by row, by timestamp or not at all, with duplicates, sometimes
// empty; gaps of 0 and 2^32 - 1 among small ones.
class RandomBatches {
 public:
  explicit RandomBatches(std::uint32_t seed) : random_(seed) {}

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::vector<std::uint32_t> gaps(int most) {
    std::vector<std::uint32_t> gaps(static_cast<std::size_t>(uniform(0, most)));
    for (std::uint32_t& gap : gaps) {
      const int pick = uniform(0, 9);
      gap = pick == 0 ? 4294967295u : pick == 1 ? 0u : static_cast<std::uint32_t>(uniform(0, 12));
    }
    return gaps;
  }

  // CEP::within's gaps: small ones among 2^32 - 1, 2^32, 2^63 and those near 2^64 - 1, where
  // window ends saturate.
  CEP within(int most) {
    std::vector<std::uint64_t> gaps(static_cast<std::size_t>(uniform(0, most)));
    const std::uint64_t large[] = {4294967295u, 4294967296u, std::uint64_t{1} << 63, kMax - 3,
                                   kMax};
    for (std::uint64_t& gap : gaps) {
      gap = uniform(0, 1) == 1 ? large[uniform(0, 4)] : static_cast<std::uint64_t>(uniform(0, 12));
    }
    return CEP::within(gaps);
  }

  OwnedBatch batch(std::size_t conditions, int maxRows, int maxListed) {
    OwnedBatch out;
    const auto rows = static_cast<std::size_t>(uniform(1, maxRows));
    const int kind = uniform(0, 4);
    out.timestamps.resize(rows);
    for (std::uint64_t& t : out.timestamps) {
      const auto small = static_cast<std::uint64_t>(uniform(0, 3 * static_cast<int>(rows)));
      t = kind == 2 || (kind == 3 && uniform(0, 1) == 1) ? kMax - small : small;
    }
    if (kind != 1) std::sort(out.timestamps.begin(), out.timestamps.end());
    for (std::size_t k = 0; k < conditions; ++k) {
      std::vector<std::uint64_t> list(
          static_cast<std::size_t>(uniform(uniform(0, 9) == 0 ? 0 : 1, maxListed)));
      for (std::uint64_t& row : list) {
        row = static_cast<std::uint64_t>(uniform(0, static_cast<int>(rows) - 1));
      }
      const int order = uniform(0, 3);
      if (order <= 1) std::sort(list.begin(), list.end());
      if (order == 2) {
        std::stable_sort(list.begin(), list.end(), [&](std::uint64_t a, std::uint64_t b) {
          return out.timestamps[a] < out.timestamps[b];
        });
      }
      out.lists.push_back(list);
    }
    return out;
  }

 private:
  std::mt19937 random_;
};

SearchOptions inChunks(std::size_t chunks, PerStart perStart = PerStart::All,
                       Linking linking = Linking::Auto, Passes passes = Passes::Auto) {
  SearchOptions options;
  options.chunks = chunks;
  options.perStart = perStart;
  options.linking = linking;
  options.passes = passes;
  return options;
}

// Everything the engine answers about a batch, against the plain reference, for several chunk
// counts (the chunked engine must give the one-pass order exactly), with and without links, in
// one pass or two.
void expectLikeTheReference(const CEP& cep, const OwnedBatch& owned, const std::string& trace) {
  SCOPED_TRACE(trace);
  const Batch batch = owned.view();
  const vorn_test::Gaps gaps = vorn_test::gapsOf(cep);
  const Columns expected = vorn_test::referenceSearch(gaps, owned.timestamps, owned.lists);
  const Columns firsts = vorn_test::referenceFirsts(gaps, owned.timestamps, owned.lists);
  const auto funnel = vorn_test::referenceFunnel(gaps, owned.timestamps, owned.lists);
  for (const Linking linking : {Linking::Always, Linking::Never}) {
    SCOPED_TRACE(linking == Linking::Always ? "links" : "trees");
    for (const std::size_t chunks : {1, 2, 3, 5, 8}) {
      SCOPED_TRACE("chunks " + std::to_string(chunks));
      const SearchOptions options = inChunks(chunks, PerStart::All, linking);
      for (const Passes passes : {Passes::One, Passes::Two}) {
        SCOPED_TRACE(passes == Passes::One ? "one pass" : "two passes");
        ASSERT_EQ(filled(cep.plan(batch, inChunks(chunks, PerStart::All, linking, passes))),
                  expected);
        ASSERT_EQ(filled(cep.plan(batch, inChunks(chunks, PerStart::First, linking, passes))),
                  firsts);
      }
      ASSERT_EQ(cep.count(batch, options), expected[0].size());
      ASSERT_EQ(cep.funnel(batch, options), funnel);
    }
  }
}

TEST(SearchTest, MatchesTheReferenceOnRandomBatches) {
  RandomBatches random(20261217);
  std::size_t matches = 0;
  for (int round = 0; round < 300; ++round) {
    const CEP cep(random.gaps(3));
    const OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    expectLikeTheReference(cep, owned, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    matches += cep.count(owned.view());
  }
  EXPECT_GT(matches, 300u) << "the random batches rarely match";
}

// Many start events whose windows reach far past the next ones: every chunk boundary falls
// inside some start's window, and where the lists are out of timestamp order the guessed state
// of a chunk is wrong and must be found out.
TEST(SearchTest, ChunkBoundariesInsideWindows) {
  RandomBatches random(77);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint32_t> gaps(static_cast<std::size_t>(random.uniform(1, 3)));
    for (std::uint32_t& gap : gaps) gap = static_cast<std::uint32_t>(random.uniform(4, 40));
    const CEP cep(gaps);
    const OwnedBatch owned = random.batch(cep.numConditions(), 200, 60);
    expectLikeTheReference(cep, owned, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// The pattern cut after condition j goes on after a later condition ran out of candidates.
TEST(SearchTest, FunnelCountsCutPatternsPastTheEndOfLaterLists) {
  const CEP cep({10, 10});
  const OwnedBatch owned{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {{0, 2, 4, 6}, {1, 3, 5, 7}, {3}}};
  // Condition 2's only row is behind its cursor from the third start on: those starts still
  // reach condition 1.
  EXPECT_EQ(cep.funnel(owned.view()), (std::vector<std::uint64_t>{4, 4, 2}));
  expectLikeTheReference(cep, owned, "fixed");
}

// Equal timestamps make every window span the lists, too wide to try each combination: the
// links give each start its depth, from the depths of its children in list 1. Blocks of rows
// alternate between chains that end in list 1 and chains that reach list 2.
TEST(SearchTest, FunnelOfWideWindowsFromTheDepthsOfChildren) {
  const CEP cep({10, 10});
  constexpr std::uint64_t kBlocks = 10;
  OwnedBatch owned{std::vector<std::uint64_t>(30 * kBlocks, 0), Columns(3)};
  for (std::uint64_t block = 0; block < kBlocks; ++block) {
    const std::uint64_t first = 30 * block;
    owned.lists[0].push_back(first);
    for (std::uint64_t row = first + 1; row < first + 8; ++row) owned.lists[1].push_back(row);
    if (block % 2 == 1) owned.lists[2].push_back(first + 15);
  }
  EXPECT_EQ(cep.funnel(owned.view()), (std::vector<std::uint64_t>{kBlocks, kBlocks, kBlocks / 2}));
  expectLikeTheReference(cep, owned, "blocks");
}

// The first list whose timestamps decrease and the first position where they do; the number
// of lists when every list keeps them in order.
std::pair<std::size_t, std::size_t> firstTimeBreak(const OwnedBatch& owned) {
  for (std::size_t k = 0; k < owned.lists.size(); ++k) {
    const auto& list = owned.lists[k];
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (owned.timestamps[list[i]] < owned.timestamps[list[i - 1]]) return {k, i};
    }
  }
  return {owned.lists.size(), 0};
}

// What the cursors rely on is each list in order of timestamp: a search that requires it refuses
// exactly the batches whose lists break it (where they first do) and answers the others as
// before; gaps in time require nothing.
TEST(SearchTest, RequiredTimeOrderRefusesTheFirstListOutOfIt) {
  RandomBatches random(31337);
  std::size_t refused = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const CEP cep(random.gaps(3));
    const OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    const Batch batch = owned.view();
    SearchOptions required;
    required.requireTimeOrder = true;
    const auto [list, position] = firstTimeBreak(owned);
    if (cep.numConditions() == 1 || list == owned.lists.size()) {
      EXPECT_EQ(filled(cep.plan(batch, required)), filled(cep.plan(batch)));
      EXPECT_EQ(cep.count(batch, required), cep.count(batch));
      EXPECT_EQ(cep.funnel(batch, required), cep.funnel(batch));
      continue;
    }
    ++refused;
    const std::vector<std::function<void()>> calls = {
        [&] { cep.plan(batch, required); },
        [&] { cep.count(batch, required); },
        [&] { cep.funnel(batch, required); },
    };
    for (const auto& call : calls) {
      try {
        call();
        ADD_FAILURE() << "not refused";
      } catch (const RowRuleError& error) {
        EXPECT_EQ(error.list(), list);
        EXPECT_EQ(error.broken().position, position);
        EXPECT_EQ(error.broken().fault, RowFault::Earlier);
      }
    }
    required.gapsIn = GapsIn::Time;
    EXPECT_NO_THROW(cep.plan(batch, required));
  }
  EXPECT_GT(refused, 50u);
}

TEST(SearchTest, EmptyListsGiveNoMatches) {
  const CEP cep({5, 5});
  const OwnedBatch owned{{0, 1, 2}, {{0, 1}, {}, {2}}};
  EXPECT_EQ(cep.plan(owned.view()).size(), 0u);
  EXPECT_EQ(cep.count(owned.view()), 0u);
  EXPECT_EQ(cep.funnel(owned.view()), (std::vector<std::uint64_t>{2, 0, 0}));
  expectLikeTheReference(cep, owned, "empty middle list");
  const OwnedBatch noStarts{{0, 1, 2}, {{}, {1}, {2}}};
  EXPECT_EQ(cep.funnel(noStarts.view()), (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_EQ(cep.plan(noStarts.view()).size(), 0u);
}

TEST(SearchTest, MaxMatchesStopsTheCount) {
  const OwnedBatch owned = everyRowEverywhere(50, 2);
  const CEP cep({4294967295u});
  const std::uint64_t total = 50 * 51 / 2;
  ASSERT_EQ(cep.count(owned.view()), total);
  for (const std::size_t chunks : {1, 2, 4}) {
    SearchOptions options = inChunks(chunks);
    options.maxMatches = total;
    EXPECT_FALSE(cep.plan(owned.view(), options).exceeded());
    options.maxMatches = total - 1;
    const MatchPlan plan = cep.plan(owned.view(), options);
    EXPECT_TRUE(plan.exceeded());
    EXPECT_GT(plan.size(), total - 1);
    options.maxMatches = 0;
    EXPECT_TRUE(cep.plan(owned.view(), options).exceeded());
  }
}

// Ranges are counted, not walked: half a trillion matches are counted at once, and refused
// before anything is allocated for them.
TEST(SearchTest, HugeResultIsCountedAndRefusedBeforeAllocation) {
  const std::size_t rows = 1000000;
  const OwnedBatch owned = everyRowEverywhere(rows, 2);
  const CEP cep({4294967295u});
  const std::uint64_t total = std::uint64_t{rows} * (rows + 1) / 2;
  EXPECT_EQ(cep.count(owned.view()), total);
  const MatchPlan plan = cep.plan(owned.view());
  ASSERT_EQ(plan.size(), total);
  try {
    plan.checkResultFits();
    FAIL() << "a result of " << plan.resultBytes() << " bytes was accepted";
  } catch (const OutOfMemory& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(std::to_string(total) + " matches"), std::string::npos) << message;
    EXPECT_NE(message.find(std::to_string(plan.resultBytes()) + " bytes"), std::string::npos)
        << message;
    // The facts travel with the error, for the binding's own advice.
    EXPECT_EQ(error.matches(), total);
    EXPECT_EQ(error.conditions(), 2u);
    EXPECT_TRUE(error.counted());
    EXPECT_EQ(error.resultBytes(), plan.resultBytes());
    // The result's whole mappings and the fill's threads come on top.
    EXPECT_EQ(error.bytesNeeded(), plan.bytesNeeded());
    EXPECT_GT(error.bytesNeeded(), error.resultBytes());
    EXPECT_LT(error.bytesAvailable(), error.bytesNeeded());
  }
}

TEST(SearchTest, CountsSaturate) {
  // One start, five more conditions over 65536 rows, every gap 2^32 - 1: over 2^64 matches.
  OwnedBatch owned = everyRowEverywhere(65536, 6);
  owned.lists[0] = {0};
  const CEP cep(std::vector<std::uint32_t>(5, 4294967295u));
  EXPECT_EQ(cep.count(owned.view()), kNoLimit);
  const MatchPlan plan = cep.plan(owned.view());
  EXPECT_EQ(plan.size(), kNoLimit);
  try {
    plan.checkResultFits();
    FAIL() << "a result past 2^64 matches was accepted";
  } catch (const OutOfMemory& error) {
    // Said to be past counting, not given as a capped number.
    EXPECT_FALSE(error.counted());
    const std::string message = error.what();
    EXPECT_NE(message.find("at least 2**64 - 1 matches"), std::string::npos) << message;
    EXPECT_EQ(message.find(std::to_string(kNoLimit)), std::string::npos) << message;
  }
  EXPECT_EQ(cep.funnel(owned.view()), (std::vector<std::uint64_t>(6, 1)));
}

// A check that throws (a signal, in Python) ends a long search on two chunks: the other thread
// leaves early and the exception reaches the caller. The last list is out of order, so every
// start event scans its windows (seconds in all).
TEST(SearchTest, InterruptEndsTheSearch) {
  OwnedBatch owned = everyRowEverywhere(3000, 3);
  std::reverse(owned.lists[2].begin(), owned.lists[2].end());
  const CEP cep({4294967295u, 4294967295u});
  for (const std::size_t chunks : {1, 2}) {
    Interrupt interrupt([] { throw std::runtime_error("interrupted"); });
    SearchOptions options = inChunks(chunks);
    options.interrupt = &interrupt;
    EXPECT_THROW(cep.count(owned.view(), options), std::runtime_error);
    EXPECT_TRUE(interrupt.stopRequested());
  }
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
  EXPECT_EQ(constructed.maxGaps(), (std::vector<std::uint64_t>{10, 10}));
  EXPECT_EQ(constructed.numConditions(), 3u);
  EXPECT_EQ(constructed.findTuples(candidates), expected);

  CEP assigned({1});
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.maxGaps(), (std::vector<std::uint64_t>{10, 10}));
  EXPECT_EQ(assigned.numConditions(), 3u);
  EXPECT_EQ(assigned.findTuples(candidates), expected);
  // Whatever a move leaves behind, the pattern stays one condition more than its gaps.
  EXPECT_EQ(source.numConditions(),
            source.maxGaps().size() + 1);  // NOLINT(bugprone-use-after-move)
}

TEST(CEPTest, NumConditionsIsGapsPlusOne) {
  EXPECT_EQ(CEP({}).numConditions(), 1u);
  EXPECT_EQ(CEP({0, 4294967295u}).numConditions(), 3u);
  EXPECT_EQ(CEP({0, 4294967295u}).maxGaps(), (std::vector<std::uint64_t>{0, 4294967295u}));
}

// ---- Gaps in time, keys ----

// One key per row: a few distinct ones, in runs or interleaved.
struct RowKeys {
  std::vector<std::uint32_t> ids;
  std::uint32_t count = 0;
};

RowKeys randomKeys(RandomBatches& random, std::size_t rows) {
  RowKeys keys;
  keys.count = static_cast<std::uint32_t>(random.uniform(1, 4));
  const bool runs = random.uniform(0, 1) == 1;
  for (std::size_t row = 0; row < rows; ++row) {
    const int id = runs ? static_cast<int>(row * keys.count / rows)
                        : random.uniform(0, static_cast<int>(keys.count) - 1);
    keys.ids.push_back(static_cast<std::uint32_t>(id));
  }
  return keys;
}

// Everything the engine answers about a batch with gaps in `gapsIn` and, unless `keys` is
// empty, keys: against the plain reference of that mode with the tuples of mixed keys removed,
// for several chunk counts, with and without links, in one pass or two.
void expectLikeTheReferenceIn(GapsIn gapsIn, const CEP& cep, const OwnedBatch& owned,
                              const RowKeys& keys, const std::string& trace) {
  SCOPED_TRACE(trace);
  const vorn_test::Gaps gaps = vorn_test::gapsOf(cep);
  const std::size_t n = cep.numConditions();
  const auto startsOf = [&](const vorn_test::Lists& lists) {
    std::vector<vorn_test::Lists> starts =
        gapsIn == GapsIn::Time ? vorn_test::referenceStartsInTime(gaps, owned.timestamps, lists)
                               : vorn_test::referenceStarts(gaps, owned.timestamps, lists);
    return keys.ids.empty() ? starts : vorn_test::sameKey(std::move(starts), keys.ids);
  };
  const std::vector<vorn_test::Lists> starts = startsOf(owned.lists);
  const Columns expected = vorn_test::columnsOf(starts, n, false);
  const Columns firsts = vorn_test::columnsOf(starts, n, true);
  const auto funnel = vorn_test::funnelOf(owned.lists, n, startsOf);
  Batch batch = owned.view();
  if (!keys.ids.empty()) {
    batch.keys = keys.ids.data();
    batch.keyCount = keys.count;
  }
  for (const Linking linking : {Linking::Always, Linking::Never}) {
    SCOPED_TRACE(linking == Linking::Always ? "links" : "trees");
    for (const std::size_t chunks : {1, 2, 3, 5}) {
      SCOPED_TRACE("chunks " + std::to_string(chunks));
      for (const Passes passes : {Passes::One, Passes::Two}) {
        SCOPED_TRACE(passes == Passes::One ? "one pass" : "two passes");
        SearchOptions options = inChunks(chunks, PerStart::All, linking, passes);
        options.gapsIn = gapsIn;
        ASSERT_EQ(filled(cep.plan(batch, options)), expected);
        options.perStart = PerStart::First;
        ASSERT_EQ(filled(cep.plan(batch, options)), firsts);
      }
      SearchOptions options = inChunks(chunks, PerStart::All, linking);
      options.gapsIn = gapsIn;
      ASSERT_EQ(cep.count(batch, options), expected[0].size());
      ASSERT_EQ(cep.funnel(batch, options), funnel);
    }
  }
  if (keys.ids.empty()) return;
  // Per key: 1 + the deepest cut of the pattern one of its start events starts a match of.
  std::vector<std::uint32_t> depths(keys.count, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const vorn_test::Lists cut(owned.lists.begin(),
                               owned.lists.begin() + static_cast<std::ptrdiff_t>(j + 1));
    const std::vector<vorn_test::Lists> cutStarts = startsOf(cut);
    for (std::size_t s = 0; s < cutStarts.size(); ++s) {
      if (!cutStarts[s].empty())
        depths[keys.ids[owned.lists[0][s]]] = static_cast<std::uint32_t>(j + 1);
    }
  }
  std::vector<std::uint64_t> keyFunnel(n, 0);
  for (const std::uint32_t depth : depths) {
    for (std::size_t j = 0; j < depth; ++j) ++keyFunnel[j];
  }
  for (const std::size_t chunks : {1, 2, 3}) {
    SCOPED_TRACE("depths, chunks " + std::to_string(chunks));
    SearchOptions options = inChunks(chunks);
    options.gapsIn = gapsIn;
    ASSERT_EQ(cep.depths(batch, options), depths);
    ASSERT_EQ(cep.keyFunnel(batch, options), keyFunnel);
  }
}

TEST(TimeGapsTest, MatchTheReferenceOnRandomBatches) {
  RandomBatches random(20261216);
  std::size_t matches = 0;
  for (int round = 0; round < 300; ++round) {
    const CEP cep(random.gaps(3));
    const OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    expectLikeTheReferenceIn(GapsIn::Time, cep, owned, {}, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    SearchOptions options;
    options.gapsIn = GapsIn::Time;
    matches += cep.count(owned.view(), options);
  }
  EXPECT_GT(matches, 300u) << "the random batches rarely match";
}

// Rows far apart still match when their timestamps are close (the row distance is unbounded), and
// a window that ends past 2^64 - 1 does not wrap round to small timestamps.
TEST(TimeGapsTest, BoundTimestampsOnlyAndNeverWrap) {
  const CEP cep({5, 5});
  OwnedBatch owned{std::vector<std::uint64_t>(1004, 0), {{0, 1003}, {1, 2, 1003, 0}, {1003, 2}}};
  owned.timestamps[0] = kMax - 5;
  owned.timestamps[1] = kMax - 3;  // row 1003 is 3 later: kMax - 3 + 5 would wrap
  owned.timestamps[2] = 1;
  owned.timestamps[1003] = kMax;
  SearchOptions options;
  options.gapsIn = GapsIn::Time;
  EXPECT_EQ(filled(cep.plan(owned.view(), options)),
            (Columns{{0, 0, 0, 1003}, {1, 1003, 0, 1003}, {1003, 1003, 1003, 1003}}));
  expectLikeTheReferenceIn(GapsIn::Time, cep, owned, {}, "near 2^64");
}

TEST(KeysTest, MatchesAreTheUnkeyedOnesOfOneKeyInBothModes) {
  RandomBatches random(4242);
  std::size_t dropped = 0;
  for (int round = 0; round < 200; ++round) {
    const CEP cep(random.gaps(3));
    const OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    const RowKeys keys = randomKeys(random, owned.timestamps.size());
    for (const GapsIn gapsIn : {GapsIn::RowsAndTime, GapsIn::Time}) {
      expectLikeTheReferenceIn(gapsIn, cep, owned, keys, "round " + std::to_string(round));
      if (HasFatalFailure()) return;
      SearchOptions options;
      options.gapsIn = gapsIn;
      Batch keyed = owned.view();
      keyed.keys = keys.ids.data();
      keyed.keyCount = keys.count;
      dropped += cep.count(owned.view(), options) - cep.count(keyed, options);
    }
  }
  EXPECT_GT(dropped, 100u) << "keys rarely removed a match";
}

// Gaps beyond 32 bits whose sums saturate: no window end wraps into small values, in either
// mode, with or without keys.
TEST(KeysTest, SaturatingGapsMatchTheReferenceInBothModes) {
  RandomBatches random(2029);
  std::size_t matches = 0;
  for (int round = 0; round < 200; ++round) {
    const CEP cep = random.within(3);
    const OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    const RowKeys keys =
        random.uniform(0, 1) == 1 ? randomKeys(random, owned.timestamps.size()) : RowKeys{};
    for (const GapsIn gapsIn : {GapsIn::RowsAndTime, GapsIn::Time}) {
      expectLikeTheReferenceIn(gapsIn, cep, owned, keys, "round " + std::to_string(round));
      if (HasFatalFailure()) return;
      SearchOptions options;
      options.gapsIn = gapsIn;
      matches += cep.count(owned.view(), options);
    }
  }
  EXPECT_GT(matches, 300u) << "the random batches rarely match";
}

// Rows far apart in number, side by side in the columns: a batch of the listed rows alone, each
// list carrying its rows' numbers and timestamps times 2^24, searched with every gap times 2^24
// (2^64 - 1 stays any distance), gives the whole batch's matches with their rows times 2^24, in
// every way of searching, with keys or without.
TEST(SearchTest, RowNumbersFarApartMatchAsTheirPositionsScaled) {
  constexpr std::uint64_t kScale = std::uint64_t{1} << 24;
  RandomBatches random(20261218);
  std::size_t matches = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::uint64_t> gaps(static_cast<std::size_t>(random.uniform(0, 3)));
    std::vector<std::uint64_t> scaledGaps;
    for (std::uint64_t& gap : gaps) {
      gap = random.uniform(0, 5) == 0 ? kMax : static_cast<std::uint64_t>(random.uniform(0, 12));
      scaledGaps.push_back(gap == kMax ? kMax : gap * kScale);
    }
    const CEP cep = CEP::within(gaps);
    const CEP scaled = CEP::within(scaledGaps);
    OwnedBatch owned = random.batch(cep.numConditions(), 16, 7);
    for (std::uint64_t& t : owned.timestamps) t = std::min(t, kMax - t);  // small, to scale
    const RowKeys keys =
        random.uniform(0, 1) == 1 ? randomKeys(random, owned.timestamps.size()) : RowKeys{};

    std::vector<std::uint64_t> listed;
    for (const auto& list : owned.lists) listed.insert(listed.end(), list.begin(), list.end());
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint32_t> keyIds;
    for (const std::uint64_t row : listed) {
      stamps.push_back(owned.timestamps[row] * kScale);
      if (!keys.ids.empty()) keyIds.push_back(keys.ids[row]);
    }
    Columns positions;
    Columns numbers;
    for (const auto& list : owned.lists) {
      positions.emplace_back();
      numbers.emplace_back();
      for (const std::uint64_t row : list) {
        positions.back().push_back(static_cast<std::uint64_t>(
            std::lower_bound(listed.begin(), listed.end(), row) - listed.begin()));
        numbers.back().push_back(row * kScale);
      }
    }
    Batch whole = owned.view();
    Batch sparse;
    sparse.timestamps = {stamps.data(), stamps.size()};
    for (std::size_t k = 0; k < positions.size(); ++k) {
      sparse.conditions.push_back({positions[k].data(), positions[k].size()});
      sparse.rowNumbers.push_back({numbers[k].data(), numbers[k].size()});
    }
    if (!keys.ids.empty()) {
      whole.keys = keys.ids.data();
      sparse.keys = keyIds.data();
      whole.keyCount = sparse.keyCount = keys.count;
    }
    for (const Linking linking : {Linking::Always, Linking::Never}) {
      for (const std::size_t chunks : {1, 3}) {
        for (const Passes passes : {Passes::One, Passes::Two}) {
          for (const PerStart perStart : {PerStart::All, PerStart::First}) {
            const SearchOptions options = inChunks(chunks, perStart, linking, passes);
            Columns expected = filled(cep.plan(whole, options));
            for (auto& column : expected) {
              for (std::uint64_t& row : column) row *= kScale;
            }
            ASSERT_EQ(filled(scaled.plan(sparse, options)), expected);
          }
        }
        const SearchOptions options = inChunks(chunks, PerStart::All, linking);
        ASSERT_EQ(scaled.count(sparse, options), cep.count(whole, options));
        ASSERT_EQ(scaled.funnel(sparse, options), cep.funnel(whole, options));
      }
    }
    matches += cep.count(whole);
  }
  EXPECT_GT(matches, 300u) << "the random batches rarely match";
}

TEST(SearchTest, RowNumbersAreOnePerEntryOfEachList) {
  const std::vector<std::uint64_t> stamps = {0, 1};
  const std::vector<std::uint64_t> rows = {0, 1};
  const std::vector<std::uint64_t> numbers = {5};
  Batch batch;
  batch.timestamps = {stamps.data(), 2};
  batch.conditions = {{rows.data(), 2}, {rows.data(), 2}};
  batch.rowNumbers = {{rows.data(), 2}, {numbers.data(), 1}};
  EXPECT_THROW(CEP({1}).plan(batch, SearchOptions()), std::invalid_argument);
  batch.rowNumbers.pop_back();
  EXPECT_THROW(CEP({1}).count(batch), std::invalid_argument);
}

// Two users interleaved row by row: each one's funnel, whatever the other does between.
TEST(KeysTest, InterleavedUsersMatchWithinTheirOwnRows) {
  const CEP cep({10, 10});
  // Rows alternate between users 0 and 1; each does a, b, c in turn, user 1 one step later.
  const OwnedBatch owned{{0, 1, 2, 3, 4, 5, 6, 7}, {{0, 3}, {2, 5}, {4, 7}}};
  const RowKeys keys{{0, 1, 0, 1, 0, 1, 0, 1}, 2};
  Batch batch = owned.view();
  batch.keys = keys.ids.data();
  batch.keyCount = keys.count;
  for (const GapsIn gapsIn : {GapsIn::RowsAndTime, GapsIn::Time}) {
    SearchOptions options;
    options.gapsIn = gapsIn;
    // Without keys (0, 5, 7) mixes users; with them only (0, 2, 4) is left: user 1's row 3 has
    // no b of its own after it but 5, and no c after that but 7, which are user 1's: (3, 5, 7).
    EXPECT_EQ(filled(cep.plan(batch, options)), (Columns{{0, 3}, {2, 5}, {4, 7}}));
    EXPECT_EQ(cep.funnel(batch, options), (std::vector<std::uint64_t>{2, 2, 2}));
    expectLikeTheReferenceIn(gapsIn, cep, owned, keys, "interleaved");
  }
}

TEST(KeysTest, LongerBatchesWithManyKeysInTime) {
  RandomBatches random(99);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::uint32_t> gaps(static_cast<std::size_t>(random.uniform(1, 3)));
    for (std::uint32_t& gap : gaps) gap = static_cast<std::uint32_t>(random.uniform(4, 40));
    const CEP cep(gaps);
    const OwnedBatch owned = random.batch(cep.numConditions(), 200, 60);
    const RowKeys keys = randomKeys(random, owned.timestamps.size());
    expectLikeTheReferenceIn(GapsIn::Time, cep, owned, keys, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    expectLikeTheReferenceIn(GapsIn::Time, cep, owned, {}, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// Many users interleaved at random, every list in order of rows and of timestamps: each match's
// rows are found through the other rows of its user in every list. The timestamps are in row
// order, or only in order along each list (a row listed later may then be earlier in time).
TEST(KeysTest, ManyUsersWithEveryListInOrder) {
  RandomBatches random(777);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint32_t> gaps(static_cast<std::size_t>(random.uniform(0, 3)));
    for (std::uint32_t& gap : gaps) gap = static_cast<std::uint32_t>(random.uniform(0, 300));
    const CEP cep(gaps);
    const auto rows = static_cast<std::size_t>(random.uniform(1, 1500));
    const bool stampsInOrder = round % 2 == 0;
    OwnedBatch owned{std::vector<std::uint64_t>(rows), Columns(cep.numConditions())};
    for (std::uint64_t& t : owned.timestamps)
      t = static_cast<std::uint64_t>(random.uniform(0, 2000));
    if (stampsInOrder) std::sort(owned.timestamps.begin(), owned.timestamps.end());
    for (auto& list : owned.lists) {
      for (std::size_t row = 0; row < rows; ++row) {
        const bool listed = random.uniform(0, 2) == 0;
        if (listed && (list.empty() || owned.timestamps[list.back()] <= owned.timestamps[row])) {
          list.push_back(row);
          if (random.uniform(0, 9) == 0) list.push_back(row);  // a row listed twice
        }
      }
    }
    RowKeys keys;
    keys.count = static_cast<std::uint32_t>(random.uniform(1, 200));
    for (std::size_t row = 0; row < rows; ++row) {
      keys.ids.push_back(static_cast<std::uint32_t>(random.uniform(0, int(keys.count) - 1)));
    }
    expectLikeTheReferenceIn(GapsIn::Time, cep, owned, keys, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

// The columns of `matches` whose rows all share a key.
Columns sameKeyColumns(const Columns& matches, const std::vector<std::uint32_t>& keys) {
  Columns kept(matches.size());
  for (std::size_t m = 0; m < matches[0].size(); ++m) {
    bool same = true;
    for (const auto& column : matches) same = same && keys[column[m]] == keys[matches[0][m]];
    for (std::size_t k = 0; k < matches.size() && same; ++k) kept[k].push_back(matches[k][m]);
  }
  return kept;
}

// Batches large enough for two threads, with two to five conditions: the sweeps of consecutive
// pairs of lists run side by side, one following the other. Matches, first matches, counts and
// funnels are those of the same batch without keys, less the tuples of mixed keys.
TEST(KeysTest, LargeBatchesOnTwoThreadsAreTheUnkeyedOnesOfOneKey) {
  RandomBatches random(31337);
  for (std::size_t conditions = 2; conditions <= 5; ++conditions) {
    SCOPED_TRACE(std::to_string(conditions) + " conditions");
    constexpr std::size_t kRows = 60000;
    std::vector<std::uint32_t> gaps(conditions - 1);
    for (std::uint32_t& gap : gaps) gap = static_cast<std::uint32_t>(random.uniform(8, 40));
    OwnedBatch owned{std::vector<std::uint64_t>(kRows), Columns(conditions)};
    for (std::uint64_t& t : owned.timestamps) {
      t = static_cast<std::uint64_t>(random.uniform(0, 8 * static_cast<int>(kRows)));
    }
    std::sort(owned.timestamps.begin(), owned.timestamps.end());
    RowKeys keys{{}, 8};
    for (std::size_t row = 0; row < kRows; ++row) {
      keys.ids.push_back(static_cast<std::uint32_t>(random.uniform(0, 7)));
      for (auto& list : owned.lists) {
        if (random.uniform(0, 1) == 1) list.push_back(row);
      }
    }
    Batch keyed = owned.view();
    keyed.keys = keys.ids.data();
    keyed.keyCount = keys.count;
    SearchOptions options;
    options.gapsIn = GapsIn::Time;
    std::vector<std::uint64_t> funnel;
    Columns expected;
    for (std::size_t cut = 1; cut <= conditions; ++cut) {
      const CEP pattern(std::vector<std::uint32_t>(gaps.begin(), gaps.begin() + cut - 1));
      OwnedBatch first{owned.timestamps, Columns(owned.lists.begin(), owned.lists.begin() + cut)};
      expected = sameKeyColumns(filled(pattern.plan(first.view(), options)), keys.ids);
      std::vector<std::uint64_t> starts = expected[0];
      funnel.push_back(
          static_cast<std::uint64_t>(std::unique(starts.begin(), starts.end()) - starts.begin()));
    }
    funnel[0] = owned.lists[0].size();
    const CEP cep(gaps);
    ASSERT_GT(expected[0].size(), 200u);
    ASSERT_EQ(filled(cep.plan(keyed, options)), expected);
    ASSERT_EQ(cep.count(keyed, options), expected[0].size());
    ASSERT_EQ(cep.funnel(keyed, options), funnel);
    options.perStart = PerStart::First;
    Columns firsts(conditions);
    for (std::size_t m = 0; m < expected[0].size(); ++m) {
      if (m > 0 && expected[0][m] == expected[0][m - 1]) continue;
      for (std::size_t k = 0; k < conditions; ++k) firsts[k].push_back(expected[k][m]);
    }
    ASSERT_EQ(filled(cep.plan(keyed, options)), firsts);
  }
}

TEST(TimeGapsTest, InterruptEndsAScannedSearch) {
  // Lists out of timestamp order are scanned: the interrupt's check must still be asked.
  const std::size_t rows = 3000;
  OwnedBatch owned{std::vector<std::uint64_t>(rows), Columns(3)};
  for (std::size_t i = 0; i < rows; ++i) owned.timestamps[i] = (i * 7919) % rows;
  for (auto& list : owned.lists) {
    for (std::size_t i = 0; i < rows; ++i) list.push_back(i);
  }
  int checks = 0;
  Interrupt interrupt([&] {
    if (++checks == 2) throw std::runtime_error("interrupted");
  });
  SearchOptions options;
  options.gapsIn = GapsIn::Time;
  options.interrupt = &interrupt;
  EXPECT_THROW(CEP({4294967295u, 4294967295u}).count(owned.view(), options), std::runtime_error);
}

}  // namespace
