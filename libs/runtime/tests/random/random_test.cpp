/*
 * Tests runtime::random by watching OpenSSL's generator from outside. rand_tap installs a copy of
 * the current RAND_METHOD whose seed and bytes hooks record each seeding size and can make draws
 * fail, and it puts the previous method back when destroyed. The tests check that each thread
 * seeds itself once before its first draw, the sizes each seeding call passes, that draws vary,
 * and that a failing generator raises errors instead of handing out bytes.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_METHOD: the test's window onto what reaches OpenSSL
#include "runtime/random/random.h"

#include <openssl/rand.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/exceptions/kinds.h"

namespace {

namespace rnd = runtime::random;

// Puts a method in front of OpenSSL's generator for the life of the object: it records the
// size of every seeding and can make draws fail.
class rand_tap {
 public:
  // Copying the current method keeps every hook except seed and bytes forwarding to the original.
  // active_ is set before the method is installed, so the hooks can reach the tap as soon as
  // OpenSSL can call them.
  rand_tap() : original_(RAND_get_rand_method()) {
    method_ = *original_;
    method_.seed = &seed;
    method_.bytes = &bytes;
    active_ = this;
    RAND_set_rand_method(&method_);
  }
  // The original method goes back before active_ is cleared, so no hook runs while active_ is
  // null.
  ~rand_tap() {
    RAND_set_rand_method(original_);
    active_ = nullptr;
  }

  std::vector<int> seeds;
  bool fail = false;

 private:
  static int seed(const void* buffer, int size) {
    active_->seeds.push_back(size);
    return active_->original_->seed(buffer, size);
  }
  static int bytes(unsigned char* buffer, int size) {
    if (active_->fail) return 0;
    return active_->original_->bytes(buffer, size);
  }

  const RAND_METHOD* original_;
  RAND_METHOD method_{};
  // The hooks are plain function pointers with no context argument, so they find the tap through
  // this static. Only one tap can be live at a time.
  static rand_tap* active_;
};
rand_tap* rand_tap::active_ = nullptr;

TEST(Random, EachThreadSeedsOnceBeforeItsFirstDraw) {
  rand_tap tap;
  std::vector<int> first, second;
  bool before = true, after = false;
  // A fresh thread starts with thread_seeded false, whatever draws the main thread has already
  // made.
  std::thread([&] {
    before = rnd::thread_seeded;
    rnd::rand();
    first = tap.seeds;
    after = rnd::thread_seeded;
    rnd::rand();
    second = tap.seeds;
  }).join();
  EXPECT_FALSE(before);
  EXPECT_TRUE(after);
  // Its identity record, then 256 bytes of the system's source; nothing on the next draw.
  EXPECT_EQ(first, (std::vector<int>{16, 256}));
  EXPECT_EQ(second, first);
}

TEST(Random, SeedingByTimeAddsTheTimeRecordBeforeTheData) {
  // The thread's own seeding happens before the tap exists, so it is not recorded among the sizes
  // below.
  rnd::rand();  // this thread is seeded
  rand_tap tap;
  rnd::seed_by_now(runtime::lstr_t());
  rnd::seed_by_now(runtime::lstr_t("abc"));
  rnd::seed_by_now();
  const char extra[5] = {1, 2, 3, 4, 5};
  rnd::seed(extra, sizeof extra);
  // A bare time record is 32 here. "abc" adds its 3 bytes (35), the empty lstr_t adds nothing
  // (32), and a plain seed passes only its 5 bytes.
  EXPECT_EQ(tap.seeds, (std::vector<int>{32, 35, 32, 5}));
}

TEST(Random, DrawsDifferAndTheGeneratorIsSeeded) {
  unsigned char a[32] = {}, b[32] = {};
  ASSERT_TRUE(rnd::cprng_rand(a, sizeof a));
  ASSERT_TRUE(rnd::cprng_rand(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  std::set<std::uint32_t> values;
  for (int i = 0; i < 100; ++i) values.insert(rnd::rand());
  EXPECT_GT(values.size(), 95u);
  std::set<unsigned char> bytes;
  for (int i = 0; i < 2000; ++i) bytes.insert(rnd::cprng_rand());
  EXPECT_GT(bytes.size(), 200u);
  EXPECT_TRUE(rnd::need_seed());
  rnd::cleanup();
}

TEST(Random, AFailingGeneratorIsAnErrorNeverBytes) {
  rnd::rand();
  rand_tap tap;
  tap.fail = true;
  unsigned char buffer[8];
  EXPECT_FALSE(rnd::cprng_rand(buffer, sizeof buffer));
  try {
    rnd::rand();
    ADD_FAILURE() << "rand() returned without bytes";
  } catch (const exceptions_namespace::api_exception::shell& e) {
    // The 4 in the message is the size of the std::uint32_t that rand() returns.
    EXPECT_EQ(std::string(e.what()).rfind("unable to generate 4 random bytes because of ", 0), 0u) << e.what();
  }
  EXPECT_THROW(rnd::cprng_rand(), exceptions_namespace::api_exception::shell);
}

}  // namespace
