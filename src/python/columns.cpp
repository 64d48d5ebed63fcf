#include "columns.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "guard.h"
#include "intake_error.h"
#include "key_columns.h"

namespace py = pybind11;

namespace vorn::python {

void registerIntakeErrors() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const IntakeError& refusal) {
      const bool type = refusal.kind() == IntakeError::Kind::UnusableType;
      PyErr_SetString(type ? PyExc_TypeError : PyExc_ValueError, refusal.what());
    }
  });
}

// ---- What keeps the memory alive ----

struct Lifetimes {
  std::vector<py::object> objects;  // capsules and arrays whose memory the columns read
  std::vector<std::unique_ptr<ArrowSchema>> schemas;  // taken from streams: released here
  std::vector<std::unique_ptr<ArrowArray>> arrays;    // taken from streams: released here
  std::vector<std::vector<std::uint8_t>> bitmaps;     // validity made here (NumPy NaT)
  std::vector<std::vector<double>> values;            // made here from Python objects

  ~Lifetimes() {
    for (auto& array : arrays) {
      if (array->release != nullptr) array->release(array.get());
    }
    for (auto& schema : schemas) {
      if (schema->release != nullptr) schema->release(schema.get());
    }
  }
};

namespace {

// ---- The one dispatcher ----

// What a use (values, a table's columns, keys) does with each kind of object acquire() finds.
struct ColumnReaders {
  // A str or bytes: text is no column. Throws.
  std::function<void(const std::string& found)> refuse;
  std::function<void(py::array array, const std::string& origin)> numpy;
  // An object of the Arrow PyCapsule interface: its schema, then each of its arrays in order.
  std::function<void(const ArrowSchema& schema)> schema;
  std::function<void(const ArrowArray& array)> array;
  // Anything else; `origin` names it in messages ("a list").
  std::function<void(const py::object& object, const std::string& origin)> other;
};

template <typename Record>
Record* capsulePointer(const py::object& capsule, const char* name, const std::string& argument) {
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), name);
  if (pointer == nullptr) {
    PyErr_Clear();
    refuseType(argument,
               "the Arrow PyCapsule interface gave no \"" + std::string(name) + "\" capsule");
  }
  return static_cast<Record*>(pointer);
}

void acquireArrowArray(const py::object& object, const std::string& argument, Lifetimes& lifetimes,
                       const ColumnReaders& readers) {
  const py::tuple capsules = object.attr("__arrow_c_array__")();
  if (capsules.size() != 2) refuseType(argument, "__arrow_c_array__ must give two capsules");
  const auto* schema = capsulePointer<ArrowSchema>(capsules[0], "arrow_schema", argument);
  const auto* array = capsulePointer<ArrowArray>(capsules[1], "arrow_array", argument);
  lifetimes.objects.push_back(capsules);
  readers.schema(*schema);
  readers.array(*array);
}

// Every record taken from the stream is released with `lifetimes`, the stream with its capsule.
void acquireArrowStream(const py::object& object, const std::string& argument, Lifetimes& lifetimes,
                        const ColumnReaders& readers) {
  const py::object capsule = object.attr("__arrow_c_stream__")();
  auto* stream = capsulePointer<ArrowArrayStream>(capsule, "arrow_array_stream", argument);
  lifetimes.objects.push_back(capsule);
  if (stream->release == nullptr) refuseMalformed(argument, "the stream was released");
  const auto fail = [&](int code) {
    if (PyErr_Occurred()) throw py::error_already_set();  // the producer's own exception
    const char* message = stream->get_last_error(stream);
    refuseValue(argument, "the Arrow stream failed: " +
                              (message ? std::string(message) : std::strerror(code)));
  };

  lifetimes.schemas.push_back(std::make_unique<ArrowSchema>());
  ArrowSchema& schema = *lifetimes.schemas.back();
  std::memset(&schema, 0, sizeof schema);
  if (const int code = stream->get_schema(stream, &schema)) fail(code);
  readers.schema(schema);
  while (true) {
    auto array = std::make_unique<ArrowArray>();
    std::memset(array.get(), 0, sizeof *array);
    if (const int code = stream->get_next(stream, array.get())) fail(code);
    if (array->release == nullptr) break;  // the end of the stream
    lifetimes.arrays.push_back(std::move(array));
    readers.array(*lifetimes.arrays.back());
  }
}

