// Units of time and spans of time: the unit a temporal column counts in, and a span kept exactly
// as a count of a fixed unit, converted to a column's unit when a pattern meets it. Months and
// years are not fixed lengths of time, so they are no units here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn {

// The fixed units of time, from the longest. The values are the units' codes in a stream's bytes
// (stream_format.h): they never change.
enum class TimeUnit : std::uint32_t {
  None = 0,  // not a temporal column, or one whose unit is no fixed length of time
  Week = 1,
  Day = 2,
  Hour = 3,
  Minute = 4,
  Second = 5,
  Milli = 6,
  Micro = 7,
  Nano = 8,
  Pico = 9,
  Femto = 10,
  Atto = 11,
};

// The unit of a code read from bytes; none for a code that is no unit (None included).
std::optional<TimeUnit> timeUnitOfCode(std::uint32_t code);

// The unit's name as Arrow and NumPy write it ("W", "D", "h", "m", "s", "ms", "us", "ns", "ps",
// "fs", "as"; "" for None).
std::string_view unitName(TimeUnit unit);

// The unit of that name; none for any other text (months "M" and years "Y" included).
std::optional<TimeUnit> timeUnitNamed(std::string_view name);

// A span of time: `count` units of `unit` (not None), at most kLongestSpan of them (the most an
// Arrow duration or a NumPy timedelta64 holds).
constexpr std::uint64_t kLongestSpan = (std::uint64_t{1} << 63) - 1;

struct TimeSpan {
  std::uint64_t count = 0;
  TimeUnit unit = TimeUnit::Micro;

  bool operator==(const TimeSpan& other) const {
    return count == other.count && unit == other.unit;
  }
};

// The whole units of `unit` (not None) in `span`: rounded down, so that nothing counted in `unit`
// lies further apart than the span, and 2^64 - 1 when there are at least that many. Throws
// std::invalid_argument for TimeUnit::None on either side.
std::uint64_t spanIn(TimeSpan span, TimeUnit unit);

}  // namespace vorn
