// Bindings of TDigest.
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "columns.h"
#include "fold_pipeline.h"
#include "guard.h"
#include "tdigest.h"
#include "tdigest_format.h"

namespace py = pybind11;

namespace vorn::python {

using PyTDigest = Guarded<TDigest>;

namespace {

// add_arrow's two timing lines go through the interpreter's sys.stdout, so they follow its
// redirection (contextlib.redirect_stdout, a closed stdout set to None) and never land in
// whatever file happens to hold descriptor 1. Each line is flushed as it is written; a failing
// write raises as print() would.
void writeLine(const py::object& out, const std::string& line) {
  // Runs Python code and so needs the interpreter lock. If write raises, flush is not reached and
  // the error goes on to the caller.
  out.attr("write")(line);
  out.attr("flush")();
}

// Looks up sys.stdout at each call instead of keeping it, so a redirection set up between two
// calls takes effect.
void reportTiming(const IngestTiming& timing) {
  const py::object out = py::module_::import("sys").attr("stdout");
  // With no stdout there is nowhere to write, and the call ends without an error, as print() does.
  if (out.is_none()) return;
  std::ostringstream seconds;  // the stream's default formatting: six significant digits
  // For instance 0.001234567 seconds come out as 0.00123457.
  seconds << "add_arrow took " << timing.seconds << " s\n";
  writeLine(out, seconds.str());
  writeLine(out, std::to_string(timing.length) + " values\n");
}

// In the latency example the weights add up to 7400, so quantile 0.99 stands at rank 7326. The 50
// ms bucket has its middle at rank 7000 and the 100 ms bucket at 7345, and 50 + 50 * 326 / 345 is
// about 97.2, hence the 97. In the first example NaN and None are skipped, which leaves 1, 3 and 5
// and a count of 3.
constexpr const char* kUpdateDoc = R"(Adds every value of a one-dimensional column, in order.

Parameters
----------
values : array_like
    A NumPy array (int8 to uint64, float16 to float64, any stride), any object with
    `__arrow_c_array__` or `__arrow_c_stream__` (a pyarrow Array or ChunkedArray, a polars or
    pandas Series, a one-column DuckDB result, a nanoarrow array or stream), or a sequence of
    numbers in which None is a null. Nulls, NaN and infinities are skipped; dates, times,
    timestamps and durations count as their integer storage in their own unit.
weights : array_like, optional
    None (every value weighs 1), or a column of as many numbers as `values`, from any producer
    that `values` takes: value i counts weights[i] times (a count, a sampling weight; fractions
    are fine). A row whose value is skipped is skipped with its weight, and so is a weight of 0.

Raises
------
TypeError
    A column that is not one-dimensional or not numeric (bool, dictionary, string, decimal,
    nested), naming its type, or a sequence holding anything but numbers and None (a bool, a
    string), naming the row.
ValueError
    Weights of another length, a negative, NaN, infinite or null weight of a kept value (naming
    the row), or weights that would take the count past 2**53.

Notes
-----
The digest is unchanged after a refused call. Its count grows by the number of values kept, or
by the sum of their weights. Without weights (or with every weight 1) the digest ends exactly as
add() of each value kept, in order, would leave it; a whole weight w answers as w copies of the
value would, within the digest's rank error, at the cost of one value. A long column takes two
threads of the OpenMP team, one sorting the next buffers while the other folds; the digest ends
the same. Runs without the interpreter lock and prints nothing.

Examples
--------
>>> import numpy as np, vorn
>>> digest = vorn.TDigest(100, 500)
>>> digest.update(np.array([1.0, np.nan, 3.0]))
>>> digest.update([5.0, None])
>>> digest.count, digest.max
(3, 5.0)

Request latencies in milliseconds with the number of requests in each bucket:

>>> latency = vorn.TDigest(100, 500)
>>> latency.update([5, 10, 20, 50, 100, 250], [1200, 3400, 2100, 600, 90, 10])
>>> latency.count
7400
>>> round(latency.quantile(0.99))  # interpolated between the buckets
97)";

// min and max are parameters of their own because a centroid can average several values: the first
// mean may lie above the smallest value taken, and a digest restored without them would answer
// within a narrower range.
constexpr const char* kFromCentroidsDoc = R"(A digest of stored centroids, with nothing pending.

Parameters
----------
means, weights : array_like
    The centroids in order of mean, as two sequences of numbers of one length (centroids().T
    gives the two columns of a digest's centroids). Means are finite and never decrease; weights
    are finite and above 0, whole or not, and add up to at most 2**53.
compression, buffer_size : int
    The settings, as the constructor takes them.
min, max : float, optional
    The smallest and largest value the centroids stand for (None: the first and last mean); min
    at most the first mean, max at least the last.

Returns
-------
TDigest
    A new digest whose count is the sum of the weights. More centroids than twice the
    compression, which no digest of that compression holds, are folded once, as a merge folds
    them; fewer are kept as given, so
    ``from_centroids(*d.centroids().T, d.compression, d.buffer_size, min=d.min, max=d.max)``
    answers every query exactly as d does after a fold.

Raises
------
ValueError
    The centroid or the setting that is wrong (a mean out of order or not finite, a weight not
    above 0, lengths that differ, a min or max inside the means, settings whose memory the
    process cannot get), as TDigest.from_bytes refuses such bytes.
TypeError
    Means or weights that are not one-dimensional sequences of numbers.

Examples
--------
>>> import vorn
>>> stored = vorn.TDigest(100, 500)
>>> stored.update(range(1, 1001))
>>> means, weights = stored.centroids().T
>>> restored = vorn.TDigest.from_centroids(means, weights, 100, 500, min=1.0, max=1000.0)
>>> restored.count, bool(restored.quantile(0.5) == stored.quantile(0.5))
(1000, True))";

// The digest of the example holds one pending value and no centroid, so its encoding takes 56 + 8
// = 64 bytes. Because encoding does not fold, taking a checkpoint does not change what later calls
// answer.
constexpr const char* kToBytesDoc = R"(The digest's whole state as bytes.

Compression, buffer size, minimum, maximum, total weight, centroids and pending values, in a
versioned little-endian format (a 56-byte header, 16 bytes per centroid, 8 per pending value).
Does not fold; equal states give equal bytes.

Returns
-------
bytes
    What TDigest.from_bytes turns back into a digest that answers every later call exactly as
    this one would.

Examples
--------
>>> import vorn
>>> digest = vorn.TDigest(100, 500)
>>> digest.add(1.0)
>>> vorn.TDigest.from_bytes(digest.to_bytes()).to_bytes() == digest.to_bytes()
True)";

