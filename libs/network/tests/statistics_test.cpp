// The counters of requests and of TLS, with statistics on.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "network/requests/request_queue.h"
#include "network/requests/request_stat.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "statistics_switch.h"
#include "tls/drive.h"
#include "tls/pki.h"

namespace {

using kst_testing::statistics_on;
using network::request_queue;
using request = network::request_queue::request;
namespace out = network::transport::stat::output;

// Snapshot of one statistics group's constructor, destructor and byte counters; the tests compare
// differences between snapshots.
struct group_figures {
  std::uint64_t ctors, dtors, size;
};

template <class Group>
group_figures figures() {
  return {Group::ctors, Group::dtors, Group::size};
}

// Makes a request while statistics are on and checks that its group counts it while it lives
// and counts it back when it ends.
template <class Group, class Make>
void check_counted(const char* name, Make make, std::uint64_t least_size) {
  SCOPED_TRACE(name);
  // Only differences are checked, because objects made elsewhere may already have moved the
  // counters.
  const group_figures before = figures<Group>();
  {
    request_queue q = make();
    const group_figures living = figures<Group>();
    EXPECT_EQ(living.ctors, before.ctors + 1);
    EXPECT_EQ(living.dtors, before.dtors);
    // least_size is a lower bound on the bytes added; the const-buffer case passes only 1.
    EXPECT_GE(living.size - before.size, least_size);
  }
  const group_figures after = figures<Group>();
  EXPECT_EQ(after.dtors, before.dtors + 1);
  // The size returns to its earlier value, so whatever a request adds on construction it removes
  // on destruction.
  EXPECT_EQ(after.size, before.size);
}

TEST(Statistics, RequestsAreCountedByTheirGroup) {
  // Made before statistics_on, so its destruction at the end must leave the counters unchanged.
  request_queue made_before = request::take(std::string(100, 'o'), request::callback_type());
  const statistics_on on;
  const std::string text(1000, 't');
  auto shared = std::make_shared<const std::string>(text);
  runtime::shared_char_array array(new char[500]);
  char bytes[300] = {};
  const request::callback_type none;
  check_counted<out::reserved_size>("reserved", [&] { return request::create(700, none); }, 700);
  check_counted<out::cloned_data>("cloned", [&] { return request::create_cloned(text.data(), 900, none); }, 900);
  check_counted<out::const_data>("const", [&] { return request::wrap_const_buf(bytes, 300, none); }, 1);
  check_counted<out::mutable_data>("mutable", [&] { return request::wrap_mutable_buf(bytes, 300, none); }, 300);
  check_counted<out::from_string>("string", [&] { return request::take(std::string(text), none); }, 1000);
  check_counted<out::shared_string>("shared", [&] { return request::create_sptr(shared, none); }, 1000);
  // A request over the first 990 bytes of a shared string is still checked for the whole string's
  // 1000 bytes.
  check_counted<out::shared_string>("shared part", [&] { return request::create_sptr(shared, 990, none); }, 1000);
  check_counted<out::sptr>("block", [&] { return request::create_sptr(array, 500, none); }, 500);
  // The two TLS request kinds count in the stream TLS groups, not in the output groups.
  check_counted<network::stream::stat::sslin>("TLS in", [&] { return request::wrap_const_buf_ssl_in(bytes, 3, none); }, 1);
  check_counted<network::stream::stat::sslout>("TLS out", [&] { return request::create_sptr_ssl(array, 500, none); }, 500);

  // A request made while statistics were off is not counted when it ends.
  const group_figures before = figures<out::from_string>();
  // clear() destroys the request made while statistics were off.
  made_before.clear();
  EXPECT_EQ(figures<out::from_string>().dtors, before.dtors);
  EXPECT_EQ(figures<out::from_string>().size, before.size);
}

TEST(Statistics, TlsCallsAndBytes) {
  const kst_tls_testing::test_pki& pki = kst_tls_testing::test_pki::instance();
  const auto server = network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  kst_tls_testing::memory_pair pair(network::tls::context::client("")->create(), server->create());
  namespace tls = network::tls::stat;
  namespace ssl = network::ssl::stat;
  // Baselines taken before statistics_on; every check afterwards is a difference from them.
  const std::uint64_t cli = ssl::cli_calls, srv = ssl::srv_calls;
  const std::uint64_t encrypt_calls = tls::encrypt::calls, encrypt_size = tls::encrypt::size;
  const std::uint64_t decrypt_calls = tls::decrypt::calls, decrypt_size = tls::decrypt::size;
  {
    const statistics_on on;
    // The handshake runs while statistics are on, so both sides' SSL call counters must grow by at
    // least 2.
    pair.handshake();
    const std::string records = kst_tls_testing::encrypted(*pair.client, std::string(5000, 'x'));
    std::string plain, back;
    kst_tls_testing::feed(*pair.server, records, 0, plain, back);
    EXPECT_GE(tls::decrypt::size - decrypt_size, records.size());
  }
  EXPECT_GE(ssl::cli_calls - cli, 2u);
  EXPECT_GE(ssl::srv_calls - srv, 2u);
  // Exactly one encrypt call for the 5000 plain bytes, and the encrypt size counts those plain
  // bytes, whereas the decrypt size was checked against the record bytes fed in.
  EXPECT_EQ(tls::encrypt::calls - encrypt_calls, 1u);
  EXPECT_EQ(tls::encrypt::size - encrypt_size, 5000u);
  EXPECT_GE(tls::decrypt::calls - decrypt_calls, 3u);
  // Off again: nothing is counted.
  const std::uint64_t calls = tls::encrypt::calls;
  // Once the scope ends, the client still encrypts, but the call counter stays where it was.
  kst_tls_testing::encrypted(*pair.client, "x");
  EXPECT_EQ(tls::encrypt::calls, calls);
}

}  // namespace
