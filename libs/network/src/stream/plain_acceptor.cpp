/*
 * Runs a TCP listener. The listen_socket::tcp and create factories turn a spec, or a host and
 * port, into an endpoint. They build a tcpip_listen, open, bind and listen on it, then arm the
 * first accept. Each accept completion arms the next accept before it hands the new plain_socket
 * to the on-connected callback; with a TLS context the socket is started instead, and the callback
 * runs once the handshake is done. A failed accept is re-armed at once for two error kinds and
 * after a 10-second timer for the others. close() cancels the acceptor and the timer, drops the
 * callback and TLS context, and passes the OS close to delayed_close together with a guard from
 * the close locker.
 */
#include "stream/plain_acceptor.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <utility>

#include "network/core/error.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/spec/cons.h"
#include "runtime/exceptions/exception.h"
#include "stream/error_map.h"
#include "stream/socket_log.h"
#include "stream/socket_trace.h"

// The listener's traces, and those of a socket it accepted.
#define KST_LISTENER_TRACE(format, ...) \
  KST_STREAM_SOCKET_LOG(detail::socket_trace_code(subsystem_), this, get_name(), format __VA_OPT__(, ) __VA_ARGS__)
// Logs under the listener's subsystem but tags the line with the accepted socket's pointer and
// name, so a connection's setup can be followed under its own identity.
#define KST_ACCEPTED_TRACE(socket, format) \
  KST_STREAM_SOCKET_LOG(detail::socket_trace_code(subsystem_), (socket).get(), (socket)->get_name(), format)

namespace network::stream {

using detail::means;
using detail::win_error;
using lock_guard = std::lock_guard<runtime::syncers::spinlock>;

namespace {

const std::string k_default_tcp_name = "ssl://127.0.0.1";

// The static factories have no listener object, so this logs by subsystem alone; a zero trace code
// means tracing is off and nothing is formatted.
template <class... Args>
void trace(runtime::logging::subsystem_t subsystem, const char* format, Args... args) {
  if (const unsigned code = detail::socket_trace_code(subsystem)) runtime::logging::log(code, format, args...);
}

}  // namespace

listen_socket::~listen_socket() = default;

const std::string& listen_socket::default_tcp_name() { return k_default_tcp_name; }

// Only stores its parts. The OS socket is untouched until initialize(), and nothing is accepted
// until start_accept(); the factories call the two in that order.
plain_acceptor::plain_acceptor(asio::io_context& sockets, sh_acceptor acceptor, const tls::context::shared& context,
                               const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                               unsigned read_size, unsigned chunk_limit)
    : sockets_(sockets),
      acceptor_(std::move(acceptor)),
      on_connected_(on_connected),
      close_locker_(std::make_shared<network::utils::close_locker_t>()),
      read_size_(read_size),
      chunk_limit_(chunk_limit),
      subsystem_(subsystem) {
  // The context sits in an atomic because close() drops it while accept handlers on other threads
  // may be loading it for new sockets.
  tls_context_.store(context);
  if (const unsigned code = detail::socket_trace_code(subsystem_))
    runtime::logging::log(code, "Socket %p: listen socket implementation created", static_cast<const void*>(this));
}

// No exception may leave a destructor, so a failing close() is logged and swallowed here.
plain_acceptor::~plain_acceptor() {
  try {
    close();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem_, "%s: unable to close accepting socket because of %s",
                          static_cast<const void*>(get_name().c_str()), &e);
  } catch (...) {
    exceptions::impl::log(0, subsystem_, "%s: unable to close accepting socket because of %s",
                          static_cast<const void*>(get_name().c_str()), nullptr);
  }
  if (const unsigned code = detail::socket_trace_code(subsystem_))
    runtime::logging::log(code, "Socket %p: listen socket implementation deleted (%s)", static_cast<const void*>(this),
                          get_name().c_str());
}

// The order matters: the socket must be open before options are set, and reuse-address must be set
// before bind for it to apply to that bind.
void plain_acceptor::initialize() {
  std::error_code error;
  acceptor_->open(error);
  if (error)
    exceptions_namespace::network_exception::raise("unable to create listening socket because of %s",
                                                   network::error(error).c_str());
  acceptor_->set_reuse_address(error);
  if (error)
    exceptions_namespace::network_exception::raise(
        "unable to enable \"reuse address\" socket option because of %s", network::error(error).c_str());
  acceptor_->bind(error);
  if (error)
    exceptions_namespace::network_exception::raise("unable to bind socket to \"%s\" because of %s",
                                                   acceptor_->local_address().c_str(), network::error(error).c_str());
  {
    // The name is taken right after a successful bind, so the listen error below and every later
    // trace carry the bound endpoint.
    const std::string name = acceptor_->format_bind_endpoint();
    const lock_guard guard(name_lock_);
    name_ = name;
  }
  acceptor_->listen(detail::max_listen_backlog(), error);
  if (error)
    exceptions_namespace::network_exception::raise("unable to start listen on socket \"%s\" because of %s",
                                                   acceptor_->local_address().c_str(), network::error(error).c_str());
  KST_LISTENER_TRACE("listen socket implementation initialized");
}

