/*
 * Runs the text command protocol over a transformation layer that it owns and subscribes to.
 * Outgoing command queues get an optional sequence-number prefix and a trace line, with the words
 * of listed commands hidden, before going down under one send lock; incoming blocks go through a
 * command parser until raw mode is switched on, after which the remaining bytes reach subscribers
 * unparsed. Subscribers are held weakly and told of connection, error, raw-data and statistics
 * events. A failed receive stops later parsing until the next disconnect, which also resets the
 * sequence counters. Commands injected as text use a parser of their own.
 */
#include "protocol/layer/text_protocol_layer.h"

#include <cstdio>
#include <cstring>

#include "command/trace.h"
#include "protocol/command/counters.h"
#include "protocol/records/errors.h"
#include "protocol/setup/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/logging/log.h"

namespace network::proto {
namespace {

namespace logging = runtime::logging;
using exceptions_namespace::internal_parser_violation;

// The line a send queue starts with, up to its first CR, and how the line ends: "snd" (CR LF),
// "snd/NOLF" (CR without LF in the same request) or "snd/NOCRLF" (no CR at all).
const char* outgoing_line(const request_queue& data, std::string& line) {
  // The line may be split across several requests, so text is gathered until the first CR in any
  // of them.
  for (const request_queue::request* r = data.front(); r != nullptr; r = r->next()) {
    const asio::const_buffer b = r->const_buffer();
    const char* p = static_cast<const char*>(b.data());
    const char* end = p + b.size();
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', b.size()));
    if (cr == nullptr) {
      line.append(p, end);
      continue;
    }
    line.append(p, cr);
    // An LF is looked for only in the same request as the CR; one that starts the next request
    // still gives snd/NOLF.
    return cr + 1 != end && cr[1] == '\n' ? "snd" : "snd/NOLF";
  }
  return "snd/NOCRLF";
}

}  // namespace

text_protocol_layer::events_t::~events_t() = default;
void text_protocol_layer::events_t::on_received_stat(unsigned, unsigned) {}
void text_protocol_layer::events_t::on_sent_stat(unsigned, unsigned) {}

std::shared_ptr<text_protocol_layer> text_protocol_layer::create(asio::io_context& io,
                                                                 const text_protocol_layer_options& options) {
  auto layer = std::make_shared<text_protocol_layer>(construct_key{}, io, options);
  // The subscription needs the shared pointer, so it is made after construction, and it is weak so
  // the transformation layer does not keep this layer alive.
  layer->transformation_->subscribe(std::weak_ptr<transformation_layer_events>(layer));
  return layer;
}

text_protocol_layer::text_protocol_layer(construct_key, asio::io_context& io,
                                         const text_protocol_layer_options& options)
    : options_(options),
      transformation_(transformation_layer::create(io, options)),
      received_parser_(std::make_unique<cmd_parser>(*this, options.seq_numbers, "rcv")) {}

text_protocol_layer::~text_protocol_layer() = default;

void text_protocol_layer::subscribe(const std::weak_ptr<events_t>& subscriber) { subscribers_.push_back(subscriber); }

void text_protocol_layer::unsubscribe_all() { subscribers_.clear(); }

template <class Call>
void text_protocol_layer::tell(Call&& call) {
  // A copy: a subscriber may release itself, or subscribe another, while it is called.
  const std::vector<std::weak_ptr<events_t>> subscribers = subscribers_;
  // Expired subscribers are skipped here but stay in subscribers_ until unsubscribe_all.
  for (const std::weak_ptr<events_t>& weak : subscribers)
    if (const std::shared_ptr<events_t> subscriber = weak.lock()) call(*subscriber);
}

// ---- sending ----

unsigned text_protocol_layer::number_and_log(request_queue& data) {
  unsigned number = 0;
  if (options_.seq_numbers) {
    // The counter starts at 0 and is reset on disconnect; callers hold send_lock_, so numbers are
    // handed out in the order the queues reach the transformation layer.
    number = send_seq_.fetch_add(1, std::memory_order_relaxed);
    char digits[16];
    const int n = std::snprintf(digits, sizeof digits, "%u ", number);
    // The number and a trailing space go in as a request of their own at the front, so the line
    // sent reads "<number> <command>".
    data.push_front(request_queue::request::create_cloned(digits, static_cast<unsigned>(n), {}));
  }
  if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::TRACE3)) {
    std::string line;
    const char* tag = outgoing_line(data, line);
    runtime::lstr_t header(line);
    const runtime::lstr_t seq = options_.seq_numbers ? header.word(' ', false) : runtime::lstr_t();
    runtime::lstr_t rest = header.trim();
    const runtime::lstr_t name = rest.word(' ', false);
    // Example: with numbering on and the set holding LOGIN, the line "7 LOGIN user pass" gives seq
    // 7, header "LOGIN user pass" and the trace "<name>: snd <7 LOGIN (2 words hidden)>".
    if (hide_parameters(name.to_string())) {
      const std::string shown = hidden_form(header);
      logging::log(code, "%s: %s <%.*s%s%s>", connection_name().c_str(), tag, static_cast<int>(seq.length), seq.data,
                   seq.length != 0 ? " " : "", shown.c_str());
    } else {
      logging::log(code, "%s: %s <%s>", connection_name().c_str(), tag, line.c_str());
    }
  }
  return number;
}

