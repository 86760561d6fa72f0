/*
 * Tests runtime::cmdline::parser. Switches are found by exact name or unique prefix, and values
 * come after = or as the next argument. The suite also covers positional items, the -- terminator,
 * no- negation of booleans, help text, rebuilding the command line, and @file includes with their
 * limits on depth, file count and line count. Switches are bound to fixture members that the tests
 * read after parsing. Include tests run in a fresh temporary directory that is made current, so
 * include names resolve inside it.
 */
#include "runtime/cmdline/parser.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/cmdline_fixture.h"

namespace {

namespace cl = runtime::cmdline;
using cmdline_test::error_of;
using cmdline_test::names;
using cmdline_test::parse;
using cmdline_test::parsed_texts;
using strings = std::vector<std::string>;

// Shape of every cmdline::error text: the message, and the argument being parsed when the error
// arose.
std::string err(const std::string& message, const std::string& argument) {
  return "error \"" + message + "\" detected while parsing string \"" + argument + "\"";
}

// Which of the switches a text selects: its name, or the error text.
std::string selected(const strings& switch_names, const std::string& item) {
  // Each switch's callback records the name it receives, so after a parse, chosen shows which
  // switch the text selected.
  std::string chosen;
  std::vector<cl::impl::rswitch> list;
  for (const auto& n : switch_names)
    list.push_back(cl::create(n, [&chosen](const runtime::lstr_t& name) { chosen = name.to_string(); }, ""));
  // The parser takes an initializer list; three switches cover every table here.
  list.resize(3);
  // Entries added by resize are empty, so the parser receives only the named switches.
  const auto make = [&]() -> cl::parser {
    if (!list[2]) {
      if (!list[1]) return cl::parser({list[0]});
      return cl::parser({list[0], list[1]});
    }
    return cl::parser({list[0], list[1], list[2]});
  };
  const cl::parser p = make();
  // An error takes precedence over any recorded name.
  const std::string error = error_of([&] { parse(p, {item}); });
  return error == "no error" ? chosen : error;
}

TEST(CmdlineParser, LookupByExactNameOrUniquePrefix) {
  // An exact name wins even when it is a prefix of another name, in either order. A prefix shared
  // by several names with no exact match is ambiguous.
  EXPECT_EQ(selected({"log", "logfile"}, "--log"), "log");
  EXPECT_EQ(selected({"logfile", "log"}, "--log"), "log");
  EXPECT_EQ(selected({"log", "logfile"}, "--logf"), "logfile");
  EXPECT_EQ(selected({"logfile", "log"}, "--logf"), "logfile");
  EXPECT_EQ(selected({"logfile", "logdir"}, "--log"), err("ambiguous switch", "--log"));
  EXPECT_EQ(selected({"logfile", "log", "logdir"}, "--log"), "log");
  EXPECT_EQ(selected({"logdir", "logfile", "log"}, "-log"), "log");
  EXPECT_EQ(selected({"logfile", "logdir"}, "--x"), err("unknown switch", "--x"));
  EXPECT_EQ(selected({"Log", "other"}, "--log"), err("unknown switch", "--log")) << "names compare with case";
  // Any number of dashes; an empty switch text begins every name.
  EXPECT_EQ(selected({"x", "y"}, "-x"), "x");
  EXPECT_EQ(selected({"x", "y"}, "---x"), "x");
  EXPECT_EQ(selected({"x", "y"}, "-"), err("ambiguous switch", "-"));
  EXPECT_EQ(selected({"only"}, "---"), "only");
  // -= is the empty name with an empty inline value, and it still resolves to the only switch.
  EXPECT_EQ(selected({"only"}, "-="), "only");
}

TEST(CmdlineParser, DuplicateNamesAreRejected) {
  int a = 0;
  int b = 0;
  // Only identical names clash. A name that is a prefix of another name is accepted.
  EXPECT_EQ(error_of([&] { cl::parser p({cl::create("ab", a, {}, ""), cl::create("ab", b, {}, "")}); }),
            err("duplicate switch definition", "ab"));
  EXPECT_EQ(error_of([&] { cl::parser p({cl::create("ab", a, {}, ""), cl::create("abc", b, {}, "")}); }), "no error");
}

class CmdlineParse : public ::testing::Test {
 protected:
  std::string path;
  std::string mode;
  std::vector<std::string> list;
  bool strict = true;
  int count = 0;
  // The bound members are declared above p, so they are constructed before the parser refers to
  // them.
  cl::parser p{"Switches:",
               {cl::create("path", path, {}, "download path"), cl::create("mode", mode, {}, "mode"),
                cl::create("list", list, {}, "servers"), cl::create("strict", strict, {}, "strict checks"),
                cl::create("count", count, {}, "")}};
};

TEST_F(CmdlineParse, ValuesAndPositionalArguments) {
  const auto rest = parse(p, {"a", "--path", "/tmp/x", "b", "--mode=x=y", "--count", "-3", "c", "--strict"});
  EXPECT_EQ(names(rest), (strings{"a", "b", "c"}));
  EXPECT_EQ(path, "/tmp/x");
  EXPECT_EQ(mode, "x=y");
  EXPECT_EQ(count, -3) << "the next item is the value whatever it looks like";
  EXPECT_TRUE(strict);
  // Applied switches are listed in parse order in --name=value form, with booleans shown as on or
  // off.
  EXPECT_EQ(parsed_texts(p), (strings{"--path=/tmp/x", "--mode=x=y", "--count=-3", "--strict=on"}));
}

TEST_F(CmdlineParse, DoubleDash) {
  // As the value of --path, -- is consumed and does not end switch parsing. After a real --, every
  // item is positional, including another --.
  EXPECT_EQ(names(parse(p, {"--path", "--", "x"})), (strings{"x"}));
  EXPECT_EQ(path, "--");
  EXPECT_EQ(names(parse(p, {"--mode=m", "--", "--path=y", "-", "@", "--"})), (strings{"--path=y", "-", "@", "--"}));
  EXPECT_EQ(path, "--") << "items after -- are never switches";
}

TEST_F(CmdlineParse, EmptyArgumentsAreDropped) {
  // Empty items never become positional, and the search for a value skips them, so v becomes the
  // path.
  EXPECT_EQ(names(parse(p, {"", "--path", "", "v", ""})), strings{});
  EXPECT_EQ(path, "v");
}

TEST_F(CmdlineParse, MissingValue) {
  // A value switch at the end, or followed only by empty items, reports no value along with the
  // switch text.
  EXPECT_EQ(error_of([&] { parse(p, {"x", "--path"}); }), err("no value", "--path"));
  EXPECT_EQ(error_of([&] { parse(p, {"--pa", ""}); }), err("no value", "--pa"));
}

TEST_F(CmdlineParse, NoPrefixNegatesBooleansOnly) {
  // no- followed by a boolean's name, or a unique prefix of it, sets the boolean false, and a
  // trailing = with nothing after it is accepted. A value after no-, or no- before a non-boolean,
  // is an unknown switch.
  parse(p, {"--no-strict"});
  EXPECT_FALSE(strict);
  EXPECT_EQ(parsed_texts(p), (strings{"--strict=off"}));
  strict = true;
  parse(p, {"--no-str="});
  EXPECT_FALSE(strict);
  EXPECT_EQ(error_of([&] { parse(p, {"--no-strict=yes"}); }), err("unknown switch", "--no-strict=yes"));
  EXPECT_EQ(error_of([&] { parse(p, {"--no-path"}); }), err("unknown switch", "--no-path"));

  // A real switch whose name begins with "no-" wins.
  bool negated = false;
  bool plain = true;
  cl::parser q({cl::create("no-cache", negated, {}, ""), cl::create("cache", plain, {}, "")});
  // The literal switch no-cache is chosen instead of negating cache, so plain keeps its value.
  parse(q, {"--no-cache"});
  EXPECT_TRUE(negated);
  EXPECT_TRUE(plain);
}

TEST_F(CmdlineParse, FailedParseKeepsWhatWasApplied) {
  // The bad count stops the parse. path, set before it, keeps its value; mode, after it, is never
  // applied; and the error names the value text rather than the switch.
  EXPECT_EQ(error_of([&] { parse(p, {"--path=p", "--count=1x", "--mode=m"}); }),
            err("invalid numeric value for switch \"count\"", "1x"));
  EXPECT_EQ(path, "p");
  EXPECT_EQ(mode, "");
  EXPECT_EQ(parsed_texts(p), (strings{"--path=p"}));
}

TEST_F(CmdlineParse, HelpLayout) {
  // Hidden switches (empty help) do not count for the column.
  int a = 1;
  std::string ccc;
  int hidden_with_long_name = 0;
  cl::parser q("Switches:", {cl::create("ccc", ccc, {}, "Cherry"), cl::create("a", a, {}, "Apple"),
                             cl::create("a-very-long-hidden-name", hidden_with_long_name, {}, "")});
  // help(true) sorts by name, while help(false) keeps definition order. The parentheses show the
  // current value, or no value for an empty string.
  EXPECT_EQ(q.help(true), "Switches:\n--a   Apple (value: 1)\n--ccc Cherry (no value)\n");
  EXPECT_EQ(q.help(false), "Switches:\n--ccc Cherry (no value)\n--a   Apple (value: 1)\n");

  // count has no help text, so it does not appear.
  EXPECT_EQ(p.help(true),
            "Switches:\n"
            "--list   servers (no values)\n"
            "--mode   mode (no value)\n"
            "--path   download path (no value)\n"
            "--strict strict checks (value: yes)\n");
  // After parsing, help shows the new values: the list splits on commas and prints b c quoted, and
  // the negated boolean prints as no.
  parse(p, {"--list=a,b c", "--path=/x", "--no-strict"});
  EXPECT_EQ(p.help(false),
            "Switches:\n"
            "--path   download path (value: /x)\n"
            "--mode   mode (no value)\n"
            "--list   servers (values: a, \"b c\")\n"
            "--strict strict checks (value: no)\n");

  // Sorting compares bytes as unsigned values; a name sorts before longer names it begins.
  int x = 0;
  cl::parser r({cl::create("b", x, {}, "1"), cl::create("\xC3\xA9", x, {}, "2"), cl::create("ab", x, {}, "3"),
                cl::create("a", x, {}, "4")});
  // The two-byte name sorts last, and its width of two bytes sets the column, so a pads to two.
  EXPECT_EQ(r.help(true), "--a  4 (value: 0)\n--ab 3 (value: 0)\n--b  1 (value: 0)\n--\xC3\xA9 2 (value: 0)\n");
  cl::parser empty({cl::create("quiet", x, {}, "")});
  // A parser whose only switch is hidden produces empty help.
  EXPECT_EQ(empty.help(true), "");
}

TEST_F(CmdlineParse, ReconstructedCommandLine) {
  const auto rest = parse(p, {"--path", "a b", "x", "--mode=m", "y \"z\""});
  // Switches come first in --name=value form, followed by the positional items. Items containing
  // spaces are quoted, and inner quotes are escaped with backslashes.
  EXPECT_EQ(p.reconstruct_command_line(rest), "\"--path=a b\" --mode=m x \"y \\\"z\\\"\"");
  std::string line = "old";
  // The string form replaces the old text, while the vector form appends after the items already
  // present.
  p.store_parsed_switches(line);
  EXPECT_EQ(line, "\"--path=a b\" --mode=m");
  strings appended{"first"};
  p.store_parsed_switches(appended);
  EXPECT_EQ(appended, (strings{"first", "--path=a b", "--mode=m"}));
  // A parse with no arguments leaves nothing for store_parsed_switches to report.
  parse(p, {});
  p.store_parsed_switches(line);
  EXPECT_EQ(line, "");
  EXPECT_EQ(p.reconstruct_command_line(cl::file_names()), "");
}

// Each argument as the parse took it, with the part of it that was a switch's value.
strings taken(const cl::parser& p) {
  strings out;
  for (const cl::argument_t& a : p.taken_arguments()) {
    out.push_back(a.text);
    // value_of names the switch that took a value, and value_at is that value's offset within the
    // text. For example, -mode=m=n gives mode and m=n.
    if (a.value_of.length != 0) out.back() += " [" + a.value_of.to_string() + ": " + a.text.substr(a.value_at) + "]";
  }
  return out;
}

// Include files are written into a fresh directory that is the current directory of the test.
class CmdlineInclude : public CmdlineParse {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so templ then holds the name of the created directory.
    char templ[] = "/tmp/kst-cmdline-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    saved_cwd_ = std::filesystem::current_path();
    // Includes are opened by relative name, so the test changes into the directory. TearDown
    // restores the old directory before removing this one.
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(dir_);
  }
  static void write(const std::string& name, const std::string& content) { std::ofstream(name, std::ios::binary) << content; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path saved_cwd_;
};

TEST_F(CmdlineInclude, LinesAreArguments) {
  // Each line is one argument: a trailing CR and surrounding blanks are trimmed, blank lines are
  // skipped, and inner spaces are kept, so /tmp/x y is one value.
  write("args", "--path\r\n  /tmp/x y \r\n\r\n\t\n@sub\npositional\n--strict=no");
  write("sub", "--mode=from sub\n");
  const auto rest = parse(p, {"first", "@args", "last"});
  EXPECT_EQ(path, "/tmp/x y");
  EXPECT_EQ(mode, "from sub");
  EXPECT_FALSE(strict);
  EXPECT_EQ(names(rest), (strings{"first", "positional", "last"}));

  write("one-line", "--path /tmp/x\n");
  // A line is never split at spaces, so --path /tmp/x is looked up as a single switch text and is
  // unknown.
  EXPECT_EQ(error_of([&] { parse(p, {"@one-line"}); }), err("unknown switch", "--path /tmp/x"));
}

TEST_F(CmdlineInclude, TakenArgumentsShowWhichTextsWereValues) {
  write("tail", "--mo\n");
  parse(p, {"x", "--pa", "", "a:b", "-mode=m=n", "--no-strict", "--str=no", "@tail", "v", "--path=", "--", "--list=l"});
  // The include is replaced by its lines, so --mo from tail takes v, the next command line item,
  // as its value. Empty items are left out, and items after -- show no value.
  EXPECT_EQ(taken(p), (strings{"x", "--pa", "a:b [path: a:b]", "-mode=m=n [mode: m=n]", "--no-strict",
                               "--str=no [strict: no]", "--mo", "v [mode: v]", "--path= [path: ]", "--", "--list=l"}));
  EXPECT_EQ(path, "");
  EXPECT_EQ(mode, "v");
}

TEST_F(CmdlineInclude, AtSignsThatAreNotIncludes) {
  write("file", "--mode=included\n");
  // A lone @ is positional, and an @ inside an inline value is kept as text.
  EXPECT_EQ(names(parse(p, {"@", "--path=@file"})), (strings{"@"}));
  EXPECT_EQ(path, "@file");
  EXPECT_EQ(mode, "");
  // As the next argument the include is expanded first: its first line is the value.
  parse(p, {"--path", "@file"});
  EXPECT_EQ(path, "--mode=included");
  EXPECT_EQ(mode, "");
}

TEST_F(CmdlineInclude, DepthIsLimitedToEightLevels) {
  // f1 is named on the command line; the lines of f8 would be at depth 9.
  for (int i = 1; i < 8; ++i) write("f" + std::to_string(i), "@f" + std::to_string(i + 1) + "\n");
  write("f8", "--mode=deep\n");
  // Starting from @f2, f8's line stays within the limit and is applied. Starting from @f1, that
  // same line is one level too deep and is named in the error.
  EXPECT_EQ(error_of([&] { parse(p, {"@f2"}); }), "no error");
  EXPECT_EQ(mode, "deep");
  EXPECT_EQ(error_of([&] { parse(p, {"@f1"}); }), err("too deep command line include level", "--mode=deep"));

  write("self", "\n@self\n");
  // A file that includes itself stops at the same depth limit rather than looping.
  EXPECT_EQ(error_of([&] { parse(p, {"@self"}); }), err("too deep command line include level", "@self"));
}

TEST_F(CmdlineInclude, FilesAndLinesReadFromIncludesAreBoundedInAll) {
  // Seven files of twelve lines, each line naming the next file: 12^6 opens unbounded.
  for (int i = 1; i < 7; ++i) {
    std::string lines;
    for (int j = 0; j < 12; ++j) lines += "@g" + std::to_string(i + 1) + "\n";
    write("g" + std::to_string(i), lines);
  }
  write("g7", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\n");
  // The error names the include whose open goes past the file limit, which here is one of the @g7
  // lines.
  EXPECT_EQ(error_of([&] { parse(p, {"@g1"}); }), err("too many command line include files", "@g7"));

  // 256 files are opened (the hub and 255 leaves); one more is refused.
  write("leaf", "n\n");
  const auto hub = [](int leaves) {
    std::string lines;
    for (int i = 0; i < leaves; ++i) lines += "@leaf\n";
    return lines;
  };
  write("hub", hub(255));
  // Each of the 255 leaves adds one positional n.
  EXPECT_EQ(names(parse(p, {"@hub"})).size(), 255u);
  write("hub", hub(256));
  EXPECT_EQ(error_of([&] { parse(p, {"@hub"}); }), err("too many command line include files", "@leaf"));

  // Lines are read up to their bound.
  const auto lines = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "n\n";
    return text;
  };
  write("many", lines(65536));
  // One include may hold 65536 lines. One more line is rejected, and the error names the include
  // that holds it.
  EXPECT_EQ(names(parse(p, {"@many"})).size(), 65536u);
  write("many", lines(65537));
  EXPECT_EQ(error_of([&] { parse(p, {"@many"}); }), err("too many arguments in command line includes", "@many"));
}

TEST_F(CmdlineInclude, UnreadableFile) {
  // The message carries the name as given and the system's reason. A directory also fails when
  // read as an include.
  const std::string text = error_of([&] { parse(p, {"@missing"}); });
  EXPECT_EQ(text.rfind("error \"unable to open file \"missing\" because of ", 0), 0u) << text;
  EXPECT_NE(text.find("\" detected while parsing string \"missing\""), std::string::npos) << text;
  std::filesystem::create_directory("dir");
  EXPECT_NE(error_of([&] { parse(p, {"@dir"}); }).find("while parsing string \"dir\""), std::string::npos);
}

}  // namespace
