// Bindings of CEP.Stream: a pattern's search carried across batches, with checkpoints.
#include "stream.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "search_input.h"
#include "stream_format.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

using PyStream = Guarded<MatcherStream>;

// These spellings must stay the ones gapsInOf accepts: the first is also the default of stream()'s
// gaps_in, and the gaps_in property returns them for users to pass back.
constexpr const char* kRowsAndTime = "rows_and_time";
constexpr const char* kTime = "time";

const char* nameOf(GapsIn gapsIn) { return gapsIn == GapsIn::Time ? kTime : kRowsAndTime; }

// Serves both from_bytes and unpickling; argument is the name that errors give to the bytes,
// "data" or "state".
std::unique_ptr<PyStream> streamFromBytes(py::handle data, const std::string& argument) {
  // Bytes of another kind are refused by the class's Python name.
  return std::make_unique<PyStream>(
      decodeBytes(data, argument, [](const std::uint8_t* bytes, std::size_t size) {
        return decodeStream(bytes, size, "CEP.Stream");
      }));
}

// Holds the stream's lock while encoding, so a feed() in another thread cannot leave a
// half-updated state in the checkpoint.
py::bytes streamToBytes(const PyStream* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeStream(*self));
}

// The (conditions, matches) result, which takes over the rows the stream found: no copy.
py::array_t<std::uint64_t> resultOf(StreamMatches&& found) {
  // found.rows is moved into the array, so found must not be read for its rows afterwards.
  return arrayOwning(std::move(found.rows), found.conditions, found.count);
}

// The pattern's gaps: integers, or time spans as numpy.timedelta64 (a stream keeps no other
// form of them).
py::list gapsOf(const CEP& pattern) {
  // Makes Python objects, so the caller must hold the interpreter lock, as must unitOf and reprOf.
  py::list gaps;
  for (std::size_t k = 0; k < pattern.maxGaps().size(); ++k) {
    const std::uint64_t count = pattern.maxGaps()[k];
    if (pattern.timeSpans()) {
      // Each gap carries its own unit: spanUnits() runs parallel to maxGaps(), and a pattern may
      // mix seconds with milliseconds.
      gaps.append(numpySpan({count, pattern.spanUnits()[k]}));
    } else {
      gaps.append(count);
    }
  }
  return gaps;
}

py::object unitOf(const MatcherStream& stream) {
  // Covers both a time-span stream that has not had its first batch and a pattern of integer gaps.
  if (stream.unit() == TimeUnit::None) return py::none();
  return py::str(std::string(unitName(stream.unit())));
}

// CEP.within's streams name their pattern, whose sums saturate, and a time-span stream its unit.
std::string reprOf(const MatcherStream& stream) {
  // For CEP([20, 30]) the loop builds "20, 30" and the text starts CEP.Stream(gaps=[20, 30]; a
  // pattern of CEP.within starts CEP.Stream(pattern=CEP.within([20, 30]) instead.
  const CEP& pattern = stream.pattern();
  std::string gaps;
  for (const py::handle gap : gapsOf(pattern)) {
    // The separator goes before each gap but the first, which still finds the string empty.
    gaps += (gaps.empty() ? "" : ", ") + std::string(py::repr(gap));
  }
  // Saturating sums are what tells a CEP.within pattern from one given plain gaps, whose numbers
  // alone may look the same.
  const bool within = pattern.sums() == GapSums::Saturating;
  return "CEP.Stream(" + (within ? "pattern=CEP.within([" + gaps + "])" : "gaps=[" + gaps + "]") +
         (pattern.timeSpans() ? ", timestamp_unit=" + std::string(py::repr(unitOf(stream))) : "") +
         ", gaps_in='" + nameOf(stream.gapsIn()) +
         "', keyed=" + (stream.keyed() ? "True" : "False") +
         ", rows_fed=" + std::to_string(stream.rowsFed()) +
         ", rows_retained=" + std::to_string(stream.rowsRetained()) + ")";
}

// The value `read(stream)` of a stream, under its lock.
template <typename Read>
auto readLocked(Read read) {
  // read is captured by value because the getter outlives this call. The getter's auto return type
  // drops references, so the result is a copy made before the lock is let go.
  return [read](const PyStream* self) {
    const auto lock = lockObject(self);
    return read(*self);
  };
}