// Whether `object` is a pyarrow RecordBatchReader (pyarrow is not imported for this: an object
// of its types means it is loaded).
bool isPyarrowReader(const py::object& object) {
  const auto pyarrow =
      py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pyarrow").ptr()));
  if (!pyarrow) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  return py::isinstance(object, pyarrow.attr("RecordBatchReader"));
}

// A pyarrow RecordBatchReader, read batch by batch through its own methods rather than its C
// stream: the stream turns an exception raised by the Python code behind the reader (a
// generator's own error, a Ctrl-C) into the text of an Arrow error, while read_next_batch()
// raises the exception itself. Each batch's capsules stay alive in `lifetimes`.
void acquirePyarrowReader(const py::object& reader, const std::string& argument,
                          Lifetimes& lifetimes, const ColumnReaders& readers) {
  const py::object schema = reader.attr("schema").attr("__arrow_c_schema__")();
  lifetimes.objects.push_back(schema);
  readers.schema(*capsulePointer<ArrowSchema>(schema, "arrow_schema", argument));
  const py::object readNext = reader.attr("read_next_batch");
  while (true) {
    py::object batch;
    try {
      batch = readNext();
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_StopIteration)) break;  // the end of the stream
      throw;
    }
    const py::tuple capsules = batch.attr("__arrow_c_array__")();
    lifetimes.objects.push_back(capsules);
    readers.array(*capsulePointer<ArrowArray>(capsules[1], "arrow_array", argument));
  }
}

// Finds what `value` is and hands it to the matching reader; what an Arrow object's records and
// memory need stays alive in `lifetimes`.
void acquire(py::handle value, const std::string& argument, Lifetimes& lifetimes,
             const ColumnReaders& readers) {
  const py::object object = py::reinterpret_borrow<py::object>(value);
  const std::string origin = "a " + std::string(Py_TYPE(object.ptr())->tp_name);
  if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
    return readers.refuse(origin);
  }
  if (py::isinstance<py::array>(object)) {
    return readers.numpy(py::reinterpret_borrow<py::array>(object), "a NumPy array");
  }
  if (py::hasattr(object, "__arrow_c_array__")) {
    return acquireArrowArray(object, argument, lifetimes, readers);
  }
  if (isPyarrowReader(object)) return acquirePyarrowReader(object, argument, lifetimes, readers);
  if (py::hasattr(object, "__arrow_c_stream__")) {
    return acquireArrowStream(object, argument, lifetimes, readers);
  }
  readers.other(object, origin);
}

// ---- NumPy ----

// The dtype's kind and size come from Python: pybind11 2.11 reads them from the descriptor's C
// layout, which NumPy 2 changed.
std::optional<ElementType> numpyElement(const py::dtype& dtype) {
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  const auto size = dtype.attr("itemsize").cast<int>();
  if (kind == 'i') {
    switch (size) {
      case 1: return ElementType::Int8;
      case 2: return ElementType::Int16;
      case 4: return ElementType::Int32;
      case 8: return ElementType::Int64;
    }
  }
  if (kind == 'u') {
    switch (size) {
      case 1: return ElementType::UInt8;
      case 2: return ElementType::UInt16;
      case 4: return ElementType::UInt32;
      case 8: return ElementType::UInt64;
    }
  }
  if (kind == 'f') {
    switch (size) {
      case 2: return ElementType::Half;
      case 4: return ElementType::Float;
      case 8: return ElementType::Double;
    }
  }
  if ((kind == 'M' || kind == 'm') && size == 8) return ElementType::Int64;
  if (kind == 'b' && size == 1) return ElementType::ByteBoolean;
  return std::nullopt;
}

// What the integers of a datetime64 or timedelta64 dtype count: none for months, years, a generic
// unit or a multiple of a unit ("10s").
TimeUnit numpyTimeUnit(const py::dtype& dtype) {
  const py::tuple data = py::module_::import("numpy").attr("datetime_data")(dtype);
  if (data[1].cast<long long>() != 1) return TimeUnit::None;
  return timeUnitNamed(data[0].cast<std::string>()).value_or(TimeUnit::None);
}

