// One column on two threads: bit for bit what one thread leaves, for every buffer size against
// the pipeline's stretches, pending values before and after, weights, either source of threads and
// one thread alone; refusals and interrupts leave the digest as it was under allOrNothing.
#include "fold_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest_helpers.h"
#include "intake_error.h"
#include "tdigest_format.h"

namespace {

using namespace vorn;
using vorn_test::Bytes;
using vorn_test::draws;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// lead and help on `threads` threads from `source` (one thread: lead, then help, on the caller).
void pipelined(TDigest& digest, const RowSource& rows, std::size_t threads, Threads source,
               Interrupt* interrupt = nullptr) {
  FoldPipeline pipeline(digest, rows);
  runOnTeam(2, threads, source, interrupt, [&](std::size_t part, const Poll& poll) {
    if (part == 0) {
      pipeline.lead(poll);
    } else {
      pipeline.help(poll);
    }
  });
}

struct Case {
  std::uint32_t buffer;
  std::size_t pending;  // values added before the column
  std::size_t length;   // of the column
  std::size_t finite;   // its values after this many are NaN
  bool weights;
};

std::vector<Column> column(const std::vector<double>& values) {
  return {
      denseColumn(ElementType::Double, values.data(), static_cast<std::int64_t>(values.size()))};
}

// Weights of 1 in long runs (buffers that fold unweighted) and others between them.
std::vector<double> weightsFor(std::size_t n, unsigned seed) {
  std::vector<double> weights(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i / 700 + seed) % 3 == 0) weights[i] = 0.25 * static_cast<double>((i * 7 + seed) % 13);
  }
  return weights;
}

void expectSameAsOneThread(const Case& c) {
  std::vector<double> values = draws(c.length, 5);
  for (std::size_t i = c.finite; i < values.size(); ++i) values[i] = kNaN;
  const std::vector<double> weights = weightsFor(c.length, 2);
  const std::vector<double> before = draws(c.pending, 6);
  const std::vector<double> beforeWeights = weightsFor(c.pending, 1);
  const std::vector<Column> chunks = column(values);
  const std::vector<Column> weightChunks = column(weights);
  const RowSource rows = c.weights ? RowSource(chunks, weightChunks, "weights") : RowSource(chunks);
  const auto start = [&] {
    TDigest digest(40, c.buffer);
    const std::vector<Column> b = column(before);
    const std::vector<Column> bw = column(beforeWeights);
    digest.AddRows(c.weights ? RowSource(b, bw, "weights") : RowSource(b));
    return digest;
  };
  TDigest alone = start();
  alone.AddRows(rows);
  const Bytes expected = encodeTDigest(alone);
  for (const Threads source : {Threads::Own, Threads::Team}) {
    for (const std::size_t threads : {1u, 2u}) {
      TDigest digest = start();
      pipelined(digest, rows, threads, source);
      EXPECT_EQ(encodeTDigest(digest), expected)
          << "buffer " << c.buffer << ", pending " << c.pending << ", length " << c.length
          << ", finite " << c.finite << (c.weights ? ", weighted" : "") << ", " << threads
          << " threads" << (source == Threads::Team ? " of the team" : "");
    }
  }
}

TEST(FoldPipelineTest, LeavesWhatOneThreadLeaves) {
  // Stretches of 16384 values: buffers that divide them, that do not, and larger ones.
  for (const std::uint32_t buffer : {1u, 64u, 500u, 16384u, 20000u}) {
    const std::size_t b = buffer;
    for (const std::size_t pending : {std::size_t{0}, std::size_t{1}, b}) {
      for (const std::size_t length :
           {std::size_t{0}, b - pending, b - pending + 1, 3 * b, 2 * 16384 - pending,
            2 * 16384 - pending + 1, std::size_t{70001}}) {
        for (const bool weights : {false, true}) {
          expectSameAsOneThread({buffer, pending, length, length, weights});
        }
      }
      // A full buffer followed by values that are all skipped stays pending.
      expectSameAsOneThread({buffer, pending, 40000, 2 * b - pending, false});
      expectSameAsOneThread({buffer, pending, 40000, 16384 - pending, true});
    }
  }
}

TEST(FoldPipelineTest, RefusalsAndInterruptsLeaveTheDigestAsItWas) {
  std::vector<double> values = draws(300000, 7);
  std::vector<double> weights(values.size(), 2.0);
  weights[250001] = -1;
  const std::vector<Column> chunks = column(values);
  const std::vector<Column> weightChunks = column(weights);
  TDigest digest(100, 500);
  vorn_test::feed(digest, draws(777, 8));
  const Bytes before = encodeTDigest(digest);
  for (const std::size_t threads : {1u, 2u}) {
    try {
      allOrNothing(digest, [&] {
        pipelined(digest, {chunks, weightChunks, "weights"}, threads, Threads::Own);
      });
      ADD_FAILURE() << "a negative weight went in";
    } catch (const IntakeError& error) {
      EXPECT_EQ(std::string(error.what()),
                "weights: row 250001 holds -1: a weight must be a finite number >= 0");
    }
    EXPECT_EQ(encodeTDigest(digest), before);
  }
  // The calling thread's interrupt, on its first check.
  struct Abandoned {};
  std::vector<double> many = draws(3000000, 9);
  const std::vector<Column> long_ = column(many);
  Interrupt interrupt([] { throw Abandoned(); });
  EXPECT_THROW(allOrNothing(digest, [&] { pipelined(digest, long_, 2, Threads::Own, &interrupt); }),
               Abandoned);
  EXPECT_EQ(encodeTDigest(digest), before);
}

TEST(FoldPipelineTest, PaysOnlyForLongColumnsOfLargeBuffers) {
  const std::vector<double> values(70000, 1.0);
  const std::vector<Column> chunks = column(values);
  EXPECT_TRUE(FoldPipeline::worthTwoThreads(TDigest(100, 500), chunks));
  EXPECT_FALSE(FoldPipeline::worthTwoThreads(TDigest(100, 8), chunks));
  // A few stretches of buffers this large would take memory one thread never needs.
  EXPECT_TRUE(FoldPipeline::worthTwoThreads(TDigest(100, 65536), chunks));
  EXPECT_FALSE(FoldPipeline::worthTwoThreads(TDigest(100, 65537), chunks));
  const std::vector<Column> few = column(std::vector<double>(values.begin(), values.begin() + 100));
  EXPECT_FALSE(FoldPipeline::worthTwoThreads(TDigest(100, 500), few));
}

}  // namespace
