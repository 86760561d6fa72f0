#include "server/repository/entries/digest_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace server::repository {
namespace {

// Texts of every form: digests in either case or both, and what is not a digest.
const std::vector<std::string> k_texts = {
    "",
    "0",
    "d",
    "0cc175b9c0f1b6a831c399e269772661",
    "0CC175B9C0F1B6A831C399E269772661",
    "0cC175b9C0f1B6a831c399E269772661",
    "92eb5ffee6ae2fec3ad71c777531578f",
    "0cc175b9c0f1b6a831c399e26977266",    // 31 digits
    "0cc175b9c0f1b6a831c399e2697726610",  // 33 digits
    "0cc175b9c0f1b6a831c399e26977266g",   // 32 bytes, not all digits
    "0123456789abcdef",                   // 16 bytes
    "0123456789abcdef0",                  // 17 bytes
    std::string("a\0b", 3),
    "\xC3\xA9",
};

TEST(DigestText, GivesBackTheTextItWasMadeFrom) {
  for (const std::string& text : k_texts) {
    const digest_text_t digest(text);
    EXPECT_EQ(digest.str(), text);
    EXPECT_EQ(digest.size(), text.size());
    EXPECT_EQ(digest.empty(), text.empty());
    EXPECT_TRUE(digest == std::string_view(text));

    // Copies and moves keep it; what was moved from is empty.
    digest_text_t copy(digest);
    EXPECT_EQ(copy.str(), text);
    digest_text_t moved(std::move(copy));
    EXPECT_EQ(moved.str(), text);
    EXPECT_TRUE(copy.empty());
    digest_text_t assigned(std::string_view("0"));
    assigned = digest;
    EXPECT_EQ(assigned.str(), text);
    assigned = digest_text_t(std::string_view("0123456789abcdef0123"));
    EXPECT_EQ(assigned.str(), "0123456789abcdef0123");
  }
  EXPECT_TRUE(digest_text_t("0cc175b9c0f1b6a831c399e269772661").is_md5());
  EXPECT_TRUE(digest_text_t("0cc175b9c0f1b6a831c399e269772661").lower_case());
  EXPECT_FALSE(digest_text_t("0CC175B9C0F1B6A831C399E269772661").lower_case());
  EXPECT_FALSE(digest_text_t("0").is_md5());
  EXPECT_EQ(digest_text_t("0cc175b9c0f1b6a831c399e269772661").bytes()[0], 0x0C);
}

// Digests order and compare as their texts do, byte by byte, a proper prefix first.
TEST(DigestText, OrderIsTheOrderOfTheTexts) {
  std::vector<std::string> texts = k_texts;
  std::sort(texts.begin(), texts.end());
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      const int expected = a < b ? -1 : a == b ? 0 : 1;
      EXPECT_EQ(compare(digest_text_t(a), digest_text_t(b)), expected) << a << " / " << b;
      EXPECT_EQ(compare(digest_text_t(a), std::string_view(b)), expected) << a << " / " << b;
      EXPECT_EQ(digest_text_t(a) == digest_text_t(b), a == b) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace server::repository
