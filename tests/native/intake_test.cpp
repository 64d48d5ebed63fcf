// The object-path intake over hand-built Arrow arrays: schema views, the columns of a schema,
// chunks (slice offsets, nulls, a struct's offset), key columns of every kind, and the refusals
// of malformed records.
#include "intake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow_arrays.h"
#include "key_columns.h"
#include "schema.h"

namespace {

using namespace vorn;
using vorn_test::TestArray;
using vorn_test::Texts;

// Stands for a value that takes up a row but reaches no digest: in the chunk test it counts toward
// the column's length of 5, while copyFinite leaves it out of the values read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Passes when the call throws an IntakeError with this kind and exact message. A call that returns
// normally adds a non-fatal failure, so the test goes on to its next case; an exception of another
// type is not caught here and ends the test as a failure.
template <typename Call>
void expectRefusal(Call&& call, IntakeError::Kind kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "nothing refused; expected \"" << message << "\"";
  } catch (const IntakeError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.what(), message);
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test. It ties
    // argument() to the text: a refusal of values["a"] must report that field as its argument, not
    // just "values".
    EXPECT_EQ(message.rfind(error.argument() + ": ", 0), 0u) << "the message names the argument";
  }
}

// kType goes with columns whose type the caller cannot use, kValue with records that contradict
// themselves. A struct schema that lacks its fields counts as kValue, although no array has been
// read by then.
constexpr IntakeError::Kind kType = IntakeError::Kind::UnusableType;
constexpr IntakeError::Kind kValue = IntakeError::Kind::MalformedValue;

// Adapts requireUsable to the callback that ArrowColumns takes. The use is captured by value
// because the returned function outlives this call.
ArrowColumns::CheckType usableAs(ColumnUse use) {
  return [use](const SchemaView& type, const std::string& argument) {
    requireUsable(type, use, argument);
  };
}

// The columns that arrays of `schema` give, chunk by chunk, as update and match read them.
std::vector<ChunkedColumn> readColumns(const ArrowSchema& schema,
                                       const std::vector<const ArrowArray*>& arrays,
                                       bool table = false, ColumnUse use = ColumnUse::Values) {
  // The schema is checked here, before any array is looked at, so an unusable type is refused even
  // when the list of arrays is empty.
  const ArrowColumns columns(schema, table, "values", usableAs(use));
  std::vector<ChunkedColumn> out;
  for (const ArrowColumns::Field& field : columns.fields()) {
    // Starts the column with no chunks, under its field's type name and argument. The names come
    // from the schema, so a column of nulls still has them when no chunk is ever added.
    out.push_back({{}, field.type.name, field.argument});
  }
  // appendChunks gets a bare pointer to the first column and no count, so `out` must already hold
  // one entry per field, in field order.
  for (const ArrowArray* array : arrays) appendChunks(columns, *array, out.data());
  return out;
}

