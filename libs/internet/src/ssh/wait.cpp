// Waits for socket readiness under the client's one timer, cancel, the closing of the socket,
// disconnect and libssh2's trace output.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internet/module/tunables.h"
#include "module/traces.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"
#include "ssh/impl.h"

namespace network::ssh {

using detail::ssh_trace;

namespace {

// What libssh2's SCP trace writes before the server's message when the server refuses.
constexpr char k_scp_refusal[] = "SCP: got 01 scp: ";

// The read side completed by the timer's cancel or not at all.
bool unexplained(const std::error_code& result) {
  return result == asio::error::operation_aborted || result == pending_code();
}

}  // namespace

void ssh2::impl::wait(const runtime::timegap_t& timeout, const sh_wait_funcs& funcs) {
  ssh_trace("ssh2::impl::wait %p for any", static_cast<void*>(this));
  wait(timeout, funcs, libssh2_session_block_directions(session->handle));
}

void ssh2::impl::wait(const runtime::timegap_t& timeout, const sh_wait_funcs& funcs, int directions) {
  ssh_trace("ssh2::impl::wait %p for %02x", static_cast<void*>(this), directions);
  if ((directions & (LIBSSH2_SESSION_BLOCK_INBOUND | LIBSSH2_SESSION_BLOCK_OUTBOUND)) == 0) {
    return funcs->fail(error(no_direction_code()));
  }
  // A cancel that came between two waits ends the operation at its next wait, which might
  // otherwise last until its timeout.
  if (cancelled) return funcs->fail(error(cancelled_code()));
  const sh_wait_ctl ctl = std::make_shared<wait_ctl>(directions);
  // Arming the timer ends a wait still pending on it.
  timer->expires_after(timeout);
  timer->async_wait(timer_closure);
  const auto handler = [this, &ctl, &funcs](int type) {
    return [call = wait_closure, ctl = ctl, funcs = funcs, type](const std::error_code& code) mutable {
      call(code, ctl, funcs, type);
    };
  };
  if ((directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0) {
    socket.async_wait(asio::socket_base::wait_write, handler(LIBSSH2_SESSION_BLOCK_OUTBOUND));
  }
  if ((directions & LIBSSH2_SESSION_BLOCK_INBOUND) != 0) {
    socket.async_wait(asio::socket_base::wait_read, handler(LIBSSH2_SESSION_BLOCK_INBOUND));
  }
}

void ssh2::impl::wait_handler(const std::error_code& code, sh_wait_ctl& ctl, sh_wait_funcs& funcs, int type) {
  guarded(
      "wait_handler",
      [&] {
        ssh_trace("ssh2::impl::wait_handler %p type=%d %u '%s'", static_cast<void*>(this), type, code.value(),
                  describe(code).c_str());
        // The handles move on: the record of the operation is released on the strand.
        dispatch([call = sync_wait_closure, code, ctl = std::move(ctl), funcs = std::move(funcs), type]() mutable {
          call(code, ctl, funcs, type);
        });
      },
      [&](const error& e) {
        if (funcs) funcs->fail(e);
      });
}

void ssh2::impl::sync_wait_handler(const std::error_code& code, sh_wait_ctl& ctl, sh_wait_funcs& funcs, int type) {
  wait_ctl& w = *ctl;
  if (w.decided) return;
  guarded(
      "sync_wait_handler",
      [&] {
        ssh_trace("ssh2::impl::sync_wait_handler %p %c done=%d type=%d dir=%d %u '%s'", static_cast<void*>(this),
                  type == LIBSSH2_SESSION_BLOCK_INBOUND ? 'R' : 'W', w.done, type, w.dirs, code.value(),
                  describe(code).c_str());
        (type == LIBSSH2_SESSION_BLOCK_INBOUND ? w.read_result : w.write_result) = code;
        w.done |= type;
        if (!w.timer_stopped) {
          w.timer_stopped = true;
          timer->cancel();
        }
        if (w.done != w.dirs) {
          // The other direction ends aborted; its completion makes the decision.
          if (DEBUG) {
            ssh_trace("ssh2::impl::sync_wait_handler %p more wait -> cancel() %dB", static_cast<void*>(this),
                      static_cast<int>(socket.available()));
          }
          socket.cancel();
          return;
        }
        w.decided = true;
        if (cancelled) {
          ssh_trace("ssh2::impl::sync_wait_handler %p -> cancel", static_cast<void*>(this));
          return funcs->fail(error(cancelled_code()));
        }
        // One direction is ready.
        if (!w.read_result || !w.write_result) {
          if (DEBUG) {
            ssh_trace("ssh2::impl::sync_wait_handler %p -> ok %dB", static_cast<void*>(this),
                      static_cast<int>(socket.available()));
          }
          return funcs->again();
        }
        if (w.read_result == pending_code() && w.write_result == pending_code()) {
          ssh_trace("ssh2::impl::sync_wait_handler %p -> fail-none", static_cast<void*>(this));
          return funcs->fail(error(timeout_code()));
        }
        if (unexplained(w.read_result)) {
          ssh_trace("ssh2::impl::sync_wait_handler %p -> fail-w %u '%s'", static_cast<void*>(this),
                    w.write_result.value(), describe(w.write_result).c_str());
          return funcs->fail(error(unexplained(w.write_result) ? timeout_code() : w.write_result));
        }
        ssh_trace("ssh2::impl::sync_wait_handler %p -> fail-r %u '%s'", static_cast<void*>(this), w.read_result.value(),
                  describe(w.read_result).c_str());
        funcs->fail(error(w.read_result));
      },
      [&](const error& e) {
        w.decided = true;
        funcs->fail(e);
      });
}

void ssh2::impl::timer_handler(const std::error_code& code) {
  guarded(
      "timer_handler",
      [&] {
        ssh_trace("ssh2::impl::timer_handler %p %u '%s'", static_cast<void*>(this), code.value(),
                  describe(code).c_str());
        // A timer cancelled or armed anew means nothing while the client is not cancelled.
        if (code && !cancelled) return;
        dispatch([call = sync_timer_closure, code] { call(code); });
      },
      [](const error&) {});
}

void ssh2::impl::sync_timer_handler(const std::error_code& code) {
  guarded(
      "sync_timer_handler",
      [&] {
        ssh_trace("ssh2::impl::sync_timer_handler %p %u '%s'", static_cast<void*>(this), code.value(),
                  describe(code).c_str());
        if (code && !cancelled) return;
        // An expiry that met the end of its wait may arrive after the next wait armed the
        // timer anew: it must not end that one.
        if (!cancelled && timer->expires_from_now().ticks > 0) return;
        // The pending waits or connect end aborted; their handlers report the timeout.
        if (socket.is_open()) socket.cancel();
      },
      [](const error&) {});
}

void ssh2::impl::cancel() {
  ssh_trace("ssh2::impl::cancel %p", static_cast<void*>(this));
  dispatch([call = closure<>(shared_from_this(), &impl::sync_cancel)] { call(); });
}

void ssh2::impl::sync_cancel() {
  guarded(
      "sync_cancel",
      [&] {
        ssh_trace("ssh2::impl::sync_cancel %p", static_cast<void*>(this));
        cancelled = true;
        if (socket.is_open()) socket.cancel();
        timer->cancel();
      },
      [](const error&) {});
}

void ssh2::impl::close() noexcept {
  if (!socket.is_open()) return;
  std::error_code ignored;
  if (session) {
    // libssh2 may still send on the descriptor while it frees its channels: it stays open,
    // shut down, with the session, which closes it last.
    const int fd = socket.release(ignored);
    if (fd != -1) {
      ::shutdown(fd, SHUT_RDWR);
      session->fd = fd;
    }
  } else {
    socket.cancel(ignored);
    socket.close(ignored);
  }
  ssh_trace("ssh2::impl::close %p", static_cast<void*>(this));
}

void ssh2::impl::disconnect(handler&& on_done) {
  ssh_trace("ssh2::impl::disconnect %p", static_cast<void*>(this));
  if (!session) return eval(on_done, error());
  post([call = closure<const sh_connect_handler&>(shared_from_this(), &impl::try_disconnect),
        callback = std::make_shared<handler>(std::move(on_done))] { call(callback); });
}

void ssh2::impl::try_disconnect(const sh_connect_handler& on_done) {
  guarded(
      "try_disconnect",
      [&] {
        if (!session) return end(on_done, error());
        const int rc = libssh2_session_disconnect_ex(session->handle, SSH_DISCONNECT_BY_APPLICATION, "good bye!", "");
        ssh_trace("ssh2::impl::try_disconnect %p -> %d", static_cast<void*>(this), rc);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
          return wait(connect_timeout, funcs(step(&impl::try_disconnect, on_done),
                                             [call = closure<const sh_connect_handler&, const error&>(
                                                  shared_from_this(), &impl::fail_disconnect),
                                              on_done](const error& e) { call(on_done, e); }));
        }
        if (rc != 0) return fail_disconnect(on_done, error(last_error()));
        ::shutdown(socket.native_handle(), SHUT_WR);
        drain(on_done);
      },
      [&](const error& e) { fail_disconnect(on_done, e); });
}

void ssh2::impl::drain(const sh_connect_handler& on_done) {
  guarded(
      "drain",
      [&] {
        char scrap[4096];
        ssize_t n;
        while ((n = ::recv(socket.native_handle(), scrap, sizeof(scrap), MSG_DONTWAIT)) > 0) {
        }
        ssh_trace("ssh2::impl::drain %p -> %d", static_cast<void*>(this), static_cast<int>(n));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The good-bye is out: a server that does not close in time changes nothing.
          return wait(connect_timeout,
                      funcs(step(&impl::drain, on_done), [call = closure<const sh_connect_handler&, const error&>(
                                                              shared_from_this(), &impl::fail_disconnect),
                                                          on_done](const error&) { call(on_done, error()); }),
                      LIBSSH2_SESSION_BLOCK_INBOUND);
        }
        fail_disconnect(on_done, error());
      },
      [&](const error& e) { fail_disconnect(on_done, e); });
}

