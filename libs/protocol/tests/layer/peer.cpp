// A second process of the protocol library for the tests and the benchmark: it accepts
// connections on 127.0.0.1:PORT, each with a text protocol layer of its own, until it is
// stopped.
//
//   kstprotocol-peer echo PORT SEQ [KEY]
//                                    answers every command with "ECHO <seq> <name> <params>",
//                                    its body behind it when it had one ("SFTP", "DATA");
//                                    "COMPRESS" and "CRYPT <iv> <iv>" (GOST with KEY) switch
//                                    the channel both ways and are answered with "COMPRESSED"
//                                    and "CRYPTED <iv> <iv>", after which the filters apply
//   kstprotocol-peer sink PORT SEQ   counts commands and body bytes; answers "END" with
//                                    "DONE <commands> <body bytes>"
//
// SEQ is 1 for numbered lines, 0 without. "BYE" ends the connection from this side.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/filters/gost_filter.h"
#include "network/filters/zlib_filter.h"
#include "network/server/server.h"
#include "network/spec/server_spec.h"
#include "protocol/command/builder.h"
#include "protocol/layer/text_protocol_layer.h"

namespace {

using network::proto::cmd_builder;
using network::proto::text_protocol_layer;

class connection_t : public text_protocol_layer::events_t, public network::proto::text_proto_cmd_parser_events_t {
 public:
  connection_t(bool echo, std::string key, std::shared_ptr<text_protocol_layer> layer)
      : echo_(echo), key_(std::move(key)), layer_(std::move(layer)) {}

  void on_disconnected(const std::string&) override { done(); }
  void on_filter_error(const char* text) override {
    std::fprintf(stderr, "filter error: %s\n", text);
    layer_->disconnect();
  }
  void on_connected(bool, const std::string&) override {}
  void on_notify() override {}
  void on_raw_received(network::request_queue&) override {}

  bool cmd_name_arrived(const std::string& name) override {
    name_ = name;
    return name == "SFTP" || name == "DATA";
  }
  void cmd_header_parsed(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&) override {}
  void cmd_body_piece_arrived(unsigned, unsigned) override {}
  void cmd_complete(unsigned seq, boost::optional<unsigned> size, const boost::iterator_range<const char*>& params,
                    std::vector<char>& body) override {
    ++commands_;
    body_bytes_ += body.size();
    if (name_ == "BYE") return layer_->disconnect();
    if (name_ == "COMPRESS") {
      layer_->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
      layer_->async_send_add_filter(cmd_builder("COMPRESSED", false).get(),
                                    std::make_shared<network::zlib_deflate_filter>());
    } else if (name_ == "CRYPT") {
      unsigned theirs[2] = {0, 0};
      std::sscanf(std::string(params.begin(), params.end()).c_str(), "%x %x", &theirs[0], &theirs[1]);
      layer_->add_incoming_filter(std::make_shared<network::gost_decrypt_filter>(key_, theirs, false));
      unsigned mine[2];
      auto encrypt = std::make_shared<network::gost_encrypt_filter>(key_, mine, true);
      char words[20];
      std::snprintf(words, sizeof words, "%08x %08x", mine[0], mine[1]);
      cmd_builder b("CRYPTED", false);
      b.reserve(20);
      b.append_space();
      b.append(words, 17);
      layer_->async_send_add_filter(b.get(), encrypt);
    } else if (echo_) {
      cmd_builder b("ECHO", size.has_value());
      b.reserve(10 + 1 + static_cast<unsigned>(name_.size()) + 1 + static_cast<unsigned>(params.size()) + 3);
      b.append_space();
      b.append_number(seq);
      b.append_space();
      b.append(name_.data(), static_cast<unsigned>(name_.size()));
      if (!params.empty()) {
        b.append_space();
        b.append(params.begin(), static_cast<unsigned>(params.size()));
      }
      if (size) b.body(std::string(body.begin(), body.end()));
      layer_->async_send(b.get());
    } else if (name_ == "END") {
      cmd_builder b("DONE", false);
      b.reserve(25);
      b.append_space();
      b.append_number(static_cast<unsigned>(commands_ - 1));
      b.append_space();
      const std::string bytes = std::to_string(body_bytes_);
      b.append(bytes.data(), static_cast<unsigned>(bytes.size()));
      layer_->async_send(b.get());
      commands_ = 0;
      body_bytes_ = 0;
    }
  }

  // Keeps the connection alive until it ends.
  std::shared_ptr<connection_t> self;

 private:
  void done() {
    layer_->unsubscribe_all();
    self.reset();
  }

  const bool echo_;
  const std::string key_;
  std::shared_ptr<text_protocol_layer> layer_;
  std::string name_;
  std::uint64_t commands_ = 0;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (std::strcmp(argv[1], "echo") != 0 && std::strcmp(argv[1], "sink") != 0)) {
    std::fprintf(stderr, "usage: %s echo|sink PORT SEQ [KEY]\n", argv[0]);
    return 2;
  }
  const bool echo = std::strcmp(argv[1], "echo") == 0;
  const std::string key = argc == 5 ? argv[4] : "";
  network::proto::text_protocol_layer_options options;
  options.seq_numbers = std::strcmp(argv[3], "1") == 0;
  asio::io_context io;
  const auto server =
      network::server::create(io, network::parse_server_spec("ip(127.0.0.1), port(" + std::string(argv[2]) + ")"), true);
  server->start([&](const network::stream_socket_ptrs_variant& socket) {
    const auto layer = text_protocol_layer::create(io, options);
    const auto connection = std::make_shared<connection_t>(echo, key, layer);
    connection->self = connection;
    layer->subscribe(connection);
    layer->set_cmd_listener(connection);
    layer->attach(socket);
  });
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const std::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
