// Bindings of NTDigest.
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "bank.h"
#include "bindings.h"
#include "guard.h"
#include "serialize.h"

namespace py = pybind11;

namespace vorn::python {

using PyNTDigest = Guarded<NTDigest>;

namespace {

py::bytes bankToBytes(const PyNTDigest* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeBank(*self));
}

std::unique_ptr<PyNTDigest> bankFromBytes(const py::bytes& state) {
  return std::make_unique<PyNTDigest>(decodeBytes(state, "state", decodeBank));
}

}  // namespace

void init_bank(py::module_& m) {
  py::class_<PyNTDigest>(m, "NTDigest")
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        return std::make_unique<PyNTDigest>(static_cast<unsigned int>(num_digests), compression,
                                            buffer_size);
      }))
      .def("add_arrow",
           [](PyNTDigest* self, unsigned int digest_index, Address arrowArrayPtr,
              Address arrowSchemaPtr) {
             const auto lock = lockObject(self);
             self->add_arrow(digest_index, arrowArrayPtr, arrowSchemaPtr);
           })
      .def("batch_add_arrow",
           [](PyNTDigest* self, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             const auto lock = lockObject(self);
             self->batch_add_arrow(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs));
           })
      .def("quantile",
           [](const PyNTDigest* self, unsigned int digest_index, double q) {
             const auto lock = lockObject(self);
             return self->Quantile(digest_index, q);
           })
      .def("__len__", [](const PyNTDigest* self) { return self->size(); })
      .def(
          "digest",
          [](const PyNTDigest* self, std::int64_t index) {
            const auto lock = lockObject(self);
            if (index < 0 || static_cast<std::uint64_t>(index) >= self->size()) {
              throw py::index_error("index " + std::to_string(index) +
                                    " is out of range for a bank of " +
                                    std::to_string(self->size()) + " digests");
            }
            return std::make_unique<Guarded<TDigest>>(
                self->digest(static_cast<std::size_t>(index)).copy());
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
          "digest folds.")
      .def(py::pickle(&bankToBytes, &bankFromBytes));
}

}  // namespace vorn::python
