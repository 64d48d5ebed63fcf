// libFuzzer target over the object-path intake: schema views, the columns of a schema, the chunks
// of its arrays and the decoding of key columns. Each input draws one column of a drawn type
// (numbers, dates and timestamps, booleans, strings, large strings, string views, nulls,
// dictionaries), alone, as the one field of a struct or beside other fields of a table, in a few
// arrays with slice offsets, struct offsets and nulls; then it may break one record: released,
// negative or oversized lengths and offsets, a struct's rows beyond its field, buffer counts,
// missing buffers, nulls without a bitmap, dictionary indices beyond the values, string offsets
// out of order, string views into buffers the array does not have, null rows of a struct. Every
// buffer holds exactly the rows its record claims (records that lie about their buffers' sizes
// are the caller's breach and are not made), so the sanitizers flag any read outside it.
//
// What counts as a finding: a sanitizer report, a crash or hang, any exception other than an
// IntakeError whose message starts with its argument, an intact column refused for anything but
// its type, or values or keys that differ from those the records were built from.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow_arrays.h"
#include "fuzz_support.h"
#include "intake.h"
#include "key_columns.h"
#include "types.h"

namespace {

using namespace fuzz;
using vorn_test::TestArray;
using vorn_test::Texts;

enum class Kind { Numbers, Booleans, Strings, Views, Nulls, Dictionary };

// A drawn column type: its format, and for a dictionary the format of its string values.
struct ColumnType {
  Kind kind;
  std::string format;
};

// One row as it was built: null, a number's bits, or a text (a dictionary row: its value's).
struct Row {
  bool valid = true;
  std::uint64_t bits = 0;
  std::string text;
};

constexpr const char* kNumberFormats[] = {"c", "C", "s", "S",   "i",   "I",       "l",   "L",
                                          "e", "f", "g", "tdD", "tdm", "tsu:UTC", "tDn", "ttm"};

ColumnType drawType(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return {Kind::Booleans, "b"};
    case 1: return {Kind::Strings, in.PickValueInArray<std::string>({"u", "z", "U", "Z"})};
    case 2: return {Kind::Views, in.PickValueInArray<std::string>({"vu", "vz"})};
    case 3: return {Kind::Nulls, "n"};
    case 4: return {Kind::Dictionary, in.PickValueInArray<std::string>({"c", "s", "i", "L", "g"})};
    default: return {Kind::Numbers, in.PickValueInArray(kNumberFormats)};
  }
}

vorn::ElementType elementOf(const std::string& format) {
  ArrowSchema schema{};
  schema.format = format.c_str();
  return *vorn::viewSchema(schema).element;
}

int bytesOf(const std::string& format) {
  return static_cast<int>(vorn::elementSize(elementOf(format)));
}

// The `bytes` low bytes of each value, in native order.
std::vector<unsigned char> packed(const std::vector<std::uint64_t>& values, int bytes) {
  std::vector<unsigned char> out(values.size() * static_cast<std::size_t>(bytes));
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::memcpy(out.data() + i * static_cast<std::size_t>(bytes), &values[i],
                static_cast<std::size_t>(bytes));
  }
  return out;
}

std::unique_ptr<TestArray> fixedOf(const std::string& format,
                                   const std::vector<std::uint64_t>& bits,
                                   const vorn_test::Validity& valid) {
  const int bytes = format == "b" ? 1 : bytesOf(format);
  const std::vector<unsigned char> buffer = packed(bits, bytes);
  auto out = std::make_unique<TestArray>(format, static_cast<std::int64_t>(bits.size()));
  vorn_test::addValidity(*out, valid);
  out->addBuffer(buffer.data(), format == "b" ? (bits.size() + 7) / 8 : buffer.size());
  return out;
}

std::unique_ptr<TestArray> textsOf(const std::string& format, const Texts& texts) {
  if (format == "vu" || format == "vz") return vorn_test::viewArray(format.c_str(), texts);
  if (format == "u" || format == "z")
    return vorn_test::stringArray<std::int32_t>(format.c_str(), texts);
  return vorn_test::stringArray<std::int64_t>(format.c_str(), texts);
}

std::string drawText(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.PickValueInArray<std::string>({"a", "b", "", "a view beyond twelve"})
                          : in.ConsumeRandomLengthString(20);
}

