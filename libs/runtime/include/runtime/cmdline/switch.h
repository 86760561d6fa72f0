// Command-line switch definitions: each binds a switch name to one variable of the caller.
//
// A definition converts the value text the parser hands it, stores the result in the
// variable, records a canonical text of what it applied ("--name=value") and describes the
// variable's current value for the help text. The name and help views are not copied: the
// texts must outlive the definition (string literals in practice). Whatever the variable
// holds when a parse starts is its default; `create` neither reads nor writes it.
//
//   int port = 80;
//   std::vector<std::string> servers;
//   bool verbose = false;
//   runtime::cmdline::parser p("Switches:", {
//       runtime::cmdline::create("port", port, {}, "listening port"),
//       runtime::cmdline::create("server", servers, {}, "servers to ask, comma separated"),
//       runtime::cmdline::create("verbose", verbose, {}, "more output")});
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"

namespace runtime::cmdline {

// Everything the switches and the parser throw; what() gives
// `error "<message>" detected while parsing string "<argument>"`.
class error : public std::exception {};

// Called with the switch name right after the switch applied its value; may be empty.
using action = std::function<void(const runtime::lstr_t&)>;

namespace impl {

class swtch {
 public:
  swtch(const runtime::lstr_t& name, const runtime::lstr_t& help, const action& act, bool value_required,
        void* target);
  swtch(const swtch&) = delete;
  swtch& operator=(const swtch&) = delete;

  // Converts and stores `value`, appending the canonical text of what was applied.
  virtual void apply(const runtime::lstr_t& value, std::vector<std::string>& parsed) = 0;
  // Appends the value part of the switch's help line.
  virtual void describe(std::string& out) = 0;
  virtual ~swtch();

  runtime::lstr_t name;
  runtime::lstr_t help;
  action act;
  std::uint8_t value_required;
  // Set again for every switch when a parse starts; list kinds drop their default on the
  // first value of a parse.
  std::uint8_t first_use;
  void* target;
};

using rswitch = std::shared_ptr<swtch>;

}  // namespace impl

// `long` and `unsigned long` switches convert their values with 32-bit range, as `int` and
// `unsigned` do.
impl::rswitch create(const runtime::lstr_t& name, int& target, const action& act, const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, unsigned& target, const action& act, const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, long& target, const action& act, const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, unsigned long& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, long long& target, const action& act, const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, unsigned long long& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::string& target, const action& act, const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::vector<int>& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::vector<unsigned>& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::vector<long>& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::vector<unsigned long>& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, std::vector<std::string>& target, const action& act,
                     const runtime::lstr_t& help);
impl::rswitch create(const runtime::lstr_t& name, bool& target, const action& act, const runtime::lstr_t& help);
// A switch without a variable and without a value: its action does the work.
impl::rswitch create(const runtime::lstr_t& name, const action& act, const runtime::lstr_t& help);

}  // namespace runtime::cmdline
