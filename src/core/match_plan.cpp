#include "match_plan.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>

#include "batch_search.h"
#include "start_counter.h"

namespace vorn {

using detail::addSaturating;
using detail::BatchSearch;
using detail::chunkCount;
using detail::ChunkRun;
using detail::eachStart;
using detail::Links;
using detail::MatchColumns;
using detail::partsFor;
using detail::Range;
using detail::searchInChunks;
using detail::StartCounter;
using detail::State;
using detail::TreeWalk;

namespace {

// Below this many matches per start event (in a sample of them), one pass pays: writing the
// matches as they are found costs less than searching again, and keeping them takes little room.
constexpr std::uint64_t kOnePassMatchesPerStart = 8;

bool fewMatches(const BatchSearch& search, const Poll& poll) {
  constexpr std::size_t kSampled = 1024;
  const std::size_t n = search.conditions();
  const std::size_t sampled = std::min(search.starts(), kSampled);
  StartCounter counter(search, StartCounter::Tiny::Count);
  State state = search.initial();
  std::vector<Range> windows(n);
  std::uint64_t matches = 0;
  for (std::size_t s = 0; s < sampled && state.active == n; ++s) {
    if (search.advance(state, s, windows.data()) + 1 < n || state.active < n) continue;
    matches = addSaturating(matches, counter.count(s, windows.data(), n, poll));
  }
  return matches <= kOnePassMatchesPerStart * sampled;
}

// "<bytes> bytes (<size> GiB)" (MiB below a gibibyte), or what a size of 2^64 - 1 bytes or more
// is.
std::string bytesText(std::uint64_t bytes) {
  if (bytes == kNoLimit) return "2**64 bytes or more";
  const bool gibibytes = bytes >= (std::uint64_t{1} << 30);
  std::ostringstream text;
  text << bytes << " bytes (" << std::fixed << std::setprecision(1)
       << static_cast<double>(bytes) / (gibibytes ? 1 << 30 : 1 << 20)
       << (gibibytes ? " GiB)" : " MiB)");
  return text.str();
}

std::string outOfMemoryMessage(std::uint64_t matches, std::size_t conditions,
                               std::uint64_t resultBytes, std::uint64_t bytesNeeded,
                               std::uint64_t bytesAvailable) {
  if (matches == kNoLimit) {
    return "the batch has at least 2**64 - 1 matches of " + std::to_string(conditions) +
           " conditions, too many to count, let alone to store";
  }
  return "the result of " + std::to_string(matches) + " matches of " + std::to_string(conditions) +
         " conditions needs " + bytesText(resultBytes) + ", " + bytesText(bytesNeeded) +
         " with the working memory of the call, which this process cannot get: it can still get " +
         bytesText(bytesAvailable);
}

// With gaps in time, where every start event's matches are the links': the matches of each
// entry of list 0 that has some, written from column placed[entry] of the rows out + k * stride
// (`stride` matches in all). Entry after entry of list 0 (grouped by key with keys), so that the
// links and `placed` are read in order and only the writes land apart; each thread takes about
// half of the matches.
void writeFromLinks(const BatchSearch& search, const LargeVector<std::uint64_t>& placed,
                    PerStart perStart, std::uint64_t* out, std::uint64_t stride,
                    Interrupt* interrupt) {
  constexpr std::size_t kEntriesPerPoll = 4096;
  const Links& links = *search.links;
  const std::size_t entries = search.starts();
  const std::size_t parts = partsFor(entries);
  // Where the second part begins: the entry past which about half of the matches lie.
  std::size_t middle = entries;
  if (parts == 2) {
    const std::uint64_t half = stride / 2;
    std::uint64_t sum = 0;
    for (middle = 0; middle < entries && sum < half; ++middle) {
      const std::uint64_t matches = links.entryMatches(middle);
      sum += perStart == PerStart::First ? std::min<std::uint64_t>(matches, 1) : matches;
    }
  }
  runSideBySide(parts, interrupt, [&](std::size_t part, const Poll& poll) {
    TreeWalk tree(search.patternGaps(), links.levels(), search.conditions(), true);
    const std::size_t begin = part == 0 ? 0 : middle;
    const std::size_t end = part + 1 == parts ? entries : middle;
    for (std::size_t entry = begin; entry < end; ++entry) {
      if ((entry - begin) % kEntriesPerPoll == 0 && !poll()) return;
      const std::uint64_t matches = links.entryMatches(entry);
      if (matches == 0) continue;
      if (perStart == PerStart::First) {
        tree.writeFirst(entry, out, stride, placed[entry]);
      } else {
        tree.writeAll(entry, matches, out, stride, placed[entry], poll);
      }
    }
  });
}

}  // namespace

OutOfMemory::OutOfMemory(std::uint64_t matches, std::size_t conditions, std::uint64_t resultBytes,
                         std::uint64_t bytesNeeded, std::uint64_t bytesAvailable)
    : std::runtime_error(
          outOfMemoryMessage(matches, conditions, resultBytes, bytesNeeded, bytesAvailable)),
      matches_(matches),
      conditions_(conditions),
      resultBytes_(resultBytes),
      bytesNeeded_(bytesNeeded),
      bytesAvailable_(bytesAvailable) {}

SearchOutOfMemory::SearchOutOfMemory(std::uint64_t rows, std::uint64_t listed,
                                     std::size_t conditions, std::uint64_t bytesAvailable)
    : std::runtime_error("matching " + std::to_string(rows) + " rows with " +
                         std::to_string(listed) + " row positions in " +
                         std::to_string(conditions) +
                         " conditions ran out of memory: this process can still get " +
                         bytesText(bytesAvailable)) {}

// A chunk of the first pass: the match counts of its start events that have some, and what the
// second pass writes them from. A start covered by the batch's links keeps its index alone. Of
// the others, one with few matches keeps the matches themselves, which take no more room than
// its windows and spare the second pass a search; the rest keep their windows.
struct MatchPlan::Chunk : ChunkRun {
  enum class Source : unsigned char { Links, Kept, Windows };

