#include "columns.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "guard.h"

namespace py = pybind11;

namespace vorn::python {

// ---- What keeps the memory alive ----

struct ColumnSet::Holders {
  std::vector<py::object> objects;  // capsules and arrays whose memory the columns read
  std::vector<std::unique_ptr<ArrowSchema>> schemas;  // taken from streams: released here
  std::vector<std::unique_ptr<ArrowArray>> arrays;    // taken from streams: released here
  std::vector<std::vector<std::uint8_t>> bitmaps;     // validity made here (NumPy NaT)

  ~Holders() {
    for (auto& array : arrays) {
      if (array->release != nullptr) array->release(array.get());
    }
    for (auto& schema : schemas) {
      if (schema->release != nullptr) schema->release(schema.get());
    }
  }
};

ColumnSet::ColumnSet() : holders_(std::make_unique<Holders>()) {}
ColumnSet::~ColumnSet() = default;
ColumnSet::ColumnSet(ColumnSet&&) noexcept = default;
ColumnSet& ColumnSet::operator=(ColumnSet&&) noexcept = default;

std::int64_t ChunkedColumn::length() const {
  std::int64_t total = 0;
  for (const Column& chunk : chunks) total += chunk.length;
  return total;
}

namespace {

// ---- Arrow types ----

// An Arrow type as the kernels see it: the element type of its storage, if it has one they read.
struct ArrowType {
  std::optional<ElementType> storage;
  std::string name;
  bool nullType = false;  // "n": every element is null
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string timeUnit(char unit) {
  switch (unit) {
    case 's': return "s";
    case 'm': return "ms";
    case 'u': return "us";
    case 'n': return "ns";
    default: return std::string(1, unit);
  }
}

// "P,S" or "P,S,bits" as pyarrow names it: decimal128(P, S) (128 bits unless stated).
std::string decimalName(const std::string& parameters) {
  const std::size_t first = parameters.find(',');
  const std::size_t second = parameters.find(',', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos) return "decimal(" + parameters + ")";
  const std::string bits = second == std::string::npos ? "128" : parameters.substr(second + 1);
  return "decimal" + bits + "(" + parameters.substr(0, first) + ", " +
         parameters.substr(first + 1, second - first - 1) + ")";
}

ArrowType decodeFormat(const std::string& f) {
  static const struct {
    const char* format;
    std::optional<ElementType> storage;
    const char* name;
  } kExact[] = {
      {"c", ElementType::Int8, "int8"},
      {"C", ElementType::UInt8, "uint8"},
      {"s", ElementType::Int16, "int16"},
      {"S", ElementType::UInt16, "uint16"},
      {"i", ElementType::Int32, "int32"},
      {"I", ElementType::UInt32, "uint32"},
      {"l", ElementType::Int64, "int64"},
      {"L", ElementType::UInt64, "uint64"},
      {"e", ElementType::Half, "float16"},
      {"f", ElementType::Float, "float32"},
      {"g", ElementType::Double, "float64"},
      {"tdD", ElementType::Int32, "date32[day]"},
      {"tdm", ElementType::Int64, "date64[ms]"},
      {"tts", ElementType::Int32, "time32[s]"},
      {"ttm", ElementType::Int32, "time32[ms]"},
      {"ttu", ElementType::Int64, "time64[us]"},
      {"ttn", ElementType::Int64, "time64[ns]"},
      {"b", std::nullopt, "bool"},
      {"u", std::nullopt, "string"},
      {"U", std::nullopt, "large_string"},
      {"vu", std::nullopt, "string_view"},
      {"z", std::nullopt, "binary"},
      {"Z", std::nullopt, "large_binary"},
      {"vz", std::nullopt, "binary_view"},
      {"+l", std::nullopt, "list"},
      {"+L", std::nullopt, "large_list"},
      {"+vl", std::nullopt, "list_view"},
      {"+vL", std::nullopt, "large_list_view"},
      {"+s", std::nullopt, "struct"},
      {"+m", std::nullopt, "map"},
      {"+r", std::nullopt, "run_end_encoded"},
      {"tiM", std::nullopt, "month_interval"},
      {"tiD", std::nullopt, "day_time_interval"},
      {"tin", std::nullopt, "month_day_nano_interval"},
  };
  if (f == "n") return {std::nullopt, "null", true};
  for (const auto& entry : kExact) {
    if (f == entry.format) return {entry.storage, entry.name};
  }
  if (f.size() >= 4 && startsWith(f, "ts") && f[3] == ':') {
    const std::string zone = f.substr(4);
    return {ElementType::Int64,
            "timestamp[" + timeUnit(f[2]) + (zone.empty() ? "" : ", tz=" + zone) + "]"};
  }
  if (f.size() == 3 && startsWith(f, "tD")) {
    return {ElementType::Int64, "duration[" + timeUnit(f[2]) + "]"};
  }
  if (startsWith(f, "d:")) return {std::nullopt, decimalName(f.substr(2))};
  if (startsWith(f, "w:")) return {std::nullopt, "fixed_size_binary[" + f.substr(2) + "]"};
  if (startsWith(f, "+w:")) return {std::nullopt, "fixed_size_list[" + f.substr(3) + "]"};
  if (startsWith(f, "+u")) return {std::nullopt, "union"};
  return {std::nullopt, "with format \"" + printableFormat(f.c_str()) + "\""};
}

ArrowType decodeSchema(const ArrowSchema& schema) {
  if (schema.format == nullptr) return {std::nullopt, "without a format"};
  ArrowType type = decodeFormat(schema.format);
  if (schema.dictionary != nullptr) {
    // The buffer of a dictionary-encoded column holds indices, not values.
    const std::string values =
        schema.dictionary->format ? decodeFormat(schema.dictionary->format).name : "?";
    return {std::nullopt, "dictionary<values=" + values + ", indices=" + type.name + ">"};
  }
  return type;
}

const char* useText(ColumnUse use) {
  return use == ColumnUse::Values ? "a numeric column" : "an integer column";
}

bool accepts(ColumnUse use, ElementType type) {
  return use == ColumnUse::Values ? type != ElementType::Boolean : isInteger(type);
}

[[noreturn]] void refuseType(const std::string& argument, ColumnUse use, const std::string& found) {
  throw py::type_error(argument + ": expected " + useText(use) + ", got " + found);
}

[[noreturn]] void malformed(const std::string& argument, const std::string& what) {
  throw py::value_error(argument + ": malformed Arrow array: " + what);
}

// One chunk of a primitive Arrow array, `extraOffset` further on (a struct's own offset).
Column arrowChunk(const ArrowArray& array, ElementType type, std::int64_t extraOffset,
                  std::int64_t length, const std::string& argument) {
  if (array.release == nullptr) malformed(argument, "the array was released");
  if (array.n_buffers != 2) {
    malformed(argument, "expected 2 buffers, found " + std::to_string(array.n_buffers));
  }
  if (array.length < 0 || array.offset < 0 || extraOffset < 0) {
    malformed(argument, "negative length or offset");
  }
  // Offsets count bits in the validity bitmap: every sum below must stay within int64 in bits.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 8;
  if (array.offset > limit || extraOffset > limit) {
    malformed(argument, "offset and length beyond the array");
  }
  const std::int64_t offset = array.offset + extraOffset;
  if (offset > limit || length > limit - offset || length > array.length - extraOffset) {
    malformed(argument, "offset and length beyond the array");
  }
  if (array.buffers == nullptr || (length > 0 && array.buffers[1] == nullptr)) {
    malformed(argument, "no value buffer");
  }
  Column column{type, nullptr, static_cast<std::ptrdiff_t>(elementSize(type)), length};
  if (length > 0) {
    column.data = static_cast<const unsigned char*>(array.buffers[1]) + offset * column.stride;
  }
  if (array.null_count != 0 && length > 0) {
    if (array.buffers[0] == nullptr) {
      if (array.null_count > 0) malformed(argument, "nulls without a validity bitmap");
    } else {
      column.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
      column.validityOffset = offset;
    }
  }
  return column;
}

// ---- Arrow PyCapsule interface ----

template <typename Record>
Record* capsulePointer(const py::object& capsule, const char* name, const std::string& argument) {
  void* pointer = PyCapsule_GetPointer(capsule.ptr(), name);
  if (pointer == nullptr) {
    PyErr_Clear();
    throw py::type_error(argument + ": the Arrow PyCapsule interface gave no \"" +
                         std::string(name) + "\" capsule");
  }
  return static_cast<Record*>(pointer);
}

// Is this schema a struct whose fields are the columns? Refuses what can be neither a column nor
// a table for the caller.
bool isTable(const ArrowSchema& schema, bool fields, const std::string& argument) {
  const bool isStruct = schema.format != nullptr && std::strcmp(schema.format, "+s") == 0 &&
                        schema.dictionary == nullptr;
  if (fields && !isStruct) {
    throw py::type_error(argument +
                         ": expected a table (a struct of columns) or a sequence of columns, "
                         "got an Arrow column of type " +
                         decodeSchema(schema).name);
  }
  if (isStruct &&
      (schema.n_children < 0 || (schema.n_children > 0 && schema.children == nullptr))) {
    malformed(argument, "a struct schema without its fields");
  }
  if (!fields && isStruct && schema.n_children != 1) {
    throw py::type_error(argument + ": expected one column, got a table of " +
                         std::to_string(schema.n_children) + " columns");
  }
  return isStruct;
}

// Declares the columns that `schema` describes (one, or one per field), refusing any whose type
// the caller cannot use, before a single chunk is read.
void declareColumns(std::vector<ChunkedColumn>& columns, const ArrowSchema& schema, bool fields,
                    const std::string& argument, ColumnUse use) {
  if (!isTable(schema, fields, argument)) {
    const ArrowType type = decodeSchema(schema);
    if (!(type.nullType && use == ColumnUse::Values) &&
        !(type.storage && accepts(use, *type.storage))) {
      refuseType(argument, use, "an Arrow column of type " + type.name);
    }
    columns.push_back({{}, type.name, argument});
    return;
  }
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    if (schema.children[i] == nullptr) malformed(argument, "a struct schema without its fields");
    const ArrowSchema& field = *schema.children[i];
    const std::string name =
        !fields ? argument
                : argument + "[" +
                      (field.name && *field.name ? "\"" + std::string(field.name) + "\""
                                                 : std::to_string(i)) +
                      "]";
    const ArrowType type = decodeSchema(field);
    if (!(type.nullType && use == ColumnUse::Values) &&
        !(type.storage && accepts(use, *type.storage))) {
      refuseType(name, use, "an Arrow column of type " + type.name);
    }
    columns.push_back({{}, type.name, name});
  }
}

// Appends one array's chunk to each of the columns that declareColumns made for its schema, the
// last ones of `columns`.
void appendChunk(std::vector<ChunkedColumn>& columns, const ArrowSchema& schema,
                 const ArrowArray& array, bool fields, const std::string& argument) {
  if (array.release == nullptr) malformed(argument, "the array was released");
  if (!isTable(schema, fields, argument)) {
    const ArrowType type = decodeSchema(schema);
    if (type.nullType || array.length == 0) return;  // nothing to read
    columns.back().chunks.push_back(arrowChunk(array, *type.storage, 0, array.length, argument));
    return;
  }
  if (array.n_children != schema.n_children || array.children == nullptr) {
    malformed(argument, "the array and its schema disagree on the number of columns");
  }
  if (array.null_count != 0 && array.n_buffers >= 1 && array.buffers != nullptr &&
      array.buffers[0] != nullptr) {
    throw py::value_error(argument + ": rows that are null as a whole are not supported");
  }
  if (array.length == 0) return;
  const std::size_t base = columns.size() - static_cast<std::size_t>(schema.n_children);
  for (std::int64_t i = 0; i < schema.n_children; ++i) {
    ChunkedColumn& column = columns[base + static_cast<std::size_t>(i)];
    const ArrowType type = decodeSchema(*schema.children[i]);
    if (type.nullType) continue;
    if (array.children[i] == nullptr) malformed(argument, "a struct array without its fields");
    column.chunks.push_back(
        arrowChunk(*array.children[i], *type.storage, array.offset, array.length, column.argument));
  }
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
  return std::nullopt;
}

}  // namespace

// ---- ColumnSet ----

void ColumnSet::addArrowArray(const py::object& object, const std::string& argument, ColumnUse use,
                              bool fields) {
  const py::tuple capsules = object.attr("__arrow_c_array__")();
  if (capsules.size() != 2) {
    throw py::type_error(argument + ": __arrow_c_array__ must give two capsules");
  }
  const auto* schema = capsulePointer<ArrowSchema>(capsules[0], "arrow_schema", argument);
  const auto* array = capsulePointer<ArrowArray>(capsules[1], "arrow_array", argument);
  holders_->objects.push_back(capsules);
  declareColumns(columns_, *schema, fields, argument, use);
  appendChunk(columns_, *schema, *array, fields, argument);
}

void ColumnSet::addArrowStream(const py::object& object, const std::string& argument, ColumnUse use,
                               bool fields) {
  const py::object capsule = object.attr("__arrow_c_stream__")();
  auto* stream = capsulePointer<ArrowArrayStream>(capsule, "arrow_array_stream", argument);
  holders_->objects.push_back(capsule);
  if (stream->release == nullptr) malformed(argument, "the stream was released");
  const auto fail = [&](int code) {
    if (PyErr_Occurred()) throw py::error_already_set();
    const char* message = stream->get_last_error(stream);
    throw py::value_error(argument + ": the Arrow stream failed: " +
                          (message ? std::string(message) : std::strerror(code)));
  };

  holders_->schemas.push_back(std::make_unique<ArrowSchema>());
  ArrowSchema& schema = *holders_->schemas.back();
  std::memset(&schema, 0, sizeof schema);
  if (const int code = stream->get_schema(stream, &schema)) fail(code);
  // Every column's type is checked before a single chunk is read.
  declareColumns(columns_, schema, fields, argument, use);
  while (true) {
    auto array = std::make_unique<ArrowArray>();
    std::memset(array.get(), 0, sizeof *array);
    if (const int code = stream->get_next(stream, array.get())) fail(code);
    if (array->release == nullptr) break;  // the end of the stream
    holders_->arrays.push_back(std::move(array));
    appendChunk(columns_, schema, *holders_->arrays.back(), fields, argument);
  }
}

void ColumnSet::addNumpy(py::array array, const std::string& argument, ColumnUse use,
                         const std::string& origin) {
  if (py::hasattr(array, "mask")) {
    throw py::type_error(argument +
                         ": masked arrays are not supported; pass .compressed() or "
                         ".filled(numpy.nan) instead");
  }
  if (array.ndim() != 1) {
    // A lone number, or an object NumPy could only wrap whole, is named as the caller gave it.
    const bool wrapped = array.ndim() == 0 && origin != "a NumPy array";
    throw py::type_error(argument + ": expected a one-dimensional column, got " + origin +
                         (wrapped ? "" : " of " + std::to_string(array.ndim()) + " dimensions"));
  }
  if (!array.dtype().attr("isnative").cast<bool>()) {
    array = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
  }
  const py::dtype dtype = array.dtype();
  const std::string typeName = dtype.attr("name").cast<std::string>();
  const std::optional<ElementType> element = numpyElement(dtype);
  if (!element || !accepts(use, *element)) {
    refuseType(argument, use, origin + " of dtype " + typeName);
  }
  Column column{*element, array.data(), static_cast<std::ptrdiff_t>(array.strides(0)),
                static_cast<std::int64_t>(array.shape(0))};
  const std::string kind = dtype.attr("kind").cast<std::string>();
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
      holders_->bitmaps.push_back(std::move(bitmap));
      column.validity = holders_->bitmaps.back().data();
    }
  }
  holders_->objects.push_back(array);
  ChunkedColumn chunked{{}, typeName, argument};
  if (column.length > 0) chunked.chunks.push_back(column);
  columns_.push_back(std::move(chunked));
}

