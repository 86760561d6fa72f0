/*
 * Holds one data socket at a time, made for an outgoing connect or wrapped around a given socket,
 * and passes its events to a weakly held subscriber: received blocks as a request queue, connect
 * results, disconnects and handshake notices. The socket calls back through weak closures, so
 * nothing reaches a layer that is gone. Replacing or dropping the socket adds its byte counts to
 * the layer's totals and closes it. An idle timer, restarted on connect and on every receive,
 * disconnects when it fires. A spinlock guards the socket pointer, name and flags, and subscriber
 * calls are made outside it.
 */
#include "network/transport/transport_layer.h"

#include <asio/error.hpp>

#include <cstdarg>
#include <utility>

#include "network/core/error.h"
#include "network/setup/subsystems.h"
#include "network/setup/switches.h"
#include "network/strand/strand.h"
#include "network/stream/data_buffer.h"
#include "network/tls/context.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "runtime/utils/closures.h"

namespace network {

namespace {

using lock_guard = std::lock_guard<runtime::syncers::spinlock>;

// A callback that reaches the layer only while it lives (false, or nothing, afterwards).
template <class Result, class... Args>
using closure = runtime::closures::weak::closure<transport_layer, Result, Args...>;

// The read size and chunk limit of the layer's sockets. A read takes at most what is available,
// so an idle connection holds no buffer; reads of 1 KiB received at a third of socat's rate, reads
// of up to 64 KiB as fast as it.
constexpr unsigned k_read_size = 65536;
constexpr unsigned k_chunk_limit = 8192;

// A "debug" line of the layer: class ERROR of "Transport/Debug", under KSTCSD_TRANSPORT_LAYER_DEBUG.
void debug_line(const char* format, ...) KST_PRINTF(1, 2);
void debug_line(const char* format, ...) {
  if (!debug::TRANSPORT) return;
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_TRDEBUG, runtime::logging::msgclass::ERROR);
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  runtime::logging::impl::log(0, code, format, args);
  va_end(args);
}

}  // namespace

// Reported as the name while no socket is bound, and after reset_name.
const std::string transport_layer::unbound_name = "<unbound>";

transport_layer_events::~transport_layer_events() = default;

// Built through make_shared so that shared_from_this, used by install, async_connect, attach and
// the timer, has an owner.
std::shared_ptr<transport_layer> transport_layer::create(asio::io_context& io, const transport_layer_options& options) {
  return std::make_shared<transport_layer>(construct_key{}, io, options);
}

// Without a strand in the options, the layer makes its own on `io`.
transport_layer::transport_layer(construct_key, asio::io_context& io, const transport_layer_options& options)
    : strand_(options.strand ? options.strand : std::make_shared<strand>(io)),
      idle_timeout_(options.idle_timeout),
      ssl_context_(options.ssl_context),
      on_invalid_cert_(options.on_invalid_cert),
      idle_timer_(timers::steady::create(io)),
      name_(unbound_name) {}

transport_layer::~transport_layer() = default;

unsigned transport_layer::object_size() { return sizeof(transport_layer); }

std::shared_ptr<transport_layer_events> transport_layer::subscriber() const {
  const lock_guard guard(lock_);
  return subscriber_.lock();
}

void transport_layer::subscribe(const std::weak_ptr<transport_layer_events>& subscriber) {
  const lock_guard guard(lock_);
  subscriber_ = subscriber;
}

// The closures hold the layer weakly, so a socket that outlives the layer calls into nothing.
void transport_layer::install(const stream::sh_data_socket& socket) {
  const std::shared_ptr<transport_layer> self = shared_from_this();
  socket->set_on_sent_callback(closure<bool, std::uint32_t>(self, &transport_layer::on_sent));
  socket->set_on_handshake_callback(closure<void>(self, &transport_layer::on_handshake));
  if (on_invalid_cert_) socket->set_on_invalid_cert_callback(on_invalid_cert_);
}

// A socket still held elsewhere (one in a TLS handshake holds itself) would otherwise report its
// end into the layer later, and that would end the connection that replaced it.
void transport_layer::retire(const stream::sh_data_socket& replaced) {
  if (!replaced) return;
  // The counts are added before close, so get_stat still includes the retired socket's traffic.
  recv_bytes_ += replaced->bytes_received();
  sent_bytes_ += replaced->bytes_sent();
  replaced->close();
}

