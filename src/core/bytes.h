// Reading and writing vorn's byte formats (a digest, a bank, a matcher stream: each format's
// layout is written down beside its type, in *_format.h). Every format is versioned and starts
// with four magic bytes and a 4-byte version; offsets and sizes are in bytes, integers unsigned,
// doubles IEEE 754 binary64 (bit for bit: -0.0 stays -0.0), everything little-endian whatever
// the host. Decoders validate field by field, before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// Malformed bytes. Nothing is written to standard error: this is not one of the checks.
class FormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

[[noreturn]] inline void malformed(const std::string& what) { throw FormatError(what); }

// The version every format is at.
constexpr std::uint32_t kFormatVersion = 1;

// Writes fields least significant byte first into a buffer of the final size, which the encoder
// computes from the same counts it then writes.
class Writer {
 public:
  explicit Writer(std::size_t size) : bytes_(size) {}

  void magic(const char (&magic)[4]) {
    std::memcpy(bytes_.data() + at_, magic, 4);
    at_ += 4;
  }
  void u32(std::uint32_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void f64(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put(bits, 8);
  }
  template <typename Bytes>
  void raw(const Bytes& bytes) {
    if (bytes.empty()) return;
    std::memcpy(bytes_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) bytes_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads fields least significant byte first from [data, data + size). Decoders check their
// counts against the size before reading, so that a refusal says what is wrong; the reader
// checks every read again, so that a count missed there cannot read outside the range: it
// throws FormatError instead.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : at_(data), end_(data + size) {}

  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  double f64() {
    const std::uint64_t bits = get(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  // The next `size` bytes, which the reader passes.
  const std::uint8_t* bytes(std::size_t size) {
    if (size > left()) {
      malformed("truncated: " + std::to_string(size) + " bytes wanted where " +
                std::to_string(left()) + " are left");
    }
    const std::uint8_t* at = at_;
    at_ += size;
    return at;
  }

 private:
  std::uint64_t get(int size) {
    const std::uint8_t* at = bytes(static_cast<std::size_t>(size));
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint64_t{at[i]} << (8 * i);
    return value;
  }
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// Reads the magic and the version that start every format and returns the version; throws
// FormatError when the magic is not `magic` ("not the bytes of a vorn <typeName>") or the version
// is not one from 1 to `newest`.
inline std::uint32_t checkMagicAndVersion(Reader& in, const char (&magic)[4],
                                          std::string_view typeName,
                                          std::uint32_t newest = kFormatVersion) {
  if (std::memcmp(in.bytes(4), magic, 4) != 0) {
    malformed("wrong magic: not the bytes of a vorn " + std::string(typeName));
  }
  const std::uint32_t version = in.u32();
  if (version < 1 || version > newest) {
    malformed("format version " + std::to_string(version) + " is not supported (this vorn reads " +
              (newest == 1 ? "1" : "1 to " + std::to_string(newest)) + ")");
  }
  return version;
}

}  // namespace vorn
