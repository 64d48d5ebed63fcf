// libFuzzer target over Arrow intake and the two kernels that read Arrow columns.
//
// Each input is decoded into a short program of operations on Arrow C data records that the
// target builds itself: every field is drawn (lengths, offsets, null counts, buffer counts,
// formats, release callbacks, dictionaries, record addresses of 0), but every buffer is a heap
// block of exactly the size that the record's own length claims, so the sanitizers flag any
// read past it. Records that lie about their size are the caller's breach and are not made.
//
// What counts as a finding: a sanitizer report, a crash or hang, any exception other than
// vorn::CheckError (a refusal) or std::out_of_range (a digest index), a refusal whose report on
// standard error is not the two documented lines, or a result that disagrees with the plain
// reference computations below.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "cep.h"
#include "check.h"
#include "tdigest.h"
#include "type.h"

namespace {

using vorn::Address;
using Columns = std::vector<std::vector<std::uint64_t>>;

std::ostringstream checkReports;  // standard error of the library, checked after each refusal
std::ostringstream timingLines;   // TDigest::add_arrow's report lines, not looked at

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void expect(bool condition, const std::string& what) {
  if (!condition) finding(what);
}

// Addresses that are never valid: a field that the library must not read is set to one, so a
// read of it crashes instead of passing unnoticed.
template <typename T>
T poison(std::uintptr_t salt) {
  return reinterpret_cast<T>(std::uintptr_t{0x10} + 8 * (salt % 16));
}

void releaseSchema(ArrowSchema*) { finding("a schema's release callback was called"); }
void releaseArray(ArrowArray*) { finding("an array's release callback was called"); }

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int elementBytes(char format) {
  switch (format) {
    case 'c': case 'C': return 1;
    case 's': case 'S': case 'e': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 8;  // l L g, and any format that intake must refuse
  }
}

// One pair of records with everything they point to. Never moved once built (held by pointer),
// since the records point into it and the kernels receive their addresses.
struct Record {
  ArrowSchema schema{};
  ArrowArray array{};
  ArrowSchema dictionarySchema{};
  ArrowArray dictionaryArray{};
  std::string format;
  std::unique_ptr<unsigned char[]> block;   // value buffer storage, exactly as large as claimed
  std::unique_ptr<const void*[]> buffers;   // exactly n_buffers entries when that is sensible
  Address arrayAddress = 0;
  Address schemaAddress = 0;
};

using Records = std::vector<std::unique_ptr<Record>>;

const char kFormats[] = "bcCsSiIlLefg";

std::string drawFormat(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return "";
    case 1:
      // Any byte; control characters, quotes and bytes that are not UTF-8 come often, since
      // a refused format is quoted in the report.
      return std::string(1, in.ConsumeBool()
                                ? in.PickValueInArray<char>({'\n', '\r', '"', '\\', '\x7f',
                                                             '\x80', '\xff', 'B', 'G', 'x'})
                                : static_cast<char>(in.ConsumeIntegral<std::uint8_t>()));
    case 2: return in.PickValueInArray<std::string>({"+s", "+l", "u", "z", "tsu:", "w:8",
                                                     "d:10,2", "n", "tdD", "L\xff"});
    case 3: return std::string(1, kFormats[in.ConsumeIntegralInRange<int>(0, 11)]) +
                   in.ConsumeRandomLengthString(6);
    default: return std::string(1, kFormats[in.ConsumeIntegralInRange<int>(0, 11)]);
  }
}

