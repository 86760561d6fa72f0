// The transformation layer against real peers on loopback: batching and pieces, the order and
// completion of sends, filters on both ends, a filter added behind data, failures on the
// receiving path, sends without a connection, and the dead report.
#include "network/layers/transformation_layer.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layers/layer_fixture.h"
#include "logging/capture.h"
#include "network/filters/gost_filter.h"
#include "network/filters/zlib_filter.h"
#include "network/tls/context.h"
#include "socat.h"
#include "starttls_peer.h"
#include "tls/pki.h"
#include "udp/drive.h"

namespace {

using namespace kst_layer_testing;
using batches = std::vector<std::pair<unsigned, unsigned>>;

// Keeps the layer's strand busy, so that no send completes, until released.
class strand_hold {
 public:
  explicit strand_hold(const network::sh_strand& strand) {
    std::promise<void> entered;
    strand->post([&entered, released = release_.get_future().share()] {
      entered.set_value();
      released.wait();
    });
    entered.get_future().wait();
  }
  ~strand_hold() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

std::string text(std::size_t size, char first) {
  std::string s(size, ' ');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

// Sends made while a batch is in flight leave together in the next batch, at most block_size
// bytes of it, larger requests in pieces; every callback runs once, with true, after the batch
// holding its last byte; the peer gets everything in call order.
TEST(TransformationLayer, BatchesPiecesAndCompletions) {
  const struct {
    const char* what;
    std::uint32_t block_size;
    std::vector<std::vector<std::size_t>> sends;  // requests of each async_send
    std::vector<unsigned> batches;
  } cases[] = {
      {"no limit: all pending in one batch", 0, {{100}, {200}, {300}}, {100, 500}},
      {"one request in pieces", 1000, {{2500}}, {1000, 1000, 500}},
      {"small requests share a batch", 1000, {{300, 300}, {600}}, {600, 600}},
      {"a batch stops past the limit", 1000, {{700}, {700}, {700}}, {700, 1400}},
      {"the rest of a request leads the next batch", 1000, {{1500}, {10}}, {1000, 510}},
  };
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_threads io;
    network::transformation_layer_options options;
    options.block_size = c.block_size;
    end_t end = make_end(io, options);
    end.layer->async_connect(spec_of(echo.port()));
    ASSERT_TRUE(end.ev->wait_lines(1));
    ASSERT_EQ(end.ev->seen()[0], "connected true ''");

    std::string expected;
    std::vector<std::size_t> batches_at_callback;
    std::size_t requests = 0;
    {
      strand_hold hold(end.layer->get_strand());
      char first = 'A';
      for (const auto& send : c.sends) {
        request_queue q;
        for (const std::size_t size : send) {
          const std::string t = text(size, first++);
          expected += t;
          ++requests;
          q.push_back(bytes(t, [&ev = *end.ev, &batches_at_callback](bool sent) {
            ev.r.change([&] {
              ev.sent_flags.push_back(sent);
              batches_at_callback.push_back(ev.sent_stat.size());
            });
          }));
        }
        end.layer->async_send(std::move(q));
      }
    }
    ASSERT_TRUE(end.ev->wait_sent_flags(requests));
    ASSERT_TRUE(end.ev->r.wait_received(expected.size()));
    end.ev->r.change([&] {
      EXPECT_EQ(end.ev->r.received, expected);
      EXPECT_EQ(end.ev->sent_flags, std::vector<bool>(requests, true));
      batches want;
      for (const unsigned b : c.batches) want.emplace_back(b, b);
      EXPECT_EQ(end.ev->sent_stat, want);
      // The callback of the last request came after the batch with its last byte.
      EXPECT_EQ(batches_at_callback.back(), c.batches.size());
    });
    std::uint64_t wire_in, wire_out, data_in, data_out;
    end.layer->get_traffic_stat(wire_in, wire_out, data_in, data_out);
    EXPECT_EQ(wire_out, expected.size());
    EXPECT_EQ(data_out, expected.size());
    EXPECT_EQ(data_in, expected.size());
  }
}

// Compression and encryption on the way out, decryption and decompression on the way in: the
// peer layer gets the bytes back in order, the counters tell wire from data, and both dead
// reports carry them.
TEST(TransformationLayer, FiltersOnBothEnds) {
  kst_test::captured_lines log("CRIT,Transformation:DEBUG3");
  io_threads io;
  joined_t j = join(io);
  unsigned iv[2];
  j.client.layer->add_outcoming_filter(std::make_shared<network::zlib_deflate_filter>());
  j.client.layer->add_outcoming_filter(std::make_shared<network::gost_encrypt_filter>("shared key", iv, true));
  j.server.layer->add_incoming_filter(std::make_shared<network::zlib_inflate_filter>());
  j.server.layer->add_incoming_filter(std::make_shared<network::gost_decrypt_filter>("shared key", iv, false));

  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string t = text(static_cast<std::size_t>(1 + i * 997), static_cast<char>('A' + i % 20));
    expected += t;
    j.client.layer->async_send(bytes(t, j.client.ev->sent_flag()));
  }
  ASSERT_TRUE(j.server.ev->r.wait_received(expected.size()));
  ASSERT_TRUE(j.client.ev->wait_sent_flags(40));
  std::uint64_t wire_in, wire_out, data_in, data_out;
  j.client.layer->get_traffic_stat(wire_in, wire_out, data_in, data_out);
  EXPECT_EQ(data_out, expected.size());
  EXPECT_LT(wire_out * 5, data_out) << "repetitive text compresses";
  std::uint64_t s_wire_in, s_wire_out, s_data_in, s_data_out;
  j.server.layer->get_traffic_stat(s_wire_in, s_wire_out, s_data_in, s_data_out);
  EXPECT_EQ(s_wire_in, wire_out);
  EXPECT_EQ(s_data_in, expected.size());
  j.server.ev->r.change([&] {
    EXPECT_EQ(j.server.ev->r.received, expected);
    unsigned raw = 0, decoded = 0;
    for (const auto& [r, d] : j.server.ev->received_stat) {
      raw += r;
      decoded += d;
    }
    EXPECT_EQ(raw, wire_out);
    EXPECT_EQ(decoded, expected.size());
  });