unsigned text_protocol_layer::async_send(request_queue&& data) {
  unsigned number = 0;
  {
    const std::lock_guard lock(send_lock_);
    // In raw mode the command is neither numbered nor traced and 0 is returned.
    if (!raw_.load()) number = number_and_log(data);
    transformation_->async_send(std::move(data));
  }
  // The count grows on every call, raw or not.
  commands_sent.add(1, std::memory_order_relaxed);
  return number;
}

unsigned text_protocol_layer::async_send_add_filter(request_queue&& data,
                                                    const std::shared_ptr<outcoming_filter>& filter) {
  unsigned number = 0;
  {
    const std::lock_guard lock(send_lock_);
    if (!raw_.load()) number = number_and_log(data);
    transformation_->async_send_add_filter(std::move(data), filter);
  }
  commands_sent.add(1, std::memory_order_relaxed);
  return number;
}

unsigned text_protocol_layer::async_send_disable_parser(request_queue&& data) {
  unsigned number = 0;
  bool switched = false;
  {
    const std::lock_guard lock(send_lock_);
    // exchange lets only the call that actually switches to raw mode number and trace its command;
    // later calls send theirs as plain data.
    if (!raw_.exchange(true)) {
      switched = true;
      number = number_and_log(data);
    }
    set_stop_parsing(true);
    transformation_->async_send(std::move(data));
  }
  if (switched) log_raw_mode();
  commands_sent.add(1, std::memory_order_relaxed);
  return number;
}

void text_protocol_layer::disable_parser() {
  // Unlike async_send_disable_parser, this logs the switch on every call, even when raw mode was
  // already on.
  raw_.store(true);
  set_stop_parsing(true);
  log_raw_mode();
}

void text_protocol_layer::log_raw_mode() const {
  if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::TRACE3))
    logging::log(code, "%s: protocol parser disabled, switch to raw mode", connection_name().c_str());
}

unsigned text_protocol_layer::ssl_handshake(request_queue&& data) {
  const std::lock_guard lock(send_lock_);
  // A handshake without a queued command gets no number or trace.
  const unsigned number = !data.empty() && !raw_.load() ? number_and_log(data) : 0;
  transformation_->ssl_handshake(std::move(data));
  return number;
}

// ---- receiving ----

