/*
 * Turns an Arrow format string into a layout, element type, unit and display name, first by exact
 * lookup in one table, then by prefix for formats that carry parameters. viewSchema goes through
 * decode, which adds the nullable flag and the time kind and calls itself for a dictionary's
 * values, joining their name and the index type's into one. elementTypeOfFormat reads the same
 * table by first character, so a changed row can affect both paths. Unrecognised formats still get
 * a name, their text passed through printableFormat.
 */
#include "schema.h"

#include <cstring>

namespace vorn {

namespace {

// The type of a format string alone, without the schema around it.
struct FormatType {
  Layout layout;
  std::optional<ElementType> element;
  TimeUnit unit;
  std::string name;
};

// Every format that is a whole type name by itself; parametrised formats are parsed below.
struct FormatEntry {
  const char* format;
  Layout layout;
  std::optional<ElementType> element;
  TimeUnit unit;
  const char* name;
};

// Searched from the top, first match wins, so a second row with the same format would never be
// reached. The one-character rows of fixed or bit layout also answer elementTypeOfFormat.
const FormatEntry kFormats[] = {
    {"b", Layout::Bits, ElementType::Boolean, TimeUnit::None, "bool"},
    {"c", Layout::Fixed, ElementType::Int8, TimeUnit::None, "int8"},
    {"C", Layout::Fixed, ElementType::UInt8, TimeUnit::None, "uint8"},
    {"s", Layout::Fixed, ElementType::Int16, TimeUnit::None, "int16"},
    {"S", Layout::Fixed, ElementType::UInt16, TimeUnit::None, "uint16"},
    {"i", Layout::Fixed, ElementType::Int32, TimeUnit::None, "int32"},
    {"I", Layout::Fixed, ElementType::UInt32, TimeUnit::None, "uint32"},
    {"l", Layout::Fixed, ElementType::Int64, TimeUnit::None, "int64"},
    {"L", Layout::Fixed, ElementType::UInt64, TimeUnit::None, "uint64"},
    {"e", Layout::Fixed, ElementType::Half, TimeUnit::None, "float16"},
    {"f", Layout::Fixed, ElementType::Float, TimeUnit::None, "float32"},
    {"g", Layout::Fixed, ElementType::Double, TimeUnit::None, "float64"},
    {"tdD", Layout::Fixed, ElementType::Int32, TimeUnit::Day, "date32[day]"},
    {"tdm", Layout::Fixed, ElementType::Int64, TimeUnit::Milli, "date64[ms]"},
    {"tts", Layout::Fixed, ElementType::Int32, TimeUnit::Second, "time32[s]"},
    {"ttm", Layout::Fixed, ElementType::Int32, TimeUnit::Milli, "time32[ms]"},
    {"ttu", Layout::Fixed, ElementType::Int64, TimeUnit::Micro, "time64[us]"},
    {"ttn", Layout::Fixed, ElementType::Int64, TimeUnit::Nano, "time64[ns]"},
    {"n", Layout::Null, std::nullopt, TimeUnit::None, "null"},
    {"u", Layout::Binary32, std::nullopt, TimeUnit::None, "string"},
    {"U", Layout::Binary64, std::nullopt, TimeUnit::None, "large_string"},
    {"vu", Layout::BinaryView, std::nullopt, TimeUnit::None, "string_view"},
    {"z", Layout::Binary32, std::nullopt, TimeUnit::None, "binary"},
    {"Z", Layout::Binary64, std::nullopt, TimeUnit::None, "large_binary"},
    {"vz", Layout::BinaryView, std::nullopt, TimeUnit::None, "binary_view"},
    {"+l", Layout::Other, std::nullopt, TimeUnit::None, "list"},
    {"+L", Layout::Other, std::nullopt, TimeUnit::None, "large_list"},
    {"+vl", Layout::Other, std::nullopt, TimeUnit::None, "list_view"},
    {"+vL", Layout::Other, std::nullopt, TimeUnit::None, "large_list_view"},
    {"+s", Layout::Struct, std::nullopt, TimeUnit::None, "struct"},
    {"+m", Layout::Other, std::nullopt, TimeUnit::None, "map"},
    {"+r", Layout::Other, std::nullopt, TimeUnit::None, "run_end_encoded"},
    {"tiM", Layout::Other, std::nullopt, TimeUnit::None, "month_interval"},
    {"tiD", Layout::Other, std::nullopt, TimeUnit::None, "day_time_interval"},
    {"tin", Layout::Other, std::nullopt, TimeUnit::None, "month_day_nano_interval"},
};

// A search that may only start at position 0 tests the prefix without scanning the rest of the
// text.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// What a temporal format with a unit counts: "td" dates, "tt" times of day, "ts" timestamps,
// "tD" durations.
TimeKind timeKindOf(const std::string& f) {
  if (f.size() < 2 || f[0] != 't') return TimeKind::None;
  switch (f[1]) {
    case 'd': return TimeKind::Date;
    case 't': return TimeKind::TimeOfDay;
    case 's': return TimeKind::Timestamp;
    case 'D': return TimeKind::Duration;
    default: return TimeKind::None;
  }
}

// The unit of a timestamp or duration by its format character, and its name.
TimeUnit unitOf(char unit) {
  switch (unit) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Milli;
    case 'u': return TimeUnit::Micro;
    case 'n': return TimeUnit::Nano;
    default: return TimeUnit::None;
  }
}

std::string formatUnitName(char unit) {
  switch (unit) {
    case 's': return "s";
    case 'm': return "ms";
    case 'u': return "us";
    case 'n': return "ns";
    // An unknown unit is spelled as its own character, while unitOf gives None for it.
    default: return std::string(1, unit);
  }
}

// "P,S" or "P,S,bits" as pyarrow names it: decimal128(P, S) (128 bits unless stated).
std::string decimalName(const std::string& parameters) {
  const std::size_t first = parameters.find(',');
  // Without a first comma, first + 1 would wrap to 0 and search from the start; passing npos on
  // finds nothing.
  const std::size_t second = parameters.find(',', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos) return "decimal(" + parameters + ")";
  const std::string bits = second == std::string::npos ? "128" : parameters.substr(second + 1);
  // "10,2" gives decimal128(10, 2): with no second comma the length asked for is huge and substr
  // stops at the end of the text. "10,2,256" gives decimal256(10, 2).
  return "decimal" + bits + "(" + parameters.substr(0, first) + ", " +
         parameters.substr(first + 1, second - first - 1) + ")";
}

FormatType decodeFormat(const std::string& f) {
  for (const FormatEntry& entry : kFormats) {
    if (f == entry.format) return {entry.layout, entry.element, entry.unit, entry.name};
  }
  // "tsu:UTC" becomes timestamp[us, tz=UTC], and "tsu:" becomes timestamp[us]. The length is
  // tested before f[3] is read. An unknown unit character still gives an Int64 layout, but with
  // TimeUnit::None.
  if (f.size() >= 4 && startsWith(f, "ts") && f[3] == ':') {
    const std::string zone = f.substr(4);
    return {Layout::Fixed, ElementType::Int64, unitOf(f[2]),
            "timestamp[" + formatUnitName(f[2]) + (zone.empty() ? "" : ", tz=" + zone) + "]"};
  }
  if (f.size() == 3 && startsWith(f, "tD")) {
    return {Layout::Fixed, ElementType::Int64, unitOf(f[2]),
            "duration[" + formatUnitName(f[2]) + "]"};
  }
  const auto other = [](std::string name) {
    return FormatType{Layout::Other, std::nullopt, TimeUnit::None, std::move(name)};
  };
  if (startsWith(f, "d:")) return other(decimalName(f.substr(2)));
  if (startsWith(f, "w:")) return other("fixed_size_binary[" + f.substr(2) + "]");
  if (startsWith(f, "+w:")) return other("fixed_size_list[" + f.substr(3) + "]");
  if (startsWith(f, "+u")) return other("union");
  // The text goes between quotes here, which is why printableFormat escapes the quote and the
  // backslash too.
  return other("with format \"" + printableFormat(f.c_str()) + "\"");
}

// `dictionaryDepth` bounds how many dictionaries down the values are decoded: a dictionary of
// dictionary-encoded values is refused by every reader, whatever lies below it.
SchemaView decode(const ArrowSchema& schema, int dictionaryDepth) {
  SchemaView view;
  view.nullable = (schema.flags & ARROW_FLAG_NULLABLE) != 0;
  // A null format ends the decoding before any dictionary is looked at, and the layout keeps its
  // default, Other.
  if (schema.format == nullptr) {
    view.name = "without a format";
    return view;
  }
  FormatType type = decodeFormat(schema.format);
  view.layout = type.layout;
  view.element = type.element;
  view.unit = type.unit;
  // A timestamp or duration whose unit is unknown keeps TimeKind::None, so a time kind is set only
  // together with a unit.
  if (type.unit != TimeUnit::None) view.time = timeKindOf(schema.format);
  view.name = std::move(type.name);
  if (schema.dictionary != nullptr && dictionaryDepth > 0) {
    const ArrowSchema& values = *schema.dictionary;
    view.dictionary = std::make_shared<const SchemaView>(decode(values, dictionaryDepth - 1));
    const std::string valuesName = values.format ? view.dictionary->name : "?";
    // On the right, view.name is still the index type's name, so it has to be set before this
    // step.
    view.name = "dictionary<values=" + valuesName + ", indices=" + view.name + ">";
  }
  return view;
}

}  // namespace

// Depth 2 reaches the dictionary's values and one dictionary below them. Anything deeper is not
// followed, which also bounds the recursion.
SchemaView viewSchema(const ArrowSchema& schema) { return decode(schema, 2); }

std::optional<ElementType> elementTypeOfFormat(const char* format) {
  // Only the first character is compared, so "l" and "long" both find Int64, while "tdD" looks up
  // "t" and finds nothing. The format must not be null.
  const char first[2] = {format[0], '\0'};
  for (const FormatEntry& entry : kFormats) {
    if ((entry.layout == Layout::Fixed || entry.layout == Layout::Bits) &&
        std::strcmp(entry.format, first) == 0) {
      return entry.element;
    }
  }
  return std::nullopt;
}

std::string printableFormat(const char* format) {
  constexpr std::size_t kShown = 32;
  std::string text;
  for (std::size_t i = 0; format[i] != '\0'; ++i) {
    // Reached only when there is a 33rd byte, so 32 bytes are shown whole. The cap counts input
    // bytes, each of which may take four characters once escaped.
    if (i == kShown) return text + "...";
    // As an unsigned value, 0xC3 splits into the digits 12 and 3; a negative char would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(format[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      text += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      text += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    }
  }
  return text;
}

}  // namespace vorn
