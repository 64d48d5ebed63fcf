// Arrow intake over hand-built C data records: the order of the checks, the reports, the views.
#include "arrow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "arrow_record.h"
#include "expect_check.h"

namespace {

using namespace vorn;

// A live, null-free "g" column of three doubles; each test breaks what it needs.
struct Records : vorn_test::ArrowRecord {
  static constexpr double kValues[3] = {1.5, -2.25, 1e300};
  // The shared call counter goes back to zero with each new Records, so a test that reads it sees
  // only calls made since its latest record was built. The base class copies kValues into its own
  // block, so writes through doubles() never reach the constant.
  Records() : ArrowRecord("g", kValues, sizeof kValues, 3) { vorn_test::releaseCalls = 0; }

  // With the default misalignment of 0 the value block starts at an aligned address, which is what
  // makes access through a double pointer valid here.
  double* doubles() { return reinterpret_cast<double*>(values()); }
  // Passes the addresses of the record's own members, so the returned view reads memory this
  // object owns. Keep the Records alive for as long as the view is used.
  std::unique_ptr<BufferView> intake() const {
    return bufferFromArrow(arrayAddress(), schemaAddress());
  }
};

// One way to break a fresh record, with the two strings expected of the failed check: the text of
// its condition and its message.
struct RefusedRecords {
  const char* label;
  std::function<void(Records&)> breakRecords;
  std::string condition;
  std::string message;
};

// Each case breaks two things where it shows the order of the checks: the earlier check wins.
TEST(BufferFromArrowTest, RefusesBrokenRecordsInCheckOrder) {
  // A static local needs no capture, so the plain lambda of the dictionary case can take its
  // address.
  static ArrowSchema dictionary{};
  // The two-fault cases link the checks into a chain: schema release, array release, offset,
  // length, format. The format and the dictionary are each shown to come before the null count,
  // then follow the buffer count and the value buffer. A case that moves a check must keep its
  // pair in step.
  const RefusedRecords cases[] = {
      {"schema and array released",
       [](Records& r) {
         r.schema.release = nullptr;
         r.array.release = nullptr;
       },
       "arrowSchema->release != nullptr", "arrowSchema was released."},
      {"array released, offset 1",
       [](Records& r) {
         r.array.release = nullptr;
         r.array.offset = 1;
       },
       "arrowArray->release != nullptr", "arrowArray was released."},
      {"offset 1, length 0",
       [](Records& r) {
         r.array.offset = 1;
         r.array.length = 0;
       },
       "arrowArray->offset == 0", "Offsets are not supported during arrow conversion yet."},
      {"offset -1", [](Records& r) { r.array.offset = -1; }, "arrowArray->offset == 0",
       "Offsets are not supported during arrow conversion yet."},
      {"length 0, null format",
       [](Records& r) {
         r.array.length = 0;
         r.schema.format = nullptr;
       },
       "arrowArray->length > 0", "Array length needs to be non-negative."},
      {"length -1", [](Records& r) { r.array.length = -1; }, "arrowArray->length > 0",
       "Array length needs to be non-negative."},
      {"null format, null_count 3",
       [](Records& r) {
         r.schema.format = nullptr;
         r.array.null_count = 3;
       },
       "format != nullptr", "format must not be null"},
      {"unknown format, null_count 3",
       [](Records& r) {
         r.schema.format = "z";
         r.array.null_count = 3;
       },
       "type != nullptr",
       "unsupported Arrow format \"z\": expected one of b c C s S i I l L e f g"},
      {"empty format", [](Records& r) { r.schema.format = ""; }, "type != nullptr",
       "unsupported Arrow format \"\": expected one of b c C s S i I l L e f g"},
      // Quoted bytes are escaped, so the report stays two lines.
      {"format with a newline", [](Records& r) { r.schema.format = "\n\"x"; }, "type != nullptr",
       "unsupported Arrow format \"\\x0a\\x22x\": expected one of b c C s S i I l L e f g"},
      {"dictionary-encoded, null_count 3",
       [](Records& r) {
         r.schema.dictionary = &dictionary;
         r.array.null_count = 3;
       },
       "arrowSchema->dictionary == nullptr", "dictionary-encoded columns are not supported"},
      {"null_count -1, three buffers",
       [](Records& r) {
         r.array.null_count = -1;
         r.array.n_buffers = 3;
       },
       "arrowArray->null_count == 0", "vorn kernels cannot handle nulls yet."},
      {"null_count 3", [](Records& r) { r.array.null_count = 3; }, "arrowArray->null_count == 0",
       "vorn kernels cannot handle nulls yet."},
      {"three buffers, no value buffer",
       [](Records& r) {
         // Written straight into the field, not through setBufferCount, so the pointer array still
         // has two entries while the record claims three. The count must therefore be refused
         // before entry 2 is ever read.
         r.array.n_buffers = 3;
         // Clears only the entry in the pointer array; the value block itself stays owned by the
         // record.
         r.buffers()[1] = nullptr;
       },
       "arrowArray->n_buffers == 2", "Primitive types expect two buffers as input."},
      {"one buffer", [](Records& r) { r.array.n_buffers = 1; }, "arrowArray->n_buffers == 2",
       "Primitive types expect two buffers as input."},
      {"no buffers pointer", [](Records& r) { r.array.buffers = nullptr; },
       "arrowArray->buffers != nullptr && arrowArray->buffers[1] != nullptr",
       "the array has no value buffer"},
      {"null value buffer", [](Records& r) { r.buffers()[1] = nullptr; },
       "arrowArray->buffers != nullptr && arrowArray->buffers[1] != nullptr",
       "the array has no value buffer"},
  };
  for (const RefusedRecords& entry : cases) {
    SCOPED_TRACE(entry.label);
    // Built anew for each case, so one case's damage cannot leak into the next.
    Records records;
    entry.breakRecords(records);
    // The snapshots are taken after the damage and before the intake, so the comparison below sees
    // only what the intake itself changed.
    const ArrowSchema schemaBefore = records.schema;
    const ArrowArray arrayBefore = records.array;
    vorn_test::expectCheckFailure([&] { records.intake(); }, entry.condition, entry.message);
    // The records stay the caller's: nothing released, nothing changed.
    EXPECT_EQ(vorn_test::releaseCalls, 0);
    // Both C structs consist of pointers and 64-bit integers, so on a 64-bit platform they have no
    // padding whose stray bytes could upset a bytewise comparison.
    EXPECT_EQ(std::memcmp(&records.schema, &schemaBefore, sizeof schemaBefore), 0);
    EXPECT_EQ(std::memcmp(&records.array, &arrayBefore, sizeof arrayBefore), 0);
  }
}

TEST(BufferFromArrowTest, RefusesAddressZero) {
  Records records;
  // The other address is valid in both calls, so the report can only be about the zero one.
  vorn_test::expectCheckFailure([&] { bufferFromArrow(0, records.schemaAddress()); },
                                "arrowArrayPtr != 0", "arrowArray address must not be 0");
  vorn_test::expectCheckFailure([&] { bufferFromArrow(records.arrayAddress(), 0); },
                                "arrowSchemaPtr != 0", "arrowSchema address must not be 0");
}

TEST(BufferFromArrowTest, DoubleColumnIsViewedInPlace) {
  Records records;
  // Capturing starts before the intake, to show that a successful conversion writes nothing to
  // stderr.
  testing::internal::CaptureStderr();
  const std::unique_ptr<BufferView> view = records.intake();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(view, nullptr);
  // typeid applied to a reference to a polymorphic class gives the dynamic type, so this tells
  // which view class was created behind the BufferView pointer.
  const BufferView& base = *view;
  EXPECT_EQ(typeid(base), typeid(DoubleBufferView));
  // The same pointer as entry 1 of the record: the values were not copied.
  EXPECT_EQ(view->data, records.buffers()[1]);
  EXPECT_EQ(view->length, 3);
  EXPECT_EQ(view->bitWidth, 64);
  EXPECT_EQ(view->valueDouble(1), -2.25);
  // Read in place: a later change of the buffer shows through the view.
  records.doubles()[1] = 7.0;
  EXPECT_EQ(view->valueDouble(1), 7.0);
  // Checked while the view is still alive: a successful intake has released neither record.
  EXPECT_EQ(vorn_test::releaseCalls, 0);
}

// The result expected for one format string. A row with a null view has bit width 0, as there is
// no view to ask.
struct FormatCase {
  const char* format;
  const std::type_info* view;  // null: a column without a view (boolean)
  std::int64_t bitWidth;
};

const FormatCase kFormats[] = {
    {"c", &typeid(Int8BufferView), 8},
    {"C", &typeid(UInt8BufferView), 8},
    {"s", &typeid(Int16BufferView), 16},
    {"S", &typeid(UInt16BufferView), 16},
    {"i", &typeid(Int32BufferView), 32},
    {"I", &typeid(UInt32BufferView), 32},
    {"l", &typeid(Int64BufferView), 64},
    {"L", &typeid(UInt64BufferView), 64},
    {"e", &typeid(HalfBufferView), 16},
    {"f", &typeid(FloatBufferView), 32},
    {"g", &typeid(DoubleBufferView), 64},
    {"b", nullptr, 0},
    // Only the first character counts.
    {"Lxyz", &typeid(UInt64BufferView), 64},
};

TEST(BufferFromArrowTest, EveryFormatGetsItsView) {
  for (const FormatCase& entry : kFormats) {
    SCOPED_TRACE(entry.format);
    // The record keeps its 24 bytes whatever the format says. Three elements of 8, 16, 32 or 64
    // bits take 3, 6, 12 or 24 bytes, so length 3 fits each row and only the format has to change.
    Records records;
    records.schema.format = entry.format;
    // Its address merely makes the bitmap entry non-null; the null count stays 0, which is what
    // the intake goes by.
    int junk = 0;
    records.buffers()[0] = &junk;  // the validity bitmap is never read
    testing::internal::CaptureStderr();
    const std::unique_ptr<BufferView> view = records.intake();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vorn_test::expectView(view, entry.view, entry.bitWidth, records.values(), 3);
  }
}

TEST(NumericBufferFromArrowTest, RefusesBooleanAndPassesNumbers) {
  Records records;
  const std::unique_ptr<BufferView> view =
      numericBufferFromArrow(records.arrayAddress(), records.schemaAddress());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->valueDouble(2), 1e300);

