// libFuzzer target over Arrow intake and a TDigest fed through it: every record intake takes
// must feed a digest exactly as Add of its values would; every record it refuses changes nothing.
#include "fuzz_support.h"

namespace {

using namespace fuzz;

// Needs a record that intake has taken, because it reads the format and the value buffer without
// checking them.
void checkView(const ArrowRecord& r, const vorn::BufferView& view) {
  expect(view.length == r.array.length, "view length differs from the array's");
  // Pointer equality shows that the view borrows the array's memory, so the array must outlive it.
  expect(view.data == r.array.buffers[1], "view data is not the value buffer");
  expect(view.bitWidth == 8 * elementBytes(r.schema.format[0]), "wrong bitWidth");
  // copyFinite over the view's column must equal valueDouble with non-finite values left out.
  std::vector<double> copied(static_cast<std::size_t>(view.length));
  // The destination has room for the full length, as every value may be finite.
  const long long written = vorn::copyFinite(view.column(), 0, view.length, copied.data());
  // Counts the finite values met so far, which is also the next position in copied: 1, NaN, 3 must
  // give 1, 3 and a count of 2.
  long long at = 0;
  for (long long i = 0; i < view.length; ++i) {
    const double v = view.valueDouble(i);
    if (std::isfinite(v)) {
      // Testing at < written first keeps the comparison within the values copyFinite reported.
      expect(at < written && sameBits(copied[at], v), "copyFinite differs from valueDouble");
      ++at;
    }
  }
  expect(at == written, "copyFinite wrote a different count");
}

void fuzzIntake(Records& records, FuzzedDataProvider& in) {
  // This only steers the draw; what counts as accepted is decided by the intake calls below.
  const bool valid = in.ConsumeProbability<float>() < 0.3f;
  const ArrowRecord& r = drawRecord(records, in, valid);
  const Addresses at = drawAddresses(in, r, valid);
  const std::uint32_t compression = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  const std::uint32_t bufferSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);

  std::unique_ptr<vorn::BufferView> view;
  const bool accepted = attempt([&] { view = vorn::bufferFromArrow(at.array, at.schema); });
  // Intake has three outcomes: refused, taken with a view, or taken without one. The last is
  // allowed for booleans only, and the numeric variant must turn it into a refusal.
  if (accepted && view == nullptr) {
    expect(r.schema.format[0] == 'b', "no view for a column other than boolean");
  }
  std::unique_ptr<vorn::BufferView> numeric;
  const bool numericAccepted =
      attempt([&] { numeric = vorn::numericBufferFromArrow(at.array, at.schema); });
  expect(numericAccepted == (accepted && view != nullptr),
         "numericBufferFromArrow disagrees with bufferFromArrow");
  if (!numericAccepted) {
    // The kernels refuse exactly what intake refuses, and change nothing when they do.
    vorn::TDigest digest(compression, bufferSize);
    expect(!attempt([&] { digest.add_arrow(at.array, at.schema); }),
           "add_arrow took a column that intake refuses");
    expect(digest.is_empty(), "a refused column changed the digest");
    return;
  }
  checkView(r, *numeric);

  // All digests share the same compression and buffer size, so a difference can only come from the
  // way the values were fed.
  vorn::TDigest byView(compression, bufferSize);
  vorn::TDigest byArrow(compression, bufferSize);
  byView.AddColumn(numeric->column());
  expect(attempt([&] { byArrow.add_arrow(at.array, at.schema); }),
         "add_arrow refused what intake took");
  const vorn::TDigest byAdd = lone(*numeric, compression, bufferSize);
  compareDigests(byView, byAdd, "AddColumn vs Add");
  compareDigests(byArrow, byAdd, "add_arrow vs Add");

  // The infinities start crossed, so lo <= hi holds only if at least one finite value was seen.
  double lo = INFINITY, hi = -INFINITY;
  for (long long i = 0; i < numeric->length; ++i) {
    const double v = numeric->valueDouble(i);
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (lo <= hi) {
    // The ends must be exact, not interpolated: 3, NaN, -2 must give -2 and 3.
    expect(byView.Quantile(0) == lo && byView.Quantile(1) == hi, "ends are not min and max");
  } else {
    expect(std::isnan(byView.Quantile(0.5)), "a digest of no finite value answered");
  }
  const double q = drawQ(in);
  // The result of attempt is ignored, so a q that is refused by an exception passes as well as one
  // answered with NaN.
  attempt([&] {
    const double a = byView.Quantile(q);
    // The negated range test is also true for a NaN q, which q < 0 || q > 1 would miss.
    if (!(q >= 0 && q <= 1)) expect(std::isnan(a), "q outside [0, 1] did not give NaN");
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  captureStandardError();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Records records;
  // Each step builds fresh digests, while the drawn records stay alive until the input is
  // finished.
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    fuzzIntake(records, in);
  }
  return 0;
}
