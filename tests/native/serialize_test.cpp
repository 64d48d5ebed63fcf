// Digests as values: the byte encoding and its validation, state export and import, the cdf,
// the vectorised quantiles and the statistics that never fold.
#include "serialize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bank.h"
#include "tdigest.h"

namespace {

using namespace vorn;
using Bytes = std::vector<std::uint8_t>;

// The largest finite double, so the gap between a value near it and one near its negative
// overflows to infinity.
constexpr double kLargest = 1.7976931348623157e308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares representations rather than values: 0.0 and -0.0 count as different, and a NaN equals a
// NaN of the same bits. With == both outcomes would be reversed, and a lost sign of zero would
// pass unnoticed.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TDigest decode(const Bytes& bytes) { return decodeTDigest(bytes.data(), bytes.size()); }

// Draws of a normal, a few repeated values among them (ties between buffers and centroids).
std::vector<double> draws(std::size_t n, unsigned seed) {
  // The generator is seeded afresh on each call, so equal arguments give equal lists. Tests rely
  // on this to build twin digests by calling twice instead of sharing a list.
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0, 1);
  std::vector<double> values(n);
  for (double& v : values) v = (random() % 7 == 0) ? 0.25 : normal(random);
  return values;
}

// Adds one value at a time, so folds happen wherever the buffer runs full. A full buffer is folded
// when the next value arrives: 20 values in a buffer of 20 all stay pending, and the 21st folds
// them.
void feed(TDigest& digest, const std::vector<double>& values) {
  for (const double v : values) digest.Add(v);
}

// One later sequence of calls: adds across several folds, a query in between, a merge with a
// third digest, more adds. Returns every answer along the way, then the final encoding.
std::vector<double> continueWith(TDigest& digest, unsigned seed) {
  // Collects eight answers: one quantile midway, then a cdf, five quantiles and the mean. The
  // digest is left changed, so the caller can also compare its state afterwards.
  std::vector<double> answers;
  feed(digest, draws(130, seed));
  answers.push_back(digest.Quantile(0.3));
  feed(digest, draws(45, seed + 1));
  // Compression and buffer size differ from those the callers use. With a buffer of 7, the 60
  // values leave 56 folded and 4 pending, so the merge has to take in both kinds.
  TDigest other(50, 7);
  feed(other, draws(60, seed + 2));
  digest.Merge(other);
  feed(digest, draws(33, seed + 3));
  answers.push_back(digest.Cdf(0.1));
  for (const double q : {0.0, 0.01, 0.5, 0.99, 1.0}) answers.push_back(digest.Quantile(q));
  answers.push_back(digest.Mean());
  return answers;
}

// Prepares one digest, makes a decoded twin and a copied twin of it, then puts all three through
// the same later calls. Equal answers alone could hide a difference in state, so the encodings are
// compared as well.
void expectRestoredAnswersAlike(const std::function<void(TDigest&)>& prepare,
                                std::uint32_t compression, std::uint32_t bufferSize) {
  TDigest original(compression, bufferSize);
  prepare(original);
  const Bytes bytes = encodeTDigest(original);
  TDigest restored = decode(bytes);
  EXPECT_EQ(encodeTDigest(restored), bytes) << "re-encoding differs";
  // The copy has to be taken before the original goes on, because continueWith changes the digest
  // it is given.
  TDigest copied = original.copy();
  const std::vector<double> expected = continueWith(original, 11);
  for (TDigest* digest : {&restored, &copied}) {
    const std::vector<double> answers = continueWith(*digest, 11);
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_TRUE(sameBits(answers[i], expected[i])) << "answer " << i;
    }
    // The original has already been through the same calls, so this compares final states,
    // including pending values and centroids that the answers may not reveal.
    EXPECT_EQ(encodeTDigest(*digest), encodeTDigest(original));
  }
}

