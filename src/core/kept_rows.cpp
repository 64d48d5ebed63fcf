/*
 * Walks a value column and its optional weight column side by side, although their chunks may
 * break at different rows, and hands out the kept rows in small batches. The constructor compares
 * the row counts and puts both cursors on their first unread row; next() is then called until
 * done(). Between calls a cursor rests on a chunk with unread rows or past the last one. checkRows
 * makes the same walk and drops the results.
 */
#include "kept_rows.h"

#include <algorithm>
#include <sstream>

#include "intake_error.h"

namespace vorn {

namespace {

std::int64_t rowsOf(const Chunks& chunks) {
  std::int64_t rows = 0;
  for (const Column& chunk : chunks) rows += chunk.length;
  return rows;
}

}  // namespace

// Keeps pointers to the source's chunks and a reference to its weightsArgument, so `source` and
// its columns must outlive this object.
KeptRows::KeptRows(const RowSource& source, double count)
    : values_(source.values),
      weights_(source.weights),
      weighted_(source.weighted),
      weightsArgument_(source.weightsArgument),
      count_(count) {
  Cursor cursor;
  skipEmpty(values_, cursor);
  valueChunk_ = cursor.chunk;
  if (!weighted_) return;
  const std::int64_t valueRows = rowsOf(values_);
  const std::int64_t weightRows = rowsOf(weights_);
  if (valueRows != weightRows) {
    refuseValue(weightsArgument_, "expected " + std::to_string(valueRows) +
                                      " weights, one per value, got " + std::to_string(weightRows));
  }
  skipEmpty(weights_, weightCursor_);
}

// For chunks of 3, 0 and 2 rows, a cursor at the end of the first moves to the start of the third.
// At the end of the column it stops at chunks.size(), which done() tests.
void KeptRows::skipEmpty(const Chunks& chunks, Cursor& cursor) {
  while (cursor.chunk < chunks.size() && cursor.at == chunks[cursor.chunk].length) {
    ++cursor.chunk;
    cursor.at = 0;
  }
}

void KeptRows::refuseWeight(const Column& chunk, std::int64_t at, double weight,
                            std::int64_t row) const {
  std::ostringstream found;
  // The weight alone does not tell a null from a stored NaN, so the bitmap is asked.
  if (chunk.isValid(at)) {
    found << "holds " << weight;
  } else {
    found << "is null";
  }
  refuseValue(weightsArgument_, "row " + std::to_string(row) + " " + found.str() +
                                    ": a weight must be a finite number >= 0");
}

void KeptRows::refuseCount(std::int64_t row) const {
  std::ostringstream text;
  text << "row " << row << " takes the digest's count to " << count_
       << ", past 2^53, beyond which whole counts are no longer exact";
  refuseValue(weightsArgument_, text.str());
}

std::size_t KeptRows::next(double* values, double* weights, std::size_t room) {
  if (done() || room == 0) return 0;
  const Column& chunk = values_[valueChunk_];
  std::int64_t count = std::min<std::int64_t>(
      {chunk.length - valueAt_, static_cast<std::int64_t>(std::min(room, kStep))});
  std::size_t written = 0;
  if (!weighted_) {
    written = static_cast<std::size_t>(copyFinite(chunk, valueAt_, count, values));
  } else {
    const Column& weightChunk = weights_[weightCursor_.chunk];
    // A batch ends at whichever chunk ends first. With 1000 values, weight chunks of 100 and 900
    // and room for 256, the calls read 100, 256, 256, 256 and 132 rows.
    count = std::min(count, weightChunk.length - weightCursor_.at);
    double read[kStep];
    double readWeights[kStep];
    copyAll(chunk, valueAt_, count, read);
    copyAll(weightChunk, weightCursor_.at, count, readWeights);
    for (std::int64_t i = 0; i < count; ++i) {
      const double value = read[i];
      const double weight = readWeights[i];
      // Tested before the weight, so a bad weight beside a skipped value is not refused. Infinity
      // minus itself is NaN, which fails the comparison as NaN does.
      if (!((value - value) == 0.0)) continue;  // a null, NaN or infinite value
      if (!(weight >= 0 && (weight - weight) == 0.0)) {
        refuseWeight(weightChunk, weightCursor_.at + i, weight, row_ + i);
      }
      count_ += weight;
      if (count_ > kMaxCount) refuseCount(row_ + i);
      values[written] = value;
      weights[written] = weight;
      // A row of weight 0 is written but not counted, so the next kept row overwrites it.
      written += weight != 0;
    }
    weightCursor_.at += count;
    skipEmpty(weights_, weightCursor_);
  }
  valueAt_ += count;
  row_ += count;
  // Moving on at once makes done() true right after the last row, even when empty chunks follow.
  Cursor cursor{valueChunk_, valueAt_};
  skipEmpty(values_, cursor);
  valueChunk_ = cursor.chunk;
  valueAt_ = cursor.at;
  return written;
}

void checkRows(const RowSource& source, double count) {
  KeptRows rows(source, count);
  double values[KeptRows::kStep];
  double weights[KeptRows::kStep];
  while (!rows.done()) rows.next(values, weights, KeptRows::kStep);
}

}  // namespace vorn