// One array of `type` whose rows [offset, offset + rows.size()) are `rows`, the array's own
// offset and length set to them: rows before and after them are drawn too.
std::unique_ptr<TestArray> arrayOf(const ColumnType& type, std::vector<Row>& rows,
                                   std::size_t count, FuzzedDataProvider& in) {
  const std::size_t before = in.ConsumeIntegralInRange<std::size_t>(0, 9);
  const std::size_t after = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const std::size_t total = before + count + after;
  const bool nulls = type.kind != Kind::Nulls && in.ConsumeBool();
  std::vector<Row> all(total);
  for (Row& row : all) row.valid = !nulls || in.ConsumeProbability<float>() > 0.3f;
  vorn_test::Validity valid;
  if (nulls) {
    for (const Row& row : all) valid.push_back(row.valid);
  }
  std::unique_ptr<TestArray> out;
  switch (type.kind) {
    case Kind::Numbers:
    case Kind::Booleans: {
      std::vector<std::uint64_t> bits;
      for (Row& row : all) bits.push_back(row.bits = in.ConsumeIntegral<std::uint64_t>());
      out = fixedOf(type.format, bits, valid);
      break;
    }
    case Kind::Strings:
    case Kind::Views: {
      Texts texts;
      for (Row& row : all) {
        row.text = drawText(in);
        texts.push_back(row.valid ? std::optional<std::string>(row.text) : std::nullopt);
      }
      out = textsOf(type.format, texts);
      break;
    }
    case Kind::Nulls:
      for (Row& row : all) row.valid = false;
      out = vorn_test::nullArray(static_cast<std::int64_t>(total));
      break;
    case Kind::Dictionary: {
      // Strings, some of them null, indexed by `type.format` (a float index is refused).
      Texts values;
      const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(1, 6);
      for (std::size_t i = 0; i < size; ++i) {
        values.push_back(in.ConsumeProbability<float>() < 0.15f ? std::nullopt
                                                                : std::optional(drawText(in)));
      }
      std::vector<std::uint64_t> indices;
      for (Row& row : all) {
        const std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, size - 1);
        indices.push_back(type.format == "g" ? 0 : index);
        row.valid = row.valid && values[index].has_value();
        row.text = values[index].value_or("");
      }
      out = fixedOf(type.format, indices, valid);
      out->setDictionary(textsOf("u", values));
      break;
    }
  }
  out->array.offset = static_cast<std::int64_t>(before);
  out->array.length = static_cast<std::int64_t>(count);
  rows.insert(rows.end(), all.begin() + static_cast<std::ptrdiff_t>(before),
              all.begin() + static_cast<std::ptrdiff_t>(before + count));
  return out;
}

// ---- What the intake must give ----

bool isIntegerType(const ColumnType& type) {
  return type.kind == Kind::Numbers && vorn::isInteger(elementOf(type.format));
}

double doubleOf(const std::string& format, std::uint64_t bits) {
  return vorn::makeBufferView(elementOf(format), &bits, 1)->valueDouble(0);
}

std::vector<double> expectedValues(const ColumnType& type, const std::vector<Row>& rows) {
  std::vector<double> out;
  if (type.kind != Kind::Numbers) return out;
  for (const Row& row : rows) {
    const double value = doubleOf(type.format, row.bits);
    if (row.valid && std::isfinite(value)) out.push_back(value);
  }
  return out;
}

std::vector<std::string> expectedKeys(const ColumnType& type, const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    if (!row.valid) {
      out.push_back(vorn::KeyTable::nullKey());
    } else if (type.kind == Kind::Numbers) {
      const std::uint64_t widened = vorn::visitElement(elementOf(type.format), [&](auto element) {
        using Element = decltype(element);
        if constexpr (std::is_integral_v<Element>) {
          return static_cast<std::uint64_t>(vorn::loadElement<Element>(&row.bits, 0));
        } else {
          return std::uint64_t{0};  // no key column: refused before
        }
      });
      out.push_back(vorn::KeyTable::integerKey(widened));
    } else {
      out.push_back(vorn::KeyTable::bytesKey(row.text));
    }
  }
  return out;
}

bool usableForKeys(const ColumnType& type) {
  if (type.kind == Kind::Dictionary) return type.format != "g";
  return type.kind != Kind::Booleans && (type.kind != Kind::Numbers || isIntegerType(type));
}

// ---- Breaking one record ----

