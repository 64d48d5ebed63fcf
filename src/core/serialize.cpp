/*
 * Encodes digests, banks of digests and matcher streams as little-endian bytes, and decodes them
 * again. Each encoder works out the exact size first and then fills a Writer field by field; its
 * decoder must read the fields in the same order. Reader and Writer check no bounds, so the
 * decoders compare counts and lengths with the bytes left before they read or allocate by them. A
 * bank nests whole digest encodings, each behind its length. Failed checks throw FormatError
 * through malformed, and a digest's values pass checkState before they become a TDigest.
 */
#include "serialize.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

namespace vorn {

namespace {

constexpr char kDigestMagic[4] = {'V', 'T', 'D', 'G'};
constexpr char kBankMagic[4] = {'V', 'T', 'D', 'B'};
constexpr char kStreamMagic[4] = {'V', 'C', 'E', 'S'};
// Magic, version, compression and buffer size at 4 bytes each, then the digest count at 8.
constexpr std::size_t kBankHeaderSize = 24;
// Magic, version, mode and flags at 4 bytes each, then five 8-byte fields: 16 + 40. A new header
// field must be added here as well as in encodeStream and decodeStream.
constexpr std::size_t kStreamHeaderSize = 56;
constexpr std::uint32_t kStreamRowsAndTimeMode = 0;
constexpr std::uint32_t kStreamTimeMode = 1;
constexpr std::uint32_t kStreamKeyedFlag = 1;
// The largest finite double. checkState expects it as the minimum, and its negative as the
// maximum, of a digest without centroids.
constexpr double kLargest = 1.7976931348623157e308;
constexpr double kMaxWeight = 9007199254740992.0;  // 2^53: whole numbers up to it are exact
constexpr std::uint32_t kMinCompression = 10;

// Shortest text that reads back as the same double.
std::string text(double value) {
  std::string shortest;
  // 0.1 already reads back at 15 digits. The sum 0.1 + 0.2 prints as 0.3 at 15 and 16 digits,
  // which is another double, and needs all 17, which are enough for any double.
  for (int digits = 15; digits <= 17; ++digits) {
    std::ostringstream out;
    out.precision(digits);
    out << value;
    shortest = out.str();
    // A NaN never equals itself, so it is let out after the first try.
    if (std::isnan(value) || std::strtod(shortest.c_str(), nullptr) == value) break;
  }
  return shortest;
}

// Being noreturn, it lets decodeStream end in a catch block without a return.
[[noreturn]] void malformed(const std::string& what) { throw FormatError(what); }

// Writes integers and doubles least significant byte first into a buffer of the final size.
class Writer {
 public:
  // The buffer is allocated whole and filled from the front. A size too small would be written
  // past, and one too large would leave zero bytes at the end.
  explicit Writer(std::size_t size) : bytes_(size) {}

