// A loopback DNS server for the lookup tests, with the resolver pointed at it for the length
// of one test and its settings restored afterwards.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dnsmasq.h"
#include "network/dns/cache.h"
#include "network/dns/resolver.h"

namespace kst_testing {

// The names every lookup test can ask for.
inline const char* const k_test_hosts =
    "192.0.2.10 www.test\n"
    "2001:db8::10 www.test\n"
    "192.0.2.11 v4only.test\n"
    "2001:db8::12 v6only.test\n"
    "192.0.2.20 multi.test\n"
    "192.0.2.21 multi.test\n"
    "192.0.2.22 multi.test\n"
    "192.0.2.30 xn--bcher-kva.test\n"
    "192.0.2.41 first-a.test\n"
    "192.0.2.42 first-b.test\n"
    "192.0.2.43 second.test\n";

// A UDP socket on loopback that takes queries and never answers.
class silent_server_t {
 public:
  silent_server_t() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      throw std::runtime_error("silent server: bind failed");
    }
    port_ = ntohs(a.sin_port);
  }
  ~silent_server_t() { ::close(fd_); }
  silent_server_t(const silent_server_t&) = delete;
  silent_server_t& operator=(const silent_server_t&) = delete;
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// "127.0.0.1:<port>" where nothing listens: queries there are refused by the system.
inline std::string closed_server() { return "127.0.0.1:" + std::to_string(free_udp_port()); }

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dnsmasq_t::options_t options;
    options.hosts = k_test_hosts;
    options.ipv6 = true;
    options.extra = {
        "--srv-host=_kstcs._tcp.test,first-a.test,2193,10,1", "--srv-host=_kstcs._tcp.test,first-b.test,2194,10,1",
        "--srv-host=_kstcs._tcp.test,second.test,2195,20,5",
        "--ptr-record=a.0.2.0.0.0.0.c.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa,mapped.test"};
    dns_ = new dnsmasq_t(options);
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    dns::resolver::set_servers(dns_->server());
    // Two tries of a second each: a silent server outlasts the second the lookup waits for it.
    dns::resolver::set_timeout(1, 2);
  }
  void TearDown() override {
    dns::cache::stop();
    dns::resolver::set_servers("");
    dns::resolver::set_timeout(0, 0);
  }

  static unsigned long long lookups() {
    unsigned long long calls = 0, ms = 0;
    dns::resolver::get_stat(calls, ms);
    return calls;
  }

  static inline dnsmasq_t* dns_ = nullptr;
};

}  // namespace kst_testing