void ColumnSet::addColumn(py::handle value, const std::string& argument, ColumnUse use) {
  if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
    refuseType(argument, use, "a " + std::string(Py_TYPE(value.ptr())->tp_name));
  }
  const py::object object = py::reinterpret_borrow<py::object>(value);
  if (py::isinstance<py::array>(object)) {
    return addNumpy(py::reinterpret_borrow<py::array>(object), argument, use, "a NumPy array");
  }
  if (py::hasattr(object, "__arrow_c_array__")) return addArrowArray(object, argument, use, false);
  if (py::hasattr(object, "__arrow_c_stream__")) {
    return addArrowStream(object, argument, use, false);
  }
  // Anything else NumPy can make an array of: lists, tuples, buffers, array-likes.
  const std::string origin = "a " + std::string(Py_TYPE(object.ptr())->tp_name);
  py::object array;
  try {
    array = py::module_::import("numpy").attr("asarray")(object);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
    py::raise_from(error, PyExc_TypeError,
                   (argument + ": expected a one-dimensional column, got " + origin +
                    " that NumPy cannot make an array of")
                       .c_str());
    throw py::error_already_set();
  }
  addNumpy(py::reinterpret_borrow<py::array>(array), argument, use, origin);
}

void ColumnSet::addColumns(py::handle value, const std::string& argument, ColumnUse use) {
  const py::object object = py::reinterpret_borrow<py::object>(value);
  if (py::isinstance<py::array>(object)) {
    // Rows or columns? Either reading would be a silent guess.
    throw py::type_error(argument +
                         ": expected a table or a sequence of columns, got a NumPy array; pass "
                         "list(array.T) for its columns or list(array) for its rows");
  }
  if (py::hasattr(object, "__arrow_c_array__")) return addArrowArray(object, argument, use, true);
  if (py::hasattr(object, "__arrow_c_stream__")) return addArrowStream(object, argument, use, true);
  if (py::isinstance<py::dict>(object)) {
    throw py::type_error(argument +
                         ": expected a table or a sequence of columns, got a dict; pass "
                         "list(d.values()) for its values in order");
  }
  if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object) ||
      !py::hasattr(object, "__iter__")) {
    throw py::type_error(argument + ": expected a table or a sequence of columns, got a " +
                         std::string(Py_TYPE(object.ptr())->tp_name));
  }
  std::size_t i = 0;
  for (const py::handle item : object) {
    addColumn(item, argument + "[" + std::to_string(i++) + "]", use);
  }
}

