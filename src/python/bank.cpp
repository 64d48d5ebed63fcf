// Bindings of NTDigest.
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "bank.h"
#include "bank_format.h"
#include "bindings.h"
#include "columns.h"
#include "guard.h"

namespace py = pybind11;

namespace vorn::python {

using PyNTDigest = Guarded<NTDigest>;

namespace {

// A digest index as Python gives it: a negative or too large index is the bank's IndexError, like
// any other index outside the bank, rather than the converter's TypeError. The signature text
// still reads "int".
unsigned int digestIndex(const PyNTDigest& bank, long long index) {
  // The check sees the signed 64-bit value, before it is narrowed: a cast alone would turn
  // 4294967296 into 0, a valid digest.
  return static_cast<unsigned int>(bank.checkedIndex(index));
}

// The count in the last example is the sum of the weights, 1200 + 3400 + 2100 = 6700, not the
// number of values.
constexpr const char* kUpdateDoc = R"(Adds every value of one column to digest `index`.

Parameters
----------
index : int
    The digest, from 0 to the bank size - 1.
values : array_like
    A column as TDigest.update takes it.
weights : array_like, optional
    None (every value weighs 1), or a column of as many weights as `values`, as TDigest.update
    takes them.

Raises
------
IndexError
    An index outside the bank.
TypeError, ValueError
    A column or weight TDigest.update refuses; every digest is then unchanged.

Notes
-----
Digest `index` ends as TDigest.update(values, weights) would leave it; its count grows by the
values kept, or by their weights. Runs without the interpreter lock and prints nothing.

Examples
--------
>>> import vorn
>>> bank = vorn.NTDigest(2, 100, 500)
>>> bank.update(1, [1.0, 2.0, 3.0])
>>> bank.quantile(1, 1.0)
3.0

The latency buckets of an endpoint with their request counts:

>>> bank.update(0, [5, 10, 20], [1200, 3400, 2100])
>>> bank.digest(0).count
6700)";

// Both counts in the last example are 100 + 5 + 40 = 145, since the two columns share one weight
// column.
constexpr const char* kUpdateManyDoc = R"(Adds column i to digest i, for every digest of the bank.

Parameters
----------
columns : table or sequence of array_like
    One table-like object (a pyarrow Table, RecordBatch or RecordBatchReader, a polars or
    pandas DataFrame, a DuckDB relation: anything whose `__arrow_c_stream__` gives a struct of
    columns; a pandas DataFrame gives its columns alone, never its index, however it is
    indexed), or a sequence of columns as TDigest.update takes them; as many columns as the bank
    has digests.
weights : sequence of array_like, optional
    None (every value weighs 1), or the weight columns in the same form: one per column of
    `columns`, each as long as its column, weighting it as TDigest.update does.

Raises
------
TypeError
    A column TDigest.update refuses, naming the column and its type.
ValueError
    Not one column (or weight column) per digest, weights of another length, a refused weight
    (naming its row) or a count past 2**53.

Notes
-----
The columns are fed in parallel on the OpenMP team (with fewer columns than threads, a long
column on two of them); every digest ends as TDigest.update of its column (and weights) would
leave it, whatever the number of threads. Every column and every
weight is checked before any digest changes: a refused call leaves the bank as it was. Runs
without the interpreter lock and prints nothing.

Examples
--------
>>> import pyarrow as pa, vorn
>>> bank = vorn.NTDigest(2, 100, 500)
>>> bank.update_many(pa.table({"a": [1.0, 2.0], "b": [10.0, 20.0]}))
>>> bank.quantiles([1.0])
array([[ 2.],
       [20.]])

Two latency columns of a table, weighted by one count column:

>>> table = pa.table({"api": [12.0, 30.0, 7.5], "db": [2.0, 4.5, 3.0]})
>>> counts = pa.array([100, 5, 40])
>>> bank = vorn.NTDigest(2, 100, 500)
>>> bank.update_many(table, weights=[counts, counts])
>>> [bank.digest(i).count for i in range(len(bank))]
[145, 145])";

constexpr const char* kDigestDoc = R"(A copy of digest `index`, as a TDigest.

It answers as that digest does, and later changes to either leave the other as it was. Does not
fold.

Parameters
----------
index : int
    The digest, from 0 to the bank size - 1.

Returns
-------
TDigest
    The copy.

Raises
------
IndexError
    An index outside the bank.

