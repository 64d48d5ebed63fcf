// Bindings of NTDigest.
#include <pybind11/stl.h>

#include <memory>

#include "bank.h"
#include "bindings.h"
#include "guard.h"

namespace py = pybind11;

namespace vorn::python {

using PyNTDigest = Guarded<NTDigest>;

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
      .def("quantile", [](const PyNTDigest* self, unsigned int digest_index, double q) {
        const auto lock = lockObject(self);
        return self->Quantile(digest_index, q);
      });
}

}  // namespace vorn::python
