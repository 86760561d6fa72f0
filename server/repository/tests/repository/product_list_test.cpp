// The update network's product list, server by server, against networks served on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "network/exceptions/kinds.h"
#include "scripted_http_server.h"
#include "repository/repository_dir.h"
#include "repository/repository_impl.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/errors/result_codes.h"

namespace server::repository {
namespace {

using testing::repository_dir_t;
namespace upn = kst_testing::upn;

// A network that lists these names, broken as the fault says.
std::unique_ptr<upn::served_network_t> serve(const std::vector<std::string>& names,
                                             upn::fault_t fault = upn::fault_t::none) {
  // extra_listed puts these names into the network's products list, and products_fault chooses how
  // that list is broken.
  upn::network_t network;
  network.extra_listed = names;
  network.products_fault = fault;
  // The network is served for as long as the returned pointer lives.
  return std::make_unique<upn::served_network_t>(network);
}

class ProductList : public ::testing::Test {
 protected:
  // HTTP is the protocol for every test unless one rewrites .proto.
  ProductList() { dir_.file(".proto", "HTTP"); }

  // The repository trusts the networks' keys and asks the servers in this order.
  std::unique_ptr<repository_t> open(const std::vector<const upn::served_network_t*>& networks,
                                     const std::vector<std::string>& servers, const is_interrupted& stop = nullptr) {
    std::string list;
    // Servers go one per line in the order given, which is the order they are asked.
    for (const std::string& server : servers) list += server + "\n";
    dir_.file(".servers", list);
    for (std::size_t i = 0; i < networks.size(); ++i) {
      // Each network's public key is saved as networkN.upub in etc beside update.upub, so lists
      // signed by any of these networks pass the signature check.
      networks[i]->key().save_public(dir_.etc() + "/network" + std::to_string(i) + ".upub");
    }
    // A lazy open, so asking for the product list needs no products loaded.
    return dir_.open(true, stop);
  }