// Fills `bytes` with element values: raw fuzz bytes, or doubles/integers at the edges.
void fillValues(FuzzedDataProvider& in, unsigned char* bytes, std::size_t size, char format) {
  if (format == 'g' && in.ConsumeBool()) {
    static const double kEdges[] = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.0,
                                    -1.0, 1e300, -1e300, 1.7976931348623157e308,
                                    -1.7976931348623157e308, INFINITY, -INFINITY, NAN};
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      const double v = in.ConsumeBool() ? in.PickValueInArray(kEdges)
                                        : static_cast<double>(in.ConsumeIntegral<std::int8_t>());
      std::memcpy(bytes + at, &v, 8);
    }
    return;
  }
  const std::vector<unsigned char> raw = in.ConsumeBytes<unsigned char>(size);
  if (!raw.empty()) std::memcpy(bytes, raw.data(), raw.size());
  // Short input: repeat what came, so the tail is not all zeros.
  for (std::size_t at = raw.size(); at < size; ++at) {
    bytes[at] = raw.empty() ? static_cast<unsigned char>(at * 37) : raw[at % raw.size()];
  }
}

// A record with every field drawn. `valid` makes it a well-formed primitive column of the given
// format (nullptr: drawn) whose values come from `values` when given.
Record& makeRecord(Records& records, FuzzedDataProvider& in, bool valid,
                   const char* format = nullptr,
                   const std::vector<std::uint64_t>* values = nullptr) {
  auto owned = std::make_unique<Record>();
  Record& r = *owned;
  records.push_back(std::move(owned));
  const std::uintptr_t salt = records.size();

  r.format = format ? format : (valid ? std::string(1, kFormats[in.ConsumeIntegralInRange(1, 11)])
                                      : drawFormat(in));
  const char first = r.format.empty() ? '\0' : r.format[0];

  // Length: positive and modest for a valid record; anything for the others.
  std::int64_t length;
  if (values) {
    length = static_cast<std::int64_t>(values->size());
  } else if (valid || in.ConsumeProbability<float>() < 0.6f) {
    length = in.ConsumeIntegralInRange<std::int64_t>(1, in.ConsumeBool() ? 16 : 700);
  } else {
    length = in.PickValueInArray<std::int64_t>(
        {0, -1, std::numeric_limits<std::int64_t>::min(), 3, 1});
  }

  // The value buffer is exactly as large as the record claims (when the claim is positive).
  const int width = elementBytes(first);
  const std::size_t alignment = in.ConsumeIntegralInRange<std::size_t>(0, 7);
  std::size_t valueBytes = 0;
  if (length > 0) {
    valueBytes = first == 'b' ? (static_cast<std::size_t>(length) + 7) / 8
                              : static_cast<std::size_t>(length) * width;
  }
  r.block.reset(new unsigned char[alignment + valueBytes]);
  unsigned char* data = r.block.get() + alignment;
  if (values) {
    for (std::size_t i = 0; i < values->size(); ++i) std::memcpy(data + 8 * i, &(*values)[i], 8);
  } else {
    fillValues(in, data, valueBytes, first);
  }

  // Buffer pointer array: exactly n_buffers entries for a small count (so reading buffers[1]
  // of a one-buffer array is caught), two otherwise; the validity entry is never to be read.
  const std::int64_t nBuffers =
      valid ? 2 : in.PickValueInArray<std::int64_t>({2, 2, 2, 0, 1, 3, -1, 1 << 20});
  const std::size_t entries =
      nBuffers >= 0 && nBuffers <= 3 ? static_cast<std::size_t>(nBuffers) : 2;
  const int bufferShape = valid ? 0 : in.ConsumeIntegralInRange(0, 6);
  if (bufferShape != 1) {
    r.buffers.reset(new const void*[std::max<std::size_t>(entries, 1)]);
    for (std::size_t i = 0; i < entries; ++i) r.buffers[i] = poison<const void*>(salt + i);
    if (entries >= 2) r.buffers[1] = bufferShape == 2 ? nullptr : data;
  }

  r.schema.format = r.format.c_str();
  if (!valid && in.ConsumeProbability<float>() < 0.1f) r.schema.format = nullptr;
  r.schema.name = poison<const char*>(salt);
  r.schema.metadata = poison<const char*>(salt + 1);
  r.schema.flags = in.ConsumeIntegral<std::int64_t>();
  r.schema.n_children = in.ConsumeIntegralInRange<std::int64_t>(-1, 3);
  r.schema.children = poison<ArrowSchema**>(salt + 2);
  r.schema.release = releaseSchema;
  r.schema.private_data = poison<void*>(salt + 3);

  r.array.length = length;
  r.array.null_count = 0;
  r.array.offset = 0;
  r.array.n_buffers = nBuffers;
  r.array.n_children = in.ConsumeIntegralInRange<std::int64_t>(-1, 3);
  r.array.buffers = r.buffers.get();
  r.array.children = poison<ArrowArray**>(salt + 4);
  r.array.release = releaseArray;
  r.array.private_data = poison<void*>(salt + 5);

  if (!valid) {
    const unsigned faults = in.ConsumeIntegral<std::uint16_t>();
    if (faults & 1) r.array.null_count = in.PickValueInArray<std::int64_t>({-1, 1, 3, length});
    if (faults & 2) r.array.offset = in.PickValueInArray<std::int64_t>({1, -1, 7, length});
    if (faults & 4) r.schema.release = nullptr;
    if (faults & 8) r.array.release = nullptr;
    if (faults & 16) {
      r.dictionarySchema.format = "g";
      r.dictionarySchema.release = releaseSchema;
      r.schema.dictionary = &r.dictionarySchema;
    }
    if (faults & 32) {
      r.dictionaryArray.release = releaseArray;
      r.array.dictionary = &r.dictionaryArray;  // never read: dictionaries are the schema's
    }
    // Most inputs keep the record live and primitive, so the kernels get past intake too.
    if ((faults & 0x3C0) != 0) {
      r.array.null_count = 0;
      r.array.offset = 0;
      r.schema.release = releaseSchema;
      r.array.release = releaseArray;
      r.schema.dictionary = nullptr;
    }
  }
  r.arrayAddress = reinterpret_cast<Address>(&r.array);
  r.schemaAddress = reinterpret_cast<Address>(&r.schema);
  if (!valid) {
    const int zero = in.ConsumeIntegralInRange(0, 40);
    if (zero == 0) r.arrayAddress = 0;
    if (zero == 1) r.schemaAddress = 0;
  }
  return r;
}

