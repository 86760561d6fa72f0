/*
 * Tests for runtime::regexp_t, a wrapper over PCRE: option-bit translation, qr{} parsing,
 * captures, substrings, successive matches, split, replace, and the exact error texts. jit_mode
 * sets regex_settings::jit for a scope because that flag is read when an expression is compiled,
 * and several tests run each case under both modes and compare the results. error_of turns a
 * thrown regex_exception into its message so texts can be compared directly. Another test respawns
 * this program to check that settings come from the environment. A thread with a small stack
 * checks that deep backtracking ends in an error.
 */
#include "runtime/regex/regexp.h"

#include <pcre.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/regex/settings.h"
#include "logging/capture.h"
#include "runtime/exceptions/kinds.h"

// Used to copy this process's environment into the child spawned by
// SettingsComeFromTheEnvironment.
extern char** environ;

namespace {

using runtime::regexp_t;
using captures = regexp_t::captures_t;
using strings = std::vector<std::string>;

// Catches only regex_exception shells. Any other exception propagates and fails the calling test,
// and a normal return gives "no error".
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const exceptions_namespace::regex_exception::shell& e) {
    return e.what();
  }
  return "no error";
}

// Compiles with JIT on or off for the scope.
class jit_mode {
 public:
  // The destructor restores the saved value, so the global is left as each test found it.
  explicit jit_mode(bool on) : saved_(runtime::regex_settings::jit) { runtime::regex_settings::jit = on; }
  ~jit_mode() { runtime::regex_settings::jit = saved_; }

 private:
  bool saved_;
};

// JIT support is read from the version text, which carries a " (JIT on ..." suffix only when PCRE
// has JIT (see the Version test).
bool pcre_has_jit() { return regexp_t::version().find(" (JIT on ") != std::string::npos; }

TEST(Regexp, ParseQrExpr) {
  struct row {
    const char* text;
    bool ok;
    const char* pattern;
    int options;
    const char* flags;
  };
  // Columns are the input, the expected result, the pattern, the option bits, and the flag
  // letters. In the first row the pattern runs to the last '}' ("a}b"). The seven letters of
  // "aiesxmu" give 127, one bit each. 'g' is refused after 'i' has already added 2.
  const row rows[] = {
      {"qr{a}b}i", true, "a}b", 2, "i"},
      {"qr{}", true, "", 0, ""},
      {"qr{x}aiesxmu", true, "x", 127, "aiesxmu"},
      {"qr{abc", false, "", 0, ""},
      {"qr{x}ig", false, "x", 2, "i"},  // what was read before the bad letter stays
      {"qr{", false, "", 0, ""},
      {"qr", false, "", 0, ""},
      {"QR{x}", false, "", 0, ""},
      {"rx{x}", false, "", 0, ""},
  };
  for (const auto& r : rows) {
    std::string pattern;
    int options = 0;
    std::string flags;
    EXPECT_EQ(regexp_t::parse_qr_expr(r.text, pattern, options, flags, true), r.ok) << r.text;
    EXPECT_EQ(pattern, r.pattern) << r.text;
    EXPECT_EQ(options, r.options) << r.text;
    EXPECT_EQ(flags, r.flags) << r.text;
  }
  // Outputs are added to, not replaced.
  std::string pattern;
  // Starting from 64, 'm' adds bit 32, giving 96, and its letter is appended after "u". The last
  // argument, false, only disables logging, as TracesAreLoggedUnderTheRegExpSubsystem shows.
  int options = 64;
  std::string flags = "u";
  EXPECT_TRUE(regexp_t::parse_qr_expr("qr{p}m", pattern, options, flags, false));
  EXPECT_EQ(options, 96);
  EXPECT_EQ(flags, "um");
}

