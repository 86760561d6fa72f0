/*
 * Runs tinyproxy as a child process from a config file written into its own temporary directory,
 * on a port chosen at start, and stops it on destruction.
 */
#include "tinyproxy.h"

#include <stdexcept>

#include "local_peer.h"

namespace kst_testing {

// Empty when tinyproxy is found on the search path; otherwise the reason, which the constructor
// throws.
std::string tinyproxy_t::unavailable() {
  return find_program("tinyproxy").empty() ? "tinyproxy is not installed" : std::string();
}

tinyproxy_t::tinyproxy_t(const tinyproxy_options_t& options) {
  if (const std::string why = unavailable(); !why.empty()) throw std::runtime_error(why);
  const std::string& d = dir_.path();
  const std::string listen6 = !options.listen6.empty() ? options.listen6 : options.ipv6 ? "::1" : "";
  std::string config = "Listen 127.0.0.1\n" + (listen6.empty() ? "" : "Listen " + listen6 + "\n") +
                       "Timeout 60\nMaxClients 50\nLogFile \"" + d + "/tinyproxy.log\"\nLogLevel Info\nPidFile \"" + d +
                       "/tinyproxy.pid\"\nDisableViaHeader Yes\n";
  if (!options.user.empty()) config += "BasicAuth " + options.user + " " + options.password + "\n";
  // Writes the config, with the port being tried appended, before returning the command line, so
  // the file names that port.
  const auto argv_for = [&](unsigned short port) -> std::vector<std::string> {
    write_file(d + "/tinyproxy.conf", config + "Port " + std::to_string(port) + "\n");
    return {"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"};
  };
  // The port from the options, or a free one when it is 0.
  const auto choose = [&options] { return options.port != 0 ? options.port : free_tcp_port(); };
  listening_peer_t started = start_listening_peer("tinyproxy", argv_for, d + "/output.log", choose);
  port_ = started.port;
  process_ = std::move(started.process);
}

tinyproxy_t::~tinyproxy_t() { process_.stop(); }

std::string tinyproxy_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string tinyproxy_t::address6() const { return "[::1]:" + std::to_string(port_); }

std::string tinyproxy_t::log() const { return read_log(dir_ / "tinyproxy.log"); }

}  // namespace kst_testing
