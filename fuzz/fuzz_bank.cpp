// libFuzzer target over the digest bank: batches of drawn records must be taken whole or refused
// whole, and every digest must equal a lone digest fed the same values; plus the static
// partition of the batch over any team size.
#include "bank.h"
#include "fuzz_support.h"
#include "team.h"

namespace {

using namespace fuzz;

// Predicts the outcome of each call from simpler parts and compares: single-record intake
// foretells whether the batch is taken, and one lone digest per position foretells the answers.
void fuzzBank(Records& records, FuzzedDataProvider& in) {
  if (in.ConsumeProbability<float>() < 0.05f) {
    // A bank that cannot fit in memory must be refused up front, whatever its other sizes.
    const std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(1u << 31, UINT32_MAX);
    const std::uint32_t compression = in.ConsumeIntegral<std::uint32_t>();
    const std::uint32_t bufferSize = in.ConsumeIntegral<std::uint32_t>();
    expect(!attempt([&] { vorn::NTDigest bank(n, compression, bufferSize); }),
           "an impossible bank was built");
    return;
  }
  // Zero is within all three ranges, and the constructor runs outside attempt, so an exception for
  // such small sizes would escape as a finding.
  const std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, 7);
  const std::uint32_t compression = in.ConsumeIntegralInRange<std::uint32_t>(0, 200);
  const std::uint32_t bufferSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 48);
  vorn::NTDigest bank(n, compression, bufferSize);

  const float badness = in.ConsumeProbability<float>();
  std::vector<Address> arrays, schemas;
  std::vector<Addresses> used;
  // The one-in-ten draw can still hit n, so acceptance is later judged by comparing count with n,
  // not by which branch ran.
  const std::size_t count =
      in.ConsumeProbability<float>() < 0.1f ? in.ConsumeIntegralInRange<std::size_t>(0, 8) : n;
  for (std::size_t i = 0; i < count; ++i) {
    // Repeating a record at several positions is allowed: the threads only read it.
    Addresses r;
    // Testing i > 0 first keeps used.size() - 1 from wrapping on an empty vector.
    if (i > 0 && in.ConsumeProbability<float>() < 0.15f) {
      r = used[in.ConsumeIntegralInRange<std::size_t>(0, used.size() - 1)];
    } else {
      // One badness per batch varies the mix: at 0 each fresh record is asked to be valid, at 1
      // about 30% are not. A fixed rate would make wholly good batches rarer.
      const bool valid = in.ConsumeProbability<float>() >= badness * 0.3f;
      r = drawAddresses(in, drawRecord(records, in, valid), valid);
    }
    used.push_back(r);
    arrays.push_back(r.array);
    schemas.push_back(r.schema);
  }
  // Leaves the two lists unequal in length, a reason to refuse even when each record is fine.
  if (in.ConsumeProbability<float>() < 0.05f && !schemas.empty()) schemas.pop_back();

  // An empty batch for an empty bank counts as acceptable and must be taken.
  bool acceptable = count == n && schemas.size() == arrays.size();
  for (const Addresses& r : used) {
    acceptable = acceptable && attempt([&] { vorn::numericBufferFromArrow(r.array, r.schema); });
  }
  const bool accepted = attempt([&] { bank.batch_add_arrow(arrays, schemas); });
  expect(accepted == acceptable, "batch_add_arrow disagrees with intake on the whole batch");
  std::vector<vorn::TDigest> expected;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (accepted) {
      // Acceptance implies count == n, so used[i] exists for each digest.
      std::unique_ptr<vorn::BufferView> view =
          vorn::numericBufferFromArrow(used[i].array, used[i].schema);
      expected.push_back(lone(*view, compression, bufferSize));
    } else {
      expected.emplace_back(compression, bufferSize);  // a refused batch changes no digest
    }
  }

  // One more column into a drawn digest, index possibly out of range.
  const std::uint32_t index = in.ConsumeIntegralInRange<std::uint32_t>(0, n + 1);
  const bool extraValid = in.ConsumeBool();
  const Addresses extra = drawAddresses(in, drawRecord(records, in, extraValid), extraValid);
  const bool added = attempt([&] { bank.add_arrow(index, extra.array, extra.schema); });
  // A refused column leaves expected untouched, so the comparison below also shows that the
  // refusal changed nothing.
  if (added) {
    expect(index < n, "add_arrow took an index beyond the bank");
    std::unique_ptr<vorn::BufferView> view =
        vorn::numericBufferFromArrow(extra.array, extra.schema);
    for (long long i = 0; i < view->length; ++i) expected[index].Add(view->valueDouble(i));
  }
  // Bits are compared because an empty digest answers NaN, which == would call different from
  // itself.
  for (std::uint32_t i = 0; i < n; ++i) {
    for (double q : kQs) {
      expect(sameBits(bank.Quantile(i, q), expected[i].Quantile(q)),
             "bank digest " + std::to_string(i) + " differs from a lone digest");
    }
  }
  expect(!attempt([&] { bank.Quantile(n + in.ConsumeIntegralInRange<std::uint32_t>(0, 3), 0.5); }),
         "quantile took an index beyond the bank");
}

// Walks the blocks in thread order, with next holding the end of the previous one; no thread is
// started.
void fuzzPartition(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 20);
  const std::size_t threads = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::size_t next = 0;
  for (std::size_t t = 0; t < threads; ++t) {
    const vorn::Block block = vorn::staticBlock(n, threads, t);
    const std::size_t size = block.end - block.begin;
    expect(block.begin == next && block.end >= block.begin, "blocks are not contiguous");
    // The first n % threads blocks take one extra iteration: n = 10 over 4 threads gives sizes 3,
    // 3, 2, 2. With more threads than iterations, the later blocks are empty.
    expect(size == n / threads + (t < n % threads ? 1 : 0), "block of the wrong size");
    next = block.end;
  }
  expect(next == n, "blocks do not cover every iteration");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  captureStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Records records;
  // Records outlives the steps of one input. The loop stops once the bytes run out, since further
  // draws would only yield fixed defaults.
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      fuzzPartition(in);
    } else {
      fuzzBank(records, in);
    }
  }
  return 0;
}
