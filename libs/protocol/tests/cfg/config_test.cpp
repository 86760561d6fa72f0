/*
 * Tests config_t, a tree of nodes looked up by id in any letter case. Each node holds attributes
 * with lists of values and links to child nodes, and the tree keeps a list of master nodes. The
 * tree is read and written in three formats: kv pairs, kv_list with comma-separated values, and
 * json with master, slave, attribute and child sections. The tests cover parsing, escaping, round
 * trips, error messages, and what is dropped or logged when a tree is written in a flat format.
 */
#include "protocol/cfg/config.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser/error.hpp>
#include <string>
#include <vector>

#include "logging/capture.h"
#include "protocol/setup/switches.h"
#include "runtime/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

namespace cfg = network::proto::cfg;
using strings = std::vector<std::string>;

// Returns one attribute's values, or a marker string when the node or the attribute is missing, so
// a failed check shows which part was absent.
strings values(const cfg::config_t& tree, const std::string& node, const std::string& attribute) {
  const auto n = tree.nodes.find(node);
  if (n == tree.nodes.end()) return {"(no node)"};
  const auto a = n->second.attributes.find(attribute);
  if (a == n->second.attributes.end()) return {"(no attribute)"};
  return a->second;
}

TEST(ConfigTree, KeyValuePairs) {
  cfg::config_t tree;
  // Tabs, spaces and CR LF all separate tokens; a%Sx is the name "a x", and a repeated name, here
  // also spelled A, adds its value to the values of a.
  tree.read(" a 1\tb 2\r\n a%Sx 3 A 4 \n", cfg::kv);
  ASSERT_EQ(tree.master.size(), 1u);
  EXPECT_EQ(tree.master.front()->id, "");
  EXPECT_EQ(values(tree, "", "a"), (strings{"1", "4"}));
  EXPECT_EQ(values(tree, "", "a x"), strings{"3"});
  std::string out = "> ";
  tree.write(out, cfg::kv);
  // Attributes come out in the order a, a x, b, and the values of each attribute keep the order in
  // which they were read.
  EXPECT_EQ(out, "> a 1 a 4 a%Sx 3 b 2");

  // An odd number of tokens leaves a key without a value, which raises a parse error.
  EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { tree.read("a 1 b", cfg::kv); }),
            "no value in key-value config");
}

TEST(ConfigTree, KeyValueLists) {
  cfg::config_t tree;
  // Quoted empty items are kept, an unquoted empty item between commas is dropped, %Z is an empty
  // list so b gets no attribute, and an unclosed quote reads to the end.
  tree.read("a x,\"y%Sz\",,w b %Z c \"\",\"\" d \"open", cfg::kv_list);
  EXPECT_EQ(values(tree, "", "a"), (strings{"x", "y z", "w"}));
  EXPECT_EQ(values(tree, "", "b"), strings{"(no attribute)"});
  EXPECT_EQ(values(tree, "", "c"), (strings{"", ""}));
  EXPECT_EQ(values(tree, "", "d"), strings{"open"});

  cfg::config_t other;
  other.read("e %Z", cfg::kv);
  // Values holding commas, equals signs, spaces or asterisks, or holding nothing, are written in
  // quotes, with spaces as %S.
  other.nodes.at("").attributes["f"] = {"p,q", "x=1", "\"plain\"", "s t", "\"\"", "*"};
  other.nodes.at("").attributes["g"] = {"1", "2"};
  std::string out;
  other.write(out, cfg::kv_list);
  EXPECT_EQ(out, "e %Z f \"p,q\",\"x=1\",\"plain\",\"s%St\",\"\"\"\",\"*\" g 1,2");
  out.clear();
  tree.write(out, cfg::kv_list);
  // The empty list b is not written, and open, read from an unclosed quote, comes back without
  // quotes.
  EXPECT_EQ(out, "a x,\"y%Sz\",w c \"\",\"\" d open");

  // What the list form writes reads back the same.
  cfg::config_t back;
  back.read(out, cfg::kv_list);
  EXPECT_EQ(back.nodes.at("").attributes, tree.nodes.at("").attributes);
}

// Ids in mstr and chld differ in case from the slav keys, and extra and misc are keys the reader
// skips.
const char* const k_document = R"({
  "mstr": ["Root", "leaf"],
  "extra": "ignored",
  "slav": {
    "root": {"attr": {"name": ["a", "b"], "none": ""}, "chld": ["LEAF"], "misc": "ignored"},
    "Leaf": {"attr": {"x": ["1"]}},
    "lonely": ""
  }
})";

TEST(ConfigTree, JsonDocument) {
  cfg::config_t tree;
  tree.read("x 1", cfg::kv);
  // Reading replaces the earlier kv content, so only the three json nodes remain.
  tree.read(k_document, cfg::json);
  ASSERT_EQ(tree.nodes.size(), 3u);
  ASSERT_EQ(tree.master.size(), 2u);
  EXPECT_EQ(tree.master.front()->id, "root");  // the id as written among the nodes
  EXPECT_EQ(tree.master.back()->id, "Leaf");
  EXPECT_EQ(values(tree, "ROOT", "name"), (strings{"a", "b"}));
  // An attribute given as an empty string has no values.
  EXPECT_EQ(values(tree, "root", "none"), strings{});
  ASSERT_EQ(tree.nodes.at("root").children.size(), 1u);
  EXPECT_EQ(tree.nodes.at("root").children.front(), &tree.nodes.at("leaf"));

  std::string out = "replaced";
  tree.write(out, cfg::json);
  // The writer uses the ids as spelled among the nodes, drops the attribute with no values, keeps
  // the node given as an empty string, and ends with a newline.
  EXPECT_EQ(out,
            "{\"mstr\":[\"root\",\"Leaf\"],\"slav\":{\"Leaf\":{\"attr\":{\"x\":[\"1\"]}},\"lonely\":\"\","
            "\"root\":{\"attr\":{\"name\":[\"a\",\"b\"]},\"chld\":[\"Leaf\"]}}}\n");
  cfg::config_t back;
  back.read(out, cfg::json);
  std::string again;
  back.write(again, cfg::json);
  // A second read and write gives the same text.
  EXPECT_EQ(again, out);

  // The list forms carry the first master node only, and no children.
  kst_test::captured_lines log("CRIT,TextProtocol/Config:WARNING");
  std::string flat;
  tree.write(flat, cfg::kv);
  // Only the first master node's attributes are written, with one warning for each kind of loss.
  EXPECT_EQ(flat, "name a name b");
  EXPECT_EQ(log.lines(), (strings{"TextProtocol/Config wrn Multiple config nodes cannot be used for old formats",
                                  "TextProtocol/Config wrn Configuration tree cannot be used for old formats"}));
}