  // Plain intake accepts this format and returns a null view, as kFormats shows, so the refusal
  // below is the numeric variant's own addition.
  records.schema.format = "b";
  vorn_test::expectCheckFailure(
      [&] { numericBufferFromArrow(records.arrayAddress(), records.schemaAddress()); },
      "view != nullptr", "boolean columns are not supported: expected a numeric column");
  // Intake's own checks still come first.
  records.array.length = 0;
  // The format is still boolean here, so the record has two faults, and the length report shows
  // which one is found first.
  vorn_test::expectCheckFailure(
      [&] { numericBufferFromArrow(records.arrayAddress(), records.schemaAddress()); },
      "arrowArray->length > 0", "Array length needs to be non-negative.");
}

TEST(ImportFromArrowTest, MapsEveryFormatCharacter) {
  struct Entry {
    const char* format;
    const std::type_info* type;  // null: no descriptor
    // In bits, not bytes: 8 for Int8 and 64 for Double. Boolean has a descriptor of size 1
    // although it gets no view in kFormats.
    std::int64_t size;
  };
  const Entry entries[] = {
      {"b", &typeid(Boolean), 1}, {"c", &typeid(Int8), 8},    {"C", &typeid(UInt8), 8},
      {"s", &typeid(Int16), 16},  {"S", &typeid(UInt16), 16}, {"i", &typeid(Int32), 32},
      {"I", &typeid(UInt32), 32}, {"l", &typeid(Int64), 64},  {"L", &typeid(UInt64), 64},
      {"e", &typeid(Half), 16},   {"f", &typeid(Float), 32},  {"g", &typeid(Double), 64},
      {"tsu:UTC", nullptr, 0},    {"z", nullptr, 0},          {"", nullptr, 0},
  };
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.format);
    // All fields but the format stay zero, the release callback included. That the import still
    // succeeds shows that it leaves the liveness check to bufferFromArrow.
    ArrowSchema schema{};
    schema.format = entry.format;
    const std::unique_ptr<Type> type = importFromArrow(&schema);
    // An unknown format is not an error at this level: the caller gets null, and bufferFromArrow
    // turns that into its "type != nullptr" failure. The row ends here because nothing is left to
    // dereference.
    if (entry.type == nullptr) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    ASSERT_NE(type, nullptr);
    const Type& base = *type;
    EXPECT_EQ(typeid(base), *entry.type);
    EXPECT_EQ(type->size(), entry.size);
  }
  // A missing format differs from an unknown one: it fails a check instead of returning null.
  ArrowSchema noFormat{};
  vorn_test::expectCheckFailure([&] { importFromArrow(&noFormat); }, "format != nullptr",
                                "format must not be null");
}

}  // namespace