// Runs one call that may be refused. A refusal must be a CheckError reported on standard error
// as exactly two lines, or an out_of_range for a digest index; anything else escapes to libFuzzer.
bool attempt(const std::function<void()>& call) {
  checkReports.str("");
  try {
    call();
    expect(checkReports.str().empty(), "a call that succeeded wrote to standard error");
    return true;
  } catch (const vorn::CheckError& refusal) {
    const std::string report = checkReports.str();
    const std::string head = "Assertion failed: ";
    const std::string tail = std::string("\nError message: ") + refusal.what() + "\n";
    expect(report.size() >= head.size() + tail.size() && report.rfind(head, 0) == 0 &&
               report.compare(report.size() - tail.size(), tail.size(), tail) == 0 &&
               std::count(report.begin(), report.end(), '\n') == 2,
           "malformed check report: [" + report + "]");
    return false;
  } catch (const std::out_of_range&) {
    return false;
  }
}

double drawQ(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return in.PickValueInArray<double>({-0.0, -1e-300, 1.0000000000000002, 2.0, -INFINITY});
    default: return in.ConsumeProbability<double>();
  }
}

const double kQs[] = {0.0, 1e-9, 0.01, 0.25, 0.5, 0.75, 0.99, 1 - 1e-9, 1.0};

void compareDigests(const vorn::TDigest& a, const vorn::TDigest& b, const char* what) {
  for (double q : kQs) {
    expect(sameBits(a.Quantile(q), b.Quantile(q)), std::string(what) + ": quantiles differ");
  }
}

// The digest fed value by value: the reference for every ingestion path.
vorn::TDigest lone(const vorn::BufferView& view, std::uint32_t compression,
                   std::uint32_t bufferSize) {
  vorn::TDigest digest(compression, bufferSize);
  for (long long i = 0; i < view.length; ++i) digest.Add(view.valueDouble(i));
  return digest;
}

