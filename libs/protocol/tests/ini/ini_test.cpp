/*
 * Exercises the INI reader. It covers parsing text into sections found by numeric component id,
 * each key holding a list of values, and splitting a value text. It also covers the whole and
 * multi-line values of Unix service sections, the exact error messages, and what a document keeps
 * after a failed parse or add. Sorting and the tables between component ids and section names are
 * checked too. Tests name sections in the text and query them by number.
 */
#include "protocol/ini/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/error_text.h"

namespace {

using strings = std::vector<std::string>;

// Returns a sentinel instead of failing, so an absent section or key shows in the assertion's diff
// as "(no section)" or "(no key)".
strings values_of(ini::ini_t& doc, unsigned id, const char* key) {
  ini::section_t* s = doc.section(id);
  if (s == nullptr) return {"(no section)"};
  for (const auto& p : s->params)
    if (p->name == key) return strings(p->values.begin(), p->values.end());
  return {"(no key)"};
}

// Yields the message of the ini_exception that init throws, parsing each case into a fresh
// document.
std::string init_error(const std::string& text) {
  ini::ini_t doc;
  return error_text<exceptions_namespace::ini_exception>([&] { doc.init(text); });
}

TEST(Ini, SplitsValuesAndMergesKeys) {
  ini::ini_t doc;
  doc.init(
      "; a comment\n"
      "\n"
      "  [Windows]  \r\n"
      "a = 1, 2 \"x y\",2\n"
      "empty =\n"
      "quotes = \"\"\n"
      "triple = \"\"\"\n"
      "A=3\n"
      "a=1\n"
      "semi = x ;y\n"
      "[LinuxScanner]\n"
      "k=v\n");
  // The comment and the blank line add nothing, and the padded header with its \r still names
  // "Windows".
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections.front()->name, "Windows");
  // Keys merge without regard to case and keep each value once, in first-seen order. The first
  // line gives 1, 2 and "x y", dropping the second 2; "A=3" adds 3 and "a=1" adds nothing.
  EXPECT_EQ(values_of(doc, 4, "a"), (strings{"1", "2", "x y", "3"}));
  EXPECT_EQ(values_of(doc, 4, "empty"), strings{""});
  EXPECT_EQ(values_of(doc, 4, "quotes"), strings{""});
  EXPECT_EQ(values_of(doc, 4, "triple"), strings{""});
  // A ';' after the '=' starts no comment; it stays at the front of a value.
  EXPECT_EQ(values_of(doc, 4, "semi"), (strings{"x", ";y"}));
  EXPECT_EQ(values_of(doc, 7, "k"), strings{"v"});
  // Only declared sections exist: id 2 is a known component (Netware, sorted below) but was never
  // in this text.
  EXPECT_EQ(doc.section(2), nullptr);
}

TEST(Ini, SplitVals) {
  // Empty pieces are dropped, yet a text with no piece gives one empty value. Quotes group text
  // with commas, an unclosed quote runs to the end, and a quote inside a word stays literal.
  const std::vector<std::pair<const char*, strings>> rows = {
      {"", {""}},
      {" , ,", {""}},
      {"a,b a", {"a", "b"}},
      {"\"a,b\" c\"d", {"a,b", "c\"d"}},
      {"\"open, quote", {"open, quote"}},
      {"x\t\vy\fz\r", {"x", "y", "z"}},
  };
  for (const auto& [text, expected] : rows) {
    // The list starts non-empty to show that split_vals replaces its contents rather than
    // appending.
    std::list<std::string> out = {"old"};
    ini::split_vals(text, out);
    EXPECT_EQ(strings(out.begin(), out.end()), expected) << text;
  }
}

TEST(Ini, UnixServiceValuesAreWholeAndMaySpanLines) {
  ini::ini_t doc;
  doc.init(
      "[daemon_linux]\n"
      "list = a, b\n"
      "text = \"\"\"\n"
      "one\r\n"
      "\n"
      "  two\n"
      "\"\"\"\n"
      "odd = \"\"\"\n"
      "\"\"\"\n"
      "middle\n"
      "\"\"\"\n"
      "[WardenGuardNT]\n"
      "x=1\n");
  // In a Unix service section a value is kept whole, not split at commas or blanks.
  EXPECT_EQ(values_of(doc, 9, "list"), strings{"a, b"});
  // The lines between the opener and the closing """ keep their own line ends and leading blanks;
  // only the line end before the closer is dropped.
  EXPECT_EQ(values_of(doc, 9, "text"), strings{"one\r\n\n  two"});
  // A """ line right after the opener is taken as content, so the value runs on to the next """.
  EXPECT_EQ(values_of(doc, 9, "odd"), strings{"\"\"\"\nmiddle"});
  EXPECT_EQ(values_of(doc, 6, "x"), strings{"1"});
}