TEST(ConfigTree, JsonErrors) {
  auto read_error = [](const std::string& text) {
    cfg::config_t tree;
    try {
      tree.read(text, cfg::json);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"mstr":["a"],"slav":{"b":""}})", "unable to found master node \"a\" in slaves"},
      {R"({"mstr":[],"slav":{"a":{"chld":["c"]}}})", "unable to found child node \"c\""},
      {R"({"mstr":[],"mstr":[],"slav":{}})", "duplicate master section"},
      {R"({"mstr":[],"slav":{},"slav":{}})", "duplicate slave section"},
      {R"({"mstr":[]})", "assertion failed: master && slave"},
      {R"({"mstr":[],"slav":{"a":{"attr":{"x":[],"X":[]}}}})", "duplicate attribute \"X\" in node \"a\""},
      {R"({"mstr":[],"slav":{"a":{"chld":["b","B"]},"b":""}})", "duplicate child \"B\" in node \"a\""},
      {R"({"mstr":[],"slav":{"a":{"attr":{"x":[["y"]]}}}})",
       "assertion failed: v.first.empty() && v.second.empty() && \"arrays only expected as attribute list\""},
      {R"({"mstr":[],"slav":{"a":{"chld":[{"b":"c"}]}}})",
       "assertion failed: child.first.empty() && child.second.empty() && \"arrays only expected as children list\""},
      {R"({"mstr":[[]],"slav":{}})", "unable to found master node \"\" in slaves"},  // [] reads as ""
      {R"({"mstr":[["a"]],"slav":{}})",
       "assertion failed: pnode.first.empty() && pnode.second.empty() && \"arrays only expected as master list\""},
  };
  // Each row pairs a document with the message it fails with.
  for (const auto& [text, message] : rows) EXPECT_EQ(read_error(text), message) << text;
  cfg::config_t tree;
  // Broken JSON syntax fails inside the Boost parser, before any config checks run.
  EXPECT_THROW(tree.read("{\"mstr\":", cfg::json), boost::property_tree::json_parser::json_parser_error);
  // A format value outside the enum raises a BUG exception on read.
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([&] { tree.read("", static_cast<cfg::format_t>(3)); }),
            "unexpected config format #3");
}

TEST(ConfigTree, JsonNeedsNodeIds) {
  cfg::config_t tree;
  tree.read("a 1", cfg::kv_list);
  std::string out = "kept";
  // The kv_list reader makes a node with an empty id, and json cannot write such a node.
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([&] { tree.write(out, cfg::json); }),
            "assertion failed: !node.id().empty() && \"node without ID cannot be serialized as JSON\"");
  // An unknown format on write raises nothing and leaves out as it was.
  tree.write(out, static_cast<cfg::format_t>(3));
  EXPECT_EQ(out, "kept");
}

TEST(ConfigTree, DumpWhenDebugIsOn) {
  cfg::config_t tree;
  tree.read(R"({"mstr":["root"],"slav":{"root":{"attr":{"a":["1"],"b":["","2"],"c":"","d":[""]},"chld":["x"]},
                "x":""}})",
            cfg::json);
  kst_test::captured_lines log("CRIT,TextProtocol/Config:DEBUG");
  // dump logs only while the global debug switch is on.
  tree.dump("never");
  EXPECT_TRUE(log.lines().empty());
  network::proto::cfg::consts::debug = true;
  tree.dump("Tree");
  std::string out;
  tree.write(out, cfg::kv);
  // The switch is global, so it is reset before the checks to keep later tests from logging.
  network::proto::cfg::consts::debug = false;
  // The dump tells an attribute with one empty value apart from one with no values, and lists
  // child ids under their parent.
  const strings expected = {
      "TextProtocol/Config db0 Tree",
      "TextProtocol/Config db0 Nodes:",
      "TextProtocol/Config db0   root",
      "TextProtocol/Config db0 Links:",
      "TextProtocol/Config db0   root: 4 attributes, 1 child",
      "TextProtocol/Config db0     'a' -> '1'",
      "TextProtocol/Config db0     'b'.0 -> empty value",
      "TextProtocol/Config db0     'b'.1 -> '2'",
      "TextProtocol/Config db0     'c' -> no values",
      "TextProtocol/Config db0     'd' -> empty value",
      "TextProtocol/Config db0     x",
      "TextProtocol/Config db0   x: 0 attributes, 0 children",
      "TextProtocol/Config db0 Write as plain text key-value",
  };
  const strings lines = log.lines();
  // Only the leading lines are compared, so any further lines logged by the write do not fail the
  // test.
  EXPECT_EQ(strings(lines.begin(), lines.begin() + std::min(lines.size(), expected.size())), expected);
}

}  // namespace
