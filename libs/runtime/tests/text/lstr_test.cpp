/*
 * Tests lstr_t, a non-owning view made of a length and a data pointer: construction, byte-wise and
 * case-insensitive comparison, searches, dropping and trimming, hashes, numeric conversion with
 * typed error messages, and the locale-driven case tables behind uc, lc and the _ic members. Since
 * a view only points into its source, many checks compare data pointers as well as text to show
 * that nothing was copied. The case tables are static state, so CaseTablesTest restores the C
 * locale and rebuilds them after each of its tests.
 */
#include "runtime/text/lstr.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/exceptions/kinds.h"
#include "text/error_text.h"
#include "unicode/unicode.h"

namespace {

using runtime::lstr_t;
// The all-ones 32-bit value that the searches return when nothing is found.
constexpr uint32_t k_npos = 0xFFFFFFFF;

// Views cross library boundaries as two words: the length first, then the pointer.
static_assert(offsetof(lstr_t, length) == 0);
// The layout is pinned: length at offset 0, data one pointer width later, and no other bytes, so
// the size is exactly two words.
static_assert(offsetof(lstr_t, data) == sizeof(void*));
static_assert(sizeof(lstr_t) == 2 * sizeof(void*));

TEST(LstrTest, ConstructionFromTextsAndNothing) {
  // A default view has zero length and a null pointer, and converts to an empty string.
  const lstr_t none;
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(lstr_t::s_len(nullptr), 0u);
  // A null C string gives a zero-length view, because s_len returns 0 for null.
  const lstr_t null_text(static_cast<const char*>(nullptr));
  EXPECT_EQ(null_text.length, 0u);

  const char* text = "hello";
  const lstr_t c(text);
  EXPECT_EQ(c.length, 5u);
  EXPECT_EQ(c.data, text);

  // The length comes from the string's size, not from strlen, so the embedded NUL keeps the view
  // at 3 bytes.
  const std::string s("a\0b", 3);
  const lstr_t v(s);
  EXPECT_EQ(v.length, 3u);
  EXPECT_EQ(v.data, s.data());
  EXPECT_EQ(v.to_string(), s);
  EXPECT_EQ(none.to_string(), "");
}

// Expected cmp and ic_cmp results, each exactly -1, 0 or 1; eq, lt and their _ic forms are checked
// against the sign of these.
struct cmp_case {
  lstr_t a;
  lstr_t b;
  int cmp;
  int ic_cmp;
};

TEST(LstrTest, ComparisonOrdersUnsignedBytesAndPrefixesFirst) {
  // Rows cover unsigned byte order (0xFF sorts after 'a'), a prefix sorting before the longer
  // text, a null view equal to an empty one, and case that matters to cmp but not to ic_cmp.
  const cmp_case cases[] = {
      {"abc", "abc", 0, 0},
      {"abc", "abd", -1, -1},
      {"abd", "abc", 1, 1},
      {"ab", "abc", -1, -1},
      {"abc", "ab", 1, 1},
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {lstr_t(), "", 0, 0},
      {"\xff", "a", 1, 1},  // bytes are unsigned
      {"a", "\x80", -1, -1},
      {"ABC", "abc", -1, 0},
      {"Hello", "hELLO", -1, 0},
      {"a_", "A[", 1, 1},  // '_' (0x5F) against '[' (0x5B) after folding to upper case
      {lstr_t("a\0b", 3), lstr_t("a\0c", 3), -1, -1},  // NUL bytes are ordinary bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.to_string() + " <=> " + c.b.to_string());
    EXPECT_EQ(c.a.cmp(c.b), c.cmp);
    EXPECT_EQ(c.a.ic_cmp(c.b), c.ic_cmp);
    EXPECT_EQ(c.a.eq(c.b), c.cmp == 0);
    EXPECT_EQ(c.a.ic_eq(c.b), c.ic_cmp == 0);
    EXPECT_EQ(c.a.lt(c.b), c.cmp < 0);
    EXPECT_EQ(c.a.ic_lt(c.b), c.ic_cmp < 0);
  }
}

TEST(LstrTest, PrefixSuffixAndContainment) {
  const lstr_t abc("abc");
  // An empty suffix or prefix matches any view, including a null one, and one longer than the view
  // never matches.
  EXPECT_TRUE(abc.ends("bc"));
  EXPECT_FALSE(abc.ends("ab"));
  EXPECT_FALSE(abc.ends("xabc"));
  EXPECT_TRUE(abc.ends(""));
  EXPECT_TRUE(abc.ends_ic("BC"));
  EXPECT_FALSE(abc.ends("BC"));
  EXPECT_TRUE(abc.starts("ab"));
  EXPECT_TRUE(abc.starts(""));
  EXPECT_TRUE(lstr_t().starts(""));
  EXPECT_FALSE(abc.starts("abcd"));
  EXPECT_FALSE(abc.starts("AB"));
  EXPECT_TRUE(abc.starts_ic("AB"));
  EXPECT_FALSE(abc.starts_ic("ABCD"));

  // An empty needle is contained in every view here, even a null one, while a longer needle is
  // not.
  EXPECT_TRUE(abc.contain(lstr_t("")));
  EXPECT_TRUE(lstr_t().contain(lstr_t("")));
  EXPECT_TRUE(abc.contain(lstr_t("bc")));
  EXPECT_FALSE(abc.contain(lstr_t("BC")));
  EXPECT_TRUE(abc.contain_ic(lstr_t("BC")));
  EXPECT_FALSE(abc.contain(lstr_t("abcd")));
  EXPECT_TRUE(abc.contain('c'));
  EXPECT_FALSE(abc.contain('d'));
  EXPECT_FALSE(lstr_t().contain('a'));
  EXPECT_TRUE(lstr_t("a\0b", 3).contain('\0'));

  // contain_one is true when any byte of the set occurs in the view; an empty set or an empty view
  // gives false.
  EXPECT_TRUE(abc.contain_one("xyc"));
  EXPECT_FALSE(abc.contain_one("xyz"));
  EXPECT_FALSE(abc.contain_one(""));
  EXPECT_FALSE(lstr_t().contain_one("abc"));
}

// The argument forbids a sign when true: "-12" counts as a number with false but not with true,
// and a lone sign, an empty text or a leading space never counts.
TEST(LstrTest, IsNumber) {
  const struct {
    const char* text;
    bool with_sign;
    bool without_sign;
  } cases[] = {
      {"12", true, true},   {"-12", true, false}, {"+12", true, false}, {"+", false, false},
      {"-", false, false},  {"", false, false},   {"1-2", false, false}, {"12a", false, false},
      {"--1", false, false}, {"0", true, true},   {" 1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lstr_t(c.text).is_number(false), c.with_sign);
    EXPECT_EQ(lstr_t(c.text).is_number(true), c.without_sign);
  }
}

TEST(LstrTest, CaseInsensitiveCStrings) {
  // The results are exactly -1, 0 or 1, not byte differences.
  EXPECT_EQ(lstr_t::strcasecmp("Hello", "hELLO"), 0);
  EXPECT_EQ(lstr_t::strcasecmp("abc", "ABD"), -1);
  EXPECT_EQ(lstr_t::strcasecmp("abd", "ABC"), 1);
  EXPECT_EQ(lstr_t::strcasecmp("ab", "ABC"), -1);  // the string that ends first is less
  EXPECT_EQ(lstr_t::strcasecmp("abc", "AB"), 1);
  EXPECT_EQ(lstr_t::strncasecmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(lstr_t::strncasecmp("abcX", "ABCy", 4), -1);  // 'X' < 'Y'
  EXPECT_EQ(lstr_t::strncasecmp("ab", "AB", 10), 0);
  // Within the limit the shorter text ends first, so "ab" sorts before "ABC" even with a limit of
  // 10; a limit of 0 compares nothing and gives 0.
  EXPECT_EQ(lstr_t::strncasecmp("ab", "ABC", 10), -1);
  EXPECT_EQ(lstr_t::strncasecmp("x", "y", 0), 0);
}

TEST(LstrTest, Searches) {
  const lstr_t s("abcabc");
  EXPECT_EQ(s.find('b'), 1u);
  // r_find returns the offset from the start of the view, here the second 'b' at 4.
  EXPECT_EQ(s.r_find('b'), 4u);
  EXPECT_EQ(s.find('z'), k_npos);
  EXPECT_EQ(s.r_find('z'), k_npos);
  EXPECT_EQ(lstr_t().find('a'), k_npos);
  EXPECT_EQ(lstr_t().r_find('a'), k_npos);
  EXPECT_EQ(s.r_find('a'), 3u);
  EXPECT_EQ(s.r_find('c'), 5u);

  EXPECT_EQ(s.find_word("ca"), 2u);
  EXPECT_EQ(s.find_word("abc"), 0u);
  // An empty word is reported as not found rather than as found at 0.
  EXPECT_EQ(s.find_word(""), k_npos);
  EXPECT_EQ(s.find_word("abcabcx"), k_npos);
  EXPECT_EQ(s.find_word("CA"), k_npos);
  EXPECT_EQ(s.find_word_ic("CA"), 2u);
  EXPECT_EQ(s.find_word_ic("BCABC"), 1u);
  EXPECT_EQ(s.find_word_ic(""), k_npos);
  // After the mismatch at offset 0 the search retries at offset 1, so the overlapping match is
  // found.
  EXPECT_EQ(lstr_t("aab").find_word("ab"), 1u);
}

TEST(LstrTest, DropAndTrimMoveOnlyTheRightEnds) {
  const char* text = "xxabxx";
  lstr_t v(text);
  // drop advances the data pointer past the leading run, and r_drop only shortens the length, so
  // the pointer stays at text + 2.
  lstr_t::drop(v, 'x');
  EXPECT_EQ(v.data, text + 2);
  EXPECT_EQ(v.to_string(), "abxx");
  lstr_t::r_drop(v, 'x');
  EXPECT_EQ(v.data, text + 2);
  EXPECT_EQ(v.to_string(), "ab");

  lstr_t w(" ,a, ,");
  // With a set, every leading byte that is in the set is dropped; ", " removes both the space and
  // the commas.
  lstr_t::drop(w, lstr_t(""));  // an empty set drops nothing
  EXPECT_EQ(w.to_string(), " ,a, ,");
  lstr_t::drop(w, lstr_t(", "));
  EXPECT_EQ(w.to_string(), "a, ,");
  lstr_t::r_drop(w, lstr_t(", "));
  EXPECT_EQ(w.to_string(), "a");

  lstr_t all("xxx");
  lstr_t::drop(all, 'x');
  EXPECT_EQ(all.length, 0u);

  // trim returns a new view without the white-space bytes space, tab, CR, LF, FF and VT at either
  // end.
  EXPECT_EQ(lstr_t(" \t\r\n\f\v").trim().length, 0u);
  const lstr_t padded(" \t a b \n");
  EXPECT_EQ(padded.trim().to_string(), "a b");
  EXPECT_EQ(padded.length, 8u);  // trim leaves the view itself alone
  EXPECT_EQ(lstr_t().trim().length, 0u);
}

TEST(LstrTest, CaseCopiesAndSingleBytes) {
  EXPECT_EQ(lstr_t("MiXeD 1!").to_lower_string(), "mixed 1!");
  EXPECT_EQ(lstr_t("MiXeD 1!").to_upper_string(), "MIXED 1!");
  EXPECT_EQ(lstr_t().to_upper_string(), "");
  // '[' and '@' sit next to the letters in ASCII and must stay unchanged.
  EXPECT_EQ(lstr_t::lc('Q'), 'q');
  EXPECT_EQ(lstr_t::uc('q'), 'Q');
  EXPECT_EQ(lstr_t::uc('['), '[');
  EXPECT_EQ(lstr_t::lc('@'), '@');
}

// The outputs are pinned. The 0xFF row shows bytes enter unsigned: its 64-bit hash differs from
// that of "a" by exactly 0xFF - 0x61.
TEST(LstrTest, Hashes) {
  const struct {
    lstr_t text;
    uint32_t h32;
    uint64_t h64;
  } cases[] = {
      {"", 0u, 0x0003FFFFFFFFFFE5ULL},
      {"a", 0x61u, 0x007BFFFFFFFFFD1CULL},
      {"abc", 0x17862u, 0xD17BFFFFFFF5325DULL},
      {"\xff", 0xFFu, 0x007BFFFFFFFFFD1CULL - 0x61 + 0xFF},  // bytes are unsigned
      {"hello world, the quick brown fox", 0x89B94C8Bu, 0x1C15722D43F87870ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.to_string());
    EXPECT_EQ(c.text.calc_hash32(), c.h32);
    EXPECT_EQ(c.text.calc_hash64(), c.h64);
  }
}

TEST(LstrTest, ExportedConstants) {
  EXPECT_EQ(runtime::consts::lstr_WS.to_string(), std::string(" \t\r\n\f\v"));
  EXPECT_EQ(runtime::consts::lstr_true.to_string(), "true");
  EXPECT_EQ(runtime::consts::lstr_false.to_string(), "false");
  EXPECT_EQ(runtime::consts::lstr_empty_md5_hash.to_string(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(runtime::path::lstr_onedot.to_string(), ".");
  EXPECT_EQ(runtime::path::lstr_dotdot.to_string(), "..");
}

// Returns the message of the number_format_exception that f throws, or "(no error)".
template <class F>
std::string number_error(F&& f) {
  return error_text<exceptions_namespace::number_format_exception>(f);
}

TEST(LstrTest, NumericMembersKeepTheirWidthAndNameTheirType) {
  // 4294967297 is 2^32 + 1, whose low 32 bits give 1.
  EXPECT_EQ(lstr_t("4294967297").toi(10), 1);  // no range check: the low 32 bits
  EXPECT_EQ(lstr_t("-2147483648").toi(0), -2147483647 - 1);
  EXPECT_EQ(lstr_t("0x7fffffffffffffff").to64(0), 0x7fffffffffffffffLL);
  EXPECT_EQ(lstr_t("-9").to64(10), -9);
  EXPECT_EQ(lstr_t("4294967297").toul(10), 1ul);
  EXPECT_EQ(lstr_t("ffffffff").toul(16), 0xfffffffful);
  EXPECT_EQ(lstr_t("18446744073709551615").tou64(10), 18446744073709551615ULL);
  // tod accepts a comma as the decimal point.
  EXPECT_DOUBLE_EQ(lstr_t("1,5").tod(), 1.5);
  EXPECT_DOUBLE_EQ(lstr_t("-2.5e2").tod(), -250.0);

  // The message names the C type, quotes the text and gives the 1-based position of the bad byte:
  // 'x' in "1x" is at position 2, and its code is printed in lower-case hex.
  EXPECT_EQ(number_error([] { lstr_t("1x").toi(10); }),
            "invalid character 'x' (0x78) in \"int\" number \"1x\" at position 2");
  EXPECT_EQ(number_error([] { lstr_t("1x").to64(10); }),
            "invalid character 'x' (0x78) in \"long long\" number \"1x\" at position 2");
  EXPECT_EQ(number_error([] { lstr_t("-1").toul(10); }),
            "invalid character '-' (0x2d) in \"unsigned long\" number \"-1\" at position 1");
  EXPECT_EQ(number_error([] { lstr_t("1 ").tou64(10); }),
            "invalid character ' ' (0x20) in \"unsigned long long\" number \"1 \" at position 2");
  EXPECT_EQ(number_error([] { lstr_t("1.5x").tod(); }),
            "invalid character 'x' (0x78) in \"double\" number \"1.5x\" at position 4");
  EXPECT_EQ(number_error([] { lstr_t("").toi(10); }), "scanned number empty");
}

TEST(LstrTest, WideCaseInsensitiveComparison) {
  // The comparison folds non-ASCII letters too, not only ASCII ones.
  EXPECT_EQ(nonunicode::str_cmp_ic(L"Hello", L"hELLO"), 0);
  EXPECT_EQ(nonunicode::str_cmp_ic(L"\u041f\u0440\u0438\u0432\u0435\u0442", L"\u043f\u0420\u0418\u0412\u0415\u0422"), 0);
  EXPECT_LT(nonunicode::str_cmp_ic(L"abc", L"ABD"), 0);
  EXPECT_GT(nonunicode::str_cmp_ic(L"abc", L"AB"), 0);
}

// Runs a program with an argument vector; true when it ran and exited 0.
bool run(const std::vector<std::string>& args) {
  // posix_spawnp takes char* arguments, hence the const_cast over the strings' buffers; the list
  // must end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is looked up on PATH, and the child gets the current environment through environ.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // True only if waitpid reaped this child and it exited normally with status 0.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The case tables follow the locale; the ASCII half never changes.
class CaseTablesTest : public ::testing::Test {
 protected:
  // Restores the C locale and rebuilds the tables so tests that run later see ASCII-only folding.
  void TearDown() override {
    unicode::locale::set("C");
    lstr_t::build_case_tables();
  }
};

TEST_F(CaseTablesTest, Utf8LocaleLeavesSingleHighBytesAlone) {
  // In a UTF-8 locale a single byte of 0x80 or above is not a character on its own, so both tables
  // map each such byte to itself.
  ASSERT_TRUE(unicode::locale::set("C.UTF-8"));
  lstr_t::build_case_tables();
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    EXPECT_EQ(static_cast<unsigned char>(lstr_t::uc(static_cast<char>(b))), b);
    EXPECT_EQ(static_cast<unsigned char>(lstr_t::lc(static_cast<char>(b))), b);
  }
  EXPECT_EQ(lstr_t::uc('a'), 'A');
  EXPECT_EQ(lstr_t::lc('Z'), 'z');
}

TEST_F(CaseTablesTest, EightBitLocaleMapsItsLetters) {
  // A Latin-1 locale made for the test, so that the machine needs none installed.
  const std::filesystem::path dir = std::filesystem::path(KST_TEST_BINARY_DIR) / "locales";
  std::filesystem::create_directories(dir);
  const std::string locale_dir = (dir / "en_US.ISO-8859-1").string();
  // localedef is run only when no LC_CTYPE exists yet; its result is ignored because the second
  // existence check decides whether the test can go on.
  if (!std::filesystem::exists(locale_dir + "/LC_CTYPE"))
    run({"localedef", "-i", "en_US", "-f", "ISO-8859-1", locale_dir});
  if (!std::filesystem::exists(locale_dir + "/LC_CTYPE")) GTEST_SKIP() << "localedef cannot make a Latin-1 locale";
  // LOCPATH points the locale lookup at the generated locale only while it is being set, then is
  // removed so nothing else sees it.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool set = unicode::locale::set("en_US.ISO-8859-1");
  unsetenv("LOCPATH");
  ASSERT_TRUE(set);
  // Checking the charset confirms that the Latin-1 locale, not some fallback, was loaded.
  ASSERT_EQ(unicode::locale::charset(), "ISO-8859-1");
  lstr_t::build_case_tables();

  EXPECT_EQ(lstr_t::uc('\xe9'), '\xc9');  // e acute
  EXPECT_EQ(lstr_t::lc('\xc9'), '\xe9');
  EXPECT_EQ(lstr_t::uc('\xc9'), '\xc9');
  EXPECT_EQ(lstr_t::uc('\xd7'), '\xd7');  // the multiplication sign has no case
  // Upper-case forms that Latin-1 lacks (Y diaeresis, Greek capital mu) leave the byte alone
  // rather than folding it onto the code page's '?'.
  EXPECT_EQ(lstr_t::uc('\xff'), '\xff');
  EXPECT_EQ(lstr_t::uc('\xb5'), '\xb5');
  // Because 0xFF keeps its own value under uc, it does not compare equal to '?' ignoring case.
  EXPECT_FALSE(lstr_t("\xff").ic_eq("?"));
  EXPECT_TRUE(lstr_t("caf\xe9").ic_eq("CAF\xc9"));
  // Every lower-case byte from 0xE0 to 0xFE maps down by 0x20, while the '-' between them stays
  // unchanged.
  EXPECT_EQ(lstr_t("\xe0-\xfe").to_upper_string(), "\xc0-\xde");
  EXPECT_EQ(lstr_t::uc('a'), 'A');
  EXPECT_EQ(lstr_t::lc('A'), 'a');
  EXPECT_EQ(lstr_t::uc('['), '[');
}

}  // namespace
