/*
 * discovery_layer sits on a transport_layer and turns a connection spec into a sequence of stream
 * endpoints to try, forwarding sending, TLS and naming calls to the transport. connect_next_entry
 * walks the entries one by one. An entry's stream endpoints go straight into endpoints_, while a
 * datagram endpoint starts an explorer whose records on_explored appends. connect_current then
 * tries endpoints_ in order through the transport, and on_connected moves on after each failure.
 * Failures gather in reasons_ and reach the subscriber as one on_connected(false, reasons) once no
 * entry is left. lock_ guards this state, while the subscriber has its own spinlock.
 */
#include "network/layers/discovery_layer.h"

#include <utility>
#include <variant>

#include "core/log.h"
#include "layers/connect_entries.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/setup/subsystems.h"
#include "network/socket/utils.h"
#include "network/spec/server_spec.h"
#include "network/strand/strand.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/utils/closures.h"

namespace network {

namespace {

namespace cls = runtime::logging::msgclass;
using guard = runtime::syncers::xlock_guard<runtime::syncers::mutex>;
using subscriber_guard = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;

template <class Endpoint>
std::string endpoint_text(const Endpoint& endpoint, const char* protocol) {
  std::string out;
  detail::ip::detail::format_endpoint(out, endpoint.address(), endpoint.port(), protocol, true, false, true);
  return out;
}

}  // namespace

discovery_layer_events::~discovery_layer_events() = default;

std::shared_ptr<discovery_layer> discovery_layer::create(asio::io_context& io, const discovery_layer_options& options) {
  // The layer subscribes to its transport only after make_shared, because a weak_ptr to it needs
  // the shared owner to exist.
  auto layer = std::make_shared<discovery_layer>(construct_key{}, io, options);
  layer->transport_->subscribe(std::weak_ptr<transport_layer_events>(layer));
  return layer;
}

discovery_layer::discovery_layer(construct_key, asio::io_context& io, const discovery_layer_options& options)
    : settings_(options.explore_settings),
      transport_(transport_layer::create(io, options)),
      current_endpoint_(endpoints_.end()) {}

discovery_layer::~discovery_layer() = default;

void discovery_layer::subscribe(const std::weak_ptr<discovery_layer_events>& subscriber) {
  const subscriber_guard hold(subscriber_lock_);
  // Held weakly, so the layer does not keep its subscriber alive; a new call replaces the old one.
  subscriber_ = subscriber;
}

std::shared_ptr<discovery_layer_events> discovery_layer::subscriber() const {
  const subscriber_guard hold(subscriber_lock_);
  return subscriber_.lock();
}

void discovery_layer::set_explore_settings(const discovery::explorer_settings& settings) {
  const guard hold(lock_);
  // Each entry copies the settings when it is parsed, so a change affects entries parsed
  // afterward.
  settings_ = settings;
}

// Callers hold lock_. Resetting explorer_ makes on_explored ignore any later callback from the
// dropped explorer.
void discovery_layer::drop_endpoints() {
  endpoints_.clear();
  current_endpoint_ = endpoints_.end();
  explorer_.reset();
}

// Reasons build up as "a; host: b", with the address of the endpoint being tried when there is
// one.
void discovery_layer::add_reason(const std::string& reason) {
  if (!reasons_.empty()) reasons_ += "; ";
  if (current_endpoint_ != endpoints_.end()) {
    const std::string where = utils::get_addr(*current_endpoint_);
    if (!where.empty()) reasons_ += where + ": ";
  }
  reasons_ += reason.empty() ? std::string("no error message supplied") : reason;
}

// Ends the attempt and hands over the gathered reasons, leaving reasons_ empty for the next
// attempt.
std::string discovery_layer::fail_attempt(const char* why) {
  detail::log(runtime::logging::SS_DISCOVERY, cls::DEBUG, "Unable to connect because of %s", why);
  drop_endpoints();
  connecting_ = false;
  return std::exchange(reasons_, std::string());
}

void discovery_layer::post_failure(std::string&& reasons) {
  // Posting to the strand calls the subscriber outside lock_ and after the caller's call returns;
  // the weak self keeps the queued task from holding the layer alive.
  transport_->get_strand()->post(
      [self = std::weak_ptr<discovery_layer>(shared_from_this()), reasons = std::move(reasons)] {
        if (const auto layer = self.lock()) {
          if (const auto events = layer->subscriber()) events->on_connected(false, reasons);
        }
      });
}

void discovery_layer::async_connect(const std::string& text) {
  // Kept outside lock_ for the reason given in retry.
  transport_->disconnect(std::string());
  transport_->reset_name();
  std::string failure;
  {
    const guard hold(lock_);
    const std::string spec = detail::connect_spec(text);
    drop_endpoints();
    detail::log(runtime::logging::SS_DISCOVERY, cls::TRACE, "Parse endpoints <%s>", spec.c_str());
    entries_ = detail::connect_entries(spec);
    current_entry_ = 0;
    try {
      // Success returns here; the attempt then goes on asynchronously.
      connect_next_entry(false);
      return;
    } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
      // No entry gave a usable endpoint, so the failure is reported through the strand.
      failure = fail_attempt(e.what());
    } catch (...) {
      // Other errors drop the endpoints and reach the caller without any failure being posted.
      drop_endpoints();
      throw;
    }
  }
  post_failure(std::move(failure));
}

