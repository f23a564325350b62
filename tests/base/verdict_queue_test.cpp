// The queue in which a reading's rows wait for a data check's verdicts: every row
// comes out once, in the order read, with the rule's keeping standing and the
// check deciding only what the rule removes; and the rows waiting stay bounded
// when the check holds its verdicts back.
#include "base/verdict_queue.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/late_check.h"

namespace {

struct row {
  int number = 0;
  bool removed = false;
};

// Row i: the rule removes it when i % 3 != 0; its data byte is i % 5, so the
// late check agrees when that is even.
std::string data_of(int i) { return std::string(1, static_cast<char>(i % 5)); }

struct queue_case {
  const char* name;
  bool every_block;  // Asks about the rows the rule keeps too, as a census does.
  late_check::fault fault;
};

TEST(VerdictQueueTest, RowsComeOutInOrderWithTheRulesKeepingStanding) {
  const queue_case cases[] = {
      {"removed rows asked", false, late_check::fault::none},
      {"every row asked", true, late_check::fault::none},
      {"verdicts held back", false, late_check::fault::hoards},
  };
  for (const queue_case& c : cases) {
    SCOPED_TRACE(c.name);
    late_check check(c.every_block, c.fault);
    std::vector<int> order;
    std::vector<int> removed;
    {
      verdict_queue<row> queue(&check, [&](const row& r) {
        order.push_back(r.number);
        if (r.removed) removed.push_back(r.number);
      });
      for (int i = 0; i < 1000; ++i) {
        const row r{i, i % 3 != 0};
        if (r.removed || c.every_block) {
          const std::string d = data_of(i);
          queue.ask(r, reinterpret_cast<const unsigned char*>(d.data()), d.size());
        } else {
          queue.add(r);
        }
      }
      queue.finish();
    }
    std::vector<int> want_order, want_removed;
    for (int i = 0; i < 1000; ++i) {
      want_order.push_back(i);
      if (i % 3 != 0 && i % 5 % 2 == 0) want_removed.push_back(i);
    }
    EXPECT_EQ(order, want_order);
    EXPECT_EQ(removed, want_removed);
    EXPECT_EQ(check.asked.size(), c.every_block ? 1000u : 666u);
  }
}

TEST(VerdictQueueTest, ACheckHoldingItsVerdictsIsMadeToSettleBeforeTooManyRowsWait) {
  late_check check(false, late_check::fault::hoards);
  std::size_t out = 0;
  std::size_t most_waiting = 0;
  std::size_t in = 0;
  {
    verdict_queue<row> queue(&check, [&](const row&) { ++out; });
    // One removed row first, then rows the rule keeps: without a bound every one
    // of them would wait behind the first until the end.
    const std::string d = data_of(0);
    queue.ask({0, true}, reinterpret_cast<const unsigned char*>(d.data()), d.size());
    ++in;
    for (int i = 1; i < 3 * static_cast<int>(max_waiting_rows); ++i) {
      queue.add({i, false});
      ++in;
      most_waiting = std::max(most_waiting, in - out);
    }
    queue.finish();
  }
  EXPECT_EQ(out, in);
  EXPECT_GE(check.settled, 1);
  EXPECT_LE(most_waiting, max_waiting_rows);
}

TEST(VerdictQueueDeathTest, ACheckThatLeavesARowUnansweredEndsTheReading) {
  EXPECT_DEATH(
      {
        late_check check(false, late_check::fault::leaves_unanswered);
        verdict_queue<row> queue(&check, [](const row&) {});
        for (int i = 0; i < 20; ++i) {
          const std::string d = data_of(i);
          queue.ask({i, true}, reinterpret_cast<const unsigned char*>(d.data()), d.size());
        }
        queue.finish();
      },
      "a data check left blocks unanswered");
}

}  // namespace
