/*
 * Tests the lstr_t tokenisers, which cut a token from a view and move or shorten the view in
 * place, and the split calls that collect pieces into containers. Each token_case runs one call on
 * a copy of its input and checks the token text, that the token lies inside the input, the
 * remaining text, and where the remaining view starts. When a forward call is required to find its
 * delimiter and does not, the token has null data and the view keeps its start, though a trailing
 * run of delimiters may be cut from its end. The split tests cover single characters, sets, runs,
 * leading and trailing delimiters, and appending to several container types.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"

namespace {

using runtime::lstr_t;

constexpr const char* k_null = nullptr;  // the token of a missing required delimiter

// One call to check: what labels the trace, take runs the call on the view, and token, rest and
// rest_at give the expected results.
struct token_case {
  const char* what;
  std::function<lstr_t(lstr_t&)> take;
  lstr_t input;
  const char* token;  // k_null: length 0 and null data
  const char* rest;
  // Backward tokenisers shorten the view from the end, so this is 0 for them unless a leading run
  // of delimiters was also dropped.
  uint32_t rest_at;  // where the remaining view starts, from the start of the input
};

// Every token and every remaining view points into the input's bytes.
TEST(LstrTokensTest, TokenisersAtTheEdges) {
  const char* empty = "";
  // A character delimiter consumes exactly one byte ("a,,b" leaves ",b"), while a set consumes the
  // whole run ("a   b" leaves "b" at 4). With a set and required, a run reaching the end of the
  // view counts as not found and is cut from the view, whereas a single char at the last byte is
  // found. On an empty view word gives a null token but word_word without required gives an empty
  // token with data.
  const token_case cases[] = {
      // word (char)
      {"char required, absent", [](lstr_t& v) { return v.word(',', true); }, "abc", k_null, "abc", 0},
      {"char, absent", [](lstr_t& v) { return v.word(',', false); }, "abc", "abc", "", 3},
      {"char required, last byte", [](lstr_t& v) { return v.word(',', true); }, "abc,", "abc", "", 4},
      {"char, middle", [](lstr_t& v) { return v.word(',', false); }, "a,b,c", "a", "b,c", 2},
      {"char, consumes one", [](lstr_t& v) { return v.word(',', false); }, "a,,b", "a", ",b", 2},
      {"char, leading", [](lstr_t& v) { return v.word(',', true); }, ",a", "", "a", 1},
      {"char, empty view", [](lstr_t& v) { return v.word(',', false); }, lstr_t(empty, 0), k_null, "", 0},
      // word (set)
      {"set required, run at end", [](lstr_t& v) { return v.word(",", true); }, "abc,,", k_null, "abc", 0},
      {"set, run at end", [](lstr_t& v) { return v.word(",", false); }, "abc,,", "abc", "", 5},
      {"set, run in middle", [](lstr_t& v) { return v.word(" ", false); }, "a   b", "a", "b", 4},
      {"set of two", [](lstr_t& v) { return v.word(";,", true); }, "a;,;b", "a", "b", 4},
      {"set required, absent", [](lstr_t& v) { return v.word(",", true); }, "abc", k_null, "abc", 0},
      {"set, absent", [](lstr_t& v) { return v.word(",", false); }, "abc", "abc", "", 3},
      {"set required, leading run", [](lstr_t& v) { return v.word(",", true); }, ",,a", "", "a", 2},
      {"set required, only delimiters", [](lstr_t& v) { return v.word(",", true); }, ",,", k_null, "", 0},
      {"empty set required", [](lstr_t& v) { return v.word("", true); }, "a,b", k_null, "a,b", 0},
      {"empty set", [](lstr_t& v) { return v.word("", false); }, "a,b", "a,b", "", 3},
      {"set, empty view", [](lstr_t& v) { return v.word(",", false); }, lstr_t(empty, 0), k_null, "", 0},
      // word_by_eol
      {"eol, mixed run", [](lstr_t& v) { return v.word_by_eol(false); }, "line1\r\n\r\nline2", "line1", "line2", 9},
      {"eol required, incomplete", [](lstr_t& v) { return v.word_by_eol(true); }, "line1\r\n", k_null, "line1", 0},
      {"eol required, no end", [](lstr_t& v) { return v.word_by_eol(true); }, "partial", k_null, "partial", 0},
      {"eol, at end", [](lstr_t& v) { return v.word_by_eol(false); }, "line1\n", "line1", "", 6},
      {"eol, lone LF", [](lstr_t& v) { return v.word_by_eol(true); }, "a\nb", "a", "b", 2},
      // word (count)
      {"count", [](lstr_t& v) { return v.word(3u); }, "abcdef", "abc", "def", 3},
      {"count beyond", [](lstr_t& v) { return v.word(10u); }, "abc", "abc", "", 3},
      {"count zero", [](lstr_t& v) { return v.word(0u); }, "abc", "", "abc", 0},
      // word_word, word_word_ic
      {"string", [](lstr_t& v) { return v.word_word("::", false); }, "a::b::c", "a", "b::c", 3},
      {"string required, absent", [](lstr_t& v) { return v.word_word("::", true); }, "abc", k_null, "abc", 0},
      {"string, absent", [](lstr_t& v) { return v.word_word("::", false); }, "abc", "abc", "", 3},
      {"string required, view shorter", [](lstr_t& v) { return v.word_word("::", true); }, ":", k_null, ":", 0},
      {"empty string required", [](lstr_t& v) { return v.word_word("", true); }, "abc", "abc", "", 3},
      {"string, empty view", [](lstr_t& v) { return v.word_word("::", false); }, lstr_t(empty, 0), "", "", 0},
      {"string required, empty view", [](lstr_t& v) { return v.word_word("::", true); }, lstr_t(empty, 0), k_null, "",
       0},
      {"string ic", [](lstr_t& v) { return v.word_word_ic("AND", true); }, "x and y", "x ", " y", 5},
      {"string ic, partial match", [](lstr_t& v) { return v.word_word_ic("ab", true); }, "aAB", "a", "", 3},
      // r_word (char)
      {"back char", [](lstr_t& v) { return v.r_word('/', false); }, "dir/sub/name", "name", "dir/sub", 0},
      {"back char, absent", [](lstr_t& v) { return v.r_word('/', false); }, "name", "name", "", 0},
      {"back char required, absent", [](lstr_t& v) { return v.r_word('/', true); }, "name", k_null, "name", 0},
      {"back char, last byte", [](lstr_t& v) { return v.r_word('/', true); }, "dir/", "", "dir", 0},
      {"back char, empty view", [](lstr_t& v) { return v.r_word('/', false); }, lstr_t(empty, 0), k_null, "", 0},
      // r_word (set)
      {"back set", [](lstr_t& v) { return v.r_word("/\\", false); }, "a\\b/c", "c", "a\\b", 0},
      {"back set, run", [](lstr_t& v) { return v.r_word(",", false); }, "a,,b", "b", "a", 0},
      {"back set required, run at start", [](lstr_t& v) { return v.r_word(",", true); }, ",,b", k_null, "b", 2},
      {"back set, run at start", [](lstr_t& v) { return v.r_word(",", false); }, ",,b", "b", "", 0},
      {"back set required, absent", [](lstr_t& v) { return v.r_word(",", true); }, "ab", k_null, "ab", 0},
      {"back empty set", [](lstr_t& v) { return v.r_word("", false); }, "a,b", "a,b", "", 0},
      // r_word_word, r_word_word_ic
      {"back string", [](lstr_t& v) { return v.r_word_word("::", false); }, "a::b::c", "c", "a::b", 0},
      {"back string required, absent", [](lstr_t& v) { return v.r_word_word("::", true); }, "abc", k_null, "abc",
       0},
      {"back string, absent", [](lstr_t& v) { return v.r_word_word("::", false); }, "abc", "abc", "", 0},
      {"back empty string", [](lstr_t& v) { return v.r_word_word("", true); }, "abc", "abc", "", 0},
      {"back string ic", [](lstr_t& v) { return v.r_word_word_ic("AND", false); }, "x and y and z", " z",
       "x and y ", 0},
      {"back string, overlapping", [](lstr_t& v) { return v.r_word_word("aa", false); }, "aaa", "", "a", 0},
  };
  // Each case works on its own copy of the input view, so no case sees another's changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lstr_t view = c.input;
    const lstr_t token = c.take(view);
    if (c.token == k_null) {
      EXPECT_EQ(token.length, 0u);
      EXPECT_EQ(token.data, nullptr);
    } else {
      EXPECT_EQ(token.to_string(), c.token);
      ASSERT_NE(token.data, nullptr);
      // A token must lie wholly inside the input's bytes, showing it is a view and not a copy.
      EXPECT_GE(token.data, c.input.data);
      EXPECT_LE(token.data + token.length, c.input.data + c.input.length);
    }
    EXPECT_EQ(view.to_string(), c.rest);
    // The exact start pointer is checked, not just the text, because equal text could sit at
    // another offset.
    EXPECT_EQ(view.data, c.input.data + c.rest_at);
  }
}

// After the first line only the '\n' of CRLF is left in front, so drop removes it; "PART" has no
// '\r', so the required call returns null and the view still holds "PART" for a retry.
TEST(LstrTokensTest, RequiredTokenWaitsForTheRestOfALine) {
  // A reader keeps an incomplete line and tries again once more bytes have arrived.
  std::string buffer = "HELLO 1\r\nPART";
  lstr_t v(buffer);
  EXPECT_EQ(v.word('\r', true).to_string(), "HELLO 1");
  lstr_t::drop(v, '\n');
  const lstr_t incomplete = v.word('\r', true);
  EXPECT_EQ(incomplete.data, nullptr);
  EXPECT_EQ(v.to_string(), "PART");
}

// From "--a--b--c" two skips leave "-c": leading dashes do not count as words, and only one dash
// after "b" is consumed; asking for more words than exist leaves an empty view.
TEST(LstrTokensTest, SkipWords) {
  const struct {
    const char* input;
    unsigned n;
    char c;
    const char* rest;
  } cases[] = {
      {"10-kstbases", 1, '-', "kstbases"}, {"--a--b--c", 2, '-', "-c"}, {"a b", 5, ' ', ""},
      {"a b", 0, ' ', "a b"},             {"a", 1, ' ', ""},            {"---", 1, '-', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    lstr_t v(c.input);
    lstr_t::skip_words(v, c.n, c.c);
    EXPECT_EQ(v.to_string(), c.rest);
  }
}

// Copies each view's bytes into a string so whole piece lists can be compared.
std::vector<std::string> texts(const std::vector<lstr_t>& views) {
  std::vector<std::string> r;
  for (const auto& v : views) r.push_back(v.to_string());
  return r;
}

using strings = std::vector<std::string>;

// Empty pieces between delimiters are kept and a single trailing empty piece is dropped, so ","
// yields one empty piece and "a," yields only "a". Skipping leading delimiters removes them before
// splitting, so ",,," then yields nothing. The view and string overloads must give the same
// pieces.
TEST(LstrTokensTest, SplitByCharacterKeepsEmptyPiecesButNoTrailingOne) {
  const struct {
    const char* input;
    bool skip_leading;
    strings pieces;
  } cases[] = {
      {"a,b", false, {"a", "b"}},
      {"a,,b", false, {"a", "", "b"}},
      {"a,", false, {"a"}},
      {",", false, {""}},
      {",,,", false, {"", "", ""}},
      {",a", false, {"", "a"}},
      {",a", true, {"a"}},
      {",,,", true, {}},
      {"", false, {}},
      {"", true, {}},
      {"a,,b,", false, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.skip_leading ? " skipping" : ""));
    std::vector<lstr_t> views;
    lstr_t(c.input).split(views, ',', c.skip_leading);
    EXPECT_EQ(texts(views), c.pieces);
    strings copies;
    lstr_t(c.input).split(copies, ',', c.skip_leading);
    EXPECT_EQ(copies, c.pieces);
  }
}

// A run of set bytes counts as one delimiter, a leading delimiter still gives one empty piece
// unless skipped, and splited_words must return the same count as split produces.
TEST(LstrTokensTest, SplitBySetCollapsesRuns) {
  const struct {
    const char* input;
    const char* set;
    bool skip_leading;
    strings pieces;
  } cases[] = {
      {"a,,b", ",", false, {"a", "b"}},
      {",a", ",", false, {"", "a"}},
      {",,a", ",", true, {"a"}},
      {"a,,", ",", false, {"a"}},
      {",", ",", false, {""}},
      {"a,,b,", ",", false, {"a", "b"}},
      {"a;b,c", ",;", false, {"a", "b", "c"}},
      {" a \t b\r\n", "", false, {"", "a", "b"}},  // an empty set stands for white space
      {" a \t b\r\n", "", true, {"a", "b"}},
      {"", ",", false, {}},
      {",,", ",", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " by \"" + c.set + (c.skip_leading ? "\" skipping" : "\""));
    std::vector<lstr_t> views;
    lstr_t(c.input).split(views, lstr_t(c.set), c.skip_leading);
    EXPECT_EQ(texts(views), c.pieces);
    EXPECT_EQ(lstr_t(c.input).splited_words(c.set, c.skip_leading), c.pieces.size());
  }
}

// split appends and never clears: the deque keeps its "x", and the set drops duplicates, ending
// with four distinct texts.
TEST(LstrTokensTest, SplitAppendsToEveryContainer) {
  const lstr_t text("b,a,,b");
  std::deque<std::string> ds{"x"};
  text.split(ds, ',', false);
  EXPECT_EQ(ds, (std::deque<std::string>{"x", "b", "a", "", "b"}));
  std::list<std::string> ls;
  text.split(ls, ',', false);
  EXPECT_EQ(ls, (std::list<std::string>{"b", "a", "", "b"}));
  std::set<std::string> ss{"x"};
  text.split(ss, ',', false);
  EXPECT_EQ(ss, (std::set<std::string>{"", "a", "b", "x"}));

  // The char split adds four views and the set split three more, because the set merges ",," into
  // one delimiter; the last view starts at text + 5, the final 'b' of the input itself.
  std::deque<lstr_t> dv;
  text.split(dv, ',', false);
  EXPECT_EQ(dv.size(), 4u);
  text.split(dv, lstr_t(","), false);
  EXPECT_EQ(dv.size(), 7u);
  EXPECT_EQ(dv.back().data, text.data + 5);
  std::list<lstr_t> lv;
  text.split(lv, ',', false);
  text.split(lv, lstr_t(","), false);
  EXPECT_EQ(lv.size(), 7u);
  std::vector<lstr_t> vv{lstr_t("keep")};
  text.split(vv, lstr_t(","), false);
  ASSERT_EQ(vv.size(), 4u);
  EXPECT_EQ(vv[0].to_string(), "keep");
}

}  // namespace
