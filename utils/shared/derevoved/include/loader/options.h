// The command-line switches of the loader: the options record they fill, and how it is laid
// over the settings record (loader/config.h), a value on the command line replacing the
// configured one.
#pragma once

#include <string>
#include <vector>

#include "runtime/cmdline/switch.h"

namespace loader {

struct options_t {
  options_t();
  ~options_t();

  // Fills the record from the arguments (argv[0] is the program). `help` receives the help
  // text before the arguments are parsed, so that every failure can be followed by it.
  // Throws runtime::cmdline::error for the parser's errors, BUG_exception "Positional
  // parameters are not allowed" and "Command line switch 'show-products' without 'ipc' is a
  // nonsense".
  void parse(int argc, const char* const* argv, std::string& help);
  // Lays the record over loader::config. Throws a converter's error, BUG_exception "Download
  // path is not specified", or BUG_exception "Invalid value \"%s\" of command line switch
  // '%s': %s" for a verbosity, a proxy or an update server that cannot be one.
  void apply();

  std::string mode;
  std::string path;
  std::string config;
  std::string update_key;
  std::vector<std::string> products;
  std::string update_url;
  std::string version;
  std::vector<std::string> servers;
  std::string proto;
  std::string auth;
  std::string proxy_host;
  std::string proxy_auth;
  std::string cert_mode;
  std::string cert_file;
  std::string ssh_auth;
  std::string ssh_pubkey;
  std::string ssh_prikey;
  std::string log;
  std::string rotate;
  std::string verbosity;
  std::string cwd;
  bool help = false;
  bool prohibit_cdn = false;
  bool only_bases = false;
  bool show_products = false;
  bool archive = false;
  bool strict = false;
  bool ipc = false;
};

// One switch of each kind, made with an empty action: a text (the last value wins), a list
// (repeatable, each value appended) and a flag.
runtime::cmdline::impl::rswitch make_string_switch(const char* name, std::string& target, const char* help);
runtime::cmdline::impl::rswitch make_list_switch(const char* name, std::vector<std::string>& target,
                                                 const char* help);
runtime::cmdline::impl::rswitch make_flag_switch(const char* name, bool& target, const char* help);

// The command line as one text for the log: argv[0] in double quotes, then each argument after
// a blank, as given, except that the password of "auth" and "proxy-auth" (whatever follows the
// first ':') and the whole value of "ssh-prikey" are replaced by asterisks, whether the value
// follows '=' or comes as the next argument.
std::string command_line_text(int argc, const char* const* argv);

}  // namespace loader