TEST(Regexp, OptionBits) {
  EXPECT_EQ(regexp_t::trans_opts(1 | 2 | 4 | 8 | 16 | 32 | 64 | 128),
            PCRE_ANCHORED | PCRE_CASELESS | PCRE_DOLLAR_ENDONLY | PCRE_DOTALL | PCRE_EXTENDED | PCRE_MULTILINE |
                PCRE_UNGREEDY);
  // The round trip holds for every value below 128, so each of the low seven bits maps to its own
  // PCRE flag and back.
  for (int bits = 0; bits < 128; ++bits) EXPECT_EQ(regexp_t::trans_opts_back(regexp_t::trans_opts(bits)), bits);
  // PCRE_UTF8 has no option bit, so it translates back to 0.
  EXPECT_EQ(regexp_t::trans_opts_back(PCRE_UTF8), 0);

  // From the cases below: 1 anchors, 2 ignores case, 4 makes $ match only at the very end, 8 lets
  // a dot match line ends, 16 is extended syntax, 32 is multi-line, and 64 is ungreedy.
  EXPECT_TRUE(regexp_t("ABC", 2).match("xabc", -1, 0));
  EXPECT_FALSE(regexp_t("ABC", 0).match("xabc", -1, 0));
  EXPECT_FALSE(regexp_t("abc", 1).match("xabc", -1, 0)) << "anchored";
  // Anchoring holds at the start offset, not at the start of the subject. From offset 1, "abc"
  // matches.
  EXPECT_TRUE(regexp_t("abc", 1).match("xabc", -1, 1));
  EXPECT_TRUE(regexp_t("^b", 32).match("a\nb", -1, 0)) << "multi-line";
  EXPECT_TRUE(regexp_t("a.b", 8).match("a\nb", -1, 0)) << "dot matches line ends";
  EXPECT_TRUE(regexp_t("a b # comment", 16).match("ab", -1, 0)) << "extended";
  EXPECT_FALSE(regexp_t("a$", 4).match("a\n", -1, 0)) << "dollar only at the end";
  captures c;
  EXPECT_TRUE(regexp_t("a+", 64).match(c, "aaa", -1, 0));
  // Ungreedy a+ takes a single 'a', so the whole-match pair is {0, 1}.
  EXPECT_EQ(c, (captures{{0, 1}})) << "ungreedy";
}

TEST(Regexp, Captures) {
  captures c{{9, 9}};
  EXPECT_TRUE(regexp_t("(a)?(b)c", 0).match(c, "bc", -1, 0));
  // Pairs come in order: whole match, then each group. An unset group before a set one is recorded
  // as {-1, -1}.
  EXPECT_EQ(c, (captures{{9, 9}, {0, 2}, {-1, -1}, {0, 1}})) << "appended, the vector is not emptied";
  c.clear();
  EXPECT_TRUE(regexp_t("(a)(b)?c", 0).match(c, "ac", -1, 0));
  // A trailing unset group, (b)? here, adds no pair. Only the whole match and group 1 appear.
  EXPECT_EQ(c, (captures{{0, 2}, {0, 1}}));
  c = {{1, 2}};
  EXPECT_FALSE(regexp_t("(a)(b)?c", 0).match(c, "xyz", -1, 0));
  // A failed match leaves the vector exactly as it was.
  EXPECT_EQ(c, (captures{{1, 2}}));
  c.clear();
  // With length 4 and offset 2, the search begins at index 2 and finds the 'b' at 3.
  EXPECT_TRUE(regexp_t("b", 0).match(c, "abcb", 4, 2));
  EXPECT_EQ(c, (captures{{3, 4}}));
  c.clear();
  EXPECT_FALSE(regexp_t("c", 0).match(c, "abc", 2, 0)) << "the length limits the subject";
}

TEST(Regexp, Substrings) {
  const regexp_t re("(?<year>\\d+)-(?<month>\\d+)?(x)?", 0);
  const char* subject = "on 2021- and";
  captures c;
  ASSERT_TRUE(re.match(c, subject, -1, 0));
  std::string out = "old";
  re.substr(out, subject, c, "year");
  EXPECT_EQ(out, "2021");
  // An unknown name overwrites the output with an empty string.
  re.substr(out, subject, c, "nosuch");
  EXPECT_EQ(out, "");
  regexp_t::substr(out, subject, c, 0u);
  EXPECT_EQ(out, "2021-");
  strings all{"old"};
  // The whole vector is replaced, with one string per pair. The unset trailing groups month and x
  // added no pairs, so there are two strings.
  regexp_t::substr(all, subject, c);
  EXPECT_EQ(all, (strings{"2021-", "2021"}));
  // c holds only two pairs, so index 2 is out of range. Once an unset {-1, -1} pair is appended
  // below, index 2 is valid and gives "".
  EXPECT_EQ(error_of([&] { regexp_t::substr(out, subject, c, 2u); }), "illegal substring index");
  c.emplace_back(-1, -1);
  out = "old";
  regexp_t::substr(out, subject, c, 2u);
  EXPECT_EQ(out, "") << "an unset group gives an empty text";
}

