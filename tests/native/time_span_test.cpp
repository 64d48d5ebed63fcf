// Units and spans of time: names and codes, and the conversion of a span to a column's unit
// (rounded down, saturating at 2^64 - 1), checked against exact arithmetic in 128 bits.
#include "time_span.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace vorn;

// The saturated answer, and also the widest value the 128-bit results are compared with before
// they are narrowed.
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

// Every unit, from the longest; attoseconds() gives each its length, written out apart from the
// library.
const std::vector<TimeUnit> kAllUnits = {
    TimeUnit::Week,   TimeUnit::Day,   TimeUnit::Hour,  TimeUnit::Minute,
    TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano,
    TimeUnit::Pico,   TimeUnit::Femto, TimeUnit::Atto,
};

// Built by multiplication because the longer units don't fit in 64 bits: a week is 604,800 *
// 10^18, about 6 * 10^23. The divisions below a second are exact, so no length is rounded.
unsigned __int128 attoseconds(TimeUnit unit) {
  unsigned __int128 second = 1;
  for (int i = 0; i < 18; ++i) second *= 10;
  switch (unit) {
    case TimeUnit::Week: return second * 604'800;
    case TimeUnit::Day: return second * 86'400;
    case TimeUnit::Hour: return second * 3'600;
    case TimeUnit::Minute: return second * 60;
    case TimeUnit::Second: return second;
    case TimeUnit::Milli: return second / 1'000;
    case TimeUnit::Micro: return second / 1'000'000;
    case TimeUnit::Nano: return second / 1'000'000'000;
    case TimeUnit::Pico: return 1'000'000;
    case TimeUnit::Femto: return 1'000;
    case TimeUnit::Atto: return 1;
    // A missing unit has length 0, which the helpers below would divide by, so they take real
    // units only.
    case TimeUnit::None: break;
  }
  return 0;
}

// The exact answer floor(count * from / to), saturating, for counts whose length in
// attoseconds fits in 128 bits (largestCount).
std::uint64_t referenceSpanIn(TimeSpan span, TimeUnit unit) {
  // Multiplying before dividing leaves a single rounding, at the end: 1,999 ms is 1,999 * 10^15
  // attoseconds, and over 10^18 that gives 1. The product would wrap silently for a count above
  // largestCount(span.unit).
  const unsigned __int128 whole = span.count * attoseconds(span.unit) / attoseconds(unit);
  // The comparison is made in 128 bits, since the cast alone would keep just the low 64.
  return whole > kMost ? kMost : static_cast<std::uint64_t>(whole);
}

// For a week 2^128 - 1 attoseconds allow about 5.6 * 10^14 counts, so the width is the limit; from
// a second down kLongestSpan is the smaller one.
std::uint64_t largestCount(TimeUnit unit) {
  const unsigned __int128 most = ~static_cast<unsigned __int128>(0) / attoseconds(unit);
  return most > kLongestSpan ? kLongestSpan : static_cast<std::uint64_t>(most);
}

TEST(TimeUnits, NamesAndCodesRoundTrip) {
  // Matched to kAllUnits by index, so both lists must keep the same order.
  const std::vector<std::string> names = {"W",  "D",  "h",  "m",  "s", "ms",
                                          "us", "ns", "ps", "fs", "as"};
  for (std::size_t i = 0; i < kAllUnits.size(); ++i) {
    EXPECT_EQ(unitName(kAllUnits[i]), names[i]);
    EXPECT_EQ(timeUnitNamed(names[i]), kAllUnits[i]);
    EXPECT_EQ(timeUnitOfCode(static_cast<std::uint32_t>(kAllUnits[i])), kAllUnits[i]);
  }
  EXPECT_EQ(unitName(TimeUnit::None), "");
  // Names are case-sensitive: "m" and "s" are units, "M" and "S" are not.
  for (const char* notUnit : {"M", "Y", "", "S", "sec", "μs"}) {
    EXPECT_FALSE(timeUnitNamed(notUnit).has_value()) << notUnit;
  }
  for (std::uint32_t notCode : {0u, 12u, 255u}) EXPECT_FALSE(timeUnitOfCode(notCode).has_value());
}

TEST(SpanIn, TheCasesThatMatter) {
  struct Case {
    const char* name;
    TimeSpan span;
    TimeUnit unit;
    std::uint64_t expected;
  };
  // The two cases around saturation are neighbours: 18,446,744,073 s is 18,446,744,073 * 10^9 ns,
  // just under 2^64 - 1, and one second more passes it. Zero weeks in attoseconds must stay 0
  // although the ratio of the units alone exceeds 64 bits.
  const std::vector<Case> cases = {
      {"same unit", {300, TimeUnit::Second}, TimeUnit::Second, 300},
      {"seconds in nanoseconds", {300, TimeUnit::Second}, TimeUnit::Nano, 300'000'000'000},
      {"a day in microseconds", {1, TimeUnit::Day}, TimeUnit::Micro, 86'400'000'000},
      {"rounded down", {1'999, TimeUnit::Milli}, TimeUnit::Second, 1},
      {"below one unit", {999, TimeUnit::Micro}, TimeUnit::Milli, 0},
      {"zero of a long unit", {0, TimeUnit::Week}, TimeUnit::Atto, 0},
      {"just fits",
       {18'446'744'073, TimeUnit::Second},
       TimeUnit::Nano,
       18'446'744'073'000'000'000u},
      {"just beyond", {18'446'744'074, TimeUnit::Second}, TimeUnit::Nano, kMost},
      {"ratio beyond 64 bits", {1, TimeUnit::Week}, TimeUnit::Atto, kMost},
      {"longest span to a longer unit", {kLongestSpan, TimeUnit::Nano}, TimeUnit::Week, 15'250},
      {"to a longer unit, below one", {kLongestSpan, TimeUnit::Atto}, TimeUnit::Week, 0},
      {"longest span to a shorter unit", {kLongestSpan, TimeUnit::Week}, TimeUnit::Atto, kMost},
      {"longest span in its unit", {kLongestSpan, TimeUnit::Nano}, TimeUnit::Nano, kLongestSpan},
  };
  for (const Case& c : cases) EXPECT_EQ(spanIn(c.span, c.unit), c.expected) << c.name;
}

TEST(SpanIn, EveryPairOfUnitsAgainstExactArithmetic) {
  // A fixed seed draws the same counts on every run, so a failure can be repeated.
  std::mt19937_64 random(29);
  std::vector<std::uint64_t> counts = {0, 1, 2, 999, 1'000, 1'001, kLongestSpan};
  // The shift of 0 to 63 bits spreads the draws over all magnitudes; unshifted ones would nearly
  // all be huge.
  for (int i = 0; i < 40; ++i) counts.push_back(random() >> (random() % 64));
  for (TimeUnit from : kAllUnits) {
    for (TimeUnit to : kAllUnits) {
      for (const std::uint64_t drawn : counts) {
        // Clamping keeps the reference's product within 128 bits and the count within
        // kLongestSpan.
        const TimeSpan span{std::min(drawn, largestCount(from)), from};
        EXPECT_EQ(spanIn(span, to), referenceSpanIn(span, to))
            << span.count << " " << unitName(from) << " in " << unitName(to);
      }
    }
  }
}

// Either side may lack its unit, and each is refused with an exception, not answered with 0 or a
// saturated value.
TEST(SpanIn, RefusesAMissingUnit) {
  EXPECT_THROW(spanIn({5, TimeUnit::Second}, TimeUnit::None), std::invalid_argument);
  EXPECT_THROW(spanIn({5, TimeUnit::None}, TimeUnit::Second), std::invalid_argument);
}

}  // namespace
