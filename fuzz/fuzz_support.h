// Shared by the libFuzzer targets: drawing Arrow records from fuzz input, running a call that may
// be refused, and comparing digests bit for bit.
//
// Every field of a drawn record is drawn (lengths, offsets, null counts, buffer counts, formats,
// release callbacks, dictionaries, record addresses of 0), but every buffer is a heap block of
// exactly the size that the record's own length claims, so the sanitizers flag any read past it.
// Records that lie about their size are the caller's breach and are not made.
//
// What counts as a finding: a sanitizer report, a crash or hang, any exception other than
// vorn::CheckError (a refusal) or std::out_of_range (a digest index), a refusal whose report on
// standard error is not the two documented lines, a release callback called by the library, or a
// result that disagrees with a plain reference computation.
#pragma once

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

#include "arrow.h"
#include "arrow_record.h"
#include "check.h"
#include "tdigest.h"
#include "types.h"

namespace fuzz {

using vorn::Address;
using vorn_test::ArrowRecord;

// The library's standard error, checked after each refusal.
inline std::ostringstream checkReports;

inline void captureStandardError() { std::cerr.rdbuf(checkReports.rdbuf()); }

[[noreturn]] inline void finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void expect(bool condition, const std::string& what) {
  if (!condition) finding(what);
}

// Addresses that are never valid: a field that the library must not read is set to one, so a
// read of it crashes instead of passing unnoticed.
template <typename T>
T poison(std::uintptr_t salt) {
  return reinterpret_cast<T>(std::uintptr_t{0x10} + 8 * (salt % 16));
}

inline bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline int elementBytes(char format) {
  switch (format) {
    case 'c':
    case 'C': return 1;
    case 's':
    case 'S':
    case 'e': return 2;
    case 'i':
    case 'I':
    case 'f': return 4;
    default: return 8;  // l L g, and any format that intake must refuse
  }
}

using Records = std::vector<std::unique_ptr<ArrowRecord>>;

constexpr char kFormats[] = "bcCsSiIlLefg";

inline std::string drawFormat(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return "";
    case 1:
      // Any byte; control characters, quotes and bytes that are not UTF-8 come often, since
      // a refused format is quoted in the report.
      return std::string(1, in.ConsumeBool()
                                ? in.PickValueInArray<char>({'\n', '\r', '"', '\\', '\x7f', '\x80',
                                                             '\xff', 'B', 'G', 'x'})
                                : static_cast<char>(in.ConsumeIntegral<std::uint8_t>()));
    case 2:
      return in.PickValueInArray<std::string>(
          {"+s", "+l", "u", "z", "tsu:", "w:8", "d:10,2", "n", "tdD", "L\xff"});
    case 3:
      return std::string(1, kFormats[in.ConsumeIntegralInRange<int>(0, 11)]) +
             in.ConsumeRandomLengthString(6);
    default: return std::string(1, kFormats[in.ConsumeIntegralInRange<int>(0, 11)]);
  }
}

// Element values: raw fuzz bytes, or doubles at the edges.
inline std::vector<unsigned char> drawValueBytes(FuzzedDataProvider& in, std::size_t size,
                                                 char format) {
  std::vector<unsigned char> bytes(size);
  if (format == 'g' && in.ConsumeBool()) {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    5e-324,
                                    -5e-324,
                                    2.2250738585072014e-308,
                                    1.0,
                                    -1.0,
                                    1e300,
                                    -1e300,
                                    1.7976931348623157e308,
                                    -1.7976931348623157e308,
                                    INFINITY,
                                    -INFINITY,
                                    NAN};
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      const double v = in.ConsumeBool() ? in.PickValueInArray(kEdges)
                                        : static_cast<double>(in.ConsumeIntegral<std::int8_t>());
      std::memcpy(bytes.data() + at, &v, 8);
    }
    return bytes;
  }
  const std::vector<unsigned char> raw = in.ConsumeBytes<unsigned char>(size);
  for (std::size_t at = 0; at < size; ++at) {
    // Short input: repeat what came, so the tail is not all zeros.
    bytes[at] = at < raw.size() ? raw[at]
                : raw.empty()   ? static_cast<unsigned char>(at * 37)
                                : raw[at % raw.size()];
  }
  return bytes;
}

