// A private network namespace for tests that send where loopback is not enough (broadcast,
// multicast, several interfaces): a thread of the test process that unshares its network
// namespace and runs the jobs it is given there. Sockets made by those jobs (and programs
// they start) belong to the namespace for their whole life; the namespace and its links go
// when the thread ends.
//
//   kst_testing::netns_t ns;
//   if (!ns.isolated()) GTEST_SKIP() << ns.why();
//   ns.ip({"addr", "add", "10.200.0.1/24", "dev", "lo"});
//   ns.run([&] { socket = make_socket(); });
//
// A namespace that cannot be made, or that turns out to be the process's own, leaves the
// object not isolated: it then runs nothing, so a test can never send from the machine's own
// namespace.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kst_testing {

// Waits until the link `name` of the calling thread's network namespace is up and running (the
// kernel reports a link's carrier some time after it and its peer were set up); false when it
// is not within k_start_limit.
bool wait_running(const std::string& name);

class netns_t {
 public:
  // Unshares, checks that the namespace is a new one, brings its loopback up and turns IPv6
  // duplicate address detection off (new addresses are usable at once).
  netns_t();
  ~netns_t();
  netns_t(const netns_t&) = delete;
  netns_t& operator=(const netns_t&) = delete;

  bool isolated() const { return isolated_; }
  // Why the namespace is not isolated.
  const std::string& why() const { return why_; }
  // "/proc/<thread>/ns/net": where `ip ... netns` can put a link.
  std::string path() const;

  // Runs the job on the namespace's thread and waits for it; an exception of the job passes
  // on. Throws std::logic_error when the namespace is not isolated.
  void run(const std::function<void()>& job);
  // Runs `ip` with the arguments inside the namespace; throws std::runtime_error with its
  // output when it fails.
  std::string ip(const std::vector<std::string>& arguments);

  // Makes a veth pair: `name` here, of the interface index `index` when it is not 0, and
  // `peer_name` in `peer` (both up and running, without addresses).
  void link(const std::string& name, netns_t& peer, const std::string& peer_name, unsigned index = 0);
  // kst_testing::wait_running in this namespace; throws std::runtime_error when the link is
  // not running within k_start_limit.
  void wait_running(const std::string& name);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool isolated_ = false;
  std::string why_;
  pid_t tid_ = 0;
  std::thread thread_;
};

// One link-local address, fe80::1, behind two interfaces of the client's namespace: v254 and v4,
// of index 254 and 4, lead to the namespaces `first` and `second`, whose ends of the links (p254
// and p4) carry the address. Where any of it cannot be made, `why` says so.
struct link_local_twins_t {
  link_local_twins_t();

  netns_t client, first, second;
  std::string why;
};

}  // namespace kst_testing
