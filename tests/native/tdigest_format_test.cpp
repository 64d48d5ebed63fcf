// A digest's bytes: restored digests answer every later call alike, the layout, equal states
// give equal bytes, and malformed bytes are refused by name, silently.
#include "tdigest_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "digest_helpers.h"

namespace {

using namespace vorn;
using namespace vorn_test;

// Holds the byte encoding of a digest to three promises: a decoded digest goes on exactly like the
// original, the fields stand at fixed offsets, and damaged bytes raise a FormatError with a
// telling text and nothing on stderr. The first part runs one sequence of later calls on the
// original, the decoded digest and a copy, then compares answers and bytes. The last part starts
// each case from validBytes, which must decode, and damages them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TDigest decode(const Bytes& bytes) { return decodeTDigest(bytes.data(), bytes.size()); }

// One later sequence of calls: adds across several folds, a query in between, a merge with a
// third digest, more adds. Returns every answer along the way, then the final encoding.
std::vector<double> continueWith(TDigest& digest, unsigned seed) {
  std::vector<double> answers;
  feed(digest, draws(130, seed));
  answers.push_back(digest.Quantile(0.3));
  feed(digest, draws(45, seed + 1));
  TDigest other(50, 7);
  feed(other, draws(60, seed + 2));
  digest.Merge(other);
  feed(digest, draws(33, seed + 3));
  answers.push_back(digest.Cdf(0.1));
  for (const double q : {0.0, 0.01, 0.5, 0.99, 1.0}) answers.push_back(digest.Quantile(q));
  answers.push_back(digest.Mean());
  return answers;
}

// The copy and the decoded digest must both be taken before continueWith runs on the original,
// because that call changes it. Afterwards all three have gone through the same calls, so their
// final encodings must agree too.
void expectRestoredAnswersAlike(const std::function<void(TDigest&)>& prepare,
                                std::uint32_t compression, std::uint32_t bufferSize) {
  TDigest original(compression, bufferSize);
  prepare(original);
  const Bytes bytes = encodeTDigest(original);
  TDigest restored = decode(bytes);
  EXPECT_EQ(encodeTDigest(restored), bytes) << "re-encoding differs";
  TDigest copied = original.copy();
  const std::vector<double> expected = continueWith(original, 11);
  for (TDigest* digest : {&restored, &copied}) {
    const std::vector<double> answers = continueWith(*digest, 11);
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Bits are compared because == would take 0.0 for -0.0 and would never accept a NaN.
      EXPECT_TRUE(sameBits(answers[i], expected[i])) << "answer " << i;
    }
    EXPECT_EQ(encodeTDigest(*digest), encodeTDigest(original));
  }
}

TEST(EncodingTest, RestoredDigestAnswersEveryLaterCallAlike) {
  expectRestoredAnswersAlike([](TDigest&) {}, 100, 20);
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(5, 1)); }, 100, 20);   // pending only
  // A full buffer is folded only when the next value arrives, so 20 values in a buffer of 20 are
  // still pending. The 997 values below make 49 full buffers and leave 17 over.
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(20, 1)); }, 100, 20);  // full buffer
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(997, 1)); }, 30, 20);  // both
  expectRestoredAnswersAlike([](TDigest& d) { feed(d, draws(3, 1)); }, 100, 0);    // buffer 0
  expectRestoredAnswersAlike(
      [](TDigest& d) {
        feed(d, draws(300, 2));
        TDigest other(100, 20);
        feed(other, draws(70, 3));
        d.Merge(other);
        // Merging the digest with itself doubles it, and the nine values added afterwards leave
        // the encoding with both centroids and pending values.
        d.Merge(d);
        feed(d, draws(9, 4));
      },
      10, 20);
}

