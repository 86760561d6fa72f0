// The SSH client against a real sshd on loopback, started by the tests with its own host key,
// an authorised key made here and a password login; and against sockets that never answer.
#include "internet/ssh/ssh2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "child_process.h"
#include "internet/exceptions/kinds.h"
#include "internet/module/tunables.h"
#include "log_lines.h"
#include "ssh/impl.h"
#include "sshd.h"
#include "temp_dir.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::read_file;
using kst_testing::temp_dir_t;
using kst_testing::write_file;
using network::ssh::error;
using network::ssh::ssh2;
using ssh_exception = network::ssh::exceptions_namespace::ssh_exception;

// How long a test waits for a callback before it gives up: far beyond any expected time.
constexpr auto k_patience = std::chrono::seconds(120);

// The io_context of a test, run on a thread of its own until the test ends.
class io_thread_t {
 public:
  // The thread runs io.run() from the start; members are built in declaration order, so io and the
  // work guard exist before it, and the guard keeps run() from returning while no handler is
  // queued.
  io_thread_t() : thread_([this] { io.run(); }) {}
  // The guard is dropped before the join: run() then returns once the queued handlers are done,
  // where joining first would wait forever.
  ~io_thread_t() {
    work_.reset();
    thread_.join();
  }

  // Public so that tests pass it to ssh2 constructors and post work to it.
  asio::io_context io;

 private:
  // Declared before thread_, so it is made before the thread starts running io.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread thread_;
};

// Waits at most k_patience, so that a callback that never comes fails the test with an exception
// instead of hanging it; get() then returns the value the callback set.
template <class T>
T await(std::future<T>& result) {
  if (result.wait_for(k_patience) != std::future_status::ready) throw std::runtime_error("the callback never came");
  return result.get();
}

// The fields follow the exec callback's arguments in order, so the callback fills the whole result
// with one braced list.
struct exec_result_t {
  error e;
  std::string exit_message;
  int status = 0;
  std::string signal;
  std::string out;
  std::string err;
};

// Holds the transfer callback's error and its two counts as the client gives them.
struct transfer_result_t {
  error e;
  unsigned long long bytes = 0;
  unsigned long long elapsed = 0;
};

// The promise lives in a shared_ptr held by the callback, so it outlives this function whenever
// and on whichever thread the client calls back; each of these helpers takes the future only once.
std::future<error> start_connect(ssh2& client) {
  auto done = std::make_shared<std::promise<error>>();
  client.connect([done](const error& e) { done->set_value(e); });
  return done->get_future();
}

error connect(ssh2& client) {
  std::future<error> result = start_connect(client);
  return await(result);
}

// As start_connect, for a command; the strings are moved from the callback's arguments into the
// result.
std::future<exec_result_t> start_exec(ssh2& client, const std::string& command) {
  auto done = std::make_shared<std::promise<exec_result_t>>();
  client.exec(
      [done](const error& e, std::string&& message, int status, std::string&& signal, std::string&& out,
             std::string&& err) {
        done->set_value({e, std::move(message), status, std::move(signal), std::move(out), std::move(err)});
      },
      command);
  return done->get_future();
}

exec_result_t run(ssh2& client, const std::string& command) {
  std::future<exec_result_t> result = start_exec(client, command);
  return await(result);
}

// Stores the future in the caller's variable and returns the handler that will fulfil it, so one
// call both arms the transfer and gives the test something to await.
ssh2::transfer_handler transfer_promise(std::future<transfer_result_t>& result) {
  auto done = std::make_shared<std::promise<transfer_result_t>>();
  result = done->get_future();
  return [done](const error& e, unsigned long long bytes, unsigned long long elapsed) {
    done->set_value({e, bytes, elapsed});
  };
}

// Fixed values go to send's last two arguments, so every upload of the tests passes the same ones.
transfer_result_t send(ssh2& client, const std::string& local, const std::string& remote, int mode) {
  std::future<transfer_result_t> result;
  client.send(transfer_promise(result), local, remote, mode, 1700000000, 1700000000);
  return await(result);
}

transfer_result_t recv(ssh2& client, const std::string& local, const std::string& remote, int mode) {
  std::future<transfer_result_t> result;
  client.recv(transfer_promise(result), local, remote, mode);
  return await(result);
}

