// The SSH client object, the construction and destruction of its record, the queueing of steps
// on the strand and the control records of commands and transfers.
#include "internet/ssh/ssh2.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "internet/exceptions/kinds.h"
#include "internet/module/tunables.h"
#include "module/traces.h"
#include "network/setup/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"
#include "runtime/time/timers.h"
#include "ssh/impl.h"

namespace network::ssh {

using detail::ssh_trace;
using exceptions_namespace::ssh_exception;

namespace {

// Logs an exception that a callback let out where nothing can take it.
void callback_failed(const char* where) noexcept {
  // The bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block. A std::exception is logged with its text; anything else is logged with no
  // exception object.
  try {
    throw;
  } catch (const std::exception& e) {
    // The %% survives d_format as %s, which log then fills from the exception: for "command" the
    // format becomes "Unable to run the SSH command callback because of %s".
    exceptions::impl::log(0, runtime::logging::SS_NETWORK,
                          runtime::d_format("Unable to run the SSH %s callback because of %%s", where).c_str(), &e);
  } catch (...) {
    exceptions::impl::log(0, runtime::logging::SS_NETWORK,
                          runtime::d_format("Unable to run the SSH %s callback because of %%s", where).c_str(),
                          nullptr);
  }
}

}  // namespace

session_t::~session_t() {
  // The socket is shut down or was never used: nothing here can wait for the server.
  libssh2_session_set_blocking(handle, 1);
  libssh2_session_free(handle);
  // fd stays -1 unless impl::close handed the released descriptor over; only then does the session
  // close it, and only after libssh2_session_free.
  if (fd != -1) ::close(fd);
}

void channel_t::reset(LIBSSH2_CHANNEL* handle, const sh_session_t& session) noexcept {
  // The old channel is freed while session_ still holds its session, because session_ is replaced
  // only afterwards.
  if (handle_ != nullptr) libssh2_channel_free(handle_);
  handle_ = handle;
  // A share of the session is kept only while a channel is held, so an empty channel_t keeps no
  // session alive; reset() with no arguments frees the channel and drops the share, as the
  // destructor needs.
  session_ = handle != nullptr ? session : nullptr;
}

// Records.

ssh2::impl::exec_ctl::~exec_ctl() {
  // done is set by complete, so a lost call is reported only when no step ended the command.
  if (done) return;
  try {
    // A destructor must not let an exception out: one thrown by the handler is logged through
    // callback_failed instead.
    complete(error("handler call lost"));
  } catch (...) {
    callback_failed("command");
  }
}

void ssh2::impl::exec_ctl::complete(const error& e) {
  // done is set before the handler runs, so a throwing handler, or an end reached from inside it,
  // cannot lead to a second call.
  done = true;
  // The result strings are moved into the call, so they are empty afterwards; an empty handler
  // only marks the record done.
  if (handler) handler(e, std::move(exit_message), exit_status, std::move(exit_signal), std::move(out), std::move(err));
}

// started is the steady time at creation, from which complete reports the elapsed time, waits for
// the channel included.
ssh2::impl::transfer_ctl::transfer_ctl(transfer_handler&& on_done, const std::string& local, const std::string& remote,
                                       int bits, long modified, long accessed)
    : started(runtime::timers::steady()),
      handler(std::move(on_done)),
      local_path(local),
      remote_path(remote),
      mtime(modified),
      atime(accessed),
      mode(bits) {}

ssh2::impl::transfer_ctl::~transfer_ctl() {
  if (!done) {
    try {
      complete(error("handler call lost"));
    } catch (...) {
      callback_failed("transfer");
    }
  }
  // Closes a descriptor that complete did not close, as when copy_to marks the record done after
  // open_local opened the file but fstat failed.
  if (fd != -1) runtime::file::close(fd);
}

void ssh2::impl::transfer_ctl::complete(const error& e) {
  done = true;
  // The local file and the channel are released before the handler runs, so neither is still held
  // during the callback.
  if (fd != -1) {
    runtime::file::close(fd);
    fd = -1;
  }
  channel.reset();
  const std::uint64_t elapsed = runtime::timers::steady() - started;
  ssh_trace("ssh::eval fhandler=%p", static_cast<void*>(&handler));
  if (handler) handler(e, transferred, elapsed);
}

void ssh2::impl::transfer_ctl::open_local() {
  // The file is opened read-only; on failure the system error is captured straight away and raised
  // as ssh_exception to copy_to's caller.
  if (!runtime::file::open(fd, local_path.c_str(), runtime::file::OF_READONLY, 0)) {
    const runtime::error_saver_t saver;
    ssh_exception::raise("unable to open file \"%s\" because of %s", local_path.c_str(), get_last_error(saver).c_str());
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const runtime::error_saver_t saver;
    ssh_exception::raise("unable to get stat of file \"%s\" because of %s", local_path.c_str(),
                         get_last_error(saver).c_str());
  }
  // st_mode keeps the file type bits too; scp_to masks with 0777, so a regular file of mode
  // 0100644 is sent as 0644.
  file_mode = static_cast<std::uint16_t>(status.st_mode);
  size = static_cast<std::uint64_t>(status.st_size);
}

// The record.

ssh2::impl::impl(asio::io_context& context)
    : io(context), strand(context), socket(context), timer(timers::steady::create(context)) {
  // If make_shared throws, no session_t owns the handle yet, so it is freed here before
  // rethrowing.
  LIBSSH2_SESSION* handle = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (handle == nullptr) ssh_exception::raise("no enough memory");
  try {
    session = std::make_shared<session_t>(handle);
  } catch (...) {
    libssh2_session_free(handle);
    throw;
  }
  // Non-blocking: a libssh2 call that would block returns LIBSSH2_ERROR_EAGAIN, which each step
  // turns into a wait.
  libssh2_session_set_blocking(handle, 0);
  libssh2_trace_sethandler(handle, this, &impl::trace);
  // Without DEBUG_DEEP only SCP tracing stays on, which trace needs to catch the server's refusal
  // text.
  libssh2_trace(handle, DEBUG_DEEP ? 0x7fffffff : LIBSSH2_TRACE_SCP);
  ssh_trace("ssh2::impl::ctor %p", static_cast<void*>(this));
}

ssh2::impl::~impl() {
  // close runs first so that the socket's descriptor passes to the session, which may outlive this
  // record.
  close();
  // A record that still holds a channel may keep the session a while: it must not call back
  // into this object.
  if (session) {
    libssh2_trace(session->handle, 0);
    libssh2_trace_sethandler(session->handle, nullptr, nullptr);
  }
  ssh_trace("ssh2::impl::dtor %p", static_cast<void*>(this));
}

void ssh2::impl::init() {
  // shared_from_this throws std::bad_weak_ptr while no shared_ptr owns the record, which is why
  // the ssh2 constructor calls init only after make_shared.
  const std::shared_ptr<impl> self = shared_from_this();
  timer_closure = closure<const std::error_code&>(self, &impl::timer_handler);
  sync_timer_closure = closure<const std::error_code&>(self, &impl::sync_timer_handler);
  wait_closure = closure<const std::error_code&, sh_wait_ctl&, sh_wait_funcs&, int>(self, &impl::wait_handler);
  sync_wait_closure =
      closure<const std::error_code&, sh_wait_ctl&, sh_wait_funcs&, int>(self, &impl::sync_wait_handler);
  scp_to_closure = closure<const sh_transfer_ctl&>(self, &impl::scp_to);
  scp_from_closure = closure<const sh_transfer_ctl&>(self, &impl::scp_from);
  write_block_closure = closure<const sh_transfer_ctl&>(self, &impl::write_block);
  read_block_closure = closure<const sh_transfer_ctl&>(self, &impl::read_block);
  read_cmd_closure = closure<const sh_exec_ctl&>(self, &impl::read_cmd);
}

// dispatch may run the call at once when this thread is already in the strand; post always queues
// it, which is what a step that yields needs.
void ssh2::impl::dispatch(std::function<void()>&& call) { asio::dispatch(strand, runtime::post_func(std::move(call))); }

void ssh2::impl::post(std::function<void()>&& call) { asio::post(strand, runtime::post_func(std::move(call))); }

void ssh2::impl::step_failed(const char* name, const std::exception_ptr& failure,
                             const std::function<void(const error&)>& fail) noexcept {
  // The outer try keeps noexcept: formatting, logging or fail itself may throw, and that is only
  // logged.
  try {
    const std::string format =
        runtime::d_format("Unable to run ssh2::impl::%s %p because of %%s", name, static_cast<void*>(this));
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = exceptions::impl::what(e);
      exceptions::impl::log(0, runtime::logging::SS_NETWORK, format.c_str(), &e);
    } catch (...) {
      text = exceptions::EX_general_error;
      exceptions::impl::log(0, runtime::logging::SS_NETWORK, format.c_str(), nullptr);
    }
    // The step's operation ends with the exception's text, or the general error text for a
    // non-standard exception.
    fail(error(std::move(text)));
  } catch (...) {
    callback_failed(name);
  }
}

