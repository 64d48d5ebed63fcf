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
  return static_cast<unsigned int>(bank.checkedIndex(index));
}

constexpr const char* kUpdateDoc = R"(Adds every value of one column to digest `index`.

index: the digest, from 0 to the bank size - 1 (IndexError otherwise).
values: a column as TDigest.update takes it (NumPy, any Arrow producer, a sequence).
weights: None (every value weighs 1), or a column of as many weights as `values`, as
    TDigest.update takes them.

Returns None. Digest `index` ends as TDigest.update(values, weights) would leave it; its count
grows by the values kept, or by their weights. Raises IndexError for an index outside the bank,
and TypeError and ValueError as TDigest.update raises them (a refused column or weight), leaving
every digest unchanged. Runs without the interpreter lock and prints nothing.

Example, the latency buckets of two endpoints with their request counts:
    >>> bank = vorn.NTDigest(2, 100, 500)
    >>> bank.update(0, [5, 10, 20], [1200, 3400, 2100])
    >>> bank.update(1, [40, 80], [10, 30])
    >>> bank.digest(0).count, bank.digest(1).count
    (6700, 40))";

constexpr const char* kUpdateManyDoc = R"(Adds column i to digest i, for every digest of the bank.

columns: one table-like object (a pyarrow Table, RecordBatch or RecordBatchReader, a polars or
    pandas DataFrame, a DuckDB relation: anything whose __arrow_c_stream__ gives a struct of
    columns; a pandas DataFrame gives its columns alone, never its index, however it is
    indexed), or a sequence of columns as TDigest.update takes them; as many columns as the
    bank has digests (ValueError otherwise).
weights: None (every value weighs 1), or the weight columns in the same form: one per column of
    `columns`, each as long as its column, weighting it as TDigest.update does.

Returns None. The columns are fed in parallel on the OpenMP team; every digest ends as
TDigest.update of its column (and weights) would leave it, whatever the number of threads.
Raises TypeError naming a column that is not numeric and its type, and ValueError for another
number of columns or of weight columns, weights of another length, a refused weight (naming its
row) or a count past 2**53. Every column and every weight is checked before any digest changes,
so a refused call leaves the bank as it was. Runs without the interpreter lock and prints
nothing.

Example, two latency columns of a table, weighted by one count column:
    >>> import pyarrow as pa
    >>> table = pa.table({"api": [12.0, 30.0, 7.5], "db": [2.0, 4.5, 3.0]})
    >>> counts = pa.array([100, 5, 40])
    >>> bank = vorn.NTDigest(2, 100, 500)
    >>> bank.update_many(table, weights=[counts, counts])
    >>> [bank.digest(i).count for i in range(len(bank))]
    [145, 145])";

py::bytes bankToBytes(const PyNTDigest* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeBank(*self));
}

std::unique_ptr<PyNTDigest> bankFromBytes(const py::bytes& state) {
  return std::make_unique<PyNTDigest>(decodeBytes(state, "state", decodeBank));
}

}  // namespace

void init_bank(py::module_& m) {
  py::class_<PyNTDigest> cls(m, "NTDigest");
  cls
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        // Building millions of digests takes seconds: Ctrl-C ends it, and no bank is made.
        Interrupt interrupt = signalInterrupt();
        return std::make_unique<PyNTDigest>(static_cast<unsigned int>(num_digests), compression,
                                            buffer_size, &interrupt);
      }))
      .def("add_arrow",
           [](PyNTDigest* self, long long digest_index, Address arrowArrayPtr,
              Address arrowSchemaPtr) {
             const auto lock = lockObject(self);
             self->add_arrow(digestIndex(*self, digest_index), arrowArrayPtr, arrowSchemaPtr);
           })
      .def("batch_add_arrow",
           [](PyNTDigest* self, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             const auto lock = lockObject(self);
             Interrupt interrupt = signalInterrupt();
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
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            self->AddColumn(digest, columns.source(0), &interrupt);
          },
          py::arg("index"), py::arg("values"), py::arg("weights") = py::none(), kUpdateDoc)
      .def(
          "update_many",
          [](PyNTDigest* self, const py::object& columns, const py::object& weights) {
            const WeightedColumns converted = WeightedColumns::many(columns, weights);
            std::vector<RowSource> sources;
            sources.reserve(converted.size());
            for (std::size_t i = 0; i < converted.size(); ++i) {
              sources.push_back(converted.source(i));
            }
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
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
            const auto lock = lockObject(self);
            return std::make_unique<Guarded<TDigest>>(
                self->digest(digestIndex(*self, index)).copy());
          },
          py::arg("index"),
          "A copy of digest `index` as a TDigest: it answers as that digest does, and later\n"
          "changes to either leave the other as it was. Does not fold.")
      .def(
          "merge",
          [](PyNTDigest* self, const py::object& otherBank) {
            if (!py::isinstance<PyNTDigest>(otherBank)) {
              throw py::type_error("other: expected an NTDigest, got " +
                                   std::string(Py_TYPE(otherBank.ptr())->tp_name));
            }
            const auto* other = otherBank.cast<const PyNTDigest*>();
            const auto locks = lockObjects<NTDigest>({self, other});
            py::gil_scoped_release release;
            self->Merge(*other);
          },
          py::arg("other"),
          "Merges digest i of `other` into digest i, for every i, with TDigest.merge's native\n"
          "merge. The banks must be of the same size (ValueError otherwise); `other` keeps its\n"
          "answers and may be this bank.")
      .def(
          "quantiles",
          [](const PyNTDigest* self, const py::object& qs) {
            const py::array_t<double> q = doubleArray(qs, "qs");
            const auto lock = lockObject(self);
            std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(self->size())};
            shape.insert(shape.end(), q.shape(), q.shape() + q.ndim());
            py::array_t<double> result(shape);
            py::gil_scoped_release release;
            self->Quantiles(q.data(), static_cast<std::size_t>(q.size()), result.mutable_data());
            return result;
          },
          py::arg("qs"),
          "TDigest.quantiles(qs) of every digest, on the OpenMP team: a float64 array of shape\n"
          "(len(bank),) + shape of qs, row i for digest i. A NaN q raises ValueError before any\n"
          "digest folds.");
  definePickle(cls, &bankToBytes, &bankFromBytes);
}

}  // namespace vorn::python