  const std::string name = j.client.layer->get_name();
  j.client.layer->disconnect();
  ASSERT_TRUE(j.client.ev->wait_lines(2));
  ASSERT_TRUE(j.server.ev->wait_lines(1));
  EXPECT_EQ(j.client.ev->seen()[1], "disconnected ''");
  EXPECT_EQ(j.server.ev->seen()[0], "disconnected 'connection aborted'");
  const std::string ratio = std::to_string(wire_out * 100 / data_out);
  const std::string client_dead = "Transformation db3 " + name + "/dead: dead 0/" + std::to_string(wire_out) + " (" +
                                  ratio + "% 0/" + std::to_string(data_out) + ") (alive for ";
  const std::string server_dead = ": dead " + std::to_string(wire_out) + "/0 (" + ratio + "% " +
                                   std::to_string(expected.size()) + "/0) (alive for ";
  int client_lines = 0, server_lines = 0;
  for (const std::string& line : log.lines()) {
    if (line.rfind(client_dead, 0) == 0) ++client_lines;
    if (line.find(server_dead) != std::string::npos) ++server_lines;
  }
  EXPECT_EQ(client_lines, 1) << client_dead;
  EXPECT_EQ(server_lines, 1) << server_dead;
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Transformation tr3 " + name + "/dead: all filter removed from incoming and outcoming streams"),
            1);
}

// The data queued with a new filter leaves without it; everything queued after it (here before
// the first batch has gone out) leaves through it.
TEST(TransformationLayer, AFilterAddedBehindDataAppliesToWhatFollows) {
  io_threads io;
  joined_t j = join(io);
  const std::string after = text(5000, 'a');
  {
    strand_hold hold(j.client.layer->get_strand());
    j.client.layer->async_send(bytes("first"));
    j.client.layer->async_send_add_filter(bytes("plain"), std::make_shared<network::zlib_deflate_filter>());
    j.client.layer->async_send(bytes(after, j.client.ev->sent_flag()));
  }
  ASSERT_TRUE(j.client.ev->wait_sent_flags(1));
  ASSERT_TRUE(j.server.ev->r.wait([&] { return j.server.ev->r.received.size() >= 10 + 12; }));
  std::string wire;
  j.server.ev->r.change([&] { wire = j.server.ev->r.received; });
  ASSERT_EQ(wire.substr(0, 10), "firstplain");
  network::zlib_inflate_filter inflate;
  request_queue in = bytes(wire.substr(10));
  std::string out;
  inflate.transform(in).copy(out);
  EXPECT_EQ(out, after);
}

