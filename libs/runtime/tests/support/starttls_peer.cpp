/*
 * Runs the start-TLS script under python in server or client mode, with everything it prints kept
 * in a private directory. The server's port comes from the line the script prints. finish() waits
 * for the script to end, stops it and picks one line out of that output.
 */
#include "starttls_peer.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "local_peer.h"

namespace kst_testing {

namespace {

const std::string script = KST_TEST_SUPPORT_DIR "/starttls_peer.py";

}  // namespace

starttls_peer_t::starttls_peer_t(const std::string& certificate, const std::string& key, unsigned connections)
    : dir_("kst-starttls") {
  // The server takes a set number of connections: it names the port it listens on instead of
  // being probed.
  child_process_t::options_t how;
  how.output_file = dir_ / "output";
  // Port 0 makes the script bind a port the system picks. The output file is read both here for
  // the port and later by finish().
  process_ = child_process_t({k_python, script, "server", "0", certificate, key, std::to_string(connections)}, how);
  port_ = wait_for_port_line("the start-TLS server", process_, how.output_file);
}

starttls_peer_t::starttls_peer_t(unsigned short port) : dir_("kst-starttls"), port_(port) {
  child_process_t::options_t how;
  how.output_file = dir_ / "output";
  process_ = child_process_t({k_python, script, "client", std::to_string(port)}, how);
}

std::string starttls_peer_t::finish() {
  const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
  while (process_.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The script has ended or the wait ran out; stop() reaps it either way, so the log is complete
  // before it is read.
  process_.stop();
  const std::string output = read_log(dir_ / "output");
  // A failure line wins over a result line. Output holding both "clear=a|tls=b" and "failed: x"
  // gives "failed: x", cut at the end of its line.
  std::size_t line = output.find("failed: ");
  if (line == std::string::npos) line = output.find("clear=");
  return line == std::string::npos ? output : output.substr(line, output.find('\n', line) - line);
}

}  // namespace kst_testing
