// Bindings of TDigest.
#include <iostream>

#include "bindings.h"
#include "columns.h"
#include "guard.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vorn::python {

using PyTDigest = Guarded<TDigest>;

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
          py::arg("values"));
}

}  // namespace vorn::python
