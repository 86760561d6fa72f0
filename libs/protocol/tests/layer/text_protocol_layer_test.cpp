// The text protocol layer driven through the events of its transformation layer, without a
// connection: numbering and send log lines, the receive path's stops, raw mode, injected
// commands and the subscribers.
#include "protocol/layer/text_protocol_layer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "command/recorder.h"
#include "layer/layer_fixture.h"
#include "logging/capture.h"
#include "protocol/command/counters.h"

namespace {

using kst_proto_testing::layer_events_t;
using network::request_queue;
using network::proto::text_protocol_layer;
using strings = std::vector<std::string>;

request_queue bytes(const std::string& text) {
  return request_queue::request::create_cloned(text.data(), static_cast<unsigned>(text.size()), {});
}

// Each piece becomes its own request, in order, so a test can cut one line across requests and
// check that the parser joins them again, as "B x" and "y\r\n" do below.
request_queue queue_of(const strings& pieces) {
  request_queue q;
  for (const std::string& piece : pieces) q.push_back(bytes(piece));
  return q;
}

// A layer that never connects; what its transformation layer would report is handed to it
// directly.
struct driven_t {
  // The options are set before create, and listen_to makes the single events object both
  // subscriber and command listener, so every test reads commands and events from the same list of
  // lines.
  explicit driven_t(bool seq_numbers = true, std::set<std::string> sensitive = {}) {
    options.seq_numbers = seq_numbers;
    options.sensitive_commands = std::move(sensitive);
    layer = text_protocol_layer::create(io, options);
    events->listen_to(*layer, events);
  }
  // The layer is reached through its transformation_layer_events base, so tests call on_received,
  // on_connected and the others as the layer below it would.
  network::transformation_layer_events& lower() { return *layer; }
  void receive(const strings& pieces) {
    request_queue q = queue_of(pieces);
    // on_received takes the queue by reference, hence the named local.
    lower().on_received(q);
  }

  asio::io_context io;
  network::proto::text_protocol_layer_options options;
  std::shared_ptr<text_protocol_layer> layer;
  std::shared_ptr<layer_events_t> events = std::make_shared<layer_events_t>();
};

// "0 ALIVE" passes, "5 ALIVE" breaks the numbering (1 was due), and the error goes to both
// subscribers with the unparsed remainder quoted after "rest:".
TEST(TextProtocolLayer, AViolationStopsTheReceivePathUntilDisconnect) {
  driven_t d;
  const auto second = std::make_shared<layer_events_t>();
  d.layer->subscribe(second);
  d.receive({"0 ALIVE\r\n", "5 ALIVE\r\n1 ALIVE\r\n"});
  // A correctly numbered line after the violation still gives no event: the receive path stays
  // stopped.
  d.receive({"1 ALIVE\r\n"});
  const std::string error = "filter error: invalid sequence number 5, must be 1 (rest: 'ALIVE%L1%SALIVE%L')";
  EXPECT_EQ(d.events->lines(), (strings{"cmd 0 ALIVE []", error}));
  EXPECT_EQ(second->lines(), strings{error});
  // The next connection numbers from 0 again.
  d.lower().on_disconnected("gone");
  d.receive({"0 ALIVE\r\n1 ALIVE x\r\n"});
  EXPECT_EQ(d.events->lines(), (strings{"cmd 0 ALIVE []", error, "disconnected", "cmd 0 ALIVE []", "cmd 1 ALIVE [x]"}));
}

// A std::exception gives its what() text and any other thrown type gives "general error"; either
// way the listener hears nothing more.
TEST(TextProtocolLayer, AHandlerFailureSkipsTheRestOfItsQueue) {
  const struct {
    const char* what;
    std::function<void()> fail;
    std::string text;
  } cases[] = {
      {"standard", [] { throw std::runtime_error("boom"); }, "boom"},
      {"other", [] { throw 42; }, "general error"},
  };
  for (const auto& c : cases) {
    driven_t d;
    kst_test::captured_lines log("CRIT,TextProtocol:ERROR");
    d.events->on_command = [&](unsigned, const std::string& name, const std::string&, std::vector<char>&) {
      if (name == "B") c.fail();
    };
    // C and D, queued behind B, and E, in a later receive, must not reach the listener.
    d.receive({"0 A\r\n1 B\r\n2 C\r\n", "3 D\r\n"});
    d.receive({"4 E\r\n"});
    EXPECT_EQ(d.events->lines(), (strings{"cmd 0 A []", "cmd 1 B []", "filter error: " + c.text})) << c.what;
    // The runtime's printer puts the error's text on a line of its own.
    const strings lines = log.lines();
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[0], "TextProtocol ERR Unable to process data block because of ");
    EXPECT_EQ(lines[1], "TextProtocol ERR \\ " + c.text);
  }
}