void plain_acceptor::start_accept() {
  KST_LISTENER_TRACE("start async accept entered");
  try {
    // close() swaps the locker for null, so once closed no new accept is armed; each armed
    // accept's handler keeps a copy of the locker.
    const network::utils::sh_close_locker_t locker = close_locker_.load();
    if (!locker) return;  // closed
    // Each accept gets a fresh socket made with the current TLS context and name mode, so a
    // close() that already dropped the context yields plain sockets.
    const plain_socket::sh_plain_socket socket = acceptor_->create_socket(
        sockets_, tls_context_.load(), true, subsystem_, numeric_names_, read_size_, chunk_limit_);
    // The listener is held weakly: if it has been destroyed, the completion is dropped without
    // touching it.
    acceptor_->async_accept(socket, [weak = weak_from_this(), socket, locker](const std::error_code& error) {
      if (const std::shared_ptr<plain_acceptor> self = weak.lock()) self->accept_handler(socket, error);
    });
  } catch (const std::exception& e) {
    // Any failure is rethrown as a network_exception that carries the listener's name.
    exceptions_namespace::network_exception::raise("unable to start accepting on \"%s\" because of %s",
                                                   get_name().c_str(), exceptions::impl::what(e).c_str());
  }
  KST_LISTENER_TRACE("start async accept completed");
}

void plain_acceptor::accept_handler(const plain_socket::sh_plain_socket& socket, const std::error_code& error) {
  KST_LISTENER_TRACE("accept handler entered");
  // Stays false only when an exception escapes before the next accept or restart is set up; the
  // check after the try block relies on that.
  bool armed = false;  // the next accept is outstanding or scheduled
  try {
    if (error) {
      KST_LISTENER_TRACE("accept handler error <%s>, finishing", network::error(error).c_str());
      // Cancellation by close() completes the pending accept with operation_aborted; that case is
      // logged at TRACE3 only, every other error as an ERROR.
      if (means(error, win_error::operation_aborted)) {
        if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::TRACE3))
          runtime::logging::log(code, "%s: listening socket has finished operations", get_name().c_str());
      } else {
        detail::log_operation_error(subsystem_, runtime::logging::msgclass::ERROR, "accept connection", get_name(),
                                    error);
      }
      // Setting armed here keeps the final check from scheduling a restart on a closed listener.
      if (closed_) {
        armed = true;  // a closed listener accepts nothing more
      } else if (means(error, win_error::sem_timeout) || means(error, win_error::netname_deleted)) {
        start_accept();
        armed = true;
      } else {
        schedule_restart();
        armed = true;
      }
    } else {
      // The next accept is armed before the connection is set up, so a callback that throws does
      // not stop listening. If start_accept itself throws, armed stays false and a restart is
      // scheduled below.
      start_accept();
      armed = true;
      accepted(socket);
    }
  } catch (const std::exception& e) {
    detail::log_failure(subsystem_, get_name(), "unable to execute application connect handler", &e);
  } catch (...) {
    detail::log_failure(subsystem_, get_name(), "unable to execute application connect handler", nullptr);
  }
  // Accepting goes on after a failure that came before the next accept was armed.
  if (!armed && !closed_) schedule_restart();
  KST_LISTENER_TRACE("accept handler finished");
}