// ---- Keys ----

namespace {

// How a key column's values are stored.
enum class KeyKind { Integers, Strings32, Strings64, Views, Nulls, Dictionary };

[[noreturn]] void refuseKeys(const std::string& argument, const std::string& found) {
  throw py::type_error(argument +
                       ": expected an integer, string, binary or dictionary column, got " + found);
}

KeyKind keyKindOf(const ArrowSchema& schema, const std::string& argument) {
  const ArrowType type = decodeSchema(schema);
  if (schema.dictionary != nullptr) {
    const std::optional<ElementType> indices = decodeFormat(schema.format).storage;
    if (!indices || !isInteger(*indices) || schema.dictionary->dictionary != nullptr) {
      refuseKeys(argument, "an Arrow column of type " + type.name);
    }
    try {
      keyKindOf(*schema.dictionary, argument);
    } catch (const py::type_error&) {
      refuseKeys(argument, "an Arrow column of type " + type.name);
    }
    return KeyKind::Dictionary;
  }
  if (type.nullType) return KeyKind::Nulls;
  if (type.storage && isInteger(*type.storage)) return KeyKind::Integers;
  const std::string format = schema.format;
  if (format == "u" || format == "z") return KeyKind::Strings32;
  if (format == "U" || format == "Z") return KeyKind::Strings64;
  if (format == "vu" || format == "vz") return KeyKind::Views;
  refuseKeys(argument, "an Arrow column of type " + type.name);
}

// use(Element{}) for an integer element type (key columns hold no other).
template <typename Use>
auto withIntegerElement(ElementType type, Use&& use) {
  return visitElement(type, [&](auto element) {
    if constexpr (std::is_integral_v<decltype(element)>) {
      return use(element);
    } else {
      return use(std::uint64_t{});  // unreachable: not an integer type
    }
  });
}

// Element `at` of an integer buffer widened to 64 bits (signed ones as their two's complement).
std::uint64_t widened(ElementType type, const void* data, long long at) {
  return withIntegerElement(type, [&](auto element) {
    return static_cast<std::uint64_t>(loadElement<decltype(element)>(data, at));
  });
}

// Elements [0, count) of an integer buffer with a byte stride, widened as widened() does: one
// loop per element type, not a switch per element.
template <typename Element>
void widenAll(const unsigned char* data, std::ptrdiff_t stride, std::size_t count,
              std::uint64_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint64_t>(
        loadElement<Element>(data + static_cast<std::ptrdiff_t>(i) * stride, 0));
  }
}

