/*
 * Implements one stream connection over an asio socket interface, with optional TLS. Jobs that
 * touch the send queue, the TLS engine or handshake state run on the socket's strand through
 * post(), which holds the socket weakly and turns exceptions into connection_failed. Sending goes
 * from send through post_send_later to send_later, which encrypts or parks the data and queues it.
 * process_send_queue and prepare_block then cut blocks into a write sequence, and
 * on_write_complete acknowledges written bytes and loops. Receiving waits for readability, reads
 * what is available, decrypts under TLS and hands the data to on_recv. Most failures set the error
 * text and flag, then on_disconnect posts a job that reports once and drops the callbacks.
 */
#include "stream/plain_socket.h"

#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <utility>

#include "network/core/error.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/requests/request_queue.h"
#include "network/setup/switches.h"
#include "network/timers/steady.h"
#include "runtime/exceptions/demangle.h"
#include "runtime/sync/event.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"
#include "runtime/time/time_texts.h"
#include "stream/error_map.h"
#include "stream/input.h"
#include "stream/socket_log.h"
#include "stream/socket_trace.h"

// The socket's traces, and the send queue's deep traces.
#define KST_SOCKET_TRACE(format, ...) \
  KST_STREAM_SOCKET_LOG(detail::socket_trace_code(subsystem_), this, get_name(), format __VA_OPT__(, ) __VA_ARGS__)
// Keyed by the queue's own trace subsystem, so deep send-queue tracing is turned on separately
// from ordinary socket traces.
#define KST_SOCKET_DEEP(format, ...)                                                                  \
  KST_STREAM_SOCKET_LOG(detail::deep_trace_code(queue_.trace_subsystem), this, get_name(),             \
                        format __VA_OPT__(, ) __VA_ARGS__)

