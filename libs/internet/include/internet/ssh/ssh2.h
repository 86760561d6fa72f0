// The asynchronous SSH client: one object for one connection to one SSH server, driven by an
// io_context that its owner runs. It connects, checks the server's host key against the
// fingerprint the caller expects, authenticates by key files and/or password, runs commands
// and copies files by SCP. Every wait for the server is limited by a timeout, and every outcome
// reaches a callback on the client's strand.
//
//   network::ssh::ssh2 client(io);
//   client.server("build.example", 22);
//   client.auth("deploy", "", 2, key_path, key_path + ".pub", "");
//   client.expected_fingerprint("0A1B...");  // SHA-1 of the host key, 40 hexadecimal digits
//   client.connect([&](const network::ssh::error& e) {
//     if (!e.message.empty()) return report(e.message);
//     client.exec([](const network::ssh::error& e, std::string&& exit_message, int status,
//                    std::string&& exit_signal, std::string&& out, std::string&& err) { ... },
//                 "uname -a");
//   });
//   io.run();
//
// One operation runs at a time: start the next one after the callback of the previous one.
// Command and transfer callbacks are called exactly once; when the client is destroyed while
// one runs, it gets "handler call lost". Set-up errors (a host that does not resolve, missing
// settings or key files, a local file that cannot be sent) throw ssh_exception
// (internet/exceptions/kinds.h) and then call no callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internet/ssh/error.h"
#include "runtime/time/timegap.h"

namespace asio {
class io_context;
}

namespace network::ssh {

class ssh2 {
 public:
  // The outcome of a command: the error, the message that came with an exit signal, the exit
  // status (-1 when the server reported none), the exit signal's name, standard output and
  // standard error. A non-zero exit status is no error.
  using exec_handler = std::function<void(const error&, std::string&& exit_message, int exit_status,
                                          std::string&& exit_signal, std::string&& out, std::string&& err)>;
  // The outcome of a transfer: the error, the bytes moved and the nanoseconds it took.
  using transfer_handler =
      std::function<void(const error&, unsigned long long transferred, unsigned long long elapsed)>;
  using handler = std::function<void(const error&)>;

  // Throws ssh_exception "no enough memory" when libssh2 cannot make a session.
  explicit ssh2(asio::io_context& io);
  // Ends whatever runs: pending commands and transfers get "handler call lost".
  ~ssh2();
  ssh2(const ssh2&) = delete;
  ssh2& operator=(const ssh2&) = delete;

  // The server: the host is resolved at once and one of its addresses chosen.
  void server(const std::string& host, unsigned short port);
  // mode: 1 password, 2 key files, 3 both (the key first). An empty user is the login name of
  // the environment ($USER); empty key file names are id_rsa and id_rsa.pub in $HOME/.ssh.
  void auth(const std::string& user, const std::string& password, unsigned int mode,
            const std::string& private_key_file, const std::string& public_key_file, const std::string& passphrase);
  // The SHA-1 fingerprint of the server's host key in hexadecimal (any case); connect refuses
  // to start without it, and a server with another key gets no credentials.
  void expected_fingerprint(const std::string& fingerprint);
  void connect(handler&& on_done);

  // Limits of each single wait for the server (not of a whole operation): while connecting,
  // handshaking, authenticating and disconnecting (5 s), during a transfer (1 minute) and
  // during a command (1 hour). A wait that runs out reports "connection timed out".
  void connect_timeout(const runtime::timegap_t& timeout);
  void copy_timeout(const runtime::timegap_t& timeout);
  void exec_timeout(const runtime::timegap_t& timeout);

  const std::string& get_host() const;  // the chosen address and port, "127.0.0.1:22"
  const std::string& get_user() const;
  const std::string& host_fingerprint() const;  // after the handshake: 40 upper-case hexadecimal digits

  // Runs the command (up to its first zero byte) in a channel of its own.
  void exec(exec_handler&& on_done, const std::string& command);
  // Copies a local file to the server. mode: the permission bits of the remote file (0: those
  // of the local file); mtime and atime: its times. Throws ssh_exception when the local file
  // cannot be opened or examined.
  void send(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode, long mtime,
            long atime);
  // Copies a file of the server to a local file, created or truncated with the permission bits
  // of mode (0: those of the remote file).
  void recv(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode);

  // Makes every later wait of the client fail with "software caused connection abort"; the
  // client stays cancelled. Any thread may call it.
  void cancel();
  // Says "good bye!" to the server, then frees the session and closes the connection, whatever
  // the server answers. A second call reports success at once.
  void disconnect(handler&& on_done);

  class impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace network::ssh
