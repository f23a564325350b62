#include "page_arena.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The fallback: plain malloc, recording what it was asked for, with sizes kept in
// a header so that size() can answer.
std::vector<int> fallback_requests;

void* counted_malloc(int n) {
  fallback_requests.push_back(n);
  auto* p = static_cast<int*>(std::malloc(static_cast<std::size_t>(n) + 16));
  *p = n;
  return reinterpret_cast<char*>(p) + 16;
}
void counted_free(void* p) { std::free(static_cast<char*>(p) - 16); }
int counted_size(void* p) { return *reinterpret_cast<int*>(static_cast<char*>(p) - 16); }
void* counted_realloc(void* p, int n) {
  void* q = counted_malloc(n);
  std::memcpy(q, p, static_cast<std::size_t>(counted_size(p) < n ? counted_size(p) : n));
  counted_free(p);
  return q;
}

constexpr int slot = 128;
constexpr int min_size = 100;

class SlotArenaTest : public ::testing::Test {
 protected:
  void SetUp() override { fallback_requests.clear(); }
  void TearDown() override {
    for (void* p : from_fallback_) counted_free(p);
  }
  // Keeps what the fallback served, to free it at the end.
  void* take(int n) {
    void* p = arena_.allocate(n);
    if (!arena_.owns(p)) from_fallback_.push_back(p);
    return p;
  }

  alignas(8) char region_[3 * slot + slot / 2] = {};  // Room for three whole slots.
  slot_arena arena_{region_, region_ + sizeof region_, slot, min_size,
                    {counted_malloc, counted_free, counted_realloc, counted_size}};
  std::vector<void*> from_fallback_;
};

TEST_F(SlotArenaTest, PageSizedRequestsTakeSlotsInAddressOrderUntilTheRegionEnds) {
  EXPECT_EQ(take(min_size), region_);
  EXPECT_EQ(take(slot), region_ + slot);
  EXPECT_EQ(take(110), region_ + 2 * slot);
  // The half slot left at the end is never handed out.
  void* fourth = take(slot);
  EXPECT_FALSE(arena_.owns(fourth));
  EXPECT_EQ(fallback_requests, std::vector<int>{slot});
}

TEST_F(SlotArenaTest, OtherSizesGoToTheFallback) {
  struct size_case {
    int n;
    bool in_arena;
  };
  static const size_case cases[] = {
      {1, false}, {min_size - 1, false}, {min_size, true}, {slot, true}, {slot + 1, false}};
  for (const auto& c : cases) {
    void* p = take(c.n);
    EXPECT_EQ(arena_.owns(p), c.in_arena) << c.n << " bytes";
    EXPECT_EQ(arena_.size_of(p), c.in_arena ? slot : c.n) << c.n << " bytes";
    if (c.in_arena) arena_.release(p);
  }
}

TEST_F(SlotArenaTest, ReleasedSlotsAreReusedBeforeUntouchedOnes) {
  void* a = take(slot);
  void* b = take(slot);
  arena_.release(a);
  arena_.release(b);
  // Last released, first reused; only then the rest of the region.
  EXPECT_EQ(take(slot), b);
  EXPECT_EQ(take(slot), a);
  EXPECT_EQ(take(slot), region_ + 2 * slot);
  void* outside = take(1);
  arena_.release(outside);  // Goes back to the fallback, not into the slots.
  from_fallback_.pop_back();
  EXPECT_FALSE(arena_.owns(take(slot)));
}

TEST_F(SlotArenaTest, ReallocStaysInItsSlotUntilItOutgrowsIt) {
  auto* p = static_cast<char*>(take(slot));
  std::memset(p, 'x', slot);
  EXPECT_EQ(arena_.reallocate(p, slot / 2), p);
  EXPECT_EQ(arena_.reallocate(p, slot), p);
  auto* moved = static_cast<char*>(arena_.reallocate(p, 3 * slot));
  ASSERT_FALSE(arena_.owns(moved));
  from_fallback_.push_back(moved);
  EXPECT_EQ(std::string(moved, slot), std::string(slot, 'x'));
  // The slot it left is free again.
  EXPECT_EQ(take(slot), p);
}

}  // namespace