void text_protocol_layer::on_received(request_queue& data) {
  // After a failure every block is dropped until on_disconnected clears the flag.
  if (receive_failed_.load()) return;
  transformation_->advance_idle_timeout();
  try {
    // Requests are parsed one at a time; after a switch to raw mode the loop ends, and what is
    // left, including any remainder pushed back below, goes to subscribers as raw data.
    while (!data.empty() && !raw_.load()) {
      request_queue head = data.pop_front();
      const asio::const_buffer b = head.front()->const_buffer();
      const auto size = static_cast<unsigned>(b.size());
      // feed returns the bytes it consumed; the flag is checked again because a failure reported
      // during feed must stop delivery here too.
      const unsigned taken = received_parser_->feed(static_cast<const char*>(b.data()), size);
      if (receive_failed_.load()) return;
      // The parser stops behind the command that switched to raw mode: the rest is data.
      if (taken != size)
        data.push_front(request_queue::request::create_cloned(static_cast<const char*>(b.data()) + taken,
                                                              size - taken, {}));
    }
  } catch (const internal_parser_violation::shell& e) {
    // Protocol violations and other exceptions both end in on_filter_error, which marks the
    // receive failed; only the latter are logged first.
    violate(e.what());
    return;
  } catch (const std::exception& e) {
    receive_failed(&e);
    return;
  } catch (...) {
    receive_failed(nullptr);
    return;
  }
  if (!data.empty()) tell([&data](events_t& s) { s.on_raw_received(data); });
}

void text_protocol_layer::receive_failed(const std::exception* e) {
  exceptions::impl::log(0, logging::SS_P2TEXTPROTO, "Unable to process data block because of %s", e);
  // Without an exception object the general error text is reported.
  on_filter_error(e != nullptr ? exceptions::impl::what(*e).c_str() : exceptions::EX_general_error);
}

void text_protocol_layer::violate(const char* text) { on_filter_error(text); }

void text_protocol_layer::on_filter_error(const char* what) {
  // The flag makes on_received drop this and every later block until the next disconnect.
  receive_failed_.store(true);
  set_stop_parsing(true);
  tell([what](events_t& s) { s.on_filter_error(what); });
}

void text_protocol_layer::on_connected(bool ok, const std::string& reason) {
  // A new connection starts the received parser from a clean state; the sequence counters are
  // reset only on disconnect.
  received_parser_->reset();
  tell([&](events_t& s) { s.on_connected(ok, reason); });
}

void text_protocol_layer::on_disconnected(const std::string& reason) {
  // Both directions restart numbering from 0 for the next connection.
  send_seq_.store(0);
  received_seq_ = 0;
  received_parser_->reset();
  receive_failed_.store(false);
  // The parsers stop in raw mode, which outlasts the connection; a switch to it from another
  // thread meanwhile stays in force.
  set_stop_parsing(false);
  if (raw_.load()) set_stop_parsing(true);
  tell([&reason](events_t& s) { s.on_disconnected(reason); });
}

void text_protocol_layer::on_notify() {
  tell([](events_t& s) { s.on_notify(); });
}

void text_protocol_layer::on_received_stat(unsigned raw, unsigned decoded) {
  tell([=](events_t& s) { s.on_received_stat(raw, decoded); });
}

void text_protocol_layer::on_sent_stat(unsigned before, unsigned after) {
  tell([=](events_t& s) { s.on_sent_stat(before, after); });
}

// ---- injected commands and body writers ----

void text_protocol_layer::inject_cmd(const std::string& text) {
  // Injected text is parsed without sequence numbers.
  auto parser = std::make_unique<cmd_parser>(*this, false, "inj");
  cmd_parser& injected = *parser;
  // A command injected while an injected one is handled gets a parser of its own; the outer
  // one is put back afterwards, never destroyed while it runs.
  std::unique_ptr<cmd_parser> outer;
  {
    const std::lock_guard lock(parser_lock_);
    outer = std::move(injected_parser_);
    injected_parser_ = std::move(parser);
  }
  struct restore_t {
    text_protocol_layer& layer;
    std::unique_ptr<cmd_parser>& outer;
    // The finished parser is moved into done, declared before the guard and so destroyed after the
    // lock is released; this destructor also runs when feed throws.
    ~restore_t() {
      std::unique_ptr<cmd_parser> done;
      const std::lock_guard lock(layer.parser_lock_);
      done = std::move(layer.injected_parser_);
      layer.injected_parser_ = std::move(outer);
    }
  } restore{*this, outer};
  injected.feed(text.data(), static_cast<unsigned>(text.size()));
  // The CR LF ends the command line for the parser.
  injected.feed("\r\n", 2);
}