// A command whose handler leaves the protocol: the bytes behind it are data.
TEST(TextProtocolLayer, RawModeTakesTheBytesBehindTheSwitch) {
  driven_t d;
  d.events->on_command = [&](unsigned, const std::string& name, const std::string&, std::vector<char>&) {
    // Disabling the parser inside the handler takes effect right after SWITCH's line, so
    // everything behind it, across pieces and receives, is concatenated into raw.
    if (name == "SWITCH") d.layer->disable_parser();
  };
  d.receive({"0 A\r\n1 SWITCH\r\nraw\r\n7 junk", "\r\nmore"});
  d.receive({"9 x"});
  EXPECT_EQ(d.events->lines(), (strings{"cmd 0 A []", "cmd 1 SWITCH []"}));
  EXPECT_EQ(d.events->raw_bytes(), "raw\r\n7 junk\r\nmore9 x");
  // Raw data goes out as it is.
  kst_test::captured_lines log("CRIT,TextProtocol:TRACE3");
  // In raw mode a send gets number 0 and writes no trace line.
  EXPECT_EQ(d.layer->async_send(bytes("plain\r\n")), 0u);
  EXPECT_EQ(log.lines(), strings{});
}

TEST(TextProtocolLayer, SendNumbersAndLogLines) {
  // Only "KEY" is sensitive; "KEYS" below is traced in full because the name must match exactly.
  driven_t d(true, {"KEY"});
  kst_test::captured_lines log("CRIT,TextProtocol:TRACE3");
  const std::uint64_t sent = network::proto::commands_sent.get();
  const struct {
    strings pieces;
    unsigned number;
    const char* line;
  } cases[] = {
      {{"A\r\n"}, 0, "snd <0 A>"},
      {{"B x", "y\r\n", "tail"}, 1, "snd <1 B xy>"},
      {{"C\rX\n"}, 2, "snd/NOLF <2 C>"},
      {{"D\r", "\n"}, 3, "snd/NOLF <3 D>"},
      {{"E"}, 4, "snd/NOCRLF <4 E>"},
      {{"KEY 0011 %Z aabb\r\n"}, 5, "snd <5 KEY (3 words hidden)>"},
      {{"KEYS 0011\r\n"}, 6, "snd <6 KEYS 0011>"},
  };
  strings expected;
  // Numbers count up from 0 per send. The trace shows the first line up to its CR, so "B x" +
  // "y\r\n" + "tail" logs as "B xy", and lines lacking LF or CR LF get /NOLF or /NOCRLF.
  for (const auto& c : cases) {
    EXPECT_EQ(d.layer->async_send(queue_of(c.pieces)), c.number) << c.line;
    expected.push_back(std::string("TextProtocol tr3 <unbound>: ") + c.line);
  }
  EXPECT_EQ(d.layer->async_send_disable_parser(bytes("LAST\r\n")), 7u);
  expected.push_back("TextProtocol tr3 <unbound>: snd <7 LAST>");
  expected.push_back("TextProtocol tr3 <unbound>: protocol parser disabled, switch to raw mode");
  // After the parser is disabled, a second such send gets 0 and logs nothing.
  EXPECT_EQ(d.layer->async_send_disable_parser(bytes("AGAIN\r\n")), 0u);
  EXPECT_EQ(log.lines(), expected);
  // Seven cases, LAST and AGAIN make 9.
  EXPECT_EQ(network::proto::commands_sent.get() - sent, 9u);
  // Sending LAST disabled the receive parser too, so "8 data" arrives raw.
  d.receive({"8 data"});
  EXPECT_EQ(d.events->raw_bytes(), "8 data");

  driven_t plain(false);
  kst_test::captured_lines plain_log("CRIT,TextProtocol:TRACE3");
  // Without sequence numbers the send returns 0 and the trace shows no number.
  EXPECT_EQ(plain.layer->async_send(bytes("A 1\r\n")), 0u);
  EXPECT_EQ(plain_log.lines(), strings{"TextProtocol tr3 <unbound>: snd <A 1>"});
}