TEST(EncodingTest, LayoutOfASmallDigest) {
  TDigest digest(5, 4);                                                  // compression raised to 10
  for (const double v : {3.0, -0.0, 2.0, 1.5, 7.0, 6.0}) digest.Add(v);  // 4 folded, 2 pending
  const Bytes bytes = encodeTDigest(digest);
  ASSERT_EQ(bytes.size(), kDigestHeaderSize + 4 * 16 + 2 * 8);
  std::uint64_t word;
  // Puts the word together from its lowest byte up, so the expected layout is little-endian on any
  // host. Four-byte fields are read through it as well, with the mask dropping the neighbour that
  // fills the upper half.
  const auto u64At = [&](std::size_t at) {
    word = 0;
    for (int i = 0; i < 8; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
    return word;
  };
  const auto f64At = [&](std::size_t at) {
    const std::uint64_t bits = u64At(at);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VTDG");
  EXPECT_EQ(u64At(4) & 0xFFFFFFFF, 1u);
  EXPECT_EQ(u64At(8) & 0xFFFFFFFF, 10u);
  EXPECT_EQ(u64At(12) & 0xFFFFFFFF, 4u);
  // Two counts follow, 4 centroids and 2 pending values, then the minimum, maximum and total
  // weight. Centroids start at 56 with 16 bytes each, mean before weight, so the pending values
  // start at 56 + 4 * 16 = 120.
  EXPECT_EQ(u64At(16), 4u);
  EXPECT_EQ(u64At(24), 2u);
  // Minimum and maximum cover the folded values alone: -0.0 and 3, although 7 is already pending.
  // The sign of the zero needs a comparison of bits, since -0.0 == 0.0.
  EXPECT_TRUE(sameBits(f64At(32), -0.0));
  EXPECT_EQ(f64At(40), 3.0);
  EXPECT_EQ(f64At(48), 4.0);
  EXPECT_TRUE(sameBits(f64At(56), -0.0));
  EXPECT_EQ(f64At(64), 1.0);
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
  a.MergeInput();
  b.MergeInput();
  b.MergeFrom({});  // a pass over singletons changes nothing
  EXPECT_EQ(encodeTDigest(a), encodeTDigest(b));
  // Reset returns to the bytes of a fresh digest.
  a.Reset();
  // The fresh digest is built with the settings of a, because a reset keeps the compression and
  // the buffer size.
  EXPECT_EQ(encodeTDigest(a), encodeTDigest(TDigest(100, 10)));
}

// A valid encoding to break: two centroids (weights 2 and 3) and one pending value.
Bytes validBytes() {
  TDigest digest(10, 5);
  // These five values leave a total weight of 5, a minimum of 1 and a maximum of 5. The centroids
  // set below agree with that: 1.5 is the mean of 1 and 2, 4 the mean of 3, 4 and 5, and the
  // weights 2 + 3 make 5.
  for (const double v : {1.0, 2.0, 3.0, 4.0, 5.0}) digest.Add(v);
  digest.MergeInput();
  TDigestState state = digest.state();
  state.centroids = {{1.5, 2}, {4, 3}};  // a state the merger could have made
  state.pending = {9};
  return encodeTDigest(TDigest::fromState(state));
}

// One way to damage a valid encoding. breakIt changes a fresh copy in place, so the cases do not
// affect each other.
struct Malformed {
  const char* name;
  std::function<void(Bytes&)> breakIt;
  const char* message;  // a part of the FormatError's text
};

TEST(EncodingTest, MalformedBytesAreRefusedByName) {
  // Offsets follow the layout above: means at 56 and 72, weights at 64 and 80, the pending value
  // at 88, 40 bytes after the header in all. The huge counts are chosen to wrap in 64 bits: 2^60
  // centroids of 16 bytes and 2^61 values of 8 bytes both multiply to 0, and 2^60 + 2 centroids to
  // 32, just the size of the two that are there. A check on the plain product would accept that
  // last one.
  const Malformed cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, "truncated: 0 bytes"},
      {"short header", [](Bytes& b) { b.resize(55); }, "truncated: 55 bytes"},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, "wrong magic"},
      {"bank magic", [](Bytes& b) { b[3] = 'B'; }, "wrong magic"},
      {"version", [](Bytes& b) { put(b, 4, 3, 4); }, "format version 3 is not supported"},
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
         // With counts and total at zero the bytes describe an empty digest, and only the minimum
         // 1 and maximum 5 left in the header contradict it.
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
    // Shows that the bytes decode before the damage, so a refusal below comes from breakIt.
    ASSERT_NO_THROW(decode(bytes));
    c.breakIt(bytes);
    // The capture is closed after the try block on both paths, accepted or refused, so that the
    // next case can open its own.
    testing::internal::CaptureStderr();
    try {
      decode(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a refusal wrote to stderr";
  }
}

}  // namespace