// Breaks one thing of `array` (a struct's when `table` is set) in a way a reader can see; returns
// false when it broke nothing.
bool breakRecord(TestArray& array, TestArray* table, FuzzedDataProvider& in) {
  ArrowArray& a = array.array;
  switch (in.ConsumeIntegralInRange(0, 12)) {
    case 0: a.release = nullptr; return true;
    case 1: a.length = in.PickValueInArray<std::int64_t>({-1, INT64_MIN}); return true;
    case 2:
      a.offset = in.PickValueInArray<std::int64_t>({-1, INT64_MAX, INT64_MAX / 16});
      return true;
    case 3: array.setBufferCount(in.PickValueInArray<std::int64_t>({-1, 0, 1, 2, 3})); return true;
    case 4: a.buffers = nullptr; return true;
    case 5:
      if (a.n_buffers < 2) return false;
      array.buffers()[1] = nullptr;
      return true;
    case 6:
      if (a.n_buffers < 1) return false;
      array.buffers()[0] = nullptr;
      a.null_count = in.ConsumeIntegralInRange<std::int64_t>(-1, 3);
      return true;
    case 7:
      if (a.dictionary == nullptr) return false;
      if (in.ConsumeBool()) {
        a.dictionary = nullptr;
      } else {
        a.dictionary->release = nullptr;
      }
      return true;
    case 8: {
      // Any index of the indices' type, or any offsets within the string bytes.
      if (a.n_buffers < 2 || a.buffers[1] == nullptr || a.length + a.offset <= 0) return false;
      auto* values = static_cast<unsigned char*>(const_cast<void*>(a.buffers[1]));
      const std::string format = array.schema.format;
      if (a.dictionary != nullptr) {
        const auto at = in.ConsumeIntegralInRange<std::int64_t>(0, a.offset + a.length - 1);
        const int bytes = bytesOf(format);
        const std::vector<unsigned char> index = in.ConsumeBytes<unsigned char>(bytes);
        if (!index.empty()) std::memcpy(values + at * bytes, index.data(), index.size());
        return true;
      }
      if ((format != "u" && format != "z") || a.n_buffers < 3) return false;
      const std::int64_t rows = a.offset + a.length;
      std::int32_t end;
      std::memcpy(&end, values + 4 * rows, 4);
      for (std::int64_t i = 0; i <= rows; ++i) {
        const std::int32_t offset = in.ConsumeIntegralInRange<std::int32_t>(0, end);
        std::memcpy(values + 4 * i, &offset, 4);
      }
      return true;
    }
    case 9: {
      const std::string format = array.schema.format;
      if ((format != "vu" && format != "vz") || a.n_buffers < 2 || a.buffers[1] == nullptr ||
          a.offset + a.length <= 0) {
        return false;
      }
      auto* view = static_cast<unsigned char*>(const_cast<void*>(a.buffers[1])) +
                   16 * in.ConsumeIntegralInRange<std::int64_t>(0, a.offset + a.length - 1);
      const std::int32_t value = in.PickValueInArray<std::int32_t>({-1, 1, 7, INT32_MIN});
      std::memcpy(view + (in.ConsumeBool() ? 0 : 8), &value, 4);  // its size or its buffer
      return true;
    }
    case 10:
      // Formats of types that no reader takes, of no type, or none (one of another element
      // width would be a lie about the buffers).
      array.schema.format =
          in.PickValueInArray<const char*>({"", "+s", "x", "tiD", "d:1", "\xff", "+w:", nullptr});
      return true;
    default: {
      if (table == nullptr) return false;
      ArrowArray& t = table->array;
      switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: t.offset += in.ConsumeIntegralInRange<std::int64_t>(1, 20); break;
        case 1: t.length = in.PickValueInArray<std::int64_t>({-1, t.length + 1, INT64_MAX}); break;
        case 2: t.n_children += in.ConsumeBool() ? 1 : -1; break;
        case 3: t.children[0] = nullptr; break;
        default: {
          static const std::uint8_t kNoRowValid[8] = {};
          table->buffers()[0] = kNoRowValid;
          t.null_count = 1;
          t.length = std::min<std::int64_t>(t.length, 64);
        }
      }
      return true;
    }
  }
}

// ---- Reading ----

// Runs one read; a refusal must be an IntakeError naming `argument` first. Returns the kind of
// the refusal, none when the read went through.
template <typename Read>
std::optional<vorn::IntakeError::Kind> attemptRead(const std::string& argument, Read&& read) {
  try {
    read();
  } catch (const vorn::IntakeError& error) {
    const std::string message = error.what();
    expect(
        error.argument().rfind(argument, 0) == 0 && message.rfind(error.argument() + ": ", 0) == 0,
        "a refusal that does not start with its argument: " + message);
    return error.kind();
  }
  return std::nullopt;
}

