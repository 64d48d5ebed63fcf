/*
 * Converts spans between fixed units of time by whole-number arithmetic on their lengths in
 * attoseconds, and maps units to and from names and codes. One constant table serves all of it:
 * the name and code lookups scan it directly, while a conversion reads both lengths from it
 * through lengthOf, then divides or multiplies by their ratio.
 */
#include "time_span.h"

#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

using Wide = unsigned __int128;

struct UnitEntry {
  TimeUnit unit;
  std::string_view name;
  Wide attoseconds;  // the unit's length: every unit is a whole number of every shorter one
};

// 10^18 fits in 64 bits, but a week is 6.048 * 10^23 attoseconds, so the lengths need 128.
constexpr Wide kSecond = 1'000'000'000'000'000'000u;

constexpr UnitEntry kUnits[] = {
    {TimeUnit::Week, "W", 7 * 86'400 * kSecond},
    {TimeUnit::Day, "D", 86'400 * kSecond},
    {TimeUnit::Hour, "h", 3'600 * kSecond},
    {TimeUnit::Minute, "m", 60 * kSecond},
    {TimeUnit::Second, "s", kSecond},
    {TimeUnit::Milli, "ms", kSecond / 1'000},
    {TimeUnit::Micro, "us", kSecond / 1'000'000},
    {TimeUnit::Nano, "ns", kSecond / 1'000'000'000},
    {TimeUnit::Pico, "ps", 1'000'000},
    {TimeUnit::Femto, "fs", 1'000},
    {TimeUnit::Atto, "as", 1},
};

const UnitEntry* entryOf(TimeUnit unit) {
  for (const UnitEntry& entry : kUnits) {
    if (entry.unit == unit) return &entry;
  }
  return nullptr;
}

Wide lengthOf(TimeUnit unit) {
  const UnitEntry* entry = entryOf(unit);
  if (entry == nullptr) throw std::invalid_argument("a time span needs a unit of time");
  return entry->attoseconds;
}

}  // namespace

std::optional<TimeUnit> timeUnitOfCode(std::uint32_t code) {
  for (const UnitEntry& entry : kUnits) {
    if (static_cast<std::uint32_t>(entry.unit) == code) return entry.unit;
  }
  return std::nullopt;
}

std::string_view unitName(TimeUnit unit) {
  const UnitEntry* entry = entryOf(unit);
  return entry ? entry->name : std::string_view();
}

std::optional<TimeUnit> timeUnitNamed(std::string_view name) {
  for (const UnitEntry& entry : kUnits) {
    if (entry.name == name) return entry.unit;
  }
  return std::nullopt;
}

std::uint64_t spanIn(TimeSpan span, TimeUnit unit) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  const Wide from = lengthOf(span.unit);
  const Wide to = lengthOf(unit);
  // Towards a longer unit the division drops the remainder: 90 seconds in minutes is 90 / 60 = 1.
  if (from < to) return static_cast<std::uint64_t>(span.count / (to / from));
  // Longer units are a whole number of shorter ones; a ratio beyond 64 bits saturates any
  // count but 0, and below it the product fits in 128 bits.
  const Wide ratio = from / to;
  // Tested before the ratio, so that 0 weeks in attoseconds gives 0 instead of the saturated
  // maximum.
  if (span.count == 0) return 0;
  if (ratio > kMost) return kMost;
  const Wide units = span.count * ratio;
  return units > kMost ? kMost : static_cast<std::uint64_t>(units);
}

}  // namespace vorn
