// The rows a digest keeps from one column, in order, with their weights. A row whose value is
// null or not finite is skipped with its weight, and so is a row of weight 0; a kept value whose
// weight is null, negative, NaN or infinite is refused. Without a weight column every kept value
// weighs 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "column.h"

namespace vorn {

// The largest count that merges and weighted values may take a digest to: up to 2^53 whole
// counts are exact doubles, so a count of whole weights never silently stops growing.
constexpr double kMaxCount = 9007199254740992.0;

// Chunks of one column, in order: a vector's, or one chunk alone.
struct Chunks {
  Chunks() = default;                        // none
  Chunks(const std::vector<Column>& chunks)  // NOLINT: a vector of chunks converts
      : first(chunks.data()), count(chunks.size()) {}
  Chunks(const Column& chunk) : first(&chunk), count(1) {}  // NOLINT: so does one chunk

  const Column* begin() const { return first; }
  const Column* end() const { return first + count; }
  const Column& operator[](std::size_t i) const { return first[i]; }
  std::size_t size() const { return count; }

  const Column* first = nullptr;
  std::size_t count = 0;
};

// A column to add: its chunks, and the chunks of its weights when it has any.
struct RowSource {
  // Every value weighs 1.
  RowSource(const std::vector<Column>& values) : values(values) {}  // NOLINT: a column converts
  RowSource(const Column& values) : values(values) {}               // NOLINT: so does one chunk
  RowSource(Chunks values, Chunks weights, std::string weightsArgument)
      : values(values),
        weights(weights),
        weighted(true),
        weightsArgument(std::move(weightsArgument)) {}

  Chunks values;
  Chunks weights;
  bool weighted = false;
  std::string weightsArgument;  // names the weight column in refusals
};

class KeptRows {
 public:
  // At most this many rows are read per call of next().
  static constexpr std::size_t kStep = 256;

  // The weights, when there are any, hold as many rows as the values (throws IntakeError, a
  // malformed value naming the weights argument and both lengths, otherwise), chunked in any
  // other way. `count` is what the digest that takes the rows counts before them.
  KeptRows(const RowSource& source, double count);
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  bool weighted() const { return weighted_; }
  // True once every row has been read.
  bool done() const { return valueChunk_ == values_.size(); }
  // The rows read so far.
  std::int64_t rowsRead() const { return row_; }

  // Reads the next rows, at most `room` and kStep of them, and writes the values kept (and, when
  // weighted, their weights to `weights`) in order; returns how many. May return 0 before done().
  // Throws IntakeError (a malformed value) naming the weights argument and the row of a refused
  // weight, or of the first weight that takes the count (added in order) past kMaxCount.
  std::size_t next(double* values, double* weights, std::size_t room);

 private:
  // Chunk index and position in it, for the values and for the weights.
  struct Cursor {
    std::size_t chunk = 0;
    std::int64_t at = 0;
  };
  static void skipEmpty(const Chunks& chunks, Cursor& cursor);
  [[noreturn]] void refuseWeight(const Column& chunk, std::int64_t at, double weight,
                                 std::int64_t row) const;
  [[noreturn]] void refuseCount(std::int64_t row) const;

  Chunks values_;
  Chunks weights_;
  bool weighted_;
  const std::string& weightsArgument_;
  std::size_t valueChunk_ = 0;
  std::int64_t valueAt_ = 0;
  Cursor weightCursor_;
  std::int64_t row_ = 0;
  double count_;  // the digest's count with the rows kept so far
};

// Reads every row of `source` as KeptRows does, keeping nothing, and throws what it throws: the
// check of a weighted column before any digest takes a row of it.
void checkRows(const RowSource& source, double count);

}  // namespace vorn
