/*
 * Checks that the default update callback is a do-nothing base. A subclass that overrides only
 * file_progress is attached to a real HTTP client fetching a 300000-byte file from a locally
 * served test network, and it must see that transfer's address and final byte counts. Every other
 * notification is then sent through the base type and must leave the recorded calls and the base's
 * counters untouched, while the base's own file_progress throws.
 */
#include "server/repository/update/update_cb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "runtime/exceptions/kinds.h"
#include "testnet.h"

namespace server::repository {
namespace {

// Overrides nothing but the progress of transfers.
class progress_only_t : public update_cb_t {
 public:
  // Keeps every reported URL but only the latest expected and received counts, so the assertions
  // read the state after the final report.
  void file_progress(const std::string& url, std::uint64_t, std::uint32_t expected, std::uint32_t received) override {
    urls.push_back(url);
    last_expected = expected;
    last_received = received;
  }
  std::vector<std::string> urls;
  std::uint32_t last_expected = 0;
  std::uint32_t last_received = 0;
};

TEST(UpdateCallback, ReceivesTheProgressOfARealTransferAndIgnoresTheRest) {
  kst_testing::upn::network_t network;
  network.products.push_back({"10-kstbases", {{"12020210331000000", {kst_testing::upn::make_file("big", 300000, 1)}, {}}}});
  kst_testing::upn::served_network_t served(network);

  const auto callback = std::make_shared<progress_only_t>();
  network::http_t client({}, nullptr, 0);
  client.use_proto(network::net_proto::http);
  client.set_progress(callback.get());
  network::http_string_writer_t body;
  client.talk(body, served.server() + served.base_path(), "kstbases/12020210331000000/big");
  // The client is handed a plain pointer to the callback, so it is detached as soon as the
  // transfer returns.
  client.set_progress(nullptr);
  ASSERT_EQ(client.result.code, 200);
  ASSERT_FALSE(callback->urls.empty());
  EXPECT_NE(callback->urls.back().find("kstbases/12020210331000000/big"), std::string::npos);
  // Both counts equal the 300000 bytes of the published file, so the last report came once the
  // whole body was in.
  EXPECT_EQ(callback->last_expected, 300000u);
  EXPECT_EQ(callback->last_received, 300000u);

  // Every other notification does nothing.
  const std::size_t progress_calls = callback->urls.size();
  const sh_update_cb_t cb = callback;
  cb->product_begin("10-kstbases", "bases");
  cb->product_size("10-kstbases", 1);
  cb->download_start("u");
  cb->download_ip("127.0.0.1");
  cb->download_stop("u", 2, "");
  cb->file_added("a");
  cb->file_deleted("b");
  cb->file_patched("c");
  cb->start_diff();
  cb->start_full();
  cb->reload_revision();
  cb->new_revisions("1", "2");
  cb->product_end("10-kstbases", "bases", 2);
  cb->get_upn_products();
  cb->end(0, "");
  cb->begin();
  cb->repository_reload();
  cb->percent(50);
  cb->execute_update_script("x");
  EXPECT_EQ(callback->urls.size(), progress_calls);
  // The base's counters keep their starting values (0, 0 and -1) even though product_begin,
  // file_added and percent(50) were just sent.
  EXPECT_EQ(cb->product_count, 0u);
  EXPECT_EQ(cb->file_count, 0u);
  EXPECT_EQ(cb->last_percent, -1);

  // An implementation that does not override the progress must not be handed to transfers.
  update_cb_t plain;
  EXPECT_THROW(plain.file_progress("u", 0, 1, 1), exceptions_namespace::BUG_exception::shell);
}

}  // namespace
}  // namespace server::repository
