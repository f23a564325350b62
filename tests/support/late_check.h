// A data check for the tests and the pg driver that decides late, as a pool of
// threads would, and plainly enough that a test can foresee every verdict; it
// can be made to misbehave in the ways a run must survive with its map whole,
// or to hold every verdict back until it is made to settle.
#ifndef MAPPRUNE_TESTS_SUPPORT_LATE_CHECK_H_
#define MAPPRUNE_TESTS_SUPPORT_LATE_CHECK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/data_check.h"
#include "base/fatal.h"

// A block may go when its data's first byte is even, so one without data never
// does. The verdicts come five blocks late, and the rest at finish().
class late_check : public data_check {
 public:
  enum class fault {
    none,
    gives_up,           // Ends the process after a few verdicts.
    out_of_order,       // Answers each five backwards.
    leaves_unanswered,  // Answers none after the first few.
    answers_unasked,    // Answers one more than it was asked.
    hoards,             // Answers nothing until settle() or finish().
  };
  struct asked_block {
    std::string data;  // "" for NULL.
    bool removable = false;
    bool operator==(const asked_block& o) const {
      return data == o.data && removable == o.removable;
    }
    friend void PrintTo(const asked_block& a, std::ostream* os) {
      *os << a.data.size() << " bytes, " << (a.removable ? "removable" : "kept by the rule");
    }
  };

  explicit late_check(bool every_block = false, fault f = fault::none)
      : every_block_(every_block), fault_(f) {}

  static bool removes(const std::string& data) {
    return !data.empty() && static_cast<unsigned char>(data[0]) % 2 == 0;
  }

  void start(verdict_sink sink) override {
    sink_ = std::move(sink);
    asked.clear();
    pending_.clear();
  }
  void add(std::uint64_t ticket, const unsigned char* data, std::size_t size,
           bool removable) override {
    asked.push_back({std::string(reinterpret_cast<const char*>(data), data ? size : 0), removable});
    pending_.emplace_back(ticket, removes(asked.back().data));
    if (pending_.size() == 5 && fault_ != fault::hoards) deliver();
  }
  bool reads_every_block() const override { return every_block_; }
  void settle() override {
    ++settled;
    deliver();
  }
  void finish() override {
    deliver();
    if (fault_ == fault::answers_unasked) sink_(asked.size(), true);
  }

  std::vector<asked_block> asked;  // In the order asked.
  int settled = 0;                 // Calls of settle().

 private:
  void deliver() {
    if (fault_ == fault::out_of_order) std::reverse(pending_.begin(), pending_.end());
    for (const auto& [ticket, remove] : pending_) {
      if (fault_ == fault::gives_up && ticket == 7) fatal("the check gave up");
      if (fault_ == fault::leaves_unanswered && ticket >= 7) continue;
      sink_(ticket, remove);
    }
    pending_.clear();
  }

  bool every_block_;
  fault fault_;
  verdict_sink sink_;
  std::vector<std::pair<std::uint64_t, bool>> pending_;
};

#endif  // MAPPRUNE_TESTS_SUPPORT_LATE_CHECK_H_
