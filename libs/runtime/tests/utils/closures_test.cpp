/*
 * Checks two closure wrappers. weak::closure calls a member function through a weak reference to
 * its target, and the copies of a post_func share one function object.
 */
#include "runtime/utils/closures.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

struct target_t {
  std::string seen;
  bool take(const std::string& text, int n) {
    seen = text + std::to_string(n);
    return true;
  }
};

TEST(WeakClosure, CallsOnlyWhileTheTargetLives) {
  auto target = std::make_shared<target_t>();
  // The closure takes the shared_ptr but keeps only a weak reference, and its copies call the same
  // target.
  const runtime::closures::weak::closure<target_t, bool, const std::string&, int> call(target, &target_t::take);
  const auto copy = call;
  EXPECT_TRUE(copy("a", 1));
  EXPECT_EQ(target->seen, "a1");
  EXPECT_EQ(target.use_count(), 1) << "a closure keeps no strong reference";

  target.reset();
  // Once the target is gone, or for a default closure, the call returns a default bool, which is
  // false.
  EXPECT_FALSE(call("b", 2)) << "a gone target gives the result's default";
  EXPECT_FALSE((runtime::closures::weak::closure<target_t, bool, const std::string&, int>()("c", 3)));
}

TEST(PostFunc, CopiesShareOneFunctionThatTheLastCopyDestroys) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto first = std::make_unique<runtime::post_func>([token = std::move(token)] { ++*token; });
  auto second = std::make_unique<runtime::post_func>(*first);
  (*first)();
  (*second)();
  // Both copies hold the one lambda, so its captured token counts both calls and is freed only
  // when the second copy goes.
  EXPECT_EQ(*watch.lock(), 2) << "both copies call the one function";
  first.reset();
  EXPECT_FALSE(watch.expired());
  second.reset();
  EXPECT_TRUE(watch.expired());

  // Calling an empty std::function through post_func raises std::bad_function_call.
  EXPECT_THROW(runtime::post_func(std::function<void()>())(), std::bad_function_call);
}

}  // namespace
