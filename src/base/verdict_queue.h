// The rows of a reading on their way to their final decisions when a data check
// takes a second look at some of them: a row asked about waits for its verdict,
// and the rows behind it wait too, so that whoever takes the rows sees them in
// the order read. The reading of a file and of a server's table both use it.
#ifndef MAPPRUNE_VERDICT_QUEUE_H_
#define MAPPRUNE_VERDICT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "base/data_check.h"
#include "base/fatal.h"

// At most this many rows wait before the check is made to settle: a check may
// hold a part-filled batch back until more blocks come, and when the rule removes
// few blocks, almost every row read meanwhile would wait behind one of them.
inline constexpr std::size_t max_waiting_rows = std::size_t{1} << 16;

// `Row` is the reading's own row, with a `bool removed`: the rule's decision,
// and, once `decided` gets the row, the final one.
template <typename Row>
class verdict_queue {
 public:
  using decided_fn = std::function<void(const Row& row)>;
  // Every row goes to `decided`, with its final decision, in the order added.
  // With a `check`, starts it. REQUIRES: `check` outlives the queue.
  verdict_queue(data_check* check, decided_fn decided)
      : check_(check), decided_(std::move(decided)) {
    if (check_) {
      check_->start([this](std::uint64_t ticket, bool remove) { verdict(ticket, remove); });
    }
  }
  verdict_queue(const verdict_queue&) = delete;
  verdict_queue& operator=(const verdict_queue&) = delete;

  // A row whose decision stands as it is.
  void add(const Row& row) {
    if (waiting_.empty()) {
      decided_(row);
      return;
    }
    waiting_.push_back({row, true});
    bound();
  }
  // A row the check is asked about, with its data (null for NULL data, then
  // `size` 0); it is removed only when the rule removes it (row.removed, which
  // the check gets as `removable`) and the check agrees.
  // REQUIRES: a check was given.
  void ask(const Row& row, const unsigned char* data, std::size_t size) {
    // Queued before the check hears of it, since the check may answer at once.
    waiting_.push_back({row, false});
    check_->add(asked_++, data, size, row.removed);
    bound();
  }
  // Has the check deliver every verdict. Ends the process through fatal() when
  // it leaves a block unanswered, as when it answers out of order or about a
  // block it was not asked about.
  void finish() {
    if (check_) check_->finish();
    if (!waiting_.empty()) fatal("a data check left blocks unanswered");
  }

 private:
  struct entry {
    Row row;
    bool decided = true;
  };

  void bound() {
    if (waiting_.size() < max_waiting_rows) return;
    check_->settle();
    if (!waiting_.empty() && !waiting_.front().decided) {
      fatal("a data check left blocks unanswered");
    }
  }

  void verdict(std::uint64_t ticket, bool remove) {
    if (ticket >= asked_) fatal("a data check answered a block it was not asked about");
    if (ticket != answered_) fatal("a data check answered out of order");
    ++answered_;
    // Every row before the oldest one unanswered has gone on, so the row this
    // verdict is for heads the queue.
    entry& e = waiting_.front();
    // A block the rule keeps stays kept whatever the check says of it.
    e.row.removed = e.row.removed && remove;
    e.decided = true;
    while (!waiting_.empty() && waiting_.front().decided) {
      decided_(waiting_.front().row);
      waiting_.pop_front();
    }
  }

  data_check* check_;
  decided_fn decided_;
  std::deque<entry> waiting_;
  // A ticket is the block's number among those asked.
  std::uint64_t asked_ = 0, answered_ = 0;
};

#endif  // MAPPRUNE_VERDICT_QUEUE_H_
