// Type descriptors and buffer views: the factory, every conversion to double, copyFinite.
#include "types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <typeinfo>
#include <vector>

#include "expect_check.h"

namespace {

using namespace vorn;

// Checks how typed column memory is read back as doubles. Table rows pair a descriptor maker with
// raw bits; a test builds the descriptor, takes the element width from its size, writes the bits
// with storeElement, asks the factory for a view and compares what valueDouble returns. Comparison
// is by bit pattern, with NaN handled apart. Half is also run over its full 16-bit range against a
// separate decoder, and copyFinite is held to the answers of valueDouble, so it relies on the
// conversion tests passing.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each descriptor type a plain function with the same signature, so a constant table can
// hold it as a MakeType and each test builds a fresh descriptor when it reaches the row.
template <typename Descriptor>
std::unique_ptr<Type> make() {
  return std::make_unique<Descriptor>();
}
using MakeType = std::unique_ptr<Type> (*)();

std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  // Copying the bytes is the defined way to see a double's representation; comparing with == would
  // take -0.0 and 0.0 as equal.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Stores the low `bytes` bytes of `bits` as one element in native byte order.
void storeElement(unsigned char* at, std::uint64_t bits, std::size_t bytes) {
  // Narrowing to an integer of the exact width comes before the copy: on a big-endian machine the
  // first bytes of `bits` are its high ones. memcpy also allows `at` to be unaligned.
  switch (bytes) {
    case 1: {
      const auto v = static_cast<std::uint8_t>(bits);
      std::memcpy(at, &v, 1);
      break;
    }
    case 2: {
      const auto v = static_cast<std::uint16_t>(bits);
      std::memcpy(at, &v, 2);
      break;
    }
    case 4: {
      const auto v = static_cast<std::uint32_t>(bits);
      std::memcpy(at, &v, 4);
      break;
    }
    // Any other width is written as 8 bytes. A 1-bit Boolean would give size() / 8 == 0 and land
    // here, so the tables that feed this function leave Boolean out.
    default: std::memcpy(at, &bits, 8); break;
  }
}

// NaN matches any NaN; everything else must match bit for bit, so -0.0 differs from 0.0.
void expectSameDouble(double actual, double expected) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << actual;
  } else {
    EXPECT_EQ(bitsOf(actual), bitsOf(expected)) << "actual " << actual << ", expected " << expected;
  }
}

struct Conversion {
  const char* label;
  MakeType make;
  std::uint64_t bits;  // the element, in its low size()/8 bytes
  double expected;
};

