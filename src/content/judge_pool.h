// Judges stored blocks on every core beside the one thread that reads the map:
// that thread hands blocks in, in row order; worker threads judge them; their
// verdicts come back to it in the order the blocks went in, so the scan's lists
// and the dry run's tally stay in row order.
#ifndef MAPPRUNE_JUDGE_POOL_H_
#define MAPPRUNE_JUDGE_POOL_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "block_data/block_decoder.h"
#include "block_data/block_verdict.h"
#include "block_data/natural_names.h"
#include "block_data/node_census.h"

// What a worker does with one block. Each worker owns one, made for it on the
// thread that builds the pool, so that it may keep buffers of its own without a
// lock; what they share must only be read.
class block_judge {
 public:
  virtual ~block_judge() = default;
  // The verdict on one blob; its names stay valid until the next call. Throws
  // nothing but std::bad_alloc.
  virtual block_verdict judge(const std::uint8_t* data, std::size_t size) = 0;
};

// Makes the judge of one worker; called once per worker by the pool's constructor.
using judge_maker = std::function<std::unique_ptr<block_judge>()>;

// Judges as judge_block does against `natural`, each worker with a block_scratch
// of `limits`. REQUIRES: `natural` outlives every pool made with the result.
judge_maker natural_judges(const natural_names& natural, const block_limits& limits = {});

// One block's verdict as the reading thread gets it back: the ticket it came with.
struct judged_block {
  std::uint64_t ticket = 0;
  block_kind kind = block_kind::unreadable;
  block_fault fault = block_fault::none;  // Why, when unreadable; else none.
};

// Where the verdicts go, one call per block in the order they were handed in,
// always on the reading thread.
using verdict_sink = std::function<void(const judged_block&)>;

// How many verdicts of each kind were delivered, the unreadable ones by reason.
struct verdict_counts {
  std::uint64_t natural = 0, built = 0, unreadable = 0;
  std::array<std::uint64_t, block_fault_kinds> by_fault{};  // Indexed by block_fault; none stays 0.

  void add(block_kind kind, block_fault fault);
  std::uint64_t total() const { return natural + built + unreadable; }
  bool operator==(const verdict_counts& o) const {
    return natural == o.natural && built == o.built && unreadable == o.unreadable &&
           by_fault == o.by_fault;
  }
};

// Memory. Blocks travel in batches, and a pool has a fixed number of them, each
// either being filled by the reader, with the workers, or judged and waiting for
// its delivery. A batch holds at most batch_blocks blocks and batch_bytes bytes
// of blobs, except that a blob larger than batch_bytes travels alone in a batch
// of its own, whose buffer is given back once it is delivered. So the pool holds
// at most
//   batches_per_worker * workers * (batch_bytes + 24 * batch_blocks) bytes
// of blocks, plus every blob over batch_bytes while it is in flight: with the
// defaults 4 * (256 KiB + 6 KiB), a little over 1 MiB per worker, 15.4 MiB for
// 15 workers. Each worker's judge (its block_scratch, bounded by block_limits)
// and census (census_bytes at most) come on top.
struct judge_pool_options {
  unsigned workers = 0;  // 0: one per hardware thread. At least 1, at most max_workers.
  std::size_t batch_blocks = 256;
  // Reserved for each batch as it is first filled.
  std::size_t batch_bytes = std::size_t{256} << 10;
  std::size_t batches_per_worker = 4;
  bool census = false;  // Whether the workers count the names of the blocks.
  std::size_t census_bytes = default_census_bytes;  // The bound of each census.
};

constexpr unsigned max_workers = 1024;

