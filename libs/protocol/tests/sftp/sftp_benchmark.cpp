// A download through the SFTP client beside OpenSSH's sftp client, in one run: both fetch the
// same file from OpenSSH's sftp-server, 32 KiB reads with 16 in flight. Ours goes through the
// bridge (every packet an "SFTP" command made by the command builder and read by the command
// parser); sftp writes to /dev/null, ours counts the bytes. The file is made in a temporary
// directory and read from the page cache by both. Goal: at least half of sftp's rate.
// Usage: kstprotocol-sftp-benchmark [MiB, default 1024] [runs, default 3]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bridge.h"
#include "child_process.h"
#include "piped_process.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void make_file(const std::string& path, unsigned mebibytes) {
  std::string block(1 << 20, '\0');
  std::mt19937 gen(1);
  for (char& c : block) c = static_cast<char>(gen());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (unsigned i = 0; i < mebibytes; ++i) {
    block[0] = static_cast<char>(i);
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) fail("write failed");
  }
  ::close(fd);
}

double ours(const kst_testing::temp_dir_t& dir, const std::vector<std::string>& server, unsigned long long expected) {
  kst_testing::piped_process_t process(server, dir / "server.log");
  kst_proto_testing::sftp_bridge_t bridge(process, kst_proto_testing::sftp_bridge_t::mode_t::packets, "docs");
  const auto client = bridge.client();
  unsigned long long bytes = 0;
  const auto start = clock_type::now();
  const auto status = kst_proto_testing::download(
      bridge, client, "big", 32768, 16, [&](std::uint64_t, const runtime::lstr_t& piece) { bytes += piece.length; });
  const double seconds = seconds_since(start);
  if (status.code != 0 || bytes != expected) fail("download failed: " + status.message);
  return seconds;
}

double theirs(const kst_testing::temp_dir_t& dir, const std::vector<std::string>& server) {
  std::string command;
  for (const std::string& a : server) command += (command.empty() ? "" : " ") + a;
  kst_testing::write_file(dir / "batch", "get big /dev/null\n");
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "sftp.out";
  const auto start = clock_type::now();
  kst_testing::child_process_t sftp({"sftp", "-q", "-B", "32768", "-R", "16", "-D", command, "-b", dir / "batch"},
                                    options);
  if (sftp.wait() != 0) fail("sftp failed: " + kst_testing::read_file(options.output_file));
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned mebibytes = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1024;
  const unsigned runs = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3;
  kst_testing::temp_dir_t dir("kst-sftp-bench");
  const std::vector<std::string> server = kst_proto_testing::sftp_server_argv(dir.path());
  if (server.empty() || kst_testing::find_program("sftp").empty())
    fail("openssh-sftp-server and openssh-client are needed");
  make_file(dir / "big", mebibytes);

  double best_ours = 1e30;
  double best_theirs = 1e30;
  for (unsigned i = 0; i < runs; ++i) {
    const double t = theirs(dir, server);
    const double o = ours(dir, server, static_cast<unsigned long long>(mebibytes) << 20);
    std::printf("run %u: sftp %.3f s, client %.3f s\n", i + 1, t, o);
    best_theirs = std::min(best_theirs, t);
    best_ours = std::min(best_ours, o);
  }
  std::printf("download of %u MiB, 32 KiB reads, 16 in flight (best of %u)\n", mebibytes, runs);
  std::printf("  sftp -D sftp-server  %8.3f s  %8.0f MiB/s\n", best_theirs, mebibytes / best_theirs);
  std::printf("  client via bridge    %8.3f s  %8.0f MiB/s  (%.2f of sftp)\n", best_ours, mebibytes / best_ours,
              best_theirs / best_ours);
  return 0;
}
