// The transformation layer: the top of the connection stack of the network core. It runs what
// is sent through a stack of outgoing filters and what is received through a stack of incoming
// filters (compression, encryption), batches the sends, and re-delivers the connection's events
// on its strand. Connecting, names, statistics and TLS settings go to the discovery layer
// below it.
//
//   auto layer = network::transformation_layer::create(io, options);
//   layer->subscribe(events);                 // a std::weak_ptr of transformation_layer_events
//   layer->async_connect("tcp/10.0.0.5:2193");
//   layer->async_send(std::move(requests));   // each request's callback runs once it was sent
//
// Sends are queued whole, in call order, and taken into batches: only one batch is with the
// layer below at a time; everything queued meanwhile leaves in the next one. With a block size,
// a batch takes at most that many bytes and larger requests leave in pieces of that size. Each
// batch passes the outgoing filters once and ends with a flush of every filter. When the
// connection ends, the callbacks of everything that did not leave run with sent = false, both
// filter stacks are emptied (a new connection needs new filters) and a "dead" report with the
// traffic counters is logged.
//
// Sends and filter operations may come from any thread; the incoming processing, the events and
// the send completions run on the layer's strand. Every callback the layer gives away holds it
// weakly: after the layer is gone they do nothing. Destroying the layer does not disconnect.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/filters/stream_filter.h"
#include "network/layers/discovery_layer.h"
#include "runtime/sync/spinlock.h"

namespace network {

struct transformation_layer_options : discovery_layer_options {
  // The largest piece taken from one request, and the bytes after which a batch takes no more;
  // 0: no pieces and no limit.
  std::uint32_t block_size = 0;
  // When set, the layers below run on this io_context, and this layer on a strand of its own
  // on the one given to create.
  asio::io_context* transport_io_context = nullptr;
};

// The subscriber of a transformation layer; its events arrive on the layer's strand.
class transformation_layer_events {
 public:
  // The attempt ended: true and "", or false and every failed attempt's reason.
  virtual void on_connected(bool ok, const std::string& reason) = 0;
  virtual void on_disconnected(const std::string& reason) = 0;
  // Decoded received data; the subscriber may take the requests out.
  virtual void on_received(request_queue& data) = 0;
  // The TLS handshake asked for by ssl_handshake completed.
  virtual void on_notify() = 0;
  // An incoming filter refused the received bytes; the layer disconnects after this call.
  virtual void on_filter_error(const char* what) = 0;
  // Bytes of one delivered batch before and after the incoming filters.
  virtual void on_received_stat(unsigned raw, unsigned decoded);
  // Bytes of one sent batch before and after the outgoing filters.
  virtual void on_sent_stat(unsigned before, unsigned after);
  virtual ~transformation_layer_events();
};

class transformation_layer : public discovery_layer_events,
                             public std::enable_shared_from_this<transformation_layer> {
 public:
  using sh_outcoming_filter = network::sh_outcoming_filter;
  using sh_incoming_filter = network::sh_incoming_filter;

  // One queued send.
  struct req_wrapper_t {
    request_queue queue;
    bool handshake = false;  // the batch ending here goes out through ssl_handshake
    // Joins the outgoing stack once this send went out, before anything queued after it is
    // taken (async_send_add_filter).
    sh_outcoming_filter add_filter;
  };

  static std::shared_ptr<transformation_layer> create(asio::io_context& io,
                                                      const transformation_layer_options& options);
  ~transformation_layer() override;
  transformation_layer(const transformation_layer&) = delete;
  transformation_layer& operator=(const transformation_layer&) = delete;

  // The one subscriber; meant to be set right after create.
  void subscribe(const std::weak_ptr<transformation_layer_events>& subscriber);

  // The incoming stack applies the last added filter first, the outgoing stack the first added.
  // Changes of the outgoing stack apply from the next batch, of the incoming one from the next
  // received data. Popping an empty stack does nothing; a popped outgoing filter is not flushed.
  void add_incoming_filter(const sh_incoming_filter& filter);
  void add_outcoming_filter(const sh_outcoming_filter& filter);
  void pop_incoming_filter();
  void pop_outcoming_filter();
  void remove_all_filters();

  // Queues `data` and starts a batch when none is in flight. An error of a filter or of the
  // layer below ends the connection (callbacks of what is queued run with sent = false) and
  // reaches the caller.
  void async_send(request_queue&& data);
  // The same; the batch that ends with `data` goes out through the lower ssl_handshake: it is
  // sent in the clear and the connection switches to TLS after it.
  void ssl_handshake(request_queue&& data);
  // Queues `data`, which leaves without `filter`; once it went out, `filter` joins the outgoing
  // stack, and everything queued after `data` passes through it. A connection that ends first
  // leaves it out.
  void async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter);