// A record with every field drawn. `valid` makes it a well-formed primitive column of the given
// format (nullptr: drawn) whose values come from `values` when given.
inline ArrowRecord& drawRecord(Records& records, FuzzedDataProvider& in, bool valid,
                               const char* format = nullptr,
                               const std::vector<std::uint64_t>* values = nullptr) {
  const std::uintptr_t salt = records.size() + 1;
  const std::string drawnFormat =
      format
          ? format
          : (valid ? std::string(1, kFormats[in.ConsumeIntegralInRange(1, 11)]) : drawFormat(in));
  const char first = drawnFormat.empty() ? '\0' : drawnFormat[0];

  // Length: positive and modest for a valid record; anything for the others.
  std::int64_t length;
  if (values) {
    length = static_cast<std::int64_t>(values->size());
  } else if (valid || in.ConsumeProbability<float>() < 0.6f) {
    length = in.ConsumeIntegralInRange<std::int64_t>(1, in.ConsumeBool() ? 16 : 700);
  } else {
    length =
        in.PickValueInArray<std::int64_t>({0, -1, std::numeric_limits<std::int64_t>::min(), 3, 1});
  }

  // The value buffer is exactly as large as the record claims (when the claim is positive).
  const std::size_t misalignment = in.ConsumeIntegralInRange<std::size_t>(0, 7);
  std::size_t valueBytes = 0;
  if (length > 0) {
    valueBytes = first == 'b' ? (static_cast<std::size_t>(length) + 7) / 8
                              : static_cast<std::size_t>(length) * elementBytes(first);
  }
  std::vector<unsigned char> bytes(valueBytes);
  if (values) {
    if (valueBytes > 0) std::memcpy(bytes.data(), values->data(), valueBytes);
  } else {
    bytes = drawValueBytes(in, valueBytes, first);
  }
  records.push_back(
      std::make_unique<ArrowRecord>(drawnFormat, bytes.data(), valueBytes, length, misalignment));
  ArrowRecord& r = *records.back();

  // Buffer pointer array: exactly n_buffers entries for a small count (so reading buffers[1]
  // of a one-buffer array is caught); the validity entry and any third entry are never read.
  r.setBufferCount(valid ? 2 : in.PickValueInArray<std::int64_t>({2, 2, 2, 0, 1, 3, -1, 1 << 20}));
  const int bufferShape = valid ? 0 : in.ConsumeIntegralInRange(0, 6);
  r.buffers()[0] = poison<const void*>(salt);
  if (r.array.n_buffers == 3) r.buffers()[2] = poison<const void*>(salt + 1);
  if (bufferShape == 1) r.array.buffers = nullptr;
  if (bufferShape == 2 && r.array.n_buffers >= 2 && r.array.n_buffers <= 3) {
    r.buffers()[1] = nullptr;
  }

  if (!valid && in.ConsumeProbability<float>() < 0.1f) r.schema.format = nullptr;
  r.schema.name = poison<const char*>(salt);
  r.schema.metadata = poison<const char*>(salt + 1);
  r.schema.flags = in.ConsumeIntegral<std::int64_t>();
  r.schema.n_children = in.ConsumeIntegralInRange<std::int64_t>(-1, 3);
  r.schema.children = poison<ArrowSchema**>(salt + 2);
  r.schema.private_data = poison<void*>(salt + 3);
  r.array.n_children = in.ConsumeIntegralInRange<std::int64_t>(-1, 3);
  r.array.children = poison<ArrowArray**>(salt + 4);
  r.array.private_data = poison<void*>(salt + 5);

  static ArrowSchema dictionarySchema{
      "g", nullptr, nullptr, 0, 0, nullptr, nullptr, vorn_test::countSchemaRelease, nullptr};
  static ArrowArray dictionaryArray{};
  if (!valid) {
    const unsigned faults = in.ConsumeIntegral<std::uint16_t>();
    const char* ownFormat = r.schema.format;
    if (faults & 1) r.array.null_count = in.PickValueInArray<std::int64_t>({-1, 1, 3, length});
    if (faults & 2) r.array.offset = in.PickValueInArray<std::int64_t>({1, -1, 7, length});
    if (faults & 4) {
      r.schema.release = nullptr;
      // A producer's release may free the format string: any read of it is then a finding.
      if (faults & 0x400) {
        char* freed = new char[2]{'L', '\0'};
        delete[] freed;
        r.schema.format = freed;
      }
    }
    if (faults & 8) r.array.release = nullptr;
    if (faults & 16) r.schema.dictionary = &dictionarySchema;
    if (faults & 32)
      r.array.dictionary = &dictionaryArray;  // never read: dictionaries are the schema's
    // Most inputs keep the record live and primitive, so the kernels get past intake too.
    if ((faults & 0x3C0) != 0) {
      r.array.null_count = 0;
      r.array.offset = 0;
      r.schema.release = vorn_test::countSchemaRelease;
      r.schema.format = ownFormat;
      r.array.release = vorn_test::countArrayRelease;
      r.schema.dictionary = nullptr;
    }
  }
  return r;
}

