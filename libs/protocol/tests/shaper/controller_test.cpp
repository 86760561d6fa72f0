/*
 * Exercises the shaper controller end to end on an io_context that two worker threads run, so each
 * check polls or waits for results. Download and upload clients from clients.h record what they
 * are given in their journals, and the tests read those journals. The tests cover queue order,
 * refused duplicates and oversized pieces, clients that leave or stop being ready, the window of
 * unacknowledged upload chunks, a chunk size changed mid-upload, and calls refused after the
 * controller is gone.
 */
#include "protocol/shaper/controller.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "runtime/exceptions/kinds.h"
#include "shaper/clients.h"
#include "shaper/shared.h"
#include "text/error_text.h"

namespace {

using namespace kst_proto_testing;
using strings = std::vector<std::string>;

constexpr std::uint32_t k_chunk = 7168;

shaper::sh_bandwidths_t bandwidths(std::uint64_t bandwidth, const char* id) {
  auto b = std::make_shared<shaper::bandwidths_t>();
  b->id = id;
  b->bandwidth = bandwidth;
  return b;
}

// A controller on an io_context that two threads run.
class ShaperController : public ::testing::Test {
 protected:
  // The work guard keeps both run() calls from returning while no handler is queued, so the
  // threads stay alive for the whole test.
  ShaperController() {
    for (auto& t : threads_) t = std::thread([this] { io.run(); });
  }
  // The threads are joined before the members are destroyed in reverse order, so no worker still
  // runs when the controller is destroyed.
  ~ShaperController() override {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io;
  std::unique_ptr<shaper::controller> controller =
      std::make_unique<shaper::controller>(io, shaper::empty_bandwidths, 0, k_chunk);
  // An unlimited channel lets a transfer through at once, while a zero-bandwidth channel never
  // refills, so whatever is queued on `closed` stays queued.
  const shaper::sh_bandwidths_t open = bandwidths(shaper::bandwidth_t::unlimited, "open");
  const shaper::sh_bandwidths_t closed = bandwidths(0, "closed");

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io);
  std::thread threads_[2];
};

// Waits for a condition that the workers bring about.
template <class F>
bool eventually(F&& condition) {
  // Polls every 5 ms, giving up after a minute so that a hung worker fails the test instead of
  // blocking it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(ShaperController, DownloadsInQueueOrder) {
  auto client = std::make_shared<download_client>(*controller, "down");
  for (const char* name : {"a", "b", "c", "d"}) controller->enqueue(client, entity(name), 100, open);
  ASSERT_TRUE(client->journal.wait_for(4));
  EXPECT_EQ(client->journal.lines(), (strings{"a", "b", "c", "d"}));
}

TEST_F(ShaperController, DuplicatesAndOversizedPieces) {
  kst_test::captured_lines log("CRIT,TextProtocol/Shaper:DEBUG2");
  auto one = std::make_shared<download_client>(*controller, "one");
  auto two = std::make_shared<download_client>(*controller, "two");
  // The closed channel holds "x" in the queue, so the second enqueue for `one` meets a queued
  // duplicate.
  controller->enqueue(one, entity("x"), 100, closed);
  controller->enqueue(one, entity("x"), 100, closed);
  controller->enqueue(two, entity("x"), 100, closed);
  // 2 × 7168 + 1 = 14,337 bytes is one byte over double the chunk size.
  controller->enqueue(one, entity("big"), 2 * k_chunk + 1, open);
  ASSERT_TRUE(eventually(
      [&] { return controller->is_queued(one, entity_t("x")) && controller->is_queued(two, entity_t("x")); }));
  const std::string duplicate = "TextProtocol/Shaper db2 one: client is already queued for download of entity \"x\"";
  // The error is logged one reason a line.
  const std::string refused = "TextProtocol/Shaper ERR \\ incoming data size 14337 more than double chunk size 7168";
  ASSERT_TRUE(eventually([&] {
    const strings lines = log.lines();
    return std::find(lines.begin(), lines.end(), refused) != lines.end();
  }));
  const strings lines = log.lines();
  // Only `one` enqueues "x" twice, so only one duplicate line is logged, because `two` is a
  // different client.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), duplicate), 1);
  EXPECT_FALSE(controller->is_queued(one, entity_t("big")));
}

TEST_F(ShaperController, ClientsThatLeaveOrAreNotReadyLoseTheirTransfers) {
  auto idle = std::make_shared<download_client>(*controller, "idle");
  controller->enqueue(idle, entity("x"), 100, closed);
  ASSERT_TRUE(eventually([&] { return controller->is_queued(idle, entity_t("x")); }));
  // Once the client is no longer ready, the next pass of its worker drops its queued transfers.
  idle->is_ready = false;
  controller->enqueue(idle, entity("y"), 100, open);  // its job runs a pass
  ASSERT_TRUE(eventually([&] { return !controller->is_queued(idle, entity_t("x")); }));

  auto leaving = std::make_shared<download_client>(*controller, "leaving");
  controller->enqueue(leaving, entity("x"), 100, closed);
  ASSERT_TRUE(eventually([&] { return controller->is_queued(leaving, entity_t("x")); }));
  const download_client* identity = leaving.get();
  leaving.reset();
  // The question names the client by its address only; its transfers went with it.
  const shaper::sh_client_t asked(const_cast<download_client*>(identity), [](download_client*) {});
  EXPECT_FALSE(controller->is_queued(asked, entity_t("x")));
}

TEST_F(ShaperController, WindowStopsUploadsUntilAnAcknowledgement) {
  auto client = std::make_shared<upload_client>(*controller, "up");
  const std::string bytes(40 * 1000, 'x');
  // 40,000 bytes in 1,000-byte chunks make 40 chunks, and the window lets 16 of them, offsets 0
  // through 15,000, go before any acknowledgement.
  controller->set_chunk_size(1000);
  controller->enqueue(client, entity("e"), network::request_queue::request::wrap_const_buf(bytes.data(), 40000, {}),
                      open);
  ASSERT_TRUE(client->journal.wait_for(16));
  // Nothing more goes while the window is full; the worker sleeps a second at a time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(client->journal.lines().size(), 16u);
  // One acknowledgement frees one place in the window, so exactly one more chunk goes, at offset
  // 16 × 1,000.
  client->shaper_acknowledge(0);
  ASSERT_TRUE(client->journal.wait_for(17));
  EXPECT_EQ(client->journal.lines()[16], "C 16000 1000 40000");
}

TEST_F(ShaperController, ChunkSizeChangesFromTheNextChunk) {
  // One chunk at a time: each goes when the one before was acknowledged.
  const std::uint32_t window = shaper::DEFAULT_CHUNK_WINDOW;
  // The window size is a global, so it is restored before the checks at the end.
  shaper::DEFAULT_CHUNK_WINDOW = 1;
  auto client = std::make_shared<upload_client>(*controller, "up");
  const std::string bytes(30000, 'x');
  controller->enqueue(client, entity("e"), network::request_queue::request::wrap_const_buf(bytes.data(), 30000, {}),
                      open);
  ASSERT_TRUE(client->journal.wait_for(1));
  // The first chunk has already gone at the old 7,168 bytes, so the new size only applies from the
  // second chunk on.
  controller->set_chunk_size(2000);
  // The jobs of a client's worker run in turn: once this later upload is queued, the worker
  // has its new chunk size.
  controller->enqueue(client, entity("f"), network::request_queue::request::wrap_const_buf(bytes.data(), 1, {}), open);
  ASSERT_TRUE(eventually([&] { return controller->is_queued(client, entity_t("f")); }));
  // Each acknowledgement lets one chunk go. After thirteen of them the journal has 14 lines,
  // counting the one-byte upload of "f", whose line does not end in " 30000".
  for (std::size_t sent = 1; sent < 14; ++sent) {
    client->shaper_acknowledge(0);
    ASSERT_TRUE(client->journal.wait_for(sent + 1)) << sent;
  }
  shaper::DEFAULT_CHUNK_WINDOW = window;
  strings chunks_of_e;
  for (const std::string& line : client->journal.lines())
    if (line.ends_with(" 30000")) chunks_of_e.push_back(line);
  // 7,168 + 11 × 2,000 + 832 = 30,000, so there are 13 chunks, and the last one starts at 7,168 +
  // 22,000 = 29,168.
  ASSERT_EQ(chunks_of_e.size(), 13u);
  EXPECT_EQ(chunks_of_e[0], "C 0 7168 30000");
  EXPECT_EQ(chunks_of_e[1], "C 7168 2000 30000");
  EXPECT_EQ(chunks_of_e[12], "C 29168 832 30000");
}

TEST_F(ShaperController, RefusalsOfBadCalls) {
  auto client = std::make_shared<upload_client>(*controller, "up");
  const char byte = 'x';
  // Two requests of 2³¹ bytes total 4,294,967,296, one more than a 32-bit size can hold.
  network::request_queue huge = network::request_queue::request::wrap_const_buf(&byte, 0x80000000u, {});
  huge.push_back(network::request_queue::request::wrap_const_buf(&byte, 0x80000000u, {}));
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>(
                [&] { controller->enqueue(client, entity("e"), std::move(huge), open); }),
            "upload of 4294967296 bytes refused: at most 4294967295 bytes");

  // A client that outlives its controller: its acknowledgement wakes nothing, its transfers
  // are refused.
  controller->enqueue(client, entity("e"), network::request_queue::request::wrap_const_buf(&byte, 1, {}), open);
  ASSERT_TRUE(client->journal.wait_for(1));
  controller.reset();
  client->shaper_acknowledge(0);
  // A job that was running when the controller went ends by itself.
  ASSERT_TRUE(eventually([&] { return shaper::client_access::worker(*client).expired(); }));
  // A fresh controller refuses the client, because the client still belongs to the destroyed one.
  shaper::controller other(io, shaper::empty_bandwidths, 0, k_chunk);
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>(
                [&] { other.enqueue(client, entity("e"), network::request_queue(), open); }),
            "shaper client \"up\" belongs to a controller that is gone");
}

}  // namespace