// ---- intake and TDigest ----

void checkView(const Record& r, const vorn::BufferView& view) {
  expect(view.length == r.array.length, "view length differs from the array's");
  expect(view.data == r.array.buffers[1], "view data is not the value buffer");
  expect(view.bitWidth == 8 * elementBytes(r.format[0]), "wrong bitWidth");
  // copyFinite over the whole column must equal valueDouble with non-finite values left out.
  std::vector<double> copied(static_cast<std::size_t>(view.length));
  const long long written = view.copyFinite(0, view.length, copied.data());
  long long at = 0;
  for (long long i = 0; i < view.length; ++i) {
    const double v = view.valueDouble(i);
    if (std::isfinite(v)) {
      expect(at < written && sameBits(copied[at], v), "copyFinite differs from valueDouble");
      ++at;
    }
  }
  expect(at == written, "copyFinite wrote a different count");
}

void fuzzIntake(Records& records, FuzzedDataProvider& in) {
  Record& r = makeRecord(records, in, in.ConsumeProbability<float>() < 0.3f);
  const std::uint32_t compression = in.ConsumeIntegralInRange<std::uint32_t>(0, 300);
  const std::uint32_t bufferSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 64);

  std::unique_ptr<vorn::BufferView> view;
  const bool accepted =
      attempt([&] { view = vorn::bufferFromArrow(r.arrayAddress, r.schemaAddress); });
  if (accepted && view == nullptr) {
    expect(r.format[0] == 'b', "no view for a column other than boolean");
  }
  std::unique_ptr<vorn::BufferView> numeric;
  const bool numericAccepted =
      attempt([&] { numeric = vorn::numericBufferFromArrow(r.arrayAddress, r.schemaAddress); });
  expect(numericAccepted == (accepted && view != nullptr),
         "numericBufferFromArrow disagrees with bufferFromArrow");
  if (!numericAccepted) {
    // The kernels refuse exactly what intake refuses, and change nothing when they do.
    vorn::TDigest digest(compression, bufferSize);
    expect(!attempt([&] { digest.add_arrow(r.arrayAddress, r.schemaAddress); }),
           "add_arrow took a column that intake refuses");
    expect(digest.is_empty(), "a refused column changed the digest");
    return;
  }
  checkView(r, *numeric);

  vorn::TDigest byView(compression, bufferSize);
  vorn::TDigest byArrow(compression, bufferSize);
  byView.AddView(*numeric);
  expect(attempt([&] { byArrow.add_arrow(r.arrayAddress, r.schemaAddress); }),
         "add_arrow refused what intake took");
  const vorn::TDigest byAdd = lone(*numeric, compression, bufferSize);
  compareDigests(byView, byAdd, "AddView vs Add");
  compareDigests(byArrow, byAdd, "add_arrow vs Add");

  double lo = INFINITY, hi = -INFINITY;
  for (long long i = 0; i < numeric->length; ++i) {
    const double v = numeric->valueDouble(i);
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  if (lo <= hi) {
    expect(byView.Quantile(0) == lo && byView.Quantile(1) == hi, "ends are not min and max");
  } else {
    expect(std::isnan(byView.Quantile(0.5)), "a digest of no finite value answered");
  }
  const double q = drawQ(in);
  attempt([&] {
    const double a = byView.Quantile(q);
    if (!(q >= 0 && q <= 1)) expect(std::isnan(a), "q outside [0, 1] did not give NaN");
  });
}