// The finite valid values of a column, in order, as the digests take them.
std::vector<double> valuesOf(const ChunkedColumn& column) {
  std::vector<double> out;
  for (const Column& chunk : column.chunks) {
    // Room for the whole chunk, since all its values may be finite and valid; the count that
    // copyFinite returns then cuts the vector down to what was written. A chunk of 2, null, 4 is
    // sized for 3 and ends with 2.
    std::vector<double> part(static_cast<std::size_t>(chunk.length));
    part.resize(static_cast<std::size_t>(copyFinite(chunk, 0, chunk.length, part.data())));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The canonical key of each row of arrays of `schema`, as the matcher's key table holds them.
std::vector<std::string> keysOf(const ArrowSchema& schema,
                                const std::vector<const ArrowArray*>& arrays) {
  const ArrowKeys keys(schema, "keys");
  // One table and one list of ids serve all the arrays, so a key that comes back in a later chunk
  // resolves to the entry it got in the first. Building the table anew per array would hide
  // mistakes in that sharing.
  KeyTable table;
  std::vector<std::uint32_t> ids;
  Interrupt interrupt;
  for (const ArrowArray* array : arrays) keys.append(*array, table, ids, interrupt);
  std::vector<std::string> canonical;
  // The ids are turned back into canonical keys, so the tests compare what a row means and do not
  // depend on the order in which the table hands out numbers.
  for (const std::uint32_t id : ids) canonical.push_back(table.canonical(id));
  return canonical;
}

// Takes the 64-bit pattern of the integer: a signed -1 is written as ~0 in the expectations below.
std::string integerKey(std::uint64_t value) { return KeyTable::integerKey(value); }
std::string textKey(const std::string& text) { return KeyTable::bytesKey(text); }
// A null row gets this key instead of being dropped, so the expected lists keep one entry per row.
const std::string kNullKey = KeyTable::nullKey();

// ---- Schema views ----

TEST(SchemaViewTest, DecodesEveryKindOfFormat) {
  // One format string and the view expected of it. `element` is empty for layouts that do not hold
  // plain numbers or booleans, and `unit` and `time` are None unless the format is temporal.
  struct Case {
    const char* format;
    Layout layout;
    std::optional<ElementType> element;
    TimeUnit unit;
    TimeKind time;
    const char* name;
  };
  // Temporal formats keep the element type of their integer storage, so "tdD" is Int32 and "ttn"
  // is Int64. What follows the colon of a timestamp is its zone: "tsn:UTC" is named with tz=UTC,
  // while "tsu:" has nothing there and gets no tz. A third number in a decimal format gives the
  // width, hence decimal256 for "d:40,3,256" and decimal128 for "d:5,2".
  const Case cases[] = {
      {"g", Layout::Fixed, ElementType::Double, TimeUnit::None, TimeKind::None, "float64"},
      {"C", Layout::Fixed, ElementType::UInt8, TimeUnit::None, TimeKind::None, "uint8"},
      {"e", Layout::Fixed, ElementType::Half, TimeUnit::None, TimeKind::None, "float16"},
      {"b", Layout::Bits, ElementType::Boolean, TimeUnit::None, TimeKind::None, "bool"},
      {"tdD", Layout::Fixed, ElementType::Int32, TimeUnit::Day, TimeKind::Date, "date32[day]"},
      {"ttn", Layout::Fixed, ElementType::Int64, TimeUnit::Nano, TimeKind::TimeOfDay, "time64[ns]"},
      {"tsu:", Layout::Fixed, ElementType::Int64, TimeUnit::Micro, TimeKind::Timestamp,
       "timestamp[us]"},
      {"tsn:UTC", Layout::Fixed, ElementType::Int64, TimeUnit::Nano, TimeKind::Timestamp,
       "timestamp[ns, tz=UTC]"},
      {"tDm", Layout::Fixed, ElementType::Int64, TimeUnit::Milli, TimeKind::Duration,
       "duration[ms]"},
      {"u", Layout::Binary32, std::nullopt, TimeUnit::None, TimeKind::None, "string"},
      {"Z", Layout::Binary64, std::nullopt, TimeUnit::None, TimeKind::None, "large_binary"},
      {"vu", Layout::BinaryView, std::nullopt, TimeUnit::None, TimeKind::None, "string_view"},
      {"n", Layout::Null, std::nullopt, TimeUnit::None, TimeKind::None, "null"},
      {"+s", Layout::Struct, std::nullopt, TimeUnit::None, TimeKind::None, "struct"},
      {"+l", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None, "list"},
      {"d:5,2", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None, "decimal128(5, 2)"},
      {"d:40,3,256", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None,
       "decimal256(40, 3)"},
      {"w:16", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None,
       "fixed_size_binary[16]"},
      {"tin", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None,
       "month_day_nano_interval"},
      // Only whole formats count here: "Lxyz" is no uint64, and a quote is escaped.
      {"Lxyz", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None, "with format \"Lxyz\""},
      {"\"\n", Layout::Other, std::nullopt, TimeUnit::None, TimeKind::None,
       "with format \"\\x22\\x0a\""},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.format);
    // Value-initialised, so flags, children and dictionary are zero or null and the format alone
    // decides the view.
    ArrowSchema schema{};
    schema.format = entry.format;
    const SchemaView view = viewSchema(schema);
    EXPECT_EQ(view.layout, entry.layout);
    EXPECT_EQ(view.element, entry.element);
    EXPECT_EQ(view.unit, entry.unit);
    EXPECT_EQ(view.time, entry.time);
    EXPECT_EQ(view.name, entry.name);
    EXPECT_EQ(view.dictionary, nullptr);
  }
}

TEST(SchemaViewTest, ReadsNullabilityAndDictionaries) {
  ArrowSchema values{};
  values.format = "u";
  ArrowSchema indices{};
  indices.format = "i";
  indices.flags = ARROW_FLAG_NULLABLE;
  // Linked by address: a later change to `values` shows through `indices`, which the last part of
  // this test relies on.
  indices.dictionary = &values;
  const SchemaView view = viewSchema(indices);
  EXPECT_TRUE(view.nullable);
  EXPECT_EQ(view.name, "dictionary<values=string, indices=int32>");
  // The layout is the indices', and no kernel reads indices as values.
  EXPECT_EQ(view.layout, Layout::Fixed);
  // `element` describes the stored index, whereas valueElement() describes what a row means as a
  // number. Code that feeds digests has to ask the second, or the indices 0, 1, 2 would be taken
  // for data.
  EXPECT_EQ(view.element, ElementType::Int32);
  EXPECT_EQ(view.valueElement(), std::nullopt);
  ASSERT_NE(view.dictionary, nullptr);
  EXPECT_EQ(view.dictionary->layout, Layout::Binary32);
  // The nullable flag was set on the indices alone and must not spread to the dictionary's own
  // view.
  EXPECT_FALSE(view.dictionary->nullable);

  // A dictionary whose values have no format keeps its name with "?" in their place. Once the
  // indices lose their format too, the view falls back to Layout::Other and the name no longer
  // mentions a dictionary. Neither case may read through the null pointer.
  values.format = nullptr;
  EXPECT_EQ(viewSchema(indices).name, "dictionary<values=?, indices=int32>");
  indices.format = nullptr;
  EXPECT_EQ(viewSchema(indices).name, "without a format");
  EXPECT_EQ(viewSchema(indices).layout, Layout::Other);
}

// This lookup is looser than viewSchema: "Lxyz" is UInt64 here but Layout::Other there. The two
// answers differ on purpose in these tests, so one function cannot simply stand in for the other.
TEST(SchemaViewTest, FirstCharacterTableOfTheAddressBasedMethods) {
  EXPECT_EQ(elementTypeOfFormat("g"), ElementType::Double);
  EXPECT_EQ(elementTypeOfFormat("Lxyz"), ElementType::UInt64);
  EXPECT_EQ(elementTypeOfFormat("b"), ElementType::Boolean);
  // Timestamps, strings and nulls are no primitive formats there, whatever follows.
  for (const char* format : {"tsu:", "u", "n", "+s", "", "x"}) {
    EXPECT_EQ(elementTypeOfFormat(format), std::nullopt) << format;
  }
}

// ---- Columns and chunks ----

TEST(ArrowColumnsTest, ChunksAreReadInPlaceWithTheirOffsetsAndNulls) {
  // The validity flags cover the physical rows, before the slice: the value 3 is null, and its
  // flag has to be found at the slice's offset plus one.
  auto first = vorn_test::fixedArray<double>("g", {1, 2, 3, 4, 5}, {true, true, false, true, true});
  first->array.offset = 1;  // rows 2, null, 4, 5 ...
  first->array.length = 3;  // ... but only the first three of them
  // An int32 array, read further down with its own schema and not as a chunk of the float64
  // column.
  auto second = vorn_test::fixedArray<std::int32_t>("i", {7, 8});
  auto third = vorn_test::fixedArray<double>("g", {});
  auto fourth = vorn_test::fixedArray<double>("g", {kNaN, 9});
  // One schema describes all three arrays, which become chunks of a single column.
  const auto columns = readColumns(first->schema, {&first->array, &third->array, &fourth->array});
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].typeName, "float64");
  EXPECT_EQ(columns[0].argument, "values");
  EXPECT_EQ(columns[0].chunks.size(), 2u) << "an empty array gives no chunk";
  // Three rows of the first slice and two of the fourth array. The null and the NaN are counted,
  // though valuesOf drops both.
  EXPECT_EQ(columns[0].length(), 5);
  EXPECT_EQ(valuesOf(columns[0]), (std::vector<double>{2, 4, 9}));
  // Buffer 1 holds the values, buffer 0 the validity bitmap. The pointer is the array's own memory
  // moved on by the offset of one, so the arrays must outlive the columns read from them.
  EXPECT_EQ(columns[0].chunks[0].data, static_cast<const double*>(first->buffers()[1]) + 1);
  EXPECT_EQ(valuesOf(readColumns(second->schema, {&second->array})[0]),
            (std::vector<double>{7, 8}));
}