// The promise that all feeds together equal one CEP.match is the contract of the whole class; the
// properties and checkpoints below only report or preserve the state behind it.
constexpr const char* kStreamDoc = R"(The state of a pattern's search over a stream of batches,
made by CEP.stream(). Each feed() takes the next batch and returns the matches it completes; all
feeds together return exactly the matches of CEP.match over the concatenated batches, each once.
It keeps only the rows that can still be part of a match, and pickles (or to_bytes()) into a
checkpoint to resume from.)";

// In the example three rows were fed first, so local rows 0 and 1 of the second batch become 3 and
// 4. Row 4 completes three matches, (0, 2, 4), (0, 3, 4) and (3, 3, 4), which are the columns of
// the result; the match (0, 2, 2) is not repeated, since the first feed returned it.
constexpr const char* kFeedDoc = R"(Takes the next batch of the stream and returns the matches it
completes.

A match is returned by the feed that completes it: the one in which its last row arrives, or,
with gaps in rows and time, the one whose new rows widen an older start's window enough to let
it in. Runs without the interpreter lock and prints nothing.

Parameters
----------
timestamps, conditions : array_like
    As CEP.match takes them, with row positions local to this batch (or masks of the batch's
    length; an empty list holds nowhere): timestamps never decreasing and none before the
    latest one already fed; each condition's row positions strictly ascending.
keys : array_like, optional
    A keyed stream's keys of this batch's rows, as CEP.match takes them (None for an unkeyed
    stream).

Returns
-------
numpy.ndarray
    uint64 of shape (conditions, matches), in the order CEP.match gives them, with rows numbered
    across the whole stream (the rows of all batches fed so far, in order).

Raises
------
ValueError
    A refused batch, naming the argument; the stream is left unchanged.

Examples
--------
>>> import vorn
>>> stream = vorn.CEP([20, 30]).stream()
>>> stream.feed([0, 1, 2], [[0], [2], [2]]).tolist()
[[0], [2], [2]]
>>> stream.feed([3, 4], [[0], [0], [1]]).tolist()  # rows 3 and 4 of the stream
[[0, 0, 3], [2, 3, 3], [4, 4, 4]])";

constexpr const char* kStreamMethodDoc = R"(A new stream of this pattern.

Parameters
----------
keys : bool
    True: every feed() takes keys=, one key per row as CEP.match takes them, and a match's rows
    share one key.
gaps_in : {"rows_and_time", "time"}
    What the gaps bound, as in CEP.match.

Returns
-------
CEP.Stream
    A stream whose feed() takes batch after batch and returns the matches each completes.

Examples
--------
>>> import vorn
>>> vorn.CEP([20, 30]).stream(gaps_in="time")
CEP.Stream(gaps=[20, 30], gaps_in='time', keyed=False, rows_fed=0, rows_retained=0))";

// Equal states giving equal bytes lets callers compare two streams by their checkpoints, so the
// encoding must not depend on how a state was reached.
constexpr const char* kToBytesDoc = R"(The stream's whole state as bytes.

The pattern, the counters and the retained rows, in a versioned little-endian format; equal
states give equal bytes.

Returns
-------
bytes
    What CEP.Stream.from_bytes turns back into a stream whose feeds return exactly what this
    one's would.

Examples
--------
>>> import vorn
>>> stream = vorn.CEP([5]).stream()
>>> _ = stream.feed([0, 1], [[0], [1]])
>>> vorn.CEP.Stream.from_bytes(stream.to_bytes()).rows_fed
2)";

constexpr const char* kFromBytesDoc = R"(The stream encoded by CEP.Stream.to_bytes.

Parameters
----------
data : bytes-like
    Bytes, a bytearray, a memoryview or anything else with the buffer protocol.

Returns
-------
CEP.Stream
    A stream whose feeds return exactly what the encoded one's would.

Raises
------
ValueError
    Malformed bytes, naming what is wrong.

Examples
--------
>>> import vorn
>>> vorn.CEP.Stream.from_bytes(vorn.CEP([5]).stream().to_bytes()).gaps
[5])";

}  // namespace