// A record's addresses, one of them possibly 0 when the record may be malformed.
struct Addresses {
  Address array;
  Address schema;
};

inline Addresses drawAddresses(FuzzedDataProvider& in, const ArrowRecord& r, bool valid) {
  Addresses addresses{r.arrayAddress(), r.schemaAddress()};
  if (!valid) {
    const int zero = in.ConsumeIntegralInRange(0, 40);
    if (zero == 0) addresses.array = 0;
    if (zero == 1) addresses.schema = 0;
  }
  return addresses;
}

// Runs one call that may be refused. A refusal must be a CheckError reported on standard error
// as exactly two lines, or an out_of_range for a digest index; anything else escapes to libFuzzer.
inline bool attempt(const std::function<void()>& call) {
  checkReports.str("");
  vorn_test::releaseCalls = 0;
  bool accepted = false;
  try {
    call();
    expect(checkReports.str().empty(), "a call that succeeded wrote to standard error");
    accepted = true;
  } catch (const vorn::CheckError& refusal) {
    const std::string report = checkReports.str();
    const std::string head = "Assertion failed: ";
    const std::string tail = std::string("\nError message: ") + refusal.what() + "\n";
    expect(report.size() >= head.size() + tail.size() && report.rfind(head, 0) == 0 &&
               report.compare(report.size() - tail.size(), tail.size(), tail) == 0 &&
               std::count(report.begin(), report.end(), '\n') == 2,
           "malformed check report: [" + report + "]");
  } catch (const std::out_of_range&) {
  }
  expect(vorn_test::releaseCalls == 0, "the library released a record it received by address");
  return accepted;
}

inline double drawQ(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return in.PickValueInArray<double>({-0.0, -1e-300, 1.0000000000000002, 2.0, -INFINITY});
    default: return in.ConsumeProbability<double>();
  }
}

constexpr double kQs[] = {0.0, 1e-9, 0.01, 0.25, 0.5, 0.75, 0.99, 1 - 1e-9, 1.0};

inline void compareDigests(const vorn::TDigest& a, const vorn::TDigest& b, const char* what) {
  for (double q : kQs) {
    expect(sameBits(a.Quantile(q), b.Quantile(q)), std::string(what) + ": quantiles differ");
  }
}

// The digest fed value by value: the reference for every ingestion path.
inline vorn::TDigest lone(const vorn::BufferView& view, std::uint32_t compression,
                          std::uint32_t bufferSize) {
  vorn::TDigest digest(compression, bufferSize);
  for (long long i = 0; i < view.length; ++i) digest.Add(view.valueDouble(i));
  return digest;
}

}  // namespace fuzz