namespace network::stream {

using detail::means;
using detail::win_error;
using lock_guard = std::lock_guard<runtime::syncers::spinlock>;

namespace {

// A null block and an empty block both mean the current buffer has nothing more to give.
bool ends(const data_block& b) noexcept { return !b || b->length == 0; }

// The dynamic type of the buffer is used for traces; "?" stands in when demangling yields nothing.
std::string class_name(const data_buffer& b) {
  const runtime::demangle_t name(typeid(b));
  return short_type_name(name.name != nullptr ? name.name : "?");
}

unsigned long ul(std::size_t n) noexcept { return static_cast<unsigned long>(n); }

}  // namespace

// Strips the namespace for traces: "network::stream::X" becomes "X", and any other name is
// returned unchanged.
std::string short_type_name(const char* name) {
  const runtime::lstr_t text(name);
  const runtime::lstr_t prefix("network::stream::");
  return text.starts(prefix) ? std::string(name + prefix.length) : std::string(name);
}

// ---- construction ----

plain_socket::plain_socket(const sh_strand& strand, sh_socket_iface socket, const tls::context::shared& context,
                           bool tls_in_force, runtime::logging::subsystem_t subsystem, bool numeric_names,
                           unsigned read_size, unsigned chunk_limit, bool report_errors)
    : strand_(strand),
      sock_(std::move(socket)),
      queue_(chunk_limit, subsystem),
      close_locker_(std::make_shared<network::utils::close_locker_t>()),
      read_size_(read_size),
      chunk_limit_(chunk_limit),
      subsystem_(subsystem),
      numeric_names_(numeric_names),
      tls_in_force_(tls_in_force),
      report_errors_(report_errors) {
  // Every member function dereferences sock_, so a null interface is rejected at construction.
  if (!sock_) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_sock.get()");
  tls_context_.store(context);
  KST_SOCKET_TRACE("data socket implementation created in 1st way");
}

// This form builds a private strand on io, so the socket's jobs are serialized only among
// themselves.
plain_socket::plain_socket(asio::io_context& io, sh_socket_iface socket, const tls::context::shared& context,
                           bool tls_in_force, runtime::logging::subsystem_t subsystem, bool numeric_names,
                           unsigned read_size, unsigned chunk_limit, bool report_errors)
    : plain_socket(std::make_shared<strand>(io), std::move(socket), context, tls_in_force, subsystem, numeric_names,
                   read_size, chunk_limit, report_errors) {
  KST_SOCKET_TRACE("data socket implementation created in 2nd way");
}

plain_socket::~plain_socket() {
  // Read before close(), which clears opened_.
  const bool was_open = opened_;
  close();
  KST_SOCKET_TRACE("data socket implementation deleted (%sopened)", was_open ? "" : "not ");
}

// The job holds the socket weakly and is skipped if the socket is gone. The failure text names the
// step in both the log and the error.
template <class Job>
void plain_socket::post(const char* failure, Job&& job) {
  strand_->post([weak = weak_from_this(), failure, job = std::forward<Job>(job)]() mutable {
    const sh_plain_socket self = weak.lock();
    if (!self) return;
    try {
      job(*self);
    } catch (const std::exception& e) {
      self->connection_failed(failure, &e);
    } catch (...) {
      self->connection_failed(failure, nullptr);
    }
  });
}

// Runs on the strand, so it may clear the send queue and the parked start-TLS queue directly
// before the disconnect is posted.
void plain_socket::connection_failed(const char* failure, const std::exception* e) {
  detail::log_failure(subsystem_, get_name(), failure, e);
  set_error(e != nullptr ? exceptions::impl::what(*e) : std::string(exceptions::EX_general_error));
  queue_.clear();
  if (pending_handshake_) pending_handshake_->clear();
  on_disconnect();
}

// ---- client ----

sh_data_socket_proxy plain_socket::open_client(const sh_plain_socket& socket, const on_connected_callback& on_connected,
                                               const on_recv_callback& on_recv,
                                               const on_disconnected_callback& on_disconnected,
                                               const setup_hook_callback& setup) {
  // The callbacks are set before the OS socket opens. The setup hook runs after the open, so it
  // can set options on the real socket. The returned proxy is bound to connect(); no connect
  // starts here.
  socket->set_on_recv_callback(on_recv);
  socket->set_on_connected_callback(on_connected);
  socket->set_on_disconnected_callback(on_disconnected);
  std::error_code error;
  socket->sock_->open(error);
  KST_STREAM_SOCKET_LOG(detail::socket_trace_code(socket->subsystem_), socket.get(), socket->get_name(),
                        "data socket open -> '%s'", network::error(error).c_str());
  if (error)
    exceptions_namespace::network_exception::raise("unable to create client socket because of %s",
                                                   network::error(error).c_str());
  if (setup) setup(socket);
  if (const unsigned code = detail::socket_trace_code(socket->subsystem_))
    runtime::logging::log(code, "Socket %p:%s connecting data socket to '%s'", static_cast<const void*>(socket.get()),
                          socket->get_name().c_str(), socket->sock_->format_remote_endpoint(false).c_str());
  return sh_data_socket_proxy(socket, &plain_socket::connect);
}

// Read by create_ssl_engine, so it must be set before the handshake begins to serve as the TLS
// peer name.
void plain_socket::set_peer_name(const std::string& host) {
  const lock_guard guard(name_lock_);
  peer_name_ = host;
}

// Declared noexcept, so a throw while arming the connect is routed to connect_failed instead of
// escaping.
void plain_socket::connect(const sh_data_socket& socket) noexcept {
  const auto self = std::static_pointer_cast<plain_socket>(socket);
  network::utils::sh_close_locker_t locker = self->locker();
  if (!locker) return;  // closed before the connect
  try {
    // The handler holds the socket weakly, as every handler does: a socket dropped while it
    // connects goes, its connect is cancelled and nothing is reported.
    self->sock_->async_connect([weak = std::weak_ptr<plain_socket>(self), locker,
                                target = self->sock_->target_name()](const std::error_code& error) {
      const sh_plain_socket s = weak.lock();
      if (!s) return;
      try {
        s->connect_handler(error, target);
      } catch (const std::exception& e) {
        s->connect_failed(&e);
      } catch (...) {
        s->connect_failed(nullptr);
      }
    });
  } catch (const std::exception& e) {
    self->connect_failed(&e);
  }
}

void plain_socket::connect_failed(const std::exception* e) {
  // Off the strand: the error flag makes the queue clear itself at its next run.
  detail::log_failure(subsystem_, get_name(), "unable to connect", e);
  set_error(e != nullptr ? exceptions::impl::what(*e) : std::string(exceptions::EX_general_error));
  on_disconnect();
}

void plain_socket::connect_handler(const std::error_code& error, const std::string& target) {
  // A close() between the arming and the completion leaves the locker null, and the result is
  // ignored.
  if (!locker()) return;  // closed meanwhile
  if (error) {
    const std::string text = network::error(error);
    {
      const lock_guard guard(error_lock_);
      error_ = text;
    }
    // Only sockets created with report_errors log a failed connect as an ERROR; the others trace
    // it.
    if (report_errors_) {
      if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::ERROR))
        runtime::logging::log(code, "%s: unable to connect to '%s' because of %s", get_name().c_str(), target.c_str(),
                              text.c_str());
    } else {
      KST_SOCKET_TRACE("unable to connect to '%s' because of %s", target.c_str(), text.c_str());
    }
    error_flag_.exchange(true);
    on_disconnect();
    return;
  }
  KST_SOCKET_TRACE("connected to '%s'", target.c_str());
  // The endpoints are refreshed before finish_init() builds the name from them.
  sock_->update_endpoints();
  finish_init();
  // With TLS in force, the callback runs only once the handshake completes, from decrypt_received.
  if (!is_ssl(true)) {
    on_connected_callback on_connected;
    {
      const lock_guard guard(name_lock_);
      on_connected = on_connected_;
    }
    // A callback that refuses the connection, or fails, ends it with a disconnection.
    if (on_connected) {
      bool accepted = false;
      try {
        accepted = on_connected(shared_from_this());
      } catch (const std::exception& e) {
        detail::log_failure(subsystem_, get_name(), "unable to execute application connect handler", &e);
        set_error(exceptions::impl::what(e));
      } catch (...) {
        detail::log_failure(subsystem_, get_name(), "unable to execute application connect handler", nullptr);
        set_error(exceptions::EX_general_error);
      }
      if (!accepted) {
        on_disconnect();
        return;
      }
    }
  }
  // A client start arms no handshake timer; only accepted sockets get one.
  start(false);
}

void plain_socket::finish_init() {
  KST_SOCKET_TRACE("finish initing");
  // The name is built before the spinlock is taken, since make_name queries the socket and the TLS
  // state.
  const std::string name = make_name();
  const lock_guard guard(name_lock_);
  name_ = name;
  sock_->set_non_block(name);
  // Nagle is disabled unless socket_delay is set; clearing shut_down_ lets a later shutdown() act
  // once more.
  sock_->set_nodelay(name, !socket_delay);
  opened_ = true;
  shut_down_ = false;
}

std::string plain_socket::make_name() const {
  const runtime::lstr_t scheme = sock_->scheme(is_ssl(true));
  // numeric_names_ false asks for resolved names. With format_endpoint_with_ptr, "|", the scheme,
  // the local endpoint, "@" and the object's address are appended.
  std::string name = scheme.to_string() + sock_->format_remote_endpoint(!numeric_names_);
  if (format_endpoint_with_ptr) {
    name += '|';
    name.append(scheme.data, scheme.length);
    name += sock_->format_endpoint(true, false, false, true);
    name += '@';
    runtime::add_number_to_string(static_cast<const void*>(this), name, false, false);
  }
  return name;
}