void transport_layer::async_connect(const detail::stream_endpoints_variant& endpoint) {
  const std::shared_ptr<transport_layer> self = shared_from_this();
  stream::sh_data_socket replaced;
  {
    stream::sh_data_socket_proxy proxy;
    const lock_guard guard(lock_);
    proxy = stream::data_socket::create(
        strand_, endpoint, ssl_context_, false,
        closure<bool, const stream::sh_data_socket&>(self, &transport_layer::on_connected),
        closure<bool, stream::shared_data&&>(self, &transport_layer::on_recv),
        closure<void, const std::string&>(self, &transport_layer::on_disconnected),
        runtime::logging::SS_NETLRTRANSPORT, k_read_size, k_chunk_limit);
    // socket_ takes the new socket while the lock is held; the old one is retired only after the
    // lock is released, so its close runs outside the spinlock.
    replaced = std::exchange(socket_, proxy.get());
    install(socket_);
    // The proxy goes here, with every callback in place: the connect starts.
  }
  retire(replaced);
}

void transport_layer::attach(const stream_socket_ptrs_variant& socket) {
  const std::shared_ptr<transport_layer> self = shared_from_this();
  stream::sh_data_socket replaced;
  {
    const lock_guard guard(lock_);
    replaced = std::exchange(
        socket_, stream::data_socket::create(strand_, socket, ssl_context_, false,
                                             closure<bool, stream::shared_data&&>(self, &transport_layer::on_recv),
                                             closure<void, const std::string&>(self, &transport_layer::on_disconnected),
                                             runtime::logging::SS_NETLRTRANSPORT, k_read_size, k_chunk_limit));
    install(socket_);
    // An attached socket is already connected, so the timer starts on the strand and connected_ is
    // set here rather than in on_connected.
    strand_->post(closure<void>(self, &transport_layer::restart_idle_timer));
    connected_ = true;
    name_ = socket_->get_name();
    created_ =
        runtime::timestamp_t(runtime::timegap_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system())));
  }
  retire(replaced);
}

bool transport_layer::on_connected(const stream::sh_data_socket&) {
  debug_line("%s: on_connected", get_name().c_str());
  restart_idle_timer();
  {
    const lock_guard guard(lock_);
    connected_ = true;
    // A disconnect may have dropped socket_ meanwhile; the kept name is then left as it is.
    if (socket_) name_ = socket_->get_name();
    created_ =
        runtime::timestamp_t(runtime::timegap_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system())));
  }
  // The subscriber is called outside the lock, and an expired subscriber is skipped.
  if (const std::shared_ptr<transport_layer_events> events = subscriber()) events->on_connected(true, std::string());
  return true;
}

bool transport_layer::on_recv(stream::shared_data&& data) {
  ++recv_blocks_;
  restart_idle_timer();
  request_queue received;
  // Blocks are taken until none is left or one has zero length. Each request shares ownership of
  // its block, so the bytes live as long as the request.
  for (stream::data_block block = data->next(); block && block->length != 0; block = data->next()) {
    // The request takes a non-const pointer; the cast changes only the type.
    void* bytes = const_cast<char*>(block->data);
    const unsigned length = block->length;
    received.push_back(request_queue::request::create_sptr(std::shared_ptr<void>(std::move(block)), bytes, length,
                                                           request_queue::request::callback_type()));
  }
  // An empty delivery is not reported.
  if (!received.empty()) {
    if (const std::shared_ptr<transport_layer_events> events = subscriber()) events->on_received(received);
  }
  return true;
}

bool transport_layer::on_sent(std::uint32_t) {
  // Only counts blocks; the byte totals come from the socket.
  ++sent_blocks_;
  return true;
}

void transport_layer::on_handshake() {
  if (const std::shared_ptr<transport_layer_events> events = subscriber()) events->on_notify();
}

void transport_layer::on_disconnected(const std::string& reason) {
  debug_line("%s: on_disconnected \"%s\"", get_name().c_str(), reason.c_str());
  disconnect(reason);
}