// A connection that ends before the data with the new filter went out leaves the filter out,
// and the callbacks of what did not leave report it.
TEST(TransformationLayer, AnEndBeforeTheMarkerLeavesTheFilterOut) {
  kst_test::captured_lines log("CRIT,Transformation:TRACE3");
  io_threads io;
  joined_t j = join(io);
  {
    strand_hold hold(j.client.layer->get_strand());
    j.client.layer->async_send_add_filter(bytes("plain", j.client.ev->sent_flag()),
                                          std::make_shared<network::zlib_deflate_filter>());
    j.client.layer->async_send(bytes("later", j.client.ev->sent_flag()));
    j.client.layer->disconnect();
  }
  ASSERT_TRUE(j.client.ev->wait_sent_flags(2));
  ASSERT_TRUE(j.client.ev->wait_lines(2));
  j.client.ev->r.change([&] { EXPECT_EQ(j.client.ev->sent_flags, (std::vector<bool>{false, false})); });
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("added to outcoming stream"), std::string::npos);
}

// An outgoing filter that records what it is given, and passes it on unchanged.
class recording_filter : public network::outcoming_filter {
 public:
  request_queue transform(request_queue& in) override {
    calls.push_back("transform " + std::to_string(in.data_size()));
    return in.clone();
  }
  request_queue flush() override {
    calls.push_back("flush");
    return request_queue();
  }
  const char* name() const override { return "recording filter"; }
  std::vector<std::string> calls;
};

// Each batch passes the filters once per piece and ends with one flush of each; an empty stack
// pops nothing and logs nothing; popping takes the last filter.
TEST(TransformationLayer, FilterStackOperations) {
  kst_network_testing::every_line every;
  kst_test::captured_lines log("CRIT,Transformation:TRACE3");
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  network::transformation_layer_options options;
  options.block_size = 1000;
  end_t end = make_end(io, options);
  end.layer->pop_outcoming_filter();
  end.layer->pop_incoming_filter();
  EXPECT_TRUE(log.lines().empty());
  end.layer->async_connect(spec_of(echo.port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  auto recording = std::make_shared<recording_filter>();
  auto second = std::make_shared<recording_filter>();
  end.layer->add_outcoming_filter(recording);
  end.layer->add_outcoming_filter(second);
  end.layer->pop_outcoming_filter();
  {
    strand_hold hold(end.layer->get_strand());
    end.layer->async_send(bytes(text(10, 'a')));
    end.layer->async_send(bytes(text(1500, 'a'), end.ev->sent_flag()));
  }
  ASSERT_TRUE(end.ev->wait_sent_flags(1));
  EXPECT_EQ(recording->calls,
            (std::vector<std::string>{"transform 10", "flush", "transform 1000", "flush", "transform 500", "flush"}));
  EXPECT_TRUE(second->calls.empty());
  const std::string name = end.layer->get_name();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "Transformation tr3 " + name + ": recording filter added to outcoming stream",
                             "Transformation tr3 " + name + ": recording filter added to outcoming stream",
                             "Transformation tr3 " + name + ": recording filter removed from outcoming stream",
                         }));
}

// An incoming filter that throws what it was given.
class throwing_filter : public network::incoming_filter {
 public:
  request_queue transform(request_queue&) override { throw std::runtime_error("filter broke"); }
  const char* name() const override { return "throwing filter"; }
};

// The receiving path ends the connection on every failure: a stream the inflate filter refuses,
// any other error of a filter, an error of the subscriber.
TEST(TransformationLayer, ReceivingFailuresEndTheConnection) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  const struct {
    const char* what;
    std::function<network::sh_incoming_filter()> filter;
    bool subscriber_fails;
    std::string event;
  } cases[] = {
      {"damaged zlib stream", [] { return std::make_shared<network::zlib_inflate_filter>(); }, false,
       "filter error 'unable to inflate received data because of incorrect header check"},
      {"other filter error", [] { return std::make_shared<throwing_filter>(); }, false, "filter error 'filter broke'"},
      {"subscriber error", nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io_threads io;
    end_t end = make_end(io);
    end.ev->fail_on_received = c.subscriber_fails;
    end.layer->async_connect(spec_of(echo.port()));
    ASSERT_TRUE(end.ev->wait_lines(1));
    if (c.filter) end.layer->add_incoming_filter(c.filter());
    end.layer->async_send(bytes("not a zlib stream"));
    ASSERT_TRUE(end.ev->r.wait([&] {
      return !end.ev->lines.empty() && end.ev->lines.back().rfind("disconnected", 0) == 0;
    }));
    const auto seen = end.ev->seen();
    if (c.event.empty()) {
      EXPECT_EQ(seen.size(), 2u);
    } else {
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[1].rfind(c.event, 0), 0u) << seen[1];
    }
    EXPECT_EQ(seen.back(), "disconnected ''");
  }
}

