// Bindings of CEP.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "columns.h"
#include "guard.h"
#include "match_plan.h"
#include "matcher.h"
#include "memory.h"
#include "search_input.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

// A pattern never changes after construction, so its methods take no object lock: threads may
// match with one pattern at once.
using PyCEP = Guarded<CEP>;

// The (conditions, matches) uint64 result in C order, allocated once the plan has said how many
// matches there are and that they fit. Its memory comes from the matcher's large arrays and goes
// back there when NumPy frees the array: a dense batch's result of hundreds of megabytes is then
// written over pages kept from an earlier call instead of fresh pages the kernel must clear.
py::array_t<std::uint64_t> newResult(const MatchPlan& plan) {
  plan.checkResultFits();
  LargeVector<std::uint64_t> values;
  values.resize(static_cast<std::size_t>(plan.resultBytes() / 8));  // left unset: fill writes all
  return arrayOwning(std::move(values), plan.conditions(), static_cast<std::size_t>(plan.size()));
}

PerStart perStartOf(const std::string& text) {
  if (text == "all") return PerStart::All;
  if (text == "first") return PerStart::First;
  throw py::value_error("per_start: expected \"all\" or \"first\", got \"" + text + "\"");
}

std::uint64_t maxMatchesOf(const py::object& value) {
  if (value.is_none()) return kNoLimit;
  if (py::isinstance<py::bool_>(value) || !py::hasattr(value, "__index__")) {
    throw py::type_error("max_matches: expected None or an integer, got " +
                         std::string(Py_TYPE(value.ptr())->tp_name));
  }
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  if (number < py::int_(0)) {
    throw py::value_error("max_matches: expected None or a non-negative integer, got " +
                          std::string(py::str(py::object(number))));
  }
  if (number >= py::int_(kNoLimit)) return kNoLimit;
  return number.cast<std::uint64_t>();
}

std::string reprOf(const CEP& cep) {
  std::string text = "CEP([";
  for (std::size_t i = 0; i < cep.maxGaps().size(); ++i) {
    text += (i ? ", " : "") + std::to_string(cep.maxGaps()[i]);
  }
  return text + "])";
}

// What a MemoryError for a result too large adds to the facts: the ways to ask for less.
constexpr const char* kAskForLess =
    "; count the matches with CEP.count(), take one match per start event with "
    "CEP.match(..., per_start=\"first\"), or refuse such batches early with "
    "CEP.match(..., max_matches=...)";

constexpr const char* kMatchDoc = R"(Every match of the pattern in one batch of events.

Parameters
----------
timestamps : array_like
    One timestamp per row: integers, or a timestamp or duration column as its integer storage.
conditions : sequence of array_like, or a table
    One column per condition of the pattern: the row positions where it holds, in the order the
    search takes them. Each a NumPy array, an object with `__arrow_c_array__` or
    `__arrow_c_stream__` (pyarrow, polars, pandas, DuckDB, nanoarrow) or a sequence of
    integers; a table's columns work too.
per_start : {"all", "first"}
    "first" keeps only the first match of each start event.
max_matches : int, optional
    Raise ValueError instead of returning more matches than this.
gaps_in : {"rows_and_time", "time"}
    "rows_and_time" (the default): each gap bounds both the rows and the timestamps between
    consecutive picks, the search narrowing each condition to a window of timestamps per start
    event. "time": each pick lies at or after the previous one in rows, and its timestamp
    between the previous pick's and that plus the gap (inclusive, unsigned 64-bit, never
    wrapping); rows may be any distance apart, and every row of condition 0 starts a search.
keys : array_like, optional
    One key per row of timestamps (an integer, string, binary or dictionary column, or a
    sequence; nulls are one key of their own): only matches whose rows all share one key are
    kept, in the same order; rows of different keys may be freely interleaved.

Returns
-------
numpy.ndarray
    uint64 of shape (conditions, matches): column m holds the rows of match m, one per
    condition, matches ordered by start event, then by position in the conditions' lists.

Raises
------
TypeError
    A float, boolean or string column, naming it.
ValueError
    A null, a negative value or a row position past the timestamps, naming the column and the
    row; more matches than max_matches.
MemoryError
    A result larger than the memory this process can still get, before anything is allocated.

Examples
--------
>>> import numpy as np, vorn
>>> vorn.CEP([20, 30]).match(np.arange(10), [[0, 4], [2, 6], [9]])
array([[0, 0, 4],
       [2, 6, 6],
       [9, 9, 9]], dtype=uint64))";

constexpr const char* kCountDoc = R"(The number of matches that match() would return on the
same columns, gaps_in and keys, found without storing them.

Parameters
----------
timestamps, conditions, gaps_in, keys
    As for match().

Returns
-------
int
    The number of matches.

Raises
------
TypeError, ValueError
    As match() raises them.

Examples
--------
>>> import numpy as np, vorn
>>> vorn.CEP([20, 30]).count(np.arange(10), [[0, 4], [2, 6], [9]])
3)";