constexpr const char* kFromBytesDoc = R"(The digest encoded by TDigest.to_bytes.

Parameters
----------
data : bytes-like
    Bytes, a bytearray, a memoryview or anything else with the buffer protocol.

Returns
-------
TDigest
    A digest that answers every later call exactly as the encoded one would.

Raises
------
ValueError
    Malformed bytes (truncated, wrong magic or version, counts that disagree with the length,
    weights or means that break the digest's invariants), naming what is wrong.

Examples
--------
>>> import vorn
>>> vorn.TDigest.from_bytes(vorn.TDigest(50, 100).to_bytes()).compression
50)";

// A digest that is among its own others counts twice: after a.merge(a), a count of 3 becomes 6.
// The binding allows for this by listing self apart from the arguments.
constexpr const char* kMergeDoc = R"(Merges the other digests into this one, in place.

One pass of the native merge: the result is bit for bit that of folding every digest and
merging their centroids. The others are left exactly as they were (their pending values are
folded in copies); this digest may be among them, and then counts twice.

Parameters
----------
*others : TDigest
    The digests to merge in.

Raises
------
TypeError
    An argument that is not a TDigest, naming its position.

Examples
--------
>>> import vorn
>>> a, b = vorn.TDigest(100, 500), vorn.TDigest(100, 500)
>>> a.update([1.0, 2.0])
>>> b.update([3.0])
>>> a.merge(b)
>>> a.count, b.count
(3, 1))";