// Without a connection nothing goes out: callbacks report it, and the layer sends once it is
// connected (also after a send that had no requests at all).
TEST(TransformationLayer, SendsWithoutAConnectionReportNotSent) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  end_t end = make_end(io);
  end.layer->async_send(bytes("early", end.ev->sent_flag()));
  ASSERT_TRUE(end.ev->wait_sent_flags(1));
  end.layer->async_send(request_queue());  // a batch without requests does not stall the layer
  end.layer->async_connect(spec_of(echo.port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  end.layer->async_send(bytes("later", end.ev->sent_flag()));
  ASSERT_TRUE(end.ev->r.wait_received(5));
  ASSERT_TRUE(end.ev->wait_sent_flags(2));
  end.ev->r.change([&] {
    EXPECT_EQ(end.ev->sent_flags, (std::vector<bool>{false, true}));
    EXPECT_EQ(end.ev->r.received, "later");
  });
}

// A handshake ends its batch and goes out through the layer below, which switches to TLS after
// it; what was queued behind it forms the next batch and leaves encrypted.
TEST(TransformationLayer, AHandshakeEndsItsBatch) {
  const auto& pki = kst_tls_testing::test_pki::instance();
  kst_testing::starttls_peer_t server(pki.good.certificate, pki.good.key);
  io_threads io;
  network::transformation_layer_options options;
  options.ssl_context = network::tls::context::client(runtime::lstr_t(""));
  end_t end = make_end(io, options);
  end.layer->async_connect(spec_of(server.port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  {
    strand_hold hold(end.layer->get_strand());
    end.layer->async_send(bytes("A\r\n"));
    end.layer->async_send(bytes("B\r\n"));
    end.layer->ssl_handshake(bytes("STARTTLS\r\n"));
    end.layer->async_send(bytes("C\r\nEND\r\n"));
  }
  const std::string answer = "clear=b'A\\r\\nB\\r\\nSTARTTLS\\r\\n'|tls=b'C\\r\\nEND\\r\\n'";
  ASSERT_TRUE(end.ev->r.wait_received(answer.size() + 2));
  ASSERT_TRUE(end.ev->wait_lines(3));
  EXPECT_EQ(end.ev->seen(), (std::vector<std::string>{"connected true ''", "notify", "disconnected 'connection aborted'"}));
  end.ev->r.change([&] {
    EXPECT_EQ(end.ev->r.received, answer + "\r\n");
    EXPECT_EQ(end.ev->sent_stat, (batches{{3, 3}, {13, 13}, {8, 8}}));
  });
  EXPECT_EQ(server.finish(), answer);
}

// With an io_context of its own for the layers below, the layer runs on a strand of the one it
// was created on, and traffic and events pass between the two.
TEST(TransformationLayer, LowerLayersOnAnotherIoContext) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads upper, lower;
  network::transformation_layer_options options;
  options.transport_io_context = &lower.io;
  end_t end = make_end(upper, options);
  EXPECT_EQ(&end.layer->get_strand()->get_io_context(), &upper.io);
  end.layer->async_connect(spec_of(echo.port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  end.layer->async_send(bytes("both ways", end.ev->sent_flag()));
  ASSERT_TRUE(end.ev->r.wait_received(9));
  ASSERT_TRUE(end.ev->wait_sent_flags(1));
  end.layer->disconnect();
  ASSERT_TRUE(end.ev->wait_lines(2));
  EXPECT_EQ(end.ev->seen(), (std::vector<std::string>{"connected true ''", "disconnected ''"}));
}

// A connection that carried nothing is reported without a ratio.
TEST(TransformationLayer, DeadReportWithoutData) {
  kst_test::captured_lines log("CRIT,Transformation:DEBUG3");
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  io_threads io;
  end_t end = make_end(io);
  end.layer->async_connect(spec_of(echo.port()));
  ASSERT_TRUE(end.ev->wait_lines(1));
  const std::string name = end.layer->get_name();
  end.layer->disconnect();
  ASSERT_TRUE(end.ev->wait_lines(2));
  const std::string want = "Transformation db3 " + name + "/dead: dead 0/0 (0/0) (alive for ";
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }), 1)
      << want;
}

}  // namespace