// Appends the ids of `count` integer keys of `type` at `data`, `stride` bytes apart. Aligned
// 64-bit keys side by side are interned where they lie; others are widened into a copy first.
void appendIntegerKeys(ElementType type, const void* data, std::ptrdiff_t stride, std::size_t count,
                       KeyTable& table, std::vector<std::uint32_t>& out, Interrupt& interrupt) {
  const std::size_t at = out.size();
  out.resize(at + count);
  const bool wide = type == ElementType::Int64 || type == ElementType::UInt64;
  if (wide && stride == 8 && reinterpret_cast<std::uintptr_t>(data) % alignof(std::uint64_t) == 0) {
    table.internIntegers(static_cast<const std::uint64_t*>(data), count, out.data() + at,
                         &interrupt);
    return;
  }
  std::vector<std::uint64_t> values(count);
  withIntegerElement(type, [&](auto element) {
    widenAll<decltype(element)>(static_cast<const unsigned char*>(data), stride, count,
                                values.data());
  });
  table.internIntegers(values.data(), count, out.data() + at, &interrupt);
}

// One chunk of a key column that is not a dictionary, its slice offset applied: the key of each
// row, read in place.
struct KeyChunk {
  KeyKind kind;
  ElementType integer = ElementType::Int64;  // Integers: the element type
  const ArrowArray* array;
  std::int64_t offset;
  std::int64_t length;
  const std::uint8_t* validity;
  const std::string* argument;

