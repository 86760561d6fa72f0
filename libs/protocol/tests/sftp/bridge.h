// Joins an SFTP client layer to a local process that serves files over its standard input and
// output, the way a text-protocol connection joins it to a remote peer: every packet the
// clients send leaves as an "SFTP" command made by the command builder, and every reply comes
// back as an "SFTP" command that the command parser reads and hands to a body writer of the
// layer. For the tests and the benchmark.
//
//   packets:  the process speaks bare SFTP packets (OpenSSH's sftp-server); the bridge reads
//             the packets out of the client's commands and wraps each reply into one.
//   commands: the process speaks "SFTP" commands itself (a hostile server that chooses the
//             framing); the bytes pass unchanged both ways.
//
// Everything runs on the thread that calls run_until: callbacks of the clients run there and
// may start further operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "piped_process.h"
#include "protocol/sftp/client_layer.h"

namespace kst_proto_testing {

class sftp_bridge_t {
 public:
  enum class mode_t { packets, commands };

  // The layer serves the one VFS `vfs`.
  sftp_bridge_t(kst_testing::piped_process_t& process, mode_t mode, const std::string& vfs);
  ~sftp_bridge_t();
  sftp_bridge_t(const sftp_bridge_t&) = delete;
  sftp_bridge_t& operator=(const sftp_bridge_t&) = delete;

  network::proto::sftp::client_layer_t& layer() { return *layer_; }
  // The client of the VFS (INIT goes out when it is made).
  network::proto::sftp::sh_client_t client() { return layer_->get_client(vfs_); }

  // Moves bytes both ways until `done` returns true (true), the process has closed its output,
  // a received command failed or the time is up (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What the received commands raised first; null while nothing did. Nothing is read after it.
  std::exception_ptr failure() const { return failure_; }

 private:
  class endpoint_t;

  unsigned send(network::request_queue&& command);
  void from_process(const char* data, std::size_t length);
  void receive(const char* data, unsigned length);

  kst_testing::piped_process_t& process_;
  const mode_t mode_;
  const std::string vfs_;
  std::shared_ptr<endpoint_t> outgoing_;  // reads the clients' commands (packets mode)
  std::shared_ptr<endpoint_t> incoming_;  // reads the commands for the clients
  std::string to_process_;                // bytes the process has still to read
  std::string from_packets_;              // reply bytes that do not make a whole packet yet
  std::exception_ptr failure_;
  unsigned seq_ = 0;
  std::unique_ptr<network::proto::sftp::client_layer_t> layer_;
};

// Moves the channel's traffic until `done` returns true (true) or the channel cannot go on
// (false): sftp_bridge_t::run_until, or the io_context of a real connection.
using run_until_t = std::function<bool(const std::function<bool()>& done)>;

// Reads a whole file through the client: open, then reads of `chunk` bytes with `window` of
// them in flight, then close. `sink` gets every piece with its offset as it arrives. The
// status of the first failure (end of file is none), or success.
network::proto::sftp::error_t download(const run_until_t& run_until, const network::proto::sftp::sh_client_t& client,
                                       const std::string& path, unsigned chunk, unsigned window,
                                       const std::function<void(std::uint64_t, const runtime::lstr_t&)>& sink);
network::proto::sftp::error_t download(sftp_bridge_t& bridge, const network::proto::sftp::sh_client_t& client,
                                       const std::string& path, unsigned chunk, unsigned window,
                                       const std::function<void(std::uint64_t, const runtime::lstr_t&)>& sink);

// The arguments that start OpenSSH's sftp-server on `dir`, logging to its standard error;
// empty when the program is not installed.
std::vector<std::string> sftp_server_argv(const std::string& dir);

}  // namespace kst_proto_testing
