// SCP speed beside the scp tool, in one run against one sshd on loopback: one file (256 MiB
// unless told otherwise) sent to the server and fetched back by the SSH client (over a
// connection of its own per copy, as the tool has, and over one open connection), then by
// `scp -O` (the SCP protocol, as the client speaks it) with its default cipher and with the
// client's (aes128-ctr, hmac-sha2-256), and by plain `scp` (SFTP underneath). Prints MB/s of
// each, the best of three alternating rounds. Files live in memory (/dev/shm) when it exists,
// so that the figures are those of the transfers and not of the disk.
//
//   build/libs/internet/kstnetwork-internet-scp-benchmark [MiB]
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "internet/ssh/ssh2.h"
#include "sshd.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using network::ssh::error;

void check(const error& e, const char* what) {
  if (e.message.empty()) return;
  std::fprintf(stderr, "%s: %s\n", what, e.message.c_str());
  std::exit(1);
}

struct target_t {
  const kst_testing::sshd_t& server;
  std::string user;
  kst_testing::ssh_key_files_t key;
};

void connect(network::ssh::ssh2& client, const target_t& target) {
  client.server("127.0.0.1", target.server.port());
  client.auth(target.user, "", 2, target.key.private_key, target.key.public_key, "");
  client.expected_fingerprint(target.server.sha1_fingerprint());
  std::promise<error> connected;
  std::future<error> result = connected.get_future();
  client.connect([&connected](const error& e) { connected.set_value(e); });
  check(result.get(), "connect");
}

void disconnect(network::ssh::ssh2& client) {
  std::promise<error> closed;
  std::future<error> result = closed.get_future();
  client.disconnect([&closed](const error& e) { closed.set_value(e); });
  check(result.get(), "disconnect");
}

// Seconds of one transfer of the client.
double with_client(network::ssh::ssh2& client, bool upload, const std::string& local, const std::string& remote) {
  std::promise<error> done;
  std::future<error> result = done.get_future();
  auto on_done = [&done](const error& e, unsigned long long, unsigned long long) { done.set_value(e); };
  const auto start = clock_type::now();
  if (upload) {
    client.send(on_done, local, remote, 0644, 0, 0);
  } else {
    client.recv(on_done, local, remote, 0644);
  }
  check(result.get(), upload ? "send" : "recv");
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Seconds of one transfer over a connection of its own, connect and disconnect included.
double with_new_client(asio::io_context& io, const target_t& target, bool upload, const std::string& local,
                       const std::string& remote) {
  const auto start = clock_type::now();
  network::ssh::ssh2 client(io);
  connect(client, target);
  with_client(client, upload, local, remote);
  disconnect(client);
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Seconds of one run of the scp tool.
double with_scp(std::vector<std::string> argv, const std::string& from, const std::string& to) {
  argv.push_back(from);
  argv.push_back(to);
  const auto start = clock_type::now();
  if (kst_testing::child_process_t(argv).wait() != 0) {
    std::fprintf(stderr, "scp failed: %s -> %s\n", from.c_str(), to.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  if (const std::string why = kst_testing::sshd_t::unavailable(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  kst_testing::temp_dir_t keys("kst-bench-keys"), files("kst-bench-scp");
  const kst_testing::ssh_key_files_t key = kst_testing::make_ssh_key(keys / "client");
  kst_testing::sshd_t server(kst_testing::read_file(key.public_key));
  kst_testing::write_file(keys / "known_hosts", server.known_hosts_line() + "\n");
  const std::string user = ::getpwuid(::geteuid())->pw_name;

  const std::string source = files / "source.bin";
  {
    std::mt19937_64 random(12345);
    std::string block(1 << 20, '\0');
    FILE* out = std::fopen(source.c_str(), "wb");
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
        const std::uint64_t word = random();
        std::copy_n(reinterpret_cast<const char*>(&word), 8, &block[j]);
      }
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    const target_t target{server, user, key};
    network::ssh::ssh2 client(io);
    connect(client, target);

    const std::vector<std::string> scp_tool{"scp",
                                            "-q",
                                            "-B",
                                            "-i",
                                            key.private_key,
                                            "-P",
                                            std::to_string(server.port()),
                                            "-o",
                                            "UserKnownHostsFile=" + keys / "known_hosts"};
    std::vector<std::string> scp_legacy = scp_tool;
    scp_legacy.push_back("-O");
    std::vector<std::string> scp_same = scp_legacy;
    scp_same.insert(scp_same.end(), {"-c", "aes128-ctr", "-o", "MACs=hmac-sha2-256"});
    const std::string at = user + "@127.0.0.1:";

    struct row_t {
      const char* who;
      double up = 1e9;
      double down = 1e9;
    } rows[] = {{"client, own connection"},
                {"client, open connection"},
                {"scp -O"},
                {"scp -O, client's cipher"},
                {"scp (SFTP)"}};
    for (int round = 0; round < 3; ++round) {
      rows[0].up = std::min(rows[0].up, with_new_client(io, target, true, source, files / "up.client"));
      rows[0].down =
          std::min(rows[0].down, with_new_client(io, target, false, files / "down.client", files / "up.client"));
      rows[1].up = std::min(rows[1].up, with_client(client, true, source, files / "up.client"));
      rows[1].down = std::min(rows[1].down, with_client(client, false, files / "down.client", files / "up.client"));
      const std::vector<std::string>* tools[] = {&scp_legacy, &scp_same, &scp_tool};
      for (int i = 0; i < 3; ++i) {
        rows[i + 2].up = std::min(rows[i + 2].up, with_scp(*tools[i], source, at + files / "up.scp"));
        rows[i + 2].down = std::min(rows[i + 2].down, with_scp(*tools[i], at + files / "up.scp", files / "down.scp"));
      }
    }
    const double megabytes = double(mib << 20) / 1e6;
    std::printf("%llu MiB over loopback, best of 3 rounds\n", static_cast<unsigned long long>(mib));
    for (const row_t& row : rows) {
      std::printf("%-24s send %8.1f MB/s   recv %8.1f MB/s\n", row.who, megabytes / row.up, megabytes / row.down);
    }
    disconnect(client);
  }
  work.reset();
  runner.join();
  return 0;
}