// The large integers probe rounding to nearest, ties to even. Above 2^53 doubles are 2 apart, so
// 2^53+1 falls back to 2^53 while 2^53+3 goes up to 2^53+4. From 2^63 they are 2048 apart: +1024
// is a tie and goes down, +3072 is a tie and goes up to +4096, and +1025 must go up to +2048. A
// conversion that halves the value and loses the low bit would see +1025 as a tie and round it
// down.
const Conversion kConversions[] = {
    {"Int8 0xFF", make<Int8>, 0xFF, -1.0},
    {"Int8 0x80", make<Int8>, 0x80, -128.0},
    {"UInt8 0xFF", make<UInt8>, 0xFF, 255.0},
    {"Int16 0x8000", make<Int16>, 0x8000, -32768.0},
    {"UInt16 0x8000", make<UInt16>, 0x8000, 32768.0},
    {"Int32 0x80000000", make<Int32>, 0x80000000, -2147483648.0},
    {"UInt32 0xFFFFFFFF", make<UInt32>, 0xFFFFFFFF, 4294967295.0},
    {"Int64 2^53+1", make<Int64>, (1ULL << 53) + 1, 9007199254740992.0},
    {"Int64 2^53+3 ties to even", make<Int64>, (1ULL << 53) + 3, 9007199254740996.0},
    {"Int64 -1", make<Int64>, 0xFFFFFFFFFFFFFFFF, -1.0},
    {"Int64 min", make<Int64>, 0x8000000000000000, -9223372036854775808.0},
    {"UInt64 max", make<UInt64>, 0xFFFFFFFFFFFFFFFF, 18446744073709551616.0},
    {"UInt64 2^63", make<UInt64>, 0x8000000000000000, 9223372036854775808.0},
    {"UInt64 2^63+1025", make<UInt64>, 0x8000000000000401, 9223372036854777856.0},
    {"UInt64 2^63+1024 ties down", make<UInt64>, 0x8000000000000400, 9223372036854775808.0},
    {"UInt64 2^63+3072 ties up", make<UInt64>, 0x8000000000000C00, 9223372036854779904.0},
    {"Half 1", make<Half>, 0x3C00, 1.0},
    {"Half -2", make<Half>, 0xC000, -2.0},
    {"Half smallest subnormal", make<Half>, 0x0001, 0x1p-24},
    {"Half largest subnormal", make<Half>, 0x03FF, 1023 * 0x1p-24},
    {"Half smallest normal", make<Half>, 0x0400, 0x1p-14},
    {"Half largest", make<Half>, 0x7BFF, 65504.0},
    {"Half +inf", make<Half>, 0x7C00, kInf},
    {"Half -inf", make<Half>, 0xFC00, -kInf},
    {"Half NaN", make<Half>, 0x7E00, kNaN},
    {"Half -0", make<Half>, 0x8000, -0.0},
    {"Float nearest 0.1", make<Float>, 0x3DCCCCCD, 0.100000001490116119384765625},
    {"Float smallest subnormal", make<Float>, 0x00000001, 0x1p-149},
    {"Float -inf", make<Float>, 0xFF800000, -kInf},
    {"Float NaN", make<Float>, 0x7FC00000, kNaN},
    {"Double 0.1", make<Double>, 0x3FB999999999999A, 0.1},
    {"Double -0", make<Double>, 0x8000000000000000, -0.0},
    {"Double NaN", make<Double>, 0x7FF8000000000000, kNaN},
};

// Element 1 of three, at aligned and odd addresses: Arrow buffers need not be aligned, and the
// neighbours (all bytes 0xA5) show a read at the wrong offset or width.
TEST(BufferViewTest, ConvertsEdgeValuesAtAnyAlignment) {
  for (const Conversion& conversion : kConversions) {
    SCOPED_TRACE(conversion.label);
    const std::unique_ptr<Type> type = conversion.make();
    // size() counts bits, so an Int16 gives 2 bytes here.
    const std::size_t bytes = static_cast<std::size_t>(type->size() / 8);
    for (const std::size_t misalign : {0, 1, 3}) {
      SCOPED_TRACE(misalign);
      // The alignment makes offset 0 aligned for each width in the table. The largest use is three
      // 8-byte elements at offset 3, ending at byte 27 of 32.
      alignas(8) unsigned char storage[3 * 8 + 8];
      std::memset(storage, 0xA5, sizeof storage);
      unsigned char* data = storage + misalign;
      storeElement(data + bytes, conversion.bits, bytes);
      const std::unique_ptr<BufferView> view = BufferView::bufferViewFromType(type.get(), data, 3);
      ASSERT_NE(view, nullptr);
      expectSameDouble(view->valueDouble(1), conversion.expected);
    }
  }
}

// Decodes a half by arithmetic, as a reference for the view. A normal value is (1024 + fraction) *
// 2^(exponent - 25): 0x3C00 has exponent 15 and fraction 0, giving 1024 * 2^-10 = 1. Subnormals
// lack the implicit 1024 and use the fixed scale 2^-24.
double referenceHalf(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int fraction = bits & 0x3FF;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(fraction, -24);
  } else if (exponent == 31) {
    magnitude = fraction == 0 ? kInf : kNaN;
  } else {
    magnitude = std::ldexp(1024 + fraction, exponent - 25);
  }
  // Negating, unlike subtracting from zero, keeps the sign of zero: 0x8000 gives -0.0, which the
  // bit comparison tells from 0.0.
  return (bits & 0x8000) ? -magnitude : magnitude;
}

