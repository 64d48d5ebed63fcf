/*
 * Turns the gaps given to CEP.within into counts with units for the core pattern, and turns a
 * pattern back into its repr and its pickled state. On the way in, each Python object is
 * recognised by type and reduced to a count, a unit and a form; the counts and units go to the
 * core, while the forms stay beside it in PatternObject. On the way out, the count, unit and form
 * at one index are read together, so these lists must keep the same length and order. One table of
 * forms serves both writing and checking pickles. All of this works on Python objects and needs
 * the interpreter lock.
 */
#include "gaps.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "columns.h"

namespace py = pybind11;

namespace vorn::python {

namespace {

// Each form's name in pickles and the units it can hold (its repr rebuilds the gap in them).
struct FormEntry {
  GapForm form;
  // Written into pickles by stateOf and matched by patternOfState, so changing a name makes
  // pickles that already hold it unreadable.
  const char* name;
  std::vector<TimeUnit> units;  // none: any unit of time
};

// Built on the first call and kept for the life of the process, so references and pointers to its
// entries stay valid after the loops that find them.
const std::vector<FormEntry>& formTable() {
  static const std::vector<FormEntry> table = {
      {GapForm::Integer, "int", {TimeUnit::None}},
      {GapForm::Timedelta, "timedelta", {TimeUnit::Day, TimeUnit::Second, TimeUnit::Micro}},
      {GapForm::NumPy, "numpy", {}},
      {GapForm::Pandas,
       "pandas",
       {TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano}},
      {GapForm::Polars, "polars", {TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano}},
      {GapForm::Arrow,
       "arrow",
       {TimeUnit::Second, TimeUnit::Milli, TimeUnit::Micro, TimeUnit::Nano}},
  };
  return table;
}

// The throw is reached only when a form is added to GapForm without a row in formTable.
const FormEntry& entryOf(GapForm form) {
  for (const FormEntry& entry : formTable()) {
    if (entry.form == form) return entry;
  }
  throw std::logic_error("a gap form without its entry");
}

[[noreturn]] void refuseState(const std::string& what) { throw py::value_error("state: " + what); }

bool holds(const FormEntry& entry, TimeUnit unit) {
  // An empty list still excludes TimeUnit::None, so a form that takes any unit of time can never
  // pass for a plain integer.
  if (entry.units.empty()) return unit != TimeUnit::None;
  for (const TimeUnit held : entry.units) {
    if (held == unit) return true;
  }
  return false;
}

// One gap as given: an integer (unit None) or a time span, and its form.
struct Gap {
  // Never negative: each reader refuses a negative value before converting to unsigned. Time spans
  // from timedelta and NumPy values are also held to kLongestSpan, while integers may go up to
  // kNoLimit.
  std::uint64_t count;
  TimeUnit unit;
  GapForm form;
};

std::string typeName(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

constexpr const char* kExpected =
    "expected an integer from 0 to 2**64 - 1 or a time span (datetime.timedelta, "
    "numpy.timedelta64, pandas.Timedelta, a polars Duration Series of one value)";

Gap integerGap(py::handle value, const std::string& where) {
  // PyNumber_Index accepts whatever has __index__, such as NumPy integers, and gives an exact
  // Python int. The range is then tested between Python ints, because casting first would fail on
  // 2**64 or -1 before the message could show the value.
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const py::int_ integer(number);
  if (integer < py::int_(0) || integer > py::int_(kNoLimit)) {
    throw py::value_error(where + ": " + std::string(py::str(number)) +
                          (integer < py::int_(0) ? " is negative; " : " is beyond 2**64 - 1; ") +
                          "expected an integer from 0 to 2**64 - 1");
  }
  return {integer.cast<std::uint64_t>(), TimeUnit::None, GapForm::Integer};
}

[[noreturn]] void refuseNegative(py::handle value, const std::string& where) {
  throw py::value_error(where + ": " + std::string(py::repr(value)) +
                        " is a negative time span; expected one of 0 or more");
}

// A whole number of days, seconds or microseconds: the coarsest of them that holds it exactly.
Gap timedeltaGap(py::handle value, const std::string& where) {
  const auto days = value.attr("days").cast<long long>();
  const auto seconds = value.attr("seconds").cast<std::uint64_t>();
  const auto micros = value.attr("microseconds").cast<std::uint64_t>();
  // Python normalises a timedelta so that only days carries the sign: timedelta(seconds=-1) has
  // days -1 and seconds 86399. Testing days alone therefore finds every negative span, and it must
  // come before the cast to unsigned.
  if (days < 0) refuseNegative(value, where);
  const auto whole = static_cast<std::uint64_t>(days);  // at most 999999999
  if (seconds == 0 && micros == 0) return {whole, TimeUnit::Day, GapForm::Timedelta};
  // A timedelta of 25 hours has days 1 and seconds 3600, which gives 1 * 86400 + 3600 = 90000
  // seconds. The largest timedelta stays near 8.64e13 seconds, far within 64 bits.
  if (micros == 0) return {whole * 86'400 + seconds, TimeUnit::Second, GapForm::Timedelta};
  // In microseconds the largest timedelta is about 8.64e19, more than 64 bits can hold, so the sum
  // is made in 128 bits and compared with the limit before it is narrowed.
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(whole) * 86'400 + seconds) * 1'000'000 + micros;
  if (total > kLongestSpan) {
    throw py::value_error(where + ": " + std::string(py::repr(value)) +
                          " holds more than 2**63 - 1 microseconds");
  }
  return {static_cast<std::uint64_t>(total), TimeUnit::Micro, GapForm::Timedelta};
}

// numpy.timedelta64 (or what pandas.Timedelta gives as one): its count of its unit, a multiple
// ("10s") multiplied out.
Gap numpyGap(py::handle span, const std::string& where, GapForm form, py::handle shown) {
  // `span` is the value that is read and `shown` the one the caller passed, so that messages about
  // a pandas.Timedelta show that object and not its NumPy conversion.
  const py::module_ numpy = py::module_::import("numpy");
  // NumPy stores NaT as the smallest int64, so without this test it would be reported below as a
  // negative span.
  if (numpy.attr("isnat")(span).cast<bool>()) {
    throw py::value_error(where + ": NaT is no time span");
  }
  // datetime_data gives the unit's name and its multiple: a timedelta64 of 3 in unit "10s" gives
  // ("s", 10) and a count of 3, which becomes 30 seconds.
  const py::tuple data = numpy.attr("datetime_data")(span.attr("dtype"));
  const auto name = data[0].cast<std::string>();
  const std::optional<TimeUnit> unit = timeUnitNamed(name);
  if (!unit) {
    throw py::value_error(where + ": " + std::string(py::repr(shown)) +
                          (name == "generic" ? " has no unit of time"
                                             : " counts months or years, which are no fixed "
                                               "length of time") +
                          "; give it in weeks, days, hours, minutes, seconds or finer");
  }
  const auto count = py::int_(span.attr("astype")(numpy.attr("int64"))).cast<long long>();
  if (count < 0) refuseNegative(shown, where);
  // A count below 2**63 times a 64-bit multiple always fits in 128 bits, so the product is exact
  // when it meets the limit.
  const unsigned __int128 units =
      static_cast<unsigned __int128>(count) * data[1].cast<std::uint64_t>();
  if (units > kLongestSpan) {
    throw py::value_error(where + ": " + std::string(py::repr(shown)) + " holds more than " +
                          "2**63 - 1 units of " + name);
  }
  return {static_cast<std::uint64_t>(units), *unit, form};
}

// One duration from an Arrow array or stream (a polars Series, a pyarrow array...).
Gap arrowGap(py::handle value, const std::string& where) {
  // The set owns the memory that the column reads, so it must outlive every use of `column` and
  // `only`; the count is copied out before it is destroyed.
  ColumnSet set;
  set.addColumn(value, where, ColumnUse::Integers);
  const ChunkedColumn& column = set[0];
  if (column.time != TimeKind::Duration) {
    throw py::type_error(where +
                         ": expected a duration column of one value, got a column of type " +
                         column.typeName);
  }
  if (column.length() != 1) {
    throw py::value_error(where + ": expected a duration column of one value, got " +
                          std::to_string(column.length()) + " values");
  }
  const Column& only = column.chunks[0];
  // Arrow leaves the value under a null unspecified, so validity is tested before the data is
  // read.
  if (!only.isValid(0)) throw py::value_error(where + ": the duration is null");
  std::int64_t count = 0;
  std::memcpy(&count, only.data, sizeof count);
  if (count < 0) {
    throw py::value_error(where + ": " + std::to_string(count) + " " +
                          std::string(unitName(column.unit)) +
                          " is a negative time span; expected one of 0 or more");
  }
  // The type's module decides only the form, which repr and pickles use; count and unit are the
  // same either way. A module beginning with "polars" gives GapForm::Polars, and others, such as
  // pyarrow's, give GapForm::Arrow.
  const std::string module = py::str(py::type::handle_of(value).attr("__module__"));
  const bool polars = module.rfind("polars", 0) == 0;
  return {static_cast<std::uint64_t>(count), column.unit,
          polars ? GapForm::Polars : GapForm::Arrow};
}

// The order of the tests matters, as one object can pass several. A bool has __index__ and would
// otherwise be read as 0 or 1, and a pandas.Timedelta is also a datetime.timedelta.
Gap gapOf(py::handle value, const std::string& where) {
  const py::module_ datetime = py::module_::import("datetime");
  const std::string type = typeName(value);
  if (PyBool_Check(value.ptr())) throw py::type_error(where + ": " + kExpected + ", got a bool");
  if (type == "NaTType") throw py::value_error(where + ": NaT is no time span");
  if (py::isinstance(value, datetime.attr("timedelta"))) {
    // pandas.Timedelta is a datetime.timedelta that also counts nanoseconds.
    if (py::hasattr(value, "to_timedelta64")) {
      // The days, seconds and microseconds of a pandas.Timedelta leave out its nanoseconds, so it
      // is read through its timedelta64 instead.
      return numpyGap(value.attr("to_timedelta64")(), where, GapForm::Pandas, value);
    }
    return timedeltaGap(value, where);
  }
  if (py::isinstance(value, py::module_::import("numpy").attr("timedelta64"))) {
    return numpyGap(value, where, GapForm::NumPy, value);
  }
  if (py::hasattr(value, "__arrow_c_array__") || py::hasattr(value, "__arrow_c_stream__")) {
    return arrowGap(value, where);
  }
  if (PyIndex_Check(value.ptr())) return integerGap(value, where);
  throw py::type_error(where + ": " + kExpected + ", got " + type);
}

}  // namespace

// `forms` must hold one form per gap, in the order of the gaps, because reprOf and stateOf look
// them up by the gap's index.
PatternObject::PatternObject(CEP pattern, std::vector<GapForm> forms)
    : CEP(std::move(pattern)), forms_(std::move(forms)) {}

PatternObject patternWithin(py::handle gaps) {
  // These can be iterated but are no sequence of gaps: bytes yield integers, so b"\x14" would pass
  // as the gap 20, and a dict would yield its keys.
  if (py::isinstance<py::str>(gaps) || py::isinstance<py::bytes>(gaps) ||
      py::isinstance<py::dict>(gaps) || !py::hasattr(gaps, "__iter__")) {
    throw py::type_error("gaps: expected a sequence of integers or of time spans, got " +
                         typeName(gaps));
  }
  std::vector<Gap> given;
  for (const py::handle item : gaps) {
    const std::string where = "gaps[" + std::to_string(given.size()) + "]";
    given.push_back(gapOf(item, where));
    const bool span = given.back().unit != TimeUnit::None;
    // Each gap is compared with the first, which trivially agrees with itself, so an error names
    // the first position that differs. Different units and forms of time span may stand together;
    // only integers and spans may not.
    if (span != (given.front().unit != TimeUnit::None)) {
      throw py::type_error(where + ": " +
                           (span ? "a time span after integers" : "an integer after time spans") +
                           "; give every gap as an integer in the timestamps' unit, or every "
                           "gap as a time span");
    }
  }
  std::vector<GapForm> forms;
  std::vector<std::uint64_t> counts;
  std::vector<TimeSpan> spans;
  for (const Gap& gap : given) {
    forms.push_back(gap.form);
    counts.push_back(gap.count);
    spans.push_back({gap.count, gap.unit});
  }
  // With no gaps there is no first unit to look at, and the empty list takes the integer path.
  const bool timeSpans = !given.empty() && given.front().unit != TimeUnit::None;
  return {timeSpans ? CEP::within(spans) : CEP::within(std::move(counts)), std::move(forms)};
}

py::object numpySpan(TimeSpan span) {
  return py::module_::import("numpy").attr("timedelta64")(span.count,
                                                          std::string(unitName(span.unit)));
}

namespace {

// A gap in its form: the object it was given as, or its text where that needs a library.
std::string reprOfGap(std::uint64_t count, TimeUnit unit, GapForm form) {
  const TimeSpan span{count, unit};
  const std::string name(unitName(unit));
  switch (form) {
    case GapForm::Integer: return std::to_string(count);
    case GapForm::Timedelta: {
      const char* keyword = unit == TimeUnit::Day      ? "days"
                            : unit == TimeUnit::Second ? "seconds"
                                                       : "microseconds";
      py::dict arguments;
      // The keyword is chosen at run time, so the arguments go through a dict. Python then
      // normalises the result: 90000 seconds print as datetime.timedelta(days=1, seconds=3600).
      arguments[keyword] = count;
      return py::repr(py::module_::import("datetime").attr("timedelta")(**arguments));
    }
    case GapForm::NumPy: return py::repr(numpySpan(span));
    case GapForm::Pandas:
      return py::repr(py::module_::import("pandas").attr("Timedelta")(numpySpan(span)));
    case GapForm::Polars:
      // Polars and Arrow gaps are written out as text, so their repr works without importing
      // either library.
      return "polars.Series([" + std::to_string(count) + "], dtype=polars.Duration(time_unit='" +
             name + "'))";
    case GapForm::Arrow:
      return "pyarrow.array([" + std::to_string(count) + "], type=pyarrow.duration('" + name +
             "'))";
  }
  throw std::logic_error("a gap form without its repr");
}

}  // namespace

std::string reprOf(const PatternObject& pattern) {
  const std::vector<std::uint64_t>& gaps = pattern.maxGaps();
  std::string text = pattern.within() ? "CEP.within([" : "CEP([";
  for (std::size_t k = 0; k < gaps.size(); ++k) {
    // A pattern from CEP(gaps) has no forms and one of integers has no span units, so neither list
    // is indexed unless the pattern says it is there.
    const TimeUnit unit = pattern.timeSpans() ? pattern.spanUnits()[k] : TimeUnit::None;
    const GapForm form = pattern.within() ? pattern.forms()[k] : GapForm::Integer;
    text += (k ? ", " : "") + reprOfGap(gaps[k], unit, form);
  }
  return text + "])";
}

py::tuple stateOf(const PatternObject& pattern) {
  // The length of the tuple tells the two kinds apart when it is read back: one item for
  // CEP(gaps), three for CEP.within, even when the latter holds only integers.
  if (!pattern.within()) return py::make_tuple(pattern.maxGaps());
  py::list units, forms;
  for (std::size_t k = 0; k < pattern.maxGaps().size(); ++k) {
    units.append(pattern.timeSpans() ? unitName(pattern.spanUnits()[k]) : "");
    forms.append(entryOf(pattern.forms()[k]).name);
  }
  return py::make_tuple(pattern.maxGaps(), units, forms);
}

PatternObject patternOfState(const py::tuple& state) {
  // Gaps of CEP(gaps) are read as 32-bit integers, those of CEP.within below as 64-bit.
  if (state.size() == 1) return PatternObject(state[0].cast<std::vector<std::uint32_t>>());
  if (state.size() != 3) {
    refuseState("expected the gaps alone, or CEP.within's counts, units and forms");
  }
  const auto counts = state[0].cast<std::vector<std::uint64_t>>();
  const auto units = state[1].cast<std::vector<std::string>>();
  const auto forms = state[2].cast<std::vector<std::string>>();
  // Checked before the loop, which uses one index for all three lists.
  if (units.size() != counts.size() || forms.size() != counts.size()) {
    refuseState("the counts, units and forms of the gaps differ in length");
  }
  std::vector<GapForm> given;
  std::vector<TimeSpan> spans;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const FormEntry* entry = nullptr;
    for (const FormEntry& candidate : formTable()) {
      if (forms[k] == candidate.name) entry = &candidate;
    }
    // An unknown unit name becomes None here, just as an empty one does. The last comparison below
    // separates them: form "int" with unit "abc" passes holds, but its name is not empty while its
    // unit is None, so it is refused.
    const TimeUnit unit =
        units[k].empty() ? TimeUnit::None : timeUnitNamed(units[k]).value_or(TimeUnit::None);
    if (entry == nullptr || !holds(*entry, unit) ||
        (units[k].empty() != (unit == TimeUnit::None))) {
      refuseState("gap " + std::to_string(k) + ": no gap is given as \"" + forms[k] +
                  "\" in unit \"" + units[k] + "\"");
    }
    given.push_back(entry->form);
    if (unit != TimeUnit::None) spans.push_back({counts[k], unit});
  }
  // Only gaps with a unit were added to `spans`, so a count between zero and the number of gaps
  // means both kinds are present. With 3 counts and 2 spans, one gap was an integer.
  if (!spans.empty() && spans.size() != counts.size()) refuseState("integers and time spans mixed");
  // What the core refuses is raised again through refuseState, so its message carries the same
  // "state: " prefix as the checks above.
  try {
    return {spans.empty() ? CEP::within(counts) : CEP::within(spans), std::move(given)};
  } catch (const std::invalid_argument& error) {
    refuseState(error.what());
  }
}

}  // namespace vorn::python
