#include "content/judge_pool.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/block_encoder.h"
#include "gtest/gtest.h"

namespace {

// A case's description as a test's name.
std::string test_name(const char* what) {
  std::string name;
  for (const char* c = what; *c != '\0'; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The tickets of the tests: unlike the items' numbers, so that a pool that
// handed back positions instead of tickets would be caught.
std::uint64_t ticket_of(std::size_t item) { return std::uint64_t{0xF000000000000000} + item * 7; }

// A gate that threads wait at until it opens, once.
class gate {
 public:
  void open() {
    {
      const std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the scripted judges share: what each does before it answers an item, and
// the order in which the items were finished.
struct script {
  // Called with the item's number before its verdict is given; may wait, or
  // throw to stand for a judge that fails.
  std::function<void(std::uint32_t)> before = [](std::uint32_t) {};

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> finished;  // In the order finished.
  std::atomic<unsigned> judges_made{0};

  void finish(std::uint32_t item) {
    {
      const std::lock_guard<std::mutex> lock(m);
      finished.push_back(item);
    }
    cv.notify_all();
  }
  void wait_finished(std::uint32_t item) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return std::count(finished.begin(), finished.end(), item) != 0; });
  }
};

// A blob of the scripted judge: its item's number, the verdict to give, and
// padding up to `size` bytes.
std::string scripted_blob(std::uint32_t item, block_kind kind = block_kind::natural,
                          block_fault fault = block_fault::none, std::size_t size = 6) {
  std::string blob(std::max<std::size_t>(size, 6), '\0');
  for (int i = 0; i < 4; ++i)
    blob[static_cast<std::size_t>(i)] = static_cast<char>(item >> (8 * i));
  blob[4] = static_cast<char>(kind);
  blob[5] = static_cast<char>(fault);
  return blob;
}

// Gives the verdict its blob names, after what the script says to do first.
class scripted_judge final : public block_judge {
 public:
  explicit scripted_judge(script& s) : s_(s) {}
  block_verdict judge(const std::uint8_t* data, std::size_t size) override {
    EXPECT_GE(size, 6u);
    std::uint32_t item = 0;
    for (int i = 3; i >= 0; --i) item = item << 8 | data[i];
    s_.before(item);
    block_verdict v;
    v.kind = static_cast<block_kind>(data[4]);
    v.fault = static_cast<block_fault>(data[5]);
    s_.finish(item);
    return v;
  }

 private:
  script& s_;
};

judge_maker scripted_judges(script& s) {
  return [&s] {
    ++s.judges_made;
    return std::make_unique<scripted_judge>(s);
  };
}

// The options of a pool of `workers` whose batches hold `blocks` blocks.
judge_pool_options pool_of(unsigned workers, std::size_t blocks, std::size_t per_worker = 4) {
  judge_pool_options o;
  o.workers = workers;
  o.batch_blocks = blocks;
  o.batches_per_worker = per_worker;
  return o;
}

struct delivered {
  std::vector<judged_block> verdicts;
  verdict_sink sink() {
    return [this](const judged_block& v) { verdicts.push_back(v); };
  }
  std::vector<std::uint64_t> tickets() const {
    std::vector<std::uint64_t> t;
    for (const judged_block& v : verdicts) t.push_back(v.ticket);
    return t;
  }
};

std::vector<std::uint64_t> tickets_up_to(std::size_t n) {
  std::vector<std::uint64_t> t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(ticket_of(i));
  return t;
}

// Workers and blocks per batch.
class OrderTest : public testing::TestWithParam<std::tuple<unsigned, std::size_t>> {};

// The first item of every even batch waits until the next batch is judged, so
// the batches are judged out of order; the verdicts must come back in order.
TEST_P(OrderTest, DeliversInTheOrderHandedInWhenLaterBatchesFinishFirst) {
  const auto [workers, blocks] = GetParam();
  constexpr std::uint32_t items = 600;
  script s;
  s.before = [&s, blocks = blocks](std::uint32_t item) {
    const std::size_t batch = item / blocks;
    const std::size_t next = (batch + 1) * blocks;
    if (batch % 2 == 0 && item % blocks == 0 && next < items) {
      s.wait_finished(static_cast<std::uint32_t>(next));
    }
  };
  delivered out;
  judge_pool pool(scripted_judges(s), out.sink(), pool_of(workers, blocks));
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::string blob = scripted_blob(i, static_cast<block_kind>(i % 3));
    pool.add(ticket_of(i), bytes_of(blob), blob.size());
    if (i % 50 == 0) pool.deliver_ready();
  }
  pool.finish();

  EXPECT_EQ(out.tickets(), tickets_up_to(items));
  for (std::uint32_t i = 0; i < items; ++i) {
    ASSERT_EQ(out.verdicts[i].kind, static_cast<block_kind>(i % 3)) << i;
  }
  // Out of order indeed: every waiting item finished after the next batch's first.
  const auto position = [&s](std::uint32_t item) {
    return std::find(s.finished.begin(), s.finished.end(), item) - s.finished.begin();
  };
  std::size_t inversions = 0;
  for (std::size_t first = 0; first + blocks < items; first += 2 * blocks) {
    const auto waiting = static_cast<std::uint32_t>(first);
    const auto next = static_cast<std::uint32_t>(first + blocks);
    EXPECT_LT(position(next), position(waiting)) << waiting;
    ++inversions;
  }
  EXPECT_GT(inversions, 10u);
  EXPECT_EQ(s.finished.size(), items);
}

INSTANTIATE_TEST_SUITE_P(WorkersAndBatches, OrderTest,
                         testing::Combine(testing::Values(2u, 4u, 15u),
                                          testing::Values(std::size_t{1}, std::size_t{7})));

// Blobs of what a map holds: terrain of every version and both content widths,
// built blocks, and unreadable ones of each reason.
std::vector<std::string> sample_blobs() {
  const char* const natural_pool[] = {
      "default:stone",        "default:dirt", "default:dirt_with_grass",
      "default:water_source", "default:sand", "default:tree"};
  const char* const built_pool[] = {"default:brick", "doors:door_wood", "default:chest",
                                    "wool:red"};
  std::vector<std::string> blobs;
  for (std::uint16_t i = 0; i < 48; ++i) {
    test_block b;
    b.version = static_cast<std::uint8_t>(22 + i % 8);
    b.content_width = i % 3 == 0 ? 1 : 2;
    b.mapping = {{0, "air"}};
    const std::uint16_t kinds = 1 + i % 4;
    for (std::uint16_t k = 1; k <= kinds; ++k) {
      b.mapping.push_back({k, natural_pool[(i + k) % 6]});
    }
    if (i % 4 == 1) b.mapping.push_back({static_cast<std::uint16_t>(kinds + 1), built_pool[i % 4]});
    const auto names = static_cast<std::uint16_t>(b.mapping.size());
    for (std::size_t n = 0; n < 4096; ++n) {
      b.ids[n] = static_cast<std::uint16_t>(n < 2048 ? (n * 31 + i) % names : 0);
    }
    // An unused entry, which changes nothing.
    if (i % 5 == 0) b.mapping.push_back({300, "default:mese"});
    if (i % 11 == 3) b.ids[99] = 100;  // No name: unreadable.
    if (i % 6 == 2) b.metadata = chest_metadata(b.version);
    blobs.push_back(encode_block(b));
    if (i % 9 == 4) blobs.back().resize(blobs.back().size() / 2);  // Truncated.
  }
  blobs.push_back("");
  blobs.push_back(std::string("\x14\x00\x78\x9C", 4));
  blobs.push_back("\x1E");
  blobs.push_back("\x1d\x28\xb5\x2f\xfd garbage");
  return blobs;
}

natural_names sample_natural() {
  natural_names n;
  EXPECT_EQ(n.add_lines("default:stone\ndefault:dirt*\ndefault:water_*\ndefault:sand\n"
                        "default:tree\n",
                        "natural.txt"),
            "");
  return n;
}

struct batching {
  const char* what;
  std::size_t blocks, bytes;
};

class AgreementTest : public testing::TestWithParam<std::tuple<unsigned, batching, bool>> {};

// Whatever the workers and the batches, the pool gives each block the verdict one
// thread gives it, in order, with the same counts and census.
TEST_P(AgreementTest, AgreesWithOneThreadOverTheSameBlobs) {
  const auto [workers, batch, census] = GetParam();
  const natural_names natural = sample_natural();
  const std::vector<std::string> blobs = sample_blobs();
  // Items in an order that no batch size repeats.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < 2000; ++i) order.push_back((i * 37 + i / 13) % blobs.size());

  std::vector<judged_block> expected;
  verdict_counts expected_counts;
  node_census expected_census;
  {
    block_scratch scratch;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string& blob = blobs[order[i]];
      const block_verdict v = judge_block(bytes_of(blob), blob.size(), natural, scratch);
      expected.push_back({ticket_of(i), v.kind, v.fault});
      expected_counts.add(v.kind, v.fault);
      expected_census.add_block(v.names);
    }
  }
  // The sample holds every kind, so agreeing means something.
  ASSERT_GT(expected_counts.natural, 0u);
  ASSERT_GT(expected_counts.built, 0u);
  for (const block_fault f :
       {block_fault::truncated, block_fault::legacy_version, block_fault::newer_version,
        block_fault::bad_compression, block_fault::unnamed_id}) {
    ASSERT_GT(expected_counts.by_fault[static_cast<std::size_t>(f)], 0u) << block_fault_text(f);
  }

  judge_pool_options options = pool_of(workers, batch.blocks);
  options.batch_bytes = batch.bytes;
  options.census = census;
  delivered out;
  judge_pool pool(natural_judges(natural), out.sink(), options);
  EXPECT_EQ(pool.workers(), workers);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& blob = blobs[order[i]];
    pool.add(ticket_of(i), bytes_of(blob), blob.size());
    if (i % 17 == 0) pool.deliver_ready();
  }
  pool.finish();

