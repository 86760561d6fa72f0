/*
 * Tests the loader's converters: words in any letter case to numbers for booleans, modes,
 * protocols, certificate and SSH modes, job periods and weekdays; numbers back to their first
 * word; the runtime errors that quote any unknown word or number; an integer parser held to
 * std::stoi's results and messages; and the splitters for host and port and for user and password.
 */
#include "loader/converters.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using word_converter = std::function<std::int32_t(const std::string&)>;

// One table row, with a converter returning int32 so boolean and enum converters share one table.
struct word_case {
  word_converter convert;
  std::string text;
  std::int32_t value;
};

TEST(Converters, WordsInAnyCase) {
  // Wraps a function returning bool so to_bool fits the row's int32 converter type.
  const auto as_int = [](bool (*f)(const std::string&)) {
    return [f](const std::string& t) { return static_cast<std::int32_t>(f(t)); };
  };
  // Aliases reach the same number, as repo and Repository are both mode 0.
  const word_case cases[] = {
      {as_int(loader::to_bool), "YES", 1},       {as_int(loader::to_bool), "No", 0},
      {loader::to_mode, "repo", 0},              {loader::to_mode, "Repository", 0},
      {loader::to_mode, "MIRROR", 1},            {loader::to_proto, "http", 0},
      {loader::to_proto, "HTTPS", 1},            {loader::to_proto, "sftp", 4},
      {loader::to_proto, "File", 6},             {loader::to_proto, "smbs", 8},
      {loader::to_cert_mode, "any", 0},          {loader::to_cert_mode, "Kestrel", 2},
      {loader::to_cert_mode, "custom", 3},       {loader::to_ssh_mode, "PubKey", 1},
      {loader::to_job_period, "every_n_min", 0}, {loader::to_job_period, "Weekly", 3},
      {loader::to_weekday, "mon", 0},            {loader::to_weekday, "SUN", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(c.convert(c.text), c.value) << c.text;
}

TEST(Converters, ValuesPrintAsTheirFirstWord) {
  EXPECT_STREQ(loader::bool_text(true), "yes");
  EXPECT_STREQ(loader::bool_text(false), "no");
  // Mode 0 prints "repository", not the shorter alias "repo" that also parses to it.
  EXPECT_STREQ(loader::mode_text(0), "repository");
  EXPECT_STREQ(loader::mode_text(1), "mirror");
  EXPECT_STREQ(loader::proto_text(5), "scp");
  EXPECT_STREQ(loader::proto_text(7), "smb");
  EXPECT_STREQ(loader::cert_mode_text(1), "valid");
  EXPECT_STREQ(loader::ssh_mode_text(0), "pwd");
}

TEST(Converters, UnknownWordsAndNumbersNameThemselves) {
  // Unknown words and out-of-range numbers alike fail with std::runtime_error whose text quotes
  // the rejected value, as -1 for proto_text.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[] { loader::to_bool("1"); }, "Invalid boolean value \"1\""},
      {[] { loader::to_bool(""); }, "Invalid boolean value \"\""},
      {[] { loader::to_mode("mirrors"); }, "Invalid update mode \"mirrors\""},
      {[] { loader::to_proto("gopher"); }, "Invalid update protocol \"gopher\""},
      {[] { loader::to_cert_mode("none"); }, "Invalid SSL mode \"none\""},
      {[] { loader::to_ssh_mode("key"); }, "Invalid SSH mode \"key\""},
      {[] { loader::to_job_period("monthly"); }, "Invalid job period \"monthly\""},
      {[] { loader::to_weekday("monday"); }, "Invalid day of week \"monday\""},
      {[] { loader::mode_text(2); }, "Invalid update mode \"2\""},
      {[] { loader::proto_text(-1); }, "Invalid update protocol \"-1\""},
      {[] { loader::cert_mode_text(4); }, "Invalid SSL mode \"4\""},
      {[] { loader::ssh_mode_text(2); }, "Invalid SSH mode \"2\""},
  };
  for (const auto& [call, text] : cases) {
    try {
      call();
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(Converters, ToIntFollowsStoi) {
  struct {
    const char* text;
    std::int32_t value;
    std::size_t pos;
  } const good[] = {
      {"42", 42, 2}, {"  -7x", -7, 4}, {"+5", 5, 2}, {"0x10", 0, 1}, {"2147483647", 2147483647, 10},
      {"-2147483648", -2147483647 - 1, 11},
  };
  for (const auto& c : good) {
    // Starting at 99 shows pos is overwritten: for "  -7x" it becomes 4 (two blanks, the sign, one
    // digit), and "0x10" in base 10 stops after the 0.
    std::size_t pos = 99;
    EXPECT_EQ(loader::to_int(c.text, &pos, 10), c.value) << c.text;
    EXPECT_EQ(pos, c.pos) << c.text;
  }
  // A null position is allowed, and the base argument is honoured: "ff" in base 16 is 255.
  EXPECT_EQ(loader::to_int("ff", nullptr, 16), 255);

  // Text with no digits, whether empty, blank or a lone sign, throws std::invalid_argument
  // carrying stoi's message.
  for (const char* text : {"", "abc", " ", "-"}) {
    try {
      loader::to_int(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  // One past either int32 limit throws std::out_of_range rather than wrapping.
  for (const char* text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
    try {
      loader::to_int(text);
      ADD_FAILURE() << text;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "stoi argument out of range");
    }
  }
}

TEST(Converters, SplittersCutAtTheFirstColon) {
  // The default port is used only when no colon appears; an empty or non-numeric port after a
  // colon throws.
  EXPECT_EQ(loader::split_host_port("proxy:8080", 3128), std::make_pair(8080, std::string("proxy")));
  EXPECT_EQ(loader::split_host_port("proxy", 3128), std::make_pair(3128, std::string("proxy")));
  EXPECT_EQ(loader::split_host_port("", 3128), std::make_pair(3128, std::string()));
  EXPECT_THROW(loader::split_host_port("proxy:", 3128), std::invalid_argument);
  EXPECT_THROW(loader::split_host_port("proxy:http", 3128), std::invalid_argument);
  // An IPv6 literal in brackets keeps its colons; the port follows the closing bracket.
  EXPECT_EQ(loader::split_host_port("[::1]:8080", 3128), std::make_pair(8080, std::string("[::1]")));
  EXPECT_EQ(loader::split_host_port("[fe80::1%2]", 3128), std::make_pair(3128, std::string("[fe80::1%2]")));
  EXPECT_THROW(loader::split_host_port("[::1]:", 3128), std::invalid_argument);

  using pair = std::pair<std::string, std::string>;
  // Everything after the first colon is the password, colons included; a missing or empty password
  // both give an empty string.
  EXPECT_EQ(loader::split_user_password("user:pa:ss"), pair("user", "pa:ss"));
  EXPECT_EQ(loader::split_user_password("user"), pair("user", ""));
  EXPECT_EQ(loader::split_user_password("user:"), pair("user", ""));
  EXPECT_EQ(loader::split_user_password(":secret"), pair("", "secret"));
}

}  // namespace