// ---- NTDigest ----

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
  const std::uint32_t n = in.ConsumeIntegralInRange<std::uint32_t>(0, 7);
  const std::uint32_t compression = in.ConsumeIntegralInRange<std::uint32_t>(0, 200);
  const std::uint32_t bufferSize = in.ConsumeIntegralInRange<std::uint32_t>(0, 48);
  vorn::NTDigest bank(n, compression, bufferSize);

  const float badness = in.ConsumeProbability<float>();
  std::vector<Address> arrays, schemas;
  std::vector<Record*> used;
  const std::size_t count = in.ConsumeProbability<float>() < 0.1f
                                ? in.ConsumeIntegralInRange<std::size_t>(0, 8) : n;
  for (std::size_t i = 0; i < count; ++i) {
    // Repeating a record at several positions is allowed: the threads only read it.
    Record& r = (i > 0 && in.ConsumeProbability<float>() < 0.15f)
                    ? *used[in.ConsumeIntegralInRange<std::size_t>(0, used.size() - 1)]
                    : makeRecord(records, in, in.ConsumeProbability<float>() >= badness * 0.3f);
    used.push_back(&r);
    arrays.push_back(r.arrayAddress);
    schemas.push_back(r.schemaAddress);
  }
  if (in.ConsumeProbability<float>() < 0.05f && !schemas.empty()) schemas.pop_back();

  bool acceptable = count == n && schemas.size() == arrays.size();
  for (const Record* r : used) {
    acceptable = acceptable && attempt([&] {
      vorn::numericBufferFromArrow(r->arrayAddress, r->schemaAddress);
    });
  }
  const bool accepted = attempt([&] { bank.batch_add_arrow(arrays, schemas); });
  expect(accepted == acceptable, "batch_add_arrow disagrees with intake on the whole batch");
  std::vector<vorn::TDigest> expected;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (accepted) {
      std::unique_ptr<vorn::BufferView> view =
          vorn::numericBufferFromArrow(used[i]->arrayAddress, used[i]->schemaAddress);
      expected.push_back(lone(*view, compression, bufferSize));
    } else {
      expected.emplace_back(compression, bufferSize);  // a refused batch changes no digest
    }
  }

  // One more column into a drawn digest, index possibly out of range.
  const std::uint32_t index = in.ConsumeIntegralInRange<std::uint32_t>(0, n + 1);
  Record& extra = makeRecord(records, in, in.ConsumeBool());
  const bool added =
      attempt([&] { bank.add_arrow(index, extra.arrayAddress, extra.schemaAddress); });
  if (added) {
    expect(index < n, "add_arrow took an index beyond the bank");
    std::unique_ptr<vorn::BufferView> view =
        vorn::numericBufferFromArrow(extra.arrayAddress, extra.schemaAddress);
    for (long long i = 0; i < view->length; ++i) expected[index].Add(view->valueDouble(i));
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    for (double q : kQs) {
      expect(sameBits(bank.Quantile(i, q), expected[i].Quantile(q)),
             "bank digest " + std::to_string(i) + " differs from a lone digest");
    }
  }
  expect(!attempt([&] { bank.Quantile(n + in.ConsumeIntegralInRange<std::uint32_t>(0, 3), 0.5); }),
         "quantile took an index beyond the bank");
}

// ---- matcher ----