// The array in the machine's byte order (a copy when it is not).
py::array nativeOrder(py::array array) {
  if (array.dtype().attr("isnative").cast<bool>()) return array;
  return array.attr("astype")(array.dtype().attr("newbyteorder")("="));
}

// A one-dimensional array's elements as a column, all valid.
Column columnOfNumpy(const py::array& array, ElementType type) {
  return {type, array.data(), static_cast<std::ptrdiff_t>(array.strides(0)),
          static_cast<std::int64_t>(array.shape(0))};
}

// The sequence as NumPy makes an array of it. `origin` names it in messages.
py::array asNumpy(const py::object& object, const std::string& argument,
                  const std::string& origin) {
  try {
    return py::reinterpret_borrow<py::array>(py::module_::import("numpy").attr("asarray")(object));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    py::raise_from(error, PyExc_TypeError,
                   (argument + ": expected a one-dimensional column, got " + origin +
                    " that NumPy cannot make an array of")
                       .c_str());
    throw py::error_already_set();
  }
}

// ---- Arrow values ----

// The values of one Arrow array or stream, read into a ColumnSet's columns: its columns are
// declared from the schema, then each array adds its chunks to them.
class ArrowValues {
 public:
  ArrowValues(std::vector<ChunkedColumn>& columns, const std::string& argument, ColumnUse use,
              bool table)
      : columns_(columns), argument_(argument), use_(use), table_(table) {}

  ColumnReaders readers(ColumnReaders readers) {
    readers.schema = [this](const ArrowSchema& schema) { declare(schema); };
    readers.array = [this](const ArrowArray& array) {
      appendChunks(*arrow_, array, &columns_[first_]);
    };
    return readers;
  }

 private:
  // Every column's type is checked before a single chunk is read.
  void declare(const ArrowSchema& schema) {
    const ColumnUse use = use_;
    arrow_.emplace(schema, table_, argument_,
                   [use](const SchemaView& type, const std::string& argument) {
                     requireUsable(type, use, argument);
                   });
    first_ = columns_.size();
    for (const ArrowColumns::Field& field : arrow_->fields()) {
      const bool boolean = field.type.valueElement() == ElementType::Boolean;
      columns_.push_back(
          {{}, field.type.name, field.argument, field.type.unit, field.type.time, boolean});
    }
  }

  std::vector<ChunkedColumn>& columns_;
  const std::string& argument_;
  ColumnUse use_;
  bool table_;
  std::optional<ArrowColumns> arrow_;
  std::size_t first_ = 0;
};

// ---- Python objects ----

// A missing value among Python objects: None, pandas.NA, or a float NaN.
bool isMissing(py::handle item) {
  return item.is_none() || std::string(Py_TYPE(item.ptr())->tp_name) == "NAType" ||
         (PyFloat_Check(item.ptr()) && std::isnan(PyFloat_AsDouble(item.ptr())));
}

// Python's bool and NumPy's, which are numbers to Python but no values to vorn.
bool isBool(py::handle item) {
  return PyBool_Check(item.ptr()) || std::string(Py_TYPE(item.ptr())->tp_name) == "numpy.bool";
}