void text_protocol_layer::set_body_writer(const sh_body_writer_iface& writer) {
  cmd_parser* parser;
  {
    const std::lock_guard lock(parser_lock_);
    // An active injected parser takes the body ahead of the received one; the lock covers only the
    // choice, not the call.
    parser = injected_parser_ ? injected_parser_.get() : received_parser_.get();
  }
  parser->set_body_writer(writer);
}

void text_protocol_layer::set_file_for_body(const char* path, bool append) {
  cmd_parser* parser;
  {
    const std::lock_guard lock(parser_lock_);
    // Chosen the same way as in set_body_writer.
    parser = injected_parser_ ? injected_parser_.get() : received_parser_.get();
  }
  parser->set_file_for_body(path, append);
}

unsigned text_protocol_layer::cmd_parser_size() { return sizeof(cmd_parser); }

// ---- what the parsers reach ----

std::string text_protocol_layer::connection_name() const { return transformation_->get_name(); }
// The received counter is read and advanced by the parsers and set back to 0 on disconnect.
std::uint32_t text_protocol_layer::expected_received_seq() const { return received_seq_; }
void text_protocol_layer::advance_received_seq() { ++received_seq_; }
bool text_protocol_layer::hide_parameters(const std::string& name) const {
  return options_.sensitive_commands.count(name) != 0;
}

// ---- the transformation layer's operations ----

void text_protocol_layer::attach(const stream_socket_ptrs_variant& socket) { transformation_->attach(socket); }
// These calls are forwarded unchanged to the transformation layer.
void text_protocol_layer::async_connect(const std::string& spec) { transformation_->async_connect(spec); }
void text_protocol_layer::async_connect_current(bool wrap) { transformation_->async_connect_current(wrap); }
void text_protocol_layer::async_connect_next(bool wrap) { transformation_->async_connect_next(wrap); }
void text_protocol_layer::disconnect() { transformation_->disconnect(); }
void text_protocol_layer::add_incoming_filter(const std::shared_ptr<incoming_filter>& filter) {
  transformation_->add_incoming_filter(filter);
}
void text_protocol_layer::add_outcoming_filter(const std::shared_ptr<outcoming_filter>& filter) {
  transformation_->add_outcoming_filter(filter);
}
void text_protocol_layer::pop_incoming_filter() { transformation_->pop_incoming_filter(); }
void text_protocol_layer::pop_outcoming_filter() { transformation_->pop_outcoming_filter(); }
void text_protocol_layer::remove_all_filters() { transformation_->remove_all_filters(); }
void text_protocol_layer::set_ssl_context(const std::shared_ptr<tls::context>& context) {
  transformation_->set_ssl_context(context);
}
void text_protocol_layer::set_on_invalid_cert_callback(const stream::on_invalid_cert_callback& callback) {
  transformation_->set_on_invalid_cert_callback(callback);
}
void text_protocol_layer::set_explore_settings(const discovery::explorer_settings& settings) {
  transformation_->set_explore_settings(settings);
}
void text_protocol_layer::set_idle_timeout(const runtime::timegap_t& timeout) {
  transformation_->set_idle_timeout(timeout);
}
void text_protocol_layer::advance_idle_timeout() { transformation_->advance_idle_timeout(); }
// get_name and connection_name give the same text.
std::string text_protocol_layer::get_name() const { return transformation_->get_name(); }
std::string text_protocol_layer::get_name(bool with_scheme, bool resolve, bool with_port) const {
  return transformation_->get_name(with_scheme, resolve, with_port);
}
std::string text_protocol_layer::get_mac(const ifaddrs_t& interfaces) const {
  return transformation_->get_mac(interfaces);
}
void text_protocol_layer::get_stat(socket_stat_t& stat) const { transformation_->get_stat(stat); }
void text_protocol_layer::get_traffic_stat(std::uint64_t& wire_received, std::uint64_t& wire_sent,
                                           std::uint64_t& data_received, std::uint64_t& data_sent) const {
  transformation_->get_traffic_stat(wire_received, wire_sent, data_received, data_sent);
}
sh_strand text_protocol_layer::get_strand() const { return transformation_->get_strand(); }
runtime::timestamp_t text_protocol_layer::creation_timestamp() const { return transformation_->creation_timestamp(); }

}  // namespace network::proto