  repository_dir_t dir_;
  // A free port on loopback with nothing listening, so any connection to it fails.
  const std::string unreachable_ = "127.0.0.1:" + std::to_string(kst_testing::free_tcp_port());
};

TEST_F(ProductList, FirstServerWithAGoodListGivesIt) {
  const auto good = serve({"10-kstbases", "20-kstagent"});
  const auto tampered = serve({"99-forged"}, upn::fault_t::changed_byte);
  // Whitespace of every kind separates names; a name twice counts once.
  kst_testing::write_file(good->base_dir() + "/products",
                          good->key().sign(" 10-kstbases\t20-kstagent\r\n\f20-kstagent\v30-kstextra\n"));
  struct case_t {
    std::vector<std::string> servers;
  } cases[] = {
      {{good->server()}},
      {{tampered->server(), good->server()}},
      {{unreachable_, good->server()}},
  };
  // The good list wins whether it comes first, after a tampered list, or after a server that
  // cannot be reached.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.servers.front());
    const auto repository = open({good.get(), tampered.get()}, c.servers);
    // The set starts non-empty: get_upn_products adds names to it and keeps "05-kept".
    strset_t names{"05-kept"};
    repository->get_upn_products(nullptr, dir_.host(), names);
    EXPECT_EQ(names, (strset_t{"05-kept", "10-kstbases", "20-kstagent", "30-kstextra"}));
  }
}

TEST_F(ProductList, EveryServerBad) {
  const auto tampered = serve({"10-kstbases"}, upn::fault_t::changed_byte);
  const auto unsigned_list = serve({"10-kstbases"}, upn::fault_t::no_trailer);
  const auto stranger = serve({"10-kstbases"}, upn::fault_t::other_key);
  const auto escaping = serve({"10-kstbases", "../outside"});
  const auto empty = serve({});
  // A scripted server whose answer body repeats without end.
  kst_testing::scripted_answer_t endless_answer;
  endless_answer.body = "10-kstbases ";
  endless_answer.endless = true;
  const kst_testing::scripted_http_server_t endless({{"*", {endless_answer}}});

  // Lists that are all refused: 107, whatever a server said (a list that never ends is cut off
  // at the bound of signed texts).
  {
    // Every server is refused: tampered, unsigned, signed by an unknown key, listing a
    // path-escaping name, empty, or endless.
    const auto repository = open({tampered.get(), unsigned_list.get(), stranger.get(), escaping.get(), empty.get()},
                                 {tampered->server(), unsigned_list->server(), stranger->server(),
                                  escaping->server(), empty->server(), endless.address()});
    strset_t names;
    try {
      repository->get_upn_products(nullptr, dir_.host(), names);
      ADD_FAILURE() << "no exception";
    } catch (const utils::update_exception_t::shell& e) {
      EXPECT_EQ(e.rc(), rc_invalid_product);
      EXPECT_STREQ(e.what(), "Invalid 'products' file on all servers");
    }
    // Nothing from a refused list is added to the set.
    EXPECT_TRUE(names.empty());
  }
  // A server that could not be asked: every server's failure in one text.
  {
    // When one server cannot be reached, the error becomes an http exception whose text joins each
    // server's failure with "; ", starting with the first server asked.
    const auto repository = open({tampered.get()}, {unreachable_, tampered->server()});
    strset_t names;
    try {
      repository->get_upn_products(nullptr, dir_.host(), names);
      ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::http_exception::shell& e) {
      const std::string text = e.what();
      // rfind with position 0 finds the text only at the start, so this is a prefix check.
      EXPECT_EQ(text.rfind("unable to get product list from \"" + unreachable_ + "\" (", 0), 0u) << text;
      const std::string second = "; unable to get product list from \"" + tampered->server() + "\" (";
      EXPECT_NE(text.find(second), std::string::npos) << text;
      EXPECT_NE(text.find(") because of invalid 'products' file because of incorrect signature"), std::string::npos)
          << text;
    }
  }
}

TEST_F(ProductList, FileProtocolAsksTheBasePathOnce) {
  const auto network = serve({"10-kstbases"});
  dir_.file(".proto", "FILE");
  dir_.file(".url", network->root() + "/update");
  // Under the FILE protocol the ".servers" entry is not asked; the list comes from the .url path
  // with "/12.00/" appended.
  auto repository = open({network.get()}, {"ignored.example"});
  strset_t names;
  repository->get_upn_products(nullptr, dir_.host(), names);
  EXPECT_EQ(names, strset_t{"10-kstbases"});

  // A missing list: the failure names the base path.
  dir_.file(".url", network->root() + "/elsewhere");
  repository = open({network.get()}, {"ignored.example"});
  try {
    repository->get_upn_products(nullptr, dir_.host(), names);
    ADD_FAILURE() << "no exception";
  } catch (const exceptions_namespace::http_exception::shell& e) {
    // The failure text starts with the base path, version segment included.
    EXPECT_EQ(
        std::string(e.what()).rfind("unable to get product list from \"" + network->root() + "/elsewhere/12.00/\"", 0),
        0u)
        << e.what();
  }
}

TEST_F(ProductList, InterruptedOrWithoutContent) {
  const auto network = serve({"10-kstbases"});
  bool stop = true;
  // The interrupt callback reads stop by reference, so setting stop to false later lets the next
  // call proceed.
  const auto repository = open({network.get()}, {network->server()}, [&] { return stop; });
  strset_t names;
  try {
    repository->get_upn_products(nullptr, dir_.host(), names);
    ADD_FAILURE() << "no exception";
  } catch (const utils::update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), rc_interrupted);
  }
  // The interruption is seen before any request: the network's access log stays empty.
  EXPECT_TRUE(network->nginx().access_log().empty());
  stop = false;
  // With no content set, the call returns without throwing and without adding any name.
  repository->impl().set_content(nullptr);
  repository->get_upn_products(nullptr, dir_.host(), names);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace server::repository
