#include "fold_pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace vorn {

namespace {

// Long enough that the waits of the two threads are few beside the work: 4 stretches at least.
constexpr std::int64_t kLeastRows = 65536;
// Buffers below this fold too fast for another thread's sort to matter.
constexpr std::uint32_t kLeastBuffer = 64;
// The stretches hold a few buffers each: larger buffers would take memory far beyond the
// digest's own, which one thread never needs.
constexpr std::uint32_t kMostBuffer = 65536;

std::int64_t rowsOf(const Chunks& chunks) {
  std::int64_t rows = 0;
  for (const Column& chunk : chunks) rows += chunk.length;
  return rows;
}

}  // namespace

FoldPipeline::FoldPipeline(TDigest& digest, const RowSource& source)
    : digest_(digest),
      rows_(source, digest.count()),
      bufferSize_(std::max<std::uint32_t>(1, digest.buffer_size_)),
      buffersPerSlot_(std::max<std::size_t>(1, kValuesPerSlot / bufferSize_)),
      slots_(kSlots),
      weighted_(rows_.weighted() || !digest.input_weights_.empty()) {}

bool FoldPipeline::worthTwoThreads(const TDigest& digest, const RowSource& source) {
  return digest.buffer_size_ >= kLeastBuffer && digest.buffer_size_ <= kMostBuffer &&
         rowsOf(source.values) >= kLeastRows;
}

bool FoldPipeline::cutAndSort(std::unique_lock<std::mutex>& lock) {
  if (exhausted_ || failed_ || cutting_) return false;
  Slot& slot = slots_[cut_ % kSlots];
  if (slot.state != Slot::State::Free) return false;
  // The rows are read without the lock, so that the folds go on meanwhile: the slot is taken and
  // no other thread cuts until this one is done.
  slot.state = Slot::State::Cut;
  slot.index = cut_;
  cutting_ = true;
  lock.unlock();
  const std::size_t size = cut(slot);
  lock.lock();
  cutting_ = false;
  exhausted_ = rows_.done();
  changed_.notify_all();
  if (size == 0) {
    slot.state = Slot::State::Free;
    return false;
  }
  ++cut_;
  slot.size = size;
  streamed_ += size;
  lock.unlock();
  sortBuffers(slot);
  lock.lock();
  slot.state = Slot::State::Sorted;
  changed_.notify_all();
  return true;
}

std::size_t FoldPipeline::cut(Slot& slot) {
  const std::size_t room = buffersPerSlot_ * bufferSize_;
  slot.values.resize(room);
  if (weighted_) slot.weights.resize(room);
  std::size_t size = 0;
  if (slot.index == 0) {  // the digest's pending values come first
    const std::vector<double>& pending = digest_.input_;
    std::copy(pending.begin(), pending.end(), slot.values.begin());
    if (weighted_) {
      const std::vector<double>& weights = digest_.input_weights_;
      if (weights.empty()) {
        std::fill_n(slot.weights.begin(), pending.size(), 1.0);
      } else {
        std::copy(weights.begin(), weights.end(), slot.weights.begin());
      }
    }
    size = pending.size();
  }
  while (size < room && !rows_.done()) {
    double* weights = weighted_ ? slot.weights.data() + size : nullptr;
    const std::size_t kept = rows_.next(slot.values.data() + size, weights, room - size);
    if (weighted_ && !rows_.weighted()) std::fill_n(weights, kept, 1.0);
    size += kept;
  }
  return size;
}

void FoldPipeline::sortBuffers(Slot& slot) const {
  const std::size_t full = slot.size / bufferSize_;
  slot.sorted.resize(slot.values.size());
  slot.weighted.assign(full, 0);
  slot.added.resize(full);
  if (weighted_) slot.keys.resize(slot.values.size());
  for (std::size_t j = 0; j < full; ++j) {
    const std::size_t at = j * bufferSize_;
    // As one thread does: a buffer keeps weights once one of them is not 1.
    slot.weighted[j] =
        weighted_ && std::any_of(slot.weights.begin() + at, slot.weights.begin() + at + bufferSize_,
                                 [](double w) { return w != 1; });
    if (slot.weighted[j]) {
      slot.added[j] = sortPairs(slot.values.data() + at, slot.weights.data() + at, bufferSize_,
                                slot.keys.data() + at);
    } else {
      std::copy_n(slot.values.begin() + at, bufferSize_, slot.sorted.begin() + at);
      sortValues(slot.sorted.data() + at, bufferSize_);
    }
  }
}