void ssh2::impl::fail_disconnect(const sh_connect_handler& on_done, const error& e) {
  // Freed before the callback runs: the caller may go on from there.
  close();
  if (session) {
    libssh2_trace(session->handle, 0);
    libssh2_trace_sethandler(session->handle, nullptr, nullptr);
    session.reset();
  }
  end(on_done, e);
}

void ssh2::impl::trace(LIBSSH2_SESSION*, void* context, const char* message, std::size_t length) {
  auto* self = static_cast<impl*>(context);
  try {
    if (DEBUG_DEEP && runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::msgclass::INFO)) {
      std::string text(message, length);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) text.front() = runtime::lstr_t::lc(text.front());
      detail::log_at(runtime::logging::SS_NETWORK, runtime::logging::msgclass::INFO, "ssh2::trace %p %s", context,
                     text.c_str());
    }
    if (!self->capture_scp_error) return;
    const std::string_view text(message, length);
    const std::size_t at = text.find(std::string_view(k_scp_refusal, sizeof(k_scp_refusal) - 1));
    if (at == std::string_view::npos || at + sizeof(k_scp_refusal) - 1 >= length) return;
    std::string saved(text.substr(at + sizeof(k_scp_refusal) - 1));
    normalise(saved);
    self->scp_error = std::move(saved);
    ssh_trace("ssh2::trace %p error saved '%s'", context, self->scp_error.c_str());
  } catch (...) {
    // libssh2 calls in from C: nothing may leave.
  }
}

}  // namespace network::ssh
