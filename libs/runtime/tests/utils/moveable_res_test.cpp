#include "runtime/utils/moveable_res.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<long> g_released;

int release(long value) {
  g_released.push_back(value);
  return 0;
}

// A handle whose "none" is -1, as kernel handles have.
using holder_t = runtime::utils::moveable_res_t<long, int, -1, int (*)(long), &release>;

void open_into(long* out, long value) { *out = value; }

TEST(MoveableRes, ReleasesOnceAndMovesOwnership) {
  g_released.clear();
  {
    holder_t empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), -1);
    holder_t a(0);  // 0 is a value like any other here
    EXPECT_TRUE(a);
    holder_t b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), 0);
    holder_t c(7);
    c = std::move(b);
    EXPECT_EQ(g_released, std::vector<long>{7});
    EXPECT_EQ(c.release(), 0);
  }
  EXPECT_EQ(g_released, std::vector<long>{7}) << "released and empty holders release nothing";
}

TEST(MoveableRes, OutParamReplacesTheOldValue) {
  g_released.clear();
  holder_t h(3);
  open_into(h.out(), 4);
  EXPECT_EQ(h.get(), 4);
  EXPECT_EQ(g_released, std::vector<long>{3});
  open_into(h.out(), 4);  // the same value comes back: nothing to release
  EXPECT_EQ(g_released, std::vector<long>{3});
  h.reset();
  EXPECT_EQ(g_released, (std::vector<long>{3, 4}));
  EXPECT_FALSE(h);
}

}  // namespace