TEST(ArrowColumnsTest, TemporalColumnsAreTheirIntegerStorage) {
  // The stored integers come through unscaled: neither the microsecond unit nor the zone changes
  // 10 or -20.
  auto stamps = vorn_test::fixedArray<std::int64_t>("tsu:UTC", {10, -20});
  const auto columns = readColumns(stamps->schema, {&stamps->array}, false, ColumnUse::Integers);
  EXPECT_EQ(columns[0].typeName, "timestamp[us, tz=UTC]");
  EXPECT_EQ(columns[0].chunks[0].type, ElementType::Int64);
  EXPECT_EQ(valuesOf(columns[0]), (std::vector<double>{10, -20}));
}

TEST(ArrowColumnsTest, TableFieldsAreSlicedByTheStructOffset) {
  std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields;
  fields.emplace_back("a",
                      vorn_test::fixedArray<double>("g", {1, 2, 3, 4}, {true, false, true, true}));
  // An empty field name cannot identify the column in a message, so its argument is expected to
  // use the position instead, values[1].
  fields.emplace_back("", vorn_test::fixedArray<std::uint8_t>("C", {5, 6, 7, 8}));
  fields.emplace_back("n", vorn_test::nullArray(4));
  auto table = vorn_test::structArray(std::move(fields), 4);
  table->child(1).array.offset = 1;  // its own offset, on top of the struct's
  // Counted from the child's own offset, so it covers 6, 7, 8. The struct's offset 1 plus its
  // length 2 comes to exactly these 3 rows, the largest slice that still fits.
  table->child(1).array.length = 3;
  table->array.offset = 1;
  table->array.length = 2;
  const auto columns = readColumns(table->schema, {&table->array}, true);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].argument, "values[\"a\"]");
  EXPECT_EQ(columns[1].argument, "values[1]");
  EXPECT_EQ(columns[2].typeName, "null");
  EXPECT_EQ(valuesOf(columns[0]), (std::vector<double>{3}));  // rows 1 (null) and 2
  // The offsets add up: 1 of the child and 1 of the struct start the slice at physical row 2,
  // which holds 7.
  EXPECT_EQ(valuesOf(columns[1]), (std::vector<double>{7, 8}));
  EXPECT_TRUE(columns[2].chunks.empty()) << "a column of nulls has nothing to read";

  // A table of one column is that column where one column is expected.
  std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> one;
  one.emplace_back("x", vorn_test::fixedArray<double>("g", {1, 2, 3}));
  auto single = vorn_test::structArray(std::move(one), 3);
  single->array.offset = 2;
  single->array.length = 1;
  const auto column = readColumns(single->schema, {&single->array});
  // Read as a single column, the field goes by the caller's plain "values"; values["x"] would be
  // its argument if the struct were read as a table.
  EXPECT_EQ(column[0].argument, "values");
  EXPECT_EQ(valuesOf(column[0]), (std::vector<double>{3}));
}

