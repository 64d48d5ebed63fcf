// libFuzzer target over matcher streams. An input whose first byte is even is a stream's bytes
// (after that byte): either refused with FormatError (and nothing on standard error) or a stream
// whose encoding is the input itself and which takes a further batch. An odd first byte draws a
// pattern (of 32-bit gaps, of 64-bit gaps or of time spans), a batch and its split into feeds,
// with perhaps many unlisted rows before each feed (up to 2^40, the first feed near the most a
// stream counts): all feeds together must return exactly the matches of one search over the
// whole, each once, each feed in the order of the whole.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "matcher.h"
#include "stream.h"
#include "stream_format.h"

using namespace fuzz;

namespace {

using Tuple = std::vector<std::uint64_t>;

std::vector<Tuple> tuplesOf(const std::uint64_t* rows, std::size_t conditions, std::size_t count) {
  std::vector<Tuple> tuples(count);
  for (std::size_t m = 0; m < count; ++m) {
    for (std::size_t k = 0; k < conditions; ++k) tuples[m].push_back(rows[k * count + m]);
  }
  return tuples;
}

void decodeAndFeed(const std::uint8_t* data, std::size_t size) {
  checkReports.str("");
  try {
    vorn::MatcherStream stream = vorn::decodeStream(data, size);
    // The newest version encodes back to its very bytes; an older one (version 1's 32-bit gaps)
    // to the newest bytes of the same state.
    const std::vector<std::uint8_t> encoded = vorn::encodeStream(stream);
    const bool newest = std::equal(encoded.begin() + 4, encoded.begin() + 8, data + 4);
    expect(newest ? encoded == std::vector<std::uint8_t>(data, data + size)
                  : vorn::decodeStream(encoded.data(), encoded.size()).state() == stream.state(),
           "a decoded stream encodes differently");
    const std::uint64_t latest = stream.latestTimestamp().value_or(0);
    const std::vector<std::uint64_t> timestamps = {latest, latest};
    const std::vector<std::uint64_t> both = {0, 1};
    vorn::Batch batch;
    batch.timestamps = {timestamps.data(), 2};
    batch.conditions.assign(stream.pattern().numConditions(), {both.data(), 2});
    if (stream.pattern().timeSpans()) {
      batch.unit = stream.unit() == vorn::TimeUnit::None ? vorn::TimeUnit::Nano : stream.unit();
    }
    vorn::KeyTable table;
    const std::vector<std::uint32_t> keys = {table.intern(vorn::KeyTable::nullKey()), 0};
    if (stream.keyed()) {
      batch.keys = keys.data();
      batch.keyCount = 1;
    }
    // A valid state takes rows at its latest timestamp: a refusal escapes as a finding.
    stream.feed(batch, stream.keyed() ? &table : nullptr);
  } catch (const vorn::FormatError&) {
    expect(checkReports.str().empty(), "a refused encoding wrote to standard error");
  }
}

// A pattern of `conditions` conditions, and the unit its batches' timestamps count in.
struct DrawnPattern {
  vorn::CEP cep;
  vorn::TimeUnit unit = vorn::TimeUnit::None;
};

DrawnPattern drawPattern(FuzzedDataProvider& in, std::size_t conditions) {
  const int kind = in.ConsumeIntegralInRange(0, 2);
  std::vector<std::uint64_t> gaps;
  for (std::size_t k = 1; k < conditions; ++k) {
    gaps.push_back(kind == 0 ? in.PickValueInArray<std::uint64_t>({0, 1, 2, 3, 5, 8, UINT32_MAX})
                             : in.PickValueInArray<std::uint64_t>({0, 1, 2, 3, 5, 8, UINT32_MAX,
                                                                   std::uint64_t{1} << 40,
                                                                   UINT64_MAX - 1, UINT64_MAX}));
  }
  if (kind == 0) return {vorn::CEP(std::vector<std::uint32_t>(gaps.begin(), gaps.end()))};
  if (kind == 1) return {vorn::CEP::within(gaps)};
  constexpr vorn::TimeUnit kUnits[] = {vorn::TimeUnit::Nano, vorn::TimeUnit::Micro,
                                       vorn::TimeUnit::Milli, vorn::TimeUnit::Second};
  std::vector<vorn::TimeSpan> spans;
  for (const std::uint64_t gap : gaps) {
    spans.push_back({std::min(gap, vorn::kLongestSpan), in.PickValueInArray(kUnits)});
  }
  return {vorn::CEP::within(spans), in.PickValueInArray(kUnits)};
}

void splitAgainstWhole(FuzzedDataProvider& in) {
  const std::size_t conditions = in.ConsumeIntegralInRange<std::size_t>(1, 4);
  const DrawnPattern drawn = drawPattern(in, conditions);
  const vorn::CEP& pattern = drawn.cep;
  const vorn::GapsIn mode = in.ConsumeBool() ? vorn::GapsIn::Time : vorn::GapsIn::RowsAndTime;
  const bool keyed = in.ConsumeBool();
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 48);
  std::vector<std::uint64_t> timestamps;
  std::vector<std::uint32_t> keys;
  std::uint64_t t = in.ConsumeBool() ? 0 : ~std::uint64_t{0} - 100;  // rows add at most 96
  std::vector<std::vector<std::uint64_t>> lists(conditions);
  for (std::size_t row = 0; row < n; ++row) {
    t += in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    timestamps.push_back(t);
    keys.push_back(in.ConsumeIntegralInRange<std::uint32_t>(0, 2));
    const auto listedBy = in.ConsumeIntegral<std::uint8_t>();
    for (std::size_t k = 0; k < conditions; ++k) {
      if (listedBy & (1u << k)) lists[k].push_back(row);
    }
  }
  vorn::KeyTable table;
  for (const char* key : {"a", "b", "c"}) table.intern(vorn::KeyTable::bytesKey(key));

