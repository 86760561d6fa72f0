/*
 * Turns the command line into `options_t` and then into the global `config`. One table maps each
 * switch to a single member of `options_t`, whether text, list or flag, together with what the log
 * must hide of its value. `parse_all` expands the whole table into parser switches, records the
 * help text and builds the masked command-line text. `parse` must run before `apply`, because
 * `apply` reads the fields that `parse` filled. `apply` copies over `config` only the options that
 * were given, checks some of them on the way, and requires a download path in the end.
 */
#include "loader/options.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "loader/config.h"
#include "loader/converters.h"
#include "runtime/cmdline/parser.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/levels.h"
#include "server/repository/module/globals.h"
#include "unicode/unicode.h"

namespace loader {

namespace {

// What of a switch's value the command-line log line hides.
enum class hidden_t { nothing, password, all };

// `make_switch` picks the kind of switch by testing `text` first, then `list`, and otherwise uses
// `flag`. `hidden` is read only by `command_line_text`, through `hidden_part`.
struct switch_def_t {
  const char* name;
  const char* help;
  std::string options_t::*text = nullptr;
  std::vector<std::string> options_t::*list = nullptr;
  bool options_t::*flag = nullptr;
  hidden_t hidden = hidden_t::nothing;
};

// In the order of definition; the help text lists them sorted by name.
constexpr switch_def_t switch_table[] = {
    {.name = "help", .help = "Read this message", .flag = &options_t::help},
    {.name = "config", .help = "Path to config", .text = &options_t::config},
    {.name = "mode",
     .help = "Working mode (repository - download repository, mirror - create UPN mirror)",
     .text = &options_t::mode},
    {.name = "path", .help = "Download repository to a specified path", .text = &options_t::path},
    {.name = "archive", .help = "Create archive", .flag = &options_t::archive},
    {.name = "update-key", .help = "Path to update key file or directory containing it", .text = &options_t::update_key},
    {.name = "product",
     .help = "Update specific products (by default whole repository will be downloaded)",
     .list = &options_t::products},
    {.name = "only-bases", .help = "Download virus bases only (overrides --product switch)", .flag = &options_t::only_bases},
    {.name = "show-products", .help = "Only show products list on UPN", .flag = &options_t::show_products},
    {.name = "update-url", .help = "UPN update url (default is recommended)", .text = &options_t::update_url},
    {.name = "version", .help = "Version to download (default is recommended)", .text = &options_t::version},
    {.name = "proto", .help = "Update proto: http/https/ftp/ftps/sftp/scp/file", .text = &options_t::proto},
    {.name = "server", .help = "UPN server name (default is recommended)", .list = &options_t::servers},
    {.name = "prohibit-cdn", .help = "Prohibit using CDN", .flag = &options_t::prohibit_cdn},
    {.name = "auth",
     .help = "Server auth information (user[:password])",
     .text = &options_t::auth,
     .hidden = hidden_t::password},
    {.name = "proxy-host", .help = "Proxy host (server[:port])", .text = &options_t::proxy_host},
    {.name = "proxy-auth",
     .help = "Proxy auth information (user[:password])",
     .text = &options_t::proxy_auth,
     .hidden = hidden_t::password},
    {.name = "cert-mode", .help = "Accept HTTPS certificates: any|valid|kestrel|custom", .text = &options_t::cert_mode},
    {.name = "cert-file", .help = "Path to certificate bundle used for SSL auth", .text = &options_t::cert_file},
    {.name = "ssh-auth",
     .help = "Auth mode for SCP/SFTP: pwd - password, pubkey - public key",
     .text = &options_t::ssh_auth},
    {.name = "ssh-pubkey", .help = "Path to SSH public key", .text = &options_t::ssh_pubkey},
    {.name = "ssh-prikey", .help = "Path to SSH private key", .text = &options_t::ssh_prikey, .hidden = hidden_t::all},
    {.name = "strict", .help = "Do not continue download if there is an error occurred", .flag = &options_t::strict},
    {.name = "log", .help = "Path to log file", .text = &options_t::log},
    {.name = "verbosity", .help = "Logging verbosity level", .text = &options_t::verbosity},
    {.name = "rotate", .help = "Log file rotation parameters", .text = &options_t::rotate},
    {.name = "cwd", .help = "Current working directory", .text = &options_t::cwd},
    {.name = "ipc", .help = "Use IPC with UI", .flag = &options_t::ipc},
};

// Feeds `std::make_index_sequence` in `parse`, so each row of the table becomes exactly one parser
// switch, in table order.
constexpr std::size_t switch_count = std::size(switch_table);

// Binds the parser to the member of this `options` object that the row points at, so parsing
// writes straight into `options`.
runtime::cmdline::impl::rswitch make_switch(const switch_def_t& def, options_t& options) {
  if (def.text != nullptr) return make_string_switch(def.name, options.*def.text, def.help);
  if (def.list != nullptr) return make_list_switch(def.name, options.*def.list, def.help);
  return make_flag_switch(def.name, options.*def.flag, def.help);
}

// The pack `I...` expands to one `make_switch` call per table row inside a single braced list, so
// adding a row needs no other change.
template <std::size_t... I>
runtime::cmdline::file_names parse_all(options_t& options, int argc, const char* const* argv, std::string& help,
                                       std::index_sequence<I...>) {
  const runtime::cmdline::parser parser("Switches:", {make_switch(switch_table[I], options)...});
  // The help text is stored before parsing. If `parse` throws on a bad switch, the caller still
  // holds help text it can print with the error.
  help = parser.help(true);
  runtime::cmdline::file_names rest = parser.parse(argc, argv);
  // Uses an empty program name when `argc` is 0.
  options.command_line = command_line_text(argc > 0 ? argv[0] : "", parser.taken_arguments());
  return rest;
}

// What of the value of the switch named `name` is hidden.
hidden_t hidden_part(const runtime::lstr_t& name) {
  for (const switch_def_t& def : switch_table)
    if (name.eq(def.name)) return def.hidden;
  return hidden_t::nothing;
}

// A value that a switch does not take: the switch and the value are named, then the reason.
[[noreturn]] void refuse(const char* name, const std::string& value, const std::string& reason) {
  // For example, `refuse("server", "x", "bad")` raises `Invalid value "x" of command line switch
  // 'server': bad`.
  exceptions_namespace::BUG_exception::raise("Invalid value \"%s\" of command line switch '%s': %s", value.c_str(),
                                             name, reason.c_str());
}

// The proxy's port and host; the port is the default when the value names none.
std::pair<std::int32_t, std::string> proxy_of(const std::string& value) {
  // Any failure of `split_host_port` is rethrown through `refuse`, so the message names the
  // `proxy-host` switch. The pair is (port, host), which matches the order of `std::tie` in
  // `apply`.
  try {
    return split_host_port(value, default_proxy_port);
  } catch (const std::exception& e) {
    refuse("proxy-host", value, exceptions::impl::what(e));
  }
}

// An update server: a host with an optional port (and scheme or path, as the transfer client
// takes them apart).
void check_server(const std::string& value) {
  // `server_error` gives an empty reason for a value it accepts.
  const std::string reason = server_error(value);
  if (!reason.empty()) refuse("server", value, reason);
}

// In password mode, `user:secret` becomes `user:********`, while `user` with no colon stays as it
// is. In `all` mode, any non-empty value becomes `********`. The stars have a fixed count, so the
// length of the secret is not shown.
std::string hide(const std::string& value, hidden_t hidden) {
  static const char stars[] = "********";
  if (hidden == hidden_t::nothing || value.empty()) return value;
  if (hidden == hidden_t::all) return stars;
  const std::size_t colon = value.find(':');
  return colon == std::string::npos ? value : value.substr(0, colon + 1) + stars;
}

}  // namespace

options_t::options_t() = default;
options_t::~options_t() = default;

// The three makers differ only in the type of target they bind, and the parser's `create` picks
// its overload by that type.
runtime::cmdline::impl::rswitch make_string_switch(const char* name, std::string& target, const char* help) {
  return runtime::cmdline::create(name, target, {}, help);
}

runtime::cmdline::impl::rswitch make_list_switch(const char* name, std::vector<std::string>& target,
                                                 const char* help) {
  return runtime::cmdline::create(name, target, {}, help);
}

runtime::cmdline::impl::rswitch make_flag_switch(const char* name, bool& target, const char* help) {
  return runtime::cmdline::create(name, target, {}, help);
}

void options_t::parse(int argc, const char* const* argv, std::string& help_text) {
  const runtime::cmdline::file_names rest =
      parse_all(*this, argc, argv, help_text, std::make_index_sequence<switch_count>());
  // Anything the parser did not take as a switch is refused here.
  if (!rest.empty()) exceptions_namespace::BUG_exception::raise("Positional parameters are not allowed");
  // `show-products` only makes sense together with `ipc`, so the pair is checked after parsing and
  // before `apply`.
  if (show_products && !ipc)
    exceptions_namespace::BUG_exception::raise("Command line switch 'show-products' without 'ipc' is a nonsense");
}

// An empty text or a false flag leaves the value already in `config` (a default or one loaded from
// XML), so the command line only overrides. The flags `archive` and `prohibit_cdn` can only turn
// their setting on or off respectively. `strict`, `show_products` and `ipc` are always copied.
void options_t::apply() {
  config_t& c = loader::config;
  if (!mode.empty()) c.mode = to_mode(mode);
  if (!path.empty()) c.download_path = unicode::local_2_utf8(path);
  if (archive) c.archive = true;
  if (!log.empty()) c.log_path = unicode::local_2_utf8(log);
  // The level string is checked before it is stored. A bad level is reported through `refuse`
  // naming `verbosity`, and `config` keeps its old value.
  if (!verbosity.empty()) {
    try {
      runtime::logging::check_levels(verbosity.c_str());
    } catch (const std::exception& e) {
      refuse("verbosity", verbosity, exceptions::impl::what(e));
    }
    c.verbosity = verbosity;
  }
  if (!rotate.empty()) c.rotation = rotate;
  if (!proto.empty()) c.proto = to_proto(proto);
  if (!update_url.empty()) c.update_url = update_url;
  if (!version.empty()) c.update_version = version;
  if (prohibit_cdn) c.cdn = false;
  if (!update_key.empty()) c.update_key = update_key;
  if (!auth.empty()) std::tie(c.auth_user, c.auth_password) = split_user_password(auth);
  if (!servers.empty()) {
    // Every server is checked before any is assigned, so one bad entry leaves `c.servers`
    // unchanged.
    std::for_each(servers.begin(), servers.end(), check_server);
    c.servers.assign(servers.begin(), servers.end());
  }
  if (!proxy_host.empty()) std::tie(c.proxy_port, c.proxy_host) = proxy_of(proxy_host);
  if (!proxy_auth.empty()) std::tie(c.proxy_user, c.proxy_password) = split_user_password(proxy_auth);
  if (!cert_mode.empty()) c.cert_mode = to_cert_mode(cert_mode);
  if (!cert_file.empty()) c.cert_file = cert_file;
  if (!ssh_auth.empty()) c.ssh_mode = to_ssh_mode(ssh_auth);
  if (!ssh_prikey.empty()) c.ssh_prikey = ssh_prikey;
  if (!ssh_pubkey.empty()) c.ssh_pubkey = ssh_pubkey;
  // Replaces whatever `--product` gave with the single bases id; this is how `only-bases`
  // overrides `product`.
  if (only_bases) products.assign(1, server::repository::product::id::id_kstbases);
  if (!products.empty()) {
    c.products.clear();
    // The given list replaces the configured one entirely. Names are lower-cased and marked for
    // update: `--product Foo` becomes `foo` mapped to `true`.
    for (const std::string& name : products) c.products.emplace(runtime::lstr_t(name).to_lower_string(), true);
  }
  c.strict = strict;
  c.show_products = show_products;
  c.ipc = ipc;
  // The check comes after merging, so a path from the XML config alone is enough.
  if (c.download_path.empty()) exceptions_namespace::BUG_exception::raise("Download path is not specified");
  // Paths are kept in UTF-8 while merging, with command-line values converted from the local
  // encoding, and are turned back into the local encoding only here at the end.
  c.download_path = unicode::utf8_2_local(c.download_path);
  c.log_path = unicode::utf8_2_local(c.log_path);
}

// The program name is quoted. Each taken argument follows after a space. When an argument carries
// a value, `value_of` names its switch, and the text from `value_at` on is masked. For example,
// `--auth=user:pw` becomes `--auth=user:********`.
std::string command_line_text(const char* program, const std::vector<runtime::cmdline::argument_t>& taken) {
  std::string out;
  out.append("\"").append(program).append("\"");
  for (const runtime::cmdline::argument_t& arg : taken) {
    out += ' ';
    const hidden_t hidden = arg.value_of.length != 0 ? hidden_part(arg.value_of) : hidden_t::nothing;
    if (hidden == hidden_t::nothing) {
      out += arg.text;
    } else {
      out.append(arg.text, 0, arg.value_at).append(hide(arg.text.substr(arg.value_at), hidden));
    }
  }
  return out;
}

}  // namespace loader