TEST(Regexp, Errors) {
  // The messages carry length, offset and the subject in quotes. A length of -1 takes the string's
  // own length (length=3 for "abc"). A null subject is shown as '<null pointer>', and a negative
  // length shows an empty subject.
  EXPECT_EQ(error_of([] { regexp_t("abc", 0).match("abc", -1, 5); }),
            "starting offset is negative or greater than the length of the string (length=3 offset=5 'abc')");
  EXPECT_EQ(error_of([] { regexp_t("abc", 0).match(nullptr, 4, 0); }),
            "null subject string (length=4 offset=0 '<null pointer>')");
  EXPECT_EQ(error_of([] { regexp_t("abc", 0).match("abcdef", -5, 0); }),
            "length argument is set to negative value (length=-5 offset=0 '')");
  // Compile errors report the pattern length. A stray ')' is reported with the rest of the pattern
  // from that point.
  EXPECT_EQ(error_of([] { regexp_t("(abc", 0); }), "missing ) at end of regular expression (4 length)");
  EXPECT_EQ(error_of([] { regexp_t("a)bc", 0); }), "unmatched parentheses at \")bc\"");
  EXPECT_EQ(error_of([] { regexp_t(runtime::lstr_t("x[a", 3), 0); }),
            "missing terminating ] for character class at end of regular expression (3 length)");

  // A bad UTF-8 subject under (*UTF8), with and without JIT.
  for (const bool jit : {false, true}) {
    const jit_mode mode(jit);
    // The bad UTF-8 subject must give the same message whether or not JIT compiled the pattern.
    EXPECT_EQ(error_of([] { regexp_t("(*UTF8)a", 0).match("\xff", -1, 0); }), "bad UTF string (length=1 offset=0 '\xff')");
  }

  regexp_t moved("a", 0);
  regexp_t taker(std::move(moved));
  EXPECT_TRUE(taker.match("a", -1, 0));
  captures c;
  // A moved-from object refuses match, gmatch and substr with this text, spelled as the library
  // spells it.
  EXPECT_EQ(error_of([&] { moved.match("a", -1, 0); }), "unitialized expression");
  EXPECT_EQ(error_of([&] { moved.gmatch(c, "a", ~0u, 0); }), "unitialized expression");
  std::string out;
  EXPECT_EQ(error_of([&] { moved.substr(out, "a", c, "x"); }), "unitialized expression");
  moved.assign(runtime::lstr_t("b"));
  EXPECT_TRUE(moved.match("b", -1, 0)) << "a moved-from expression can be reassigned";
}

// In "(?=ab\K)" on "ab", the lookahead reads up to 2 and \K moves the start there while the match
// itself ends at 0. In "(?<=\K.)", the search from offset 1 finds the lookbehind's \K setting the
// start at 0. Every operation must refuse both matches rather than use them.
TEST(Regexp, MatchesThatEndBeforeTheyStartOrStepBackAreRefused) {
  // \K in a lookahead puts the start after the end; in a lookbehind, before the search offset.
  for (const bool jit : {false, true}) {
    const jit_mode mode(jit);
    const regexp_t ahead("(?=ab\\K)", 0);
    const std::string backwards = "match of \"(?=ab\\K)\" ends at 0 before it starts at 2";
    captures c;
    std::string out;
    std::vector<std::string> pieces;
    EXPECT_EQ(error_of([&] { ahead.match(c, "ab", -1, 0); }), backwards);
    EXPECT_EQ(error_of([&] { ahead.gmatch(c, "ab", ~0u, 0); }), backwards);
    EXPECT_EQ(error_of([&] { ahead.split(pieces, "ab", true, 0); }), backwards);
    EXPECT_EQ(error_of([&] { ahead.replace_by("ab", -1, "x", -1); }), backwards);
    EXPECT_EQ(error_of([&] { ahead.replace(out, "ab", -1, "<\\0>", 4); }), backwards);

    const regexp_t behind("(?<=\\K.)", 0);
    c.clear();
    EXPECT_EQ(error_of([&] { behind.gmatch(c, "ab", ~0u, 0); }),
              "match of \"(?<=\\K.)\" starts at 0 before the search offset 1");
    EXPECT_EQ(error_of([&] { behind.split(pieces, "ab", true, 0); }),
              "match of \"(?<=\\K.)\" starts at 0 before the search offset 1");
  }
}