// The generator is seeded with the size, so equal sizes give equal bytes. Only whole eight-byte
// words are written: for a size of 13, bytes 0 to 7 are random and bytes 8 to 12 stay zero.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&bytes[i], &word, 8);
  }
  return bytes;
}

// Keeps the permission, setuid, setgid and sticky bits, so a file of mode 0100644 gives 0644; a
// failed stat gives 0xFFFFFFFF, which equals no mode a test expects, so a missing file fails the
// comparison.
unsigned mode_of(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0xFFFFFFFF;
}

// Polls until `done` holds; false after a minute.
template <class Done>
bool eventually(const Done& done) {
  // The condition is checked before the clock, so one that already holds returns true without
  // sleeping; otherwise it is rechecked every 10 ms.
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1); !done();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Polls the log until it holds `part`; false after a minute.
template <class Log>
bool log_shows(const Log& log, const std::string& part) {
  // The log is read again on every poll, so text written after the call is still seen.
  return eventually([&] { return log().find(part) != std::string::npos; });
}

// The login name used for every connection the tests make.
std::string user_name() { return ::getpwuid(::geteuid())->pw_name; }

// All tests of the suite share one sshd and one set of keys, made once; each test gets its own io
// thread and its own folder of files.
class SshClient : public ::testing::Test {
 protected:
  // Where no sshd can run, nothing is made and server_ stays null; SetUp then skips every test
  // before it is used. The password differs from run to run.
  static void SetUpTestSuite() {
    if (!kst_testing::sshd_t::unavailable().empty()) return;
    keys_ = new temp_dir_t("kst-ssh-keys");
    client_key_ = kst_testing::make_ssh_key(*keys_ / "client");
    stranger_key_ = kst_testing::make_ssh_key(*keys_ / "stranger");
    password_ = "pw-" + std::to_string(std::random_device()());
    try {
      // The first try allows both the client key and the password; if it throws, the server is
      // started with the key alone, password_ is emptied and no_password_ keeps the reason, which
      // makes the password test skip.
      server_ = new kst_testing::sshd_t({read_file(client_key_.public_key), password_, {}});
    } catch (const std::runtime_error& e) {
      // Password logins need a private mount namespace for the server's password file; where
      // none can be made, the key logins are still tested.
      no_password_ = e.what();
      password_.clear();
      server_ = new kst_testing::sshd_t(kst_testing::sshd_options_t{read_file(client_key_.public_key), {}, {}});
    }
  }
  // Deleting a null pointer does nothing, so this also holds when the setup made nothing.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  // Checked again here so each test skips instead of reaching the null server_.
  void SetUp() override {
    if (const std::string why = kst_testing::sshd_t::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // A client for the shared server, with the right host key fingerprint.
  std::unique_ptr<ssh2> client(unsigned mode, const kst_testing::ssh_key_files_t& key, const std::string& password) {
    // The mode goes to auth unchanged; the cases of AuthenticatesByKeyThenPassword show 1 as
    // password only, 2 as key only and 3 as key then password.
    auto made = std::make_unique<ssh2>(io_.io);
    made->server("127.0.0.1", server_->port());
    made->auth(user_name(), password, mode, key.private_key, key.public_key, "");
    made->expected_fingerprint(server_->sha1_fingerprint());
    return made;
  }
  // Key login with the authorised key; a failed connect throws, so the test stops there instead of
  // going on with a client that has no session.
  std::unique_ptr<ssh2> connected() {
    std::unique_ptr<ssh2> made = client(2, client_key_, "");
    const error e = connect(*made);
    if (!e.message.empty()) throw std::runtime_error("connect: " + e.message);
    return made;
  }

  static temp_dir_t* keys_;
  static kst_testing::ssh_key_files_t client_key_;
  static kst_testing::ssh_key_files_t stranger_key_;
  static std::string password_;
  static std::string no_password_;  // why the server takes no password, when it does not
  static kst_testing::sshd_t* server_;

  // The test's own io thread, on which every client made by client() runs.
  io_thread_t io_;
  temp_dir_t dir_{"kst-ssh-files"};
};

// Definitions of the suite's shared state, all empty until SetUpTestSuite fills them.
temp_dir_t* SshClient::keys_ = nullptr;
kst_testing::ssh_key_files_t SshClient::client_key_;
kst_testing::ssh_key_files_t SshClient::stranger_key_;
std::string SshClient::password_;
std::string SshClient::no_password_;
kst_testing::sshd_t* SshClient::server_ = nullptr;

// Each missing setting makes connect throw at once, in the order server, auth, public key path,
// fingerprint, with no connection tried; DEBUG turns on the traces checked at the end.
TEST(SshClientSetUp, SettingsAreCheckedBeforeAnyConnection) {
  const bool debug = network::ssh::DEBUG;
  network::ssh::DEBUG = true;
  log_lines_t log("Network:INFO");
  asio::io_context io;
  temp_dir_t home;
  // Kept so they can be put back after the test changes them for the defaults of auth.
  const std::string user = std::getenv("USER") != nullptr ? std::getenv("USER") : "";
  const std::string user_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  {
    ssh2 client(io);
    // connect must throw before it returns; a callback or a normal return counts as a failure, and
    // the message must equal the given text.
    const auto refused = [&](const char* text) {
      try {
        client.connect([](const error&) { ADD_FAILURE() << "no callback after a throw"; });
      } catch (const ssh_exception::shell& e) {
        EXPECT_STREQ(e.what(), text);
        return;
      }
      ADD_FAILURE() << "connect did not refuse: " << text;
    };
    refused("server was not set");
    client.server("127.0.0.1", 22);
    EXPECT_EQ(client.get_host(), "127.0.0.1:22");
    refused("auth was not set");

    // The environment names the user and the folder of the default key files.
    ::setenv("USER", "from-env", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    // Only the private key sits in the default folder, so auth, given empty paths, finds it and
    // throws for the missing .pub beside it.
    std::filesystem::create_directory(home / ".ssh");
    write_file(home / ".ssh/id_rsa", "key");
    try {
      // With an empty user, the user is taken from USER, which get_user shows even though this
      // call threw.
      client.auth("", "", 2, "", "", "");
      ADD_FAILURE() << "a missing public key file was taken";
    } catch (const ssh_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "public key file \"" + home.path() + "/.ssh/id_rsa.pub\" not found");
    }
    EXPECT_EQ(client.get_user(), "from-env");
    // The throwing auth kept no key path, so connect now names that as the missing setting.
    refused("public key file path was not set");
    write_file(home / ".ssh/id_rsa.pub", "key");
    // With the .pub present the defaults are taken, and the fingerprint is the only setting left
    // unset.
    client.auth("", "secret", 3, "", "", "");
    refused("expected host key fingerprint was not set");
  }
  ::setenv("USER", user.c_str(), 1);
  ::setenv("HOME", user_home.c_str(), 1);
  // The block's client is made and destroyed once; since connect never got past its checks, no
  // socket was closed.
  EXPECT_EQ(log.with("secret"), std::vector<std::string>{}) << "passwords never reach a trace";
  EXPECT_EQ(log.with("ssh2::impl::ctor").size(), 1u);
  EXPECT_EQ(log.with("ssh2::impl::dtor").size(), 1u);
  EXPECT_EQ(log.with("ssh2::impl::close"), std::vector<std::string>{}) << "the socket was never opened";
  network::ssh::DEBUG = debug;
}

// A listening socket on loopback that completes TCP connections and never says a word; with
// `full` its queue is full, so that a further connect waits.
class silent_server_t {
 public:
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back; connections
  // are never accepted. The fillers are non-blocking, so their connects return without waiting and
  // their results are not checked.
  explicit silent_server_t(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, full ? 0 : 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(address.sin_port);
    for (int i = 0; full && i < 2; ++i) {
      fillers_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fillers_[i], reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
  }
  // The fillers stay open for the object's whole life, so the queue stays full until it is
  // destroyed.
  ~silent_server_t() {
    for (int fd : fillers_) {
      if (fd != -1) ::close(fd);
    }
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  unsigned short port_ = 0;
};

// Timeout cases get a short limit; cancel cases get a long one, so only cancel() can end them
// within the test. The 200 ms sleep lets the connect or the handshake begin before the cancel.
TEST(SshClientSetUp, WaitsForAServerEndByTimeoutOrCancel) {
  io_thread_t runner;
  const struct {
    const char* what;
    bool full;  // the TCP connect itself waits; else the handshake does
    bool cancel;
    const char* message;
  } cases[] = {
      {"connect, timed out", true, false, "connection timed out"},
      {"connect, cancelled", true, true, "software caused connection abort"},
      {"handshake, timed out", false, false, "connection timed out"},
      {"handshake, cancelled", false, true, "software caused connection abort"},
  };
  for (const auto& c : cases) {
    silent_server_t server(c.full);
    ssh2 client(runner.io);
    client.server("127.0.0.1", server.port());
    // These settings only have to pass connect's checks; the fingerprint is never compared, since
    // the server sends nothing.
    client.auth("nobody", "x", 1, "", "", "");
    client.expected_fingerprint("00");
    client.connect_timeout(runtime::timegap_t(c.cancel ? 600 : 1, 0));
    std::future<error> result = start_connect(client);
    if (c.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      client.cancel();
    }
    // The TCP connect and the handshake report the same message for each way of ending.
    EXPECT_EQ(await(result).message, c.message) << c.what;
  }
}

// This sshd of the test's own logs at DEBUG1, so its log shows whether a userauth-request arrived.
// A wrong fingerprint must end the connection before any credential is sent, while
// host_fingerprint still reports what the server showed.
TEST_F(SshClient, HostKeyFingerprintIsCheckedBeforeAnyCredential) {
  kst_testing::sshd_t server({read_file(client_key_.public_key), {}, "DEBUG1"});
  const auto to_server = [&](const std::string& fingerprint) {
    auto made = std::make_unique<ssh2>(io_.io);
    made->server("127.0.0.1", server.port());
    made->auth(user_name(), "", 2, client_key_.private_key, client_key_.public_key, "");
    made->expected_fingerprint(fingerprint);
    return made;
  };
  {
    std::unique_ptr<ssh2> client = to_server(std::string(40, '0'));
    const error e = connect(*client);
    EXPECT_EQ(e.message, "host key fingerprint \"" + server.sha1_fingerprint() + "\" does not match the expected \"" +
                             std::string(40, '0') + "\"");
    EXPECT_EQ(client->host_fingerprint(), server.sha1_fingerprint());
  }
  // The wait for the close comes first: without it, a missing userauth-request could merely be a
  // line not yet written.
  ASSERT_TRUE(log_shows([&] { return server.log(); }, "Connection closed by")) << server.log();
  EXPECT_EQ(server.log().find("userauth-request"), std::string::npos) << server.log();

  // The lower-case form is accepted, so the comparison ignores case; host_fingerprint still
  // returns the server's own form.
  std::string lower = server.sha1_fingerprint();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::unique_ptr<ssh2> client = to_server(lower);
  EXPECT_EQ(connect(*client).message, "");
  EXPECT_EQ(client->host_fingerprint(), server.sha1_fingerprint());
  EXPECT_EQ(client->get_host(), server.address());
  EXPECT_NE(server.log().find("userauth-request"), std::string::npos) << server.log();
}

// Each row gives an auth mode, the key and the password, the password "wrong" when right_password
// is false. Mode 2 connects with the authorised key whatever the password, mode 3 falls back to
// the password when the key is refused, and mode 1 goes by the password alone.
TEST_F(SshClient, AuthenticatesByKeyThenPassword) {
  if (!no_password_.empty()) GTEST_SKIP() << no_password_;
  const bool debug = network::ssh::DEBUG;
  network::ssh::DEBUG = true;
  log_lines_t log("Network:INFO");
  const struct {
    unsigned mode;
    bool stranger_key;
    bool right_password;
    bool connects;
  } cases[] = {
      {2, false, false, true}, {2, true, false, false}, {3, true, true, true},
      {3, true, false, false}, {1, false, true, true},  {1, false, false, false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ssh2> made =
        client(c.mode, c.stranger_key ? stranger_key_ : client_key_, c.right_password ? password_ : "wrong");
    const error e = connect(*made);
    EXPECT_EQ(e.message.empty(), c.connects) << "mode " << c.mode << (c.stranger_key ? ", other key" : "")
                                             << (c.right_password ? ", password" : "") << ": " << e.message;
    if (c.connects) {
      // The session runs as the user that logged in.
      EXPECT_EQ(run(*made, "echo $USER").out, user_name() + "\n");
    }
  }
  // With DEBUG on, no trace line holds the password.
  EXPECT_EQ(log.with(password_), std::vector<std::string>{}) << "passwords never reach a trace";
  network::ssh::DEBUG = debug;
}

// Each row gives a command with its expected output, errors, exit status and signal. The command
// with a NUL byte is 13 bytes long, yet only "a" is echoed, so the part after the NUL does not
// run.
TEST_F(SshClient, RunsCommands) {
  const std::unique_ptr<ssh2> client = connected();
  const struct {
    std::string command;
    std::string out;
    std::string err;
    int status;
    std::string signal;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3, ""},
      {"echo only-err >&2", "", "only-err\n", 0, ""},
      {std::string("echo a\0echo b", 13), "a\n", "", 0, ""},
      // More than one turn of 32 pieces of 32 KiB, on both streams.
      {"head -c 3000000 /dev/zero | tr '\\0' o; head -c 2000000 /dev/zero | tr '\\0' e >&2", std::string(3000000, 'o'),
       std::string(2000000, 'e'), 0, ""},
  };
  for (const auto& c : cases) {
    const exec_result_t r = run(*client, c.command);
    EXPECT_EQ(r.e.message, "") << c.command;
    // Compared with == and reported by size, so a failure does not print megabytes of text.
    EXPECT_TRUE(r.out == c.out) << c.command << ": " << r.out.size() << " bytes of output";
    EXPECT_TRUE(r.err == c.err) << c.command << ": " << r.err.size() << " bytes of errors";
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.signal, c.signal) << c.command;
  }
  // The shell kills itself; the signal is reported by name, without a SIG prefix.
  EXPECT_EQ(run(*client, "kill -TERM $$").signal, "TERM");

  // Each wait is limited, not the command: the command outlasts the limit, each of its silences
  // stays well below it. The limit comes once the remote shell runs, whose start takes a while
  // on a loaded machine; it holds from the command's next wait on.
  std::future<exec_result_t> pending =
      start_exec(*client, "touch " + dir_ / "started" + "; for i in 1 2 3 4 5 6; do sleep 1; echo $i; done");
  // The timeout is set only after the remote shell has started.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "started"); }));
  // Posted so the setting is made on the io thread while the command runs. The command lasts about
  // six seconds in all, past the limit of 4, yet no silence between its lines reaches 4, so it
  // completes.
  asio::post(io_.io, [&client] { client->exec_timeout(runtime::timegap_t(4, 0)); });
  const exec_result_t slow = await(pending);
  EXPECT_EQ(slow.e.message, "");
  EXPECT_EQ(slow.out, "1\n2\n3\n4\n5\n6\n");
  // Ten seconds of silence pass the limit of 4: the error is a timeout and the status is -1.
  const exec_result_t idle = run(*client, "sleep 10");
  EXPECT_EQ(idle.e.message, "connection timed out");
  EXPECT_EQ(idle.status, -1);
}

// A send mode of 0 keeps the local file's bits and a recv mode of 0 keeps the remote file's bits;
// any other mode is applied as given, as the last recv with 0604 shows.
TEST_F(SshClient, CopiesFilesBothWays) {
  const std::unique_ptr<ssh2> client = connected();
  // Random bytes, so a copy that drops or repeats a piece cannot compare equal.
  const std::string big = random_bytes(64 << 20);
  write_file(dir_ / "empty", "", 0600);
  write_file(dir_ / "big", big, 0644);
  const struct {
    const char* name;
    std::size_t size;
    int send_mode;
    unsigned remote_mode;
  } cases[] = {
      {"empty", 0, 0, 0600},  // the local file's bits
      {"big", big.size(), 0640, 0640},
  };
  for (const auto& c : cases) {
    const std::string local = dir_ / c.name;
    const std::string remote = dir_ / (std::string(c.name) + ".remote");
    const std::string back = dir_ / (std::string(c.name) + ".back");
    const transfer_result_t sent = send(*client, local, remote, c.send_mode);
    EXPECT_EQ(sent.e.message, "") << c.name;
    EXPECT_EQ(sent.bytes, c.size) << c.name;
    EXPECT_EQ(mode_of(remote), c.remote_mode) << c.name;
    // Compared with EXPECT_TRUE so a mismatch of 64 MiB is not printed.
    EXPECT_TRUE(read_file(remote) == read_file(local)) << c.name;

    const transfer_result_t received = recv(*client, back, remote, 0);
    EXPECT_EQ(received.e.message, "") << c.name;
    EXPECT_EQ(received.bytes, c.size) << c.name;
    EXPECT_GT(received.elapsed, 0u) << c.name;
    EXPECT_EQ(mode_of(back), c.remote_mode) << c.name << ": the remote file's bits";
    EXPECT_TRUE(read_file(back) == read_file(local)) << c.name;
  }
  EXPECT_EQ(recv(*client, dir_ / "asked", dir_ / "big.remote", 0604).e.message, "");
  EXPECT_EQ(mode_of(dir_ / "asked"), 0604u);
}

// A local file that cannot be opened makes send throw before returning, with no callback; every
// other failure here comes through the callback, and the client keeps working afterwards.
TEST_F(SshClient, TransferFailuresReachTheCallback) {
  const std::unique_ptr<ssh2> client = connected();
  write_file(dir_ / "file", "content");

  bool called = false;
  try {
    client->send([&](const error&, unsigned long long, unsigned long long) { called = true; }, dir_ / "missing",
                 dir_ / "remote", 0, 0, 0);
    ADD_FAILURE() << "a missing local file was sent";
  } catch (const ssh_exception::shell& e) {
    const std::string text = e.what();
    const std::string expected =
        "unable to open file \"" + dir_ / "missing" + "\" because of no such file or directory (errno=2)";
    // Only the start is compared, as the message may go on after it.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
  }
  EXPECT_FALSE(called) << "a throw calls no callback";

  // The remote file exists; the failure is local, and no byte is counted.
  const transfer_result_t into_nowhere = recv(*client, dir_ / "no/such/dir/file", dir_ / "file", 0);
  EXPECT_EQ(into_nowhere.e.message, "no such file or directory (errno=2)");
  EXPECT_EQ(into_nowhere.bytes, 0u);

  EXPECT_NE(recv(*client, dir_ / "got", dir_ / "missing", 0).e.message, "");
  EXPECT_NE(send(*client, dir_ / "file", dir_ / "no/such/dir/file", 0).e.message, "");
  // The client goes on after failures.
  EXPECT_EQ(recv(*client, dir_ / "got", dir_ / "file", 0).e.message, "");
  EXPECT_EQ(read_file(dir_ / "got"), "content");
}

// Whether this process holds a descriptor of the file.
bool holds_open(const std::string& path) {
  // Each entry of /proc/self/fd links to the file it is open on; read_symlink with an error code
  // gives an empty path for a descriptor closed meanwhile, so such an entry never matches.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) return true;
  }
  return false;
}

// Each case uploads 16 MiB into a FIFO that is not read after the first bytes, ends the stalled
// transfer by cancel, by a copy timeout or by destroying the client, and checks the error, a
// partial byte count and that the local file is closed.
TEST_F(SshClient, StalledUploadEndsByCancelTimeoutOrDestruction) {
  // The server writes the upload into a pipe that the test stops reading: the transfer stalls
  // once the pipe and the channel's window are full.
  const std::string local = dir_ / "upload";
  write_file(local, random_bytes(16 << 20));
  const struct {
    const char* action;
    const char* message;
  } cases[] = {
      {"cancel", "software caused connection abort"},
      {"timeout", "connection timed out"},
      {"destroy", "handler call lost"},
  };
  for (const auto& c : cases) {
    const std::string fifo = dir_ / (std::string("fifo-") + c.action);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the read end non-blocking returns at once, though no writer exists yet.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    std::unique_ptr<ssh2> client = connected();
    // The limit holds for every wait of the transfer, those of its start included, which take
    // a while on a loaded machine: far beyond them.
    if (std::string(c.action) == "timeout") client->copy_timeout(runtime::timegap_t(15, 0));
    std::future<transfer_result_t> result;
    client->send(transfer_promise(result), local, fifo, 0, 0, 0);
    pollfd data{reader, POLLIN, 0};
    // Readable data shows that the transfer has begun before it is ended; the wait lasts up to a
    // minute.
    ASSERT_EQ(::poll(&data, 1, 60000), 1) << c.action << ": no data reached the server";

    if (std::string(c.action) == "cancel") client->cancel();
    // Destroying the client while the transfer is pending still calls the handler, with "handler
    // call lost".
    if (std::string(c.action) == "destroy") client.reset();
    const transfer_result_t r = await(result);
    EXPECT_EQ(r.e.message, c.message) << c.action;
    EXPECT_GT(r.bytes, 0u) << c.action;
    // Above zero and below the file's 16 MiB, since the stall stops the transfer partway.
    EXPECT_LT(r.bytes, 16u << 20) << c.action;
    EXPECT_FALSE(holds_open(local)) << c.action << ": the local file is closed";
    ::close(reader);
  }
}

// cat waits for input that never comes, so the command is still running when the client is
// destroyed. The callback counts its calls and sets the promise only on the first, so a second
// call shows in the count instead of throwing from set_value.
TEST_F(SshClient, DestroyedClientLosesItsCommandOnce) {
  std::unique_ptr<ssh2> client = connected();
  int calls = 0;
  auto done = std::make_shared<std::promise<exec_result_t>>();
  std::future<exec_result_t> result = done->get_future();
  client->exec(
      [&calls, done](const error& e, std::string&& message, int status, std::string&& signal, std::string&& out,
                     std::string&& err) {
        if (++calls == 1) done->set_value({e, message, status, signal, out, err});
      },
      "touch " + dir_ / "started" + "; cat");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / "started"); }));
  client.reset();
  const exec_result_t r = await(result);
  EXPECT_EQ(r.e.message, "handler call lost");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls, 1);
}