  bool isValid(std::int64_t i) const {
    if (kind == KeyKind::Nulls) return false;
    if (validity == nullptr) return true;
    const std::int64_t bit = offset + i;
    return (validity[bit >> 3] >> (bit & 7)) & 1;
  }

  // Integers: row i widened to 64 bits.
  std::uint64_t integerAt(std::int64_t i) const {
    return widened(integer, array->buffers[1], static_cast<long long>(offset + i));
  }

  // Strings and binaries: the bytes of row i.
  std::string_view bytesAt(std::int64_t i) const {
    const std::int64_t at = offset + i;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    const char* data = nullptr;
    if (kind == KeyKind::Views) {
      const auto* view = static_cast<const unsigned char*>(array->buffers[1]) + 16 * at;
      const auto size = loadElement<std::int32_t>(view, 0);
      if (size < 0) malformed(*argument, "a string view of negative length");
      if (size <= 12)
        return {reinterpret_cast<const char*>(view) + 4, static_cast<std::size_t>(size)};
      const auto buffer = loadElement<std::int32_t>(view, 2);
      // Data buffers sit between the views and the trailing buffer of their sizes.
      if (buffer < 0 || buffer + 4 > array->n_buffers) {
        malformed(*argument, "a string view into a buffer the array does not have");
      }
      data = static_cast<const char*>(array->buffers[2 + buffer]);
      begin = loadElement<std::int32_t>(view, 3);
      end = begin + size;
    } else {
      data = static_cast<const char*>(array->buffers[2]);
      if (kind == KeyKind::Strings32) {
        begin = loadElement<std::int32_t>(array->buffers[1], static_cast<long long>(at));
        end = loadElement<std::int32_t>(array->buffers[1], static_cast<long long>(at + 1));
      } else {
        begin = loadElement<std::int64_t>(array->buffers[1], static_cast<long long>(at));
        end = loadElement<std::int64_t>(array->buffers[1], static_cast<long long>(at + 1));
      }
    }
    if (begin < 0 || end < begin) malformed(*argument, "string offsets out of order");
    if (end > begin && data == nullptr) malformed(*argument, "no data buffer");
    return {data + begin, static_cast<std::size_t>(end - begin)};
  }