TEST(Regexp, Assign) {
  regexp_t re("abc", 2);
  // Reassigning a pattern recompiles it with the old options. Bit 2 still ignores case, so "XX"
  // matches x+.
  re.assign(runtime::lstr_t("x+"));
  EXPECT_TRUE(re.match("XX", -1, 0)) << "options are kept";
  EXPECT_EQ(re.pattern(), "x+");

  const regexp_t other("^y$", 32);
  // Copying from another expression takes its pattern and its options and leaves the source
  // usable. options() reports PCRE flags, so bit 32 reads back as PCRE_MULTILINE.
  re.assign(other);
  EXPECT_TRUE(re.match("a\ny", -1, 0));
  EXPECT_TRUE(other.match("y", -1, 0));
  EXPECT_EQ(re.options(), PCRE_MULTILINE);

  re.assign(runtime::lstr_t());
  EXPECT_EQ(re.pattern(), "");
  EXPECT_TRUE(re.match("", -1, 0));

  regexp_t from("z", 0);
  re.assign(std::move(from));
  EXPECT_TRUE(re.match("z", -1, 0));
  EXPECT_EQ(error_of([&] { from.match("z", -1, 0); }), "unitialized expression");
  // Self move-assignment must keep the compiled expression.
  re.assign(std::move(re));
  EXPECT_TRUE(re.match("z", -1, 0));

  // A failed compilation leaves nothing to match with; the object can be reassigned.
  EXPECT_NE(error_of([&] { re.assign(runtime::lstr_t("(")); }), "no error");
  EXPECT_EQ(error_of([&] { re.match("z", -1, 0); }), "unitialized expression");
  re.assign(runtime::lstr_t("z"));
  EXPECT_TRUE(re.match("z", -1, 0));
}

