#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "local_peer.h"
#include "smtp_server.h"
#include "temp_dir.h"

namespace {

// A TCP socket of this process on 127.0.0.1:`port` (0: one the system picks), listening when
// asked to; throws std::system_error when the port cannot be bound.
class socket_t {
 public:
  explicit socket_t(unsigned short port, bool listen = true) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (listen && ::listen(fd_, 8) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const std::system_error failure(errno, std::generic_category(), "bind");
      if (fd_ >= 0) ::close(fd_);
      throw failure;
    }
    port_ = ntohs(address.sin_port);
  }
  ~socket_t() { ::close(fd_); }
  socket_t(const socket_t&) = delete;
  socket_t& operator=(const socket_t&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// Sends `text` to 127.0.0.1:`port`, ends the sending side and gives what comes back until the
// peer closes (a minute at most); with `greeting` it sends nothing and gives the first bytes.
std::string exchange(unsigned short port, const std::string& text, bool greeting = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kst_testing::k_start_limit).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string received;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    if (!greeting) ::shutdown(fd, SHUT_WR);
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(n));
      if (greeting) break;
    }
  }
  ::close(fd);
  return received;
}

// socat echoing every connection on the port it is given.
std::vector<std::string> socat_echo(unsigned short port) {
  return {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"};
}

TEST(TestSupport, PeerStartsServesAndStops) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "index.html", "hello");
  kst_testing::child_process_t::options_t options;
  options.working_dir = dir.path();
  options.output_file = dir / "output";
  // Port 0: the server takes a port the system picks and names it.
  kst_testing::child_process_t server({"python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, options);
  const unsigned short port = kst_testing::wait_for_port_line("http.server", server, options.output_file, " port ");
  EXPECT_TRUE(server.wait_for_tcp(port));
  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(kst_testing::read_file(dir / "index.html"), "hello");
}

// Peers run on the programs the system's packages install, whatever comes first on PATH.
TEST(TestSupport, ProgramsComeFromTheSystemsDirectories) {
  EXPECT_EQ(kst_testing::find_program("python3"), kst_testing::k_python);
  EXPECT_EQ(kst_testing::find_program("sh"), "/usr/bin/sh");
  EXPECT_EQ(kst_testing::find_program("/bin/sh"), "/bin/sh");
  EXPECT_EQ(kst_testing::find_program("no-such-program-here"), "");
}

TEST(TestSupport, ExitStatusAndMissingProgram) {
  kst_testing::child_process_t child({"sh", "-c", "exit 3"});
  EXPECT_EQ(child.wait(), 3);
  EXPECT_THROW(kst_testing::child_process_t({"no-such-program-here"}), std::runtime_error);
}

// A peer told a port that another socket holds, listening or only bound, is started again on
// another port: a connection to the held port, which a listener would take, does not count as
// its start. The one that started serves on the port it reports.
TEST(TestSupport, APeerWhosePortIsTakenStartsOnAnother) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "a listener holds the port" : "a bound socket holds the port");
    kst_testing::temp_dir_t dir;
    const socket_t taken(0, listening);
    std::vector<unsigned short> chosen;
    const auto choose = [&] {
      return chosen.emplace_back(chosen.empty() ? taken.port() : kst_testing::free_tcp_port());
    };
    kst_testing::listening_peer_t peer = kst_testing::start_listening_peer("socat", socat_echo, dir / "log", choose);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(peer.port, chosen.back());
    EXPECT_EQ(exchange(peer.port, "ping\n"), "ping\n");
    EXPECT_TRUE(peer.process.running());
  }
}

// A peer that did not start says why, for each port it was given: how it ended and what it wrote.
TEST(TestSupport, APeerThatDidNotStartSaysWhy) {
  kst_testing::temp_dir_t dir;
  const std::string log = dir / "peer.log";
  std::vector<unsigned short> chosen;
  const auto choose = [&] { return chosen.emplace_back(kst_testing::free_tcp_port()); };
  const auto failing = [](unsigned short port) -> std::vector<std::string> {
    return {"sh", "-c", "echo no configuration for port $0 >&2; exit 3", std::to_string(port)};
  };
  try {
    kst_testing::start_listening_peer("the peer", failing, log, choose);
    ADD_FAILURE() << "a peer that ended was taken as started";
  } catch (const std::runtime_error& e) {
    std::string expected = "the peer did not start:";
    for (const unsigned short port : chosen) {
      expected += "\n  port " + std::to_string(port) + ": it ended with status 3: no configuration for port " +
                  std::to_string(port);
    }
    EXPECT_EQ(chosen.size(), static_cast<std::size_t>(kst_testing::k_port_tries));
    EXPECT_EQ(e.what(), expected);
  }
  // Every port given is taken: so many tries, each reported.
  const socket_t taken(0);
  try {
    kst_testing::start_listening_peer("socat", socat_echo, log, [&] { return taken.port(); });
    ADD_FAILURE() << "socat was taken as started on a port another socket holds";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    const std::string try_line = "\n  port " + std::to_string(taken.port()) + ": ";
    int tries = 0;
    for (std::size_t at = what.find(try_line); at != std::string::npos; at = what.find(try_line, at + 1)) ++tries;
    EXPECT_EQ(tries, kst_testing::k_port_tries) << what;
  }
  kst_testing::write_file(log, "no word yet\n");
  kst_testing::child_process_t silent({"sleep", "60"});
  EXPECT_FALSE(silent.wait_for_text(log, "listening", std::chrono::milliseconds(100)));
  EXPECT_EQ(kst_testing::start_failure("the silent peer", silent, log, std::chrono::milliseconds(100)),
            "the silent peer did not start (it is not ready after 100 ms): no word yet\n");
  EXPECT_FALSE(silent.running());
}

// A peer that binds port 0 serves on the port it names; one given a held port binds it while
// the holder keeps everybody else out.
TEST(TestSupport, APeerServesOnThePortItNames) {
  if (const std::string why = kst_testing::smtp_server_t::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const kst_testing::held_tcp_port_t held;
  EXPECT_THROW(socket_t(held.port()), std::system_error);
  EXPECT_EQ(exchange(held.port(), "", true), "");
  for (const unsigned short port : {static_cast<unsigned short>(0), held.port()}) {
    kst_testing::smtp_server_t server({.port = port});
    if (port != 0) {
      EXPECT_EQ(server.port(), port);
    }
    EXPECT_EQ(exchange(server.port(), "", true).substr(0, 14), "220 smtp.test ");
  }
}

// An in-process listener whose port is in use is opened on another; any other failure ends
// the tries at once.
TEST(TestSupport, AnInProcessListenerPassesOverAPortInUse) {
  const socket_t taken(0, false);
  std::vector<unsigned short> chosen;
  const auto choose = [&] { return chosen.emplace_back(chosen.empty() ? taken.port() : kst_testing::free_tcp_port()); };
  const auto open = [](unsigned short port) { return std::make_unique<socket_t>(port); };
  const auto opened = kst_testing::open_on_free_port(open, choose);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(opened->port(), chosen.back());
  chosen.clear();
  const auto fails = [](unsigned short) -> int { throw std::runtime_error("no such address"); };
  EXPECT_THROW(kst_testing::open_on_free_port(fails, choose), std::runtime_error);
  EXPECT_EQ(chosen.size(), 1u);
}

}  // namespace