  // One pass instead: every match kept in `found` as soon as it is counted (for batches with few
  // matches, where a second pass would search again for little to write). `found` holds at most
  // `room` matches; past them the chunk stops and says so.
  bool onePass = false;
  std::uint64_t room = kNoLimit;
  bool overflowed = false;
  std::shared_ptr<MatchColumns> found;

  LargeVector<std::uint64_t> counts;  // per start event with matches
  LargeVector<Source> sources;        // per start event with matches
  LargeVector<std::size_t> linked;    // per start from the links: its index in list 0
  LargeVector<std::uint64_t> kept;    // per start with few: its rows, condition after condition
  LargeVector<Range> windows;         // per other start: windows 0 to conditions - 1
  std::uint64_t matches = 0;
  std::uint64_t maxMatches = kNoLimit;
  PerStart perStart = PerStart::All;

  void run(const BatchSearch& search, const Poll& poll) {
    if (onePass) return runOnce(search, poll);
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Keep);
    // Reserved, not touched: growing by copies costs more than the pages ever used.
    constexpr std::size_t kReserved = std::size_t{1} << 22;
    counts.clear();
    sources.clear();
    linked.clear();
    kept.clear();
    windows.clear();
    counts.reserve(std::min(end - begin, kReserved));
    sources.reserve(std::min(end - begin, kReserved));
    matches = 0;
    eachStart(search, *this, n, poll,
              [&](std::size_t start, std::size_t filled, const Range* found) {
                if (filled + 1 < n) return true;
                std::uint64_t count = counter.count(start, found, n, poll);
                if (count == 0) return true;
                if (perStart == PerStart::First) count = 1;
                counts.push_back(count);
                if (counter.way() == StartCounter::Way::Links) {
                  sources.push_back(Source::Links);
                  linked.push_back(start);
                } else if (count <= StartCounter::kKept) {
                  sources.push_back(Source::Kept);
                  const std::size_t at = kept.size();
                  kept.resize(at + n * count);
                  std::uint64_t* rows = kept.data() + at;
                  if (counter.way() == StartCounter::Way::Tiny) {
                    for (std::size_t k = 0; k < n; ++k) {
                      for (std::size_t m = 0; m < count; ++m)
                        rows[k * count + m] = counter.kept(m, k);
                    }
                  } else if (perStart == PerStart::First) {
                    counter.treeWalk().writeFirst(0, rows, 1, 0);
                  } else {
                    counter.treeWalk().writeAll(0, count, rows, count, 0, [] { return true; });
                  }
                } else {
                  sources.push_back(Source::Windows);
                  windows.insert(windows.end(), found, found + n);
                }
                matches = addSaturating(matches, count);
                return matches <= maxMatches;
              });
  }

  void runOnce(const BatchSearch& search, const Poll& poll) {
    const std::size_t n = search.conditions();
    StartCounter counter(search, StartCounter::Tiny::Keep);
    found = std::make_shared<MatchColumns>(n, room);
    overflowed = false;
    eachStart(search, *this, n, poll,
              [&](std::size_t start, std::size_t filled, const Range* windows) {
                if (filled + 1 < n) return true;
                overflowed = !counter.append(start, windows, n, perStart, *found, poll);
                return !overflowed && found->size() <= maxMatches;
              });
    matches = found->size();
  }

  // Writes this chunk's matches from column `position` of the rows out + k * stride.
  void write(const BatchSearch& search, std::uint64_t* out, std::uint64_t stride,
             std::uint64_t position, const Poll& poll) const {
    const std::size_t n = search.conditions();
    if (onePass) return found->copyTo(out, stride, position);
    StartCounter counter(search, StartCounter::Tiny::Count);
    const std::uint64_t* rows = kept.data();
    const Range* found = windows.data();
    const std::size_t* start = linked.data();
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (!poll()) return;
      const std::uint64_t count = counts[i];
      if (sources[i] == Source::Kept) {
        for (std::size_t k = 0; k < n; ++k, rows += count) {
          for (std::size_t m = 0; m < count; ++m) out[k * stride + position + m] = rows[m];
        }
      } else {
        std::size_t root = 0;
        TreeWalk* tree = &counter.linkedWalk();
        if (sources[i] == Source::Links) {
          root = *start++;  // gaps in rows and time: its own entry in the links
        } else {
          // Recounted only to rebuild the tree. A start kept here has matches: none means the
          // call is being abandoned midway, and nothing more is written.
          if (counter.countWithTree(found, n, poll) == 0) return;
          found += n;
          tree = &counter.treeWalk();
        }
        if (perStart == PerStart::First) {
          tree->writeFirst(root, out, stride, position);
        } else {
          tree->writeAll(root, count, out, stride, position, poll);
        }
      }
      position += count;
    }
  }
};