// The pool. Every public function is called from one thread, the reading one,
// which is also the only one the sink runs on; the sink must not call the pool.
//
// Failure. Running out of memory ends the process through fatal("out of
// memory"), on the reading thread: a worker whose judge throws stops, and the
// reader, at its next call (add, deliver_ready or finish, also while it waits in
// one of them), ends the process with the exception's message, "out of memory"
// for std::bad_alloc. The reader never waits for a batch that will not come, and
// nothing has been decided on a block that was not judged. An exception the sink
// throws reaches the caller; the verdicts already delivered stay delivered, and a
// later call goes on with the next one.
class judge_pool {
 public:
  // Starts the workers, each with a judge from `make`; when the system refuses
  // a thread, the pool runs with those it has, and ends the process when it has
  // none.
  judge_pool(const judge_maker& make, verdict_sink sink, const judge_pool_options& options = {});
  // Stops the workers and joins them: a worker finishes the batch it is judging
  // and takes no other; the blocks not yet judged and the verdicts not delivered
  // are dropped, and the sink is not called. Never waits for the reader.
  ~judge_pool();
  judge_pool(const judge_pool&) = delete;
  judge_pool& operator=(const judge_pool&) = delete;

  // Hands one block in, copying its bytes. When every batch is in use, waits for
  // the oldest to be judged and delivers its verdicts to the sink, so that the
  // pool stays within its bound. REQUIRES: finish() has not been called.
  void add(std::uint64_t ticket, const std::uint8_t* data, std::size_t size);

  // Delivers the verdicts ready, in order, up to the first block not yet judged;
  // never waits. Blocks still in the batch being filled wait for it to fill or
  // for finish().
  void deliver_ready();

  // Hands in the batch being filled, part-filled as it may be, and delivers
  // every verdict, waiting for them; blocks may come after it.
  void settle();

  // Hands in the last batch, delivers every verdict, and stops the workers.
  // REQUIRES: called once, unless the sink threw.
  void finish();

  // How many workers run (or ran, after finish()).
  unsigned workers() const { return static_cast<unsigned>(workers_.size()); }
  // The verdicts delivered so far.
  const verdict_counts& counts() const { return counts_; }
  // Every worker's census merged, after finish(); empty unless census was asked.
  const node_census& census() const { return census_; }

 private:
  struct batch;
  struct worker;
  // A first-in, first-out list of batches that never allocates: it holds at
  // most every batch of the pool.
  class batch_ring {
   public:
    void reserve(std::size_t n) { slots_.assign(n, nullptr); }
    bool empty() const { return count_ == 0; }
    batch* front() const { return slots_[head_]; }
    void push(batch* b);
    batch* pop();

   private:
    std::vector<batch*> slots_;
    std::size_t head_ = 0, count_ = 0;
  };

  void run(worker& w) noexcept;
  void judge_batch(worker& w, batch& b);
  batch* take_idle();
  void hand_over();
  bool oldest_judged(bool wait);
  void deliver_oldest();
  void recycle(batch& b);
  void stop_workers() noexcept;
  [[noreturn]] static void fail(const std::exception_ptr& failure);

  const judge_pool_options options_;
  verdict_sink sink_;
  std::vector<std::unique_ptr<batch>> batches_;  // Every batch of the pool.

  // The reader's alone.
  std::vector<batch*> idle_;
  batch_ring handed_;          // Handed to the workers, oldest first, until delivered.
  std::size_t delivered_ = 0;  // Verdicts of handed_.front() already delivered.
  batch* filling_ = nullptr;
  verdict_counts counts_;
  node_census census_;

  // Shared with the workers, under mutex_.
  std::mutex mutex_;
  std::condition_variable work_ready_;    // Something in queue_, or stopping_.
  std::condition_variable batch_judged_;  // A batch judged, or a failure.
  batch_ring queue_;                      // Handed over, not yet taken by a worker.
  bool stopping_ = false;
  batch* awaited_ = nullptr;    // The batch the reader waits for, if it waits.
  std::exception_ptr failure_;  // The first exception a worker's judge threw.

  std::vector<std::unique_ptr<worker>> workers_;
};

#endif  // MAPPRUNE_JUDGE_POOL_H_