std::function<void(const error&)> ssh2::impl::fails(const sh_exec_ctl& ctl) {
  // The closure holds a shared copy of the record, so a pending wait's fail keeps the command
  // alive until it runs.
  return [ctl](const error& e) { end(ctl, e); };
}

std::function<void(const error&)> ssh2::impl::fails(const sh_transfer_ctl& ctl) {
  return [ctl](const error& e) { end(ctl, e); };
}

std::function<void(const error&)> ssh2::impl::fails(const sh_connect_handler& on_done) {
  return [on_done](const error& e) { end(on_done, e); };
}

void ssh2::impl::end(const sh_exec_ctl& ctl, const error& e) {
  // The done check lets fail run more than once, as after a failed wait followed by a failing
  // step, with only the first call reaching the handler.
  if (!ctl->done) ctl->complete(e);
}

void ssh2::impl::end(const sh_transfer_ctl& ctl, const error& e) {
  if (!ctl->done) ctl->complete(e);
}

void ssh2::impl::end(const sh_connect_handler& on_done, const error& e) {
  sh_connect_handler handler = on_done;
  eval(handler, e);
}

// The public object.

ssh2::ssh2(asio::io_context& io) : impl_(std::make_shared<impl>(io)) { impl_->init(); }

ssh2::~ssh2() = default;

