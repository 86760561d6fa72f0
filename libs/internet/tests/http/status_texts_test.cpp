/*
 * Checks find_http_description: listed codes give their reason phrase, while codes with no entry,
 * such as 420, 0, -1 and 999, all give "Unknown response".
 */
#include "internet/http/status_texts.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusTexts, KnownAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{404, "Not Found"},        {400, "Bad request"},      {100, "Continue"},
               {526, "Invalid SSL Certificate"}, {418, "I\xE2\x80\x99m a teapot"}, {420, "Unknown response"},
               {0, "Unknown response"},   {-1, "Unknown response"},  {999, "Unknown response"}};
  for (const auto& c : cases) EXPECT_EQ(network::find_http_description(c.code).to_string(), c.text) << c.code;
}

}  // namespace
