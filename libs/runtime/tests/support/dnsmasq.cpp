/*
 * Starts dnsmasq on a free loopback port, answering from a hosts file written into a private
 * temporary directory, and reads back its query log. The constructor gives start_listening_peer an
 * argument list for whatever port it picks from free_udp_port. identity_options keeps dnsmasq
 * running as the caller's effective user and group.
 */
#include "dnsmasq.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

#include "local_peer.h"

namespace kst_testing {

namespace {

// dnsmasq started as root drops to an unprivileged user unless told to stay the caller.
std::vector<std::string> identity_options() {
  std::vector<std::string> options;
  // An effective id that has no entry in the user or group database adds no option.
  if (const passwd* user = ::getpwuid(::geteuid())) options.push_back(std::string("--user=") + user->pw_name);
  if (const group* g = ::getgrgid(::getegid())) options.push_back(std::string("--group=") + g->gr_name);
  return options;
}

}  // namespace

dnsmasq_t::dnsmasq_t(const options_t& options) : dir_("kst-dnsmasq") {
  if (find_program("dnsmasq").empty()) throw std::runtime_error("dnsmasq is not installed (package dnsmasq-base)");
  write_file(dir_ / "hosts", options.hosts);
  // dnsmasq answers on UDP and TCP: its port, free for UDP, may still be taken for TCP.
  const auto argv_for = [&](unsigned short port) {
    // --conf-file=/dev/null, --no-resolv and --no-hosts shut out the machine's own configuration,
    // upstream servers and /etc/hosts, so answers come only from the written hosts file.
    std::vector<std::string> argv{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--pid-file=",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--addn-hosts=" + (dir_ / "hosts"),
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port),
                                  "--log-queries",
                                  "--log-facility=" + (dir_ / "log")};
    if (options.ipv6) argv.push_back("--listen-address=::1");
    for (const std::string& domain : options.local_domains) argv.push_back("--local=/" + domain + "/");
    for (const std::string& option : identity_options()) argv.push_back(option);
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    return argv;
  };
  listening_peer_t started = start_listening_peer("dnsmasq", argv_for, dir_ / "output", free_udp_port);
  port_ = started.port;
  process_ = std::move(started.process);
}

std::string dnsmasq_t::log() const {
  // A log that cannot be read gives an empty text rather than an exception.
  try {
    return read_file(dir_ / "log");
  } catch (const std::runtime_error&) {
    return {};
  }
}

}  // namespace kst_testing
