/*
 * Turns a stream's whole state into one flat byte string and back. Encoding walks the state once,
 * in a fixed order of header, gaps, units, rows, lists and keys, and decoding has to read in that
 * same order because nothing in the bytes marks where a section starts. Decoding first proves that
 * the header's counts fit the length of the input, and only then allocates and reads the sections.
 * What the layout alone cannot show, such as row order or list positions in range, is left to
 * MatcherStream::fromState, whose refusal is reported as malformed bytes.
 */
#include "stream_format.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

namespace {

// Bytes already saved depend on these values: a changed flag or mode number would make them decode
// differently or be refused.
constexpr char kStreamMagic[4] = {'V', 'C', 'E', 'S'};
constexpr std::uint32_t kStreamVersion = 2;
constexpr std::uint32_t kFirstStreamVersion = 1;
constexpr std::size_t kFirstHeaderSize = 56;  // version 1's, the shortest
constexpr std::size_t kStreamHeaderSize = 60;
constexpr std::uint32_t kRowsAndTimeMode = 0;
constexpr std::uint32_t kTimeMode = 1;
constexpr std::uint32_t kKeyedFlag = 1;
constexpr std::uint32_t kSaturatingFlag = 2;
constexpr std::uint32_t kTimeSpansFlag = 4;

std::uint32_t codeOf(TimeUnit unit) { return static_cast<std::uint32_t>(unit); }

// The pattern of `gaps` (and, with time spans, `units`) under `flags`.
CEP patternOf(std::vector<std::uint64_t> gaps, const std::vector<TimeUnit>& units,
              std::uint32_t flags) {
  if ((flags & kTimeSpansFlag) != 0) {
    std::vector<TimeSpan> spans;
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      if (gaps[k] > kLongestSpan) {
        malformed("gap " + std::to_string(k) + " is a time span of " + std::to_string(gaps[k]) +
                  " units, beyond the 2^63 - 1 a span holds");
      }
      spans.push_back({gaps[k], units[k]});
    }
    return CEP::within(spans);
  }
  if ((flags & kSaturatingFlag) != 0) return CEP::within(std::move(gaps));
  std::vector<std::uint32_t> narrow;
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    // The check has to precede the cast: a gap of 4294967296 would narrow to 0 and silently give
    // another pattern.
    if (gaps[k] > std::numeric_limits<std::uint32_t>::max()) {
      malformed("gap " + std::to_string(k) + " is " + std::to_string(gaps[k]) +
                ", beyond the 2^32 - 1 of a pattern whose sums wrap");
    }
    narrow.push_back(static_cast<std::uint32_t>(gaps[k]));
  }
  return CEP(std::move(narrow));
}

// A unit's code at `what`; 0 (none) only where `none` allows it.
TimeUnit unitOfCode(std::uint32_t code, bool none, const std::string& what) {
  if (code == 0 && none) return TimeUnit::None;
  const std::optional<TimeUnit> unit = timeUnitOfCode(code);
  if (!unit) malformed(what + ": unit code " + std::to_string(code) + " is not a unit of time");
  return *unit;
}

}  // namespace