TEST(BufferViewTest, DecodesEveryHalfPattern) {
  std::vector<std::uint16_t> patterns(65536);
  // Each element equals its index, so the index printed on a failure is the pattern itself.
  for (std::size_t i = 0; i < patterns.size(); ++i) patterns[i] = static_cast<std::uint16_t>(i);
  const Half half;
  const std::unique_ptr<BufferView> view = BufferView::bufferViewFromType(
      &half, patterns.data(), static_cast<long long>(patterns.size()));
  ASSERT_NE(view, nullptr);
  int mismatches = 0;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const double actual = view->valueDouble(static_cast<long long>(i));
    const double expected = referenceHalf(patterns[i]);
    const bool same =
        std::isnan(expected) ? std::isnan(actual) : bitsOf(actual) == bitsOf(expected);
    // The counter moves only on a mismatch, because && stops early. The first five are reported
    // one by one and the rest only counted, which keeps a broken decoder from flooding the log.
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "pattern 0x" << std::hex << i << ": got " << actual << ", expected "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

struct ViewClass {
  const char* label;
  MakeType make;
  std::int64_t bits;
  const std::type_info* view;  // null: no view class
};

const ViewClass kViewClasses[] = {
    {"Boolean", make<Boolean>, 1, nullptr},
    {"Int8", make<Int8>, 8, &typeid(Int8BufferView)},
    {"Int16", make<Int16>, 16, &typeid(Int16BufferView)},
    {"Int32", make<Int32>, 32, &typeid(Int32BufferView)},
    {"Int64", make<Int64>, 64, &typeid(Int64BufferView)},
    {"UInt8", make<UInt8>, 8, &typeid(UInt8BufferView)},
    {"UInt16", make<UInt16>, 16, &typeid(UInt16BufferView)},
    {"UInt32", make<UInt32>, 32, &typeid(UInt32BufferView)},
    {"UInt64", make<UInt64>, 64, &typeid(UInt64BufferView)},
    {"Half", make<Half>, 16, &typeid(HalfBufferView)},
    {"Float", make<Float>, 32, &typeid(FloatBufferView)},
    {"Double", make<Double>, 64, &typeid(DoubleBufferView)},
};

TEST(BufferViewTest, FactoryPicksTheViewOfTheDescriptor) {
  // One element of the widest type, 8 bytes from offset 3, ends at byte 11 and stays inside the
  // buffer.
  const unsigned char buffer[16] = {};
  const void* data = buffer + 3;
  for (const ViewClass& entry : kViewClasses) {
    SCOPED_TRACE(entry.label);
    const std::unique_ptr<Type> type = entry.make();
    EXPECT_EQ(type->size(), entry.bits);
    EXPECT_TRUE(type->is_primitive());
    const std::unique_ptr<BufferView> view = BufferView::bufferViewFromType(type.get(), data, 1);
    vorn_test::expectView(view, entry.view, type->size(), data, 1);
  }
  // The length is handed over unchanged, whatever its size.
  const UInt64 uint64;
  // Only the length is read: the buffer holds nowhere near 2^40 elements, so no value may be
  // fetched through this view.
  EXPECT_EQ(BufferView::bufferViewFromType(&uint64, data, 1LL << 40)->length, 1LL << 40);
  EXPECT_EQ(BufferView::bufferViewFromType(nullptr, data, 1), nullptr);
}

struct NonFinitePatterns {
  const char* label;
  MakeType make;
  std::vector<std::uint64_t> patterns;  // stored over some of the random elements
};

// copyFinite over a view's column (what the kernels read) must equal valueDouble element by
// element, minus the NaN and infinities, in order.
TEST(BufferViewTest, CopyFiniteKeepsFiniteValuesInOrder) {
  // Integer types have no non-finite patterns, so nothing may be dropped from them. The last
  // pattern of each floating type is a NaN with only the lowest fraction bit set, which a test for
  // one particular NaN would miss.
  const NonFinitePatterns cases[] = {
      {"Int8", make<Int8>, {}},
      {"Int16", make<Int16>, {}},
      {"Int32", make<Int32>, {}},
      {"Int64", make<Int64>, {}},
      {"UInt8", make<UInt8>, {}},
      {"UInt16", make<UInt16>, {}},
      {"UInt32", make<UInt32>, {}},
      {"UInt64", make<UInt64>, {}},
      {"Half", make<Half>, {0x7C00, 0xFC00, 0x7E00, 0xFC01}},
      {"Float", make<Float>, {0x7F800000, 0xFF800000, 0x7FC00000, 0xFF800001}},
      {"Double",
       make<Double>,
       {0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0x7FF0000000000001}},
  };
  constexpr std::size_t kLength = 300;
  // The fixed seed repeats the same elements on each run.
  std::mt19937_64 random(12345);
  for (const NonFinitePatterns& entry : cases) {
    SCOPED_TRACE(entry.label);
    const std::unique_ptr<Type> type = entry.make();
    const std::size_t bytes = static_cast<std::size_t>(type->size() / 8);
    // The extra byte makes room for the shift by one.
    std::vector<unsigned char> storage(kLength * bytes + 1);
    unsigned char* data = storage.data() + 1;  // odd address
    for (std::size_t i = 0; i < kLength; ++i) storeElement(data + i * bytes, random(), bytes);
    // Overwrites every fifth element, 60 of the 300, taking the patterns in turn: index 0 gets the
    // first, 5 the second, 20 the first again. The emptiness check also keeps the modulo from
    // dividing by zero.
    for (std::size_t i = 0; !entry.patterns.empty() && i < kLength; i += 5) {
      storeElement(data + i * bytes, entry.patterns[(i / 5) % entry.patterns.size()], bytes);
    }
    const std::unique_ptr<BufferView> view =
        BufferView::bufferViewFromType(type.get(), data, static_cast<long long>(kLength));
    ASSERT_NE(view, nullptr);

    // Covers the whole column, an inner stretch, the last element alone, a single element at 5
    // that is -infinity for the floating types and so yields no output, and an empty range.
    const std::pair<long long, long long> ranges[] = {
        {0, kLength}, {7, 100}, {kLength - 1, 1}, {5, 1}, {10, 0}};
    for (const auto& [begin, count] : ranges) {
      SCOPED_TRACE(testing::Message() << "begin " << begin << ", count " << count);
      std::vector<double> expected;
      for (long long i = begin; i < begin + count; ++i) {
        const double value = view->valueDouble(i);
        // Random bits can form a NaN or infinity by themselves, so the expected list is filtered
        // by value and not by position.
        if (std::isfinite(value)) expected.push_back(value);
      }
      // The spare slot keeps the vector non-empty when count is 0, so out.data() still points at a
      // real element.
      std::vector<double> out(static_cast<std::size_t>(count) + 1);
      const long long written = copyFinite(view->column(), begin, count, out.data());
      // Must stop the test on a mismatch, since the loop below indexes `out` by the expected size.
      ASSERT_EQ(written, static_cast<long long>(expected.size()));
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bitsOf(out[i]), bitsOf(expected[i])) << "at " << i;
      }
      // Guards against a pass in which nothing was filtered: with 60 elements overwritten, at most
      // 240 of the 300 can remain.
      if (!entry.patterns.empty() && begin == 0 && count == static_cast<long long>(kLength)) {
        EXPECT_LT(written, count) << "the non-finite elements were not dropped";
      }
    }
  }
}

}  // namespace
