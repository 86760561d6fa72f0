// What the connection-layer tests share: a subscriber of a transformation layer that records
// every event, and a pair of layers joined over loopback (one connecting, one adopting the
// accepted socket).
#pragma once

#include <asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/layers/transformation_layer.h"
#include "stream/stream_fixture.h"

namespace kst_layer_testing {

using kst_stream_testing::io_threads;
using kst_stream_testing::recorder;
using network::request_queue;
using network::transformation_layer;

// Records each event as a text line or appends it to a vector, always inside r.change, so tests
// waiting through r.wait see the update.
class events : public network::transformation_layer_events {
 public:
  void on_connected(bool ok, const std::string& reason) override {
    record("connected " + std::string(ok ? "true" : "false") + " '" + reason + "'");
  }
  void on_disconnected(const std::string& reason) override { record("disconnected '" + reason + "'"); }
  // The bytes are appended before the throw, so a failing subscriber's data still reaches
  // r.received.
  void on_received(request_queue& data) override {
    std::string bytes;
    data.copy(bytes);
    r.change([&] { r.received += bytes; });
    if (fail_on_received) throw std::runtime_error("subscriber failed");
  }
  void on_notify() override { record("notify"); }
  void on_filter_error(const char* what) override { record("filter error '" + std::string(what) + "'"); }
  void on_received_stat(unsigned raw, unsigned decoded) override {
    r.change([&] { received_stat.emplace_back(raw, decoded); });
  }
  void on_sent_stat(unsigned before, unsigned after) override {
    r.change([&] { sent_stat.emplace_back(before, after); });
  }

  void record(const std::string& line) {
    r.change([&] { lines.push_back(line); });
  }
  // Returns what r.wait returns for the condition of at least n recorded lines.
  bool wait_lines(std::size_t n) {
    return r.wait([&] { return lines.size() >= n; });
  }
  // Copies under the lock so the caller can inspect the lines without holding it.
  std::vector<std::string> seen() {
    std::vector<std::string> copy;
    r.change([&] { copy = lines; });
    return copy;
  }
  // A callback that records whether its request went out.
  request_queue::request::callback_type sent_flag() {
    // Captures this, so the events object must outlive every request carrying this callback.
    return [this](bool sent) { r.change([&] { sent_flags.push_back(sent); }); };
  }
  bool wait_sent_flags(std::size_t n) {
    return r.wait([&] { return sent_flags.size() >= n; });
  }

  recorder r;
  bool fail_on_received = false;
  // Read and written under r's lock.
  std::vector<std::string> lines;
  std::vector<std::pair<unsigned, unsigned>> received_stat, sent_stat;
  std::vector<bool> sent_flags;
};

// Builds a one-request queue with create_cloned; the length is narrowed to unsigned.
inline request_queue bytes(const std::string& text, request_queue::request::callback_type callback = {}) {
  return request_queue::request::create_cloned(text.data(), static_cast<unsigned>(text.size()), std::move(callback));
}

// A layer with its subscriber.
struct end_t {
  std::shared_ptr<events> ev = std::make_shared<events>();
  std::shared_ptr<transformation_layer> layer;
};

// Subscribes right after creation, before any connect or attach, so no event of the layer is
// missed.
inline end_t make_end(io_threads& io, const network::transformation_layer_options& options = {}) {
  end_t e;
  e.layer = transformation_layer::create(io.io, options);
  e.layer->subscribe(e.ev);
  return e;
}

inline std::string spec_of(unsigned short port) { return "tcp/127.0.0.1:" + std::to_string(port); }

// A client layer connected to a server layer that adopted the accepted socket.
struct joined_t {
  end_t client, server;
};

// The acceptor picks a free port; accept blocks until the client's async_connect arrives, then the
// server layer adopts that socket with default options. Waiting for the client's first line, its
// connected event, means the pair is connected before tests send.
inline joined_t join(io_threads& io, const network::transformation_layer_options& client_options = {}) {
  joined_t j{make_end(io, client_options), make_end(io)};
  asio::ip::tcp::acceptor acceptor(io.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  j.client.layer->async_connect(spec_of(acceptor.local_endpoint().port()));
  auto socket = std::make_shared<asio::ip::tcp::socket>(io.io);
  acceptor.accept(*socket);
  j.server.layer->attach(network::stream_socket_ptrs_variant(std::in_place_index<0>, socket));
  j.client.ev->wait_lines(1);
  return j;
}

}  // namespace kst_layer_testing