  std::uint32_t idAt(std::int64_t i, KeyTable& table) const {
    if (!isValid(i)) return table.intern(KeyTable::nullKey());
    if (kind == KeyKind::Integers) return table.internInteger(integerAt(i));
    return table.intern(KeyTable::bytesKey(bytesAt(i)));
  }
};

// Checks the buffers a chunk of `kind` reads and makes its view: rows [extraOffset, +length) of
// `array` (a struct's own offset, for a column of a table).
KeyChunk keyChunkOf(KeyKind kind, const ArrowSchema& schema, const ArrowArray& array,
                    std::int64_t extraOffset, std::int64_t length, const std::string& argument) {
  if (array.release == nullptr) malformed(argument, "the array was released");
  if (array.length < 0 || array.offset < 0 || extraOffset < 0 || length < 0 ||
      length > array.length - extraOffset) {
    malformed(argument, "offset and length beyond the array");
  }
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 16;
  if (array.offset > limit || array.length > limit) {
    malformed(argument, "offset and length beyond the array");
  }
  // Validity and values; strings add their data, views at least their buffer of data sizes.
  const std::int64_t wanted = kind == KeyKind::Nulls                                     ? 0
                              : kind == KeyKind::Integers || kind == KeyKind::Dictionary ? 2
                                                                                         : 3;
  if (array.n_buffers < wanted || (wanted > 0 && array.buffers == nullptr)) {
    malformed(argument, "expected " + std::to_string(wanted) + " buffers, found " +
                            std::to_string(array.n_buffers));
  }
  KeyChunk chunk{kind,    ElementType::Int64, &array, array.offset + extraOffset, length,
                 nullptr, &argument};
  if (kind == KeyKind::Nulls || length == 0) return chunk;
  if (array.buffers[1] == nullptr) malformed(argument, "no value buffer");
  if (kind == KeyKind::Integers || kind == KeyKind::Dictionary) {
    chunk.integer = *decodeFormat(schema.format).storage;
  }
  if (array.null_count != 0 && array.buffers[0] != nullptr) {
    chunk.validity = static_cast<const std::uint8_t*>(array.buffers[0]);
  } else if (array.null_count > 0) {
    malformed(argument, "nulls without a validity bitmap");
  }
  return chunk;
}