void ssh2::server(const std::string& host, unsigned short port) { impl_->server(host, port); }

void ssh2::auth(const std::string& user, const std::string& password, unsigned int mode,
                const std::string& private_key_file, const std::string& public_key_file,
                const std::string& passphrase) {
  impl_->auth(user, password, mode, private_key_file, public_key_file, passphrase);
}

// The waits read the timeout fields each time, so a new value applies from the next wait;
// connect_timeout also bounds the waits of disconnect.
void ssh2::expected_fingerprint(const std::string& fingerprint) { impl_->expected_fingerprint = fingerprint; }

void ssh2::connect(handler&& on_done) { impl_->connect(std::move(on_done)); }

void ssh2::connect_timeout(const runtime::timegap_t& timeout) { impl_->connect_timeout = timeout; }
void ssh2::copy_timeout(const runtime::timegap_t& timeout) { impl_->copy_timeout = timeout; }
void ssh2::exec_timeout(const runtime::timegap_t& timeout) { impl_->exec_timeout = timeout; }

const std::string& ssh2::get_host() const { return impl_->host; }
const std::string& ssh2::get_user() const { return impl_->user; }
const std::string& ssh2::host_fingerprint() const { return impl_->fingerprint; }

void ssh2::exec(exec_handler&& on_done, const std::string& command) { impl_->exec(std::move(on_done), command); }

void ssh2::send(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode, long mtime,
                long atime) {
  // A mode of 0 means the local file's permission bits are sent, as scp_to decides.
  impl_->copy_to(std::move(on_done), local, remote, mode, mtime, atime);
}

void ssh2::recv(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode) {
  // A mode of 0 means the local file is created with the remote file's permission bits.
  impl_->copy_from(std::move(on_done), local, remote, mode);
}

// The cancel itself runs later on the strand: it sets the flag, cancels the socket and the timer,
// and the pending waits then fail with the cancelled code.
void ssh2::cancel() { impl_->cancel(); }

void ssh2::disconnect(handler&& on_done) { impl_->disconnect(std::move(on_done)); }

}  // namespace network::ssh