TEST(ArrowColumnsTest, RefusesTypesAndShapesTheCallerCannotUse) {
  auto strings = vorn_test::stringArray<std::int32_t>("u", {"a"});
  auto floats = vorn_test::fixedArray<double>("g", {1.5});
  auto nulls = vorn_test::nullArray(1);
  // The dictionary's values are float64, so a refusal here shows that the type of the values does
  // not make a dictionary column numeric.
  auto indices =
      vorn_test::dictionaryArray<std::int32_t>("i", {0}, vorn_test::fixedArray<double>("g", {1.5}));
  std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> two;
  two.emplace_back("a", vorn_test::fixedArray<double>("g", {1}));
  two.emplace_back("b", vorn_test::stringArray<std::int32_t>("u", {"x"}));
  auto table = vorn_test::structArray(std::move(two), 1);

  // Builds the columns from the schema alone and discards them, so these refusals have to come
  // from the constructor. The array is not passed at all.
  const auto refused = [](TestArray& records, bool asTable, ColumnUse use,
                          const std::string& message) {
    expectRefusal([&] { ArrowColumns(records.schema, asTable, "values", usableAs(use)); }, kType,
                  message);
  };
  refused(*strings, false, ColumnUse::Values,
          "values: expected a numeric column, got an Arrow column of type string");
  refused(*floats, false, ColumnUse::Integers,
          "values: expected an integer column, got an Arrow column of type float64");
  refused(*nulls, false, ColumnUse::Integers,
          "values: expected an integer column, got an Arrow column of type null");
  refused(*indices, false, ColumnUse::Values,
          "values: expected a numeric column, got an Arrow column of type "
          "dictionary<values=float64, indices=int32>");
  refused(*floats, true, ColumnUse::Values,
          "values: expected a table (a struct of columns) or a sequence of columns, got an Arrow "
          "column of type float64");
  // The count of columns is judged before their types: field "b" is a string, yet the message
  // speaks of 2 columns.
  refused(*table, false, ColumnUse::Values,
          "values: expected one column, got a table of 2 columns");
  // The fields are checked in order, each named.
  refused(*table, true, ColumnUse::Values,
          "values[\"b\"]: expected a numeric column, got an Arrow column of type string");
  // A column of nulls passes as Values, where it has nothing to add, while the Integers case above
  // refuses the same array.
  EXPECT_NO_THROW(ArrowColumns(nulls->schema, false, "values", usableAs(ColumnUse::Values)));
}