// The server's log records the goodbye the client sends on disconnect.
TEST_F(SshClient, DisconnectSaysGoodBye) {
  std::unique_ptr<ssh2> client = connected();
  auto done = std::make_shared<std::promise<error>>();
  std::future<error> result = done->get_future();
  client->disconnect([done](const error& e) { done->set_value(e); });
  EXPECT_EQ(await(result).message, "");
  EXPECT_TRUE(log_shows([&] { return server_->log(); }, ":11: good bye!")) << server_->log();

  bool again = false;
  // This callback has run before disconnect returns, since the check follows with no wait; a
  // disconnected client also refuses connect by throwing.
  client->disconnect([&](const error& e) { again = e.message.empty(); });
  EXPECT_TRUE(again) << "a second disconnect reports success at once";
  EXPECT_THROW(client->connect([](const error&) {}), ssh_exception::shell);
}

// The connect callback sets the promise and then throws; the exception is logged once at ERROR
// level and the client still runs commands.
TEST_F(SshClient, AThrowingCallbackLeavesTheClientWorking) {
  log_lines_t log("Network:ERROR");
  std::unique_ptr<ssh2> made = client(2, client_key_, "");
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> result = reached->get_future();
  made->connect([reached](const error&) {
    reached->set_value();
    throw std::runtime_error("callback trouble");
  });
  await(result);
  EXPECT_EQ(run(*made, "echo still here").out, "still here\n");
  EXPECT_EQ(log.with("callback trouble").size(), 1u) << log.text();
}

}  // namespace