// A number among Python objects as a double (an int rounded to the nearest, as a column's
// integers are), NaN for a missing one; refuses anything else.
double valueOfObject(py::handle item, std::size_t row, const std::string& argument) {
  const PyNumberMethods* number = Py_TYPE(item.ptr())->tp_as_number;
  if (isMissing(item)) return std::numeric_limits<double>::quiet_NaN();
  if (!isBool(item) && number != nullptr && (number->nb_index || number->nb_float)) {
    const py::object widened = py::reinterpret_steal<py::object>(
        number->nb_index ? PyNumber_Index(item.ptr()) : PyNumber_Float(item.ptr()));
    if (!widened) throw py::error_already_set();
    const double value = PyLong_Check(widened.ptr()) ? PyLong_AsDouble(widened.ptr())
                                                     : PyFloat_AsDouble(widened.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();  // an int beyond the doubles
    return value;
  }
  refuseType(argument, "expected numbers or None, got a " +
                           std::string(Py_TYPE(item.ptr())->tp_name) + " at row " +
                           std::to_string(row));
}

// The columns of a pandas DataFrame, by name, or none for any other object. pandas exports a
// frame through Arrow with its index as columns of their own (unless it is a RangeIndex): its
// readers want the columns alone, so they read its Series one by one.
std::optional<std::vector<std::pair<std::string, py::object>>> pandasColumns(py::handle value) {
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("pandas")) return std::nullopt;  // not imported: no frame exists
  const py::object frame = modules["pandas"].attr("DataFrame");
  const int isFrame = PyObject_IsInstance(value.ptr(), frame.ptr());
  if (isFrame < 0) throw py::error_already_set();
  if (isFrame == 0) return std::nullopt;
  std::vector<std::pair<std::string, py::object>> columns;
  for (const py::handle item : value.attr("items")()) {
    const py::tuple named = py::reinterpret_borrow<py::tuple>(item);
    columns.emplace_back(py::str(named[0]), named[1]);
  }
  return columns;
}

// ---- Keys ----

// A Python object as a key: an int, a str (its UTF-8 bytes), bytes, or None (also a float NaN or
// pandas.NA, the missing values of object columns).
std::uint32_t idOfObject(py::handle item, std::size_t row, const std::string& argument,
                         KeyTable& table) {
  if (isMissing(item)) return table.intern(KeyTable::nullKey());
  if (PyIndex_Check(item.ptr()) && !isBool(item)) {
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0) return table.internInteger(static_cast<std::uint64_t>(value));
    const unsigned long long large = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      refuseValue(argument, "row " + std::to_string(row) + " holds an integer beyond 64 bits");
    }
    return table.internInteger(large);
  }
  if (PyUnicode_Check(item.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    return table.intern(KeyTable::bytesKey({text, static_cast<std::size_t>(size)}));
  }
  if (PyBytes_Check(item.ptr())) {
    return table.intern(KeyTable::bytesKey(
        {PyBytes_AS_STRING(item.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(item.ptr()))}));
  }
  refuseType(argument, "expected integers, strings, bytes or None, got a " +
                           std::string(Py_TYPE(item.ptr())->tp_name) + " at row " +
                           std::to_string(row));
}

// Element by element: NumPy would silently turn a mix of numbers and strings into strings.
void appendObjectKeys(const py::object& items, const std::string& argument, KeyTable& table,
                      std::vector<std::uint32_t>& out, Interrupt& interrupt) {
  std::size_t row = 0;
  for (const py::handle item : items) {
    interrupt.poll();
    out.push_back(idOfObject(item, row++, argument, table));
  }
}

void appendNumpyKeys(py::array array, const std::string& argument, const std::string& origin,
                     KeyTable& table, std::vector<std::uint32_t>& out, Interrupt& interrupt) {
  const py::dtype dtype = array.dtype();
  const std::string typeName = dtype.attr("name").cast<std::string>();
  if (array.ndim() != 1) {
    refuseType(argument, "expected a one-dimensional column, got " + origin + " of " +
                             std::to_string(array.ndim()) + " dimensions");
  }
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  if (kind == 'U' || kind == 'S' || kind == 'O') {
    return appendObjectKeys(array.attr("tolist")(), argument, table, out, interrupt);
  }
  if (kind != 'i' && kind != 'u') refuseKeys(argument, origin + " of dtype " + typeName);
  array = nativeOrder(array);
  appendIntegerKeys(columnOfNumpy(array, *numpyElement(array.dtype())), table, out, interrupt);
}

}  // namespace

// ---- ColumnSet ----

ColumnSet::ColumnSet() : lifetimes_(std::make_unique<Lifetimes>()) {}
ColumnSet::~ColumnSet() = default;
ColumnSet::ColumnSet(ColumnSet&&) noexcept = default;
ColumnSet& ColumnSet::operator=(ColumnSet&&) noexcept = default;

