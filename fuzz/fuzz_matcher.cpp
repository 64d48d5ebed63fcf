// libFuzzer target over the matcher: batches of drawn Arrow columns against the plain reference
// search, the same batches through the chunked engine (all matches, first matches, counts,
// funnels; gaps in time; keys in both modes), and the tuple search on its own against every
// combination; patterns of 32-bit gaps whose sums wrap and of 64-bit gaps whose sums saturate.
#include "fuzz_support.h"
#include "matcher.h"
#include "matcher_reference.h"

namespace {

using namespace fuzz;

using Columns = vorn::Columns;

Columns columnsOf(const vorn::MatchPlan& plan) {
  std::vector<std::uint64_t> rows(plan.conditions() * plan.size());
  plan.fill(rows.data());
  Columns columns(plan.conditions());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(k * plan.size());
    columns[k].assign(begin, begin + static_cast<std::ptrdiff_t>(plan.size()));
  }
  return columns;
}

// A batch over the fuzz input's vectors.
vorn::Batch batchOf(const std::vector<std::uint64_t>& timestamps, const Columns& lists) {
  vorn::Batch batch{{timestamps.data(), timestamps.size()}, {}};
  for (const auto& list : lists) batch.conditions.push_back({list.data(), list.size()});
  return batch;
}

// The engine on the batch's lists as they are (empty ones included), in a drawn number of
// chunks, with or without links, against the reference.
void checkEngine(const vorn::CEP& cep, const std::vector<std::uint64_t>& timestamps,
                 const Columns& lists, FuzzedDataProvider& in) {
  vorn::Batch batch = batchOf(timestamps, lists);
  vorn::SearchOptions options;
  options.chunks = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  options.linking =
      in.PickValueInArray({vorn::Linking::Auto, vorn::Linking::Always, vorn::Linking::Never});
  const vorn_test::Gaps gaps = vorn_test::gapsOf(cep);
  expect(columnsOf(cep.plan(batch, options)) == vorn_test::referenceSearch(gaps, timestamps, lists),
         "chunked matches differ from the reference search");
  expect(cep.count(batch, options) == vorn_test::referenceSearch(gaps, timestamps, lists)[0].size(),
         "count differs from the reference search");
  expect(cep.funnel(batch, options) == vorn_test::referenceFunnel(gaps, timestamps, lists),
         "funnel differs from the reference");
  options.perStart = vorn::PerStart::First;
  expect(columnsOf(cep.plan(batch, options)) == vorn_test::referenceFirsts(gaps, timestamps, lists),
         "first matches differ from the reference");
}

// The columns of `found` whose rows do not all share one key removed.
Columns sameKey(const Columns& found, const std::vector<std::uint32_t>& keys) {
  Columns kept(found.size());
  for (std::size_t m = 0; m < found[0].size(); ++m) {
    bool same = true;
    for (const auto& column : found) same = same && keys[column[m]] == keys[found[0][m]];
    for (std::size_t k = 0; same && k < found.size(); ++k) kept[k].push_back(found[k][m]);
  }
  return kept;
}

// Gaps in time against their reference; then drawn keys in both modes: the keyed matches are the
// unkeyed ones of the same mode whose rows share a key, in the same order.
void checkTimeAndKeys(const vorn::CEP& cep, const std::vector<std::uint64_t>& timestamps,
                      const Columns& lists, FuzzedDataProvider& in) {
  vorn::Batch batch = batchOf(timestamps, lists);
  vorn::SearchOptions options;
  options.chunks = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  options.gapsIn = vorn::GapsIn::Time;
  const vorn_test::Gaps gaps = vorn_test::gapsOf(cep);
  const Columns inTime = vorn_test::columnsOf(
      vorn_test::referenceStartsInTime(gaps, timestamps, lists), cep.numConditions(), false);
  expect(columnsOf(cep.plan(batch, options)) == inTime,
         "matches in time differ from the reference");
  expect(cep.count(batch, options) == inTime[0].size(), "count in time differs from the reference");

  std::vector<std::uint32_t> keys(timestamps.size());
  const auto keyCount = in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
  for (auto& key : keys) key = in.ConsumeIntegralInRange<std::uint32_t>(0, keyCount - 1);
  vorn::Batch keyed = batch;
  keyed.keys = keys.data();
  keyed.keyCount = keyCount;
  for (const vorn::GapsIn gapsIn : {vorn::GapsIn::RowsAndTime, vorn::GapsIn::Time}) {
    options.gapsIn = gapsIn;
    const Columns expected = sameKey(columnsOf(cep.plan(batch, options)), keys);
    expect(columnsOf(cep.plan(keyed, options)) == expected,
           "keyed matches differ from the unkeyed ones of one key");
    expect(cep.count(keyed, options) == expected[0].size(),
           "keyed count differs from the keyed matches");
  }
}

// A pattern of 32-bit gaps or, for a drawn odd gap count, CEP::within of 64-bit ones.
vorn::CEP drawPattern(FuzzedDataProvider& in) {
  const auto drawn = in.ConsumeIntegralInRange<std::size_t>(0, 7);
  std::vector<std::uint64_t> gaps(drawn / 2);
  const bool within = drawn % 2 == 1;
  for (auto& gap : gaps) {
    if (in.ConsumeBool()) {
      gap = in.ConsumeIntegralInRange<std::uint64_t>(0, 20);
    } else if (within) {
      const std::uint64_t wide = in.ConsumeIntegral<std::uint64_t>();
      gap = in.PickValueInArray<std::uint64_t>(
          {0, UINT64_MAX, UINT64_MAX - 1, std::uint64_t{1} << 63, UINT32_MAX, wide});
    } else {
      const std::uint32_t narrow = in.ConsumeIntegral<std::uint32_t>();
      gap = in.PickValueInArray<std::uint32_t>({0, UINT32_MAX, 1u << 31, narrow});
    }
  }
  if (within) return vorn::CEP::within(gaps);
  return vorn::CEP(std::vector<std::uint32_t>(gaps.begin(), gaps.end()));
}

