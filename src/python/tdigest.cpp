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

constexpr const char* kUpdateDoc = R"(Adds every value of a one-dimensional column, in order.

values: a NumPy array (int8 to uint64, float16 to float64, any stride), any object with
    __arrow_c_array__ or __arrow_c_stream__ (a pyarrow Array or ChunkedArray, a polars or
    pandas Series, a one-column DuckDB result, a nanoarrow array or stream), or a sequence of
    numbers. Nulls, NaN and infinities are skipped; dates, times, timestamps and durations
    count as their integer storage in their own unit.

The digest ends exactly as add() of each value kept, in order, would leave it. Raises
TypeError for a column that is not one-dimensional or not numeric (bool, dictionary, string,
decimal, nested), naming its type; the digest is then unchanged. Runs without the interpreter
lock and prints nothing.)";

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
          [](PyTDigest* self, const py::object& values) {
            // Converted before the object is locked: the producer runs Python code, which may
            // use this digest too.
            ColumnSet columns;
            columns.addColumn(values, "values", ColumnUse::Values);
            const auto lock = lockObject(self);
            py::gil_scoped_release release;
            Interrupt interrupt = signalInterrupt();
            self->AddChunks(columns[0].chunks, &interrupt);
          },
          py::arg("values"), kUpdateDoc)
      .def("__repr__", [](const PyTDigest* self) {
        const auto lock = lockObject(self);
        return py::str("TDigest(compression={}, buffer_size={}, count={}, min={!r}, max={!r})")
            .format(self->compression(), self->bufferSize(), self->count(), self->min(),
                    self->max());
      });
}

}  // namespace vorn::python
