/*
 * Keeps each netns_t's work on one thread of its own network namespace: the constructor starts
 * that thread, which unshares and then serves a queue of jobs, and run hands a job over under the
 * mutex and blocks on its future. ip, link and wait_running are all built on run, so every command
 * and probe happens inside the namespace. The destructor sets stopping_ and joins the thread.
 * link_local_twins_t builds three such namespaces and wires two veth pairs between them.
 */
#include "netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <stdexcept>

#include "child_process.h"
#include "temp_dir.h"

namespace kst_testing {

namespace {

// The identity of a namespace link ("net:[4026531840]"); empty when it cannot be read.
std::string namespace_of(const std::string& link) {
  char text[64];
  // readlink does not terminate the text; the explicit length n builds the string, and a failed
  // read (-1) or an empty one gives the empty string.
  const ssize_t n = ::readlink(link.c_str(), text, sizeof text - 1);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

netns_t::netns_t() {
  std::promise<void> ready;
  // The lambda refers to the local promise, which lives until the wait below returns; isolated_,
  // why_ and tid_ are written before set_value and read by the constructor only after the wait.
  thread_ = std::thread([this, &ready] {
    const std::string own = namespace_of("/proc/self/ns/net");
    // CLONE_NEWNET moves only the calling thread, so the rest of the process keeps its own
    // namespace.
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("no network namespace can be made here: ") + std::strerror(errno);
    } else if (own.empty() || namespace_of("/proc/thread-self/ns/net") == own) {
      why_ = "the new network namespace is the process's own";
    } else {
      // The thread id gives path() its /proc/<tid>/ns/net, readable while this thread lives.
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      isolated_ = true;
    }
    ready.set_value();
    // A thread that is not isolated returns at once and is joined below, leaving thread_ not
    // joinable, which run and the destructor test.
    if (isolated_) loop();
  });
  ready.get_future().wait();
  if (!isolated_) {
    thread_.join();
    return;
  }
  // A failing set-up step marks the object not isolated while its thread keeps serving until the
  // destructor stops it.
  try {
    ip({"link", "set", "lo", "up"});
    run([] {
      for (const char* conf : {"all", "default"}) {
        // Written from inside run, so the setting is made by the namespace's thread.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + conf + "/accept_dad") << "0\n";
      }
    });
  } catch (const std::exception& e) {
    isolated_ = false;
    why_ = std::string("the network namespace cannot be set up: ") + e.what();
  }
}

netns_t::~netns_t() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex so the thread cannot miss the notification between testing
    // its predicate and waiting.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::string netns_t::path() const { return "/proc/" + std::to_string(tid_) + "/ns/net"; }

void netns_t::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // The thread leaves only once stopping_ is set and no job is queued, so queued jobs still
      // run before the join.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs outside the lock, so other threads can queue jobs meanwhile.
    job();
  }
}

void netns_t::run(const std::function<void()>& job) {
  if (!thread_.joinable()) throw std::logic_error("not in a network namespace of its own: " + why_);
  // The packaged_task stores the job's exception in the future, so get() rethrows it here; the
  // queued lambda refers to this stack's task, which lives because run blocks on get until the
  // task has run.
  std::packaged_task<void()> task(job);
  std::future<void> done = task.get_future();
  {
    const std::lock_guard lock(mutex_);
    jobs_.emplace_back([&task] { task(); });
  }
  wake_.notify_all();
  done.get();
}

std::string netns_t::ip(const std::vector<std::string>& arguments) {
  std::string output;
  run([&] {
    // Each call gets its own temporary directory for the child's output file.
    temp_dir_t dir("kst-netns");
    child_process_t::options_t options;
    options.output_file = dir / "out";
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    child_process_t child(argv, options);
    const int status = child.wait();
    output = read_file(options.output_file);
    if (status != 0) {
      std::string command = "ip";
      for (const auto& a : arguments) command += " " + a;
      throw std::runtime_error(command + " failed: " + output);
    }
  });
  return output;
}

void netns_t::link(const std::string& name, netns_t& peer, const std::string& peer_name, unsigned index) {
  if (!peer.isolated()) throw std::logic_error("the peer is not in a network namespace of its own: " + peer.why());
  std::vector<std::string> add{"link", "add", name};
  // With index 254 the command reads "ip link add v254 index 254 type veth peer name p254 netns
  // /proc/<tid>/ns/net".
  if (index != 0) add.insert(add.end(), {"index", std::to_string(index)});
  add.insert(add.end(), {"type", "veth", "peer", "name", peer_name, "netns", peer.path()});
  ip(add);
  ip({"link", "set", name, "up"});
  // After the add the peer end lives in peer's namespace, so it is brought up there and checked
  // there.
  peer.ip({"link", "set", peer_name, "up"});
  wait_running(name);
  peer.wait_running(peer_name);
}

bool wait_running(const std::string& name) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
  bool running = false;
  for (;;) {
    ifreq request{};
    // copy leaves the last byte of ifr_name as the zero of the value-initialised request, so a
    // longer name is cut short, never unterminated.
    name.copy(request.ifr_name, sizeof request.ifr_name - 1);
    running = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 &&
              (request.ifr_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    if (running || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(probe);
  return running;
}

void netns_t::wait_running(const std::string& name) {
  run([&name] {
    // Run on the namespace thread so that the ioctl looks the link up in this namespace.
    if (!kst_testing::wait_running(name)) throw std::runtime_error("link " + name + " is not running after a minute");
  });
}

link_local_twins_t::link_local_twins_t() {
  // The three namespaces are members built before this body; the first one not isolated gives its
  // reason.
  for (const netns_t* ns : {&client, &first, &second}) {
    if (!ns->isolated()) {
      why = ns->why();
      return;
    }
  }
  try {
    // Each client end gets a fixed interface index and the address goes only on the far ends, so
    // the same fe80::1 lies behind v254 and behind v4.
    client.link("v254", first, "p254", 254);
    client.link("v4", second, "p4", 4);
    first.ip({"addr", "add", "fe80::1/64", "dev", "p254"});
    second.ip({"addr", "add", "fe80::1/64", "dev", "p4"});
  } catch (const std::exception& e) {
    why = std::string("the links of index 254 and 4 cannot be made: ") + e.what();
  }
}

}  // namespace kst_testing
