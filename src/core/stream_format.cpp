#include "stream_format.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vorn {

namespace {

constexpr char kStreamMagic[4] = {'V', 'C', 'E', 'S'};
constexpr std::size_t kStreamHeaderSize = 56;
constexpr std::uint32_t kRowsAndTimeMode = 0;
constexpr std::uint32_t kTimeMode = 1;
constexpr std::uint32_t kKeyedFlag = 1;

}  // namespace

std::vector<std::uint8_t> encodeStream(const MatcherStream& stream) {
  const StreamState& s = stream.state();
  std::size_t entries = 0;
  for (const std::vector<std::uint64_t>& list : s.lists) entries += list.size();
  std::size_t keyBytes = 0;
  for (const std::string& key : s.keys) keyBytes += 8 + key.size();
  Writer out(kStreamHeaderSize + 4 * s.gaps.size() + 16 * s.rows.size() + 8 * s.lists.size() +
             8 * entries + keyBytes);
  out.magic(kStreamMagic);
  out.u32(kFormatVersion);
  out.u32(s.gapsIn == GapsIn::Time ? kTimeMode : kRowsAndTimeMode);
  out.u32(s.keyed ? kKeyedFlag : 0);
  out.u64(s.gaps.size());
  out.u64(s.rowsFed);
  out.u64(s.latest);
  out.u64(s.rows.size());
  out.u64(entries);
  for (const std::uint32_t gap : s.gaps) out.u32(gap);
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
  if (size < kStreamHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kStreamHeaderSize) + " of a stream's header");
  }
  Reader in(data, size);
  checkMagicAndVersion(in, kStreamMagic, typeName);
  const std::uint32_t mode = in.u32();
  const std::uint32_t flags = in.u32();
  if (mode != kRowsAndTimeMode && mode != kTimeMode) {
    malformed("mode " + std::to_string(mode) + " is not one this vorn knows");
  }
  if ((flags & ~kKeyedFlag) != 0) {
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
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t rest = in.left();
  // A keyed stream's rows take 8 bytes more each (a key's length) and its keys' bytes.
  const std::size_t perRow = s.keyed ? 24 : 16;
  const auto fixed = [&] { return 12 * gaps + 8 + perRow * rows + 8 * entries; };
  if (gaps > rest / 12 || rows > rest / perRow || entries > rest / 8 || fixed() > rest ||
      (!s.keyed && fixed() != rest)) {
    malformed(std::to_string(gaps) + " gaps, " + std::to_string(rows) + " retained rows and " +
              std::to_string(entries) + " list entries do not take the " + std::to_string(rest) +
              " bytes after the header (4 per gap, " + std::to_string(perRow) +
              " per row, 8 per list and per entry" + (s.keyed ? ", and the keys" : "") + ")");
  }
  std::size_t keyBytes = rest - fixed();
  s.gaps.resize(gaps);
  for (std::uint32_t& gap : s.gaps) gap = in.u32();
  s.rows.resize(rows);
  for (RetainedRow& r : s.rows) {
    r.row = in.u64();
    r.timestamp = in.u64();
  }
  std::uint64_t left = entries;
  s.lists.resize(gaps + 1);
  for (std::size_t k = 0; k < s.lists.size(); ++k) {
    const std::uint64_t length = in.u64();
    if (length > left) {
      malformed("condition " + std::to_string(k) + ": its list of " + std::to_string(length) +
                " entries exceeds the " + std::to_string(left) + " entries left");
    }
    left -= length;
    s.lists[k].resize(length);
    for (std::uint64_t& position : s.lists[k]) position = in.u64();
  }
  if (left != 0) {
    malformed("the condition lists hold " + std::to_string(entries - left) + " entries, not " +
              std::to_string(entries));
  }
  for (std::size_t i = 0; s.keyed && i < rows; ++i) {
    const std::uint64_t length = in.u64();
    if (length > keyBytes) {
      malformed("retained row " + std::to_string(i) + ": its key of " + std::to_string(length) +
                " bytes exceeds the " + std::to_string(keyBytes) + " bytes left");
    }
    keyBytes -= length;
    s.keys.emplace_back(reinterpret_cast<const char*>(in.bytes(length)), length);
  }
  if (keyBytes != 0) malformed(std::to_string(keyBytes) + " bytes follow the last key");
  try {
    return MatcherStream::fromState(std::move(s));
  } catch (const std::invalid_argument& error) {
    malformed(error.what());
  }
}

}  // namespace vorn
