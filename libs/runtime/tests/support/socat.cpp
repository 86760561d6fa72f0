#include "socat.h"

#include <stdexcept>
#include <vector>

#include "local_peer.h"

namespace kst_testing {

namespace {

std::vector<std::string> listener_argv(socat_listener_t::kind_t kind, unsigned short port) {
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  switch (kind) {
    case socat_listener_t::kind_t::echo: return {"socat", listen, "PIPE"};
    case socat_listener_t::kind_t::sink: return {"socat", "-u", listen, "OPEN:/dev/null,wronly"};
    case socat_listener_t::kind_t::close: return {"socat", "-t", "0", listen, "EXEC:/bin/true"};
    // Closed without a shutdown first: with a linger time of 0 the close sends RST alone.
    case socat_listener_t::kind_t::reset:
      return {"socat", "-t", "0", listen + ",linger=0,shut-close", "EXEC:/bin/true"};
  }
  return {};
}

}  // namespace

socat_listener_t::socat_listener_t(kind_t kind) : dir_("kst-socat") {
  if (find_program("socat").empty()) throw std::runtime_error("socat is not installed");
  // A port free a moment ago may be taken meanwhile: a start that fails is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_tcp_port();
    child_process_t::options_t how;
    how.output_file = dir_ / "output";
    process_ = child_process_t(listener_argv(kind, port_), how);
    if (process_.wait_for_tcp(port_)) return;
    // A port taken meanwhile ends the peer at once: only then is another one tried.
    if (process_.running() || attempt == 4) break;
  }
  throw std::runtime_error(start_failure("socat", process_, dir_ / "output"));
}

std::string socat_listener_t::output() const {
  try {
    return read_file(dir_ / "output");
  } catch (const std::runtime_error&) {
    return {};
  }
}

child_process_t socat_send(unsigned short port, const std::string& file) {
  return child_process_t({"socat", "-u", "OPEN:" + file + ",rdonly", "TCP:127.0.0.1:" + std::to_string(port)});
}

}  // namespace kst_testing