void plain_acceptor::accepted(const plain_socket::sh_plain_socket& socket) {
  // The endpoints are refreshed before the trace and before finish_init() builds the socket's name
  // from them.
  socket->iface()->update_endpoints();
  KST_LISTENER_TRACE("listen socket accept '%s' '%s'", socket->iface()->format_endpoint(false, true, false, true).c_str(),
                     network::error(std::error_code()).c_str());
  // The callback is copied under the lock because close() clears it from another thread; an empty
  // copy means the listener is closing.
  on_connected_callback on_connected;
  {
    const lock_guard guard(name_lock_);
    on_connected = on_connected_;
  }
  if (!on_connected) {
    KST_ACCEPTED_TRACE(socket, "accept handler on_connected_ is zero -> close()");
    socket->close();
    return;
  }
  KST_LISTENER_TRACE("accept handler on_connected");
  socket->set_on_connected_callback(on_connected);
  // finish_init() names the socket, sets its options and marks it opened; this must happen before
  // any start or send.
  socket->finish_init();
  // With TLS, start(true) also arms the accept handshake timer, and decrypt_received calls the
  // callback when the handshake completes.
  if (tls_context_.load()) {
    // The callback runs when the handshake completes.
    KST_ACCEPTED_TRACE(socket, "accept handler SSL start");
    socket->start(true);
    return;
  }
  // A callback that returns false refuses the connection; only an accepted connection starts
  // reading.
  if (!on_connected(socket)) {
    KST_ACCEPTED_TRACE(socket, "accept handler on_connected_() failed -> close()");
    socket->close();
    return;
  }
  KST_ACCEPTED_TRACE(socket, "accept handler on_connected_() called");
  socket->start(false);
}

void plain_acceptor::schedule_restart() {
  // The timer is created before the spinlock is taken, so the allocation does not happen while the
  // lock is held.
  const timers::sh_steady timer = timers::steady::create(sockets_);
  {
    const lock_guard guard(name_lock_);
    // closed_ is checked under the same lock that close() takes to move the timer out. Either
    // close() finds this timer and cancels it, or this call returns; restart_handler also rechecks
    // closed_.
    if (closed_) return;
    restart_timer_ = timer;
  }
  timer->expires_after(runtime::timegap_t(10, 0));
  timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (const std::shared_ptr<plain_acceptor> self = weak.lock()) self->restart_handler(error);
  });
}

// operation_aborted comes from close() cancelling the timer. Any other timer error is logged and
// retried after another 10 seconds.
void plain_acceptor::restart_handler(const std::error_code& error) {
  if (means(error, win_error::operation_aborted) || closed_) return;
  if (!error) {
    try {
      start_accept();
    } catch (const std::exception& e) {
      detail::log_failure(subsystem_, get_name(), "unable to execute application connect handler", &e);
      // A restart that cannot arm the accept tries again in 10 seconds rather than leaving the
      // listener idle.
      schedule_restart();
    }
    return;
  }
  if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::ERROR))
    runtime::logging::log(code, "%s: scheduled listen start failed because of %s", get_name().c_str(),
                          network::error(error).c_str());
  schedule_restart();
}

void plain_acceptor::close() {
  // The exchange makes the cancel and the OS close happen once; the callback and context are
  // cleared on every call.
  if (!closed_.exchange(true)) {
    acceptor_->cancel();
    timers::sh_steady restart;
    {
      const lock_guard guard(name_lock_);
      restart = std::move(restart_timer_);
    }
    if (restart) restart->cancel();
    // The listener's own reference to the locker is dropped before the guard is handed over,
    // leaving only the copies held by outstanding accept handlers.
    if (network::utils::sh_close_locker_t locker = close_locker_.exchange(nullptr)) {
      network::utils::sh_close_guard_t guard = locker->guard();
      locker.reset();
      // The acceptor is captured by shared pointer, so the deferred close can still run after the
      // listener is gone.
      network::utils::delayed_close(sockets_, std::move(guard), [acceptor = acceptor_] {
        std::error_code ignored;
        acceptor->close(ignored);
      });
    }
  }
  {
    const lock_guard guard(name_lock_);
    on_connected_ = {};
  }
  tls_context_.store(nullptr);
}

std::string plain_acceptor::get_bind_name() const { return acceptor_->format_bind_endpoint(); }

std::string plain_acceptor::get_local_name() const { return acceptor_->format_local_endpoint(); }

void plain_acceptor::use_bind_name(bool numeric) {
  // A call with the current mode changes nothing. Otherwise numeric picks the bind endpoint text
  // and non-numeric the local endpoint text; sockets accepted later also get the new mode.
  if (numeric_names_.exchange(numeric) == numeric) return;
  const std::string name = numeric ? get_bind_name() : get_local_name();
  const lock_guard guard(name_lock_);
  name_ = name;
}

// Returned as a copy under the lock, because initialize() and use_bind_name() replace the name
// from other threads.
std::string plain_acceptor::get_name() const {
  const lock_guard guard(name_lock_);
  return name_;
}

