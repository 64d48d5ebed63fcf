// Bindings of TDigest.
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "columns.h"
#include "guard.h"
#include "serialize.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vorn::python {

using PyTDigest = Guarded<TDigest>;

namespace {

std::unique_ptr<PyTDigest> tdigestFromBytes(py::handle data, const std::string& argument) {
  return std::make_unique<PyTDigest>(decodeBytes(data, argument, decodeTDigest));
}

py::bytes tdigestToBytes(const PyTDigest* self) {
  const auto lock = lockObject(self);
  return toBytes(encodeTDigest(*self));
}

// The value `read(digest)` of a digest, under its lock.
template <typename Read>
auto readLocked(Read read) {
  return [read](const PyTDigest* self) {
    const auto lock = lockObject(self);
    return read(*self);
  };
}

}  // namespace

void init_tdigest(py::module_& m) {
  py::class_<PyTDigest>(m, "TDigest")
      .def(py::init<unsigned int, unsigned int>())
      .def("add",
           [](PyTDigest* self, double value) {
             const auto lock = lockObject(self);
             self->Add(value);
           })
      .def("add_arrow",
           [](PyTDigest* self, Address arrowArrayPtr, Address arrowSchemaPtr) {
             const auto lock = lockObject(self);
             const IngestTiming timing = self->add_arrow(arrowArrayPtr, arrowSchemaPtr);
             std::cout << "add_arrow took " << timing.seconds << " s" << std::endl;
             std::cout << timing.length << " values" << std::endl;
           })
      .def("quantile",
           [](const PyTDigest* self, double q) {
             const auto lock = lockObject(self);
             return self->Quantile(q);
           })
      .def(
          "update",
          [](PyTDigest* self, py::handle values) {
            const auto lock = lockObject(self);
            ColumnSet columns;
            columns.addColumn(values, "values", ColumnUse::Values);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            for (const Column& chunk : columns[0].chunks) self->AddColumn(chunk, &interrupt);
          },
          py::arg("values"))
      .def("to_bytes", &tdigestToBytes,
           "The digest's whole state as bytes: compression, buffer size, minimum, maximum, total\n"
           "weight, centroids and pending values, in a versioned little-endian format. Does not\n"
           "fold. TDigest.from_bytes gives back a digest that answers every later call exactly\n"
           "as this one would; equal states give equal bytes.")
      .def_static(
          "from_bytes", [](const py::object& data) { return tdigestFromBytes(data, "data"); },
          py::arg("data"),
          "The digest encoded by TDigest.to_bytes in `data` (bytes-like). Raises ValueError\n"
          "naming what is wrong with malformed bytes.")
      .def(py::pickle(&tdigestToBytes,
                      [](const py::bytes& state) { return tdigestFromBytes(state, "state"); }))
      .def(
          "merge",
          [](PyTDigest* self, const py::args& others) {
            std::vector<const PyTDigest*> digests{self};
            for (std::size_t i = 0; i < others.size(); ++i) {
              if (!py::isinstance<PyTDigest>(others[i])) {
                throw py::type_error("others[" + std::to_string(i) + "]: expected a TDigest, got " +
                                     std::string(Py_TYPE(others[i].ptr())->tp_name));
              }
              digests.push_back(others[i].cast<const PyTDigest*>());
            }
            const auto locks = lockObjects(digests);
            py::gil_scoped_release release;
            self->MergeFrom(std::vector<const TDigest*>(digests.begin() + 1, digests.end()));
          },
          "Merges the other digests into this one, in place, in one pass of the native merge: the\n"
          "result is bit for bit that of folding every digest and merging their centroids. The\n"
          "others are left exactly as they were (their pending values are folded in copies);\n"
          "this digest may be among them, and then counts twice.")
      .def(
          "quantiles",
          [](const PyTDigest* self, const py::object& qs) {
            const py::array_t<double> q = doubleArray(qs, "qs");
            py::array_t<double> result(std::vector<py::ssize_t>(q.shape(), q.shape() + q.ndim()));
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            self->Quantiles(q.data(), static_cast<std::size_t>(q.size()), result.mutable_data());
            return result;
          },
          py::arg("qs"),
          "quantile(q) for every q of the array-like `qs` after a single fold, bit for bit, as a\n"
          "float64 array of the shape of qs. A q outside [0, 1] gives NaN; a NaN q raises\n"
          "ValueError naming its position (in qs flattened in C order), and nothing is folded.")
      .def(
          "cdf",
          [](const PyTDigest* self, const py::object& x) {
            const py::array_t<double> xs = doubleArray(x, "x");
            py::array_t<double> result(
                std::vector<py::ssize_t>(xs.shape(), xs.shape() + xs.ndim()));
            const auto lock = lockObject(self);
            {
              py::gil_scoped_release release;
              self->Cdfs(xs.data(), static_cast<std::size_t>(xs.size()), result.mutable_data());
            }
            return scalarOrArray(std::move(result));
          },
          py::arg("x"),
          "The estimated fraction of the weight at or below x, for a number (a float back) or an\n"
          "array-like (an array of its shape back): the inverse of quantile's interpolation, so\n"
          "cdf(quantile(q)) >= q. Never decreases in x; 0 below the minimum, 1 at and above the\n"
          "maximum, NaN for a NaN x or an empty digest. Folds pending values first.")
      .def(
          "centroids",
          [](const PyTDigest* self) {
            const auto lock = lockObject(self);
            self->MergeInput();
            const std::vector<Centroid>& centroids = self->impl().centroids();
            py::array_t<double> result(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(centroids.size()), 2});
            static_assert(sizeof(Centroid) == 2 * sizeof(double), "a centroid is (mean, weight)");
            if (!centroids.empty()) {
              std::memcpy(result.mutable_data(), centroids.data(),
                          centroids.size() * sizeof(Centroid));
            }
            return result;
          },
          "The centroids after folding pending values, in order of mean, as an (n, 2) float64\n"
          "array of (mean, weight) rows.")
      .def_property_readonly("count", readLocked([](const TDigest& d) {
                               return py::reinterpret_steal<py::int_>(PyLong_FromDouble(d.count()));
                             }),
                             "The weight taken so far: every finite value given, pending ones "
                             "included. Does not fold.")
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
                             "The compression in use: the one given, raised to 10 if it was lower.")
      .def_property_readonly(
          "buffer_size", readLocked([](const TDigest& d) { return d.bufferSize(); }),
          "How many values are held before a fold: the one given (a buffer of 0 becomes 1 at\n"
          "the first value).");
}

}  // namespace vorn::python