std::vector<double> valuesOf(const std::vector<vorn::ChunkedColumn>& columns, std::size_t i) {
  std::vector<double> out;
  for (const vorn::Column& chunk : columns[i].chunks) {
    std::vector<double> part(static_cast<std::size_t>(chunk.length));
    part.resize(static_cast<std::size_t>(vorn::copyFinite(chunk, 0, chunk.length, part.data())));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

void fuzzColumns(FuzzedDataProvider& in) {
  const ColumnType type = drawType(in);
  // 0: the column alone, 1: the one field of a struct, 2: the first field of a table.
  const int shape = in.ConsumeIntegralInRange(0, 2);
  const std::size_t chunkCount = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  std::vector<Row> rows;
  std::vector<std::unique_ptr<TestArray>> arrays;
  for (std::size_t c = 0; c < chunkCount; ++c) {
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    std::unique_ptr<TestArray> column = arrayOf(type, rows, count, in);
    if (shape == 0) {
      arrays.push_back(std::move(column));
      continue;
    }
    // The struct's rows are the column's: the struct's offset moves the column's own back.
    const std::int64_t structOffset =
        in.ConsumeIntegralInRange<std::int64_t>(0, column->array.offset);
    column->array.offset -= structOffset;
    column->array.length += structOffset;
    std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields;
    fields.emplace_back("x", std::move(column));
    if (shape == 2) {
      const std::vector<std::uint64_t> other(count + static_cast<std::size_t>(structOffset), 7);
      fields.emplace_back("", fixedOf("l", other, {}));
    }
    arrays.push_back(vorn_test::structArray(std::move(fields), static_cast<std::int64_t>(count)));
    arrays.back()->array.offset = structOffset;
  }

  bool broken = false;
  if (in.ConsumeProbability<float>() < 0.4f) {
    TestArray& target = *arrays[in.ConsumeIntegralInRange<std::size_t>(0, arrays.size() - 1)];
    broken =
        shape == 0 ? breakRecord(target, nullptr, in) : breakRecord(target.child(0), &target, in);
  }
  const ArrowSchema& schema = arrays.front()->schema;

  // Values and integers, as update and match take them.
  for (const vorn::ColumnUse use : {vorn::ColumnUse::Values, vorn::ColumnUse::Integers}) {
    std::vector<vorn::ChunkedColumn> columns;
    const auto refusal = attemptRead("values", [&] {
      const vorn::ArrowColumns arrow(
          schema, shape == 2, "values",
          [use](const vorn::SchemaView& field, const std::string& argument) {
            vorn::requireUsable(field, use, argument);
          });
      for (const auto& field : arrow.fields())
        columns.push_back({{}, field.type.name, field.argument});
      for (const auto& array : arrays) vorn::appendChunks(arrow, array->array, columns.data());
    });
    const bool usable = use == vorn::ColumnUse::Values
                            ? type.kind == Kind::Numbers || type.kind == Kind::Nulls
                            : isIntegerType(type);
    if (broken) continue;
    expect(
        refusal == (usable ? std::nullopt : std::optional(vorn::IntakeError::Kind::UnusableType)),
        "an intact column was " + std::string(refusal ? "refused" : "taken") + ": " + type.format);
    if (!refusal) expect(valuesOf(columns, 0) == expectedValues(type, rows), "values differ");
  }

  // Keys, as a keyed match takes them: one column, or a table of one.
  vorn::KeyTable table;
  std::vector<std::uint32_t> ids;
  vorn::Interrupt interrupt;
  const auto refusal = attemptRead("keys", [&] {
    const vorn::ArrowKeys keys(schema, "keys");
    for (const auto& array : arrays) keys.append(array->array, table, ids, interrupt);
  });
  if (broken) return;
  const bool usable = usableForKeys(type) && shape != 2;
  expect(refusal == (usable ? std::nullopt : std::optional(vorn::IntakeError::Kind::UnusableType)),
         "an intact key column was " + std::string(refusal ? "refused" : "taken") + ": " +
             type.format);
  if (refusal) return;
  std::vector<std::string> keys;
  for (const std::uint32_t id : ids) keys.push_back(table.canonical(id));
  expect(keys == expectedKeys(type, rows), "keys differ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  fuzzColumns(in);
  return 0;
}
