// Byte reading and writing: little-endian fields whatever the host, reads that stop at the end
// of the range, and the magic and version that start every format.
#include "bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace vorn;
using Bytes = std::vector<std::uint8_t>;

constexpr char kMagic[4] = {'T', 'E', 'S', 'T'};

// Runs only the header check and returns its message, or "accepted" when magic and version both
// pass.
std::string refusal(const Bytes& bytes) {
  try {
    Reader in(bytes.data(), bytes.size());
    checkMagicAndVersion(in, kMagic, "Test");
  } catch (const FormatError& error) {
    return error.what();
  }
  return "accepted";
}

TEST(BytesTest, FieldsAreWrittenLeastSignificantByteFirst) {
  Writer out(4 + 4 + 8 + 8 + 3);
  out.magic(kMagic);
  out.u32(0x01020304u);
  out.u64(0x0102030405060708u);
  // Negative zero compares equal to zero, so only its bytes can show that the sign survived.
  out.f64(-0.0);
  out.raw(std::string("abc"));
  const Bytes expected = {'T', 'E', 'S', 'T',                 // the magic as it stands
                          4,   3,   2,   1,                   // u32
                          8,   7,   6,   5,   4, 3, 2, 1,     // u64
                          0,   0,   0,   0,   0, 0, 0, 0x80,  // -0.0: the sign bit alone
                          'a', 'b', 'c'};
  EXPECT_EQ(out.take(), expected);
}

TEST(BytesTest, ReaderReadsWhatTheWriterWroteAndCountsWhatIsLeft) {
  Writer out(4 + 8 + 8 + 2);
  out.u32(0xFFFFFFFEu);
  // The lowest byte is FE and the others FF, so a reversed byte order would change the value read
  // back.
  out.u64(~std::uint64_t{0} - 1);
  out.f64(-1.5);
  out.raw(Bytes{9, 8});
  const Bytes bytes = out.take();
  Reader in(bytes.data(), bytes.size());
  EXPECT_EQ(in.left(), 22u);
  EXPECT_EQ(in.u32(), 0xFFFFFFFEu);
  EXPECT_EQ(in.u64(), ~std::uint64_t{0} - 1);
  EXPECT_EQ(in.f64(), -1.5);
  const std::uint8_t* rest = in.bytes(2);
  // The result points into the caller's range, after the 4 + 8 + 8 bytes already read. It is no
  // copy and is valid only as long as that range.
  EXPECT_EQ(rest, bytes.data() + 20);
  EXPECT_EQ(in.left(), 0u);
}

TEST(BytesTest, AReadPastTheEndIsRefusedAndReadsNothing) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7};
  Reader in(bytes.data(), bytes.size());
  EXPECT_EQ(in.u32(), 0x04030201u);
  try {
    // Four of the seven bytes are consumed, so an 8-byte read finds only 3.
    in.u64();
    ADD_FAILURE() << "read past the end";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "truncated: 8 bytes wanted where 3 are left");
  }
  EXPECT_EQ(in.left(), 3u);
  // With a 64-bit size, position 4 plus this count wraps round to 3, which would pass a naive end
  // test. The request must be compared with what is left.
  EXPECT_THROW(in.bytes(~std::size_t{0}), FormatError);
  // The failed reads did not move the position, and a read of exactly the remaining bytes is
  // allowed.
  EXPECT_EQ(in.bytes(3), bytes.data() + 4);
  EXPECT_THROW(in.bytes(1), FormatError);
  // A null pointer with size 0 is a valid empty range.
  Reader empty(nullptr, 0);
  EXPECT_EQ(empty.left(), 0u);
  EXPECT_THROW(empty.u32(), FormatError);
}

TEST(BytesTest, MagicAndVersionStartEveryFormat) {
  Writer out(8);
  out.magic(kMagic);
  out.u32(kFormatVersion);
  Bytes bytes = out.take();
  EXPECT_EQ(refusal(bytes), "accepted");
  Bytes other = bytes;
  // The version is still right, so only the magic can be refused.
  other[0] = 'V';
  EXPECT_EQ(refusal(other), "wrong magic: not the bytes of a vorn Test");
  Bytes newer = bytes;
  // Byte 4 is the low byte of the version, right after the magic.
  newer[4] = 2;
  EXPECT_EQ(refusal(newer), "format version 2 is not supported (this vorn reads 1)");
  // Six bytes hold the whole magic but only half of the version field.
  bytes.resize(6);
  EXPECT_EQ(refusal(bytes), "truncated: 4 bytes wanted where 2 are left");
}

}  // namespace