void discovery_layer::connect_next_entry(bool wrap) {
  // Each pass handles one entry, skipping entries that give nothing to connect to. With wrap set,
  // running past the last entry starts once more from the first, and the flag is cleared so a
  // second run past the end raises no_usable_endpoints.
  for (;;) {
    drop_endpoints();
    if (current_entry_ >= entries_.size()) {
      if (!wrap) exceptions_namespace::no_usable_endpoints::raise("there are no endpoints more");
      current_entry_ = 0;
      wrap = false;
    }
    const std::string& entry = entries_[current_entry_];
    detail::log(runtime::logging::SS_DISCOVERY, cls::TRACE, "Parse endpoint <%s>", entry.c_str());
    discovery::explorer_settings settings = settings_;
    detail::connect_entry_t parts = detail::split_connect_entry(entry);
    // A server name before '@' goes to the explorer through its settings.
    settings.name = std::move(parts.server_name);
    const std::string spec = std::move(parts.spec);
    // The index moves on before parsing, so a failing entry is not tried again on the next pass.
    ++current_entry_;

    std::vector<client_endpoint_t> endpoints;
    try {
      endpoints = parse_client_spec(spec);
    } catch (const std::exception& e) {
      detail::log_error(runtime::logging::SS_DISCOVERY, "Ignore invalid spec <" + spec + ">", &e);
      add_reason(exceptions::impl::what(e));
      continue;
    } catch (...) {
      detail::log_error(runtime::logging::SS_DISCOVERY, "Ignore invalid spec <" + spec + ">", nullptr);
      add_reason(exceptions::EX_general_error);
      continue;
    }

    for (const client_endpoint_t& endpoint : endpoints) {
      std::string failure;
      try {
        // Variant indices 0 and 1 hold TCP endpoints and 2 and 3 hold UDP ones; TCP endpoints are
        // stored directly as stream endpoints.
        if (endpoint.index() < 2) {
          const asio::ip::tcp::endpoint& tcp =
              endpoint.index() == 0 ? std::get<0>(endpoint) : std::get<1>(endpoint);
          endpoints_.emplace_back(std::in_place_index<1>, tcp);
          detail::log(runtime::logging::SS_DISCOVERY, cls::DEBUG3, "Got stream endpoint <%s>", endpoint_text(tcp, "tcp").c_str());
          continue;
        }
        const asio::ip::udp::endpoint& udp = endpoint.index() == 2 ? std::get<2>(endpoint) : std::get<3>(endpoint);
        if (settings.name.empty()) {
          detail::log(runtime::logging::SS_DISCOVERY, cls::DEBUG3, "Got datagram endpoint <%s>, run server exploration",
                      endpoint_text(udp, "udp").c_str());
        } else {
          detail::log(runtime::logging::SS_DISCOVERY, cls::DEBUG3, "Got datagram endpoint <%s@%s>, run server exploration",
                      settings.name.c_str(), endpoint_text(udp, "udp").c_str());
        }
        // Each datagram endpoint replaces explorer_, so when an entry holds several, on_explored
        // accepts only the last one's results; stream endpoints stored earlier stay in endpoints_
        // ahead of them.
        explorer_ = discovery::async_explore(
            transport_->get_strand(), detail::datagram_endpoints_variant(std::in_place_index<1>, udp), settings,
            runtime::closures::weak::closure<discovery_layer, void, const std::optional<discovery::explorer::record>&,
                                             const std::error_code&, const discovery::sh_explorer&>(
                shared_from_this(), &discovery_layer::on_explored));
        continue;
      } catch (const std::exception& e) {
        failure = exceptions::impl::what(e);
      } catch (...) {
        failure = exceptions::EX_general_error;
      }
      std::string message = "Ignore invalid endpoint in spec <" + spec + ">";
      exceptions::exception_push_because_and_reason(message, failure.c_str());
      detail::log(runtime::logging::SS_DISCOVERY, cls::TRACE, "%s", message.c_str());
      add_reason(failure);
    }

    // With an explorer running, connecting waits for on_explored to finish it.
    if (explorer_) return;
    if (!endpoints_.empty()) {
      current_endpoint_ = endpoints_.begin();
      // If every endpoint fails synchronously, connect_current moves on to the next entry itself.
      connect_current(false);
      return;
    }
    // An entry whose endpoints were all refused is skipped like one that does not parse.
  }
}

