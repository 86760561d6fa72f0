/*
 * Builds socat command lines for loopback listeners of four kinds and starts them through
 * start_listening_peer, which picks the port and captures the output in a private directory.
 * socat_send starts a one-way client that copies a file to a port.
 */
#include "socat.h"

#include <stdexcept>
#include <vector>

#include "local_peer.h"

namespace kst_testing {

namespace {

std::vector<std::string> listener_argv(socat_listener_t::kind_t kind, unsigned short port) {
  // fork serves each connection in a child so the listener keeps accepting, and reuseaddr allows
  // the port to be bound again right after use.
  const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  switch (kind) {
    case socat_listener_t::kind_t::echo: return {"socat", listen, "PIPE"};
    // -u copies only from the connection into /dev/null, so nothing is sent back.
    case socat_listener_t::kind_t::sink: return {"socat", "-u", listen, "OPEN:/dev/null,wronly"};
    // -t 0 lets socat close right after /bin/true ends, which produces the immediate FIN.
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
  listening_peer_t started =
      start_listening_peer("socat", [kind](unsigned short port) { return listener_argv(kind, port); }, dir_ / "output");
  port_ = started.port;
  process_ = std::move(started.process);
}

std::string socat_listener_t::output() const {
  // An output file that does not exist yet reads as empty.
  try {
    return read_file(dir_ / "output");
  } catch (const std::runtime_error&) {
    return {};
  }
}

child_process_t socat_send(unsigned short port, const std::string& file) {
  // -u copies only from the file to the connection; socat closes at the file's end.
  return child_process_t({"socat", "-u", "OPEN:" + file + ",rdonly", "TCP:127.0.0.1:" + std::to_string(port)});
}

}  // namespace kst_testing