void ColumnSet::addNumpy(py::array array, const std::string& argument, ColumnUse use,
                         const std::string& origin) {
  if (py::hasattr(array, "mask")) {
    refuseType(argument,
               "masked arrays are not supported; pass .compressed() or .filled(numpy.nan) "
               "instead");
  }
  if (array.ndim() != 1) {
    // A lone number, or an object NumPy could only wrap whole, is named as the caller gave it.
    const bool wrapped = array.ndim() == 0 && origin != "a NumPy array";
    refuseType(argument,
               "expected a one-dimensional column, got " + origin +
                   (wrapped ? "" : " of " + std::to_string(array.ndim()) + " dimensions"));
  }
  // An empty sequence has no type to go by: it is an empty column of any.
  if (array.shape(0) == 0 && origin != "a NumPy array") {
    columns_.push_back({{}, "empty", argument});
    return;
  }
  array = nativeOrder(array);
  const py::dtype dtype = array.dtype();
  const std::string typeName = dtype.attr("name").cast<std::string>();
  const std::string kind = dtype.attr("kind").cast<std::string>();
  if (kind == "O" && use == ColumnUse::Values) return addObjectValues(array, argument);
  const std::optional<ElementType> element = numpyElement(dtype);
  if (!element || !accepts(use, *element)) {
    refuseColumn(argument, use, origin + " of dtype " + typeName);
  }
  Column column = columnOfNumpy(array, *element);
  if (kind == "M" || kind == "m") {
    // NaT is the null of datetime64 and timedelta64.
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    const auto* bytes = static_cast<const unsigned char*>(column.data);
    std::vector<std::uint8_t> bitmap;
    for (std::int64_t i = 0; i < column.length; ++i) {
      std::int64_t v;
      std::memcpy(&v, bytes + i * column.stride, sizeof v);
      if (v != kNaT) continue;
      if (bitmap.empty()) bitmap.assign(static_cast<std::size_t>(column.length + 7) / 8, 0xFF);
      bitmap[static_cast<std::size_t>(i >> 3)] &= static_cast<std::uint8_t>(~(1u << (i & 7)));
    }
    if (!bitmap.empty()) {
      lifetimes_->bitmaps.push_back(std::move(bitmap));
      column.validity = lifetimes_->bitmaps.back().data();
    }
  }
  lifetimes_->objects.push_back(array);
  ChunkedColumn chunked{{}, typeName, argument};
  chunked.boolean = isBoolean(*element);
  if (kind == "M" || kind == "m") {
    chunked.unit = numpyTimeUnit(dtype);
    chunked.time = kind == "M" ? TimeKind::Timestamp : TimeKind::Duration;
  }
  if (column.length > 0) chunked.chunks.push_back(column);
  columns_.push_back(std::move(chunked));
}

void ColumnSet::addObjectValues(const py::array& objects, const std::string& argument) {
  std::vector<double>& values = lifetimes_->values.emplace_back();
  values.reserve(static_cast<std::size_t>(objects.shape(0)));
  for (const py::handle item : objects) {
    values.push_back(valueOfObject(item, values.size(), argument));
  }
  const Column column =
      denseColumn(ElementType::Double, values.data(), static_cast<std::int64_t>(values.size()));
  columns_.push_back({{column}, "float64", argument});
}

void ColumnSet::addColumn(py::handle value, const std::string& argument, ColumnUse use) {
  if (const auto frame = pandasColumns(value)) {
    if (frame->size() != 1) {
      refuseType(argument, "expected one column, got a table of " + std::to_string(frame->size()) +
                               " columns");
    }
    return addColumn(frame->front().second, argument, use);
  }
  ArrowValues arrow(columns_, argument, use, false);
  acquire(value, argument, *lifetimes_,
          arrow.readers({
              [&](const std::string& found) { refuseColumn(argument, use, found); },
              [&](py::array array, const std::string& origin) {
                addNumpy(std::move(array), argument, use, origin);
              },
              nullptr,
              nullptr,
              // Anything else NumPy can make an array of: lists, tuples, buffers, array-likes.
              [&](const py::object& object, const std::string& origin) {
                addNumpy(asNumpy(object, argument, origin), argument, use, origin);
              },
          }));
}