// Endpoints that throw at once are recorded and skipped. Failures reported later come back through
// on_connected, which advances the iterator and calls this again. Past the last endpoint the
// search goes on to the next entry, with wrap passed along.
void discovery_layer::connect_current(bool wrap) {
  for (;;) {
    if (current_endpoint_ == endpoints_.end()) {
      connect_next_entry(wrap);
      return;
    }
    try {
      transport_->async_connect(*current_endpoint_);
      connecting_ = true;
      return;
    } catch (const std::exception& e) {
      detail::log_error(runtime::logging::SS_DISCOVERY, "Ignore invalid stream endpoint", &e);
      add_reason(exceptions::impl::what(e));
    } catch (...) {
      detail::log_error(runtime::logging::SS_DISCOVERY, "Ignore invalid stream endpoint", nullptr);
      add_reason(exceptions::EX_general_error);
    }
    ++current_endpoint_;
  }
}

void discovery_layer::on_explored(const std::optional<discovery::explorer::record>& record, const std::error_code&,
                                  const discovery::sh_explorer& explorer) {
  std::string failure;
  {
    const guard hold(lock_);
    // Callbacks from an explorer that has been dropped or replaced are ignored.
    if (!explorer || explorer != explorer_) return;
    if (record) {
      // Each record found becomes an endpoint; an empty record means exploration is over.
      endpoints_.push_back(record->address);
      return;
    }
    try {
      explorer_.reset();
      if (!endpoints_.empty()) {
        current_endpoint_ = endpoints_.begin();
        connect_current(false);
      } else {
        connect_next_entry(false);
      }
      return;
    } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
      failure = fail_attempt(e.what());
    } catch (...) {
      // Other errors hand over the reasons without resetting the endpoints or connecting_.
      failure = std::exchange(reasons_, std::string());
    }
  }
  post_failure(std::move(failure));
}

void discovery_layer::async_connect_current(bool wrap) { retry(false, wrap); }

void discovery_layer::async_connect_next(bool wrap) { retry(true, wrap); }

