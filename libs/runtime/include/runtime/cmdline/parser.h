// The command-line parser: a table of switch definitions (runtime/cmdline/switch.h) applied
// to a program's arguments.
//
// Syntax: one or more leading dashes; the value after "=" or, for switches that need one, as
// the next argument; unambiguous prefixes of names; "no-" before a boolean switch; "--" ends
// the switches; "@file" reads one argument per line from the file (nested up to 8 levels, at
// most 256 include files and 65536 lines from them in all).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cmdline/switch.h"
#include "runtime/text/lstr.h"

namespace runtime::cmdline {

// The positional arguments of a parse, in order.
class file_names : public std::list<std::string> {};

// One argument as a parse took it, after include files were expanded and empty arguments
// dropped.
struct argument_t {
  std::string text;
  // The switch whose value the text holds from `value_at` on (0 when the whole text is the
  // value of the switch before it); empty when the text holds no value.
  runtime::lstr_t value_of;
  std::size_t value_at = 0;
};

class parser {
 public:
  // Both throw runtime::cmdline::error "duplicate switch definition" for two equal names.
  parser(std::initializer_list<impl::rswitch> switches);
  parser(const runtime::lstr_t& description, std::initializer_list<impl::rswitch> switches);
  ~parser();
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // argv[0] is skipped. Throws runtime::cmdline::error on the first bad argument; switches
  // applied before it keep their new values.
  file_names parse(int argc, const char* const* argv) const;
  // The arguments of the last parse as it took them; only a parse that succeeded has them all.
  const std::vector<argument_t>& taken_arguments() const;
  // The description line, then one line per switch with a help text, the help texts aligned.
  std::string help(bool sorted) const;

  // The canonical texts of the last parse, quoted where needed and separated by blanks.
  void store_parsed_switches(std::string& out) const;
  // Appends the canonical texts of the last parse, unquoted.
  void store_parsed_switches(std::vector<std::string>& out) const;
  // The canonical texts and then `names`, quoted where needed and separated by blanks.
  std::string reconstruct_command_line(const file_names& names) const;

 private:
  struct data_t;
  std::unique_ptr<data_t> data_;
};

}  // namespace runtime::cmdline