// Appends the ids of rows [extraOffset, +length) of one array of a key column.
void appendKeys(const ArrowSchema& schema, const ArrowArray& array, std::int64_t extraOffset,
                std::int64_t length, const std::string& argument, KeyTable& table,
                std::vector<std::uint32_t>& out, Interrupt& interrupt) {
  const KeyKind kind = keyKindOf(schema, argument);
  const KeyChunk chunk = keyChunkOf(kind, schema, array, extraOffset, length, argument);
  if (kind == KeyKind::Integers && chunk.validity == nullptr) {
    const std::size_t width = elementSize(chunk.integer);
    appendIntegerKeys(chunk.integer,
                      static_cast<const unsigned char*>(array.buffers[1]) + chunk.offset * width,
                      static_cast<std::ptrdiff_t>(width), static_cast<std::size_t>(length), table,
                      out, interrupt);
    return;
  }
  if (kind != KeyKind::Dictionary) {
    for (std::int64_t i = 0; i < length; ++i) {
      interrupt.poll();
      out.push_back(chunk.idAt(i, table));
    }
    return;
  }
  // Indices into this chunk's dictionary, whose values get their ids as rows first use them.
  if (array.dictionary == nullptr) malformed(argument, "a dictionary array without its values");
  const ArrowArray& values = *array.dictionary;
  const KeyChunk dictionary = keyChunkOf(keyKindOf(*schema.dictionary, argument),
                                         *schema.dictionary, values, 0, values.length, argument);
  std::vector<std::int64_t> ids(static_cast<std::size_t>(values.length), -1);
  for (std::int64_t i = 0; i < length; ++i) {
    interrupt.poll();
    if (!chunk.isValid(i)) {
      out.push_back(table.intern(KeyTable::nullKey()));
      continue;
    }
    const auto index = static_cast<std::int64_t>(chunk.integerAt(i));
    if (index < 0 || index >= values.length) {
      malformed(argument, "dictionary index " + std::to_string(index) + " beyond the " +
                              std::to_string(values.length) + " values");
    }
    std::int64_t& id = ids[static_cast<std::size_t>(index)];
    if (id < 0) id = dictionary.idAt(index, table);
    out.push_back(static_cast<std::uint32_t>(id));
  }
}

// A key column's schema: the column itself, or the one field of a table of one column.
const ArrowSchema& keySchema(const ArrowSchema& schema, const std::string& argument) {
  return isTable(schema, false, argument) ? *schema.children[0] : schema;
}

void appendArrowKeys(const ArrowSchema& schema, const ArrowArray& array,
                     const std::string& argument, KeyTable& table, std::vector<std::uint32_t>& out,
                     Interrupt& interrupt) {
  if (array.release == nullptr) malformed(argument, "the array was released");
  if (!isTable(schema, false, argument)) {
    return appendKeys(schema, array, 0, array.length, argument, table, out, interrupt);
  }
  if (array.n_children != 1 || array.children == nullptr || array.children[0] == nullptr) {
    malformed(argument, "the array and its schema disagree on the number of columns");
  }
  appendKeys(*schema.children[0], *array.children[0], array.offset, array.length, argument, table,
             out, interrupt);
}

// A Python object as a key: an int, a str (its UTF-8 bytes), bytes, or None (also a float NaN or
// pandas.NA, the missing values of object columns).
std::uint32_t idOfObject(py::handle item, std::size_t row, const std::string& argument,
                         KeyTable& table) {
  if (item.is_none() || std::string(Py_TYPE(item.ptr())->tp_name) == "NAType" ||
      (PyFloat_Check(item.ptr()) && std::isnan(PyFloat_AsDouble(item.ptr())))) {
    return table.intern(KeyTable::nullKey());
  }
  if (PyIndex_Check(item.ptr()) && !PyBool_Check(item.ptr()) &&
      std::string(Py_TYPE(item.ptr())->tp_name) != "numpy.bool") {
    const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0) return table.internInteger(static_cast<std::uint64_t>(value));
    const unsigned long long large = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw py::value_error(argument + ": row " + std::to_string(row) +
                            " holds an integer beyond 64 bits");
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
  throw py::type_error(argument + ": expected integers, strings, bytes or None, got a " +
                       std::string(Py_TYPE(item.ptr())->tp_name) + " at row " +
                       std::to_string(row));
}

