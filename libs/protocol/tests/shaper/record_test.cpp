/*
 * Drives shaper records one visit at a time, with no worker or timer behind them. Each record is
 * built with its own channel, and channels are filled by calling emit_tokens by hand. The upload
 * client notes each chunk command's header in its journal and marks the command sent unless a test
 * supplies its own send. The tests cover how chunks are cut at request boundaries, tokens drawn
 * from both the record's channel and the default channel, the window of unacknowledged chunks, the
 * completion callback of the uploaded data, and the size limit on download pieces.
 */
#include "shaper/record.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <random>
#include <string>
#include <vector>

#include "logging/capture.h"
#include "protocol/records/errors.h"
#include "protocol/setup/subsystems.h"
#include "runtime/exceptions/kinds.h"
#include "shaper/clients.h"
#include "shaper/shared.h"
#include "text/error_text.h"

namespace {

using namespace kst_proto_testing;
using strings = std::vector<std::string>;

constexpr std::uint32_t k_chunk = 7168;

shaper::bandwidths_t bandwidths(std::uint64_t bandwidth, const char* id) {
  shaper::bandwidths_t b;
  b.id = id;
  b.bandwidth = bandwidth;
  return b;
}

// Records made by hand, with their own channels and no worker; the controller only gives the
// clients a worker to belong to, its io_context never runs.
class ShaperRecords : public ::testing::Test {
 protected:
  asio::io_context io;
  shaper::controller controller{io, shaper::empty_bandwidths, 0, k_chunk};
  std::shared_ptr<upload_client> client = std::make_shared<upload_client>(controller, "up");
  shaper::sh_channel_t open =
      shaper::channel_t::create(io, bandwidths(shaper::bandwidth_t::unlimited, "open"), k_chunk, 0);