  ASSERT_EQ(out.verdicts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(out.verdicts[i].ticket, expected[i].ticket) << i;
    ASSERT_EQ(out.verdicts[i].kind, expected[i].kind) << i;
    ASSERT_EQ(out.verdicts[i].fault, expected[i].fault) << i;
  }
  EXPECT_TRUE(pool.counts() == expected_counts);
  if (census) {
    EXPECT_EQ(pool.census().entries(&natural), expected_census.entries(&natural));
    EXPECT_EQ(pool.census().unlisted(), 0u);
  } else {
    EXPECT_TRUE(pool.census().entries().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorkersBatchesAndCensus, AgreementTest,
    testing::Combine(testing::Values(1u, 3u, 15u),
                     testing::Values(batching{"the defaults", 256, std::size_t{256} << 10},
                                     batching{"a block a batch", 1, std::size_t{1} << 20},
                                     // Smaller than most blobs: they travel alone.
                                     batching{"a few bytes a batch", 1000, 3000}),
                     testing::Bool()),
    [](const testing::TestParamInfo<AgreementTest::ParamType>& p) {
      return std::to_string(std::get<0>(p.param)) + "_workers_" +
             test_name(std::get<1>(p.param).what) + (std::get<2>(p.param) ? "_census" : "");
    });

// How many blocks the reader hands in before it must wait, all judges held at a
// gate: every batch full, and none more.
struct bound_case {
  const char* what;
  unsigned workers;
  std::size_t per_worker, blocks, bytes, blob_size;
  std::size_t held;
};

class BoundTest : public testing::TestWithParam<bound_case> {};

TEST_P(BoundTest, ReaderWaitsOnceEveryBatchIsInUse) {
  const bound_case& c = GetParam();
  constexpr std::size_t items = 200;
  gate judging;
  script s;
  s.before = [&judging](std::uint32_t) { judging.wait(); };
  std::mutex m;
  std::condition_variable cv;
  std::size_t added = 0;
  std::size_t added_at_first_delivery = 0;
  std::size_t delivered = 0;
  judge_pool_options options = pool_of(c.workers, c.blocks, c.per_worker);
  options.batch_bytes = c.bytes;
  judge_pool pool(
      scripted_judges(s),
      [&](const judged_block&) {
        const std::lock_guard<std::mutex> lock(m);
        if (delivered++ == 0) added_at_first_delivery = added;
      },
      options);
  std::thread reader([&] {
    for (std::uint32_t i = 0; i < items; ++i) {
      const std::string blob =
          scripted_blob(i, block_kind::natural, block_fault::none, c.blob_size);
      pool.add(ticket_of(i), bytes_of(blob), blob.size());
      {
        const std::lock_guard<std::mutex> lock(m);
        ++added;
      }
      cv.notify_all();
    }
    pool.finish();
  });
  {
    // Only so that a pool that stops too early fails instead of hanging.
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return added >= c.held; });
  }
  judging.open();
  reader.join();
  EXPECT_EQ(added_at_first_delivery, c.held);
  EXPECT_EQ(delivered, items);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, BoundTest,
    testing::Values(bound_case{"one batch in all", 1, 1, 1, 1024, 6, 1},
                    bound_case{"two workers, two batches each", 2, 2, 1, 1024, 6, 4},
                    bound_case{"five blocks a batch", 3, 4, 5, 1024, 6, 60},
                    bound_case{"three blobs fill a batch", 2, 2, 256, 30, 10, 12},
                    bound_case{"blobs larger than a batch", 2, 2, 256, 10, 32, 4}),
    [](const testing::TestParamInfo<bound_case>& p) { return test_name(p.param.what); });