// One call folds once and then answers every q, whereas the NaN check comes before the fold, so a
// refused call leaves the pending values pending.
constexpr const char* kQuantilesDoc = R"(quantile(q) for every q of `qs`, after a single fold.

Parameters
----------
qs : array_like
    The quantiles wanted, any shape; a q outside [0, 1] gives NaN.

Returns
-------
numpy.ndarray
    float64, of the shape of qs: bit for bit quantile(q) of each q.

Raises
------
ValueError
    A NaN q, naming its position (in qs flattened in C order); nothing is folded.

Examples
--------
>>> import numpy as np, vorn
>>> digest = vorn.TDigest(100, 500)
>>> digest.update(np.arange(101.0))
>>> digest.quantiles([0.0, 0.5, 1.0])
array([  0.,  50., 100.]))";

constexpr const char* kCdfDoc = R"(The estimated fraction of the weight at or below x.

The inverse of quantile's interpolation, so cdf(quantile(q)) >= q. Never decreases in x; 0 below
the minimum, 1 at and above the maximum, NaN for a NaN x or an empty digest. Folds pending values
first.

Parameters
----------
x : float or array_like
    A number, or an array-like of any shape.

Returns
-------
float or numpy.ndarray
    A float for a number; a float64 array of the shape of x for an array-like.

Examples
--------
>>> import numpy as np, vorn
>>> digest = vorn.TDigest(100, 500)
>>> digest.update(np.arange(101.0))
>>> digest.cdf(-1.0), digest.cdf(100.0)
(0.0, 1.0)
>>> digest.cdf([-1.0, 200.0]).tolist()
[0.0, 1.0])";

constexpr const char* kCentroidsDoc = R"(The centroids, after folding pending values.

Returns
-------
numpy.ndarray
    float64 of shape (n, 2): a (mean, weight) row per centroid, in order of mean; its .T unpacks
    into the means and the weights, as TDigest.from_centroids takes them.

Examples
--------
>>> import vorn
>>> digest = vorn.TDigest(100, 500)
>>> digest.update([2.0, 1.0, 2.0])
>>> digest.centroids()
array([[1., 1.],
       [2., 1.],
       [2., 1.]]))";

// The one way from bytes to a digest, for from_bytes as well as unpickling, so both refuse
// malformed input alike and differ only in the argument name they report.
std::unique_ptr<PyTDigest> tdigestFromBytes(py::handle data, const std::string& argument) {
  return std::make_unique<PyTDigest>(decodeBytes(data, argument, decodeTDigest));
}

// A one-dimensional float64 array of `values`; TypeError naming `argument` otherwise.
py::array_t<double> column(const py::object& values, const std::string& argument) {
  // doubleArray takes any shape, as quantiles() and cdf() need, so the shape is checked here. A
  // single number has 0 dimensions and is refused too.
  py::array_t<double> array = doubleArray(values, argument);
  if (array.ndim() != 1) {
    throw py::type_error(argument + ": expected a one-dimensional sequence of numbers, got " +
                         std::to_string(array.ndim()) + " dimensions");
  }
  return array;
}

