// Arbitrary bytes as the received data of a text protocol layer, in queues of several requests.
// The first byte chooses numbering (bit 0), a body writer for every body (bit 1) and the size
// of the requests (the upper bits: 1 to 64 bytes); every fourth request ends a queue. A command
// "RAW" switches the layer to raw mode mid-stream, "INJ" injects its parameters as a command,
// "BAD" reports a violation; after the data the connection ends and one more queue arrives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../command/recorder.h"
#include "../layer/layer_fixture.h"

namespace {

network::request_queue bytes(const char* data, std::size_t size) {
  return network::request_queue::request::create_cloned(data, static_cast<unsigned>(size), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  asio::io_context io;
  network::proto::text_protocol_layer_options options;
  options.seq_numbers = (flags & 1) != 0;
  const auto layer = network::proto::text_protocol_layer::create(io, options);
  auto events = std::make_shared<kst_proto_testing::layer_events_t>();
  events->keep_commands = false;
  events->with_descriptor = {"SFTP", "T"};
  events->listen_to(*layer, events);
  if ((flags & 2) != 0)
    events->on_body_header = [&layer](const std::string&) {
      layer->set_body_writer(std::make_shared<kst_proto_testing::counting_writer_t>());
    };
  events->on_command = [&layer](unsigned, const std::string& name, const std::string& params, std::vector<char>&) {
    if (name == "RAW") layer->disable_parser();
    if (name == "INJ") layer->inject_cmd(params);
    if (name == "BAD") layer->violate("bad");
  };

  network::transformation_layer_events& lower = *layer;
  const std::size_t piece = (flags >> 2) + 1;
  const char* text = reinterpret_cast<const char*>(data + 1);
  network::request_queue queue;
  unsigned requests = 0;
  for (std::size_t at = 0; at < size - 1; at += piece) {
    queue.push_back(bytes(text + at, std::min(piece, size - 1 - at)));
    if (++requests % 4 == 0) {
      lower.on_received(queue);
      queue.clear();
    }
  }
  lower.on_received(queue);
  lower.on_disconnected("end");
  network::request_queue last = bytes(text, std::min<std::size_t>(size - 1, 64));
  lower.on_received(last);
  return 0;
}
