/*
 * Tests for `unified`, which holds text and hands it out as UTF-8 (`str`, `utf8`) or UTF-16
 * (`wide`). They check that bytes which are not valid UTF-8 come back unchanged through both forms
 * and through `runtime::fs::path`. They also check that a converted string is kept, so later calls
 * return the same object, including under concurrent first use. Further cases cover `assign`,
 * moves, and `store` appending to its argument.
 */
#include "runtime/path/unified.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/path/path.h"

namespace {

using runtime::str::unified;

// Each name must come back byte for byte, both directly and after a trip through UTF-16, so the
// conversion cannot replace invalid bytes with a substitute character.
TEST(Unified, InvalidBytesSurviveTheRoundTrip) {
  // Bytes that are no UTF-8: a lone continuation byte, a truncated sequence, an encoded surrogate.
  const std::string names[] = {"plain", "\xff\xfe name", "a\x80z", "\xe2\x82", "\xed\xa0\x80x", "caf\xc3\xa9", ""};
  for (const std::string& name : names) {
    EXPECT_EQ(unified(name).str(), name);
    // Builds a second `unified` from the UTF-16 form, so the round trip also covers decoding the
    // invalid bytes back to the same input.
    EXPECT_EQ(unified(unified(name).wide()).str(), name);
    const runtime::fs::path p(runtime::lstr_t("dir/" + name + ".ext"));
    EXPECT_EQ(p.get_name().str(), name + ".ext");
    // A path rebuilt from its UTF-16 full path must print the same as the original, so path
    // splitting and joining leave the invalid bytes in place too.
    EXPECT_EQ(runtime::fs::path(p.full_path().wide()).full_path().str(), p.full_path().str());
  }
}

TEST(Unified, HoldsUtf16AndGivesUtf8) {
  const unified u(std::string("\xf0\x9f\x98\x80-\xc3\xa9"));  // U+1F600 and U+00E9
  EXPECT_EQ(u.wide(), std::u16string(u"\U0001F600-\u00e9"));
  EXPECT_EQ(u.utf8(), "\xf0\x9f\x98\x80-\xc3\xa9");
  // Equal addresses show that `str` returns a kept string, not a fresh conversion on each call.
  EXPECT_EQ(&u.str(), &u.str());  // converted once, then kept
}

TEST(Unified, AssignReplacesTextAndDropsCaches) {
  unified a(std::string("one"));
  const std::string& first = a.str();
  EXPECT_EQ(first, "one");
  const unified b(std::string("two"));
  a.assign(b);
  EXPECT_EQ(a.str(), "two");
  a.assign(unified(std::u16string(u"three")));
  EXPECT_EQ(a.utf8(), "three");
  unified moved(std::move(a));
  EXPECT_EQ(moved.str(), "three");
  // After the move, the source must read as empty text rather than keep its old value.
  EXPECT_EQ(a.str(), "");  // NOLINT(bugprone-use-after-move): left empty
}

TEST(Unified, StoreAppends) {
  std::string out = "x";
  unified(std::string("yz")).store(out);
  EXPECT_EQ(out, "xyz");
}

TEST(Unified, ConcurrentFirstUseGivesOneString) {
  for (int round = 0; round < 50; ++round) {
    const unified u(std::string("shared text"));
    std::vector<const std::string*> seen(8);
    std::vector<std::thread> threads;
    // Eight threads race on the first call to `str`; every recorded address must match the first
    // one, so only one cached string is ever built.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &u.str(); });
    for (auto& t : threads) t.join();
    for (const std::string* s : seen) {
      EXPECT_EQ(s, seen[0]);
      EXPECT_EQ(*s, "shared text");
    }
  }
}

}  // namespace
