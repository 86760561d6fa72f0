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
  if (const passwd* user = ::getpwuid(::geteuid())) options.push_back(std::string("--user=") + user->pw_name);
  if (const group* g = ::getgrgid(::getegid())) options.push_back(std::string("--group=") + g->gr_name);
  return options;
}

}  // namespace

dnsmasq_t::dnsmasq_t(const options_t& options) : dir_("kst-dnsmasq") {
  if (find_program("dnsmasq").empty()) throw std::runtime_error("dnsmasq is not installed (package dnsmasq-base)");
  write_file(dir_ / "hosts", options.hosts);
  // A port free for UDP may still be taken for TCP: a start that fails is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_udp_port();
    std::vector<std::string> argv{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--pid-file=",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--addn-hosts=" + (dir_ / "hosts"),
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(port_),
                                  "--log-queries",
                                  "--log-facility=" + (dir_ / "log")};
    if (options.ipv6) argv.push_back("--listen-address=::1");
    for (const std::string& domain : options.local_domains) argv.push_back("--local=/" + domain + "/");
    for (const std::string& option : identity_options()) argv.push_back(option);
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    child_process_t::options_t how;
    how.output_file = dir_ / "output";
    process_ = child_process_t(argv, how);
    if (process_.wait_for_tcp(port_)) return;
    // A port taken meanwhile ends dnsmasq at once: only then is another one tried.
    if (process_.running() || attempt == 4) break;
  }
  throw std::runtime_error(start_failure("dnsmasq", process_, dir_ / "output"));
}

std::string dnsmasq_t::log() const {
  try {
    return read_file(dir_ / "log");
  } catch (const std::runtime_error&) {
    return {};
  }
}

}  // namespace kst_testing