// Nests Stream in the CEP class, which must already be registered. No constructor is bound, so
// Python gets a stream only from CEP.stream(), from_bytes() or unpickling.
void init_stream(py::class_<Guarded<PatternObject>>& cep) {
  py::class_<PyStream>(cep, "Stream", kStreamDoc)
      .def(
          "feed",
          [](PyStream* self, const py::object& timestamps, const py::object& conditions,
             const py::object& keys) {
            // Read before the stream is locked: producers run Python code, which may use it too.
            // (A pattern never changes; whether keys are wanted is checked under the lock.)
            SearchInput input(self->pattern(), timestamps, conditions, keys);
            // A null table tells feed() that no keys came, which it can compare with the stream's
            // own setting. The table belongs to input, so the pointer is good for this call only.
            const KeyTable* keyTable = keys.is_none() ? nullptr : &input.keyTable();
            // Held until the result is built, so feeds from several threads run one after another.
            // input was declared earlier and is therefore destroyed later, with the interpreter
            // lock held as its class requires.
            const auto lock = lockObject(self);
            StreamMatches found;
            {
              // The inner block ends before resultOf, which makes a NumPy array and needs the
              // interpreter lock back.
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              // This is the search overload without options: it runs prepare() and reports a
              // failed allocation with the sizes of the columns, while the interrupt goes straight
              // to feed().
              found = input.search(
                  [&](const Batch& batch) { return self->feed(batch, keyTable, &interrupt); });
            }
            return resultOf(std::move(found));
          },
          py::arg("timestamps"), py::arg("conditions"), py::arg("keys") = py::none(), kFeedDoc)
      .def_property_readonly("rows_fed",
                             readLocked([](const MatcherStream& s) { return s.rowsFed(); }),
                             "The rows of all batches fed so far.")
      .def_property_readonly("rows_retained",
                             readLocked([](const MatcherStream& s) { return s.rowsRetained(); }),
                             "The rows kept because they can still be part of a match.")
      .def_property_readonly("latest_timestamp",
                             readLocked([](const MatcherStream& s) { return s.latestTimestamp(); }),
                             "The last timestamp fed, None before the first row.")
      .def_property_readonly("gaps",
                             readLocked([](const MatcherStream& s) { return gapsOf(s.pattern()); }),
                             "The pattern's gaps, integers or time spans (numpy.timedelta64).")
      .def_property_readonly("timestamp_unit", readLocked(unitOf),
                             "The unit of the timestamps (\"ns\", \"us\", ...) of a stream of "
                             "time spans, set by its first batch; None before it, and for gaps "
                             "that are no time spans.")
      .def_property_readonly("gaps_in", readLocked([](const MatcherStream& s) {
                               // Made a std::string here, which pybind11 turns into a Python str
                               // once the getter has returned.
                               return std::string(nameOf(s.gapsIn()));
                             }),
                             "What the gaps bound, \"rows_and_time\" or \"time\".")
      .def_property_readonly("keyed", readLocked([](const MatcherStream& s) { return s.keyed(); }),
                             "Whether a match's rows must share a key.")
      .def("__repr__", readLocked([](const MatcherStream& s) { return reprOf(s); }))
      .def("to_bytes", &streamToBytes, kToBytesDoc)
      .def_static(
          "from_bytes", [](const py::object& data) { return streamFromBytes(data, "data"); },
          py::arg("data"), kFromBytesDoc)
      .def(py::pickle(&streamToBytes,
                      [](const py::bytes& state) { return streamFromBytes(state, "state"); }));

  // Added to the CEP class from here, after Stream is registered, so that the type it returns is
  // known to pybind11.
  cep.def(
      "stream",
      [](const Guarded<PatternObject>& pattern, bool keys, const std::string& gaps_in) {
        // The stream gets a CEP of its own, made from the pattern, so it does not refer to the
        // Python object it came from. A gaps_in of any other text raises ValueError and no stream
        // is made.
        return std::make_unique<PyStream>(CEP(pattern), gapsInOf(gaps_in), keys);
      },
      py::arg("keys") = false, py::arg("gaps_in") = kRowsAndTime, kStreamMethodDoc);
}

}  // namespace vorn::python