void FoldPipeline::fold(const Slot& slot, std::size_t buffer) {
  const std::size_t at = buffer % buffersPerSlot_ * bufferSize_;
  TDigest::TDigestImpl& store = *digest_.impl_;
  if (slot.weighted[buffer % buffersPerSlot_]) {
    store.MergeSortedPairs(slot.keys.data() + at, bufferSize_,
                           slot.added[buffer % buffersPerSlot_]);
  } else {
    store.MergeSortedValues(slot.sorted.data() + at, bufferSize_);
  }
  if (buffer == 0) {  // the digest's pending values went into the first buffer
    digest_.input_.clear();
    digest_.input_weights_.clear();
  }
}

void FoldPipeline::leavePending(const Slot& slot, std::size_t from) {
  const std::size_t at = from % buffersPerSlot_ * bufferSize_;
  const std::size_t count = streamed_ - from * bufferSize_;
  digest_.input_.assign(slot.values.begin() + at, slot.values.begin() + at + count);
  digest_.input_weights_.clear();
  if (weighted_) {
    const auto weights = slot.weights.begin() + at;
    if (std::any_of(weights, weights + count, [](double w) { return w != 1; })) {
      digest_.input_weights_.assign(weights, weights + count);
    }
  }
  if (digest_.buffer_size_ == 0) digest_.buffer_size_ = 1;  // as one value makes it
}

void FoldPipeline::fail() {
  const std::lock_guard<std::mutex> lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

void FoldPipeline::lead(const Poll& poll) {
  try {
    std::size_t buffer = 0;  // the next to fold, counted from the start of the column
    std::unique_lock<std::mutex> lock(mutex_);
    while (!failed_) {
      const std::uint64_t index = buffer / buffersPerSlot_;
      Slot& slot = slots_[index % kSlots];
      const bool cut = slot.state != Slot::State::Free && slot.index == index;
      // A full buffer folds once a value follows it; the last one stays pending.
      if (cut && slot.state == Slot::State::Sorted && streamed_ > (buffer + 1) * bufferSize_) {
        lock.unlock();
        fold(slot, buffer);
        ++buffer;
        if (!poll()) throw Interrupt::Stopped();
        lock.lock();
        if (buffer % buffersPerSlot_ == 0) {
          slot.state = Slot::State::Free;
          changed_.notify_all();
        }
        continue;
      }
      if (exhausted_ && streamed_ <= (buffer + 1) * bufferSize_) {
        if (streamed_ > buffer * bufferSize_) leavePending(slot, buffer);
        return;
      }
      if (cutAndSort(lock)) continue;
      lock.unlock();
      if (!poll.everyStep()) throw Interrupt::Stopped();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  } catch (...) {
    fail();
    throw;
  }
}

void FoldPipeline::help(const Poll& poll) {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!exhausted_ && !failed_ && poll()) {
      if (!cutAndSort(lock)) changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
  } catch (...) {
    fail();
    throw;
  }
}

void addRows(TDigest& digest, const RowSource& source, Interrupt* interrupt) {
  const std::size_t threads = FoldPipeline::worthTwoThreads(digest, source) ? teamSize(2) : 1;
  if (threads < 2) return digest.AddRows(source, interrupt);
  FoldPipeline pipeline(digest, source);
  runOnTeam(2, threads, Threads::Team, interrupt, [&](std::size_t part, const Poll& poll) {
    if (part == 0) {
      pipeline.lead(poll);
    } else {
      pipeline.help(poll);
    }
  });
}

}  // namespace vorn