// Reads the state without changing it. Nothing here depends on anything but the state's values, so
// equal states give equal bytes.
std::vector<std::uint8_t> encodeStream(const MatcherStream& stream) {
  const StreamState& s = stream.state();
  const CEP& pattern = s.pattern;
  std::size_t entries = 0;
  for (const std::vector<std::uint64_t>& list : s.lists) entries += list.size();
  std::size_t keyBytes = 0;
  for (const std::string& key : s.keys) keyBytes += 8 + key.size();
  const std::size_t perGap = pattern.timeSpans() ? 12 : 8;
  // The sum is the exact length of what is written below. For an unkeyed stream with 1 gap in
  // plain counts, 2 rows and 3 list entries it is 60 + 8 + 32 + 16 + 24 = 140. A field added below
  // must be added here and to the decoder's count check.
  Writer out(kStreamHeaderSize + perGap * pattern.maxGaps().size() + 16 * s.rows.size() +
             8 * s.lists.size() + 8 * entries + keyBytes);
  out.magic(kStreamMagic);
  out.u32(kStreamVersion);
  out.u32(s.gapsIn == GapsIn::Time ? kTimeMode : kRowsAndTimeMode);
  out.u32((s.keyed ? kKeyedFlag : 0) |
          (pattern.sums() == GapSums::Saturating ? kSaturatingFlag : 0) |
          (pattern.timeSpans() ? kTimeSpansFlag : 0));
  out.u64(pattern.maxGaps().size());
  out.u64(s.rowsFed);
  out.u64(s.latest);
  out.u64(s.rows.size());
  out.u64(entries);
  out.u32(codeOf(s.unit));
  for (const std::uint64_t gap : pattern.maxGaps()) out.u64(gap);
  for (const TimeUnit unit : pattern.spanUnits()) out.u32(codeOf(unit));
  for (const RetainedRow& r : s.rows) {
    out.u64(r.row);
    out.u64(r.timestamp);
  }
  for (const std::vector<std::uint64_t>& list : s.lists) {
    out.u64(list.size());
    for (const std::uint64_t position : list) out.u64(position);
  }
  for (const std::string& key : s.keys) {
    out.u64(key.size());
    out.raw(key);
  }
  return out.take();
}