void appendNumpyKeys(py::array array, const std::string& argument, const std::string& origin,
                     KeyTable& table, std::vector<std::uint32_t>& out, Interrupt& interrupt) {
  const py::dtype dtype = array.dtype();
  const std::string typeName = dtype.attr("name").cast<std::string>();
  if (array.ndim() != 1) {
    throw py::type_error(argument + ": expected a one-dimensional column, got " + origin + " of " +
                         std::to_string(array.ndim()) + " dimensions");
  }
  const char kind = dtype.attr("kind").cast<std::string>()[0];
  if (kind == 'U' || kind == 'S' || kind == 'O') {
    std::size_t row = 0;
    for (const py::handle item : array.attr("tolist")()) {
      interrupt.poll();
      out.push_back(idOfObject(item, row++, argument, table));
    }
    return;
  }
  if (kind != 'i' && kind != 'u') refuseKeys(argument, origin + " of dtype " + typeName);
  if (!dtype.attr("isnative").cast<bool>()) {
    array = array.attr("astype")(dtype.attr("newbyteorder")("="));
  }
  appendIntegerKeys(*numpyElement(array.dtype()), array.data(),
                    static_cast<std::ptrdiff_t>(array.strides(0)),
                    static_cast<std::size_t>(array.shape(0)), table, out, interrupt);
}

}  // namespace

std::vector<std::uint32_t> readKeys(py::handle keys, const char* argument, std::size_t rows,
                                    KeyTable& table) {
  const std::string name = argument;
  const std::size_t known = table.size();
  std::vector<std::uint32_t> ids;
  Interrupt interrupt = signalInterrupt();  // a column of millions of keys takes a while
  try {
    ids.reserve(rows);
    const py::object object = py::reinterpret_borrow<py::object>(keys);
    if (py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object)) {
      refuseKeys(name, "a " + std::string(Py_TYPE(object.ptr())->tp_name));
    }
    if (py::isinstance<py::array>(object)) {
      appendNumpyKeys(py::reinterpret_borrow<py::array>(object), name, "a NumPy array", table, ids,
                      interrupt);
    } else if (py::hasattr(object, "__arrow_c_array__")) {
      const py::tuple capsules = object.attr("__arrow_c_array__")();
      if (capsules.size() != 2) {
        throw py::type_error(name + ": __arrow_c_array__ must give two capsules");
      }
      const auto* schema = capsulePointer<ArrowSchema>(capsules[0], "arrow_schema", name);
      const auto* array = capsulePointer<ArrowArray>(capsules[1], "arrow_array", name);
      keyKindOf(keySchema(*schema, name), name);
      appendArrowKeys(*schema, *array, name, table, ids, interrupt);
    } else if (py::hasattr(object, "__arrow_c_stream__")) {
      const py::object capsule = object.attr("__arrow_c_stream__")();
      auto* stream = capsulePointer<ArrowArrayStream>(capsule, "arrow_array_stream", name);
      if (stream->release == nullptr) malformed(name, "the stream was released");
      const auto fail = [&](int code) {
        if (PyErr_Occurred()) throw py::error_already_set();
        const char* message = stream->get_last_error(stream);
        throw py::value_error(name + ": the Arrow stream failed: " +
                              (message ? std::string(message) : std::strerror(code)));
      };
      ArrowSchema schema{};
      if (const int code = stream->get_schema(stream, &schema)) fail(code);
      const auto releaseSchema = [&] {
        if (schema.release != nullptr) schema.release(&schema);
      };
      try {
        keyKindOf(keySchema(schema, name), name);  // the type, before a single chunk is read
        while (true) {
          ArrowArray array{};
          if (const int code = stream->get_next(stream, &array)) fail(code);
          if (array.release == nullptr) break;  // the end of the stream
          try {
            appendArrowKeys(schema, array, name, table, ids, interrupt);
          } catch (...) {
            array.release(&array);
            throw;
          }
          array.release(&array);
        }
      } catch (...) {
        releaseSchema();
        throw;
      }
      releaseSchema();
    } else if (py::hasattr(object, "__array__")) {  // array-likes: as NumPy makes them
      const std::string origin = "a " + std::string(Py_TYPE(object.ptr())->tp_name);
      appendNumpyKeys(py::module_::import("numpy").attr("asarray")(object), name, origin, table,
                      ids, interrupt);
    } else if (py::hasattr(object, "__iter__")) {
      // Element by element: NumPy would silently turn a mix of numbers and strings into strings.
      std::size_t row = 0;
      for (const py::handle item : object) {
        interrupt.poll();
        ids.push_back(idOfObject(item, row++, name, table));
      }
    } else {
      refuseKeys(name, "a " + std::string(Py_TYPE(object.ptr())->tp_name));
    }
    if (ids.size() != rows) {
      throw py::value_error(name + ": expected " + std::to_string(rows) +
                            " keys, one per row of timestamps, got " + std::to_string(ids.size()));
    }
  } catch (...) {
    table.truncate(known);
    throw;
  }
  return ids;
}

}  // namespace vorn::python
