// Protocol configuration trees: named nodes with attributes (a name with a list of values)
// and links to child nodes, and an ordered list of top-level ("master") nodes. Three text
// forms: a JSON document with a master and a slave section, and two older flat forms of
// quoted key and value tokens that carry one node without children ("kv" repeats a key per
// value, "kv_list" joins the values with commas).
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"

namespace network::proto::cfg {

enum format_t : int { kv_list = 0, kv = 1, json = 2 };

// Orders names ignoring ASCII case.
struct ic_less {
  bool operator()(const std::string& a, const std::string& b) const {
    return runtime::lstr_t(a).ic_lt(runtime::lstr_t(b));
  }
};

struct node_t {
  std::string id;  // unique in the tree ignoring case; empty for the node of a flat form
  std::map<std::string, std::vector<std::string>, ic_less> attributes;
  std::list<node_t*> children;  // nodes of the same tree, in the order read
};

class config_t {
 public:
  config_t() = default;
  // The links point into the tree itself.
  config_t(const config_t&) = delete;
  config_t& operator=(const config_t&) = delete;
  config_t(config_t&&) = default;
  config_t& operator=(config_t&&) = default;

  // JSON replaces the tree; the flat forms add their one node (with the empty id). Errors:
  // parse_exception and BUG_exception with the texts of the format, the dequoting's
  // quoted_format_exception for a flat token that is no quoted text, Boost's json_parser_error
  // for text that is no JSON; the tree may stay partly filled.
  void read(runtime::lstr_t text, format_t format);
  // JSON replaces `out` (BUG_exception for a node without id, the JSON writer's
  // json_parser_error for what it cannot write); the flat forms append the
  // first master node's attributes (with a warning for what they cannot carry); any other
  // format writes nothing.
  void write(std::string& out, format_t format) const;
  // Writes the tree to the log when KSTCSD_PROTO_CFG_DEBUG is set.
  void dump(const char* title) const;

  std::map<std::string, node_t, ic_less> nodes;
  std::list<node_t*> master;  // in document order
};

}  // namespace network::proto::cfg
