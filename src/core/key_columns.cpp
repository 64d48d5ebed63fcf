#include "key_columns.h"

#include <optional>
#include <string_view>
#include <type_traits>

namespace vorn {

namespace {

// The kind of a key column of `type`, none when keys cannot be read from it.
std::optional<KeyKind> kindOf(const SchemaView& type) {
  if (type.dictionary != nullptr) {
    const bool integerIndices = type.layout == Layout::Fixed && isInteger(*type.element);
    // Indices into values that are keys themselves, not indices again.
    if (!integerIndices || type.dictionary->dictionary != nullptr || !kindOf(*type.dictionary)) {
      return std::nullopt;
    }
    return KeyKind::Dictionary;
  }
  switch (type.layout) {
    case Layout::Null: return KeyKind::Nulls;
    case Layout::Fixed:
      if (isInteger(*type.element)) return KeyKind::Integers;
      return std::nullopt;
    case Layout::Binary32: return KeyKind::Strings32;
    case Layout::Binary64: return KeyKind::Strings64;
    case Layout::BinaryView: return KeyKind::Views;
    default: return std::nullopt;
  }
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

// One chunk of a key column that is not a dictionary (or a dictionary's indices): the key of each
// row, read in place.
struct KeyChunk {
  KeyKind kind;
  std::optional<ElementType> integer;  // Integers and Dictionary: the element type of buffer 1
  Chunk chunk;
  const std::string* argument;

  bool isValid(std::int64_t i) const { return kind != KeyKind::Nulls && chunk.isValid(i); }

  // Integers: row i widened to 64 bits.
  std::uint64_t integerAt(std::int64_t i) const {
    return widened(*integer, chunk.array->buffers[1], static_cast<long long>(chunk.offset + i));
  }

  // Strings and binaries: the bytes of row i.
  std::string_view bytesAt(std::int64_t i) const {
    const ArrowArray& array = *chunk.array;
    const std::int64_t at = chunk.offset + i;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    const char* data = nullptr;
    if (kind == KeyKind::Views) {
      const auto* view = static_cast<const unsigned char*>(array.buffers[1]) + 16 * at;
      const auto size = loadElement<std::int32_t>(view, 0);
      if (size < 0) refuseMalformed(*argument, "a string view of negative length");
      if (size <= 12)
        return {reinterpret_cast<const char*>(view) + 4, static_cast<std::size_t>(size)};
      const auto buffer = loadElement<std::int32_t>(view, 2);
      // Data buffers sit between the views and the trailing buffer of their sizes.
      if (buffer < 0 || buffer + 4 > array.n_buffers) {
        refuseMalformed(*argument, "a string view into a buffer the array does not have");
      }
      data = static_cast<const char*>(array.buffers[2 + buffer]);
      begin = loadElement<std::int32_t>(view, 3);
      end = begin + size;
    } else {
      data = static_cast<const char*>(array.buffers[2]);
      if (kind == KeyKind::Strings32) {
        begin = loadElement<std::int32_t>(array.buffers[1], static_cast<long long>(at));
        end = loadElement<std::int32_t>(array.buffers[1], static_cast<long long>(at + 1));
      } else {
        begin = loadElement<std::int64_t>(array.buffers[1], static_cast<long long>(at));
        end = loadElement<std::int64_t>(array.buffers[1], static_cast<long long>(at + 1));
      }
    }
    if (begin < 0 || end < begin) refuseMalformed(*argument, "string offsets out of order");
    if (end > begin && data == nullptr) refuseMalformed(*argument, "no data buffer");
    return {data + begin, static_cast<std::size_t>(end - begin)};
  }

  std::uint32_t idAt(std::int64_t i, KeyTable& table) const {
    if (!isValid(i)) return table.intern(KeyTable::nullKey());
    if (kind == KeyKind::Integers) return table.internInteger(integerAt(i));
    return table.intern(KeyTable::bytesKey(bytesAt(i)));
  }
};

KeyChunk keyChunkOf(KeyKind kind, const SchemaView& type, const ArraySlice& slice,
                    const std::string& argument) {
  return {kind, type.element, readChunk(slice, type.layout, argument), &argument};
}

// Appends the ids of the rows of `slice`, a slice of a key column of `type` and `kind`.
void appendKeys(KeyKind kind, const SchemaView& type, const ArraySlice& slice,
                const std::string& argument, KeyTable& table, std::vector<std::uint32_t>& out,
                Interrupt& interrupt) {
  const KeyChunk chunk = keyChunkOf(kind, type, slice, argument);
  if (kind == KeyKind::Integers && chunk.chunk.validity == nullptr) {
    appendIntegerKeys(columnOf(chunk.chunk, *type.element), table, out, interrupt);
    return;
  }
  if (kind != KeyKind::Dictionary) {
    for (std::int64_t i = 0; i < slice.length; ++i) {
      interrupt.poll();
      out.push_back(chunk.idAt(i, table));
    }
    return;
  }
  // Indices into this chunk's dictionary, whose values get their ids as rows first use them.
  const ArrowArray* values = slice.array->dictionary;
  if (values == nullptr) refuseMalformed(argument, "a dictionary array without its values");
  const SchemaView& valuesType = *type.dictionary;
  const KeyChunk dictionary =
      keyChunkOf(*kindOf(valuesType), valuesType, {values, 0, values->length}, argument);
  std::vector<std::int64_t> ids(static_cast<std::size_t>(values->length), -1);
  for (std::int64_t i = 0; i < slice.length; ++i) {
    interrupt.poll();
    if (!chunk.isValid(i)) {
      out.push_back(table.intern(KeyTable::nullKey()));
      continue;
    }
    const auto index = static_cast<std::int64_t>(chunk.integerAt(i));
    if (index < 0 || index >= values->length) {
      refuseMalformed(argument, "dictionary index " + std::to_string(index) + " beyond the " +
                                    std::to_string(values->length) + " values");
    }
    std::int64_t& id = ids[static_cast<std::size_t>(index)];
    if (id < 0) id = dictionary.idAt(index, table);
    out.push_back(static_cast<std::uint32_t>(id));
  }
}

}  // namespace

void refuseKeys(const std::string& argument, const std::string& found) {
  refuseType(argument, "expected an integer, string, binary or dictionary column, got " + found);
}

KeyKind keyKindOf(const SchemaView& type, const std::string& argument) {
  const std::optional<KeyKind> kind = kindOf(type);
  if (!kind) refuseKeys(argument, "an Arrow column of type " + type.name);
  return *kind;
}

ArrowKeys::ArrowKeys(const ArrowSchema& schema, const std::string& argument)
    : columns_(schema, false, argument, [this](const SchemaView& type, const std::string& name) {
        kind_ = keyKindOf(type, name);  // runs once, on the one column
      }) {}

void ArrowKeys::append(const ArrowArray& array, KeyTable& table, std::vector<std::uint32_t>& out,
                       Interrupt& interrupt) const {
  const ArrowColumns::Field& field = columns_.fields()[0];
  appendKeys(kind_, field.type, columns_.slices(array)[0], field.argument, table, out, interrupt);
}

void appendIntegerKeys(const Column& column, KeyTable& table, std::vector<std::uint32_t>& out,
                       Interrupt& interrupt) {
  const std::size_t at = out.size();
  const auto count = static_cast<std::size_t>(column.length);
  out.resize(at + count);
  const bool wide = column.type == ElementType::Int64 || column.type == ElementType::UInt64;
  if (wide && column.stride == 8 &&
      reinterpret_cast<std::uintptr_t>(column.data) % alignof(std::uint64_t) == 0) {
    table.internIntegers(static_cast<const std::uint64_t*>(column.data), count, out.data() + at,
                         &interrupt);
    return;
  }
  std::vector<std::uint64_t> values(count);
  withIntegerElement(column.type, [&](auto element) {
    widenAll<decltype(element)>(static_cast<const unsigned char*>(column.data), column.stride,
                                count, values.data());
  });
  table.internIntegers(values.data(), count, out.data() + at, &interrupt);
}

}  // namespace vorn