TEST(Ini, Errors) {
  const std::string available =
      "Netware, Windows, WardenGuard98, WardenGuardNT, LinuxScanner, daemon_linux, daemon_freebsd, daemon_solaris, "
      "WardenMailHome, LotusPlugin, FleetwatchAgent, WardenGuardServer, WardenGate, maild_linux, maild_solaris, "
      "maild_freebsd, MSExchangeServer, unix_monitor, icapd_linux, icapd_solaris, icapd_freebsd, QvProt, "
      "WardenGuardG3Wks, WardenGuardG3Srv, Netware:OnAccess, LinuxWarden, MacOSScanner, MSOutlookPlugin, "
      "MacOSWarden, nss_linux, samba_linux, samba_freebsd, samba_solaris, Android, AndroidWarden, AndroidAntiSpam, "
      "AndroidAntiTheft, AndroidAppFilter, AndroidScanner, MSISAServer, QFNetworkSet";
  // Errors raised before any section has been read name the section "NONE".
  const std::string none = "error processing section \"NONE\" because of ";
  // Section names match exactly, with no case folding or trimming inside the brackets. A section
  // with no keys fails whether another header or the end of text follows it. An opened multi-line
  // value fails whenever the text ends before its closer.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[ Windows]\na=1", none + "invalid section name \" Windows\", available: " + available},
      {"[windows]\na=1", none + "invalid section name \"windows\", available: " + available},
      {"[Windows]\n[LinuxScanner]\na=1", none + "empty section \"Windows\""},
      {"[Windows]\na=1\n[Windows]\nb=1", none + "duplicate section \"Windows\""},
      {"; only\n\n;comments\n", none + "empty INI"},
      {"", none + "empty INI"},
      {"a=1\n[Windows]", none + "INI file must be started by section, not by \"a=1\""},
      {"[]\n", none + "no section name inside []"},
      {"[Windows]\n", none + "empty section \"Windows\""},
      {"[Windows]\njunk\n",
       "error processing section \"Windows\" because of invalid line \"junk\" because of no `=' "
       "character found"},
      {"[Windows]\n = 1\n", "error processing section \"Windows\" because of empty key name"},
      {"[daemon_linux]\nk = \"\"\"\nnever closed\n",
       "error processing section \"daemon_linux\" because of invalid multiline parameter \"k\""},
      {"[daemon_linux]\nk = \"\"\"",
       "error processing section \"daemon_linux\" because of invalid multiline parameter \"k\""},
  };
  for (const auto& [text, message] : rows) EXPECT_EQ(init_error(text), message) << text;
}

TEST(Ini, SectionsBeforeAnErrorStay) {
  ini::ini_t doc;
  // The section that failed (Netware) is not kept, but the Windows section parsed before it is.
  EXPECT_THROW(doc.init("[Windows]\na=1\n[Netware]\nbad\n"), exceptions_namespace::ini_exception::shell);
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(doc.sections.front()->id, 4u);
  // A later text adds to the document; a duplicate is refused and the caller keeps it.
  auto duplicate = std::make_unique<ini::section_t>("Windows");
  duplicate->add("k", "v");
  // add throws on a name already present and leaves the section with its caller, so the unique_ptr
  // still owns and frees it.
  EXPECT_EQ(error_text<exceptions_namespace::ini_exception>([&] { doc.add(duplicate.get()); }),
            "duplicate section \"Windows\"");
  // A null section adds nothing.
  doc.add(nullptr);
  EXPECT_EQ(doc.sections.size(), 1u);
}

TEST(Ini, SortsSectionsThenKeysBytewise) {
  ini::ini_t doc;
  // "B=2" merges into the earlier "b", so four keys remain in Windows.
  doc.init("[LinuxScanner]\nb=1\n[Windows]\nb=1\nB=2\nab=1\na=1\nZ=1\n[Netware]\nx=1\n");
  doc.sort();
  std::vector<unsigned> ids;
  for (const auto& s : doc.sections) ids.push_back(s->id);
  // Sections sort by id (Netware 2, Windows 4, LinuxScanner 7), not by name.
  EXPECT_EQ(ids, (std::vector<unsigned>{2, 4, 7}));
  strings keys;
  for (const auto& p : doc.section(4)->params) keys.push_back(p->name);
  // Keys sort by byte value, so upper-case "Z" comes before lower-case letters and "a" before
  // "ab".
  EXPECT_EQ(keys, (strings{"Z", "a", "ab", "b"}));
}

TEST(Ini, ComponentTables) {
  EXPECT_STREQ(ini::section_t::section(145), "QFNetworkSet");
  EXPECT_EQ(error_text<exceptions_namespace::ini_exception>([] { ini::section_t::section(999); }),
            "invalid component [999]");
  // Ids 9, 39, 105 and 146 are Unix service components, while 4, 7 and 147 are not.
  for (unsigned id : {9u, 39u, 105u, 146u}) EXPECT_TRUE(ini::is_unix_serv_comp(id)) << id;
  for (unsigned id : {4u, 7u, 147u}) EXPECT_FALSE(ini::is_unix_serv_comp(id)) << id;
  EXPECT_STREQ(ini::section_name(true), "LinuxScanner");
  EXPECT_STREQ(ini::section_name(false), "Windows");
}

}  // namespace