// The cases cover the states a digest can be saved in. For example, 997 values with a buffer of 20
// make 49 folds, leaving 980 values folded and 17 pending.
TEST(EncodingTest, RestoredDigestAnswersEveryLaterCallAlike) {
  expectRestoredAnswersAlike([](TDigest&) {}, 100, 20);
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(5, 1)); }, 100, 20);   // pending only
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(20, 1)); }, 100, 20);  // full buffer
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(997, 1)); }, 30, 20);  // both
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(3, 1)); }, 100, 0);    // buffer 0
  expectRestoredAnswersAlike(
      [](TDigest& d) {
        // Builds a state from merges as well as adds: another digest first, then the digest into
        // itself, where source and target are the same object, and lastly nine more adds.
        feed(d, draws(300, 2));
        TDigest other(100, 20);
        feed(other, draws(70, 3));
        d.Merge(other);
        d.Merge(d);
        feed(d, draws(9, 4));
      },
      10, 20);
}

// Pins the byte offsets, so a change of layout fails here even if encoder and decoder still agree
// with each other. The fifth Add folds the first four values into singletons, sorted as -0.0, 1.5,
// 2, 3; 7 and 6 stay pending.
TEST(EncodingTest, LayoutOfASmallDigest) {
  TDigest digest(5, 4);                                                  // compression raised to 10
  for (const double v : {3.0, -0.0, 2.0, 1.5, 7.0, 6.0}) digest.Add(v);  // 4 folded, 2 pending
  const Bytes bytes = encodeTDigest(digest);
  // A header of 56 bytes, 16 for each centroid (mean, then weight) and 8 for each pending value:
  // 56 + 64 + 16 = 136.
  ASSERT_EQ(bytes.size(), kDigestHeaderSize + 4 * 16 + 2 * 8);
  std::uint64_t word;
  // Assembles the number from the lowest byte up, so the test expects little-endian bytes whatever
  // the byte order of the machine.
  const auto u64At = [&](std::size_t at) {
    word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
    return word;
  };
  const auto f64At = [&](std::size_t at) {
    // Copies the bits into a double instead of converting the integer's value, which keeps the
    // sign of zero.
    const std::uint64_t bits = u64At(at);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VTDG");
  // The fields at 4, 8 and 12 are 32 bits wide. Eight bytes are read and the mask drops the upper
  // four, which belong to what follows.
  EXPECT_EQ(u64At(4) & 0xFFFFFFFF, 1u);
  EXPECT_EQ(u64At(8) & 0xFFFFFFFF, 10u);
  EXPECT_EQ(u64At(12) & 0xFFFFFFFF, 4u);
  EXPECT_EQ(u64At(16), 4u);
  EXPECT_EQ(u64At(24), 2u);
  // An == comparison would accept 0.0 here, so the bits are compared to show that the sign of the
  // minimum survives.
  EXPECT_TRUE(sameBits(f64At(32), -0.0));
  // The minimum, maximum and total weight in the header cover folded values only: the pending 7 is
  // larger, yet the maximum is 3 and the total is 4.
  EXPECT_EQ(f64At(40), 3.0);
  EXPECT_EQ(f64At(48), 4.0);
  EXPECT_TRUE(sameBits(f64At(56), -0.0));
  EXPECT_EQ(f64At(64), 1.0);
  // The mean of the fourth centroid, at 56 + 48 = 104. The centroids end at 120, where the pending
  // values begin.
  EXPECT_EQ(f64At(56 + 3 * 16), 3.0);
  EXPECT_EQ(f64At(120), 7.0);  // pending, in arrival order
  EXPECT_EQ(f64At(128), 6.0);
}

TEST(EncodingTest, EqualStatesGiveEqualBytes) {
  // Which list is live differs (one extra pass), the state does not.
  TDigest a(100, 10);
  TDigest b(100, 10);
  feed(a, draws(10, 5));
  feed(b, draws(10, 5));
  // Ten values fill the buffer of 10 without folding, so this explicit call makes the first pass
  // on each digest.
  a.MergeInput();
  b.MergeInput();
  b.MergeFrom({});  // a pass over singletons changes nothing
  EXPECT_EQ(encodeTDigest(a), encodeTDigest(b));
  // Reset returns to the bytes of a fresh digest.
  a.Reset();
  EXPECT_EQ(encodeTDigest(a), encodeTDigest(TDigest(100, 10)));
}

TEST(EncodingTest, BufferOfZeroBecomesOneAtTheFirstValue) {
  TDigest digest(100, 0);
  EXPECT_EQ(digest.bufferSize(), 0u);
  digest.Add(1);
  EXPECT_EQ(digest.bufferSize(), 1u);
  EXPECT_EQ(digest.count(), 1);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "the first value waits in the buffer";
  // The buffer of one is full, so this Add folds the first value and keeps the second pending: the
  // folded weight is 1 although two values were added.
  digest.Add(2);
  EXPECT_EQ(digest.impl().total_weight(), 1);
}

// A valid encoding to break: two centroids (weights 2 and 3) and one pending value.
Bytes validBytes() {
  // The five values are folded first so that the state has a matching total weight of 5, minimum 1
  // and maximum 5. The centroids put in their place must agree with these: weights 2 + 3 = 5, and
  // means 1.5 and 4 in order within [1, 5].
  TDigest digest(10, 5);
  for (const double v : {1.0, 2.0, 3.0, 4.0, 5.0}) digest.Add(v);
  digest.MergeInput();
  TDigestState state = digest.state();
  state.centroids = {{1.5, 2}, {4, 3}};  // a state the merger could have made
  state.pending = {9};
  return encodeTDigest(TDigest::fromState(state));
}

// Overwrites `size` bytes in place, lowest byte first. It does not grow the vector, so the whole
// field must already lie within it.
void put(Bytes& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes the bit pattern unchanged, which lets the cases plant NaN, infinities and negative
// weights.
void putDouble(Bytes& bytes, std::size_t at, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  put(bytes, at, bits, 8);
}

// One way to spoil a valid encoding, with the refusal it must cause.
struct Malformed {
  const char* name;
  // Changes its argument in place; each case gets its own fresh encoding, so the changes do not
  // add up.
  std::function<void(Bytes&)> breakIt;
  const char* message;  // a part of the FormatError's text
};

// Each case has to raise FormatError with the expected text. Being accepted is recorded as a
// failure, and an exception of another type escapes the catch and fails the test.
TEST(EncodingTest, MalformedBytesAreRefusedByName) {
  // Offsets in the valid encoding: counts at 16 and 24, minimum, maximum and total at 32, 40 and
  // 48, centroids at 56 and 72, the pending value at 88. The body is thus 40 bytes. In the
  // wrapping case, 2^60 + 2 centroids of 16 bytes come to 2^64 + 32, which is 32 in 64 bits; with
  // the pending 8 that gives exactly 40, so a size check with unchecked products would accept it.
  const Malformed cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "truncated: 0 bytes"},
      {"short header", [](Bytes& b) { b.resize(55); }, "truncated: 55 bytes"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "wrong magic"},
      {"bank magic", [](Bytes& b) { b[3] = 'B'; }, "wrong magic"},
      {"version", [](Bytes& b) { put(b, 4, 2, 4); }, "format version 2 is not supported"},
      {"compression", [](Bytes& b) { put(b, 8, 9, 4); }, "compression 9 is below the minimum"},
      {"one byte short", [](Bytes& b) { b.pop_back(); }, "do not take the 39 bytes"},
      {"one byte more", [](Bytes& b) { b.push_back(0); }, "do not take the 41 bytes"},
      {"centroid count", [](Bytes& b) { put(b, 16, 3, 8); }, "3 centroids and 1 pending"},
      {"huge centroid count", [](Bytes& b) { put(b, 16, std::uint64_t{1} << 60, 8); },
       "1152921504606846976 centroids"},
      {"huge pending count", [](Bytes& b) { put(b, 24, ~std::uint64_t{0} / 8 + 1, 8); },
       "do not take"},
      {"count products wrap", [](Bytes& b) { put(b, 16, (std::uint64_t{1} << 60) + 2, 8); },
       "do not take"},
      {"pending beyond buffer", [](Bytes& b) { put(b, 12, 0, 4); }, "do not fit a buffer of 0"},
      {"weight zero", [](Bytes& b) { putDouble(b, 64, 0); }, "centroid 0: weight 0 is not"},
      {"weight fraction", [](Bytes& b) { putDouble(b, 80, 2.5); }, "centroid 1: weight 2.5"},
      {"weight negative", [](Bytes& b) { putDouble(b, 64, -2); }, "centroid 0: weight -2"},
      {"weight NaN", [](Bytes& b) { putDouble(b, 64, kNaN); }, "centroid 0: weight nan"},
      {"weight huge", [](Bytes& b) { putDouble(b, 64, 9007199254740992.0); }, "more than 2^53"},
      {"weights disagree", [](Bytes& b) { putDouble(b, 48, 6); }, "add up to 5, not to the total"},
      {"total NaN", [](Bytes& b) { putDouble(b, 48, kNaN); }, "not to the total weight nan"},
      {"mean NaN", [](Bytes& b) { putDouble(b, 56, kNaN); }, "centroid 0: mean nan is not finite"},
      {"mean infinite", [](Bytes& b) { putDouble(b, 72, kInf); }, "centroid 1: mean inf"},
      {"means unordered", [](Bytes& b) { putDouble(b, 72, 1); }, "mean 1 is below the mean 1.5"},
      {"min above first mean", [](Bytes& b) { putDouble(b, 32, 1.6); }, "minimum 1.6 is above"},
      {"max below last mean", [](Bytes& b) { putDouble(b, 40, 3.9); }, "maximum 3.9 is below"},
      {"min NaN", [](Bytes& b) { putDouble(b, 32, kNaN); }, "is not finite"},
      {"max infinite", [](Bytes& b) { putDouble(b, 40, kInf); }, "is not finite"},
      {"pending NaN", [](Bytes& b) { putDouble(b, 88, kNaN); }, "pending value 0 (nan)"},
      {"pending infinite", [](Bytes& b) { putDouble(b, 88, -kInf); }, "pending value 0 (-inf)"},
      {"empty with a minimum",
       [](Bytes& b) {
         // Cuts off the body and sets both counts and the total to zero, so that the only
         // inconsistency left is the minimum 1 and maximum 5 of the former values.
         b.resize(kDigestHeaderSize);
         put(b, 16, 0, 8);
         put(b, 24, 0, 8);
         putDouble(b, 48, 0);
       },
       "must have the starting minimum and maximum"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = validBytes();
    // Shows that the bytes decode before they are broken, so the refusal below can only come from
    // the change.
    ASSERT_NO_THROW(decode(bytes));
    c.breakIt(bytes);
    testing::internal::CaptureStderr();
    try {
      decode(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      // Looks for a part of the message, so the wording around it may change while the named cause
      // and its numbers may not.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Fetching the captured text also ends the capture, which must happen before the next case
    // starts its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a refusal wrote to stderr";
  }
}

TEST(EncodingTest, BankRoundTripAndMalformedBanks) {
  std::vector<TDigest> parts;
  // With a buffer of 8, the sizes 0, 11 and 22 give an empty digest, one with 8 folded and 3
  // pending, and one with 16 folded and 6 pending.
  for (unsigned i = 0; i < 3; ++i) {
    parts.emplace_back(100, 8);
    feed(parts.back(), draws(i * 11, i));  // empty, pending and folded
  }
  const NTDigest bank(std::move(parts), 100, 8);
  const Bytes bytes = encodeBank(bank);
  const NTDigest restored = decodeBank(bytes.data(), bytes.size());
  ASSERT_EQ(restored.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(encodeTDigest(restored.digest(i)), encodeTDigest(bank.digest(i)));
  }
  EXPECT_EQ(encodeBank(restored), bytes);

  // Takes the bytes by value and turns the outcome into text, so a bank decoded by mistake shows
  // up as "accepted" in the comparisons below.
  const auto refusal = [](Bytes b) {
    try {
      decodeBank(b.data(), b.size());
    } catch (const FormatError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  Bytes trailing = bytes;
  trailing.push_back(1);
  EXPECT_EQ(refusal(trailing), "1 bytes follow the last digest");
  Bytes many = bytes;
  // The number of digests stands at offset 16 of the bank's 24-byte header. A count the remaining
  // bytes cannot hold must be refused.
  put(many, 16, 1000, 8);
  EXPECT_NE(refusal(many).find("1000 digests cannot fit"), std::string::npos);
  Bytes longer = bytes;
  // The first digest's length follows the header at 24, and its own bytes start at 32. The length
  // written here, 2^20 = 1048576, runs past the end.
  put(longer, 24, 1u << 20, 8);
  EXPECT_NE(refusal(longer).find("digest 0: its length 1048576 exceeds"), std::string::npos);
  Bytes broken = bytes;
  broken[24 + 8 + 8] = 3;  // digest 0's compression
  EXPECT_NE(refusal(broken).find("digest 0: compression 3 is below"), std::string::npos);
  Bytes otherCompression = bytes;
  // One byte is enough: a compression of 100 occupies only the lowest byte of its field, so the
  // field now reads 101. That is valid for a digest alone but not in a bank of 100.
  otherCompression[24 + 8 + 8] = 101;
  EXPECT_NE(refusal(otherCompression).find("digest 0: compression 101 differs from the bank's 100"),
            std::string::npos);
  Bytes otherBuffer = bytes;
  // Only the bank's header changes. The digests still say 8, and the first of them is the one
  // reported.
  put(otherBuffer, 12, 9, 4);  // the bank's buffer size
  EXPECT_NE(refusal(otherBuffer).find("digest 0: buffer size 8 differs from the bank's 9"),
            std::string::npos);
  Bytes lowCompression = bytes;
  put(lowCompression, 8, 9, 4);  // the bank's compression
  EXPECT_NE(refusal(lowCompression).find("bank compression 9 is below the minimum of 10"),
            std::string::npos);
  EXPECT_NE(refusal(Bytes(bytes.begin(), bytes.begin() + 10)).find("truncated: 10 bytes"),
            std::string::npos);
  Bytes digestBytes = encodeTDigest(bank.digest(0));
  EXPECT_NE(refusal(digestBytes).find("wrong magic"), std::string::npos);
}

// ---- Quantiles, Cdf and the statistics ----

TEST(ValuesTest, QuantilesAnswerAsQuantileAfterOneFold) {
  // Unsorted on purpose, with values outside [0, 1], a tiny one and both zeros: each answer must
  // land at the position of its q and match what a single Quantile call gives.
  const std::vector<double> qs = {0.5, -0.1, 0.0, 1e-300, 0.25, 1.0, 1.5, 0.999, -0.0};
  TDigest digest(100, 50);
  TDigest reference(100, 50);
  feed(digest, draws(1234, 9));
  feed(reference, draws(1234, 9));
  std::vector<double> out(qs.size());
  digest.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < qs.size(); ++i) {
    EXPECT_TRUE(sameBits(out[i], reference.Quantile(qs[i]))) << "q = " << qs[i];
  }

  // A NaN anywhere refuses the call before the fold, without a report.
  TDigest pending(100, 50);
  feed(pending, draws(10, 1));
  // All ten values are still pending, so a fold would move them to centroids and change these
  // bytes.
  const Bytes before = encodeTDigest(pending);
  // The NaN comes last, so the test fails if the valid entries before it are acted on before the
  // whole list is checked.
  const double withNaN[] = {0.5, 0.1, kNaN};
  testing::internal::CaptureStderr();
  try {
    pending.Quantiles(withNaN, 3, out.data());
    ADD_FAILURE() << "accepted a NaN q";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "qs[2] is NaN: expected q in [0, 1]");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(encodeTDigest(pending), before) << "the refused call folded";
}

// With singletons the cdf is a step function: of the values 1 to 10, four are at or below 4.5,
// which gives 4 / 10 = 0.4. A NaN argument and an empty digest both give NaN.
TEST(ValuesTest, CdfOfSingletonsCountsTheValuesAtOrBelow) {
  TDigest digest(1000, 100);  // every centroid stays a singleton
  for (int v = 1; v <= 10; ++v) digest.Add(v);
  EXPECT_EQ(digest.Cdf(0.999), 0);
  for (int v = 1; v <= 10; ++v) EXPECT_DOUBLE_EQ(digest.Cdf(v), v / 10.0) << v;
  EXPECT_DOUBLE_EQ(digest.Cdf(4.5), 0.4);  // between values, the mass below
  EXPECT_EQ(digest.Cdf(kInf), 1);
  EXPECT_EQ(digest.Cdf(-kInf), 0);
  EXPECT_TRUE(std::isnan(digest.Cdf(kNaN)));
  EXPECT_TRUE(std::isnan(TDigest(100, 10).Cdf(0)));
}

// The smallest digests have no interpolation between their values: with 3 and 5 the cdf stays at
// 0.5 from 3 up to just under 5, then jumps to 1.
TEST(ValuesTest, CdfOfOneOrTwoValues) {
  TDigest one(100, 10);
  one.Add(3);
  EXPECT_EQ(one.Cdf(2.9), 0);
  EXPECT_EQ(one.Cdf(3), 1);
  TDigest two(100, 10);
  two.Add(3);
  two.Add(5);
  EXPECT_EQ(two.Cdf(3), 0.5);
  EXPECT_EQ(two.Cdf(4.9), 0.5);
  EXPECT_EQ(two.Cdf(5), 1);
}

// cdf(x) >= q exactly when quantile(q) <= x, up to the rounding of the interpolation: checked
// at x = quantile(q) and just below it, over a grid of q.
void expectCdfInvertsQuantile(const TDigest& digest) {
  const double total = digest.count();
  // Since q rises through the loop, the cdf at its quantiles must not fall. This check has no
  // tolerance, unlike the two against q.
  double previous = 0;
  for (int i = 0; i <= 2000; ++i) {
    const double q = i / 2000.0;
    const double x = digest.Quantile(q);
    const double at = digest.Cdf(x);
    // The nearest double below x. There the cdf may not exceed q, or a smaller x would already
    // have reached q and quantile(q) would be too large.
    const double below = digest.Cdf(std::nextafter(x, -kInf));
    EXPECT_GE(at, q - 1e-12) << "q = " << q << ", total " << total;
    EXPECT_LE(below, q + 1e-12) << "q = " << q << ", total " << total;
    EXPECT_GE(at, previous) << "cdf decreased at q = " << q;
    previous = at;
  }
}

// Small sizes at high compression test the steps between single values, while 5000 values at
// compression 10 test interpolation within heavy centroids.
TEST(ValuesTest, CdfInvertsQuantile) {
  for (const std::uint32_t compression : {10u, 100u, 1000u}) {
    for (const std::size_t n : {3u, 7u, 100u, 5000u}) {
      SCOPED_TRACE(std::to_string(compression) + " " + std::to_string(n));
      TDigest digest(compression, 64);
      feed(digest, draws(n, static_cast<unsigned>(n)));
      expectCdfInvertsQuantile(digest);
    }
  }
  // Ends of opposite sign near the largest double: the differences overflow.
  TDigest wide(10, 64);
  // Signs alternate and the divisor runs from 1 to 5: i = 0 gives -kLargest and i = 5 gives
  // +kLargest, so both extremes occur among 100 values of each sign.
  for (int i = 0; i < 200; ++i) wide.Add((i % 2 ? 1 : -1) * kLargest / (1 + i % 5));
  expectCdfInvertsQuantile(wide);
  // Values lie on both sides of 0, so the result must be strictly between 0 and 1. A NaN from an
  // overflowed difference would fail both comparisons.
  EXPECT_GT(wide.Cdf(0), 0);
  EXPECT_LT(wide.Cdf(0), 1);
}

// Count, minimum and maximum have to combine folded and pending values without merging them. Five
// values are added but the count is 3, because NaN and infinity are left out.
TEST(ValuesTest, StatisticsNeverFold) {
  TDigest digest(100, 10);
  EXPECT_EQ(digest.count(), 0);
  EXPECT_TRUE(std::isnan(digest.Min()));
  EXPECT_TRUE(std::isnan(digest.Max()));
  for (const double v : {4.0, kNaN, -2.0, 8.0, kInf}) digest.Add(v);  // all pending
  EXPECT_EQ(digest.count(), 3);
  EXPECT_EQ(digest.Min(), -2);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.impl().total_weight(), 0) << "folded";
  digest.MergeInput();
  // Now three values are folded and one is pending: the minimum -5 comes from the buffer, the
  // maximum 8 from the folded part.
  digest.Add(-5);
  EXPECT_EQ(digest.count(), 4);
  EXPECT_EQ(digest.Min(), -5);
  EXPECT_EQ(digest.Max(), 8);
  EXPECT_EQ(digest.compression(), 100u);
  EXPECT_EQ(TDigest(3, 7).compression(), 10u);
}

// ---- Merging from Python's side ----

TEST(MergeFromTest, AnswersAsMergeAndLeavesTheOthersAsTheyWere) {
  // Equal arguments build equal digests, which is how `expected` and `actual` start from the same
  // state.
  const auto digestOf = [](std::uint32_t compression, std::size_t n, unsigned seed) {
    TDigest digest(compression, 16);
    feed(digest, draws(n, seed));  // pending values left in most
    return digest;
  };
  TDigest expected = digestOf(100, 50, 1);
  TDigest actual = digestOf(100, 50, 1);
  std::vector<TDigest> others;
  others.push_back(digestOf(30, 37, 2));
  others.push_back(digestOf(100, 0, 3));
  others.push_back(digestOf(500, 64, 4));  // nothing pending
  std::vector<TDigest> copies;
  std::vector<Bytes> before;
  for (const TDigest& other : others) {
    // These copies feed the call that takes digests by value, while the originals go to MergeFrom
    // by pointer and are compared with `before` at the end.
    copies.push_back(other.copy());
    before.push_back(encodeTDigest(other));
  }
  // The same digest twice, and the merging digest itself, among the others.
  std::vector<TDigest> listed;
  for (const std::size_t i : {0, 1, 2, 0}) listed.push_back(copies[i].copy());
  // The first and last pointers are the same address, so one digest is read twice in a single
  // merge and must count twice.
  std::vector<const TDigest*> pointers = {&others[0], &others[1], &others[2], &others[0]};
  expected.Merge(listed);  // `expected` cannot be listed in a vector of values: merge it after
  expected.Merge(expected);
  actual.MergeFrom(pointers);
  // The target is its own source here, so its values must be read before the merge overwrites
  // them.
  actual.MergeFrom({&actual});
  EXPECT_EQ(encodeTDigest(actual), encodeTDigest(expected));
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(encodeTDigest(others[i]), before[i]) << "other " << i << " changed";
  }
}

// ---- The bank ----

TEST(BankValuesTest, MergeQuantilesAndCopies) {
  // Returns a new bank on each call, with digests of 3, 43, 83, 123 and 163 values. Calling it
  // again gives the unmerged state that the expected results start from.
  const auto filled = [](unsigned seed) {
    std::vector<TDigest> digests;
    for (unsigned i = 0; i < 5; ++i) {
      digests.emplace_back(50, 16);
      feed(digests.back(), draws(40 * i + 3, seed + i));
    }
    return NTDigest(std::move(digests), 50, 16);
  };
  NTDigest bank = filled(1);
  const NTDigest other = filled(100);
  const Bytes otherBefore = encodeBank(other);
  bank.Merge(other);
  // Merging a bank into itself doubles the weight of each digest, as the single digests'
  // self-merge does below.
  bank.Merge(bank);
  EXPECT_EQ(encodeBank(other), otherBefore) << "the other bank changed";
  for (std::size_t i = 0; i < 5; ++i) {
    // The bank is a temporary that ends with this statement, so copy() is needed to keep a digest
    // beyond it.
    TDigest expected = filled(1).digest(i).copy();
    expected.Merge(filled(100).digest(i));
    expected.Merge(expected);
    EXPECT_EQ(encodeTDigest(bank.digest(i)), encodeTDigest(expected)) << i;
  }

  const std::vector<double> qs = {0.1, 0.5, 2, 0.9};
  // One row per digest, one column per q: the answer of digest i for qs[k] is at i * 4 + k, so
  // digest 2 at q = 0.5 is out[9].
  std::vector<double> out(5 * qs.size());
  bank.Quantiles(qs.data(), qs.size(), out.data());
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t k = 0; k < qs.size(); ++k) {
      EXPECT_TRUE(sameBits(out[i * qs.size() + k], bank.Quantile(i, qs[k])));
    }
  }

  // Banks merge digest by digest, so four digests cannot be merged into five; index 5 is likewise
  // the first past the end.
  NTDigest smaller(4, 50, 16);
  EXPECT_THROW(bank.Merge(smaller), std::invalid_argument);
  EXPECT_THROW(bank.digest(5), std::out_of_range);
  const double nan[] = {kNaN};
  EXPECT_THROW(bank.Quantiles(nan, 1, out.data()), std::invalid_argument);
}

}  // namespace
