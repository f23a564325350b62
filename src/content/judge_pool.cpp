#include "content/judge_pool.h"

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fatal.h"

namespace {

class natural_judge final : public block_judge {
 public:
  natural_judge(const natural_names& natural, const block_limits& limits)
      : natural_(natural), scratch_(limits) {}
  block_verdict judge(const std::uint8_t* data, std::size_t size) override {
    return judge_block(data, size, natural_, scratch_);
  }

 private:
  const natural_names& natural_;
  block_scratch scratch_;
};

judge_pool_options normalised(judge_pool_options o) {
  if (o.workers == 0) o.workers = std::max(1u, std::thread::hardware_concurrency());
  o.workers = std::min(o.workers, max_workers);
  o.batch_blocks = std::max<std::size_t>(o.batch_blocks, 1);
  o.batch_bytes = std::max<std::size_t>(o.batch_bytes, 1);
  o.batches_per_worker = std::max<std::size_t>(o.batches_per_worker, 1);
  return o;
}

}  // namespace

judge_maker natural_judges(const natural_names& natural, const block_limits& limits) {
  return [&natural, limits] { return std::make_unique<natural_judge>(natural, limits); };
}

void verdict_counts::add(block_kind kind, block_fault fault) {
  switch (kind) {
    case block_kind::natural:
      ++natural;
      break;
    case block_kind::built:
      ++built;
      break;
    case block_kind::unreadable:
      ++unreadable;
      ++by_fault[static_cast<std::size_t>(fault)];
      break;
  }
}

// The blobs of up to batch_blocks blocks end to end, and their verdicts, whose
// tickets the reader writes as it adds the blocks and the rest a worker.
struct judge_pool::batch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;  // Where each blob ends in bytes.
  std::vector<judged_block> verdicts;
  bool judged = false;  // Under mutex_.
};

struct judge_pool::worker {
  explicit worker(std::size_t census_bytes) : census(census_bytes) {}
  std::unique_ptr<block_judge> judge;
  node_census census;
  std::thread thread;
};

void judge_pool::batch_ring::push(batch* b) {
  slots_[(head_ + count_) % slots_.size()] = b;
  ++count_;
}

judge_pool::batch* judge_pool::batch_ring::pop() {
  batch* b = slots_[head_];
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return b;
}

judge_pool::judge_pool(const judge_maker& make, verdict_sink sink,
                       const judge_pool_options& options)
    : options_(normalised(options)), sink_(std::move(sink)), census_(options_.census_bytes) {
  try {
    const std::size_t batches = options_.batches_per_worker * options_.workers;
    batches_.reserve(batches);
    idle_.reserve(batches);
    for (std::size_t i = 0; i < batches; ++i) {
      batches_.push_back(std::make_unique<batch>());
      idle_.push_back(batches_.back().get());
    }
    handed_.reserve(batches);
    queue_.reserve(batches);
    workers_.reserve(options_.workers);
    for (unsigned i = 0; i < options_.workers; ++i) {
      auto w = std::make_unique<worker>(options_.census_bytes);
      w->judge = make();
      workers_.push_back(std::move(w));
    }
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  }
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    try {
      worker& w = *workers_[i];
      w.thread = std::thread([this, &w] { run(w); });
    } catch (const std::system_error& e) {
      if (i == 0) fatal(std::string("cannot start a thread: ") + e.what());
      workers_.resize(i);  // Those not started are never waited for.
      break;
    }
  }
}

judge_pool::~judge_pool() { stop_workers(); }

void judge_pool::stop_workers() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (const std::unique_ptr<worker>& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void judge_pool::run(worker& w) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    batch* b = queue_.pop();
    lock.unlock();
    try {
      judge_batch(w, *b);
    } catch (...) {
      lock.lock();
      if (!failure_) failure_ = std::current_exception();
      batch_judged_.notify_one();
      return;
    }
    lock.lock();
    b->judged = true;
    if (b == awaited_) batch_judged_.notify_one();
  }
}