// Destroying the pool mid-stream joins the workers and calls the sink no more,
// whatever the batches are doing: judged and waiting, held at the gate,
// queued, or being filled. That the test ends shows nothing hangs.
TEST(JudgePoolTest, DestroyedMidStreamStopsWithoutDelivering) {
  for (const std::size_t blocks : {std::size_t{1}, std::size_t{4}}) {
    gate judging;
    script s;
    s.before = [&judging](std::uint32_t item) {
      if (item >= 2) judging.wait();
    };
    delivered out;
    std::thread opener;
    {
      judge_pool pool(scripted_judges(s), out.sink(), pool_of(2, blocks, 4));
      // The first two items judged, the next held at the gate, more batches
      // queued, and with more than a block a batch, the last one still filling.
      for (std::uint32_t i = 0; i < 7 * blocks - 1; ++i) {
        const std::string blob = scripted_blob(i);
        pool.add(ticket_of(i), bytes_of(blob), blob.size());
      }
      s.wait_finished(0);
      s.wait_finished(1);
      opener = std::thread([&judging] { judging.open(); });
    }
    opener.join();
    EXPECT_TRUE(out.verdicts.empty()) << blocks;
  }
  // And with nothing handed in at all.
  script s;
  delivered out;
  { judge_pool pool(scripted_judges(s), out.sink(), pool_of(3, 256)); }
  EXPECT_EQ(s.judges_made.load(), 3u);
  EXPECT_TRUE(s.finished.empty());
}