MatchPlan::MatchPlan(MatchPlan&&) noexcept = default;
MatchPlan& MatchPlan::operator=(MatchPlan&&) noexcept = default;
MatchPlan::~MatchPlan() = default;

MatchPlan::MatchPlan(std::shared_ptr<BatchSearch> search, const SearchOptions& options)
    : search_(search), perStart_(options.perStart) {
  const auto runChunks = [&](bool onePass) {
    chunks_.assign(chunkCount(*search, options), Chunk());
    for (Chunk& chunk : chunks_) {
      chunk.maxMatches = options.maxMatches;
      chunk.perStart = options.perStart;
      chunk.onePass = onePass;
      if (onePass && options.passes == Passes::Auto) {
        // A batch denser than its sample said goes back to two passes before its matches take
        // much more memory than its lists.
        chunk.room = 2 * kOnePassMatchesPerStart * (search->starts() / chunks_.size() + 1024);
      }
    }
    searchInChunks(*search, chunks_, options.interrupt);
    return std::none_of(chunks_.begin(), chunks_.end(),
                        [](const Chunk& chunk) { return chunk.overflowed; });
  };
  search->link(options.linking, options.interrupt, true);
  if (search->links) search->links->countMatches(options.interrupt);
  if (search->inTime) {
    // Every start is on the links, which know its matches: they are placed without a search,
    // in start order, each at its entry's place, which the writer then reads in order.
    const Links& links = *search->links;
    const std::size_t starts = search->starts();
    placed_.resize(starts);
    const bool firstOnly = options.perStart == PerStart::First;
    for (std::size_t s = 0; s < starts; ++s) {
      if (s % 4096 == 0 && options.interrupt) options.interrupt->pollEveryStep();
      const std::size_t entry = search->linkedEntry(s);
      const std::uint64_t matches = links.entryMatches(entry);
      if (matches == 0) continue;
      placed_[entry] = size_;
      size_ = addSaturating(size_, firstOnly ? 1 : matches);
      if (size_ > options.maxMatches) break;
    }
    exceeded_ = size_ > options.maxMatches;
    return;
  }
  const bool onePass = options.passes == Passes::One ||
                       (options.passes == Passes::Auto &&
                        fewMatches(*search, Poll{options.interrupt, nullptr, true}));
  if (!onePass || !runChunks(true)) runChunks(false);
  for (const Chunk& chunk : chunks_) {
    size_ = addSaturating(size_, chunk.matches);
  }
  exceeded_ = size_ > options.maxMatches;
}

std::size_t MatchPlan::conditions() const { return search_->conditions(); }

std::uint64_t MatchPlan::resultBytes() const {
  const std::uint64_t perMatch = 8 * conditions();
  return size_ > kNoLimit / perMatch ? kNoLimit : size_ * perMatch;
}

std::uint64_t MatchPlan::bytesNeeded() const {
  // A thread's stack, and the arena of 64 MiB the C library may reserve for its heap.
  constexpr std::uint64_t kPerThread = std::uint64_t{72} << 20;
  const std::size_t threads = search_->inTime ? partsFor(search_->starts()) : chunks_.size();
  const std::uint64_t result = largeFootprint(resultBytes());
  return addSaturating(result, kPerThread * (std::max<std::size_t>(threads, 1) - 1));
}

OutOfMemory MatchPlan::outOfMemory(std::uint64_t bytesAvailable) const {
  return OutOfMemory(size_, conditions(), resultBytes(), bytesNeeded(), bytesAvailable);
}

void MatchPlan::checkResultFits() const {
  // Reading the limits costs tens of microseconds: not worth it for a small result.
  constexpr std::uint64_t kSmallResult = std::uint64_t{1} << 20;
  if (resultBytes() <= kSmallResult) return;
  const std::uint64_t needed = bytesNeeded();
  const std::uint64_t available = availableMemoryFor(needed);
  if (needed > available) throw outOfMemory(available);
}

void MatchPlan::fill(std::uint64_t* out, Interrupt* interrupt) const {
  if (exceeded_) return;
  if (search_->inTime) return writeFromLinks(*search_, placed_, perStart_, out, size_, interrupt);
  std::vector<std::uint64_t> positions{0};
  for (const Chunk& chunk : chunks_) positions.push_back(positions.back() + chunk.matches);
  runSideBySide(chunks_.size(), interrupt, [&](std::size_t c, const Poll& poll) {
    chunks_[c].write(*search_, out, size_, positions[c], poll);
  });
}

}  // namespace vorn