void plain_socket::start(bool accepted) {
  // Whether TLS runs is decided on the strand: the on-connected callback, or a thread it woke,
  // may already have asked for start-TLS, whose job can run on another thread before this
  // one goes on. The job holds the socket until then: an accepted TLS socket has no other
  // owner until its handshake holds it.
  post("unable to start the connection",
       [accepted, self = shared_from_this()](plain_socket& s) { s.start_later(accepted); });
}

void plain_socket::start_later(bool accepted) {
  const bool secure = is_ssl(true);
  KST_SOCKET_TRACE("%s data socket start", secure ? "secure" : "plain");
  // A start-TLS that ran first has made the engine and sent its first records.
  if (secure && !tls_engine_.load()) {
    create_ssl_engine("start");
    // Only accepted sockets bound their handshake in time; reading starts in every case, because
    // handshake records arrive through the read path.
    if (accepted) arm_handshake_timer();
    begin_handshake();
  }
  start_read();
}

// ---- sending ----

void plain_socket::send(const shared_data& data) {
  // Null data is ignored; data sent while closed or failed is dropped without an error.
  if (!data) return;
  if (socket_debug) {
    if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::NOTICE))
      runtime::logging::log(code, "Socket %p:%s: send %lu bytes (opened=%u error='%s')", static_cast<const void*>(this),
                            get_name().c_str(), ul(data->size()), opened_ ? 1U : 0U, error_text().c_str());
  }
  if (!opened_ || error_flag_) return;
  post_send_later(data, false);
}

// raw is true for TLS records the engine has already produced, so they are neither encrypted again
// nor parked.
void plain_socket::post_send_later(const shared_data& data, bool raw) {
  post("unable to send data", [data, raw](plain_socket& s) { s.send_later(data, raw); });
}

void plain_socket::send_later(const shared_data& data, bool raw) {
  // During a start-TLS handshake, application data is parked and re-sent, now encrypted, once the
  // handshake completes.
  if (!raw && pending_handshake_) {
    const std::size_t before = pending_handshake_->pending.size();
    pending_handshake_->pending.push_back(data);
    KST_SOCKET_TRACE("send_later after handshake %lu bytes qlen=%lu:%lu (%s)", ul(data->size()), ul(before),
                     ul(pending_handshake_->pending.size()), class_name(*data).c_str());
    return;
  }
  shared_data queued = data;
  // Signal buffers carry no bytes to encrypt and go through as they are.
  const bool encrypt = is_ssl(true) && !raw && !data->is_signal();
  if (encrypt) {
    const tls::engine::shared engine = tls_engine_.load();
    if (!engine)
      exceptions_namespace::network_exception::raise(
          "unable to encrypt sending data because of there is no active SSL engine");
    queued = data_buffer::wrap_ssl(engine, data);
  }
  const std::size_t before = queue_.pending.size();
  queue_.pending.push_back(std::move(queued));
  KST_SOCKET_TRACE("send_later %s data %lu bytes qlen=%lu:%lu (%s)", encrypt ? "crypted" : "plain", ul(data->size()),
                   ul(before), ul(queue_.pending.size()), class_name(*data).c_str());
  // from_send true means a write already in flight is left to pick up this data when it completes.
  process_send_queue(true);
}

void plain_socket::process_send_queue(bool from_send) {
  // A failed socket drops whatever is queued, each time the queue runs.
  if (error_flag_) {
    if (socket_debug) {
      if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::NOTICE))
        runtime::logging::log(code, "Socket %p:%s: data socket send queue set error to '%s'",
                              static_cast<const void*>(this), get_name().c_str(), error_text().c_str());
    }
    queue_.clear();
    return;
  }
  if (from_send && write_active_) {
    KST_SOCKET_TRACE("data socket send queue - already active");
    return;
  }
  KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block begin", static_cast<unsigned>(queue_.pending.size()),
                  static_cast<unsigned>(queue_.sequence->size()));
  if (!queue_.sequence->empty()) {
    // What a partial write left is written first.
    KST_SOCKET_DEEP("prepare_block abort, bufs=%u", static_cast<unsigned>(queue_.sequence->size()));
  } else {
    try {
      prepare_block();
    } catch (const std::exception& e) {
      // A buffer that fails (a file that cannot be read, a TLS engine that cannot encrypt).
      connection_failed("unable to send data", &e);
      write_active_ = false;
      return;
    } catch (...) {
      connection_failed("unable to send data", nullptr);
      write_active_ = false;
      return;
    }
  }
  if (queue_.sequence->empty()) {
    write_active_ = false;
    KST_SOCKET_TRACE("data socket send queue has nothing to do");
    return;
  }
  // The write handler holds the locker, so the OS socket is not closed under a pending write.
  const network::utils::sh_close_locker_t lock = locker();
  if (!lock) {
    queue_.clear();
    write_active_ = false;
    return;
  }
  write_active_ = true;
  KST_SOCKET_TRACE("data socket send queue activates async write");
  // The sequence is captured so its buffers stay alive until the write completes.
  const utils::socket_queue::sh_sending_bufs_seq sequence = queue_.sequence;
  sock_->async_send(sequence, asio::bind_executor(strand_->get_executor(),
                                                  std::function<void(const std::error_code&, std::size_t)>(
                                                      [weak = weak_from_this(), lock, sequence](
                                                          const std::error_code& error, std::size_t bytes) {
                                                        if (const sh_plain_socket self = weak.lock())
                                                          self->on_write_complete(error, bytes);
                                                      })));
}

