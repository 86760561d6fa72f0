// Remote commands: a channel of their own, the exec request, standard error and standard output
// read apart, the exit status and signal.
#include <cstring>

#include "module/traces.h"
#include "ssh/impl.h"

namespace network::ssh {

using detail::ssh_trace;

namespace {

// Pieces read per turn of the strand before the step yields to other handlers.
constexpr int k_pieces_per_turn = 32;

}  // namespace

// ctl carries the handler and command through every step, and later the channel, buffers and exit
// data. The first wait is for the outbound direction, and opening the channel follows it.
void ssh2::impl::exec(exec_handler&& on_done, const std::string& command) {
  ssh_trace("ssh2::impl::exec %p", static_cast<void*>(this));
  const sh_exec_ctl ctl = std::make_shared<exec_ctl>(std::move(on_done), command);
  try {
    wait(exec_timeout, funcs(step(&impl::exec_cmd, ctl), fails(ctl)), LIBSSH2_SESSION_BLOCK_OUTBOUND);
  } catch (...) {
    // The caller learns it from the exception: no callback as well.
    ctl->done = true;
    throw;
  }
}

void ssh2::impl::exec_cmd(const sh_exec_ctl& ctl) {
  guarded(
      "exec_cmd",
      [&] {
        // "session" is passed with its length 7, and 2097152 and 32768 go as libssh2's window and
        // packet sizes. A null channel is told apart by the session's last error number: "would
        // block" retries, anything else ends.
        LIBSSH2_CHANNEL* channel = libssh2_channel_open_ex(session->handle, "session", 7, 2097152, 32768, nullptr, 0);
        ctl->channel.reset(channel, session);
        if (channel != nullptr) {
          ssh_trace("ssh2::impl::exec_cmd %p -> OK", static_cast<void*>(this));
          return wait(exec_timeout, funcs(step(&impl::send_cmd, ctl), fails(ctl)), LIBSSH2_SESSION_BLOCK_OUTBOUND);
        }
        const int rc = libssh2_session_last_errno(session->handle);
        ssh_trace("ssh2::impl::exec %p -> %d", static_cast<void*>(this), rc);
        // Retries exec_cmd itself, with a fresh exec_timeout for each try.
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(exec_timeout, funcs(step(&impl::exec_cmd, ctl), fails(ctl)));
        end(ctl, error(last_error()));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::send_cmd(const sh_exec_ctl& ctl) {
  guarded(
      "send_cmd",
      [&] {
        // The command goes up to its first zero byte.
        const char* command = ctl->command.c_str();
        const int rc = libssh2_channel_process_startup(ctl->channel.get(), "exec", 4, command,
                                                       static_cast<unsigned>(std::strlen(command)));
        ssh_trace("ssh2::impl::send_cmd %p -> %d", static_cast<void*>(this), rc);
        // On success, reading starts at once, without a wait.
        if (rc == 0) return read_cmd(ctl);
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(exec_timeout, funcs(step(&impl::send_cmd, ctl), fails(ctl)));
        end(ctl, error(last_error()));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::read_cmd(const sh_exec_ctl& ctl) {
  guarded(
      "read_cmd",
      [&] {
        LIBSSH2_CHANNEL* channel = ctl->channel.get();
        // Each turn reads one piece: standard error when it has data, otherwise standard output.
        // For example, 40 pieces of output take 32 pieces, a post, then 8 pieces and the end of
        // file.
        for (int pieces = 0;;) {
          // Standard error first, then standard output, one piece at a time.
          const ssize_t from_err = libssh2_channel_read_ex(channel, 1, ctl->buffer, sizeof(ctl->buffer));
          ssh_trace("ssh2::impl::read_cmd %p -> stderr %d", static_cast<void*>(this), static_cast<int>(from_err));
          if (from_err > 0) {
            ctl->err.append(ctl->buffer, static_cast<std::size_t>(from_err));
          } else {
            const ssize_t from_out = libssh2_channel_read_ex(channel, 0, ctl->buffer, sizeof(ctl->buffer));
            ssh_trace("ssh2::impl::read_cmd %p -> stdout %d", static_cast<void*>(this), static_cast<int>(from_out));
            // The end of standard output ends reading, even though standard error was just checked
            // and had nothing to give.
            if (from_out == 0) {
              return wait(exec_timeout, funcs(step(&impl::close_cmd, ctl), fails(ctl)), LIBSSH2_SESSION_BLOCK_OUTBOUND);
            }
            if (from_out < 0) {
              // A negative result is a failure only when neither stream answered "would block".
              // For example, stderr 0 with stdout "would block" waits for more data.
              if (from_out != LIBSSH2_ERROR_EAGAIN && from_err != LIBSSH2_ERROR_EAGAIN) {
                return end(ctl, error(last_error()));
              }
              return wait(exec_timeout, funcs([call = read_cmd_closure, ctl] { call(ctl); }, fails(ctl)));
            }
            ctl->out.append(ctl->buffer, static_cast<std::size_t>(from_out));
          }
          // After 32 pieces the step posts itself again, so a busy stream does not hold the
          // strand. The count restarts with the new call.
          if (++pieces == k_pieces_per_turn) return post([call = read_cmd_closure, ctl] { call(ctl); });
        }
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::close_cmd(const sh_exec_ctl& ctl) {
  guarded(
      "close_cmd",
      [&] {
        LIBSSH2_CHANNEL* channel = ctl->channel.get();
        const int rc = libssh2_channel_close(channel);
        ssh_trace("ssh2::impl::close_cmd %p -> %d", static_cast<void*>(this), rc);
        // Only after the close succeeds are the exit status and signal read.
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(exec_timeout, funcs(step(&impl::close_cmd, ctl), fails(ctl)));
        if (rc != 0) return end(ctl, error(last_error()));
        ssh_trace("ssh2::impl::close_cmd %p -> OK", static_cast<void*>(this));
        ctl->exit_status = libssh2_channel_get_exit_status(channel);
        char* signal = nullptr;
        char* message = nullptr;
        std::size_t signal_length = 0;
        std::size_t message_length = 0;
        // libssh2 allocates the signal and message. They are copied only when non-empty and then
        // freed through the session. The language tag arguments are null, so the tag is not asked
        // for.
        libssh2_channel_get_exit_signal(channel, &signal, &signal_length, &message, &message_length, nullptr, nullptr);
        if (signal != nullptr && signal_length != 0) ctl->exit_signal.assign(signal, signal_length);
        if (message != nullptr && message_length != 0) ctl->exit_message.assign(message, message_length);
        libssh2_free(session->handle, signal);
        libssh2_free(session->handle, message);
        // An empty error reports success, with the output, status and signal kept in ctl.
        end(ctl, error());
      },
      [&](const error& e) { end(ctl, e); });
}

}  // namespace network::ssh