MatcherStream decodeStream(const std::uint8_t* data, std::size_t size, std::string_view typeName) {
  // Only the shortest header can be demanded before the version is known; a version 2 stream is
  // held to its own 60 bytes below.
  if (size < kFirstHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kFirstHeaderSize) + " of a stream's header");
  }
  Reader in(data, size);
  const std::uint32_t version =
      checkMagicAndVersion(in, kStreamMagic, typeName, kStreamVersion, kFirstStreamVersion);
  const bool first = version == kFirstStreamVersion;
  if (!first && size < kStreamHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kStreamHeaderSize) + " of a version " + std::to_string(version) +
              " stream's header");
  }
  const std::uint32_t mode = in.u32();
  const std::uint32_t flags = in.u32();
  if (mode != kRowsAndTimeMode && mode != kTimeMode) {
    malformed("mode " + std::to_string(mode) + " is not one this vorn knows");
  }
  const std::uint32_t known = first ? kKeyedFlag : kKeyedFlag | kSaturatingFlag | kTimeSpansFlag;
  const bool spans = (flags & kTimeSpansFlag) != 0;
  // Time spans are accepted only along with saturating sums. Version 1 knows the keyed flag alone,
  // so its 4-byte gaps always lead to a pattern whose sums wrap.
  if ((flags & ~known) != 0 || (spans && (flags & kSaturatingFlag) == 0)) {
    malformed("flags " + std::to_string(flags) + " are not ones this vorn knows");
  }
  StreamState s;
  s.gapsIn = mode == kTimeMode ? GapsIn::Time : GapsIn::RowsAndTime;
  s.keyed = (flags & kKeyedFlag) != 0;
  const std::uint64_t gaps = in.u64();
  s.rowsFed = in.u64();
  s.latest = in.u64();
  const std::uint64_t rows = in.u64();
  const std::uint64_t entries = in.u64();
  // Code 0 passes here, as a stream of time spans has no unit before its first batch. Whether it
  // suits the pattern and the rows fed is for fromState to judge.
  if (!first) s.unit = unitOfCode(in.u32(), true, "the timestamps");
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t rest = in.left();
  // Each gap adds its list's length (8); a keyed stream's rows take 8 bytes more each (a key's
  // length) and its keys' bytes.
  const std::size_t perGap = first ? 4 : spans ? 12 : 8;
  const std::size_t perRow = s.keyed ? 24 : 16;
  // A lambda, so that the products are computed only after the divisions below have bounded each
  // count. With 8-byte gaps and no keys, 1 gap, 2 rows and 3 entries give 16 + 8 + 32 + 24 = 80.
  const auto fixed = [&] { return (perGap + 8) * gaps + 8 + perRow * rows + 8 * entries; };
  // Order matters: once the three divisions pass, each product is at most `rest`. This also keeps
  // a forged count from asking for memory out of proportion to the input. An unkeyed stream must
  // match exactly, while a keyed one may have bytes over, which are its keys.
  if (gaps > rest / (perGap + 8) || rows > rest / perRow || entries > rest / 8 || fixed() > rest ||
      (!s.keyed && fixed() != rest)) {
    malformed(std::to_string(gaps) + " gaps, " + std::to_string(rows) + " retained rows and " +
              std::to_string(entries) + " list entries do not take the " + std::to_string(rest) +
              " bytes after the header (" + std::to_string(perGap) + " per gap, " +
              std::to_string(perRow) + " per row, 8 per list and per entry" +
              (s.keyed ? ", and the keys" : "") + ")");
  }
  // What is left for the keys' contents alone, since their lengths are already in the 24 bytes per
  // row. It is 0 for an unkeyed stream.
  std::size_t keyBytes = rest - fixed();
  std::vector<std::uint64_t> counts(gaps);
  for (std::uint64_t& gap : counts) gap = first ? in.u32() : in.u64();
  std::vector<TimeUnit> units;
  // The units follow all the gaps rather than alternating with them, hence a second loop.
  for (std::size_t k = 0; spans && k < gaps; ++k) {
    units.push_back(unitOfCode(in.u32(), false, "gap " + std::to_string(k)));
  }
  s.pattern = patternOf(std::move(counts), units, flags);
  s.rows.resize(rows);
  for (RetainedRow& r : s.rows) {
    r.row = in.u64();
    r.timestamp = in.u64();
  }
  std::uint64_t left = entries;
  s.lists.resize(gaps + 1);
  for (std::size_t k = 0; k < s.lists.size(); ++k) {
    const std::uint64_t length = in.u64();
    // Checked before the resize, so that the lists together never exceed the entries counted in
    // the header and `left` cannot wrap. With 5 entries and lists of 3 and 2, `left` goes 5, 2, 0.
    if (length > left) {
      malformed("condition " + std::to_string(k) + ": its list of " + std::to_string(length) +
                " entries exceeds the " + std::to_string(left) + " entries left");
    }
    left -= length;
    s.lists[k].resize(length);
    for (std::uint64_t& position : s.lists[k]) position = in.u64();
  }
  // Lists that come up short would leave entries unread, and a keyed stream would then take them
  // for key lengths.
  if (left != 0) {
    malformed("the condition lists hold " + std::to_string(entries - left) + " entries, not " +
              std::to_string(entries));
  }
  for (std::size_t i = 0; s.keyed && i < rows; ++i) {
    const std::uint64_t length = in.u64();
    // Each key may use only what the earlier ones left: 8 bytes shared by keys of 3 and 5 go 8, 5,
    // 0.
    if (length > keyBytes) {
      malformed("retained row " + std::to_string(i) + ": its key of " + std::to_string(length) +
                " bytes exceeds the " + std::to_string(keyBytes) + " bytes left");
    }
    keyBytes -= length;
    s.keys.emplace_back(reinterpret_cast<const char*>(in.bytes(length)), length);
  }
  if (keyBytes != 0) malformed(std::to_string(keyBytes) + " bytes follow the last key");
  // fromState checks the rules between fields and throws std::invalid_argument, which is turned
  // into the format's own error so that callers handle one kind for bad bytes.
  try {
    return MatcherStream::fromState(std::move(s));
  } catch (const std::invalid_argument& error) {
    malformed(error.what());
  }
}

}  // namespace vorn
