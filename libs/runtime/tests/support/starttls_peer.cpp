#include "starttls_peer.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kst_testing {

namespace {

const std::string script = KST_TEST_SUPPORT_DIR "/starttls_peer.py";

std::string content(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::runtime_error&) {
    return {};
  }
}

}  // namespace

starttls_peer_t::starttls_peer_t(const std::string& certificate, const std::string& key) : dir_("kst-starttls") {
  // The server takes one connection: it says when it listens instead of being probed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    child_process_t::options_t how;
    how.output_file = dir_ / "output";
    process_ = child_process_t({"python3", script, "server", std::to_string(port_), certificate, key}, how);
    for (int wait = 0; wait < 500 && process_.running(); ++wait) {
      if (content(how.output_file).find("listening") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_.stop();
  }
  throw std::runtime_error("the start-TLS server did not start: " + content(dir_ / "output"));
}

starttls_peer_t::starttls_peer_t(unsigned short port) : dir_("kst-starttls"), port_(port) {
  child_process_t::options_t how;
  how.output_file = dir_ / "output";
  process_ = child_process_t({"python3", script, "client", std::to_string(port)}, how);
}

std::string starttls_peer_t::finish() {
  for (int wait = 0; wait < 500 && process_.running(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  process_.stop();
  const std::string output = content(dir_ / "output");
  const std::size_t line = output.find("clear=");
  return line == std::string::npos ? output : output.substr(line, output.find('\n', line) - line);
}

}  // namespace kst_testing
