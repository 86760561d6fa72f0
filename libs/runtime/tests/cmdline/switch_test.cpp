/*
 * Tests how command-line switches made with cl::create convert, store and describe their values:
 * integers, texts, lists, booleans and actions. Each test builds a cl::parser over local variables
 * and runs the fixture's parse on argument strings. It then checks three things: the variables,
 * the texts the parser records for accepted switches (parsed_texts), and the exact error texts
 * captured by error_of. Number tests go through convert, which returns either the stored value or
 * the error, so one table row can pin both outcomes.
 */
#include "runtime/cmdline/switch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/cmdline_fixture.h"
#include "runtime/cmdline/parser.h"

namespace {

namespace cl = runtime::cmdline;
using cmdline_test::error_of;
using cmdline_test::parse;
using cmdline_test::parsed_texts;

// Parses "--n=<text>" into a fresh variable of type T holding 77; gives the stored value in
// decimal or the error text.
template <class T>
std::string convert(const std::string& text) {
  // 77 is the expected result of no row, so a rejected text that still wrote to the variable is
  // caught by the check below.
  T value = 77;
  cl::parser p({cl::create("n", value, {}, "number")});
  // error_of gives the literal "no error" when parse throws nothing, and that literal is what the
  // next line compares against.
  const std::string error = error_of([&] { parse(p, {"--n=" + text}); });
  if (error != "no error") {
    EXPECT_EQ(value, T(77)) << "a rejected value must leave the variable alone";
    return error;
  }
  // std::to_string prints any of the integer types in decimal, so unsigned results such as
  // 4294967295 compare as plain text.
  return std::to_string(value);
}

// The quoted string at the end is the whole text after "--n=", including any blanks or signs.
std::string bad_number(const std::string& text) {
  return "error \"invalid numeric value for switch \"n\"\" detected while parsing string \"" + text + "\"";
}

// A "0x" or "0X" prefix reads hex (0x1F gives 31), and a leading 0 reads octal (010 gives 8, so
// "08" fails). Leading blanks and one sign touching the digits are allowed, but trailing
// characters are not ("5 ", "12x", "1K"). An empty text gives 0, while a lone blank, sign or "0x"
// is refused.
TEST(CmdlineSwitch, NumberTextsReadWithAutomaticBase) {
  struct row {
    std::string text;
    std::string expected;
  };
  const row rows[] = {
      {"0x1F", "31"}, {"0X1f", "31"},      {"010", "8"}, {"", "0"},   {" 5", "5"}, {"\t-7", "-7"}, {"+3", "3"},
      {"0", "0"},     {"5 ", bad_number("5 ")}, {"12x", bad_number("12x")}, {"08", bad_number("08")},
      {"0x", bad_number("0x")}, {" ", bad_number(" ")}, {"-", bad_number("-")}, {"1K", bad_number("1K")},
      {"- 1", bad_number("- 1")}, {"--1", bad_number("--1")},
  };
  for (const auto& r : rows) EXPECT_EQ(convert<int>(r.text), r.expected) << "text '" << r.text << "'";
}

// Signed types saturate at their limits. Unsigned ones negate a negative text modulo 2^32 (-1
// gives 4294967295, -4294967295 gives 1), while any magnitude past 32 bits saturates, as for
// 4294967296 and -4294967296.
TEST(CmdlineSwitch, RangesClampToTheConversionWidth) {
  // int and long, unsigned and unsigned long convert with 32 bits although long is wider here.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"3000000000", "2147483647"}, {"-3000000000", "-2147483648"}, {"-2147483648", "-2147483648"},
           {"0x7fffffff", "2147483647"}, {"99999999999999999999999", "2147483647"}}) {
    EXPECT_EQ(convert<int>(text), expected) << text;
    EXPECT_EQ(convert<long>(text), expected) << text;
  }
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"-1", "4294967295"}, {"4294967296", "4294967295"}, {"0xFFFFFFFF", "4294967295"},
           {"-4294967295", "1"}, {"-4294967296", "4294967295"}, {"5000000000", "4294967295"}}) {
    EXPECT_EQ(convert<unsigned>(text), expected) << text;
    EXPECT_EQ(convert<unsigned long>(text), expected) << text;
  }
  // long long and unsigned long long convert with 64 bits, so 3000000000 survives, and only values
  // beyond the 64-bit range saturate.
  EXPECT_EQ(convert<long long>("3000000000"), "3000000000");
  EXPECT_EQ(convert<long long>("9223372036854775808"), "9223372036854775807");
  EXPECT_EQ(convert<long long>("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(convert<long long>("-9223372036854775809"), "-9223372036854775808");
  EXPECT_EQ(convert<unsigned long long>("-1"), "18446744073709551615");
  EXPECT_EQ(convert<unsigned long long>("18446744073709551616"), "18446744073709551615");
  EXPECT_EQ(convert<unsigned long long>("0xFFFFFFFFFFFFFFFF"), "18446744073709551615");
}

// parsed_texts keeps the value as typed ("--n=0x1F", not "--n=31"), and an empty value stores an
// empty string instead of keeping the default.
TEST(CmdlineSwitch, ScalarsRecordTheValueAsWritten) {
  int n = 0;
  std::string s = "default";
  cl::parser p({cl::create("n", n, {}, "number"), cl::create("s", s, {}, "text")});
  parse(p, {"--n=0x1F", "--s="});
  EXPECT_EQ(n, 31);
  EXPECT_EQ(s, "");
  EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--n=0x1F", "--s="}));
}

// The value may follow in a separate argument ("--v", "2,3"). Items split on commas, and each item
// is recorded as its own "--v=" entry. The first occurrence replaces the default 7 instead of
// appending to it.
TEST(CmdlineSwitch, ListsCollectEveryOccurrenceOfOneParse) {
  std::vector<int> v{7};
  std::vector<std::string> t{"keep"};
  std::vector<unsigned long> ul;
  cl::parser p({cl::create("v", v, {}, "ints"), cl::create("t", t, {}, "texts"), cl::create("ul", ul, {}, "")});

  parse(p, {"--v=1", "--v", "2,3"});
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t, (std::vector<std::string>{"keep"})) << "a list not given keeps its default";
  EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--v=1", "--v=2", "--v=3"}));

  // A new parse starts the list again; empty items are 0 or empty texts, a trailing comma adds none.
  parse(p, {"--v=1,,2", "--t=,a b,", "--ul=-1,0x10"});
  EXPECT_EQ(v, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(t, (std::vector<std::string>{"", "a b"}));
  // List items use the scalar conversion rules: -1 becomes 4294967295 in 32 bits, and 0x10 becomes
  // 16.
  EXPECT_EQ(ul, (std::vector<unsigned long>{4294967295UL, 16}));

  parse(p, {"--v=", "--v=5"});
  EXPECT_EQ(v, (std::vector<int>{5})) << "an empty first value only drops the default";
  EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--v=5"}));

  // A lone empty value leaves the list empty and records no entry for the switch.
  parse(p, {"--v="});
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(parsed_texts(p).empty());
}

// Items are stored and recorded one by one. 1 and 2 are kept before "x3" fails, the error quotes
// only that item, and 4 is never reached.
TEST(CmdlineSwitch, BadListItemKeepsTheItemsBeforeIt) {
  std::vector<unsigned> v;
  cl::parser p({cl::create("list", v, {}, "numbers")});
  EXPECT_EQ(error_of([&] { parse(p, {"--list=1,2,x3,4"}); }),
            "error \"invalid numeric value for switch \"list\"\" detected while parsing string \"x3\"");
  EXPECT_EQ(v, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--list=1", "--list=2"}));
}

// Only lowercase yes/on/true or an empty value set true, and only no/off/false set false. The
// recorded text is normalised to "--strict=on" or "--strict=off", while "Yes", "TRUE", "1" and "y"
// are refused.
TEST(CmdlineSwitch, BooleanWords) {
  bool b = false;
  cl::parser p({cl::create("strict", b, {}, "strict mode")});
  for (const char* word : {"yes", "on", "true", ""}) {
    b = false;
    parse(p, {std::string("--strict=") + word});
    EXPECT_TRUE(b) << word;
    EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--strict=on"}));
  }
  for (const char* word : {"no", "off", "false"}) {
    b = true;
    parse(p, {std::string("--strict=") + word});
    EXPECT_FALSE(b) << word;
    EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--strict=off"}));
  }
  for (const char* word : {"Yes", "TRUE", "1", "y"}) {
    EXPECT_EQ(error_of([&] { parse(p, {std::string("--strict=") + word}); }),
              std::string("error \"invalid boolean value for switch \"strict\"\" detected while parsing string \"") +
                  word + "\"");
  }
}

// An action receives the switch name, and a value switch's callback runs after the value is
// stored, so it sees n == 4. "--go=" counts as no value and is recorded as "--go", but "--go=1" is
// refused. A callback's exception reaches the caller of parse with its own type.
TEST(CmdlineSwitch, ActionRunsAfterApplyAndTakesNoValue) {
  std::vector<std::string> calls;
  int n = 0;
  cl::parser p({cl::create("go", [&](const runtime::lstr_t& name) { calls.push_back(name.to_string()); }, "run"),
                cl::create("n", n, [&](const runtime::lstr_t&) { calls.push_back("n=" + std::to_string(n)); }, "")});
  parse(p, {"--go", "--n=4", "--go="});
  EXPECT_EQ(calls, (std::vector<std::string>{"go", "n=4", "go"}));
  EXPECT_EQ(parsed_texts(p), (std::vector<std::string>{"--go", "--n=4", "--go"}));
  EXPECT_EQ(error_of([&] { parse(p, {"--go=1"}); }),
            "error \"invalid value for switch \"go\"\" detected while parsing string \"1\"");

  cl::parser failing({cl::create("boom", [](const runtime::lstr_t&) { throw std::runtime_error("boom"); }, "")});
  EXPECT_THROW(parse(failing, {"--boom"}), std::runtime_error);
}

// describe appends to its argument, which the "x" prefix checks. List texts holding a space or
// quote are quoted with inner quotes escaped, but the scalar text "a b" is not. A one-item list
// says "value", an empty string "no value", and an empty list "no values". Actions add nothing.
TEST(CmdlineSwitch, DescribeShowsTheCurrentValue) {
  int i = -5;
  unsigned long long ull = 18446744073709551615ULL;
  std::string empty;
  std::string text = "a b";
  std::vector<long> none;
  std::vector<long> one{3};
  std::vector<unsigned> two{1, 2};
  std::vector<std::string> texts{"a", "b c", "say \"hi\""};
  std::vector<std::string> one_text{"x y"};
  bool yes = true;
  bool no = false;
  const std::pair<cl::impl::rswitch, std::string> rows[] = {
      {cl::create("i", i, {}, "h"), " (value: -5)"},
      {cl::create("ull", ull, {}, "h"), " (value: 18446744073709551615)"},
      {cl::create("empty", empty, {}, "h"), " (no value)"},
      {cl::create("text", text, {}, "h"), " (value: a b)"},
      {cl::create("none", none, {}, "h"), " (no values)"},
      {cl::create("one", one, {}, "h"), " (value: 3)"},
      {cl::create("two", two, {}, "h"), " (values: 1, 2)"},
      {cl::create("texts", texts, {}, "h"), " (values: a, \"b c\", \"say \\\"hi\\\"\")"},
      {cl::create("one_text", one_text, {}, "h"), " (value: \"x y\")"},
      {cl::create("yes", yes, {}, "h"), " (value: yes)"},
      {cl::create("no", no, {}, "h"), " (value: no)"},
      {cl::create("act", cl::action(), "h"), ""},
  };
  for (const auto& [sw, expected] : rows) {
    std::string out = "x";
    sw->describe(out);
    EXPECT_EQ(out, "x" + expected) << sw->name.to_string();
  }
}

}  // namespace
