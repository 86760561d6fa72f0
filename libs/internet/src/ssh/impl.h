// The implementation of the SSH client: its record, the control records of one operation, and
// the steps. libssh2 runs non-blocking over the socket's descriptor; whenever it would block, a
// step waits for the socket readiness it asks for (wait.cpp) and runs again.
//
// Every asynchronous completion reaches the record through a weak closure, so a destroyed
// client drops it; every step that touches the session runs on the record's strand. A command
// or transfer record calls its callback exactly once: when its last handle goes unfinished, it
// says "handler call lost".
#pragma once

#include <libssh2.h>

#include <asio/io_context.hpp>
#include <asio/io_context_strand.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "internet/ssh/ssh2.h"
#include "network/timers/steady.h"
#include "runtime/path/path.h"
#include "runtime/utils/closures.h"

namespace network::ssh {

// The libssh2 session with the socket it runs over. The client and every record that holds a
// channel share it, so a channel is always freed before its session. Once the client lets go
// of the socket (impl::close), the descriptor stays here, shut down, until the session is
// freed: libssh2 never writes to a descriptor number that something else may have reused.
struct session_t {
  LIBSSH2_SESSION* handle;
  int fd = -1;

  explicit session_t(LIBSSH2_SESSION* session) noexcept : handle(session) {}
  ~session_t();
  session_t(const session_t&) = delete;
  session_t& operator=(const session_t&) = delete;
};
using sh_session_t = std::shared_ptr<session_t>;

// A libssh2 channel with its share of the session.
class channel_t {
 public:
  channel_t() = default;
  ~channel_t() { reset(); }
  channel_t(const channel_t&) = delete;
  channel_t& operator=(const channel_t&) = delete;

  LIBSSH2_CHANNEL* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // Frees the channel held (a channel that libssh2 cannot close at once stays with its session,
  // which frees it), then holds `handle`.
  void reset(LIBSSH2_CHANNEL* handle = nullptr, const sh_session_t& session = {}) noexcept;

 private:
  sh_session_t session_;
  LIBSSH2_CHANNEL* handle_ = nullptr;
};

// Normalises an error text in place: trailing line ends and full stops go, the first letter is
// made small.
void normalise(std::string& text);

// The codes the waits report, by meaning: a wait that the timer ended, a cancelled client, a
// wait for no direction, a direction that has not completed.
std::error_code timeout_code() noexcept;
std::error_code cancelled_code() noexcept;
std::error_code no_direction_code() noexcept;
std::error_code pending_code() noexcept;

class ssh2::impl : public std::enable_shared_from_this<impl> {
 public:
  // One remote command.
  struct exec_ctl {
    exec_handler handler;
    std::string command;
    channel_t channel;
    std::string exit_signal;
    std::string exit_message;
    std::string out;
    std::string err;
    std::int32_t exit_status = -1;
    bool done = false;
    char buffer[32768];

    exec_ctl(exec_handler&& on_done, const std::string& text) : handler(std::move(on_done)), command(text) {}
    ~exec_ctl();
    exec_ctl(const exec_ctl&) = delete;
    exec_ctl& operator=(const exec_ctl&) = delete;
    void complete(const error& e);
  };

  // One SCP transfer.
  struct transfer_ctl {
    std::uint64_t started;
    transfer_handler handler;
    std::string local_path;
    std::string remote_path;
    int fd = -1;
    channel_t channel;
    std::uint16_t file_mode = 0;
    std::uint64_t size = 0;
    std::uint64_t transferred = 0;
    long mtime;
    long atime;
    int mode;
    bool done = false;
    char buffer[524288];
    char* data_begin = nullptr;
    char* data_end = nullptr;

    transfer_ctl(transfer_handler&& on_done, const std::string& local, const std::string& remote, int bits,
                 long modified, long accessed);
    ~transfer_ctl();
    transfer_ctl(const transfer_ctl&) = delete;
    transfer_ctl& operator=(const transfer_ctl&) = delete;
    void complete(const error& e);
    // Opens the local file of an upload and takes its mode and size; throws ssh_exception.
    void open_local();
  };

  // One wait for socket readiness.
  struct wait_ctl {
    std::error_code read_result = pending_code();
    std::error_code write_result = pending_code();
    int done = 0;  // directions completed: 1 incoming, 2 outgoing
    int dirs;      // directions waited for
    bool timer_stopped = false;
    bool decided = false;  // the operation was resumed or failed

    explicit wait_ctl(int directions) noexcept : dirs(directions) {}
  };

  // What to do when a wait ends: resume the operation, or end it with an error. `fail` may be
  // called more than once (a failing step after a failed wait); only the first call counts.
  struct wait_funcs {
    std::function<void()> again;
    std::function<void(const error&)> fail;
  };

  using sh_exec_ctl = std::shared_ptr<exec_ctl>;
  using sh_transfer_ctl = std::shared_ptr<transfer_ctl>;
  using sh_wait_ctl = std::shared_ptr<wait_ctl>;
  using sh_wait_funcs = std::shared_ptr<wait_funcs>;

  template <class... Args>
  using closure = runtime::closures::weak::closure<impl, void, Args...>;

  explicit impl(asio::io_context& io);
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  // Binds the closures; needs a shared pointer that owns the record.
  void init();

  // Connection (connect.cpp).
  void server(const std::string& host, unsigned short port);
  void auth(const std::string& user, const std::string& password, unsigned int mode,
            const std::string& private_key_file, const std::string& public_key_file, const std::string& passphrase);
  void connect(handler&& on_done);
  void connect_handler(const std::error_code& code, const sh_connect_handler& on_done);
  void sync_connect_handler(const std::error_code& code, const sh_connect_handler& on_done);
  void handshake(const sh_connect_handler& on_done);
  void auth_key(const sh_connect_handler& on_done);
  void auth_password(const sh_connect_handler& on_done);
  // The message of the session's last error; "unknown error" when it has none.
  std::string last_error() const;