namespace network::ssh {
// The trace handler is reached only from libssh2's debug builds: called here directly.
TEST(SshTrace, SavesTheServersWordsOfARefusedScpOpen) {
  // The impl is made directly and init() called; trace gets a null first argument and the impl as
  // its context.
  asio::io_context io;
  const auto record = std::make_shared<ssh2::impl>(io);
  record->init();
  // After "SCP: got 01 scp: " the server's text is saved with a trailing period and line end
  // dropped and a leading capital lowered, as "Permission" becomes "permission". A sent line, an
  // empty text or capture switched off leaves the previous value.
  const struct {
    bool capture;
    std::string message;
    const char* saved;
  } cases[] = {
      {true, "SCP: got 01 scp: /x/y: No such file or directory.\n", "/x/y: No such file or directory"},
      {true, "SCP: got 01 scp: Permission denied\r\n", "permission denied"},
      {true, "SCP: sent C0644 5 y\n", "earlier"},
      {true, "SCP: got 01 scp: ", "earlier"},
      {false, "SCP: got 01 scp: refused\n", "earlier"},
  };
  for (const auto& c : cases) {
    // Reset before each case, so a value left unchanged reads "earlier".
    record->scp_error = "earlier";
    record->capture_scp_error = c.capture;
    ssh2::impl::trace(nullptr, record.get(), c.message.data(), c.message.size());
    EXPECT_EQ(record->scp_error, c.saved) << c.message;
  }
}
}  // namespace network::ssh