// Pairs the two columns into centroids and leaves the checks of order, sign and sum to
// digestFromCentroids. Only what it cannot see is checked here: the shapes and the equal lengths.
std::unique_ptr<PyTDigest> tdigestFromCentroids(const py::object& means, const py::object& weights,
                                                unsigned int compression, unsigned int buffer_size,
                                                const py::object& min, const py::object& max) {
  const py::array_t<double> m = column(means, "means");
  const py::array_t<double> w = column(weights, "weights");
  // Must come before the loop below, which reads w at every index of m.
  if (m.size() != w.size()) {
    throw py::value_error("weights: expected " + std::to_string(m.size()) +
                          " weights, one per mean, got " + std::to_string(w.size()));
  }
  std::vector<Centroid> centroids(static_cast<std::size_t>(m.size()));
  // Indexing data() ignores strides, so this relies on doubleArray returning its numbers side by
  // side in memory.
  for (std::size_t i = 0; i < centroids.size(); ++i) centroids[i] = {m.data()[i], w.data()[i]};
  // None stays an empty optional, so the default, the first or last mean, is chosen where the
  // centroids are known.
  const auto bound = [](const py::object& value) {
    return value.is_none() ? std::nullopt : std::optional<double>(value.cast<double>());
  };
  try {
    return std::make_unique<PyTDigest>(digestFromCentroids(std::move(centroids), compression,
                                                           buffer_size, bound(min), bound(max)));
  } catch (const FormatError& error) {
    // Gives the format's own wording as a ValueError, so a wrong centroid reads the same here as
    // in from_bytes.
    throw py::value_error(error.what());
  }
}

// Shared by to_bytes and pickling. The lock keeps the centroids, the pending values and the total
// weight of one encoding in agreement while other threads add.
py::bytes tdigestToBytes(const PyTDigest* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeTDigest(*self));
}

// A digest's count as Python sees it: an int while it is a whole number, as every count of
// unweighted values is, a float otherwise.
py::object countOf(const TDigest& digest) {
  // A count of 3.0 equals its floor and becomes the int 3; 2.5 does not and stays a float. Counts
  // stay within 2**53, up to which a double holds every whole number exactly.
  const double count = digest.count();
  if (std::floor(count) == count) {
    // PyLong_FromDouble returns a new reference, which steal takes over; borrowing it would add a
    // second one that nobody releases.
    return py::reinterpret_steal<py::int_>(PyLong_FromDouble(count));
  }
  return py::float_(count);
}

// The value `read(digest)` of a digest, under its lock.
template <typename Read>
auto readLocked(Read read) {
  // Even a property needs the lock, since another thread may be adding, and mean folds the pending
  // values although it only reads as seen from Python. The result is returned by value, so nothing
  // refers to the digest after the lock is gone.
  return [read](const PyTDigest* self) {
    const auto lock = lockObject(self);
    return read(*self);
  };
}

}  // namespace