TEST(JudgePoolTest, MakesOneJudgePerWorkerAndOneWorkerPerCoreByDefault) {
  script s;
  delivered out;
  judge_pool pool(scripted_judges(s), out.sink());
  EXPECT_EQ(pool.workers(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(s.judges_made.load(), pool.workers());
  pool.finish();
  EXPECT_TRUE(out.verdicts.empty());
  EXPECT_TRUE(pool.counts() == verdict_counts{});
}

// A sink that throws loses nothing: the next call delivers the next verdict.
TEST(JudgePoolTest, GoesOnAfterTheSinkThrows) {
  script s;
  std::vector<std::uint64_t> got;
  bool thrown = false;
  judge_pool pool(
      scripted_judges(s),
      [&](const judged_block& v) {
        got.push_back(v.ticket);
        if (got.size() == 5 && !thrown) {
          thrown = true;
          throw std::runtime_error("full");
        }
      },
      pool_of(2, 3));
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::string blob = scripted_blob(i, block_kind::built);
    pool.add(ticket_of(i), bytes_of(blob), blob.size());
  }
  EXPECT_THROW(pool.finish(), std::runtime_error);
  EXPECT_EQ(got.size(), 5u);
  pool.finish();
  EXPECT_EQ(got, tickets_up_to(20));
  EXPECT_EQ(pool.counts().built, 20u);
}

// A judge that throws ends the process on the reading thread with one
// diagnostic, also while the reader waits for a full pool to drain.
struct failure_case {
  const char* what;
  std::uint32_t failing_item, items;
  unsigned workers;
  bool bad_alloc;
  const char* message;
};

class FailureTest : public testing::TestWithParam<failure_case> {};

TEST_P(FailureTest, EndsTheProcessWithTheJudgesFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const failure_case& c = GetParam();
  const auto run = [&c] {
    script s;
    s.before = [&c](std::uint32_t item) {
      if (item != c.failing_item) return;
      if (c.bad_alloc) throw std::bad_alloc();
      throw std::runtime_error("the judge broke");
    };
    judge_pool pool(
        scripted_judges(s), [](const judged_block&) {}, pool_of(c.workers, 1, 1));
    for (std::uint32_t i = 0; i < c.items; ++i) {
      const std::string blob = scripted_blob(i);
      pool.add(ticket_of(i), bytes_of(blob), blob.size());
    }
    pool.finish();
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    testing::Values(failure_case{"reader waiting in add", 0, 1000, 1, true, "out of memory"},
                    failure_case{"a later block", 3, 5, 4, true, "out of memory"},
                    failure_case{"another exception", 2, 400, 2, false, "the judge broke"}),
    [](const testing::TestParamInfo<failure_case>& p) { return test_name(p.param.what); });

}  // namespace