  // Commands (exec.cpp).
  void exec(exec_handler&& on_done, const std::string& command);
  void exec_cmd(const sh_exec_ctl& ctl);
  void send_cmd(const sh_exec_ctl& ctl);
  void read_cmd(const sh_exec_ctl& ctl);
  void close_cmd(const sh_exec_ctl& ctl);

  // Transfers (transfer.cpp).
  void copy_to(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode, long mtime,
               long atime);
  void scp_to(const sh_transfer_ctl& ctl);
  void write_block(const sh_transfer_ctl& ctl);
  void write_eof_1(const sh_transfer_ctl& ctl);
  void wait_eof(const sh_transfer_ctl& ctl);
  void wait_close(const sh_transfer_ctl& ctl);
  void copy_from(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode);
  void scp_from(const sh_transfer_ctl& ctl);
  void read_block(const sh_transfer_ctl& ctl);
  // The text for a failed SCP channel open: the server's own words when libssh2 reported a
  // protocol error and the trace saved them, else last_error().
  std::string scp_error_text(int code);

  // Waits, timer, cancel and disconnect (wait.cpp).
  void wait(const runtime::timegap_t& timeout, const sh_wait_funcs& funcs, int directions);
  void wait(const runtime::timegap_t& timeout, const sh_wait_funcs& funcs);
  void wait_handler(const std::error_code& code, sh_wait_ctl& ctl, sh_wait_funcs& funcs, int type);
  void sync_wait_handler(const std::error_code& code, sh_wait_ctl& ctl, sh_wait_funcs& funcs, int type);
  void timer_handler(const std::error_code& code);
  void sync_timer_handler(const std::error_code& code);
  void cancel();
  void sync_cancel();
  void close() noexcept;
  void disconnect(handler&& on_done);
  void try_disconnect(const sh_connect_handler& on_done);
  // After the good-bye: reads what the server still sends until it closes the connection, so
  // that closing with unread data does not reset the connection before the server read it.
  void drain(const sh_connect_handler& on_done);
  void fail_disconnect(const sh_connect_handler& on_done, const error& e);
  // libssh2's trace output: the deep traces, and the server's words of a refused SCP open.
  static void trace(LIBSSH2_SESSION* session, void* context, const char* message, std::size_t length);

  // The failure functions of the three kinds of operation: each ends its operation with the
  // error, once (a command or transfer that is done, a callback that was called, stays so).
  static std::function<void(const error&)> fails(const sh_exec_ctl& ctl);
  static std::function<void(const error&)> fails(const sh_transfer_ctl& ctl);
  static std::function<void(const error&)> fails(const sh_connect_handler& on_done);
  static void end(const sh_exec_ctl& ctl, const error& e);
  static void end(const sh_transfer_ctl& ctl, const error& e);
  static void end(const sh_connect_handler& on_done, const error& e);
  static sh_wait_funcs funcs(std::function<void()>&& again, std::function<void(const error&)>&& fail) {
    return std::make_shared<wait_funcs>(wait_funcs{std::move(again), std::move(fail)});
  }
  // A fresh weak closure over a step, bound to its argument.
  template <class Arg>
  std::function<void()> step(void (impl::*member)(const Arg&), const Arg& arg) {
    return [call = closure<const Arg&>(shared_from_this(), member), arg] { call(arg); };
  }

  // Hands a call to the strand: at once when this thread already runs in it, or queued.
  void dispatch(std::function<void()>&& call);
  // Queues a call on the strand.
  void post(std::function<void()>&& call);

  // Runs a step on the strand: an exception ends its operation through `fail` instead of
  // leaving through the thread that runs the io_context.
  template <class Body, class Fail>
  void guarded(const char* name, Body&& body, Fail&& fail) noexcept {
    try {
      body();
    } catch (...) {
      step_failed(name, std::current_exception(), fail);
    }
  }
  void step_failed(const char* name, const std::exception_ptr& failure,
                   const std::function<void(const error&)>& fail) noexcept;

  asio::io_context& io;
  asio::io_context::strand strand;
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint endpoint;
  timers::sh_steady timer;
  sh_session_t session;
  std::optional<runtime::fs::path> pubkey_file;
  std::optional<runtime::fs::path> prikey_file;
  std::string passphrase;
  std::string user;
  std::string password;
  std::string host;
  std::string fingerprint;
  std::string expected_fingerprint;

  closure<const std::error_code&> timer_closure;
  closure<const std::error_code&> sync_timer_closure;
  closure<const std::error_code&, sh_wait_ctl&, sh_wait_funcs&, int> wait_closure;
  closure<const std::error_code&, sh_wait_ctl&, sh_wait_funcs&, int> sync_wait_closure;
  closure<const sh_transfer_ctl&> scp_to_closure;
  closure<const sh_transfer_ctl&> scp_from_closure;
  closure<const sh_transfer_ctl&> write_block_closure;
  closure<const sh_transfer_ctl&> read_block_closure;
  closure<const sh_exec_ctl&> read_cmd_closure;

  runtime::timegap_t connect_timeout{5, 0};
  runtime::timegap_t copy_timeout{1, 1};
  runtime::timegap_t exec_timeout{1, 2};
  std::uint32_t auth_mode = 0;
  std::string scp_error;
  bool capture_scp_error = false;
  // Set on the strand, read by the completion handlers on any thread.
  std::atomic<bool> cancelled = false;
};

// The normalised message of a code, for traces.
std::string describe(const std::error_code& code);

}  // namespace network::ssh