// Example with chunk_limit 16384, a 1000-byte block, then a 40000-byte block: the first block
// gives 1000 and taken resets; the second gives 16384, taken reaches the limit and the loop stops.
// The write carries 17384 bytes, and 23616 stay in the current block for later writes.
void plain_socket::prepare_block() {
  utils::socket_queue& q = queue_;
  std::uint32_t taken = 0;
  for (;;) {
    // One block gives at most one chunk to one write.
    while (q.current_block && q.current_block->length != 0 && taken < q.chunk_limit) {
      const std::uint32_t chunk = std::min(q.chunk_limit, q.current_block->length);
      q.sequence->push_back({q.current_block->data, chunk, q.current_block});
      q.current_block->data += chunk;
      q.current_block->length -= chunk;
      taken += chunk;
      KST_SOCKET_DEEP("prepare_block emplaced data, len=%u, bufs=%u", chunk, static_cast<unsigned>(q.sequence->size()));
    }
    if (taken >= q.chunk_limit) {
      KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block full chunk accumulated",
                      static_cast<unsigned>(q.pending.size()), static_cast<unsigned>(q.sequence->size()));
      break;
    }
    if (q.current_buffer) {
      KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block sending data already set up",
                      static_cast<unsigned>(q.pending.size()), static_cast<unsigned>(q.sequence->size()));
    } else if (q.pending.empty()) {
      KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block empty queue", 0U,
                      static_cast<unsigned>(q.sequence->size()));
      break;
    } else {
      q.current_buffer = std::move(q.pending.front());
      q.pending.pop_front();
      KST_SOCKET_DEEP("prepare_block take front, len=%u, signal=%u (%s)", q.current_buffer->size(),
                      q.current_buffer->is_signal() ? 1U : 0U, class_name(*q.current_buffer).c_str());
    }
    // A signal waits until everything before it has been written.
    if (q.current_buffer->is_signal() && !q.sequence->empty()) {
      KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block got signal and data",
                      static_cast<unsigned>(q.pending.size()), static_cast<unsigned>(q.sequence->size()));
      break;
    }
    q.current_block = q.current_buffer->next();
    KST_SOCKET_DEEP("prepare_block new now_sending_block status=%s len=%u", ends(q.current_block) ? "empty" : "ok",
                    q.current_block ? q.current_block->length : 0U);
    // An exhausted buffer is released, so the next loop pass takes the front of the pending queue.
    if (ends(q.current_block)) q.current_buffer.reset();
    taken = 0;
  }
  KST_SOCKET_DEEP("%s queue=%u bufs=%u", "prepare_block end", static_cast<unsigned>(q.pending.size()),
                  static_cast<unsigned>(q.sequence->size()));
}

void plain_socket::on_write_complete(const std::error_code& error, std::size_t written) {
  auto bytes = static_cast<std::uint32_t>(written);
  try {
    KST_SOCKET_TRACE("data block sent size=%u err=%d (%s)", bytes, error.value(), network::error(error).c_str());
    const char* abort = nullptr;
    std::string failure;
    if (error) {
      failure = network::error(error);
      // Broken pipes and connection resets are the peer going away and are never logged as errors,
      // even with report_errors.
      if (report_errors_ && !means(error, win_error::broken_pipe) && !means(error, win_error::wsa_connection_reset)) {
        if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::ERROR))
          runtime::logging::log(code, "%s: unable to send data because of %s", get_name().c_str(), failure.c_str());
      }
      // On failure the sent callback gets 0xFFFFFFFF instead of a byte count, and its answer is
      // ignored.
      call_on_sent(0xFFFFFFFF);
      abort = failure.c_str();
    } else {
      // Counted before the callback runs, so the callback sees the total including this write.
      bytes_sent_ += bytes;
      if (!call_on_sent(bytes)) {
        // A false from the callback, or a socket closed meanwhile, stops sending and sets the
        // error as the socket's error.
        abort = "aborted by callback";
      } else if (!opened_) {
        abort = "socket closed";
      }
    }
    if (abort != nullptr) {
      set_error(abort);
      queue_.clear();
      write_active_ = false;
      KST_SOCKET_TRACE("data socket send aborted (%s)", abort);
      return;
    }
    acknowledge(bytes);
    // from_send is false here: this completion owns write_active_ and must continue even though
    // the flag is set.
    process_send_queue(false);
  } catch (const std::exception& e) {
    write_failed(&e);
  } catch (...) {
    write_failed(nullptr);
  }
}

// Example: the sequence holds 1000 and 16384 bytes and 5000 are written. The first entry is
// consumed, leaving 4000, and its spent block reports written(); the second entry advances by 4000
// to 12384 bytes left for the next write.
void plain_socket::acknowledge(std::uint32_t bytes) {
  KST_SOCKET_DEEP("%s queue=%u bufs=%u", "acknowledge begin", static_cast<unsigned>(queue_.pending.size()),
                  static_cast<unsigned>(queue_.sequence->size()));
  // After a clear, the completion of a write already in flight must not touch the emptied
  // sequence.
  if (queue_.cleared) {
    KST_SOCKET_DEEP("sent %uB after clear all", bytes);
    return;
  }
  const bool deep = detail::deep_trace_code(queue_.trace_subsystem) != 0;
  if (deep) queue_.sent_text.clear();
  utils::socket_queue::sending_bufs_seq& sequence = *queue_.sequence;
  while (bytes != 0 && !sequence.empty()) {
    utils::socket_queue::entry& front = sequence.front();
    if (bytes < front.length) {
      if (deep) queue_.sent_text.append(front.data, bytes);
      front.data += bytes;
      front.length -= bytes;
      bytes = 0;
    } else {
      if (deep) queue_.sent_text.append(front.data, front.length);
      bytes -= front.length;
      // The last piece of a block: every byte of it is written.
      const data_block block = std::move(front.block);
      sequence.pop_front();
      if (block->length == 0) block->written();
    }
  }
  if (deep) {
    std::string quoted;
    runtime::quote_string(queue_.sent_text.data(), static_cast<unsigned>(queue_.sent_text.size()), quoted);
    KST_SOCKET_DEEP("sent %uB <%s>", static_cast<unsigned>(queue_.sent_text.size()), quoted.c_str());
    KST_SOCKET_DEEP("%s queue=%u bufs=%u", "acknowledge end", static_cast<unsigned>(queue_.pending.size()),
                    static_cast<unsigned>(queue_.sequence->size()));
  }
  // Leftover bytes mean more was written than the sequence held.
  if (bytes != 0) exceptions_namespace::BUG_exception::raise("socket output queue corrupt");
}

