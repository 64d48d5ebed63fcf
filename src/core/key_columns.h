// Key columns read in place, each row's key interned in a KeyTable (keys.h) as it comes. An Arrow
// key column holds integers of any width and sign (dates, times, timestamps and durations as
// their integer storage), strings, large strings, string views or binaries, dictionaries of those
// (the dictionary may differ from chunk to chunk) or nulls; any number of chunks, slices and nulls
// (null is a key of its own). Every refusal is an IntakeError naming the caller's argument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow_abi.h"
#include "column.h"
#include "intake.h"
#include "interrupt.h"
#include "keys.h"
#include "schema.h"

namespace vorn {

// How a key column's values are stored.
enum class KeyKind { Integers, Strings32, Strings64, Views, Nulls, Dictionary };

// Throws IntakeError (unusable type): "<argument>: expected an integer, string, binary or
// dictionary column, got <found>".
[[noreturn]] void refuseKeys(const std::string& argument, const std::string& found);

// The kind of a key column of `type`: a dictionary's indices must be integers and its values a
// key column of another kind. Throws as refuseKeys for any other type, naming it.
KeyKind keyKindOf(const SchemaView& type, const std::string& argument);

// An Arrow key column, one column or a table of one, decoded once for every array of it.
class ArrowKeys {
 public:
  // Throws IntakeError as ArrowColumns does and as keyKindOf, before any array is read.
  ArrowKeys(const ArrowSchema& schema, const std::string& argument);

  // Appends the id of each row of `array`, an array of the schema, to `out`, polling `interrupt`.
  // Throws IntakeError (malformed value) for a malformed array, a dictionary index beyond its
  // values, or a string whose view or offsets are out of their buffers or order; whatever the
  // table or the interrupt throws. `out` and `table` may then hold a part of the array's keys.
  void append(const ArrowArray& array, KeyTable& table, std::vector<std::uint32_t>& out,
              Interrupt& interrupt) const;

 private:
  ArrowColumns columns_;
  KeyKind kind_;
};

// Appends the ids of the keys of an integer column (any width, sign and stride; no nulls) to
// `out`. Aligned 64-bit keys side by side are interned where they lie; others are widened into a
// copy first. Throws what the table or the interrupt throws.
void appendIntegerKeys(const Column& column, KeyTable& table, std::vector<std::uint32_t>& out,
                       Interrupt& interrupt);

}  // namespace vorn