// The methods below share one order of work: convert the arguments while the digest is unlocked,
// lock it, let go of the interpreter lock where the work may be long, and take it back before
// making Python objects. Converting under the object's lock could block for good if a producer's
// Python code used the same digest.
void init_tdigest(py::module_& m) {
  // Named, not chained from a temporary, because definePickle needs the class again at the end.
  py::class_<PyTDigest> cls(m, "TDigest");
  // No argument names are given, so compression and buffer_size can be passed by position only.
  cls.def(py::init<unsigned int, unsigned int>())
      .def("add",
           [](PyTDigest* self, double value) {
             // The interpreter lock is kept for the single value, as letting go of it and taking
             // it back would be extra work on every call.
             const auto lock = lockObject(self);
             self->Add(value);
           })
      .def("add_arrow",
           [](PyTDigest* self, Address arrowArrayPtr, Address arrowSchemaPtr) {
             // The two addresses are those of C structs that the caller keeps alive during the
             // call, not Python objects.
             const auto lock = lockObject(self);
             // Holds the interpreter lock throughout, as it always did; Ctrl-C still ends it,
             // leaving the values before that point added.
             Interrupt interrupt = signalInterrupt();
             // The values are added before the timing is written, so a write that raises leaves
             // them in the digest.
             reportTiming(self->add_arrow(arrowArrayPtr, arrowSchemaPtr, &interrupt));
           })
      .def("quantile",
           [](const PyTDigest* self, double q) {
             // The lock is needed although the method is const here: a quantile is answered from
             // folded centroids, so the call may first fold what is pending.
             const auto lock = lockObject(self);
             return self->Quantile(q);
           })
      .def(
          "update",
          [](PyTDigest* self, const py::object& values, const py::object& weights) {
            // Converted before the object is locked: the producer runs Python code, which may
            // use this digest too.
            const WeightedColumns columns(values, weights);
            // The destructors run in reverse order: the interpreter lock is back before the
            // object's lock is let go and before columns drops its references to Python data.
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            // A refused weight or Ctrl-C halfway leaves the digest as it was before the call,
            // unlike add_arrow, which keeps the values already added.
            allOrNothing(*self, [&] { addRows(*self, columns.source(0), &interrupt); });
          },
          py::arg("values"), py::arg("weights") = py::none(), kUpdateDoc)
      .def("__repr__",
           [](const PyTDigest* self) {
             // The !r prints min and max as Python floats, so an empty digest shows count=0,
             // min=nan, max=nan.
             const auto lock = lockObject(self);
             return py::str("TDigest(compression={}, buffer_size={}, count={}, min={!r}, max={!r})")
                 .format(self->compression(), self->bufferSize(), countOf(*self), self->Min(),
                         self->Max());
           })
      .def("to_bytes", &tdigestToBytes, kToBytesDoc)
      .def_static(
          "from_bytes", [](const py::object& data) { return tdigestFromBytes(data, "data"); },
          py::arg("data"), kFromBytesDoc)
      .def_static("from_centroids", &tdigestFromCentroids, py::arg("means"), py::arg("weights"),
                  py::arg("compression"), py::arg("buffer_size"), py::kw_only(),
                  py::arg("min") = py::none(), py::arg("max") = py::none(), kFromCentroidsDoc)
      .def(
          "merge",
          [](PyTDigest* self, const py::args& others) {
            // self goes first so that one call can lock it together with the others; the merge
            // below leaves this first entry out.
            std::vector<const PyTDigest*> digests{self};
            for (std::size_t i = 0; i < others.size(); ++i) {
              // Checked before the cast so that the error can name the position. It also refuses
              // None, which pybind11 would cast to a null pointer.
              if (!py::isinstance<PyTDigest>(others[i])) {
                throw py::type_error("others[" + std::to_string(i) + "]: expected a TDigest, got " +
                                     std::string(Py_TYPE(others[i].ptr())->tp_name));
              }
              // The pointers stay good for the whole call because the argument tuple holds a
              // reference to each digest.
              digests.push_back(others[i].cast<const PyTDigest*>());
            }
            // All digests are locked by one call. Locking them here one after another in argument
            // order could leave two threads waiting for each other, one in a.merge(b) and one in
            // b.merge(a). The list may name a digest more than once, as in a.merge(a).
            const auto locks = lockObjects(digests);
            py::gil_scoped_release release;
            // Starting at begin() + 1 passes the arguments alone, so self counts a second time
            // only if it was given among them. With no arguments the list is empty.
            self->MergeFrom(std::vector<const TDigest*>(digests.begin() + 1, digests.end()));
          },
          kMergeDoc)
      .def(
          "quantiles",
          [](const PyTDigest* self, const py::object& qs) {
            // Done before locking, since turning an array-like into an array may run Python code
            // that uses this digest.
            const py::array_t<double> q = doubleArray(qs, "qs");
            // Allocated while the interpreter lock is held, with the shape of qs: a qs of shape
            // (2, 3) gives 6 answers in the same layout.
            py::array_t<double> result(std::vector<py::ssize_t>(q.shape(), q.shape() + q.ndim()));
            const auto lock = lockObject(self);
            // Declared after q and result, so the interpreter lock is back before q gives up its
            // reference. Returning result moves it or builds it in place, which touches no
            // reference count.
            py::gil_scoped_release release;
            // Both arrays are handed over as flat runs of q.size() numbers, so the place of each
            // answer is the place of its q in C order.
            self->Quantiles(q.data(), static_cast<std::size_t>(q.size()), result.mutable_data());
            return result;
          },
          py::arg("qs"), kQuantilesDoc)
      .def(
          "cdf",
          [](const PyTDigest* self, const py::object& x) {
            // A plain number becomes an array of 0 dimensions and size 1, so numbers and arrays
            // take the same path.
            const py::array_t<double> xs = doubleArray(x, "x");
            py::array_t<double> result(
                std::vector<py::ssize_t>(xs.shape(), xs.shape() + xs.ndim()));
            const auto lock = lockObject(self);
            {
              // Unlike in quantiles, the release ends in a block of its own, because scalarOrArray
              // makes a Python object and needs the interpreter lock.
              py::gil_scoped_release release;
              self->Cdfs(xs.data(), static_cast<std::size_t>(xs.size()), result.mutable_data());
            }
            // Turns the array of 0 dimensions back into a float, so that a number in gives a
            // number out.
            return scalarOrArray(std::move(result));
          },
          py::arg("x"), kCdfDoc)
      .def(
          "centroids",
          [](const PyTDigest* self) {
            // Must last until the copy below is done: centroids refers to the digest's own vector,
            // which a fold in another thread would rewrite.
            const auto lock = lockObject(self);
            // Without this fold, values still in the buffer would be absent from the rows
            // returned.
            self->MergeInput();
            const std::vector<Centroid>& centroids = self->impl().centroids();
            py::array_t<double> result(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(centroids.size()), 2});
            // The copy below treats the vector as rows of two doubles, which padding or a third
            // field would shift. With 8-byte doubles, three centroids are 48 bytes and fill an
            // array of shape (3, 2).
            static_assert(sizeof(Centroid) == 2 * sizeof(double), "a centroid is (mean, weight)");
            // The data() of an empty vector may be null, which memcpy does not allow even for 0
            // bytes. The result then has shape (0, 2).
            if (!centroids.empty()) {
              std::memcpy(result.mutable_data(), centroids.data(),
                          centroids.size() * sizeof(Centroid));
            }
            return result;
          },
          kCentroidsDoc)
      .def_property_readonly("count", readLocked([](const TDigest& d) { return countOf(d); }),
                             "The weight taken so far, pending values included, which is the "
                             "number of values kept or the sum of their weights. An int when it "
                             "is a whole number (always, without fractional weights), a float "
                             "otherwise. Does not fold.")
      .def_property_readonly("min", readLocked([](const TDigest& d) { return d.Min(); }),
                             "The smallest value taken (pending ones included), NaN for an empty "
                             "digest. Does not fold.")
      .def_property_readonly("max", readLocked([](const TDigest& d) { return d.Max(); }),
                             "The largest value taken (pending ones included), NaN for an empty "
                             "digest. Does not fold.")
      .def_property_readonly("mean", readLocked([](const TDigest& d) { return d.Mean(); }),
                             "The weighted mean of the centroids after folding pending values, NaN "
                             "for an empty digest.")
      .def_property_readonly("compression",
                             readLocked([](const TDigest& d) { return d.compression(); }),
                             "The compression in use, the one given or 10 if it was lower.")
      .def_property_readonly(
          "buffer_size", readLocked([](const TDigest& d) { return d.bufferSize(); }),
          "How many values are held before a fold, as given (a buffer of 0 becomes 1 at the\n"
          "first value).");
  // A pickle holds the same bytes as to_bytes(), so pending values travel unfolded and a copy
  // answers as its source would.
  definePickle(cls, &tdigestToBytes,
               [](const py::bytes& state) { return tdigestFromBytes(state, "state"); });
}

}  // namespace vorn::python