void transport_layer::disconnect(const std::string& reason) {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    // Moving socket_ out under the lock lets only one caller find the socket, so its end is
    // reported once; a later call returns at once.
    socket = std::move(socket_);
    // For example, a socket named "host:443" leaves the layer named "host:443/dead".
    if (socket) name_ = socket->get_name() + "/dead";
  }
  if (!socket) return;
  recv_bytes_ += socket->bytes_received();
  sent_bytes_ += socket->bytes_sent();
  socket->close();
  socket.reset();
  on_disconnected_int(reason);
}

void transport_layer::on_disconnected_int(const std::string& reason) {
  debug_line("%s: on_disconnected_int \"%s\"", get_name().c_str(), reason.c_str());
  bool was_connected;
  {
    const lock_guard guard(lock_);
    std::error_code ignored;
    // Cancelling makes a pending wait end with operation_aborted, which on_idle_timer ignores.
    idle_timer_->cancel(ignored);
    was_connected = connected_;
  }
  try {
    const std::shared_ptr<transport_layer_events> events = subscriber();
    // A layer that never connected reports a failed connect instead, with the given reason or, for
    // the empty reason an idle timeout passes, with the text of connection_aborted.
    if (was_connected) {
      debug_line("%s: on_disconnected_int: emit disconnect", get_name().c_str());
      if (events) events->on_disconnected(reason);
    } else if (!reason.empty()) {
      debug_line("%s: on_disconnected_int: emit failed connect with reason", get_name().c_str());
      if (events) events->on_connected(false, reason);
    } else {
      debug_line("%s: on_disconnected_int: emit failed connect", get_name().c_str());
      if (events) events->on_connected(false, network::error(asio::error::connection_aborted));
    }
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSPORT, "Unable to call on_disconnect callback because of %s",
                          &e);
  } catch (...) {
    exceptions::impl::log(0, runtime::logging::SS_NETLRTRANSPORT, "Unable to call on_disconnect callback because of %s",
                          nullptr);
  }
  const lock_guard guard(lock_);
  connected_ = false;
}

void transport_layer::async_send(request_queue&& data, const std::function<void()>& done) {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    socket = socket_;
  }
  // With no socket, the requests are dropped and `done` is not called.
  if (!socket) return;
  socket->send(stream::data_buffer::take(std::move(data), done));
}

void transport_layer::ssl_handshake(request_queue&& data, const std::function<void()>& done) {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    socket = socket_;
  }
  if (!socket) return;
  if (!data.empty()) {
    // The requests go in the clear; `done` runs as the socket takes their end, before the switch.
    socket->ssl_handshake(stream::data_buffer::take(std::move(data), done));
    return;
  }
  // An empty shared_data starts the handshake with nothing sent in the clear.
  socket->ssl_handshake(stream::shared_data());
  // Held behind the handshake: `done` runs once it has completed.
  if (done) socket->send(stream::data_buffer::create(done));
}

// ---- idle timer ----

void transport_layer::restart_idle_timer() {
  const lock_guard guard(lock_);
  // An infinite timeout never arms the timer.
  if (idle_timeout_.is_infinite()) {
    debug_line("%s: idle timer ignored", (socket_ ? socket_->get_name() : name_).c_str());
    return;
  }
  // Setting the expiry cancels any pending wait, which then ends with operation_aborted, so each
  // restart moves the one deadline instead of adding a timer.
  idle_timer_->expires_after(idle_timeout_);
  // The wait holds the timer, and the layer only weakly.
  idle_timer_->async_wait(
      [on_timer = closure<void, const std::error_code&>(shared_from_this(), &transport_layer::on_idle_timer),
       timer = idle_timer_](const std::error_code& error) { on_timer(error); });
  debug_line("%s: idle timer for %s started", (socket_ ? socket_->get_name() : name_).c_str(),
             runtime::elapsed_time(idle_timeout_).c_str());
}

void transport_layer::on_idle_timer(const std::error_code& error) {
  // Cancelled waits, from a restart or a disconnect, end here.
  if (error == asio::error::operation_aborted) return;
  if (const unsigned code =
          runtime::logging::is_logged(runtime::logging::SS_NETLRTRANSPORT, runtime::logging::msgclass::TRACE)) {
    if (error) {
      runtime::logging::log(code, "%s: timer operation failed because of %s", get_name().c_str(),
                            network::error(error).c_str());
    } else {
      runtime::logging::log(code, "%s: timeout occurred, disconnect", get_name().c_str());
    }
  }
  // With an empty reason, a connected layer reports a disconnect and one that never connected
  // reports connection_aborted.
  disconnect(std::string());
}