void discovery_layer::retry(bool next, bool wrap) {
  {
    const guard hold(lock_);
    // The first check avoids disconnecting while an attempt is in progress; it is repeated after
    // the lock is taken again, since the state may change in between.
    if (connecting_ || explorer_) return;
  }
  // Outside the lock: the transport layer reports the end of its connection at once.
  transport_->disconnect(std::string());
  transport_->reset_name();
  const guard hold(lock_);
  if (connecting_ || explorer_) return;
  reasons_.clear();
  // Moving on skips the endpoint last tried; otherwise the same one is tried again.
  if (next && current_endpoint_ != endpoints_.end()) ++current_endpoint_;
  try {
    connect_current(wrap);
  } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
    const std::string failure = fail_attempt(e.what());
    // Here the subscriber is called directly while lock_ is still held, unlike the posted failures
    // elsewhere.
    if (const auto events = subscriber()) events->on_connected(false, failure);
  }
}

void discovery_layer::attach(const stream_socket_ptrs_variant& socket) {
  {
    const guard hold(lock_);
    // Dropping the endpoints keeps no attempt on the old spec running beside the attached socket;
    // the lock is released before the transport call.
    drop_endpoints();
  }
  transport_->attach(socket);
}

void discovery_layer::disconnect() { transport_->disconnect(std::string()); }

// ---- events of the transport layer ----

void discovery_layer::on_connected(bool ok, const std::string& reason) {
  std::string failure;
  {
    const guard hold(lock_);
    connecting_ = false;
    // A failed endpoint adds its reason, and the next one is tried; only when none is left does
    // the subscriber hear of the failure.
    if (!ok) {
      add_reason(reason);
      if (current_endpoint_ != endpoints_.end()) ++current_endpoint_;
      try {
        connect_current(false);
        return;
      } catch (const exceptions_namespace::no_usable_endpoints::shell& e) {
        failure = fail_attempt(e.what());
      } catch (...) {
        failure = fail_attempt(exceptions::EX_general_error);
      }
    }
  }
  // On success the failure text is empty.
  if (const auto events = subscriber()) events->on_connected(ok, failure);
}

void discovery_layer::on_disconnected(const std::string& reason) {
  {
    const guard hold(lock_);
    // Reasons are cleared so the next attempt starts with none.
    reasons_.clear();
  }
  if (const auto events = subscriber()) events->on_disconnected(reason);
}

void discovery_layer::on_received(request_queue& data) {
  if (const auto events = subscriber()) events->on_received(data);
}

void discovery_layer::on_notify() {
  if (const auto events = subscriber()) events->on_notify();
}

// ---- forwarded to the transport layer ----

void discovery_layer::async_send(request_queue&& data, const std::function<void()>& done) {
  // This and the following methods pass their calls to the transport layer unchanged.
  transport_->async_send(std::move(data), done);
}

void discovery_layer::ssl_handshake(request_queue&& data, const std::function<void()>& done) {
  transport_->ssl_handshake(std::move(data), done);
}

void discovery_layer::advance_idle_timeout() { transport_->advance_idle_timeout(); }
void discovery_layer::set_idle_timeout(const runtime::timegap_t& timeout) { transport_->set_idle_timeout(timeout); }
void discovery_layer::set_ssl_context(const std::shared_ptr<tls::context>& context) {
  transport_->set_ssl_context(context);
}
void discovery_layer::set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback) {
  transport_->set_on_invalid_cert_callback(callback);
}
std::string discovery_layer::get_name() const { return transport_->get_name(); }
std::string discovery_layer::get_name(bool with_scheme, bool resolve, bool with_port) const {
  return transport_->get_name(with_scheme, resolve, with_port);
}
// The transport finds the MAC for its connection's address in the given interface list.
std::string discovery_layer::get_mac(const ifaddrs_t& interfaces) const { return transport_->get_mac(interfaces); }
void discovery_layer::get_stat(socket_stat_t& stat) const { transport_->get_stat(stat); }
sh_strand discovery_layer::get_strand() const { return transport_->get_strand(); }
runtime::timestamp_t discovery_layer::creation_timestamp() const { return transport_->creation_timestamp(); }

}  // namespace network