// The sparse search written out plainly; tuples come from every combination of the window
// lists in order of list positions, filtered by the position test.
Columns referenceSearch(const std::vector<std::uint32_t>& gaps,
                        const std::vector<std::uint64_t>& timestamps, const Columns& lists) {
  const std::size_t n = gaps.size() + 1;
  Columns found(n);
  std::vector<std::size_t> cursors(n, 0);
  for (const std::uint64_t start : lists[0]) {
    Columns windows(n);
    windows[0].push_back(start);
    std::uint64_t lower = timestamps[start];
    std::uint64_t upper = n > 1 ? lower + gaps[0] : lower;
    for (std::size_t k = 1; k < n; ++k) {
      const std::vector<std::uint64_t>& rows = lists[k];
      while (cursors[k] < rows.size() && timestamps[rows[cursors[k]]] < lower) ++cursors[k];
      if (cursors[k] == rows.size()) return found;
      const std::uint64_t first = timestamps[rows[cursors[k]]];
      bool earlierNonEmpty = true;
      for (std::size_t j = 1; j < k; ++j) earlierNonEmpty = earlierNonEmpty && !windows[j].empty();
      if (earlierNonEmpty) {
        for (std::size_t p = cursors[k]; p < rows.size() && timestamps[rows[p]] <= upper; ++p) {
          windows[k].push_back(rows[p]);
        }
      }
      lower = first;
      if (k + 1 < n && !windows[k].empty()) upper = timestamps[windows[k].back()] + gaps[k];
    }
    bool complete = true;
    for (const auto& w : windows) complete = complete && !w.empty();
    if (!complete) continue;
    std::vector<std::size_t> pick(n, 0);  // odometer over windows 1..n-1, last one fastest
    while (true) {
      bool fits = true;
      for (std::size_t k = 0; k + 1 < n; ++k) {
        const std::uint64_t a = windows[k][pick[k]], b = windows[k + 1][pick[k + 1]];
        fits = fits && a <= b && b <= a + gaps[k];
      }
      if (fits) {
        for (std::size_t k = 0; k < n; ++k) found[k].push_back(windows[k][pick[k]]);
      }
      std::size_t k = n;
      while (k-- > 1 && ++pick[k] == windows[k].size()) pick[k] = 0;
      if (k == 0 || k == static_cast<std::size_t>(-1)) break;
    }
  }
  return found;
}

std::vector<std::uint32_t> drawGaps(FuzzedDataProvider& in) {
  std::vector<std::uint32_t> gaps(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& gap : gaps) {
    if (in.ConsumeBool()) {
      gap = in.ConsumeIntegralInRange<std::uint32_t>(0, 20);
    } else {
      const std::uint32_t drawn = in.ConsumeIntegral<std::uint32_t>();
      gap = in.PickValueInArray<std::uint32_t>({0, UINT32_MAX, 1u << 31, drawn});
    }
  }
  return gaps;
}

void fuzzMatcher(Records& records, FuzzedDataProvider& in) {
  const vorn::CEP cep(drawGaps(in));
  const std::size_t rows = in.ConsumeIntegralInRange<std::size_t>(1, 24);
  std::vector<std::uint64_t> timestamps(rows);
  const int stampKind = in.ConsumeIntegralInRange(0, 3);
  for (auto& t : timestamps) {
    const std::uint64_t small = in.ConsumeIntegralInRange<std::uint64_t>(0, 60);
    t = stampKind == 0 ? small
        : stampKind == 1 ? UINT64_MAX - small
        : stampKind == 2 ? (in.ConsumeBool() ? small : UINT64_MAX - small)
                         : in.ConsumeIntegral<std::uint64_t>();
  }
  if (in.ConsumeBool()) std::sort(timestamps.begin(), timestamps.end());

  const float badness = in.ConsumeProbability<float>();
  const std::size_t columns = cep.numConditions + 1 +
                              (in.ConsumeProbability<float>() < 0.1f ? 1 : 0) -
                              (in.ConsumeProbability<float>() < 0.05f ? 1 : 0);
  std::vector<Address> arrays, schemas;
  std::vector<std::uint64_t> stampCopy = timestamps;
  Columns lists;
  bool wellFormed = true;
  bool inRange = true;
  for (std::size_t c = 0; c < columns; ++c) {
    const bool malformed = in.ConsumeProbability<float>() < badness * 0.2f;
    Record* r;
    if (c == 0 && !malformed) {
      r = &makeRecord(records, in, true, in.ConsumeProbability<float>() < 0.05f ? "L+x" : "L",
                      &stampCopy);
    } else if (!malformed) {
      std::vector<std::uint64_t> listed(in.ConsumeIntegralInRange<std::size_t>(1, 12));
      const bool outOfRange = in.ConsumeProbability<float>() < 0.05f;
      for (auto& row : listed) {
        row = in.ConsumeIntegralInRange<std::uint64_t>(0, rows - 1);
        if (outOfRange && in.ConsumeBool()) {
          row = in.PickValueInArray<std::uint64_t>({rows, rows + 5, UINT64_MAX});
        }
      }
      if (in.ConsumeBool()) {
        std::stable_sort(listed.begin(), listed.end(), [&](std::uint64_t a, std::uint64_t b) {
          const std::uint64_t ta = a < rows ? timestamps[a] : UINT64_MAX;
          const std::uint64_t tb = b < rows ? timestamps[b] : UINT64_MAX;
          return ta < tb;
        });
      }
      if (c <= cep.numConditions) {
        for (auto row : listed) inRange = inRange && row < rows;
        lists.push_back(listed);
      }
      r = &makeRecord(records, in, true, "L", &listed);
    } else {
      r = &makeRecord(records, in, false);
      wellFormed = false;
    }
    arrays.push_back(r->arrayAddress);
    schemas.push_back(r->schemaAddress);
  }
  const bool sameSizes = in.ConsumeProbability<float>() >= 0.03f;
  if (!sameSizes) schemas.push_back(schemas.back());

  Columns result;
  const bool accepted = attempt([&] { result = cep.matchArrowBatch(arrays, schemas); });
  // A drawn record may turn out well-formed, so only the exceptions count for such a batch.
  if (!wellFormed) return;
  if (!sameSizes || columns < cep.numConditions + 1 || !inRange) {
    expect(!accepted, "a batch with missing columns or rows beyond the timestamps was accepted");
    return;
  }
  expect(accepted, "a well-formed batch was refused");
  expect(result == referenceSearch(cep.maxGaps, timestamps, lists),
         "matches differ from the reference search");
}