// Each case breaks one record of a valid float64 column of four rows (or of a table of it) and
// names the message of the refusal.
struct Malformed {
  const char* label;
  // A plain function pointer, so the lambdas in the table cannot capture. `column` is the table's
  // own first child, which lets an entry break the field, the struct or both.
  void (*breakRecords)(TestArray& column, TestArray& table);
  // Chooses what is read: the struct as a table, whose field errors name values["a"], or the child
  // as a lone column, whose errors name "values".
  bool readTable;
  std::string message;
};

// Apart from the broken record the array stays valid, so each message can be traced to one cause.
// For the huge offset, the largest int64 plus the length of 4 would overflow a signed sum, so a
// bound check that simply adds the two would not do.
const Malformed kMalformed[] = {
    {"released", [](TestArray& c, TestArray&) { c.array.release = nullptr; }, false,
     "values: malformed Arrow array: the array was released"},
    {"negative length", [](TestArray& c, TestArray&) { c.array.length = -1; }, false,
     "values: malformed Arrow array: negative length or offset"},
    {"negative offset", [](TestArray& c, TestArray&) { c.array.offset = -2; }, false,
     "values: malformed Arrow array: negative length or offset"},
    {"negative struct length", [](TestArray&, TestArray& t) { t.array.length = -1; }, true,
     "values[\"a\"]: malformed Arrow array: negative length or offset"},
    {"huge offset",
     [](TestArray& c, TestArray&) { c.array.offset = std::numeric_limits<std::int64_t>::max(); },
     false, "values: malformed Arrow array: offset and length beyond the array"},
    {"struct rows beyond its field",
     [](TestArray&, TestArray& t) {
       // Offset 2 plus length 3 asks for 5 rows of a field that has 4. The struct's own numbers
       // look plausible; the conflict shows only against the child.
       t.array.offset = 2;
       t.array.length = 3;
     },
     true, "values[\"a\"]: malformed Arrow array: offset and length beyond the array"},
    {"one buffer", [](TestArray& c, TestArray&) { c.setBufferCount(1); }, false,
     "values: malformed Arrow array: expected 2 buffers, found 1"},
    {"three buffers", [](TestArray& c, TestArray&) { c.setBufferCount(3); }, false,
     "values: malformed Arrow array: expected 2 buffers, found 3"},
    {"no buffers pointer", [](TestArray& c, TestArray&) { c.array.buffers = nullptr; }, false,
     "values: malformed Arrow array: no value buffer"},
    {"no value buffer", [](TestArray& c, TestArray&) { c.buffers()[1] = nullptr; }, false,
     "values: malformed Arrow array: no value buffer"},
    {"nulls without a bitmap", [](TestArray& c, TestArray&) { c.array.null_count = 2; }, false,
     "values: malformed Arrow array: nulls without a validity bitmap"},
    {"struct released", [](TestArray&, TestArray& t) { t.array.release = nullptr; }, true,
     "values: malformed Arrow array: the array was released"},
    {"struct without its children", [](TestArray&, TestArray& t) { t.array.n_children = 0; }, true,
     "values: malformed Arrow array: the array and its schema disagree on the number of "
     "columns"},
    {"struct with a null child", [](TestArray&, TestArray& t) { t.array.children[0] = nullptr; },
     true, "values: malformed Arrow array: a struct array without its fields"},
    {"struct rows null as a whole",
     [](TestArray&, TestArray& t) {
       // Bits run from the lowest up: 0x0E has bit 0 clear and bits 1 to 3 set, so row 0 is null
       // and the other three are valid, in line with the null_count of 1. Static, because the
       // array keeps the address after the lambda has returned.
       static const std::uint8_t kBitmap = 0x0E;
       t.buffers()[0] = &kBitmap;
       t.array.null_count = 1;
     },
     true, "values: rows that are null as a whole are not supported"},
};

TEST(ArrowColumnsTest, RefusesMalformedArrays) {
  for (const Malformed& entry : kMalformed) {
    SCOPED_TRACE(entry.label);
    // Built afresh for each entry, since breakRecords changes the arrays and one entry's damage
    // would otherwise reach the next.
    std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields;
    fields.emplace_back("a", vorn_test::fixedArray<double>("g", {1, 2, 3, 4}));
    auto table = vorn_test::structArray(std::move(fields), 4);
    entry.breakRecords(table->child(0), *table);
    TestArray& read = entry.readTable ? *table : table->child(0);
    // The lambda covers both the reading of the schema and the appending of chunks, so either
    // stage may raise the refusal.
    expectRefusal([&] { readColumns(read.schema, {&read.array}, entry.readTable); }, kValue,
                  entry.message);
  }
}