constexpr const char* kFunnelDoc = R"(The conversion funnel of the pattern: an int64 array whose
entry j is the number of rows of condition 0 that start at least one match of the pattern cut
after condition j (its first j gaps).

Entry 0 is the number of rows of condition 0; entries never increase. With keys, a user's
funnel counts only its own rows.

Parameters
----------
timestamps, conditions, gaps_in, keys
    As for match().

Returns
-------
numpy.ndarray
    int64, one entry per condition.

Raises
------
TypeError, ValueError
    As match() raises them.

Examples
--------
>>> import numpy as np, vorn
>>> vorn.CEP([2, 30]).funnel(np.arange(10), [[0, 4], [2, 8], [9]])
array([2, 1, 1]))";

}  // namespace

void init_cep(py::module_& m) {
  // pybind11 turns a bad_alloc into MemoryError but drops its message; this one keeps it, and
  // tells how to ask for less (for CEP's methods and its streams alike).
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const OutOfMemory& error) {
      const std::string message = std::string(error.what()) + kAskForLess;
      PyErr_SetString(PyExc_MemoryError, message.c_str());
    }
  });

  py::class_<PyCEP> cepClass(m, "CEP");
  cepClass.def(py::init<std::vector<unsigned int>>())
      .def("do_arrow_batch",
           [](const PyCEP& cep, std::vector<Address> arrowArrayPtrs,
              std::vector<Address> arrowSchemaPtrs) {
             // Holds the interpreter lock throughout, as it always did; Ctrl-C still ends it.
             Interrupt interrupt = signalInterrupt();
             const MatchPlan plan =
                 cep.matchArrowBatch(arrowArrayPtrs, arrowSchemaPtrs, &interrupt);
             py::array_t<std::uint64_t> result = newResult(plan);
             plan.fill(result.mutable_data(), &interrupt);
             return result;
           })
      .def(
          "match",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& per_start, py::object max_matches, const std::string& gaps_in,
             py::object keys) {
            SearchOptions options;
            options.perStart = perStartOf(per_start);
            options.maxMatches = maxMatchesOf(max_matches);
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::optional<MatchPlan> plan;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              plan.emplace(cep.plan(input.prepare(), options));
            }
            if (plan->exceeded()) {
              throw py::value_error("max_matches: the batch has more than max_matches=" +
                                    std::to_string(options.maxMatches) + " matches (" +
                                    std::to_string(plan->size()) +
                                    " found when the count stopped)");
            }
            py::array_t<std::uint64_t> result = newResult(*plan);
            std::uint64_t* out = result.mutable_data();
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              plan->fill(out, &interrupt);
            }
            return result;
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(), py::arg("per_start") = "all",
          py::arg("max_matches") = py::none(), py::arg("gaps_in") = "rows_and_time",
          py::arg("keys") = py::none(), kMatchDoc)
      .def(
          "count",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& gaps_in, py::object keys) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::uint64_t total = 0;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              total = cep.count(input.prepare(), options);
            }
            if (total == kNoLimit) {
              throw py::value_error("the batch has at least 2**64 - 1 matches, too many to count");
            }
            return total;
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(),
          py::arg("gaps_in") = "rows_and_time", py::arg("keys") = py::none(), kCountDoc)
      .def(
          "funnel",
          [](const PyCEP& cep, py::object timestamps, py::object conditions,
             const std::string& gaps_in, py::object keys) {
            SearchOptions options;
            options.gapsIn = gapsInOf(gaps_in);
            SearchInput input(cep, timestamps, conditions, keys);
            std::vector<std::int64_t> reached;
            {
              py::gil_scoped_release release;
              Interrupt interrupt = signalInterrupt();
              options.interrupt = &interrupt;
              for (const std::uint64_t starts : cep.funnel(input.prepare(), options)) {
                reached.push_back(static_cast<std::int64_t>(starts));  // at most a list's length
              }
            }
            // Shape and strides spelled out: pybind11 2.11 gives a one-dimensional array_t
            // made from a bare count the stride 0.
            return py::array_t<std::int64_t>(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(reached.size())},
                std::vector<py::ssize_t>{8}, reached.data());
          },
          py::arg("timestamps"), py::arg("conditions"), py::kw_only(),
          py::arg("gaps_in") = "rows_and_time", py::arg("keys") = py::none(), kFunnelDoc)
      .def("__repr__", [](const PyCEP& cep) { return reprOf(cep); })
      // Pickled as its gaps.
      .def(py::pickle([](const PyCEP& cep) { return py::make_tuple(cep.maxGaps()); },
                      [](const py::tuple& state) {
                        if (state.size() != 1) {
                          throw py::value_error("state: expected a tuple of the gaps alone");
                        }
                        return std::make_unique<PyCEP>(state[0].cast<std::vector<std::uint32_t>>());
                      }));
  init_stream(cepClass);
}

}  // namespace vorn::python
