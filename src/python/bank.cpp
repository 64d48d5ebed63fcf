// Bindings of NTDigest.
#include <pybind11/stl.h>

#include <memory>

#include "bank.h"
#include "bindings.h"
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

}  // namespace

void init_bank(py::module_& m) {
  py::class_<PyNTDigest>(m, "NTDigest")
      // The digest count arrives as a signed int and is reinterpreted as unsigned.
      .def(py::init([](int num_digests, unsigned int compression, unsigned int buffer_size) {
        return std::make_unique<PyNTDigest>(static_cast<unsigned int>(num_digests), compression,
                                            buffer_size);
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
             self->batch_add_arrow(std::move(arrowArrayPtrs), std::move(arrowSchemaPtrs));
           })
      .def("quantile", [](const PyNTDigest* self, long long digest_index, double q) {
        const auto lock = lockObject(self);
        return self->Quantile(digestIndex(*self, digest_index), q);
      });
}

}  // namespace vorn::python