// findTuples on its own, against every combination in order of list positions.
void fuzzTuples(FuzzedDataProvider& in) {
  const vorn::CEP cep(drawGaps(in));
  Columns candidates(in.ConsumeIntegralInRange<std::size_t>(1, cep.numConditions));
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    candidates[k].resize(in.ConsumeIntegralInRange<std::size_t>(k == 0 ? 1 : 0, 7));
    for (auto& v : candidates[k]) {
      v = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 40)
                           : UINT64_MAX - in.ConsumeIntegralInRange<std::uint64_t>(0, 40);
    }
  }
  std::vector<std::vector<std::uint64_t>> expected;
  std::vector<std::uint64_t> tuple{candidates[0][0]};
  std::function<void(std::size_t)> extend = [&](std::size_t k) {
    if (k == candidates.size()) {
      expected.push_back(tuple);
      return;
    }
    for (const std::uint64_t c : candidates[k]) {
      const std::uint64_t last = tuple.back();
      if (last <= c && c <= last + cep.maxGaps[k - 1]) {
        tuple.push_back(c);
        extend(k + 1);
        tuple.pop_back();
      }
    }
  };
  extend(1);
  expect(cep.findTuples(candidates) == expected, "findTuples differs from the reference");
}

void fuzzPartition(FuzzedDataProvider& in) {
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 20);
  const std::size_t threads = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::size_t next = 0;
  for (std::size_t t = 0; t < threads; ++t) {
    const vorn::Block block = vorn::staticBlock(n, threads, t);
    const std::size_t size = block.end - block.begin;
    expect(block.begin == next && block.end >= block.begin, "blocks are not contiguous");
    expect(size == n / threads + (t < n % threads ? 1 : 0), "block of the wrong size");
    next = block.end;
  }
  expect(next == n, "blocks do not cover every iteration");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(checkReports.rdbuf());
  std::cout.rdbuf(timingLines.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Records records;
  for (int step = 0; step < 6 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0: case 1: case 2: fuzzIntake(records, in); break;
      case 3: case 4: fuzzBank(records, in); break;
      case 5: case 6: case 7: fuzzMatcher(records, in); break;
      case 8: fuzzTuples(in); break;
      default: fuzzPartition(in); break;
    }
    timingLines.str("");
  }
  return 0;
}