TEST(TextProtocolLayer, SensitiveCommandsAreTracedWithoutTheirWords) {
  driven_t d(true, {"KEY"});
  kst_test::captured_lines log("CRIT,TextProtocol:TRACE3");
  d.receive({"0 KEY secret %Z\r\n1 PUBLIC a b\r\n"});
  d.layer->inject_cmd("KEY other");
  // "secret %Z" counts as two hidden words and "other" as one. Injected lines are traced as "inj"
  // and carry the last received number, 1.
  EXPECT_EQ(log.lines(), (strings{"TextProtocol tr3 <unbound>: rcv <0 KEY (2 words hidden)>",
                                  "TextProtocol tr3 <unbound>: rcv <1 PUBLIC a b>",
                                  "TextProtocol tr3 <unbound>: inj <KEY (1 words hidden)>"}));
  EXPECT_EQ(d.events->lines(), (strings{"cmd 0 KEY [secret %Z]", "cmd 1 PUBLIC [a b]", "cmd 1 KEY [other]"}));
}

TEST(TextProtocolLayer, InjectedCommands) {
  driven_t d;
  const std::uint64_t received = network::proto::commands_received.get();
  // Injected before anything is received, the command carries 4294967295; after "0 X", injected
  // ones carry 0.
  d.layer->inject_cmd("ALIVE 1 2");
  d.receive({"0 X\r\n"});
  d.layer->inject_cmd("ALIVE 3");
  // A command injected while an injected one is handled.
  d.events->on_command = [&](unsigned, const std::string& name, const std::string&, std::vector<char>&) {
    if (name == "OUTER") d.layer->inject_cmd("INNER");
    if (name == "FAIL") throw std::runtime_error("refused");
  };
  d.layer->inject_cmd("OUTER");
  // A handler exception on an injected command propagates to the caller of inject_cmd instead of
  // becoming a filter error.
  EXPECT_THROW(d.layer->inject_cmd("FAIL now"), std::runtime_error);
  // Five injected commands (ALIVE twice, OUTER, INNER, FAIL) plus X make 6.
  EXPECT_EQ(network::proto::commands_received.get() - received, 6u);
  // No parser of injected text is left: the next body writer is the received command's.
  auto writer = std::make_shared<kst_proto_testing::counting_writer_t>();
  d.events->on_body_header = [&](const std::string&) { d.layer->set_body_writer(writer); };
  // The writer set at the header takes all 3 body bytes, so the completed command's body is empty
  // and its line ends in a bare space.
  d.receive({"1 SFTP T3 docs\r\nabc\r\n"});
  EXPECT_EQ(writer->bytes, 3u);
  EXPECT_EQ(d.events->lines(), (strings{"cmd 4294967295 ALIVE [1 2]", "cmd 0 X []", "cmd 0 ALIVE [3]",
                                        "cmd 0 OUTER []", "cmd 0 INNER []", "cmd 0 FAIL [now]", "cmd 1 SFTP [docs] "}));
}

TEST(TextProtocolLayer, EventsReachTheSubscribersThatLive) {
  driven_t d;
  auto gone = std::make_shared<layer_events_t>();
  d.layer->subscribe(gone);
  // Only the layer's reference would keep it alive now; it must record nothing.
  gone.reset();
  d.lower().on_connected(false, "refused");
  d.lower().on_notify();
  d.lower().on_filter_error("bad stream");
  // No command line is expected for this one, which arrives after the filter error.
  d.receive({"0 A\r\n"});
  d.lower().on_disconnected("x");
  d.layer->unsubscribe_all();
  // After unsubscribe_all, this event reaches no one.
  d.lower().on_connected(true, "");
  EXPECT_EQ(d.events->lines(),
            (strings{"connected false 'refused'", "notify", "filter error: bad stream", "disconnected"}));
}

}  // namespace