Examples
--------
>>> import vorn
>>> bank = vorn.NTDigest(2, 100, 500)
>>> bank.update(0, [1.0, 2.0])
>>> bank.digest(0).count
2)";

constexpr const char* kMergeDoc = R"(Merges digest i of `other` into digest i, for every i.

Each with TDigest.merge's native merge; `other` keeps its answers and may be this bank.

Parameters
----------
other : NTDigest
    A bank of the same size.

Raises
------
TypeError
    `other` is not an NTDigest.
ValueError
    The banks are not of the same size.

Examples
--------
>>> import vorn
>>> a, b = vorn.NTDigest(2, 100, 500), vorn.NTDigest(2, 100, 500)
>>> b.update(1, [5.0])
>>> a.merge(b)
>>> a.digest(1).count
1)";

constexpr const char* kQuantilesDoc = R"(TDigest.quantiles(qs) of every digest, on the OpenMP team.

Parameters
----------
qs : array_like
    The quantiles wanted, any shape; a q outside [0, 1] gives NaN.

Returns
-------
numpy.ndarray
    float64 of shape (len(bank),) + the shape of qs, row i for digest i.

Raises
------
ValueError
    A NaN q, before any digest folds.

Examples
--------
>>> import vorn
>>> bank = vorn.NTDigest(2, 100, 500)
>>> bank.update_many([[1.0, 3.0], [10.0, 30.0]])
>>> bank.quantiles([0.0, 1.0])
array([[ 1.,  3.],
       [10., 30.]]))";

// The lock is held until the encoded bytes have been copied into the Python object, so the state
// is that of one moment even if other threads update the bank.
py::bytes bankToBytes(const PyNTDigest* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeBank(*self));
}

// Reads back what bankToBytes wrote. decodeBytes holds the view of `state` while decodeBank runs
// and lets it go on return, so the decoded bank must not point into those bytes. A
// std::invalid_argument from the decoder surfaces as ValueError starting with "state: ".
std::unique_ptr<PyNTDigest> bankFromBytes(const py::bytes& state) {
  return std::make_unique<PyNTDigest>(decodeBytes(state, "state", decodeBank));
}

}  // namespace

