// Bindings of TDigest.
#include <sstream>
#include <string>

#include "bindings.h"
#include "columns.h"
#include "guard.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vorn::python {

using PyTDigest = Guarded<TDigest>;

namespace {

// add_arrow's two timing lines go through the interpreter's sys.stdout, so they follow its
// redirection (contextlib.redirect_stdout, a closed stdout set to None) and never land in
// whatever file happens to hold descriptor 1. Each line is flushed as it is written; a failing
// write raises as print() would.
void writeLine(const py::object& out, const std::string& line) {
  out.attr("write")(line);
  out.attr("flush")();
}

void reportTiming(const IngestTiming& timing) {
  const py::object out = py::module_::import("sys").attr("stdout");
  if (out.is_none()) return;
  std::ostringstream seconds;  // the stream's default formatting: six significant digits
  seconds << "add_arrow took " << timing.seconds << " s\n";
  writeLine(out, seconds.str());
  writeLine(out, std::to_string(timing.length) + " values\n");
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
             reportTiming(self->add_arrow(arrowArrayPtr, arrowSchemaPtr));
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