void transport_layer::set_idle_timeout(const runtime::timegap_t& timeout) {
  // The change runs on the strand, in order with receives and the other timer restarts.
  strand_->post([apply = closure<void, const runtime::timegap_t&>(shared_from_this(), &transport_layer::apply_idle_timeout),
                 timeout] { apply(timeout); });
}

void transport_layer::apply_idle_timeout(const runtime::timegap_t& timeout) {
  bool restart;
  {
    const lock_guard guard(lock_);
    std::error_code ignored;
    // restart uses the old timeout: it is true when a wait was pending or the old timeout was
    // finite. Going from infinite with no wait to 30 s, the new timeout takes effect at the next
    // receive, connect or advance_idle_timeout; going to infinite, restart_idle_timer returns
    // without arming.
    restart = idle_timer_->cancel(ignored) != 0 || !idle_timeout_.is_infinite();
    idle_timeout_ = timeout;
    if (const unsigned code =
            runtime::logging::is_logged(runtime::logging::SS_NETLRTRANSPORT, runtime::logging::msgclass::TRACE3))
      runtime::logging::log(code, "%s: new idle timer timeout is set to %s (restart: %s)",
                            (socket_ ? socket_->get_name() : name_).c_str(), runtime::elapsed_time(timeout).c_str(),
                            restart ? "yes" : "no");
  }
  if (restart) restart_idle_timer();
}

void transport_layer::advance_idle_timeout() {
  // Posted to the strand, like set_idle_timeout, so it is ordered with the layer's other timer
  // work.
  strand_->post(closure<void>(shared_from_this(), &transport_layer::restart_idle_timer));
}

// ---- settings and queries ----

void transport_layer::set_ssl_context(const std::shared_ptr<tls::context>& context) {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    ssl_context_ = context;
    socket = socket_;
  }
  // The current socket gets the new context too, outside the lock.
  if (socket) socket->set_ssl_context(context);
}

void transport_layer::set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback) {
  const lock_guard guard(lock_);
  // Only sockets installed afterwards get the new callback.
  on_invalid_cert_ = callback;
}

std::string transport_layer::get_name() const {
  const lock_guard guard(lock_);
  return socket_ ? socket_->get_name() : name_;
}

// Without a socket, this overload gives unbound_name, not a kept name_ such as "host:443/dead".
std::string transport_layer::get_name(bool with_scheme, bool resolve, bool with_port) const {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    socket = socket_;
  }
  return socket ? socket->get_name(with_scheme, resolve, with_port) : unbound_name;
}

void transport_layer::reset_name() {
  const lock_guard guard(lock_);
  name_ = unbound_name;
}

std::string transport_layer::get_mac(const ifaddrs_t& interfaces) const {
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    socket = socket_;
  }
  return socket ? socket->get_mac(interfaces) : std::string();
}

void transport_layer::get_stat(socket_stat_t& stat) const {
  stat.recv_blocks = recv_blocks_;
  stat.sent_blocks = sent_blocks_;
  stat.recv_bytes = recv_bytes_;
  stat.sent_bytes = sent_bytes_;
  stream::sh_data_socket socket;
  {
    const lock_guard guard(lock_);
    socket = socket_;
  }
  // Retired sockets are already in the layer's totals, so only the current socket's counts are
  // added.
  if (socket) {
    stat.recv_bytes += socket->bytes_received();
    stat.sent_bytes += socket->bytes_sent();
  }
}

sh_strand transport_layer::get_strand() const { return strand_; }

runtime::timestamp_t transport_layer::creation_timestamp() const {
  const lock_guard guard(lock_);
  return created_;
}

namespace debug {

// Adds to `bytes` and `count` without resetting them, so callers start both at zero or accumulate
// over several queues.
void count_request_queue(unsigned& bytes, unsigned& count, const request_queue& queue) {
  for (const request_queue::request* r = queue.front(); r != nullptr; r = r->next()) {
    ++count;
    bytes += static_cast<unsigned>(r->const_buffer().size());
  }
}

}  // namespace debug

}  // namespace network