  // The weak controller pointer is empty, so the record belongs to no live controller, and the
  // test visits it directly.
  std::shared_ptr<shaper::record_out_t> upload(network::request_queue&& data, const shaper::sh_channel_t& channel) {
    return std::make_shared<shaper::record_out_t>(std::weak_ptr<shaper::controller::impl>(), client, entity("e"),
                                                  channel, runtime::logging::SS_P2SHAPER, k_chunk,
                                                  std::make_shared<network::request_queue>(std::move(data)));
  }
  // One visit: "sent", "done" or "wait <delay>".
  std::string visit(shaper::if_record_t& record, const shaper::sh_channel_t& default_channel) {
    std::uint64_t delay = 0;
    bool done = false;
    // `process` returns true when something went. Otherwise it sets `done` when nothing is left,
    // or it leaves a `delay` to wait.
    const bool progress = record.process(client.get(), default_channel, delay, done);
    return progress ? "sent" : done ? "done" : "wait " + std::to_string(delay);
  }
  std::uint32_t unacknowledged() { return shaper::client_access::unacknowledged(*client).load(); }
};

TEST_F(ShaperRecords, ChunksNeverSpanTwoRequests) {
  kst_test::captured_lines log("CRIT,TextProtocol/Shaper:DEBUG3");
  const std::string bytes(10000, 'x');
  // 10,000 bytes in one request make a 7,168-byte chunk and a 2,832-byte chunk, and the third
  // visit finds nothing left.
  auto one = upload(network::request_queue::request::wrap_const_buf(bytes.data(), 10000, {}), open);
  EXPECT_EQ((strings{visit(*one, open), visit(*one, open), visit(*one, open)}), (strings{"sent", "sent", "done"}));
  network::request_queue two = network::request_queue::request::wrap_const_buf(bytes.data(), 6000, {});
  two.push_back(network::request_queue::request::wrap_const_buf(bytes.data(), 4000, {}));
  // A chunk never crosses into the next request, so 6,000 + 4,000 go as two chunks even though
  // 6,000 is less than a full chunk.
  auto split = upload(std::move(two), open);
  EXPECT_EQ((strings{visit(*split, open), visit(*split, open), visit(*split, open)}),
            (strings{"sent", "sent", "done"}));
  auto none = upload(network::request_queue(), open);
  EXPECT_EQ(visit(*none, open), "done");
  EXPECT_EQ(client->journal.lines(),
            (strings{"C 0 7168 10000", "C 7168 2832 10000", "C 0 6000 10000", "C 6000 4000 10000"}));

  const strings lines = log.lines();
  auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // The chunk count in the log is 2 for each 10,000-byte upload and 0 for the empty one.
  EXPECT_TRUE(has("TextProtocol/Shaper db2 up: upload bandwidth limit ID is \"open\" (2 chunks of 7168 bytes)"));
  EXPECT_TRUE(has("TextProtocol/Shaper db2 up: upload bandwidth limit ID is \"open\" (0 chunks of 7168 bytes)"));
  EXPECT_TRUE(has("TextProtocol/Shaper db3 up: preparing entity \"e\" chunk 7168-10000 [10000] to client"));
  EXPECT_TRUE(has("TextProtocol/Shaper db3 up: entity \"e\" chunks sent to client"));
}

TEST_F(ShaperRecords, DrawsTheCommandAndFiveBytesFromBothChannels) {
  // Ten emissions of 10,240 tokens fill each bucket to its capacity of 102,400.
  const auto own = shaper::channel_t::create(io, bandwidths(102400, "own"), k_chunk, 0);
  const auto fallback = shaper::channel_t::create(io, bandwidths(102400, ""), k_chunk, 0);
  for (int i = 0; i < 10; ++i) {
    own->emit_tokens({});
    fallback->emit_tokens({});
  }
  // The header is padded so that the header, the CRLF and the 5,000-byte chunk come to 7,200
  // bytes.
  client->command_size = 7200;
  const std::string bytes(5000, 'x');
  auto record = upload(network::request_queue::request::wrap_const_buf(bytes.data(), 5000, {}), own);
  EXPECT_EQ(visit(*record, fallback), "sent");
  // Both channels are charged the same 7,205 tokens, the 7,200-byte command plus five more.
  EXPECT_EQ(own->tokens(), 102400u - 7205);
  EXPECT_EQ(fallback->tokens(), 102400u - 7205);

  // Refused by its own channel: the default channel gets its tokens back, the delay is the
  // refusing channel's.
  const auto empty = shaper::channel_t::create(io, bandwidths(10000, "empty"), k_chunk, 0);
  auto refused = upload(network::request_queue::request::wrap_const_buf(bytes.data(), 5000, {}), empty);
  EXPECT_EQ(visit(*refused, fallback), "wait 716");
  EXPECT_EQ(fallback->tokens(), 102400u - 7205);
}

TEST_F(ShaperRecords, WindowOfUnacknowledgedChunks) {
  const std::string bytes(20 * 100, 'x');
  network::request_queue data;
  for (int i = 0; i < 20; ++i)
    data.push_back(network::request_queue::request::wrap_const_buf(bytes.data() + 100 * i, 100, {}));
  auto record = upload(std::move(data), open);
  // Each of the twenty 100-byte requests is its own chunk, so every visit sends one until the
  // window is full.
  for (std::uint32_t i = 0; i < shaper::DEFAULT_CHUNK_WINDOW; ++i) ASSERT_EQ(visit(*record, open), "sent");
  // A full window makes the record wait with a delay of zero rather than a channel delay, since
  // the wait is for an acknowledgement.
  EXPECT_EQ(visit(*record, open), "wait 0");
  EXPECT_EQ(client->journal.lines().size(), 16u);
  client->shaper_acknowledge(1);
  EXPECT_EQ(unacknowledged(), 15u);
  EXPECT_EQ(visit(*record, open), "sent");

  // Seventeen chunks were sent and one was acknowledged, so 16 acknowledgements empty the window
  // and the next one is surplus and throws.
  for (int i = 0; i < 16; ++i) client->shaper_acknowledge(2);
  EXPECT_EQ(
      error_text<network::proto::exceptions_namespace::text_protocol_error>([&] { client->shaper_acknowledge(77); }),
      "unexpected ACK_RANGE received (sequence number 77)");
  EXPECT_EQ(unacknowledged(), 0u);
}

// Random interleavings of sends and acknowledgements: the count follows the chunks in flight,
// never passes the window, and only a surplus acknowledgement is refused.
TEST_F(ShaperRecords, WindowUnderRandomAcknowledgements) {
  std::mt19937 random(16);
  const std::string bytes(300 * 10, 'x');
  network::request_queue data;
  for (int i = 0; i < 300; ++i)
    data.push_back(network::request_queue::request::wrap_const_buf(bytes.data() + 10 * i, 10, {}));
  auto record = upload(std::move(data), open);
  std::uint32_t in_flight = 0;
  unsigned sent = 0;
  // With two visits in three, 300 chunks normally finish well inside 5,000 steps, and the final
  // check catches it if they do not.
  for (int step = 0; step < 5000 && sent < 300; ++step) {
    if (random() % 3 != 0) {
      const std::string result = visit(*record, open);
      if (in_flight < shaper::DEFAULT_CHUNK_WINDOW) {
        ASSERT_EQ(result, "sent");
        ++in_flight;
        ++sent;
      } else {
        ASSERT_EQ(result, "wait 0");
      }
    } else if (in_flight == 0) {
      // A surplus acknowledgement throws and leaves the count at zero.
      ASSERT_THROW(client->shaper_acknowledge(step), network::proto::exceptions_namespace::text_protocol_error::shell);
    } else {
      client->shaper_acknowledge(step);
      --in_flight;
    }
    ASSERT_EQ(unacknowledged(), in_flight);
  }
  EXPECT_EQ(sent, 300u);
}

TEST_F(ShaperRecords, DataIsSentOnlyWhenEveryChunkWas) {
  const std::string bytes(20000, 'x');
  for (const bool lose_first : {false, true}) {
    int calls = 0;
    bool reported = false;
    network::request_queue data = network::request_queue::request::wrap_const_buf(bytes.data(), 20000, [&](bool sent) {
      ++calls;
      reported = sent;
    });
    bool first = true;
    client->send = [&](network::request_queue& command) -> std::uint32_t {
      // When `lose_first` is set, the first chunk's command is never marked sent, but it is still
      // cleared, just as a connection would drop it.
      if (!(lose_first && first))
        for (auto* r = command.front(); r != nullptr; r = r->next()) r->mark_as_send();
      first = false;
      command.clear();  // the connection is done with it, sent or not
      return 1;
    };
    auto record = upload(std::move(data), open);
    // 20,000 bytes make three chunks: 7,168, 7,168 and 5,664.
    while (visit(*record, open) == "sent") {
    }
    // By the time the record is released, the data's callback has been called once, reporting
    // success only if every chunk was marked sent.
    record.reset();
    EXPECT_EQ(calls, 1) << lose_first;
    EXPECT_EQ(reported, !lose_first) << lose_first;
  }
}

TEST_F(ShaperRecords, DownloadPiecesUpToTwoChunks) {
  auto in = std::make_shared<download_client>(controller, "down");
  const auto piece = [&](std::uint32_t size) {
    return std::make_shared<shaper::record_in_t>(std::weak_ptr<shaper::controller::impl>(), in, entity("p"), open,
                                                 runtime::logging::SS_P2SHAPER, k_chunk, size);
  };
  // A piece of exactly twice the chunk size is accepted.
  auto accepted = piece(2 * k_chunk);
  std::uint64_t delay = 0;
  bool done = false;
  // One visit hands the whole piece to the client and finishes the record.
  EXPECT_TRUE(accepted->process(in.get(), open, delay, done));
  EXPECT_TRUE(done);
  EXPECT_EQ(in->journal.lines(), strings{"p"});
  // One byte more is refused when the record is constructed, before any visit.
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([&] { piece(2 * k_chunk + 1); }),
            "incoming data size 14337 more than double chunk size 7168");
}

}  // namespace