void plain_socket::write_failed(const std::exception* e) {
  // Used when the sent callback, or the queue work after it, throws in on_write_complete.
  detail::log_failure(subsystem_, get_name(), "application sent handler failed", e);
  // Nothing more leaves this connection: what is queued reports not sent.
  set_error(e != nullptr ? exceptions::impl::what(*e) : std::string(exceptions::EX_general_error));
  queue_.clear();
  on_disconnect();
  write_active_ = false;
}

bool plain_socket::call_on_sent(std::uint32_t size) {
  const std::shared_ptr<const on_sent_callback> callback = on_sent_.load();
  const bool set = callback && *callback;
  KST_SOCKET_TRACE("call on_sent_callback=%u size=%u", set ? 1U : 0U, size);
  // Without a callback, writing goes on.
  return set ? (*callback)(size) : true;
}

bool plain_socket::flush(const runtime::timegap_t& timeout) {
  // The wait below would block the io thread that has to do the writing.
  if (strand_->get_io_context().get_executor().running_in_this_thread())
    exceptions_namespace::BUG_exception::raise("dont call this function in socket io_service thread");
  // A closed socket has dropped its queue: nothing is left to wait for.
  if (!opened_) return true;
  // Nothing more is written on a socket that has failed.
  if (error_flag_) return false;
  const auto done = std::make_shared<runtime::syncers::event>(false, true);
  KST_SOCKET_TRACE("flush for %s", runtime::elapsed_time(timeout).c_str());
  // The event goes through the queue as a signal buffer, so it is reached only after everything
  // queued before it has been written.
  send(data_buffer::create(done));
  const bool signalled = done->wait(timeout);
  KST_SOCKET_TRACE("flush %s", signalled ? "OK" : "timed out");
  // A timeout, or an error raised during the wait, both give false.
  return signalled && !error_flag_;
}

void plain_socket::shutdown() {
  KST_SOCKET_TRACE("shutdown (shutdowned=%u)", shut_down_ ? 1U : 0U);
  // Clears the handshake self-reference on every call, even when the OS shutdown has already
  // happened.
  handshake_self_.store(nullptr);
  // The exchange makes the OS shutdown happen once until finish_init() resets the flag; a failure
  // is only logged at DEBUG3.
  if (shut_down_.exchange(true)) return;
  std::error_code error;
  sock_->shutdown(asio::socket_base::shutdown_both, error);
  if (error) {
    if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::DEBUG3))
      runtime::logging::log(code, "Unable to shutdown data socket \"%s\" because of %s", get_name().c_str(),
                            network::error(error).c_str());
  }
}

void plain_socket::close() {
  KST_SOCKET_TRACE("close (opened=%u)", opened_ ? 1U : 0U);
  // The callbacks go first: the handlers that the cancel below completes find none.
  release_callbacks();
  // The OS socket of a connecting socket is closed as well: its connect is cancelled.
  if (network::utils::sh_close_locker_t lock = close_locker_.exchange(nullptr)) {
    sock_->cancel();
    if (opened_) shutdown();
    // The socket's own reference to the locker is dropped before the guard goes to delayed_close,
    // leaving only the copies held by pending reads and writes.
    network::utils::sh_close_guard_t guard = lock->guard();
    lock.reset();
    network::utils::delayed_close(strand_->get_io_context(), std::move(guard), [socket = sock_] {
      std::error_code ignored;
      socket->close(ignored);
    });
  }
  // Cleared on every call, so send() and ssl_handshake() ignore the socket afterwards.
  opened_ = false;
}

// ---- TLS ----

void plain_socket::ssl_handshake(const shared_data& initial) {
  // Start-TLS from an application thread. It needs a context, and like send() it does nothing on a
  // closed or failed socket.
  if (!is_ssl(false))
    exceptions_namespace::network_exception::raise("unable to do ssl handshake because of no ssl context provided");
  if (socket_debug) {
    if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::NOTICE))
      runtime::logging::log(code, "Socket %p:%s: ssl_handshake (opened=%u error='%s')", static_cast<const void*>(this),
                            get_name().c_str(), opened_ ? 1U : 0U, error_text().c_str());
  }
  if (!opened_ || error_flag_) return;
  if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::TRACE3))
    runtime::logging::log(code, "%s: schedule SSL handshake", get_name().c_str());
  post("unable to exec SSL handshake", [initial](plain_socket& s) { s.ssl_handshake_later(initial); });
}

void plain_socket::ssl_handshake_later(const shared_data& initial) {
  // tls_in_force_ is still false here, so the initial data goes out in plain text ahead of the
  // handshake.
  if (initial) send_later(initial, false);
  if (is_ssl(true)) {
    KST_SOCKET_TRACE("ssl_handshake_later already done");
    return;
  }
  if (!tls_context_.load()) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "ssl_ctx");
  // Created before tls_in_force_ is set, so every send_later from now on is parked until the
  // handshake finishes.
  pending_handshake_ = std::make_unique<utils::socket_queue>(chunk_limit_, subsystem_);
  tls_in_force_ = true;
  create_ssl_engine("ssl_handshake_later");
  begin_handshake();
}

void plain_socket::create_ssl_engine(const char* reason) {
  const tls::context::shared context = tls_context_.load();
  KST_SOCKET_TRACE("create_ssl_engine '%s' context=%p", reason, static_cast<const void*>(context.get()));
  // Holds the socket until the handshake completes, fails or the socket shuts down; an accepted
  // TLS socket may have no other owner.
  handshake_self_.store(shared_from_this());
  std::string peer;
  {
    const lock_guard guard(name_lock_);
    peer = peer_name_;
  }
  // With a peer name set, the engine is created for that name; otherwise a plain engine is made.
  tls_engine_.store(peer.empty() ? context->create() : context->create(runtime::lstr_t(peer)));
}