void judge_pool::judge_batch(worker& w, batch& b) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < b.ends.size(); ++i) {
    const std::size_t end = b.ends[i];
    const block_verdict v = w.judge->judge(b.bytes.data() + begin, end - begin);
    b.verdicts[i].kind = v.kind;
    b.verdicts[i].fault = v.fault;
    if (options_.census) w.census.add_block(v.names);
    begin = end;
  }
}

void judge_pool::add(std::uint64_t ticket, const std::uint8_t* data, std::size_t size) {
  try {
    // A filling batch always has room for one more block and holds less than
    // batch_bytes, or it would have been handed over.
    if (filling_ != nullptr && size > options_.batch_bytes - filling_->bytes.size()) hand_over();
    if (filling_ == nullptr) filling_ = take_idle();
    batch& b = *filling_;
    // Reserved once, so that the buffer never holds more than its share; only a
    // blob larger than that grows it, and recycle() gives that back.
    if (b.bytes.capacity() < options_.batch_bytes) b.bytes.reserve(options_.batch_bytes);
    b.bytes.insert(b.bytes.end(), data, data + size);
    b.ends.push_back(b.bytes.size());
    b.verdicts.push_back({ticket, block_kind::unreadable, block_fault::none});
    if (b.ends.size() >= options_.batch_blocks || b.bytes.size() >= options_.batch_bytes) {
      hand_over();
    }
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  }
}

void judge_pool::deliver_ready() {
  while (!handed_.empty() && oldest_judged(false)) deliver_oldest();
}

void judge_pool::settle() {
  if (filling_ != nullptr) hand_over();
  while (!handed_.empty()) {
    oldest_judged(true);
    deliver_oldest();
  }
}

void judge_pool::finish() {
  settle();
  stop_workers();
  if (!options_.census) return;
  try {
    for (const std::unique_ptr<worker>& w : workers_) {
      census_.merge(w->census);
      w->census = node_census(options_.census_bytes);
    }
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  }
}

// Every batch is with the workers or judged and waiting when none is idle, so the
// oldest, once judged, frees one.
judge_pool::batch* judge_pool::take_idle() {
  while (idle_.empty()) {
    oldest_judged(true);
    deliver_oldest();
  }
  batch* b = idle_.back();
  idle_.pop_back();
  return b;
}

void judge_pool::hand_over() {
  batch* b = filling_;
  filling_ = nullptr;
  handed_.push(b);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) fail(failure_);
    queue_.push(b);
  }
  work_ready_.notify_one();
}

// Whether the oldest batch handed over has been judged, waiting for it when
// asked to; a worker's failure ends the process here.
bool judge_pool::oldest_judged(bool wait) {
  batch* oldest = handed_.front();
  std::unique_lock<std::mutex> lock(mutex_);
  while (wait && !oldest->judged && !failure_) {
    awaited_ = oldest;
    batch_judged_.wait(lock);
  }
  awaited_ = nullptr;
  if (failure_) fail(failure_);
  return oldest->judged;
}

// Delivers the verdicts of the oldest batch, which is judged. Each is counted
// as delivered before the sink sees it, so that a sink that throws gets the next
// one at the next call.
void judge_pool::deliver_oldest() {
  batch& b = *handed_.front();
  while (delivered_ < b.verdicts.size()) {
    const judged_block& v = b.verdicts[delivered_++];
    counts_.add(v.kind, v.fault);
    sink_(v);
  }
  delivered_ = 0;
  handed_.pop();
  recycle(b);
  idle_.push_back(&b);
}

void judge_pool::recycle(batch& b) {
  if (b.bytes.capacity() > options_.batch_bytes) {
    std::vector<std::uint8_t>().swap(b.bytes);
  } else {
    b.bytes.clear();
  }
  b.ends.clear();
  b.verdicts.clear();
  b.judged = false;  // No worker holds it any more.
}

void judge_pool::fail(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    fatal("out of memory");
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("a block could not be judged");
  }
}