  void magic(const char (&magic)[4]) {
    std::memcpy(bytes_.data() + at_, magic, 4);
    at_ += 4;
  }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void f64(double value) {
    // Copying the bits keeps the value exactly, including the sign of a zero.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put(bits, 8);
  }
  template <typename Bytes>
  void raw(const Bytes& bytes) {
    // An empty container may have a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (bytes.empty()) return;
    std::memcpy(bytes_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  // Moves the buffer out, so nothing may be written afterwards.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t value, int bytes) {
    // Shifts rather than a memory copy make the result independent of the machine's byte order:
    // 0x0102 as 4 bytes is 02 01 00 00.
    for (int i = 0; i < bytes; ++i) bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads from a range whose length the caller has checked against what is read.
class Reader {
 public:
  explicit Reader(const std::uint8_t* data) : at_(data) {}

  // Only looks: the position stays at the magic until the caller skips it.
  bool magicIs(const char (&magic)[4]) const { return std::memcmp(at_, magic, 4) == 0; }
  void skip(std::size_t bytes) { at_ += bytes; }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  double f64() {
    const std::uint64_t bits = get(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  const std::uint8_t* position() const { return at_; }

 private:
  std::uint64_t get(int bytes) {
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since the upper bytes are shifted by up to
    // 56.
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{at_[i]} << (8 * i);
    at_ += bytes;
    return value;
  }
  const std::uint8_t* at_;
};

// A NaN fails the first comparison and infinity the second, so neither reaches floor.
bool isWeight(double w) { return w >= 1 && w <= kMaxWeight && std::floor(w) == w; }

// Magic and version of a header of at least 8 bytes.
void checkMagicAndVersion(Reader& in, const char (&magic)[4], const char* what) {
  // The magic comes before the version, so bytes of another kind are reported as such and not as
  // an unsupported version.
  if (!in.magicIs(magic)) malformed(std::string("wrong magic: not the bytes of a vorn ") + what);
  in.skip(4);
  const std::uint32_t version = in.u32();
  if (version != kFormatVersion) {
    malformed("format version " + std::to_string(version) + " is not supported (this vorn reads " +
              std::to_string(kFormatVersion) + ")");
  }
}

// Every invariant that folding, merging and the interpolation rely on.
void checkState(const TDigestState& s) {
  // The running sum is compared by subtraction in the loop: at a sum of 2^53, adding a weight of 1
  // would round back to 2^53 and go unnoticed.
  double sum = 0;
  for (std::size_t i = 0; i < s.centroids.size(); ++i) {
    const Centroid& c = s.centroids[i];
    const auto name = [i] { return "centroid " + std::to_string(i); };
    if (!std::isfinite(c.mean)) malformed(name() + ": mean " + text(c.mean) + " is not finite");
    // Equal neighbouring means are allowed; only a decrease is refused. The mean was found finite
    // just before, so a NaN cannot slip through this comparison.
    if (i > 0 && c.mean < s.centroids[i - 1].mean) {
      malformed(name() + ": mean " + text(c.mean) + " is below the mean " +
                text(s.centroids[i - 1].mean) + " before it");
    }
    if (!isWeight(c.weight)) {
      malformed(name() + ": weight " + text(c.weight) + " is not a whole number from 1 to 2^53");
    }
    // Every partial sum stays within 2^53, so each is exact.
    if (c.weight > kMaxWeight - sum) malformed("the centroid weights add up to more than 2^53");
    sum += c.weight;
  }
  // Exact comparison of doubles is sound here because the sum was built without rounding. Pending
  // values are not part of it, so a digest with only pending values must state a total of 0.
  if (sum != s.total_weight) {
    malformed("the centroid weights add up to " + text(sum) + ", not to the total weight " +
              text(s.total_weight));
  }
  if (s.centroids.empty()) {
    // This holds even when values are pending: the minimum and maximum are tied to the centroids
    // alone.
    if (s.min != kLargest || s.max != -kLargest) {
      malformed("a digest with nothing folded must have the starting minimum and maximum, not " +
                text(s.min) + " and " + text(s.max));
    }
  } else {
    // Must precede the two comparisons below, which a NaN would pass.
    if (!std::isfinite(s.min) || !std::isfinite(s.max)) {
      malformed("minimum " + text(s.min) + " or maximum " + text(s.max) + " is not finite");
    }
    if (s.min > s.centroids.front().mean) {
      malformed("minimum " + text(s.min) + " is above the first mean " +
                text(s.centroids.front().mean));
    }
    if (s.max < s.centroids.back().mean) {
      malformed("maximum " + text(s.max) + " is below the last mean " +
                text(s.centroids.back().mean));
    }
  }
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    if (!std::isfinite(s.pending[i])) {
      malformed("pending value " + std::to_string(i) + " (" + text(s.pending[i]) +
                ") is not finite");
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encodeTDigest(const TDigest& digest) {
  const TDigestState s = digest.state();
  // Two centroids and three pending values add 32 + 24 bytes to the header. The fields written
  // before the centroids take 56 bytes, which kDigestHeaderSize has to match.
  Writer out(kDigestHeaderSize + 16 * s.centroids.size() + 8 * s.pending.size());
  out.magic(kDigestMagic);
  out.u32(kFormatVersion);
  out.u32(s.compression);
  out.u32(s.buffer_size);
  out.u64(s.centroids.size());
  out.u64(s.pending.size());
  out.f64(s.min);
  out.f64(s.max);
  out.f64(s.total_weight);
  for (const Centroid& c : s.centroids) {
    out.f64(c.mean);
    out.f64(c.weight);
  }
  for (const double v : s.pending) out.f64(v);
  return out.take();
}

TDigest decodeTDigest(const std::uint8_t* data, std::size_t size) {
  // The whole header has to be present before the Reader is made, since the reads that follow are
  // unchecked.
  if (size < kDigestHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kDigestHeaderSize) + " of a digest's header");
  }
  Reader in(data);
  checkMagicAndVersion(in, kDigestMagic, "TDigest");
  TDigestState s;
  s.compression = in.u32();
  s.buffer_size = in.u32();
  const std::uint64_t centroids = in.u64();
  const std::uint64_t pending = in.u64();
  s.min = in.f64();
  s.max = in.f64();
  s.total_weight = in.f64();

  if (s.compression < kMinCompression) {
    malformed("compression " + std::to_string(s.compression) + " is below the minimum of " +
              std::to_string(kMinCompression));
  }
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t rest = size - kDigestHeaderSize;
  // With 56 bytes left, 2 centroids and 3 pending values fit exactly. Without the divisions, 2^60
  // centroids would multiply to 2^64, wrap to 0 and seem to take no room. Passing this test also
  // bounds the two resizes below by the input's length.
  if (centroids > rest / 16 || pending > rest / 8 || 16 * centroids + 8 * pending != rest) {
    malformed(std::to_string(centroids) + " centroids and " + std::to_string(pending) +
              " pending values do not take the " + std::to_string(rest) +
              " bytes after the header (16 per centroid, 8 per pending value)");
  }
  // A buffer that is exactly full is accepted.
  if (pending > s.buffer_size) {
    malformed(std::to_string(pending) + " pending values do not fit a buffer of " +
              std::to_string(s.buffer_size));
  }
  s.centroids.resize(centroids);
  for (Centroid& c : s.centroids) {
    c.mean = in.f64();
    c.weight = in.f64();
  }
  s.pending.resize(pending);
  for (double& v : s.pending) v = in.f64();
  checkState(s);
  return TDigest::fromState(std::move(s));
}

std::vector<std::uint8_t> encodeBank(const NTDigest& bank) {
  // The digests are encoded before the Writer exists because their lengths decide its size; all of
  // them are held in memory beside the final buffer for a while.
  std::vector<std::vector<std::uint8_t>> digests;
  digests.reserve(bank.size());
  std::size_t size = kBankHeaderSize;
  for (std::size_t i = 0; i < bank.size(); ++i) {
    digests.push_back(encodeTDigest(bank.digest(i)));
    size += 8 + digests.back().size();
  }
  Writer out(size);
  out.magic(kBankMagic);
  out.u32(kFormatVersion);
  out.u32(bank.compression());
  out.u32(bank.bufferSize());
  out.u64(digests.size());
  for (const std::vector<std::uint8_t>& digest : digests) {
    out.u64(digest.size());
    out.raw(digest);
  }
  return out.take();
}

NTDigest decodeBank(const std::uint8_t* data, std::size_t size) {
  if (size < kBankHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kBankHeaderSize) + " of a bank's header");
  }
  Reader in(data);
  checkMagicAndVersion(in, kBankMagic, "NTDigest");
  const std::uint32_t compression = in.u32();
  const std::uint32_t bufferSize = in.u32();
  if (compression < kMinCompression) {
    malformed("bank compression " + std::to_string(compression) + " is below the minimum of " +
              std::to_string(kMinCompression));
  }
  const std::uint64_t count = in.u64();
  // From here on, rest is the number of bytes not yet consumed, and it must be lowered in step
  // with every advance of the reader.
  std::size_t rest = size - kBankHeaderSize;
  // Even a digest with no centroids and no pending values takes its 8-byte length and a header, so
  // this bounds the count before memory is reserved for it.
  if (count > rest / (8 + kDigestHeaderSize)) {
    malformed(std::to_string(count) + " digests cannot fit in the " + std::to_string(rest) +
              " bytes after the header");
  }
  std::vector<TDigest> digests;
  digests.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = "digest " + std::to_string(i);
    if (rest < 8) malformed(name + ": truncated before its length");
    const std::uint64_t length = in.u64();
    rest -= 8;
    if (length > rest) {
      malformed(name + ": its length " + std::to_string(length) + " exceeds the " +
                std::to_string(rest) + " bytes left");
    }
    try {
      // The nested decoder makes its own Reader and must account for exactly these bytes. This
      // reader does not move, hence the skip at the end of the loop.
      digests.push_back(decodeTDigest(in.position(), length));
    } catch (const FormatError& error) {
      // Throws the error again with the digest's index in front, so the message tells which one of
      // the bank is at fault.
      malformed(name + ": " + error.what());
    }
    const TDigest& digest = digests.back();
    if (digest.compression() != compression) {
      malformed(name + ": compression " + std::to_string(digest.compression()) +
                " differs from the bank's " + std::to_string(compression));
    }
    // A buffer of 0 grows to room for one value on the digest's first value.
    if (digest.bufferSize() != bufferSize && !(bufferSize == 0 && digest.bufferSize() == 1)) {
      malformed(name + ": buffer size " + std::to_string(digest.bufferSize()) +
                " differs from the bank's " + std::to_string(bufferSize));
    }
    in.skip(length);
    rest -= length;
  }
  if (rest != 0) malformed(std::to_string(rest) + " bytes follow the last digest");
  return NTDigest(std::move(digests), compression, bufferSize);
}

std::vector<std::uint8_t> encodeStream(const MatcherStream& stream) {
  // Every part of the state is counted before writing: 4 bytes per gap, 16 per row, 8 per list
  // length and per entry, and each key with its own 8-byte length.
  const StreamState& s = stream.state();
  std::size_t entries = 0;
  for (const std::vector<std::uint64_t>& list : s.lists) entries += list.size();
  std::size_t keyBytes = 0;
  for (const std::string& key : s.keys) keyBytes += 8 + key.size();
  Writer out(kStreamHeaderSize + 4 * s.gaps.size() + 16 * s.rows.size() + 8 * s.lists.size() +
             8 * entries + keyBytes);
  out.magic(kStreamMagic);
  out.u32(kFormatVersion);
  out.u32(s.gapsIn == GapsIn::Time ? kStreamTimeMode : kStreamRowsAndTimeMode);
  out.u32(s.keyed ? kStreamKeyedFlag : 0);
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
  // Keys are written whatever the keyed flag says, but read only when it is set, one per retained
  // row. The state must agree with that, or the decoder's size check fails.
  for (const std::string& key : s.keys) {
    out.u64(key.size());
    out.raw(key);
  }
  return out.take();
}

MatcherStream decodeStream(const std::uint8_t* data, std::size_t size) {
  if (size < kStreamHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kStreamHeaderSize) + " of a stream's header");
  }
  Reader in(data);
  checkMagicAndVersion(in, kStreamMagic, "CEP.Stream");
  const std::uint32_t mode = in.u32();
  const std::uint32_t flags = in.u32();
  if (mode != kStreamRowsAndTimeMode && mode != kStreamTimeMode) {
    malformed("mode " + std::to_string(mode) + " is not one this vorn knows");
  }
  // Any bit other than the keyed flag is refused, not ignored.
  if ((flags & ~kStreamKeyedFlag) != 0) {
    malformed("flags " + std::to_string(flags) + " are not ones this vorn knows");
  }
  StreamState s;
  s.gapsIn = mode == kStreamTimeMode ? GapsIn::Time : GapsIn::RowsAndTime;
  s.keyed = (flags & kStreamKeyedFlag) != 0;
  const std::uint64_t gaps = in.u64();
  s.rowsFed = in.u64();
  s.latest = in.u64();
  const std::uint64_t rows = in.u64();
  const std::uint64_t entries = in.u64();
  // The counts must account for the rest exactly; dividing first keeps the products in range.
  const std::size_t rest = size - kStreamHeaderSize;
  // A keyed stream's rows take 8 bytes more each (a key's length) and its keys' bytes.
  const std::size_t perRow = s.keyed ? 24 : 16;
  // Each gap brings its own 4 bytes and the 8-byte length of a list; the extra 8 are for the one
  // list more than there are gaps. Unkeyed, 2 gaps, 3 rows and 5 entries take 24 + 8 + 48 + 40 =
  // 120 bytes.
  const auto fixed = [&] { return 12 * gaps + 8 + perRow * rows + 8 * entries; };
  // The order matters: fixed() is evaluated only after the divisions have ruled out counts whose
  // products would wrap. A keyed stream may have bytes to spare, an unkeyed one must match
  // exactly.
  if (gaps > rest / 12 || rows > rest / perRow || entries > rest / 8 || fixed() > rest ||
      (!s.keyed && fixed() != rest)) {
    malformed(std::to_string(gaps) + " gaps, " + std::to_string(rows) + " retained rows and " +
              std::to_string(entries) + " list entries do not take the " + std::to_string(rest) +
              " bytes after the header (4 per gap, " + std::to_string(perRow) +
              " per row, 8 per list and per entry" + (s.keyed ? ", and the keys" : "") + ")");
  }
  // What remains is the text of the keys alone, as their lengths are already in the fixed part.
  // For an unkeyed stream it is 0.
  std::size_t keyBytes = rest - fixed();
  s.gaps.resize(gaps);
  for (std::uint32_t& gap : s.gaps) gap = in.u32();
  s.rows.resize(rows);
  for (RetainedRow& r : s.rows) {
    r.row = in.u64();
    r.timestamp = in.u64();
  }
  // The lists share the header's total: each length is checked against what the earlier lists have
  // left, and the lengths together must use it up. The keys then start where the fixed part says.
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
  // For an unkeyed stream the loop does not run and keys stays empty.
  for (std::size_t i = 0; s.keyed && i < rows; ++i) {
    const std::uint64_t length = in.u64();
    if (length > keyBytes) {
      malformed("retained row " + std::to_string(i) + ": its key of " + std::to_string(length) +
                " bytes exceeds the " + std::to_string(keyBytes) + " bytes left");
    }
    keyBytes -= length;
    // Built from pointer and length, so a key may hold zero bytes or be empty.
    s.keys.emplace_back(reinterpret_cast<const char*>(in.position()), length);
    in.skip(length);
  }
  if (keyBytes != 0) malformed(std::to_string(keyBytes) + " bytes follow the last key");
  // What fromState refuses with std::invalid_argument is thrown again as a FormatError with the
  // same message.
  try {
    return MatcherStream::fromState(std::move(s));
  } catch (const std::invalid_argument& error) {
    malformed(error.what());
  }
}

}  // namespace vorn