  // The feeds: where each ends, and how many unlisted rows at the latest timestamp come before
  // it. Those change nothing but the count of rows fed (a stream jumps them through its state),
  // and leave the kept rows far apart in number.
  const bool apart = in.ConsumeBool();
  constexpr std::uint64_t kNearTheMost = vorn::kMostRowsFed - (std::uint64_t{1} << 46);
  std::vector<std::size_t> ends;
  std::vector<std::uint64_t> skips;
  for (std::size_t begin = 0; ends.empty() || ends.back() < n; begin = ends.back()) {
    std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    if (length == 0 && in.remaining_bytes() == 0) length = n - begin;  // always move on
    std::uint64_t skip = 0;
    if (apart) {
      skip = ends.empty() ? in.PickValueInArray<std::uint64_t>({0, kNearTheMost})
                          : in.PickValueInArray<std::uint64_t>({0, 1, 1000000000, UINT32_MAX - 1,
                                                                UINT32_MAX, std::uint64_t{1} << 32,
                                                                std::uint64_t{1} << 40});
    }
    skips.push_back(skip);
    ends.push_back(std::min(n, begin + length));
  }
  std::vector<std::uint64_t> numbers;  // per row: its number in the whole
  for (std::size_t f = 0, skipped = 0; f < ends.size(); ++f) {
    skipped += skips[f];
    while (numbers.size() < ends[f]) numbers.push_back(numbers.size() + skipped);
  }
  std::vector<std::vector<std::uint64_t>> numbered(conditions);
  for (std::size_t k = 0; k < conditions; ++k) {
    for (const std::uint64_t row : lists[k]) numbered[k].push_back(numbers[row]);
  }

  vorn::Batch whole;
  whole.timestamps = {timestamps.data(), n};
  whole.unit = drawn.unit;
  for (std::size_t k = 0; k < conditions; ++k) {
    whole.conditions.push_back({lists[k].data(), lists[k].size()});
    whole.rowNumbers.push_back({numbered[k].data(), numbered[k].size()});
  }
  if (keyed) {
    whole.keys = keys.data();
    whole.keyCount = 3;
  }
  vorn::SearchOptions options;
  options.gapsIn = mode;
  const vorn::MatchPlan plan = pattern.plan(whole, options);
  std::vector<std::uint64_t> rows(plan.conditions() * plan.size());
  plan.fill(rows.data());
  // With gaps in time only the order of rows counts: the matches come as positions.
  if (mode == vorn::GapsIn::Time) {
    for (std::uint64_t& row : rows) row = numbers[row];
  }
  const std::vector<Tuple> expected = tuplesOf(rows.data(), conditions, plan.size());
  std::map<Tuple, std::size_t> positions;  // in the whole's order
  for (std::size_t i = 0; i < expected.size(); ++i) positions.emplace(expected[i], i);

  vorn::MatcherStream stream(pattern, mode, keyed);
  std::vector<Tuple> returned;
  bool refused = false;
  for (std::size_t f = 0, begin = 0; f < ends.size(); begin = ends[f++]) {
    const std::size_t end = ends[f];
    if (skips[f] > 0) {
      vorn::StreamState state = stream.state();
      state.rowsFed += skips[f];
      if (pattern.timeSpans()) state.unit = drawn.unit;
      stream = vorn::MatcherStream::fromState(std::move(state));
    }
    std::vector<std::vector<std::uint64_t>> local(conditions);
    vorn::Batch batch;
    batch.timestamps = {timestamps.data() + begin, end - begin};
    batch.unit = drawn.unit;
    for (std::size_t k = 0; k < conditions; ++k) {
      for (const std::uint64_t row : lists[k]) {
        if (row >= begin && row < end) local[k].push_back(row - begin);
      }
      batch.conditions.push_back({local[k].data(), local[k].size()});
    }
    if (keyed) {
      batch.keys = keys.data() + begin;
      batch.keyCount = 3;
    }
    try {
      const vorn::StreamMatches found = stream.feed(batch, keyed ? &table : nullptr);
      const std::vector<Tuple> feed = tuplesOf(found.rows.data(), conditions, found.count);
      std::vector<std::size_t> at;
      for (const Tuple& tuple : feed) {
        const auto found = positions.find(tuple);
        at.push_back(found == positions.end() ? expected.size() : found->second);
      }
      expect(std::is_sorted(at.begin(), at.end()), "a feed's matches are out of order");
      returned.insert(returned.end(), feed.begin(), feed.end());
    } catch (const vorn::StreamInputError& error) {
      // Timestamps near 2^64 leave no room for wrapping gaps with gaps in rows and time.
      expect(mode == vorn::GapsIn::RowsAndTime && pattern.sums() == vorn::GapSums::Wrapping,
             std::string("a stream refused a batch in order: ") + error.what());
      refused = true;
      break;
    }
    if (in.ConsumeBool()) {
      const std::vector<std::uint8_t> bytes = vorn::encodeStream(stream);
      stream = vorn::decodeStream(bytes.data(), bytes.size());
    }
  }
  if (refused) return;
  std::vector<Tuple> sortedExpected = expected;
  std::sort(returned.begin(), returned.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  expect(returned == sortedExpected, "the feeds together differ from the whole");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  captureStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    decodeAndFeed(data + 1, size - 1);
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    splitAgainstWhole(in);
  }
  return 0;
}