void plain_socket::begin_handshake() {
  tls::engine::shared engine = tls_engine_.load();
  // Does nothing without an engine or once its handshake is done, so a repeated start cannot
  // restart it.
  if (!engine || engine->handshake_done()) return;
  KST_SOCKET_TRACE("plain data socket ssl handshake, engine=%p", static_cast<const void*>(engine.get()));
  engine = tls_engine_.load();
  if (!engine)
    exceptions_namespace::network_exception::raise(
        "unable to make SSL handshake because of there is no active SSL engine");
  engine->handshake();
  request_queue out;
  engine->pending_send(out, tls::engine::Handshake);
  // Sent raw, as they are TLS records already, and so never parked behind the handshake they
  // belong to.
  if (!out.empty()) send_later(data_buffer::take(std::move(out)), true);
}

void plain_socket::arm_handshake_timer() {
  handshake_timer_ = timers::steady::create(strand_->get_io_context());
  handshake_timer_->expires_after(runtime::timegap_t(accept_handshake_seconds, 0));
  handshake_timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    // The timer is cancelled when the handshake completes; any other completion hands the timeout
    // check to the strand.
    if (error == asio::error::operation_aborted) return;
    if (const sh_plain_socket self = weak.lock())
      self->post("unable to exec SSL handshake", [](plain_socket& s) { s.handshake_timed_out(); });
  });
}

void plain_socket::handshake_timed_out() {
  // Checked on the strand, where decrypt_received sets it, so a handshake that completed in time
  // wins.
  if (handshake_done_) return;
  if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::ERROR))
    runtime::logging::log(code, "%s: unable to exec SSL handshake because of no handshake within %u seconds",
                          get_name().c_str(), accept_handshake_seconds);
  set_error("SSL handshake timed out");
  on_disconnect();
}

shared_data plain_socket::decrypt_received(unsigned bytes, const ip::sh_buffer& input) {
  const tls::engine::shared engine = tls_engine_.load();
  KST_SOCKET_TRACE("secure data socket %s %u bytes, engine=%p", handshake_done_ ? "decrypt" : "SSL handshake", bytes,
                   static_cast<const void*>(engine.get()));
  if (!engine)
    exceptions_namespace::network_exception::raise(
        "unable to process received data of there is no active SSL engine");
  request_queue in = request_queue::request::wrap_const_buf_ssl_in(input->data(), bytes, {});
  request_queue plain, out;
  engine->decrypt(in, plain, out);
  // What the engine answers is TLS records already, during the handshake and after it.
  if (!out.empty()) send_later(data_buffer::take(std::move(out)), true);
  if (!handshake_done_ && engine->handshake_done()) {
    handshake_done_ = true;
    handshake_self_.store(nullptr);
    if (handshake_timer_) handshake_timer_->cancel();
    KST_SOCKET_TRACE("secure data socket receive %u bytes: handshake done (%s)", bytes, used_cipher().c_str());
    if (pending_handshake_) {
      // pending_handshake_ is cleared before the parked data is re-sent, so send_later encrypts it
      // instead of parking it again.
      const std::unique_ptr<utils::socket_queue> held = std::move(pending_handshake_);
      // The scheme now reads as secure, so the name is rebuilt.
      const std::string name = make_name();
      on_handshake_callback on_handshake;
      {
        const lock_guard guard(name_lock_);
        name_ = name;
        on_handshake = on_handshake_;
      }
      if (on_handshake) on_handshake();
      for (const shared_data& data : held->pending) send_later(data, false);
    } else {
      on_connected_callback on_connected;
      {
        const lock_guard guard(name_lock_);
        on_connected = on_connected_;
      }
      // A missing callback or a refusal returns null, which process_received turns into a
      // disconnection.
      if (!on_connected || !on_connected(shared_from_this())) return {};
    }
  }
  // A failed handshake returns null and ends the connection; an invalid certificate also sets the
  // error and calls its callback.
  if (engine->handshake_fail()) {
    if (engine->invalid_certificate()) {
      on_invalid_cert_callback on_invalid;
      {
        const lock_guard guard(name_lock_);
        on_invalid = on_invalid_cert_;
      }
      set_error("invalid certificate");
      if (on_invalid) on_invalid();
    }
    return {};
  }
  // The plain result may be empty while records are still only handshake traffic.
  return data_buffer::take(std::move(plain));
}

// ---- receiving ----

void plain_socket::start_read() {
  KST_SOCKET_TRACE("data socket start asynchronous read");
  const network::utils::sh_close_locker_t lock = locker();
  // After close() no further read is armed.
  if (!lock) return;
  sock_->async_wait_for_data(asio::bind_executor(
      strand_->get_executor(),
      std::function<void(const std::error_code&)>([weak = weak_from_this(), lock](const std::error_code& error) {
        const sh_plain_socket self = weak.lock();
        if (!self) return;
        try {
          self->read_handler(error);
        } catch (const std::exception& e) {
          self->connection_failed("unable to read", &e);
        } catch (...) {
          self->connection_failed("unable to read", nullptr);
        }
      })));
}

