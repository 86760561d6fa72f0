/*
 * Reads and writes a configuration made of nodes with named attributes (each a list of strings)
 * and child links, in one of three forms: JSON with an "mstr" list of top-level node IDs and a
 * "slav" object of nodes, or one flat node written as blank-separated key-value pairs (kv) or
 * pairs whose values are comma lists (kv_list). Nodes live in `nodes`, keyed by ID without letter
 * case; `master` and each node's children point into that map. Entries of a std::map stay where
 * they are as others are added, which is what lets read link nodes while it is still filling the
 * map. dump logs the result at DEBUG.
 */
#include "protocol/cfg/config.h"

// Boost.PropertyTree's JSON parser pulls in boost/bind.hpp, which otherwise announces its
// deprecated global placeholders while compiling.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS

#include <sstream>
#include <utility>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ini/value_scanner.h"
#include "protocol/ini/ini.h"
#include "protocol/setup/subsystems.h"
#include "protocol/setup/switches.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"

namespace network::proto::cfg {
namespace {

namespace logging = runtime::logging;
using boost::property_tree::ptree;
using ::exceptions_namespace::BUG_exception;
using ::exceptions_namespace::parse_exception;
using runtime::lstr_t;

// Zero, so nothing is logged, unless consts::debug is set and DEBUG lines of SS_P2CFG are logged.
unsigned debug_code() { return consts::debug ? logging::is_logged(logging::SS_P2CFG, logging::msgclass::DEBUG) : 0; }

// Unlike debug_code, this ignores consts::debug: ignored sections and members show at DEBUG even
// when the config traces are off.
void log_ignored(const char* what, const std::string& name) {
  if (const unsigned code = logging::is_logged(logging::SS_P2CFG, logging::msgclass::DEBUG))
    logging::log(code, "Unexpected %s \"%s\" ignored", what, name.c_str());
}

// A JSON string: a member without a name and without members of its own.
bool is_plain(const ptree::value_type& v) { return v.first.empty() && v.second.empty(); }

// The map compares IDs without letter case, so "Node" finds "node".
node_t* find_node(std::map<std::string, node_t, ic_less>& nodes, const std::string& id) {
  const auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

std::string dequoted(const lstr_t& token) {
  std::string out;
  runtime::dequote_string(token, out);
  return out;
}

void append_quoted(std::string& out, const std::string& text) {
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
}

// A value of the comma list: in double quotes when, without the double quotes at its ends,
// it is empty or holds white space or a character of the metacharacters.
void append_list_value(std::string& list, const std::string& value) {
  lstr_t bare(value);
  lstr_t::drop(bare, '"');
  lstr_t::r_drop(bare, '"');
  if (bare.length == 0 || bare.contain_one(ini::ini_t::white_sp) || bare.contain_one(ini::ini_t::metachars)) {
    list += '"';
    list += value;
    list += '"';
  } else {
    list += value;
  }
  list += ',';
}

}  // namespace

// JSON replaces everything held before. The key-value forms add to the node with the empty ID and
// keep the other nodes.
void config_t::read(lstr_t text, format_t format) {
  if (format == json) {
    if (const unsigned code = debug_code()) logging::log(code, "Read as %s", "JSON");
    master.clear();
    nodes.clear();
    ptree document;
    std::istringstream stream(std::string(text.data, text.length));
    // Malformed JSON leaves the Boost parser's exception to the caller, with the old content
    // already cleared.
    boost::property_tree::read_json(stream, document);

    const ptree* masters = nullptr;
    const ptree* slaves = nullptr;
    for (const auto& [name, value] : document) {
      if (name == "mstr") {
        if (masters != nullptr) parse_exception::raise("duplicate master section");
        masters = &value;
      } else if (name == "slav") {
        if (slaves != nullptr) parse_exception::raise("duplicate slave section");
        slaves = &value;
      } else {
        log_ignored("section", name);
      }
    }
    if (masters == nullptr || slaves == nullptr) BUG_exception::raise("assertion failed: %s", "master && slave");

    // Children are resolved only once every node exists, because a node may name a child defined
    // later in "slav".
    std::vector<std::pair<node_t*, std::string>> links;
    for (const auto& [id, members] : *slaves) {
      node_t node{id, {}, {}};
      std::vector<std::string> children;
      for (const auto& [member, value] : members) {
        if (member == "attr") {
          for (const auto& [attribute, list] : value) {
            // A name repeated within one "attr" object is refused rather than merged.
            if (node.attributes.count(attribute) != 0)
              parse_exception::raise("duplicate attribute \"%s\" in node \"%s\"", attribute.c_str(), id.c_str());
            std::vector<std::string>& values = node.attributes[attribute];
            for (const auto& v : list) {
              if (!is_plain(v))
                BUG_exception::raise(
                    "assertion failed: %s",
                    "v.first.empty() && v.second.empty() && \"arrays only expected as attribute list\"");
              values.push_back(v.second.data());
            }
          }
        } else if (member == "chld") {
          for (const auto& child : value) {
            if (!is_plain(child))
              BUG_exception::raise("assertion failed: %s",
                                   "child.first.empty() && child.second.empty() && \"arrays only expected as children "
                                   "list\"");
            const std::string& child_id = child.second.data();
            // Children of one node are compared without letter case, as the map's IDs are.
            for (const std::string& seen : children)
              if (lstr_t(seen).ic_eq(lstr_t(child_id)))
                parse_exception::raise("duplicate child \"%s\" in node \"%s\"", child_id.c_str(), id.c_str());
            children.push_back(child_id);
          }
        } else {
          log_ignored("member", member);
        }
      }
      // A second node of the same id is dropped with its links.
      const auto [it, added] = nodes.try_emplace(id, std::move(node));
      // Because of this skip, the first definition of an ID wins, and the second one's children
      // are never checked.
      if (!added) continue;
      for (std::string& child : children) links.emplace_back(&it->second, std::move(child));
    }

    for (const auto& entry : *masters) {
      if (!is_plain(entry))
        BUG_exception::raise("assertion failed: %s",
                             "pnode.first.empty() && pnode.second.empty() && \"arrays only expected as master list\"");
      node_t* node = find_node(nodes, entry.second.data());
      if (node == nullptr)
        parse_exception::raise("unable to found master node \"%s\" in slaves", entry.second.data().c_str());
      master.push_back(node);
    }
    // An unknown child ID raises even though the nodes are already filled, so a failed read leaves
    // a partial tree.
    for (const auto& [node, child_id] : links) {
      node_t* child = find_node(nodes, child_id);
      if (child == nullptr)
        parse_exception::raise("unable to found child node \"%.*s\"", static_cast<int>(child_id.size()),
                               child_id.data());
      node->children.push_back(child);
    }
    return;
  }

  if (format != kv && format != kv_list) BUG_exception::raise("unexpected config format #%d", static_cast<int>(format));
  if (const unsigned code = debug_code())
    logging::log(code, "Read as plain text key-value%s", format == kv_list ? "list" : "");
  // The node with the empty ID is the target of every key-value read. It joins `master` only when
  // this call creates it, so repeated reads do not list it twice.
  auto [it, created] = nodes.try_emplace(std::string());
  node_t& node = it->second;
  if (created) master.push_back(&node);

  lstr_t rest = text.trim();
  while (rest.length != 0) {
    // Tokens come in pairs, key then value. For "a 1 b", "b" has no value, so the read raises
    // after attribute a has been stored.
    const lstr_t key = rest.word(runtime::consts::lstr_WS, false);
    const lstr_t value = rest.word(runtime::consts::lstr_WS, false);
    if (value.length == 0) parse_exception::raise("no value in key-value config");
    const std::string name = dequoted(key);
    const std::string text_value = dequoted(value);
    if (format == kv) {
      node.attributes[name].push_back(text_value);
    } else if (!text_value.empty()) {
      std::vector<std::string>& values = node.attributes[name];
      ini::detail::scan_values(text_value, [&values](std::string&& v) { values.push_back(std::move(v)); });
    }
  }
}

// JSON replaces `out`. The key-value forms append to it, and any other format writes nothing.
void config_t::write(std::string& out, format_t format) const {
  if (format == json) {
    if (const unsigned code = debug_code()) logging::log(code, "Write as %s", "JSON");
    ptree document;
    ptree& masters = document.push_back(ptree::value_type("mstr", ptree()))->second;
    for (const node_t* node : master) masters.push_back(ptree::value_type("", ptree(node->id)));
    ptree& slaves = document.push_back(ptree::value_type("slav", ptree()))->second;
    for (const auto& [id, node] : nodes) {
      // A node made by a key-value read has the empty ID, so such a config cannot be written as
      // JSON.
      if (node.id.empty())
        BUG_exception::raise("assertion failed: %s",
                             "!node.id().empty() && \"node without ID cannot be serialized as JSON\"");
      ptree& entry = slaves.push_back(ptree::value_type(node.id, ptree()))->second;
      if (!node.attributes.empty()) {
        ptree& attributes = entry.push_back(ptree::value_type("attr", ptree()))->second;
        for (const auto& [name, values] : node.attributes) {
          // An attribute without values is left out, and if all of them are, "attr" remains an
          // empty object.
          if (values.empty()) continue;
          ptree& list = attributes.push_back(ptree::value_type(name, ptree()))->second;
          for (const std::string& value : values) list.push_back(ptree::value_type("", ptree(value)));
        }
      }
      if (!node.children.empty()) {
        ptree& children = entry.push_back(ptree::value_type("chld", ptree()))->second;
        for (const node_t* child : node.children) children.push_back(ptree::value_type("", ptree(child->id)));
      }
    }
    std::ostringstream stream;
    boost::property_tree::write_json(stream, document, consts::pretty);
    out = stream.str();
    // The text always ends with a newline, whether or not the Boost writer added one.
    if (out.empty() || out.back() != '\n') out += '\n';
    return;
  }

  if (format != kv && format != kv_list) return;
  if (const unsigned code = debug_code())
    logging::log(code, "Write as plain text key-value%s", format == kv_list ? "list" : "");
  // Only the first top-level node can be written in these forms. Further nodes and children are
  // dropped after the warnings.
  if (master.empty()) return;
  if (master.size() > 1) {
    if (const unsigned code = logging::is_logged(logging::SS_P2CFG, logging::msgclass::WARNING))
      logging::log(code, "Multiple config nodes cannot be used for old formats");
  }
  const node_t& node = *master.front();
  if (!node.children.empty()) {
    if (const unsigned code = logging::is_logged(logging::SS_P2CFG, logging::msgclass::WARNING))
      logging::log(code, "Configuration tree cannot be used for old formats");
  }

  // `start` marks where this call began appending, so the closing blank is removed only from text
  // this call wrote.
  const std::size_t start = out.size();
  for (const auto& [name, values] : node.attributes) {
    if (format == kv) {
      // With kv, each value repeats the key. For example, x {"1","2"} gives `x 1 x 2`, each token
      // quoted by quote_string, and an attribute without values writes nothing.
      for (const std::string& value : values) {
        append_quoted(out, name);
        out += ' ';
        append_quoted(out, value);
        out += ' ';
      }
      continue;
    }
    // Values are joined with commas, and each is quoted when needed. For example, {"a", "b c"}
    // gives `a,"b c"`, and that whole list is then quoted once more as one token.
    std::string list;
    for (const std::string& value : values) append_list_value(list, value);
    if (!list.empty()) list.pop_back();
    // A single empty value becomes `""`, which is cleared here, so it writes the same empty list
    // as an attribute with no values.
    if (list == "\"\"") list.clear();
    append_quoted(out, name);
    out += ' ';
    append_quoted(out, list);
    out += ' ';
  }
  // Drops the blank that follows the last token.
  if (out.size() > start) out.pop_back();
}

// Lists the top-level IDs, then every node with its attribute and child counts, its values
// (numbered when there are several) and its child IDs. Nothing is logged unless debug_code is
// non-zero.
void config_t::dump(const char* title) const {
  const unsigned code = debug_code();
  if (code == 0) return;
  logging::log(code, "%s", title);
  logging::log(code, "Nodes:");
  for (const node_t* node : master) logging::log(code, "  %.*s", static_cast<int>(node->id.size()), node->id.data());
  logging::log(code, "Links:");
  for (const auto& [id, node] : nodes) {
    const std::size_t attributes = node.attributes.size();
    const std::size_t children = node.children.size();
    // The suffixes read "1 attribute, 1 child" and "2 attributes, 0 children".
    logging::log(
        code, "  %.*s: %s attribute%s, %s child%s", static_cast<int>(id.size()), id.data(),
        runtime::number_to_string(static_cast<unsigned long long>(attributes)).c_str(), attributes == 1 ? "" : "s",
        runtime::number_to_string(static_cast<unsigned long long>(children)).c_str(), children == 1 ? "" : "ren");
    for (const auto& [name, values] : node.attributes) {
      const int n = static_cast<int>(name.size());
      if (values.empty()) {
        logging::log(code, "    '%.*s' -> no values", n, name.data());
      } else if (values.size() == 1) {
        if (values[0].empty())
          logging::log(code, "    '%.*s' -> empty value", n, name.data());
        else
          logging::log(code, "    '%.*s' -> '%.*s'", n, name.data(), static_cast<int>(values[0].size()),
                       values[0].data());
      } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (values[i].empty())
            logging::log(code, "    '%.*s'.%d -> empty value", n, name.data(), static_cast<int>(i));
          else
            logging::log(code, "    '%.*s'.%d -> '%.*s'", n, name.data(), static_cast<int>(i),
                         static_cast<int>(values[i].size()), values[i].data());
        }
      }
    }
    for (const node_t* child : node.children)
      logging::log(code, "    %.*s", static_cast<int>(child->id.size()), child->id.data());
  }
}

}  // namespace network::proto::cfg