  // The discovery layer's; async_connect_next first drops everything queued and received.
  void async_connect(const std::string& spec);
  void async_connect_current(bool wrap);
  void async_connect_next(bool wrap);
  void attach(const stream_socket_ptrs_variant& socket);
  void disconnect();
  void advance_idle_timeout();
  void set_idle_timeout(const runtime::timegap_t& timeout);
  void set_ssl_context(const std::shared_ptr<tls::context>& context);
  void set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback);
  void set_explore_settings(const discovery::explorer_settings& settings);
  std::string get_name() const;
  std::string get_name(bool with_scheme, bool resolve, bool with_port) const;
  std::string get_mac(const ifaddrs_t& interfaces) const;
  void get_stat(socket_stat_t& stat) const;
  runtime::timestamp_t creation_timestamp() const;

  // The layer's own strand.
  sh_strand get_strand() const;
  // Bytes received before the incoming filters, sent after the outgoing filters, delivered
  // after the incoming filters and accepted before the outgoing filters, since the connection
  // came up.
  void get_traffic_stat(std::uint64_t& wire_received, std::uint64_t& wire_sent, std::uint64_t& data_received,
                        std::uint64_t& data_sent) const;

 private:
  struct construct_key {};

 public:
  transformation_layer(construct_key, const transformation_layer_options& options);

 private:
  using sh_req_wrapper = std::shared_ptr<req_wrapper_t>;
  using outgoing_stack = std::vector<sh_outcoming_filter>;
  using incoming_stack = std::vector<sh_incoming_filter>;

  // Events of the discovery layer.
  void on_connected(bool ok, const std::string& reason) override;
  void on_disconnected(const std::string& reason) override;
  void on_received(request_queue& data) override;
  void on_notify() override;

  // Queues the wrapper (if any) and hands the next batch down unless one is in flight.
  void process_more_requests(sh_req_wrapper&& wrapper);
  // The next piece of the pending list; under the outgoing lock.
  sh_req_wrapper next_piece();
  // Queues a send from the caller: on failure cleans up, disconnects and rethrows.
  void send_from_caller(sh_req_wrapper&& wrapper);
  // The batch of `generation` went out; the rest runs on the strand.
  void send_completion_handler(std::uint32_t generation);
  void send_completion_deferred(std::uint32_t generation);
  void incoming_processing();
  // Runs received data through the incoming stack and hands it to the subscriber; a refusal
  // or a subscriber's error ends the connection.
  void deliver(const incoming_stack& stack, request_queue&& data, std::uint32_t raw);
  void finalize_disconnect();
  // Drops everything queued, in flight and received: their callbacks run with sent = false.
  void cleanup();
  void dead_report();
  // Posts onto the strand (runs at once without one).
  void post(std::function<void()>&& job);
  std::shared_ptr<transformation_layer_events> subscriber() const;

  std::shared_ptr<outgoing_stack> outgoing_;
  std::shared_ptr<incoming_stack> incoming_;
  const transformation_layer_options options_;
  std::uint32_t split_offset_ = 0;       // bytes of the request being cut already taken
  std::shared_ptr<request_queue> cutting_;  // the request being cut, shared by its pieces
  std::list<sh_req_wrapper> pending_;
  request_queue sent_callbacks_;
  request_queue batch_;
  std::uint32_t batch_bytes_ = 0;
  sh_outcoming_filter batch_filter_;  // joins the outgoing stack when the batch in flight went out
  bool sending_ = false;
  std::uint32_t generation_ = 0;  // of the batch in flight; a cleanup moves it on
  request_queue received_;
  std::string disconnect_reason_;
  std::atomic<std::uint8_t> disconnecting_{0};
  // The outgoing lock is held while the outgoing filters run (compression), so it is a mutex.
  std::mutex outgoing_lock_;
  runtime::syncers::spinlock incoming_lock_;
  std::shared_ptr<discovery_layer> discovery_;
  sh_strand strand_;
  mutable runtime::syncers::spinlock subscriber_lock_;
  std::weak_ptr<transformation_layer_events> subscriber_;
  std::atomic<std::uint64_t> wire_received_{0};
  std::atomic<std::uint64_t> wire_sent_{0};
  std::atomic<std::uint64_t> data_received_{0};
  std::atomic<std::uint64_t> data_sent_{0};
};

}  // namespace network