// The OS acceptor runs on the acceptor io_context, while the sockets it creates run on the sockets
// io_context.
tcpip_listen::tcpip_listen(asio::io_context& sockets, asio::io_context& acceptor,
                           const asio::ip::tcp::endpoint& endpoint, const tls::context::shared& context,
                           const on_connected_callback& on_connected, runtime::logging::subsystem_t subsystem,
                           unsigned read_size, unsigned chunk_limit)
    : generic_acceptor(sockets,
                       std::make_shared<generic_acceptor_impl<asio::ip::tcp::socket>>(subsystem, acceptor, endpoint),
                       context, on_connected, subsystem, read_size, chunk_limit) {}

// ---- factories ----

sh_listen_socket listen_socket::tcp(asio::io_context& sockets, asio::io_context& acceptor,
                                    const asio::ip::tcp::endpoint& endpoint,
                                    const std::shared_ptr<tls::context>& context,
                                    const on_connected_callback& on_connected,
                                    runtime::logging::subsystem_t subsystem, unsigned read_size,
                                    unsigned chunk_limit) {
  // The listener must be owned by a shared_ptr before start_accept(), since weak_from_this() in
  // the handler needs an owner. Errors from initialize() propagate to the caller.
  const auto listener = std::make_shared<tcpip_listen>(sockets, acceptor, endpoint, context, on_connected, subsystem,
                                                        read_size, chunk_limit);
  listener->initialize();
  listener->start_accept();
  return listener;
}

sh_listen_socket listen_socket::tcp(asio::io_context& sockets, asio::io_context& acceptor, const std::string& host,
                                    const std::string& port, unsigned short default_port,
                                    const std::shared_ptr<tls::context>& context,
                                    const on_connected_callback& on_connected,
                                    runtime::logging::subsystem_t subsystem, unsigned read_size,
                                    unsigned chunk_limit, ip_type_t type) {
  const std::string listen_host = host.empty() ? "0.0.0.0" : host == "[]" ? "[::0]" : host;
  const std::string listen_port = port.empty() ? std::to_string(default_port) : port;
  trace(subsystem, "TCP/1 listen socket create @ '%s' '%s' : '%s' '%s'", host.c_str(), port.c_str(),
        listen_host.c_str(), listen_port.c_str());
  asio::ip::tcp::endpoint endpoint;
  try {
    // A parse failure becomes spec_parse_error, quoting both the filled-in and the original host
    // and port.
    ip::make_ep(endpoint, listen_host, listen_port, type);
  } catch (const std::exception& e) {
    exceptions_namespace::spec_parse_error::raise("unable to parse IP address \"%s:%s\" (\"%s:%s\") because of %s",
                                                  listen_host.c_str(), listen_port.c_str(), host.c_str(),
                                                  port.c_str(), exceptions::impl::what(e).c_str());
  }
  return tcp(sockets, acceptor, endpoint, context, on_connected, subsystem, read_size, chunk_limit);
}

sh_listen_socket listen_socket::tcp(asio::io_context& sockets, asio::io_context& acceptor, const std::string& spec,
                                    unsigned short default_port, const std::shared_ptr<tls::context>& context,
                                    const on_connected_callback& on_connected,
                                    runtime::logging::subsystem_t subsystem, unsigned read_size,
                                    unsigned chunk_limit) {
  trace(subsystem, "TCP/2 listen socket create @ '%s'", spec.c_str());
  std::string host, port;
  // The spec is split into host and port, and the returned address type steers make_ep.
  const ip_type_t type = parse_tcp_addr(runtime::lstr_t(spec), host, port);
  return tcp(sockets, acceptor, host, port, default_port, context, on_connected, subsystem, read_size, chunk_limit,
             type);
}

sh_listen_socket listen_socket::create(asio::io_context& sockets, asio::io_context& acceptor,
                                       const std::string& spec, unsigned short default_port,
                                       const std::shared_ptr<tls::context>& context,
                                       const on_connected_callback& on_connected,
                                       runtime::logging::subsystem_t subsystem, unsigned read_size,
                                       unsigned chunk_limit) {
  trace(subsystem, "generic listen socket create @ '%s'", spec.c_str());
  const runtime::lstr_t text(spec);
  std::string rest = spec;
  // "tcp://" first: it begins with "tcp/" too.
  if (text.starts(cons::lstr_tcpu)) {
    // Only the scheme prefix is removed; a spec without either prefix is passed on whole.
    rest = spec.substr(cons::lstr_tcpu.length);
  } else if (text.starts(cons::lstr_tcp)) {
    rest = spec.substr(cons::lstr_tcp.length);
  }
  return tcp(sockets, acceptor, rest, default_port, context, on_connected, subsystem, read_size, chunk_limit);
}

}  // namespace network::stream