void ColumnSet::addColumns(py::handle value, const std::string& argument, ColumnUse use) {
  if (const auto frame = pandasColumns(value)) {
    for (const auto& [name, series] : *frame) {
      addColumn(series, argument + "[\"" + name + "\"]", use);
    }
    return;
  }
  const auto refuse = [&](const std::string& found) {
    refuseType(argument, "expected a table or a sequence of columns, got " + found);
  };
  ArrowValues arrow(columns_, argument, use, true);
  acquire(value, argument, *lifetimes_,
          arrow.readers({
              refuse,
              // Rows or columns? Either reading would be a silent guess.
              [&](py::array, const std::string& origin) {
                refuse(origin + "; pass list(array.T) for its columns or list(array) for its rows");
              },
              nullptr,
              nullptr,
              [&](const py::object& object, const std::string& origin) {
                if (py::isinstance<py::dict>(object)) {
                  refuse("a dict; pass list(d.values()) for its values in order");
                }
                if (!py::hasattr(object, "__iter__")) refuse(origin);
                std::size_t i = 0;
                for (const py::handle item : object) {
                  addColumn(item, argument + "[" + std::to_string(i++) + "]", use);
                }
              },
          }));
}

// ---- WeightedColumns ----

WeightedColumns::WeightedColumns(py::handle values, py::handle weights) {
  values_.addColumn(values, "values", ColumnUse::Values);
  if (weights.is_none()) return;
  weights_.addColumn(weights, "weights", ColumnUse::Values);
  weighted_ = true;
}

WeightedColumns WeightedColumns::many(py::handle columns, py::handle weights) {
  WeightedColumns set;
  set.values_.addColumns(columns, "columns", ColumnUse::Values);
  if (weights.is_none()) return set;
  set.weights_.addColumns(weights, "weights", ColumnUse::Values);
  set.weighted_ = true;
  if (set.weights_.size() != set.values_.size()) {
    throw py::value_error("weights: expected " + std::to_string(set.values_.size()) +
                          " weight columns, one per column, got " +
                          std::to_string(set.weights_.size()));
  }
  return set;
}

RowSource WeightedColumns::source(std::size_t i) const {
  if (!weighted_) return values_[i].chunks;
  return {values_[i].chunks, weights_[i].chunks, weights_[i].argument};
}

// ---- Keys ----

std::vector<std::uint32_t> readKeys(py::handle keys, const char* argument, std::size_t rows,
                                    KeyTable& table) {
  const std::string name = argument;
  const std::size_t known = table.size();
  std::vector<std::uint32_t> ids;
  Lifetimes lifetimes;
  Interrupt interrupt = signalInterrupt();  // a column of millions of keys takes a while
  try {
    ids.reserve(rows);
    std::optional<ArrowKeys> arrow;
    acquire(keys, name, lifetimes,
            {
                [&](const std::string& found) { refuseKeys(name, found); },
                [&](py::array array, const std::string& origin) {
                  appendNumpyKeys(std::move(array), name, origin, table, ids, interrupt);
                },
                // The type, before a single chunk is read.
                [&](const ArrowSchema& schema) { arrow.emplace(schema, name); },
                [&](const ArrowArray& array) { arrow->append(array, table, ids, interrupt); },
                [&](const py::object& object, const std::string& origin) {
                  if (py::hasattr(object, "__array__")) {  // array-likes: as NumPy makes them
                    const py::object array = py::module_::import("numpy").attr("asarray")(object);
                    return appendNumpyKeys(py::reinterpret_borrow<py::array>(array), name, origin,
                                           table, ids, interrupt);
                  }
                  if (!py::hasattr(object, "__iter__")) refuseKeys(name, origin);
                  appendObjectKeys(object, name, table, ids, interrupt);
                },
            });
    if (ids.size() != rows) {
      refuseValue(name, "expected " + std::to_string(rows) +
                            " keys, one per row of timestamps, got " + std::to_string(ids.size()));
    }
  } catch (...) {
    table.truncate(known);
    throw;
  }
  return ids;
}

}  // namespace vorn::python
