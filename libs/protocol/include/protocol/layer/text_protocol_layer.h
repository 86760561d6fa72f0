// The connection object of the agent text protocol. It owns a transformation layer, numbers
// and logs the command lines it sends, runs what it receives through its command parser (the
// events go to the command listener set with set_cmd_listener) and passes the connection's
// events on to its subscribers.
//
//   auto layer = network::proto::text_protocol_layer::create(io, options);
//   layer->set_cmd_listener(listener);  // commands received
//   layer->subscribe(events);           // connected, disconnected, filter errors, raw data
//   layer->async_connect("tcp/10.0.0.1:15000");
//   layer->async_send(builder.get());   // "<seq> " goes in front when options.seq_numbers is set
//
// After a last command sent with async_send_disable_parser, or after disable_parser, the
// connection carries plain data for good ("raw mode"): lines go out unnumbered and received
// bytes reach on_raw_received unparsed. A protocol violation in the received bytes, or a
// failure of their handling, is reported to every subscriber as on_filter_error and stops the
// receive path until the connection ends; the layer itself does not disconnect.
//
// Sends may come from any thread; the events of the transformation layer arrive on the
// connection's strand. Subscribe before the connection can deliver events.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network/layers/transformation_layer.h"
#include "protocol/command/body_writer.h"
#include "protocol/command/parser.h"
#include "runtime/sync/spinlock.h"

namespace network::proto {

struct text_protocol_layer_options : transformation_layer_options {
  // Every line sent carries a sequence number and every line received must carry the
  // expected one; both count from 0 per connection.
  bool seq_numbers = false;
  // Commands whose parameters hold secrets (keys, passwords): their trace lines show the name
  // and the count of the words after it, never the words.
  std::set<std::string> sensitive_commands;
};

class text_protocol_layer final : public transformation_layer_events,
                                  public std::enable_shared_from_this<text_protocol_layer>,
                                  public cmd_parser_owner_t {
 public:
  using cmd_parser = network::proto::cmd_parser;

  // The subscriber interface; a subscriber that is gone is skipped.
  class events_t {
   public:
    virtual ~events_t();
    virtual void on_disconnected(const std::string& reason) = 0;
    // A protocol violation, a failure while handling received data, or an incoming filter's
    // error; nothing more is received until the connection ends.
    virtual void on_filter_error(const char* text) = 0;
    virtual void on_connected(bool ok, const std::string& reason) = 0;
    // The TLS handshake asked for by ssl_handshake is done.
    virtual void on_notify() = 0;
    // Data received in raw mode; every subscriber sees the same queue, in list order.
    virtual void on_raw_received(network::request_queue& data) = 0;
    // Bytes of one received and one sent batch, before and after the filters.
    virtual void on_received_stat(unsigned raw, unsigned decoded);
    virtual void on_sent_stat(unsigned before, unsigned after);
  };

  static std::shared_ptr<text_protocol_layer> create(asio::io_context& io, const text_protocol_layer_options& options);
  ~text_protocol_layer() override;
  text_protocol_layer(const text_protocol_layer&) = delete;
  text_protocol_layer& operator=(const text_protocol_layer&) = delete;

  // No check for duplicates; not while events flow.
  void subscribe(const std::weak_ptr<events_t>& subscriber);
  void unsubscribe_all();

  // Sends one command; returns the sequence number the line got, 0 when it got none (raw mode,
  // numbering off) - and 0 for the first numbered line too.
  unsigned async_send(network::request_queue&& data);
  // The same; `filter` enters the outgoing stack behind this data, for everything sent after
  // it has gone out.
  unsigned async_send_add_filter(network::request_queue&& data, const std::shared_ptr<outcoming_filter>& filter);
  // Sends the last command of the protocol on this connection and switches to raw mode first.
  unsigned async_send_disable_parser(network::request_queue&& data);
  // Raw mode from now on.
  void disable_parser();
  // Sends the data (numbered when it is not empty), then switches the connection to TLS;
  // on_notify tells when the handshake is done.
  unsigned ssl_handshake(network::request_queue&& data);

  // Parses `text` CR LF as a received line without a sequence number; its events carry the
  // number of the last received line. Exceptions of the parser and the listener pass to the
  // caller. Meant for the connection's strand.
  void inject_cmd(const std::string& text);
  // For the body of the command being handled (while its header is handled): the injected
  // one while inject_cmd runs, else the received one.
  void set_body_writer(const sh_body_writer_iface& writer);
  void set_file_for_body(const char* path, bool append);
  // Reports a protocol violation: on_filter_error with the text.
  void violate(const char* text);

  // The memory size of one command parser, for the object-size report.
  static unsigned cmd_parser_size();

  // The transformation layer's operations.
  void attach(const stream_socket_ptrs_variant& socket);
  void async_connect(const std::string& spec);
  void async_connect_current(bool wrap);
  void async_connect_next(bool wrap);
  void disconnect();
  void add_incoming_filter(const std::shared_ptr<incoming_filter>& filter);
  void add_outcoming_filter(const std::shared_ptr<outcoming_filter>& filter);
  void pop_incoming_filter();
  void pop_outcoming_filter();
  void remove_all_filters();
  void set_ssl_context(const std::shared_ptr<tls::context>& context);
  void set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback);
  void set_explore_settings(const discovery::explorer_settings& settings);
  void set_idle_timeout(const runtime::timegap_t& timeout);
  void advance_idle_timeout();
  std::string get_name() const;
  std::string get_name(bool with_scheme, bool resolve, bool with_port) const;
  std::string get_mac(const ifaddrs_t& interfaces) const;
  void get_stat(socket_stat_t& stat) const;
  void get_traffic_stat(std::uint64_t& wire_received, std::uint64_t& wire_sent, std::uint64_t& data_received,
                        std::uint64_t& data_sent) const;
  sh_strand get_strand() const;
  runtime::timestamp_t creation_timestamp() const;

 private:
  struct construct_key {};

 public:
  text_protocol_layer(construct_key, asio::io_context& io, const text_protocol_layer_options& options);

 private:
  // Events of the transformation layer, on the strand.
  void on_connected(bool ok, const std::string& reason) override;
  void on_disconnected(const std::string& reason) override;
  void on_received(network::request_queue& data) override;
  void on_notify() override;
  void on_filter_error(const char* what) override;
  void on_received_stat(unsigned raw, unsigned decoded) override;
  void on_sent_stat(unsigned before, unsigned after) override;

  // What the parsers reach of the layer.
  std::string connection_name() const override;
  std::uint32_t expected_received_seq() const override;
  void advance_received_seq() override;
  bool hide_parameters(const std::string& name) const override;

  // Puts the sequence number in front and logs the line; the number given, or 0. Under the
  // send lock.
  unsigned number_and_log(network::request_queue& data);
  void log_raw_mode() const;
  // Logs a failure while handling received data and reports it; null: not a standard one.
  void receive_failed(const std::exception* e);
  template <class Call>
  void tell(Call&& call);

  const text_protocol_layer_options options_;
  const std::shared_ptr<transformation_layer> transformation_;
  const std::unique_ptr<cmd_parser> received_parser_;
  std::unique_ptr<cmd_parser> injected_parser_;
  runtime::syncers::spinlock parser_lock_;
  std::atomic<std::uint32_t> send_seq_{0};
  std::uint32_t received_seq_ = 0;
  std::atomic<bool> raw_{false};
  // A mutex: the outgoing filters (deflate) run under it.
  std::mutex send_lock_;
  std::vector<std::weak_ptr<events_t>> subscribers_;
  std::atomic<bool> receive_failed_{false};
};

}  // namespace network::proto
