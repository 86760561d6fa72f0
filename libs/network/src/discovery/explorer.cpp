/*
 * Explores for discovery servers by sending the name sought as UDP datagrams to one endpoint,
 * resending after each timeout until the retries run out, and reporting each accepted answer and
 * then an end mark to a callback. async_explore builds an explorer_impl and starts it. start first
 * consults the process-wide outcome cache and, on a hit, replays the stored records instead of
 * sending. Socket receives and timer expiries are posted to one strand, and their handlers hold
 * the explorer only weakly, so dropping the last shared pointer ends the exploration. An outcome
 * that ends by timeout or by a first answer is stored back into the cache from on_timeout.
 */
#include "network/discovery/explorer.h"

#include <cctype>
#include <utility>
#include <variant>

#include "core/log.h"
#include "discovery/explorer_impl.h"
#include "network/exceptions/kinds.h"
#include "network/ip/endpoint.h"
#include "network/setup/subsystems.h"
#include "network/udp/buffers.h"
#include "runtime/logging/log.h"
#include "runtime/text/quote.h"
#include "runtime/time/timers.h"
#include "setup/switches_internal.h"

namespace network::discovery {

namespace {

namespace cls = runtime::logging::msgclass;

std::string text_of(const asio::ip::udp::endpoint& endpoint) {
  return network::detail::format_udp_endpoint(endpoint, true, false, true);
}

// Two bytes 00 00 or 00 01 open datagrams that are no answers.
bool not_an_answer(const unsigned char* data, unsigned size) { return size >= 2 && data[0] == 0 && data[1] <= 1; }

// Equal length and equal bytes once each is upper-cased in the process's locale.
bool same_name(const unsigned char* data, unsigned size, const std::string& name) {
  // A server's reply is its name bytes with no terminator, so the lengths must match exactly:
  // "srv" matches "SRV", but "srv1" does not match "srv".
  if (size != name.size()) return false;
  for (unsigned i = 0; i < size; ++i) {
    // Both sides pass through unsigned char first, since toupper of a negative char is undefined.
    if (std::toupper(data[i]) != std::toupper(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

explorer::~explorer() = default;

namespace impl {

// requests_left_ starts at the retries count and each send takes one, so retries counts every
// request, the first included.
explorer_impl::explorer_impl(const sh_strand& strand, const asio::ip::udp::endpoint& endpoint,
                             const explorer_settings& settings, const explorer_callback& callback)
    : strand_(strand), endpoint_(endpoint), settings_(settings), requests_left_(settings.retries), callback_(callback) {
  namespace ns = exceptions_namespace;
  // With zero retries there would be no request to send, and the first send would wrap
  // requests_left_ below zero.
  if (settings_.retries == 0) ns::BUG_exception::raise("retries count in settings cannot be zero");
  if (settings_.timeout.ticks == 0) ns::BUG_exception::raise("timeout in settings cannot be zero");
  if (settings_.ttl == 0) ns::BUG_exception::raise("ttl in settings cannot be zero");
}

// A wait still pending ends now rather than at its expiry; its handler finds the explorer gone.
explorer_impl::~explorer_impl() {
  // When start answered from the cache, no timer was made, so there may be none to cancel.
  if (!timer_) return;
  std::error_code ignored;
  timer_->cancel(ignored);
}

void explorer_impl::start() {
  std::list<record> cached;
  // A live entry for the same endpoint and settings answers with no network traffic. An empty list
  // is a cached "nothing found" and still counts as a hit.
  if (cache::explorer::detail::lookup(endpoint_, settings_, cached)) {
    if (callback_) {
      // Moving callback_ out leaves any later report() silent. The posted task holds the explorer
      // strongly until the cached records and the closing nullopt have been delivered on the
      // strand.
      strand_->post([callback = std::move(callback_), records = std::move(cached), self = shared_from_this()] {
        for (const record& r : records) callback(r, {}, self);
        callback(std::nullopt, {}, self);
      });
    }
    return;
  }
  asio::io_context& io = strand_->get_io_context();
  timer_ = timers::steady::create(io);
  socket_ = udp::socket::create(
      io, endpoint_.address().is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(),
      [self = std::weak_ptr<explorer_impl>(shared_from_this()), strand = strand_](
          const ip::sh_buffer& data, const asio::ip::udp::endpoint& source, const udp::sh_socket&) {
        strand->post([self, data, source] {
          if (const auto alive = self.lock()) alive->on_answer(data, source);
        });
      },
      runtime::logging::SS_DISCOEXPL, true, true);
  socket_->set_multicast_ttl(static_cast<int>(settings_.ttl > 255 ? 256 : settings_.ttl));
  // dispatch runs the first send at once when already on the strand, and queues it otherwise.
  // Setting start_time_ here is what lets on_answer accept datagrams.
  strand_->dispatch([self = std::weak_ptr<explorer_impl>(shared_from_this())] {
    const auto alive = self.lock();
    if (!alive) return;
    alive->start_time_ = runtime::timers::steady();
    alive->send_request();
    alive->arm_timer();
  });
}

void explorer_impl::send_request() {
  // The count drops before the log, so with retries 3 the first request logs 2 left and the last
  // logs 0.
  const std::uint32_t left = --requests_left_;
  network::detail::log(runtime::logging::SS_DISCOEXPL, cls::TRACE, "Send request to %s@%s, %u attemps left",
                       settings_.name.c_str(), text_of(endpoint_).c_str(), left);
  // The request payload is the name sought with no terminator; an empty name sends an empty
  // datagram.
  auto bytes = std::make_shared<ip::vbuffer>(settings_.name.begin(), settings_.name.end());
  socket_->send_to(std::make_shared<udp::socket::discovery>(std::move(bytes)), endpoint_);
}

void explorer_impl::arm_timer() {
  // Each arming is a fresh wait of the full timeout, counted from this call.
  timer_->expires_after(settings_.timeout);
  // The lambda also holds the timer itself, so the timer outlives the explorer while the wait is
  // pending.
  timer_->async_wait([self = std::weak_ptr<explorer_impl>(shared_from_this()), timer = timer_,
                      strand = strand_](const std::error_code& error) {
    strand->post([self, timer, error] {
      if (const auto alive = self.lock()) alive->on_timeout(error);
    });
  });
}

void explorer_impl::on_timeout(const std::error_code& error) {
  // Cancelled by a first answer, or run out just as one ended the exploration: the end has
  // been reported.
  if (error == asio::error::operation_aborted || !socket_) {
    // A cancelled wait is where a first-answer outcome gets cached; results_ then holds that one
    // record.
    cache::explorer::detail::store(endpoint_, settings_, std::move(results_));
    return;
  }
  // A resend happens only on a plain expiry, with requests left and nothing heard. With retries 3:
  // send (2 left), expiry, send (1), expiry, send (0), and the third expiry ends the exploration.
  // Once any answer is in results_, the next expiry ends the exploration instead of resending.
  if (!error && requests_left_ != 0 && results_.empty()) {
    arm_timer();
    send_request();
    return;
  }
  // Dropping the socket first sends any late expiry down the early path above. Clearing callback_
  // after the end mark keeps answers that were already posted from being reported.
  socket_.reset();
  report(std::nullopt, error);
  callback_ = nullptr;
  cache::explorer::detail::store(endpoint_, settings_, std::move(results_));
}

void explorer_impl::report(const std::optional<record>& answer, const std::error_code& error) {
  if (callback_) callback_(answer, error, shared_from_this());
}

void explorer_impl::on_answer(const ip::sh_buffer& data, const asio::ip::udp::endpoint& source) {
  const unsigned size = data->size();
  const unsigned char* bytes = data->data();
  if (runtime::logging::is_logged(runtime::logging::SS_DISCOEXPL, cls::TRACE) != 0) {
    std::string quoted;
    runtime::quote_string(reinterpret_cast<const char*>(bytes), size, quoted);
    network::detail::log(runtime::logging::SS_DISCOEXPL, cls::TRACE, "Received answer from %s <%s>",
                         text_of(source).c_str(), quoted.c_str());
  }
  if (start_time_ == 0) return;  // before our first request: no answer to it
  // A sender is heard once: later datagrams from the same source endpoint, such as answers to
  // resent requests, are ignored.
  for (const auto& heard : answered_) {
    if (heard == source) return;
  }
  // The cap counts senders, not answers. The log line is written only for the first sender turned
  // away.
  if (answered_.size() >= network::detail::discovery_max_senders) {
    if (!senders_full_) {
      network::detail::log(runtime::logging::SS_DISCOEXPL, cls::TRACE,
                           "Ignore answers from %s and further senders because of %u senders already heard",
                           text_of(source).c_str(), network::detail::discovery_max_senders);
      senders_full_ = true;
    }
    return;
  }
  // The sender is remembered before its datagram is checked, so a sender whose first datagram is
  // refused is never heard again.
  answered_.push_back(source);

  record answer;
  answer.address.emplace<1>(source.address(), source.port());
  // The round trip is measured from the first request, so an answer to a resend includes the
  // earlier timeouts.
  answer.rtt =
      runtime::timegap_t::from_ticks(static_cast<std::int64_t>((runtime::timers::steady() - start_time_) / 10));
  answer.name.assign(reinterpret_cast<const char*>(bytes), size);
  if (not_an_answer(bytes, size)) {
    network::detail::log(runtime::logging::SS_DISCOEXPL, cls::TRACE,
                         "Ignore this answer because of it not a server answer");
    return;
  }
  if (!settings_.name.empty() && !same_name(bytes, size, settings_.name)) {
    network::detail::log(runtime::logging::SS_DISCOEXPL, cls::TRACE,
                         "Ignore this answer because of we find other server");
    return;
  }
  // With `first`, the explorer stops at the first accepted answer. Cancelling the timer runs
  // on_timeout with operation_aborted, which stores the result, and dropping the socket stops
  // further answers.
  if (settings_.first) {
    network::detail::log(runtime::logging::SS_DISCOEXPL, cls::DEBUG, "Stopped listening because of server has found");
    timer_->cancel();
    socket_.reset();
    if (callback_) {
      // The callback is moved to a local and callback_ cleared before any call, so a call back
      // into the explorer sees the exploration ended. The answer is kept in results_ only when
      // there was a callback.
      const explorer_callback callback = std::move(callback_);
      callback_ = nullptr;
      callback(answer, {}, shared_from_this());
      callback(std::nullopt, {}, shared_from_this());
      results_.push_back(std::move(answer));
    }
    return;
  }
  // Without a callback, answers are neither reported nor collected, so the stored outcome is
  // empty.
  if (callback_) {
    report(answer, {});
    results_.push_back(std::move(answer));
  }
}

}  // namespace impl

sh_explorer async_explore(const sh_strand& strand, const detail::datagram_endpoints_variant& endpoint,
                          const explorer_settings& settings, const explorer_callback& callback) {
  // Whatever endpoint type the variant holds is converted to a UDP endpoint.
  const asio::ip::udp::endpoint target = std::visit([](const auto& e) { return asio::ip::udp::endpoint(e); }, endpoint);
  auto e = std::make_shared<impl::explorer_impl>(strand, target, settings, callback);
  e->start();
  return e;
}

sh_explorer async_explore(asio::io_context& io, const detail::datagram_endpoints_variant& endpoint,
                          const explorer_settings& settings, const explorer_callback& callback) {
  // Each call gets a strand of its own.
  return async_explore(std::make_shared<strand>(io), endpoint, settings, callback);
}

}  // namespace network::discovery

namespace network::object_sizes::discovery {

// The explorer's size is reported as 0.
void client(const std::function<void(const char*, unsigned)>& report) { report("discovery client: input", 0); }

}  // namespace network::object_sizes::discovery