void plain_socket::read_handler(const std::error_code& error) {
  if (error) {
    read_failed(error);
    return;
  }
  std::error_code available_error;
  const std::size_t available = sock_->available(available_error);
  // Example: 3000 bytes available and read_size_ 16384 gives a 3000-byte read; 100000 available
  // with the same read_size_ gives 16384.
  const unsigned n = ip::available_input(available, available_error, 0, 65536);
  unsigned size = std::min(n, read_size_);
  if (size == 0) {
    // Readable with nothing available: at its end or failed, and the read tells which.
    KST_SOCKET_TRACE("data socket has no available input");
    size = 4;
  }
  KST_SOCKET_TRACE("data socket try to read %lu bytes (%lu available)", ul(size), ul(n));
  const std::shared_ptr<input> in(input::create(size));
  std::error_code read_error;
  const std::size_t got = sock_->receive(in->data(), size, read_error);
  if (read_error) {
    if (means(read_error, win_error::wsa_would_block)) {
      // A would-block read must have returned nothing; anything else is treated as a bug.
      if (got != 0) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "!size");
      KST_SOCKET_TRACE("read would block");
      start_read();
      return;
    }
    read_failed(read_error);
    return;
  }
  if (got == 0) {
    KST_SOCKET_TRACE("data socket EOF (%lu bytes was expected)", ul(n));
    read_failed(asio::error::eof);
    return;
  }
  KST_SOCKET_TRACE("data socket read %lu %s bytes", ul(got), is_ssl(true) ? "crypted" : "plain");
  bytes_received_ += got;
  // The buffer is trimmed to what arrived, so consumers see only received bytes.
  if (got < size) in->resize(static_cast<unsigned>(got));
  process_received(static_cast<unsigned>(got), in);
  // The next wait is armed only after the data is handled, so one read at a time reaches the
  // application, in order.
  start_read();
}

void plain_socket::read_failed(const std::error_code& error) {
  detail::log_operation_error(subsystem_, runtime::logging::msgclass::DEBUG3, "read", get_name(), error);
  // End of stream and an aborted connection both report "connection aborted"; other errors keep
  // their own text.
  const bool aborted = means(error, win_error::wsa_connection_aborted) || error == asio::error::eof;
  set_error(aborted ? std::string("connection aborted") : network::error(error));
  on_disconnect();
}

void plain_socket::process_received(unsigned bytes, const ip::sh_buffer& input) {
  KST_SOCKET_TRACE("data socket has %lu bytes (%luB buffer, error=%u) for application receive handler", ul(bytes),
                   ul(input->size()), error_flag_ ? 1U : 0U);
  try {
    // A null result means decrypt_received refused the connection or the handshake failed; it
    // leads to a disconnection, as does a false from on_recv.
    shared_data data = is_ssl(true) ? decrypt_received(bytes, input) : data_buffer::create(input);
    bool keep = false;
    if (data) {
      // Handshake-only traffic decrypts to empty data and keeps the connection.
      if (data->size() == 0) {
        KST_SOCKET_TRACE("data socket had only SSL data");
        keep = true;
      } else if (!error_flag_) {
        const std::shared_ptr<const on_recv_callback> on_recv = on_recv_.load();
        if (on_recv && *on_recv) {
          keep = (*on_recv)(std::move(data));
        } else {
          KST_SOCKET_TRACE("data socket do not have receive handler");
        }
      }
    }
    if (!keep) {
      KST_SOCKET_TRACE("data socket wants disconnect");
      on_disconnect();
      return;
    }
    // The peer's close notification: nothing more will come.
    if (const tls::engine::shared engine = tls_engine_.load(); engine && engine->peer_closed()) {
      set_error("connection aborted");
      on_disconnect();
    }
  } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell& e) {
    if (const unsigned code = runtime::logging::is_logged(subsystem_, runtime::logging::msgclass::ERROR))
      runtime::logging::log(code, "%s: unable to exec SSL handshake because of %s", get_name().c_str(), e.what());
    set_error("invalid certificate");
    on_disconnect();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem_, "%s: unable to execute application receive handler because of %s",
                          static_cast<const void*>(get_name().c_str()), &e);
    on_disconnect();
  } catch (...) {
    exceptions::impl::log(0, subsystem_, "%s: unable to execute application receive handler because of %s",
                          static_cast<const void*>(get_name().c_str()), nullptr);
    on_disconnect();
  }
}

// ---- the end ----

void plain_socket::set_error(const std::string& text) {
  {
    // The text is written before the flag, so a reader that sees the flag finds the text.
    const lock_guard guard(error_lock_);
    error_ = text;
  }
  error_flag_.exchange(true);
}

std::string plain_socket::error_text() const {
  const lock_guard guard(error_lock_);
  return error_;
}

void plain_socket::on_disconnect() {
  // The reason is captured now, before the strand job runs.
  const std::string reason = error_flag_ ? error_text() : std::string();
  if (detail::socket_trace_code(subsystem_) != 0) {
    bool set = false;
    {
      const lock_guard guard(name_lock_);
      set = static_cast<bool>(on_disconnected_);
    }
    KST_SOCKET_TRACE("on_disconnect cb=%u error='%s'", set ? 1U : 0U, reason.c_str());
  }
  post("unable to execute application disconnect handler",
       [reason](plain_socket& s) { s.process_disconnect(reason); });
}

void plain_socket::process_disconnect(const std::string& reason) {
  on_disconnected_callback on_disconnected;
  {
    const lock_guard guard(name_lock_);
    on_disconnected = on_disconnected_;
  }
  KST_SOCKET_TRACE("process_disconnect cb=%u error='%s'", on_disconnected ? 1U : 0U, reason.c_str());
  // The disconnection is reported once, however many failure paths lead here. Callbacks are
  // released in every case, even without a handler.
  if (on_disconnected && !disconnect_reported_) {
    disconnect_reported_ = true;
    try {
      on_disconnected(reason);
    } catch (const std::exception& e) {
      detail::log_failure(subsystem_, get_name(), "unable to execute application disconnect handler", &e);
    } catch (...) {
      detail::log_failure(subsystem_, get_name(), "unable to execute application disconnect handler", nullptr);
    }
  }
  release_callbacks();
}

// Drops the TLS engine and the handshake self-reference too, so nothing left here keeps the socket
// alive.
void plain_socket::release_callbacks() {
  on_recv_.store(nullptr);
  on_sent_.store(nullptr);
  {
    const lock_guard guard(name_lock_);
    on_connected_ = {};
    on_disconnected_ = {};
  }
  tls_context_.store(nullptr);
  tls_engine_.store(nullptr);
  handshake_self_.store(nullptr);
}