TEST(ArrowColumnsTest, RefusesStructSchemasWithoutTheirFields) {
  auto table = vorn_test::structArray({}, 1);
  table->schema.n_children = 2;  // with no children pointer
  // No arrays are passed, so the schema has to be refused before its fields are followed. The
  // second half of the test gives a children pointer whose single entry is null, which needs a
  // check of its own.
  expectRefusal([&] { readColumns(table->schema, {}, true); }, kValue,
                "values: malformed Arrow array: a struct schema without its fields");
  ArrowSchema* missing[] = {nullptr};
  table->schema.n_children = 1;
  table->schema.children = missing;
  expectRefusal([&] { readColumns(table->schema, {}, true); }, kValue,
                "values: malformed Arrow array: a struct schema without its fields");
}

// ---- Key columns ----

TEST(ArrowKeysTest, IntegerKeysOfEveryWidthAreOneKeyPerValue) {
  // As an int8, -1 is widened with its sign to 64 set bits, which is also the pattern of the
  // largest uint64. The first row of `wide` therefore shares its key with -1: keys follow the bits
  // and not the signedness of the column.
  auto bytes = vorn_test::fixedArray<std::int8_t>("c", {-1, 5, -1}, {true, true, true});
  auto wide = vorn_test::fixedArray<std::uint64_t>("L", {~std::uint64_t{0}, 5});
  // The second row still stores a 6 behind its null flag; the key must come from the flag, not
  // from the leftover value.
  auto stamps = vorn_test::fixedArray<std::int64_t>("tsn:", {5, 6}, {true, false});
  const std::string all = integerKey(~std::uint64_t{0});
  EXPECT_EQ(keysOf(bytes->schema, {&bytes->array}),
            (std::vector<std::string>{all, integerKey(5), all}));
  EXPECT_EQ(keysOf(wide->schema, {&wide->array}), (std::vector<std::string>{all, integerKey(5)}));
  EXPECT_EQ(keysOf(stamps->schema, {&stamps->array}),
            (std::vector<std::string>{integerKey(5), kNullKey}));
  // A slice: its own offset and length, its nulls read from the same bit on.
  bytes->array.offset = 1;
  bytes->array.length = 2;
  // The slice covers the physical rows 1 and 2, that is 5 and -1.
  EXPECT_EQ(keysOf(bytes->schema, {&bytes->array}), (std::vector<std::string>{integerKey(5), all}));
}

TEST(ArrowKeysTest, StringBinaryAndViewKeys) {
  // Covers what the layouts treat differently: a null next to an empty text, a repeated text, and
  // one of 25 bytes. A string view holds up to 12 bytes within itself and refers to a separate
  // buffer for longer ones, so both of its forms occur.
  const Texts texts = {"a", std::nullopt, "", "a longer text than twelve", "a"};
  // One expectation for all six arrays: text and binary, 32-bit and 64-bit offsets, and views must
  // yield the same key for the same bytes, or columns of different types could not be matched with
  // each other.
  const std::vector<std::string> expected = {textKey("a"), kNullKey, textKey(""),
                                             textKey("a longer text than twelve"), textKey("a")};
  std::vector<std::unique_ptr<TestArray>> arrays;
  arrays.push_back(vorn_test::stringArray<std::int32_t>("u", texts));
  arrays.push_back(vorn_test::stringArray<std::int32_t>("z", texts));
  arrays.push_back(vorn_test::stringArray<std::int64_t>("U", texts));
  arrays.push_back(vorn_test::stringArray<std::int64_t>("Z", texts));
  arrays.push_back(vorn_test::viewArray("vu", texts));
  arrays.push_back(vorn_test::viewArray("vz", texts));
  for (const auto& array : arrays) {
    SCOPED_TRACE(array->schema.format);
    EXPECT_EQ(keysOf(array->schema, {&array->array}), expected);
    // Rows 3 and 4 are left, the long text and the last "a". An intake that ignored the offset
    // would return the first "a" and the null instead.
    array->array.offset = 3;
    array->array.length = 2;
    EXPECT_EQ(keysOf(array->schema, {&array->array}),
              (std::vector<std::string>{expected[3], expected[4]}));
  }
  auto nulls = vorn_test::nullArray(2);
  EXPECT_EQ(keysOf(nulls->schema, {&nulls->array}), (std::vector<std::string>{kNullKey, kNullKey}));
}

