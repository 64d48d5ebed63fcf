// Bindings of TDigest.
#include <iostream>

#include "bindings.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vorn::python {

void init_tdigest(py::module_& m) {
  py::class_<TDigest>(m, "TDigest")
      .def(py::init<unsigned int, unsigned int>())
      .def("add", &TDigest::Add)
      .def("add_arrow",
           [](TDigest& digest, Address arrowArrayPtr, Address arrowSchemaPtr) {
             const IngestTiming timing = digest.add_arrow(arrowArrayPtr, arrowSchemaPtr);
             std::cout << "add_arrow took " << timing.seconds << " s" << std::endl;
             std::cout << timing.length << " values" << std::endl;
           })
      .def("quantile", &TDigest::Quantile);
}

}  // namespace vorn::python
