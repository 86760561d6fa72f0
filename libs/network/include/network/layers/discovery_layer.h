// The discovery layer: turns a client connection specification into TCP endpoints and tries
// them in turn until one connection comes up. It sits on one transport layer and forwards
// everything else (sending, TLS, names, statistics, idle time-out) to it.
//
// The specification is a list of entries separated by single blanks; an empty one means
// "udp/ udp/[]" (the IPv4 and IPv6 discovery groups). An entry is a client spec, or a server
// name, "@" and a client spec. Stream entries name TCP endpoints; on datagram entries the
// server of that name (any server without one) is looked for by UDP discovery, and every
// server that answers before the exploration ends becomes an endpoint. Entries are tried in
// order; the reasons of the failed attempts are collected, each after its endpoint, joined by
// "; ", and reported with one on_connected(false, reasons) when nothing is left.
//
//   auto layer = network::discovery_layer::create(io, options);
//   layer->subscribe(events);
//   layer->async_connect("kstcs@udp/ tcp/10.0.0.5:2193");
//
// Events of the transport layer reach the subscriber on the transport layer's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "network/discovery/explorer.h"
#include "network/transport/transport_layer.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"

namespace network {

struct discovery_layer_options : transport_layer_options {
  // How datagram entries are explored; the server name comes from each entry.
  discovery::explorer_settings explore_settings{runtime::timegap_t(1, 0), 3, std::string(), 1, false};
};

// The subscriber of a discovery layer: the transport layer's events.
class discovery_layer_events : public transport_layer_events {
 public:
  ~discovery_layer_events() override;
};

class discovery_layer : public std::enable_shared_from_this<discovery_layer>, public transport_layer_events {
 public:
  static std::shared_ptr<discovery_layer> create(asio::io_context& io, const discovery_layer_options& options);
  ~discovery_layer() override;
  discovery_layer(const discovery_layer&) = delete;
  discovery_layer& operator=(const discovery_layer&) = delete;

  // Drops any connection and starts again from the first entry of `spec`. Errors other than
  // "nothing usable" reach the caller; that one comes as on_connected(false, reasons).
  void async_connect(const std::string& spec);
  // Tries the current endpoint again, or the next one; `wrap` allows one restart from the
  // first entry when the entries run out. Ignored while an attempt or exploration runs.
  void async_connect_current(bool wrap);
  void async_connect_next(bool wrap);
  // Carries an accepted connection: no endpoints, no exploration.
  void attach(const stream_socket_ptrs_variant& socket);
  void disconnect();
  // The one subscriber; meant to be set before the first connect.
  void subscribe(const std::weak_ptr<discovery_layer_events>& subscriber);
  // For the entries parsed from now on.
  void set_explore_settings(const discovery::explorer_settings& settings);

  // The transport layer's.
  void async_send(request_queue&& data, const std::function<void()>& done);
  void ssl_handshake(request_queue&& data, const std::function<void()>& done);
  void advance_idle_timeout();
  void set_idle_timeout(const runtime::timegap_t& timeout);
  void set_ssl_context(const std::shared_ptr<tls::context>& context);
  void set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback);
  std::string get_name() const;
  std::string get_name(bool with_scheme, bool resolve, bool with_port) const;
  std::string get_mac(const ifaddrs_t& interfaces) const;
  void get_stat(socket_stat_t& stat) const;
  sh_strand get_strand() const;
  runtime::timestamp_t creation_timestamp() const;

 private:
  struct construct_key {};

 public:
  discovery_layer(construct_key, asio::io_context& io, const discovery_layer_options& options);

 private:
  using endpoints_t = std::list<detail::stream_endpoints_variant>;

  // Events of the transport layer.
  void on_connected(bool ok, const std::string& reason) override;
  void on_disconnected(const std::string& reason) override;
  void on_received(request_queue& data) override;
  void on_notify() override;

  // The steps of an attempt; each runs under the lock.
  void connect_next_entry(bool wrap);
  void connect_current(bool wrap);
  // async_connect_current (next false) and async_connect_next.
  void retry(bool next, bool wrap);
  void add_reason(const std::string& reason);
  void drop_endpoints();
  // An exploration's answer (a record) or end (none).
  void on_explored(const std::optional<discovery::explorer::record>& record, const std::error_code& error,
                   const discovery::sh_explorer& explorer);
  // Ends a failed attempt: the reasons, to be reported once the lock is released.
  std::string fail_attempt(const char* why);
  void post_failure(std::string&& reasons);
  std::shared_ptr<discovery_layer_events> subscriber() const;

  discovery::explorer_settings settings_;
  const std::shared_ptr<transport_layer> transport_;
  mutable runtime::syncers::spinlock subscriber_lock_;
  std::weak_ptr<discovery_layer_events> subscriber_;
  std::string reasons_;
  mutable runtime::syncers::mutex lock_;
  endpoints_t endpoints_;
  endpoints_t::iterator current_endpoint_;
  discovery::sh_explorer explorer_;
  std::vector<std::string> entries_;
  std::size_t current_entry_ = 0;
  bool connecting_ = false;
};

}  // namespace network