// Indices mean nothing outside their own chunk: 0 is "x" in the first dictionary and "y" in the
// second, so the keys have to be built from the values.
TEST(ArrowKeysTest, DictionaryKeysAreTheirValuesWhateverTheChunksDictionary) {
  auto first = vorn_test::dictionaryArray<std::int8_t>(
      "c", {1, 0, 1, 0}, vorn_test::stringArray<std::int32_t>("u", {"x", "y"}),
      {true, true, false, true});
  // Another chunk of the same column, with its own dictionary and a slice offset.
  auto second = vorn_test::dictionaryArray<std::int8_t>(
      "c", {9, 0, 1}, vorn_test::stringArray<std::int32_t>("u", {"y", std::nullopt}));
  // Leaves index 9 outside the slice. It would be beyond the 2 values, yet must cause no refusal,
  // because its row is not read.
  second->array.offset = 1;
  second->array.length = 2;
  // Indices 1, 0, null, 0 give y, x, null, x from the first chunk. The second gives y for index 0
  // and a null for index 1, whose dictionary value is null: a null index and a null value end as
  // the same key.
  EXPECT_EQ(keysOf(first->schema, {&first->array, &second->array}),
            (std::vector<std::string>{textKey("y"), textKey("x"), kNullKey, textKey("x"),
                                      textKey("y"), kNullKey}));
}

TEST(ArrowKeysTest, TableOfOneColumnIsThatColumnSlicedByTheStruct) {
  std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields;
  fields.emplace_back("k", vorn_test::stringArray<std::int32_t>("u", {"a", "b", "c"}));
  auto table = vorn_test::structArray(std::move(fields), 3);
  // The struct's slice applies to its string field, leaving rows 1 and 2, "b" and "c".
  table->array.offset = 1;
  table->array.length = 2;
  EXPECT_EQ(keysOf(table->schema, {&table->array}),
            (std::vector<std::string>{textKey("b"), textKey("c")}));
}

TEST(ArrowKeysTest, RefusesKeyColumnsOfOtherTypes) {
  const std::string expected = "keys: expected an integer, string, binary or dictionary column, ";
  auto floats = vorn_test::fixedArray<double>("g", {1.5});
  // Refused by type, so the contents do not matter; booleans are not taken for integers even
  // though they are stored as bits.
  auto booleans = vorn_test::fixedArray<std::uint8_t>("b", {1});
  auto floatValues =
      vorn_test::dictionaryArray<std::int32_t>("i", {0}, vorn_test::fixedArray<double>("g", {1.5}));
  // One level of dictionary is accepted and no more: the values here are themselves a dictionary,
  // and the message spells out both levels.
  auto nested = vorn_test::dictionaryArray<std::int32_t>(
      "i", {0},
      vorn_test::dictionaryArray<std::int32_t>("i", {0},
                                               vorn_test::stringArray<std::int32_t>("u", {"a"})));
  struct Case {
    TestArray* array;
    std::string found;
  };
  const Case cases[] = {
      {floats.get(), "got an Arrow column of type float64"},
      {booleans.get(), "got an Arrow column of type bool"},
      {floatValues.get(), "got an Arrow column of type dictionary<values=float64, indices=int32>"},
      {nested.get(),
       "got an Arrow column of type dictionary<values=dictionary<values=string, indices=int32>, "
       "indices=int32>"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.found);
    // The constructor sees just the schema, so an unusable key type is refused before any rows are
    // read.
    expectRefusal([&] { ArrowKeys(entry.array->schema, "keys"); }, kType, expected + entry.found);
  }
  // Here the values are fine and the indices are not: a float32 cannot serve as an index.
  auto indexedByFloats =
      vorn_test::dictionaryArray<float>("f", {0}, vorn_test::stringArray<std::int32_t>("u", {"a"}));
  expectRefusal(
      [&] { ArrowKeys(indexedByFloats->schema, "keys"); }, kType,
      expected + "got an Arrow column of type dictionary<values=string, indices=float32>");
}