void init_bank(py::module_& m) {
  // No holder type is named, so pybind11 uses std::unique_ptr. definePickle passes the address of
  // the pointer that bankFromBytes returns as the holder, so the two types must stay the same.
  py::class_<PyNTDigest> cls(m, "NTDigest");
  cls
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        // Building millions of digests takes seconds: Ctrl-C ends it, and no bank is made.
        Interrupt interrupt = signalInterrupt();
        // The interrupt is passed by address; as a local of this lambda it outlives the
        // constructor that consults it.
        return std::make_unique<PyNTDigest>(static_cast<unsigned int>(num_digests), compression,
                                            buffer_size, &interrupt);
      }))
      .def("add_arrow",
           [](PyNTDigest* self, long long digest_index, Address arrowArrayPtr,
              Address arrowSchemaPtr) {
             // The lock must have a name: an unnamed temporary would be released at the end of
             // this statement, before the bank is touched.
             const auto lock = lockObject(self);
             // The index is checked while the arguments are evaluated, so a bad one raises before
             // add_arrow sees either address.
             self->add_arrow(digestIndex(*self, digest_index), arrowArrayPtr, arrowSchemaPtr);
           })
      .def("batch_add_arrow",
           [](PyNTDigest* self, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             // pybind11 has converted both lists to vectors before the body runs, so no Python
             // list is read under the lock.
             const auto lock = lockObject(self);
             Interrupt interrupt = signalInterrupt();
             // The vectors are this lambda's own copies, so they can be moved on. Unlike
             // update_many, this call keeps the interpreter lock throughout.
             self->batch_add_arrow(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs),
                                   &interrupt);
           })
      .def("quantile",
           [](const PyNTDigest* self, long long digest_index, double q) {
             const auto lock = lockObject(self);
             return self->Quantile(digestIndex(*self, digest_index), q);
           })
      .def(
          "update",
          [](PyNTDigest* self, long long index, const py::object& values,
             const py::object& weights) {
            // The size of a bank never changes: the index is checked before anything is read.
            const unsigned int digest = digestIndex(*self, index);
            // Converted before the object is locked: the producer runs Python code.
            const WeightedColumns columns(values, weights);
            // Locals are destroyed in reverse order: the interpreter lock comes back first, then
            // this lock is released, and the columns go last, with the interpreter lock held.
            const auto lock = lockObject(self);
            // From here to the end of the scope nothing may create, read or drop a Python object.
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            // A single column was converted, so its source is number 0.
            self->AddColumn(digest, columns.source(0), &interrupt);
          },
          py::arg("index"), py::arg("values"), py::arg("weights") = py::none(), kUpdateDoc)
      .def(
          "update_many",
          [](PyNTDigest* self, const py::object& columns, const py::object& weights) {
            // Converting can run the producers' Python code, so it comes before the bank's lock,
            // as in update.
            const WeightedColumns converted = WeightedColumns::many(columns, weights);
            // The sources are derived from `converted`, which is declared first and so outlives
            // them.
            std::vector<RowSource> sources;
            sources.reserve(converted.size());
            for (std::size_t i = 0; i < converted.size(); ++i) {
              sources.push_back(converted.source(i));
            }
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            // All columns go in with one call because a refused one must leave the whole bank
            // unchanged; a loop of AddColumn would already have changed the digests before it.
            self->AddColumns(sources, &interrupt);
          },
          py::arg("columns"), py::arg("weights") = py::none(), kUpdateManyDoc)
      .def("__repr__",
           [](const PyNTDigest* self) {
             // Settings that never change after construction: no lock to take.
             return py::str("NTDigest(size={}, compression={}, buffer_size={})")
                 .format(self->size(), self->compression(), self->bufferSize());
           })
      .def("__len__", [](const PyNTDigest* self) { return self->size(); })
      .def(
          "digest",
          [](const PyNTDigest* self, std::int64_t index) {
            // Held while the copy is made, so the copy cannot mix the states before and after
            // another thread's update.
            const auto lock = lockObject(self);
            return std::make_unique<Guarded<TDigest>>(
                self->digest(digestIndex(*self, index)).copy());
          },
          py::arg("index"), kDigestDoc)
      .def(
          "merge",
          [](PyNTDigest* self, const py::object& otherBank) {
            // Taking a plain object and testing it here gives an error that names the argument. It
            // also refuses None, which a pointer parameter would accept as null.
            if (!py::isinstance<PyNTDigest>(otherBank)) {
              throw py::type_error("other: expected an NTDigest, got " +
                                   std::string(Py_TYPE(otherBank.ptr())->tp_name));
            }
            const auto* other = otherBank.cast<const PyNTDigest*>();
            // Both banks are locked through one call, and they may be the same bank. If each
            // thread locked its own bank first, a.merge(b) and b.merge(a) could wait for each
            // other for ever.
            const auto locks = lockObjects<NTDigest>({self, other});
            // The caller's reference in `otherBank` keeps the other bank alive while other threads
            // run Python.
            py::gil_scoped_release release;
            self->Merge(*other);
          },
          py::arg("other"), kMergeDoc)
      .def(
          "quantiles",
          [](const PyNTDigest* self, const py::object& qs) {
            // Converted before the lock, since numpy may run Python code for an arbitrary object.
            // The result is aligned and C-contiguous, so the kernel can read it as one flat run of
            // q.size() doubles.
            const py::array_t<double> q = doubleArray(qs, "qs");
            // Needed although the bank is const here: answering quantiles folds the digests.
            const auto lock = lockObject(self);
            // The bank size goes in front of the shape of qs: for 2 digests, qs of shape (3, 4)
            // gives (2, 3, 4), and a scalar gives (2,).
            std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(self->size())};
            shape.insert(shape.end(), q.shape(), q.shape() + q.ndim());
            // Allocated before the interpreter lock is released, because making an array needs it.
            // Being declared earlier than the release, it is also freed with the lock held if the
            // query throws.
            py::array_t<double> result(shape);
            py::gil_scoped_release release;
            // Writes size() * q.size() doubles, one digest's answers after another's: 2 digests
            // and 3 quantiles fill 6.
            self->Quantiles(q.data(), static_cast<std::size_t>(q.size()), result.mutable_data());
            return result;
          },
          py::arg("qs"), kQuantilesDoc);
  // Pickle restores through a __setstate__ that definePickle writes by hand, so the encoder and
  // decoder given here must stay inverses of each other.
  definePickle(cls, &bankToBytes, &bankFromBytes);
}

}  // namespace vorn::python
