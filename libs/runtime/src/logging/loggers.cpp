/*
 * Three kinds of logger live here. The descriptor logger formats each record and pushes it with
 * "\r\n" through a 1024-byte buffer to a file descriptor, counting failed writes. The system-log
 * logger sends each record as one datagram to the Unix socket named by eventlog_socket_path. The
 * callback logger hands the record's fields to a function. Each kind has a static create that
 * makes a shared instance, and the functions in namespace create register that instance through
 * add_logger and return its handle.
 */
#include "logging/loggers.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/log.h"
#include "runtime/process/sysids.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"

namespace runtime::logging {

namespace impl {

// ---- descriptor

fd::fd(const char* levels, int descriptor, bool time, bool header)
    : logger(levels, descriptor == 2), descriptor_(descriptor) {
  // The base gets only the levels and whether the descriptor is 2, which marks this logger as
  // covering standard error; the two format flags are set here.
  with_time = time;
  with_header = header;
}

fd::~fd() = default;

sh_logger fd::create(const char* levels, int descriptor, bool time, bool header) {
  return std::make_shared<fd>(levels, descriptor, time, header);
}

void fd::write(param& record) {
  std::lock_guard lock(write_mutex_);
  // Once errors_ has reached k_max_errors, a record is dropped without touching the descriptor.
  if (errors_ < k_max_errors) write_line(record);
}

int fd::write_line(param& record) {
  int error = 0;
  std::size_t total = 0;
  // A negative descriptor counts as a failed write with EINVAL, and nothing is formatted.
  if (descriptor_ < 0) {
    error = EINVAL;
  } else {
    const std::string& line = record.format(with_time, with_header);
    std::size_t used = 0;
    // Writes buffer_[0, used) in a loop because a write may take fewer bytes than asked. EINTR is
    // retried, and a return of 0 or below ends with errno, or with EIO when there is no errno.
    // used goes back to 0 only when every byte was written.
    auto flush = [&]() -> bool {
      for (std::size_t done = 0; done < used;) {
        const int n = file::write(descriptor_, buffer_ + done, static_cast<int>(used - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 1) {
          error = n < 0 && errno != 0 ? errno : EIO;
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      used = 0;
      return true;
    };
    // Copies in chunks no larger than the free room and flushes whenever the buffer fills. For a
    // 2500-byte line: 1024 bytes are copied and flushed, then another 1024, and 452 bytes stay in
    // the buffer. The "\r\n" brings that to 454, which the final flush writes.
    auto put = [&](const char* data, std::size_t size) -> bool {
      while (size != 0) {
        const std::size_t room = sizeof buffer_ - used;
        const std::size_t take = size < room ? size : room;
        std::memcpy(buffer_ + used, data, take);
        used += take;
        data += take;
        size -= take;
        if (used == sizeof buffer_ && !flush()) return false;
      }
      return true;
    };
    // total is set only when the line, the terminator and the last flush all succeed, so a partial
    // write still returns -1.
    if (put(line.data(), line.size()) && put("\r\n", 2) && flush()) total = line.size() + 2;
  }
  if (error == 0) return static_cast<int>(total);
  if (errors_ < k_max_errors) {
    ++errors_;
    // The failure's code is put into errno just before the saver is made and its text is reported.
    errno = error;
    const error_saver_t saved;
    utils::write_error(get_std_error(saved));
  }
  return -1;
}

std::string fd::describe() {
  if (descriptor_ == 2) return "stderr://";
  if (descriptor_ == 1) return "stdout://";
  return "handle://" + std::to_string(descriptor_);
}

// ---- system log

const char* eventlog_socket_path = "/dev/log";

eventlog::eventlog(const char* levels, const char* source_suffix)
    : logger(levels, false), source_(std::string("KestrelQF-") + (source_suffix != nullptr ? source_suffix : "")) {
  // A datagram socket, closed on exec. If socket or connect fails, socket_ stays -1, and write
  // then returns at once.
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most size-1 bytes are copied, so the zeroed address keeps a terminating zero.
  std::strncpy(address.sun_path, eventlog_socket_path, sizeof address.sun_path - 1);
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

eventlog::~eventlog() {
  if (socket_ >= 0) ::close(socket_);
}

sh_logger eventlog::create(const char* levels, const char* source_suffix) {
  return std::make_shared<eventlog>(levels, source_suffix);
}

void eventlog::write(param& record) {
  if (socket_ < 0) return;
  // "<14>" is an information message of the user facility; then the local time stamp of
  // the system log, the source and the process id.
  char stamp[32];
  // The stamp has the abbreviated month, the space-padded day and the local time. If strftime
  // returns 0, nothing is appended.
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string message = "<14>";
  message.append(stamp, n);
  message += ' ';
  message += source_;
  message += '[' + std::to_string(utilities::sysids::getpid()) + "]: ";
  message += record.format(with_time, with_header);
  // Only the send is serialised; the message is built outside the lock. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE, and the result of send is ignored.
  std::lock_guard lock(socket_mutex_);
  (void)::send(socket_, message.data(), message.size(), MSG_NOSIGNAL);
}

// ---- callback

callback::callback(const char* levels, create::callback_fn&& fn) : logger(levels, false), fn_(std::move(fn)) {
  // An empty function is refused at construction, so write can call fn_ without checking it.
  if (!fn_) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!!callback_");
}

sh_logger callback::create(const char* levels, create::callback_fn&& fn) {
  return std::make_shared<callback>(levels, std::move(fn));
}

void callback::write(param& record) {
  // Any exception thrown by the callback is swallowed, so it never reaches the code that logged
  // the record.
  try {
    fn_(record.code, record.subsystem, record.severity, record.text, record.thread_name, record.time, record.thread_id,
        record.extra_id);
  } catch (...) {
  }
}

std::string callback::describe() {
  std::string text = "callback://";
  add_number_to_string(static_cast<const void*>(this), text, false, false);
  return text;
}

}  // namespace impl

// ---- creation

namespace create {

void* fd(const char* levels, int descriptor, bool with_time, bool with_header) {
  // Returns the logger's address as its handle, or null when the registry is not built.
  return add_logger(impl::fd::create(levels, descriptor, with_time, with_header));
}

// Returns the registered logger's handle, or null when the registry is not built.
void* eventlog(const char* levels, const char* source_suffix) {
  return add_logger(impl::eventlog::create(levels, source_suffix));
}

// Returns the registered logger's handle, or null when the registry is not built.
void* callback(const char* levels, callback_fn&& fn) { return add_logger(impl::callback::create(levels, std::move(fn))); }

}  // namespace create

}  // namespace runtime::logging