TEST(ArrowKeysTest, RefusesMalformedKeyArrays) {
  // The schemas passed here are usable key types, so the refusals come from reading the array. The
  // common prefix is added here, and cases give just what follows it.
  const auto refused = [](TestArray& array, const std::string& what) {
    expectRefusal([&] { keysOf(array.schema, {&array.array}); }, kValue,
                  "keys: malformed Arrow array: " + what);
  };
  // Index 2 is the first one past a dictionary of 2 values, so this catches a bound that is off by
  // one.
  auto beyond = vorn_test::dictionaryArray<std::int16_t>(
      "s", {0, 2}, vorn_test::stringArray<std::int32_t>("u", {"a", "b"}));
  refused(*beyond, "dictionary index 2 beyond the 2 values");
  // A negative index must be reported as -1, not as the large number it would become once
  // converted to unsigned.
  auto negative = vorn_test::dictionaryArray<std::int16_t>(
      "s", {-1}, vorn_test::stringArray<std::int32_t>("u", {"a"}));
  refused(*negative, "dictionary index -1 beyond the 1 values");
  auto withoutValues = vorn_test::dictionaryArray<std::int16_t>(
      "s", {0}, vorn_test::stringArray<std::int32_t>("u", {"a"}));
  // The schema still announces a dictionary, so the array's own pointer has to be checked before
  // an index is looked up.
  withoutValues->array.dictionary = nullptr;
  refused(*withoutValues, "a dictionary array without its values");

  auto disordered = vorn_test::stringArray<std::int32_t>("u", {"ab", "c"});
  // Row 0 keeps bytes 0 to 2, "ab". Row 1 would run from 2 to 1, a length of -1 that turns into a
  // huge size if it is converted to unsigned unchecked.
  const std::int32_t offsets[] = {0, 2, 1};  // row 1 ends before it starts
  // Buffer 1 of a string array holds the offsets. Arrow declares buffers const, so the cast is
  // needed to overwrite the test's own array.
  std::memcpy(const_cast<void*>(disordered->buffers()[1]), offsets, sizeof offsets);
  refused(*disordered, "string offsets out of order");
  auto twoBuffers = vorn_test::stringArray<std::int32_t>("u", {"a"});
  // A string array needs validity, offsets and bytes; with a count of 2 the third must not be
  // read.
  twoBuffers->setBufferCount(2);
  refused(*twoBuffers, "expected 3 buffers, found 2");

  auto views = vorn_test::viewArray("vu", {"a longer text than twelve"});
  auto* view = static_cast<unsigned char*>(const_cast<void*>(views->buffers()[1]));
  const std::int32_t missingBuffer = 1;
  // A view starts with a 4-byte length and, for texts over 12 bytes, has the number of its data
  // buffer at byte 8. In a shorter text these bytes would be part of the text itself, which is why
  // the long one is used.
  std::memcpy(view + 8, &missingBuffer, 4);
  refused(*views, "a string view into a buffer the array does not have");
  const std::int32_t negativeSize = -3;
  // The bad buffer number from the step before is still in place, so the length has to be judged
  // first. A signed comparison with 12 would otherwise take -3 for a short text kept within the
  // view.
  std::memcpy(view, &negativeSize, 4);
  refused(*views, "a string view of negative length");

  auto released = vorn_test::fixedArray<std::int64_t>("l", {1});
  released->array.release = nullptr;
  refused(*released, "the array was released");
  std::vector<std::pair<std::string, std::unique_ptr<TestArray>>> fields;
  fields.emplace_back("k", vorn_test::fixedArray<std::int64_t>("l", {1}));
  auto shortField = vorn_test::structArray(std::move(fields), 1);
  // Offset 1 plus length 1 needs 2 rows where the field has 1. Key columns inside a struct need
  // the same bound check as value columns.
  shortField->array.offset = 1;  // one row past the field's last
  refused(*shortField, "offset and length beyond the array");
}

TEST(KeyColumnsTest, IntegerKeysFromAStridedColumn) {
  // Every other element of an int16 buffer, read backwards, as a NumPy view gives it.
  const std::int16_t values[] = {3, 0, -1, 0, 3, 0};
  // The stride is in bytes: -4 steps back two int16 elements. Starting at values[4], the three
  // rows are 3, -1 and 3, and the zeros between them are skipped.
  const Column column{ElementType::Int16, &values[4], -4, 3};
  KeyTable table;
  // Begins with an unrelated entry to show that the ids are appended after what is there, as
  // reading chunk after chunk requires.
  std::vector<std::uint32_t> ids{77};
  Interrupt interrupt;
  appendIntegerKeys(column, table, ids, interrupt);
  // Ids follow first appearance: 3 gets 0, -1 gets 1, and the second 3 finds 0 again.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{77, 0, 1, 0}));
  // The int16 -1 is widened with its sign, so its key equals that of the int8 -1 and of the
  // largest uint64 in the Arrow test above.
  EXPECT_EQ(table.canonical(1), integerKey(~std::uint64_t{0}));
}

}  // namespace