// ---- settings and queries ----

void plain_socket::set_ssl_context(const tls::context::shared& context) {
  // A null context is rejected; closing is the way to drop it.
  if (!context) exceptions_namespace::BUG_exception::raise("assertion failed: %s", "context");
  tls_context_.store(context);
}

void plain_socket::set_linger(bool on, int seconds) { sock_->set_linger(get_name(), on, seconds); }
void plain_socket::set_mcastttl(int ttl) { sock_->set_mcastttl(get_name(), ttl); }
void plain_socket::set_ipttl(int ttl) { sock_->set_ipttl(get_name(), ttl); }
void plain_socket::set_nodelay(bool on) { sock_->set_nodelay(get_name(), on); }

void plain_socket::set_on_sent_callback(const on_sent_callback& callback) {
  on_sent_.store(std::make_shared<const on_sent_callback>(callback));
}

void plain_socket::set_on_recv_callback(const on_recv_callback& callback) {
  on_recv_.store(std::make_shared<const on_recv_callback>(callback));
}

void plain_socket::set_on_connected_callback(const on_connected_callback& callback) {
  const lock_guard guard(name_lock_);
  on_connected_ = callback;
}

void plain_socket::set_on_disconnected_callback(const on_disconnected_callback& callback) {
  const lock_guard guard(name_lock_);
  on_disconnected_ = callback;
}

void plain_socket::set_on_handshake_callback(const on_handshake_callback& callback) {
  const lock_guard guard(name_lock_);
  on_handshake_ = callback;
}

void plain_socket::set_on_invalid_cert_callback(const on_invalid_cert_callback& callback) {
  const lock_guard guard(name_lock_);
  on_invalid_cert_ = callback;
}

// Example: a socket with a context but no TLS yet (start-TLS pending) gives true for is_ssl(false)
// and false for is_ssl(true).
bool plain_socket::is_ssl(bool negotiated) const {
  return tls_context_.load() != nullptr && (!negotiated || tls_in_force_);
}

ssl_st* plain_socket::ssl() const {
  const tls::engine::shared engine = tls_engine_.load();
  return engine ? engine->ssl() : nullptr;
}

std::string plain_socket::used_cipher() const {
  const tls::engine::shared engine = tls_engine_.load();
  return engine ? engine->used_cipher() : std::string();
}

std::string plain_socket::get_local_name(bool resolve) const {
  return sock_->scheme(is_ssl(true)).to_string() + sock_->format_endpoint(true, false, resolve, true);
}

std::string plain_socket::get_remote_name(bool resolve) const {
  return sock_->scheme(is_ssl(true)).to_string() + sock_->format_endpoint(false, false, resolve, true);
}

std::string plain_socket::get_name() const {
  const lock_guard guard(name_lock_);
  return name_;
}

// Rebuilt from the endpoints on every call, unlike get_name(), which returns the name cached by
// finish_init().
std::string plain_socket::get_name(bool with_scheme, bool resolve, bool with_port) const {
  std::string name = with_scheme ? sock_->scheme(is_ssl(true)).to_string() : std::string();
  return name + sock_->format_endpoint(false, false, resolve, with_port);
}

std::string plain_socket::get_mac(const ifaddrs_t& interfaces) const { return sock_->get_mac(interfaces); }

// Empty until the error flag is set.
std::string plain_socket::get_error() const { return error_flag_ ? error_text() : std::string(); }

std::uint64_t plain_socket::bytes_received() const { return bytes_received_; }

std::uint64_t plain_socket::bytes_sent() const { return bytes_sent_; }

std::shared_ptr<sockaddr_t> plain_socket::get_remote_sockaddr() const { return sock_->get_remote_sockaddr(); }

bool plain_socket::is_open() const { return opened_; }

// ---- TCP ----

tcpip_socket::tcpip_socket(asio::io_context& io, const tls::context::shared& context, bool tls_in_force,
                           runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size,
                           unsigned chunk_limit, const asio::ip::tcp::endpoint& target, bool report_errors)
    : generic_socket(io,
                     std::make_shared<generic_socket_impl<asio::ip::tcp::socket>>(
                         subsystem, std::make_shared<asio::ip::tcp::socket>(io), target),
                     context, tls_in_force, subsystem, numeric_names, read_size, chunk_limit, report_errors) {}

tcpip_socket::tcpip_socket(const sh_strand& strand, const tls::context::shared& context, bool tls_in_force,
                           runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size,
                           unsigned chunk_limit, const asio::ip::tcp::endpoint& target, bool report_errors)
    : generic_socket(strand,
                     std::make_shared<generic_socket_impl<asio::ip::tcp::socket>>(
                         subsystem, std::make_shared<asio::ip::tcp::socket>(strand->get_io_context()), target),
                     context, tls_in_force, subsystem, numeric_names, read_size, chunk_limit, report_errors) {}

// Wraps an existing asio socket and gives it an empty target endpoint.
tcpip_socket::tcpip_socket(const sh_strand& strand, const std::shared_ptr<asio::ip::tcp::socket>& socket,
                           const tls::context::shared& context, bool tls_in_force,
                           runtime::logging::subsystem_t subsystem, bool numeric_names, unsigned read_size,
                           unsigned chunk_limit, bool report_errors)
    : generic_socket(strand,
                     std::make_shared<generic_socket_impl<asio::ip::tcp::socket>>(subsystem, socket,
                                                                                   asio::ip::tcp::endpoint()),
                     context, tls_in_force, subsystem, numeric_names, read_size, chunk_limit, report_errors) {}

asio::ip::tcp::socket& tcpip_socket::asio_socket() noexcept {
  // The cast holds because every constructor of this class builds a generic_socket_impl over a TCP
  // socket.
  return static_cast<generic_socket_impl<asio::ip::tcp::socket>&>(*iface()).socket();
}

}  // namespace network::stream