void fuzzMatcher(Records& records, FuzzedDataProvider& in) {
  const vorn::CEP cep = drawPattern(in);
  const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(1, 24);
  std::vector<std::uint64_t> timestamps(rows);
  const int stampKind = in.ConsumeIntegralInRange(0, 3);
  for (auto& t : timestamps) {
    const std::uint64_t small = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
    t = stampKind == 0   ? small
        : stampKind == 1 ? UINT64_MAX - small
        : stampKind == 2 ? (in.ConsumeBool() ? small : UINT64_MAX - small)
                         : in.ConsumeIntegral<std::uint64_t>();
  }
  if (in.ConsumeBool()) std::sort(timestamps.begin(), timestamps.end());

  const float badness = in.ConsumeProbability<float>();
  const std::size_t columns = cep.numConditions() + 1 +
                              (in.ConsumeProbability<float>() < 0.1f ? 1 : 0) -
                              (in.ConsumeProbability<float>() < 0.05f ? 1 : 0);
  std::vector<Address> arrays, schemas;
  std::vector<std::uint64_t> stampCopy = timestamps;
  Columns lists;
  bool wellFormed = true;
  bool inRange = true;
  for (std::size_t c = 0; c < columns; ++c) {
    const bool malformed = in.ConsumeProbability<float>() < badness * 0.2f;
    Addresses r;
    if (c == 0 && !malformed) {
      r = drawAddresses(
          in,
          drawRecord(records, in, true, in.ConsumeProbability<float>() < 0.05f ? "L+x" : "L",
                     &stampCopy),
          true);
    } else if (!malformed) {
      std::vector<std::uint64_t> listed(in.ConsumeIntegralInRange<std::size_t>(1, 12));
      const bool outOfRange = in.ConsumeProbability<float>() < 0.05f;
      for (auto& row : listed) {
        row = in.ConsumeIntegralInRange<std::uint64_t>(0, rows - 1);
        if (outOfRange && in.ConsumeBool()) {
          row = in.PickValueInArray<std::uint64_t>({rows, rows + 5, UINT64_MAX});
        }
      }
      if (in.ConsumeBool()) {
        std::stable_sort(listed.begin(), listed.end(), [&](std::uint64_t a, std::uint64_t b) {
          const std::uint64_t ta = a < rows ? timestamps[a] : UINT64_MAX;
          const std::uint64_t tb = b < rows ? timestamps[b] : UINT64_MAX;
          return ta < tb;
        });
      }
      if (c <= cep.numConditions()) {
        for (auto row : listed) inRange = inRange && row < rows;
        lists.push_back(listed);
      }
      r = drawAddresses(in, drawRecord(records, in, true, "L", &listed), true);
    } else {
      r = drawAddresses(in, drawRecord(records, in, false), false);
      wellFormed = false;
    }
    arrays.push_back(r.array);
    schemas.push_back(r.schema);
  }
  const bool sameSizes = in.ConsumeProbability<float>() >= 0.03f;
  if (!sameSizes) schemas.push_back(schemas.back());

  Columns result;
  const bool accepted = attempt([&] { result = columnsOf(cep.matchArrowBatch(arrays, schemas)); });
  // A drawn record may turn out well-formed, so only the exceptions count for such a batch.
  if (!wellFormed) return;
  if (!sameSizes || columns < cep.numConditions() + 1 || !inRange) {
    expect(!accepted, "a batch with missing columns or rows beyond the timestamps was accepted");
    return;
  }
  expect(accepted, "a well-formed batch was refused");
  expect(result == vorn_test::referenceSearch(vorn_test::gapsOf(cep), timestamps, lists),
         "matches differ from the reference search");
  Columns searched(lists.begin(), lists.begin() + cep.numConditions());
  // Empty lists are refused by intake but searched by the engine: empty one sometimes.
  if (in.ConsumeProbability<float>() < 0.1f) {
    searched[in.ConsumeIntegralInRange<std::size_t>(0, searched.size() - 1)].clear();
  }
  checkEngine(cep, timestamps, searched, in);
  checkTimeAndKeys(cep, timestamps, searched, in);
}

// findTuples on its own, against every combination in order of list positions.
void fuzzTuples(FuzzedDataProvider& in) {
  const vorn::CEP cep = drawPattern(in);
  Columns candidates(in.ConsumeIntegralInRange<std::size_t>(1, cep.numConditions()));
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    candidates[k].resize(in.ConsumeIntegralInRange<std::size_t>(k == 0 ? 1 : 0, 7));
    for (auto& v : candidates[k]) {
      v = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 40)
                           : UINT64_MAX - in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
    }
  }
  const Columns expected = candidates.size() == 1
                               ? Columns{{candidates[0][0]}}
                               : vorn_test::referenceTuples(vorn_test::gapsOf(cep), candidates);
  expect(cep.findTuples(candidates) == expected, "findTuples differs from the reference");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  captureStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Records records;
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      fuzzTuples(in);
    } else {
      fuzzMatcher(records, in);
    }
  }
  return 0;
}
