// The interface through which a run or a dry run takes a second look at the
// stored data of the blocks its rule removes.
#ifndef MAPPRUNE_DATA_CHECK_H_
#define MAPPRUNE_DATA_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <functional>

// A second look, at their stored data, at the blocks a rule removes, which may
// keep some of them: what a block holds can decide as well as where it lies. The
// run hands the blocks in, in table order, and the verdicts must come back in the
// same order, each through the sink given to start(), on the run's own thread
// (from within add() or finish(), as the check likes). A check may decide later
// than it is asked, so that the data can be judged on other threads meanwhile.
class data_check {
 public:
  using verdict_sink = std::function<void(std::uint64_t ticket, bool remove)>;
  virtual ~data_check() = default;
  // Called before the first block of a reading; a reading begun anew (a map read
  // without locks that changed meanwhile is read again) calls it again, and what
  // the last one asked is then forgotten.
  virtual void start(verdict_sink sink) = 0;
  // One block; `data` (NULL data has size 0) is valid only during the call.
  // `removable` is false only for a block the rule keeps, which a check that
  // reads_every_block() is asked about too: its verdict must come back in order
  // like any other, and is not used, since the rule's keeping stands.
  virtual void add(std::uint64_t ticket, const unsigned char* data, std::size_t size,
                   bool removable) = 0;
  // Whether the check looks at every block, also those the rule keeps (to count
  // the names in a whole map); a run asks only about those the rule removes.
  virtual bool reads_every_block() const { return false; }
  // Delivers the verdicts of every block asked about so far, waiting for them,
  // and goes on taking blocks; the reading calls it when too many rows wait.
  virtual void settle() = 0;
  // Delivers every verdict not yet delivered; no block comes after it.
  virtual void finish() = 0;
};

#endif  // MAPPRUNE_DATA_CHECK_H_
