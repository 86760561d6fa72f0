// SCP transfers: uploads from a local file, downloads into one, in blocks of 512 KiB.
#include <cerrno>

#include "internet/exceptions/kinds.h"
#include "module/traces.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "ssh/impl.h"

namespace network::ssh {

using detail::ssh_trace;

namespace {

// Channel reads or writes per turn of the strand before the step yields to other handlers.
constexpr int k_blocks_per_turn = 32;

}  // namespace

// open_local runs on the caller's thread, so a missing local file throws to the caller rather than
// reaching the handler.
void ssh2::impl::copy_to(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode,
                         long mtime, long atime) {
  ssh_trace("ssh2::impl::copy_to %p -> '%s' '%s'", static_cast<void*>(this), local.c_str(), remote.c_str());
  const sh_transfer_ctl ctl = std::make_shared<transfer_ctl>(std::move(on_done), local, remote, mode, mtime, atime);
  try {
    ctl->open_local();
    // The saved refusal is cleared and capture turned on before the first step, so trace can catch
    // the server's words for this transfer only.
    scp_error.clear();
    capture_scp_error = true;
    // The first step waits for the socket to be writable, so scp_to always starts from a wait
    // completion on the strand.
    wait(copy_timeout, funcs([call = scp_to_closure, ctl] { call(ctl); }, fails(ctl)), LIBSSH2_SESSION_BLOCK_OUTBOUND);
  } catch (...) {
    // The caller learns it from the exception: no callback as well.
    ctl->done = true;
    throw;
  }
}

void ssh2::impl::scp_to(const sh_transfer_ctl& ctl) {
  guarded(
      "scp_to",
      [&] {
        // An explicit mode wins over the file's: mode 0 with a file of 0100755 sends 0755, mode
        // 0640 sends 0640 whatever the file.
        const int bits = (ctl->mode != 0 ? ctl->mode : ctl->file_mode) & 0777;
        LIBSSH2_CHANNEL* channel = libssh2_scp_send64(session->handle, ctl->remote_path.c_str(), bits,
                                                      static_cast<libssh2_int64_t>(ctl->size), ctl->mtime, ctl->atime);
        // A null channel is stored as well, which frees any channel held before.
        ctl->channel.reset(channel, session);
        if (channel != nullptr) {
          // Capture stops once the channel is open, so later SCP traces cannot replace the saved
          // text.
          capture_scp_error = false;
          ssh_trace("ssh2::impl::scp_to %p -> OK", static_cast<void*>(this));
          return wait(copy_timeout, funcs([call = write_block_closure, ctl] { call(ctl); }, fails(ctl)),
                      LIBSSH2_SESSION_BLOCK_OUTBOUND);
        }
        const int rc = libssh2_session_last_errno(session->handle);
        ssh_trace("ssh2::impl::scp_to %p -> %d", static_cast<void*>(this), rc);
        // A null channel with no session error raises an exception, which guarded turns into the
        // end of the transfer.
        if (rc == 0) ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "rc");
        if (rc == LIBSSH2_ERROR_EAGAIN) {
          // With no direction given, the wait takes the directions libssh2 reports it is blocked
          // on.
          return wait(copy_timeout, funcs([call = scp_to_closure, ctl] { call(ctl); }, fails(ctl)));
        }
        end(ctl, error(scp_error_text(rc)));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::write_block(const sh_transfer_ctl& ctl) {
  guarded(
      "write_block",
      [&] {
        transfer_ctl& t = *ctl;
        // The buffer is refilled only when empty; a partial write advances data_begin so the rest
        // goes out on the next pass.
        for (int writes = 0;;) {
          if (t.data_begin == t.data_end) {
            t.data_begin = t.buffer;
            const int n = runtime::file::read(t.fd, t.buffer, sizeof(t.buffer));
            // errno is saved at once, before the trace call can change it.
            const int saved = errno;
            ssh_trace("ssh2::impl::write_block %p read -> %d", static_cast<void*>(this), n);
            // End of file with the buffer empty means every byte was written, so the next step
            // sends EOF once the socket is writable.
            if (n == 0) {
              return wait(copy_timeout, funcs(step(&impl::write_eof_1, ctl), fails(ctl)),
                          LIBSSH2_SESSION_BLOCK_OUTBOUND);
            }
            if (n < 0) return end(ctl, error(saved));
            t.data_end = t.data_begin + n;
          }
          const ssize_t w = libssh2_channel_write_ex(t.channel.get(), 0, t.data_begin,
                                                     static_cast<std::size_t>(t.data_end - t.data_begin));
          ssh_trace("ssh2::impl::write_block %p write %luB -> %d", static_cast<void*>(this),
                    static_cast<unsigned long>(t.data_end - t.data_begin), static_cast<int>(w));
          // On EAGAIN data_begin and data_end stay, so the same bytes are retried after the wait.
          if (w == LIBSSH2_ERROR_EAGAIN) {
            return wait(copy_timeout, funcs([call = write_block_closure, ctl] { call(ctl); }, fails(ctl)));
          }
          if (w < 0) return end(ctl, error(last_error()));
          t.data_begin += w;
          t.transferred += static_cast<std::uint64_t>(w);
          // After 32 channel writes the step is queued anew, letting other handlers on the strand
          // run between turns.
          if (++writes == k_blocks_per_turn) return post([call = write_block_closure, ctl] { call(ctl); });
        }
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::write_eof_1(const sh_transfer_ctl& ctl) {
  guarded(
      "write_eof_1",
      [&] {
        // Success needs three steps in order: send EOF, wait for the server's EOF, wait for the
        // channel to close; the handler hears success only after the close.
        const int rc = libssh2_channel_send_eof(ctl->channel.get());
        ssh_trace("ssh2::impl::write_eof_1 %p -> %d", static_cast<void*>(this), rc);
        if (rc == 0) return wait_eof(ctl);
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(copy_timeout, funcs(step(&impl::write_eof_1, ctl), fails(ctl)));
        end(ctl, error(last_error()));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::wait_eof(const sh_transfer_ctl& ctl) {
  guarded(
      "wait_eof",
      [&] {
        const int rc = libssh2_channel_wait_eof(ctl->channel.get());
        ssh_trace("ssh2::impl::wait_eof %p -> %d", static_cast<void*>(this), rc);
        if (rc == 0) return wait_close(ctl);
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(copy_timeout, funcs(step(&impl::wait_eof, ctl), fails(ctl)));
        end(ctl, error(last_error()));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::wait_close(const sh_transfer_ctl& ctl) {
  guarded(
      "wait_close",
      [&] {
        const int rc = libssh2_channel_wait_closed(ctl->channel.get());
        ssh_trace("ssh2::impl::wait_close %p -> %d", static_cast<void*>(this), rc);
        if (rc == 0) return end(ctl, error());
        if (rc == LIBSSH2_ERROR_EAGAIN) return wait(copy_timeout, funcs(step(&impl::wait_close, ctl), fails(ctl)));
        end(ctl, error(last_error()));
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::copy_from(transfer_handler&& on_done, const std::string& local, const std::string& remote, int mode) {
  ssh_trace("ssh2::impl::copy_from %p -> '%s' '%s'", static_cast<void*>(this), local.c_str(), remote.c_str());
  // A download has no times to set, so mtime and atime are 0.
  const sh_transfer_ctl ctl = std::make_shared<transfer_ctl>(std::move(on_done), local, remote, mode & 0777, 0, 0);
  scp_error.clear();
  capture_scp_error = true;
  // No wait comes first: the download starts on the strand, and the local file is opened only once
  // the remote mode is known.
  dispatch([call = scp_from_closure, ctl] { call(ctl); });
}

void ssh2::impl::scp_from(const sh_transfer_ctl& ctl) {
  guarded(
      "scp_from",
      [&] {
        libssh2_struct_stat status{};
        // scp_recv2 fills status with the remote file's mode and size, which bound the transfer.
        LIBSSH2_CHANNEL* channel = libssh2_scp_recv2(session->handle, ctl->remote_path.c_str(), &status);
        ctl->channel.reset(channel, session);
        if (channel == nullptr) {
          const int rc = libssh2_session_last_errno(session->handle);
          ssh_trace("ssh2::impl::scp_from %p -> %d", static_cast<void*>(this), rc);
          if (rc == 0) ::exceptions_namespace::BUG_exception::raise("assertion failed: %s", "rc");
          if (rc == LIBSSH2_ERROR_EAGAIN) {
            return wait(copy_timeout, funcs([call = scp_from_closure, ctl] { call(ctl); }, fails(ctl)));
          }
          return end(ctl, error(scp_error_text(rc)));
        }
        capture_scp_error = false;
        ssh_trace("ssh2::impl::scp_from %p -> OK", static_cast<void*>(this));
        ctl->file_mode = static_cast<std::uint16_t>(status.st_mode);
        ctl->size = static_cast<std::uint64_t>(status.st_size);
        const int bits = (ctl->mode != 0 ? ctl->mode : ctl->file_mode) & 0777;
        // The local file is created or truncated write-only with the chosen bits; a failure ends
        // the transfer with errno.
        if (!runtime::file::open(ctl->fd, ctl->local_path.c_str(),
                                 runtime::file::OF_CREATE | runtime::file::OF_TRUNCATE | runtime::file::OF_WRITEONLY,
                                 bits)) {
          return end(ctl, error(errno));
        }
        // Already on the strand, so reading starts without a wait.
        read_block(ctl);
      },
      [&](const error& e) { end(ctl, e); });
}

void ssh2::impl::read_block(const sh_transfer_ctl& ctl) {
  guarded(
      "read_block",
      [&] {
        transfer_ctl& t = *ctl;
        // A remote file of size 0 succeeds without a read.
        if (t.transferred >= t.size) return end(ctl, error());
        for (int reads = 0;;) {
          const std::uint64_t left = t.size - t.transferred;
          // The read never asks past the file's end: with size 600000 and 524288 transferred, left
          // and ask are 75712.
          const std::size_t ask = left < sizeof(t.buffer) ? static_cast<std::size_t>(left) : sizeof(t.buffer);
          const ssize_t n = libssh2_channel_read_ex(t.channel.get(), 0, t.buffer, ask);
          ssh_trace("ssh2::impl::read_block %p read -> %d", static_cast<void*>(this), static_cast<int>(n));
          // A read of 0 bytes is handled like EAGAIN: wait for readiness, then read again.
          if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
            return wait(copy_timeout, funcs([call = read_block_closure, ctl] { call(ctl); }, fails(ctl)));
          }
          if (n < 0) return end(ctl, error(last_error()));
          // Short local writes loop until the whole chunk is on disk.
          for (ssize_t written = 0; written < n;) {
            const int w = runtime::file::write(t.fd, t.buffer + written, static_cast<int>(n - written));
            if (w < 0) return end(ctl, error(errno));
            written += w;
          }
          t.transferred += static_cast<std::uint64_t>(n);
          // The transfer ends once exactly size bytes have arrived; complete then frees the
          // channel.
          if (t.transferred == t.size) return end(ctl, error());
          if (++reads == k_blocks_per_turn) return post([call = read_block_closure, ctl] { call(ctl); });
        }
      },
      [&](const error& e) { end(ctl, e); });
}

std::string ssh2::impl::scp_error_text(int code) {
  // Capture ends here too, so no later trace replaces the text.
  capture_scp_error = false;
  // The server's own words are used only for an SCP protocol error with saved text; any other code
  // gives the session's last error.
  if (code == LIBSSH2_ERROR_SCP_PROTOCOL && !scp_error.empty()) return scp_error;
  return last_error();
}

}  // namespace network::ssh