TEST(Regexp, SuccessiveMatches) {
  struct row {
    const char* pattern;
    const char* subject;
    unsigned offset;
    captures expected;
  };
  const row rows[] = {
      {"a", "banana", 0, {{1, 2}, {3, 4}, {5, 6}}},
      {"a", "banana", 2, {{3, 4}, {5, 6}}},
      {"an", "banana", 0, {{1, 3}, {3, 5}}},
      {"z", "banana", 0, {}},
      {"a", "", 0, {}},
      // Empty matches move on: the same place is tried once more for a non-empty match.
      {"x*", "axxb", 0, {{0, 0}, {1, 3}, {3, 3}}},
      {"", "abc", 0, {{0, 0}, {1, 1}, {2, 2}}},
      {"\\b", "ab cd", 0, {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"a|", "bab", 0, {{0, 0}, {1, 2}, {2, 2}}},
      {"(*UTF8)", "\xc3\xa9x", 0, {{0, 0}, {2, 2}}},
  };
  for (const bool jit : {false, true}) {
    const jit_mode mode(jit);
    for (const auto& r : rows) {
      captures c{{7, 7}};
      // The {7,7} sentinel shows that gmatch appends to the vector rather than clearing it.
      const bool found = regexp_t(r.pattern, 0).gmatch(c, r.subject, ~0u, r.offset);
      EXPECT_EQ(found, !r.expected.empty()) << r.pattern << " jit " << jit;
      captures expected{{7, 7}};
      expected.insert(expected.end(), r.expected.begin(), r.expected.end());
      EXPECT_EQ(c, expected) << r.pattern << " on " << r.subject << " jit " << jit;
    }
  }
}

TEST(Regexp, Split) {
  const regexp_t comma(",", 0);
  strings out{"old"};
  // Each call replaces the output. Without the keep flag, empty pieces are dropped.
  comma.split(out, "a,b,,c", false, 0);
  EXPECT_EQ(out, (strings{"a", "b", "c"}));
  comma.split(out, "a,b,,c", true, 0);
  EXPECT_EQ(out, (strings{"a", "b", "", "c"}));
  // The last argument limits the number of pieces. With 2, the rest "b,,c" stays whole. With 3 and
  // empties kept, the pieces are "a", "b" and ",c".
  comma.split(out, "a,b,,c", false, 2);
  EXPECT_EQ(out, (strings{"a", "b,,c"}));
  comma.split(out, "a,b,,c", true, 3);
  EXPECT_EQ(out, (strings{"a", "b", ",c"}));
  comma.split(out, ",a,", true, 0);
  EXPECT_EQ(out, (strings{"", "a", ""}));
  comma.split(out, ",a,", false, 9);
  EXPECT_EQ(out, (strings{"a"}));
  // An empty subject gives one empty piece when empties are kept and none otherwise.
  comma.split(out, "", true, 0);
  EXPECT_EQ(out, (strings{""}));
  comma.split(out, "", false, 0);
  EXPECT_EQ(out, strings{});
  regexp_t("\\s*", 0).split(out, "a b  c", false, 0);
  EXPECT_EQ(out, (strings{"a", "b", "c"}));
}

TEST(Regexp, Replace) {
  const regexp_t date("(\\d+)-(\\d+)", 0);
  std::string out = "old";
  // The fifth argument is the template's length: 5 for \2/\1. out receives only the expanded
  // template, not the rest of the subject.
  EXPECT_TRUE(date.replace(out, "2021-03", -1, "\\2/\\1", 5));
  EXPECT_EQ(out, "03/2021");
  EXPECT_TRUE(date.replace(out, "on 2021-03!", -1, "[\\0] \\3\\\\ \\Q\\", 13));
  EXPECT_EQ(out, "[2021-03] \\ Q") << "missing capture, escaped backslash, other byte, lone end backslash";
  // With no match, the result is false and out is emptied.
  EXPECT_FALSE(date.replace(out, "none", -1, "\\1", 2));
  EXPECT_EQ(out, "");

  const regexp_t many("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", 0);
  // Letters continue the group numbers from 10: \a is group 10 ("j") and \b is group 11 ("k"). \k
  // would be group 20, which does not exist, so "\b\a\9\k" gives "kji".
  EXPECT_TRUE(many.replace(out, "abcdefghijk", -1, "\\b\\a\\9\\k", 8));
  EXPECT_EQ(out, "kji");

  captures c{{0, 1}, {-1, -1}};
  out = "x";
  // An unset group gives nothing, and this form appends to "x".
  regexp_t::replace(out, c, "ab", "<\\0\\1>", 6);
  EXPECT_EQ(out, "x<a>") << "the static form appends";
}

TEST(Regexp, ReplaceBy) {
  const regexp_t x("X", 0);
  EXPECT_EQ(x.replace_by("aXbXc", -1, "--", -1), "a--b--c");
  // \1 in the replacement is copied literally.
  EXPECT_EQ(x.replace_by("XaX", -1, "\\1", -1), "\\1a\\1") << "the replacement is literal";
  EXPECT_EQ(x.replace_by("abc", -1, "--", -1), "abc");
  // The length arguments cut the subject to "aXb" and the replacement to "-".
  EXPECT_EQ(x.replace_by("aXbXc", 3, "-", 1), "a-b");
  EXPECT_EQ(x.replace_by("aXb", -1, "-+", 1), "a-b");
  EXPECT_EQ(regexp_t("(?<!\r)\n", 32).replace_by("a\nb\r\nc\n", -1, "\r\n", -1), "a\r\nb\r\nc\r\n");
  // Empty matches at 0, 1 and 2 each get a '-'. None is added at the end, just as gmatch gives
  // none there.
  EXPECT_EQ(regexp_t("x*", 0).replace_by("abc", -1, "-", -1), "-a-b-c");
}

// The compilation trace (with regexp_debug) and the qr-expression lines are written under
// the "RegExp" subsystem.
TEST(Regexp, TracesAreLoggedUnderTheRegExpSubsystem) {
  // Three lines are expected: one trace from the one compile made with regexp_debug on, and two
  // from the parse calls that allow logging.
  kst_test::captured_lines log("CRIT,RegExp:DEBUG3");
  runtime::regexp_debug = true;
  regexp_t("a+b", 2);
  runtime::regexp_debug = false;
  regexp_t("not traced", 0);
  std::string pattern, flags;
  int options = 0;
  EXPECT_FALSE(regexp_t::parse_qr_expr("qr{abc", pattern, options, flags, true));
  EXPECT_FALSE(regexp_t::parse_qr_expr("qr{x}iq", pattern, options, flags, true));
  EXPECT_FALSE(regexp_t::parse_qr_expr("qr{x", pattern, options, flags, false));  // logging not allowed
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("RegExp db3 Compiled ", 0), 0u) << lines[0];
  // The trace prints PCRE flags, so bit 2 (ignore case) appears as options 1, the value of
  // PCRE_CASELESS.
  EXPECT_NE(lines[0].find(", options 1, expr \"a+b\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "RegExp db3 Unterminated expression \"qr{abc\"");
  EXPECT_EQ(lines[2], "RegExp db3 Invalid flag 'q' in expression \"qr{x}iq\"");
}

// Statistics are off in this system: compiling and matching leave the counters alone.
TEST(Regexp, CountersStayAtZeroWhileStatisticsAreOff) {
  const regexp_t re("b+", 0);
  std::vector<std::pair<int, int>> found;
  EXPECT_TRUE(re.match("abbc", -1, 0));
  EXPECT_TRUE(re.gmatch(found, "abcb", ~0u, 0));
  namespace stat = runtime::pcre::stat;
  for (const auto* counter : {&stat::compile::calls, &stat::compile::size, &stat::compile::time, &stat::match::calls,
                              &stat::match::size, &stat::match::time})
    EXPECT_EQ(counter->get(), 0u);
}

TEST(Regexp, Version) {
  // "8.39 2016-06-14", then " (JIT on x86 64bit (little endian + unaligned))" where PCRE has JIT.
  const std::string v = regexp_t::version();
  const std::string number = std::to_string(PCRE_MAJOR) + "." + std::to_string(PCRE_MINOR) + " ";
  // The text must start with "MAJOR.MINOR " from pcre.h.
  EXPECT_EQ(v.rfind(number, 0), 0u) << v;
  const std::size_t jit = v.find(" (JIT on ");
  if (jit != std::string::npos) {
    EXPECT_GT(jit, number.size()) << v;
    EXPECT_EQ(v.back(), ')') << v;
  } else {
    // Without JIT, no further space follows the number and its trailing space.
    EXPECT_EQ(v.find(' ', number.size()), std::string::npos) << v;
  }
}

// Every matching operation gives the same results with and without JIT.
TEST(Regexp, JitGivesTheSameResults) {
  struct row {
    const char* pattern;
    int options;
    const char* subject;
  };
  const row rows[] = {
      {"(a)?(b)c", 0, "xx bc abc"},
      {"(\\w+)@(\\w+)\\.com", 0, "mail bob@example.com or ann@site.com"},
      {"^fleet-.*\\.lua$", 2, "FLEET-x.LUA"},
      {"(?<!\r)\n", 32, "a\nb\r\nc\n"},
      {"x*", 0, "axxbx"},
      {"^$", 32, "a\n\nb\n"},
      {"(a|ab)(c|bcd)(d*)", 0, "abcd"},
      {"(?i)straße|STRASSE", 0, "Strasse"},
      {"(\\d+)(?=px)", 64, "10px 20em 30px"},
      {"a.c", 8, "a\nc"},
      {"[[:alpha:]]+ # word", 16, "hello world"},
      {"b", 1, "ab"},
  };
  for (const auto& r : rows) {
    // Index 0 collects the interpreted results and index 1 the JIT results. The two must match
    // entry for entry.
    std::vector<std::string> results[2];
    for (const bool jit : {false, true}) {
      const jit_mode mode(jit);
      const regexp_t re(r.pattern, r.options);
      // jit() is true only when JIT was requested and PCRE supports it.
      EXPECT_EQ(re.jit(), jit && pcre_has_jit()) << r.pattern;
      auto& out = results[jit ? 1 : 0];
      for (int offset = 0; offset <= static_cast<int>(std::strlen(r.subject)); ++offset) {
        captures c;
        const bool found = re.match(c, r.subject, -1, offset);
        // The matches with and without a captures vector must agree, giving "11" or "00" at each
        // offset.
        out.push_back(std::to_string(re.match(r.subject, -1, offset)) + std::to_string(found));
        for (const auto& [s, e] : c) out.push_back(std::to_string(s) + "," + std::to_string(e));
      }
      captures g;
      re.gmatch(g, r.subject, ~0u, 0);
      for (const auto& [s, e] : g) out.push_back("g" + std::to_string(s) + "," + std::to_string(e));
      strings pieces;
      re.split(pieces, r.subject, true, 0);
      out.insert(out.end(), pieces.begin(), pieces.end());
      out.push_back(re.replace_by(r.subject, -1, "<>", -1));
    }
    EXPECT_EQ(results[0], results[1]) << r.pattern;
  }
}

// The settings are read from the environment when the library loads; a child run of this
// test program with a prepared environment shows it.
TEST(Regexp, SettingsComeFromTheEnvironment) {
  // This is the spawned child's branch. The mere presence of KSTCSD_PCRE_JIT turns JIT on, even
  // when its value is empty or "no". KSTCSD_REGEXP_DEBUG=0 likewise still turns debugging on.
  if (std::getenv("KST_REGEXP_SETTINGS_CHILD") != nullptr) {
    const bool want_jit = std::getenv("KSTCSD_PCRE_JIT") != nullptr;
    EXPECT_EQ(runtime::regex_settings::jit, want_jit);
    EXPECT_EQ(runtime::regexp_debug, std::getenv("KSTCSD_REGEXP_DEBUG") != nullptr);
    EXPECT_EQ(regexp_t("a+b", 0).jit(), want_jit && pcre_has_jit());
    return;
  }
  const auto run_child = [](std::vector<std::string> extra_env) {
    std::vector<std::string> env{"KST_REGEXP_SETTINGS_CHILD=1"};
    // Inherited KSTCSD_ variables are dropped so that only extra_env decides the child's settings.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KSTCSD_", 7) != 0) env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The same executable is rerun with a filter that selects only this test. Exit status 0 means
    // every expectation in the child held.
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=Regexp.SettingsComeFromTheEnvironment";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run_child({}), 0);
  EXPECT_EQ(run_child({"KSTCSD_PCRE_JIT="}), 0);
  EXPECT_EQ(run_child({"KSTCSD_REGEXP_DEBUG=0", "KSTCSD_PCRE_JIT=no"}), 0);
}

}  // namespace

namespace {

// A pattern that keeps one backtrack point per subject byte: without a depth bound the
// interpreter would run off the end of the thread's stack.
std::string deep_match_error(bool jit) {
  const jit_mode mode(jit);
  // With no 'c' in the subject, the match fails only after backtracking through about a million
  // nested alternatives.
  const regexp_t re("(a|b)*c", 0);
  const std::string subject(1 << 20, 'a');
  return error_of([&] { re.match(subject.data(), static_cast<int>(subject.size()), 0); });
}

TEST(Regexp, DeepBacktrackingFailsInsteadOfCrashing) {
  EXPECT_NE(deep_match_error(false), "no error");
  // The same on a thread with a small stack.
  std::string on_small_stack;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 256 KiB stack is far below what unbounded recursion over 1 MiB of subject would need, so an
  // error rather than a crash shows that the depth bound holds.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* out) -> void* {
                  *static_cast<std::string*>(out) = deep_match_error(false);
                  return nullptr;
                },
                &on_small_stack),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(on_small_stack, "no error");
  // The JIT case runs only where PCRE supports JIT. Otherwise deep_match_error(true) would just
  // repeat the interpreted case.
  if (pcre_has_jit()) {
    EXPECT_NE(deep_match_error(true), "no error");
  }
  // Ordinary backtracking stays well within the bound.
  const regexp_t re("(a|b)*c", 0);
  // 200 repetitions followed by 'c' must still match, so the bound does not reject ordinary
  // backtracking.
  const std::string short_subject = std::string(200, 'a') + "c";
  EXPECT_TRUE(re.match(short_subject.data(), static_cast<int>(short_subject.size()), 0));
}

}  // namespace
