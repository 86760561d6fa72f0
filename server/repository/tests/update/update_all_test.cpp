// Update batches of a repository against the test update network: the whole network downloaded,
// nothing changed, a new revision, products named in the request, the next server after a
// broken one, a batch refused while another runs, the product list's failures, and the batch of
// one product alone.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "nginx.h"
#include "scripted_http_server.h"
#include "server/repository/module/globals.h"
#include "server/repository/repository/repository.h"
#include "update/update_site.h"

namespace server::repository {

struct single_update_access {
  static int update(repository_t& repository, const sh_update_cb_t& cb, update_req_t& request) {
    return repository.update(cb, request);
  }
};

namespace {

using kst_testing::scripted_answer_t;
using kst_testing::scripted_http_server_t;
using testing::update_site_t;
namespace upn = kst_testing::upn;

using testing::R1;
using testing::R2;

upn::revision_t bases(const std::string& number, std::uint64_t seed) {
  return {number,
          {upn::make_file("bases/a.vdb", 20000, 1), upn::make_file("bases/b.vdb", 15000, seed, true),
           upn::make_file("bases/c.vdb.lzma", 12000, seed + 1)},
          {"bases"}};
}
upn::revision_t plain(const std::string& number, std::uint64_t seed) {
  return {number, {upn::make_file("bin/agent.exe", 9000, seed), upn::make_file("readme.txt", 100, seed + 1)}, {"bin"}};
}
upn::network_t three_products() {
  upn::network_t network;
  network.products.push_back({"10-kstbases", {bases(R1, 10)}});
  network.products.push_back({"20-kstagent", {plain(R1, 20)}});
  network.products.push_back({"40-kstproxy", {plain(R1, 40)}});
  return network;
}

// What a batch told: each product's begin and end, and what `updated` saw.
struct batch_log_t {
  class callback_t : public update_cb_t {
   public:
    explicit callback_t(batch_log_t& log) : log_(log) {}
    void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
    void product_begin(const std::string& product, const std::string&) override {
      log_.add("begin " + product);
    }
    void product_end(const std::string& product, const std::string&, int code) override {
      log_.add("end " + product + " " + std::to_string(code));
    }
    void download_start(const std::string& url) override { log_.add("fetch " + url); }

   private:
    batch_log_t& log_;
  };

  void add(const std::string& line) {
    const std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
    changed.notify_all();
  }
  // The lines that begin with the text.
  std::vector<std::string> starting(const std::string& prefix) {
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<callback_t> callback() { return std::make_shared<callback_t>(*this); }
  updated_func updated() {
    return [this](const update_req_t& request) {
      // A batch's failure comes with an empty product name and its text.
      add("updated " + request.product + " " + std::to_string(request.rc) +
          (request.product.empty() ? " " + request.message : std::string()));
      return true;
    };
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

TEST(UpdateAll, TheWholeNetworkThenNothingThenANewRevision) {
  update_site_t site(three_products());
  const std::unique_ptr<repository_t> repository = site.open();
  batch_log_t log;
  repository->update_all(log.callback(), update_req_t("", site.host(), nullptr), log.updated());
  EXPECT_EQ(log.starting("updated"),
            (std::vector<std::string>{"updated 05-kstmeta 106", "updated 10-kstbases 2", "updated 15-kstappcntrl 106",
                                      "updated 15-ksthashdb 106", "updated 20-kstagent 2", "updated 40-kstproxy 2"}));
  EXPECT_EQ(log.starting("end"),
            (std::vector<std::string>{"end 05-kstmeta 106", "end 10-kstbases 2", "end 15-kstappcntrl 106",
                                      "end 15-ksthashdb 106", "end 20-kstagent 2", "end 40-kstproxy 2"}));
  for (const char* product : {"10-kstbases", "20-kstagent", "40-kstproxy"}) {
    EXPECT_EQ(site.served_revision(product), R1) << product;
    // The published content holds the new revisions.
    ASSERT_TRUE(repository->get_product(product)) << product;
    EXPECT_EQ(repository->get_product(product)->actual_revision()->revnum().as_string(revnum_t::fmt_full), R1);
  }

  // Nothing changed: listings only.
  log.lines.clear();
  repository->update_all(log.callback(), update_req_t("", site.host(), nullptr), log.updated());
  EXPECT_EQ(log.starting("updated"),
            (std::vector<std::string>{"updated 05-kstmeta 106", "updated 10-kstbases 1", "updated 15-kstappcntrl 106",
                                      "updated 15-ksthashdb 106", "updated 20-kstagent 1", "updated 40-kstproxy 1"}));
  for (const std::string& line : log.starting("fetch")) {
    const bool listing = line.find("/products") != std::string::npos || line.find("/current") != std::string::npos ||
                         line.find("/state.z0") != std::string::npos;
    EXPECT_TRUE(listing) << line;
  }

  // A new revision of one product.
  upn::network_t next = three_products();
  next.products[0].revisions.push_back(bases(R2, 30));
  site.publish(next);
  log.lines.clear();
  repository->update_all(log.callback(), update_req_t("", site.host(), nullptr), log.updated());
  EXPECT_EQ(log.starting("updated 10-kstbases"), std::vector<std::string>{"updated 10-kstbases 2"});
  EXPECT_EQ(site.served_revision("10-kstbases"), R2);
  EXPECT_EQ(repository->get_product("10-kstbases")->actual_revision()->revnum().as_string(revnum_t::fmt_full), R2);
}

// The revision an update has just made and checked is published as it was loaded, not read
// from disk a second time (which would hold two revisions' entries at once).
TEST(UpdateAll, ARevisionJustMadeIsNotReadAgain) {
  update_site_t site(three_products());
  const std::unique_ptr<repository_t> repository = site.open();
  testing::log_lines_t lines;
  repository->update_all(nullptr, update_req_t("10-kstbases", site.host(), nullptr), nullptr);
  EXPECT_EQ(site.served_revision("10-kstbases"), R1);
  EXPECT_TRUE(lines.has("Product \"10-kstbases\" revision \"" + R1 + "\" unchanged, kept as loaded"));

  upn::network_t next = three_products();
  next.products[0].revisions.push_back(bases(R2, 30));
  site.publish(next);
  repository->update_all(nullptr, update_req_t("10-kstbases", site.host(), nullptr), nullptr);
  EXPECT_EQ(site.served_revision("10-kstbases"), R2);
  EXPECT_TRUE(lines.has("Product \"10-kstbases\" revision \"" + R2 + "\" unchanged, kept as loaded"));
}

// Named products come in name order, without the product list; a server that gives a broken
// file is followed by the next one.
TEST(UpdateAll, NamedProductsAndTheNextServerAfterABrokenOne) {
  const struct {
    const char* what;
    upn::fault_t fault;
    bool endless;
  } rows[] = {{"wrong digest", upn::fault_t::wrong_md5, false},
              {"wrong size", upn::fault_t::wrong_size, false},
              {"endless body", upn::fault_t::none, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    update_site_t site(three_products());
    // The first server: the same network with the fault, signed with the same key.
    kst_testing::temp_dir_t broken_root;
    upn::network_t broken = three_products();
    broken.products[0].fault = row.fault;
    upn::write(broken_root.path(), broken, site.served().key());
    scripted_answer_t endless;
    endless.body = "e";
    endless.endless = true;
    scripted_http_server_t endless_files({{"*", {endless}}});
    const std::string proxy = row.endless ? "location ~ \\.vdb(\\.z0)?$ { proxy_pass http://" +
                                                endless_files.address() + "; proxy_buffering off; }\n"
                                          : std::string();
    const kst_testing::nginx_t first({.root = broken_root.path(), .server_directives = proxy});

    const std::unique_ptr<repository_t> repository = site.open({first.address(), site.served().server()});
    batch_log_t log;
    repository->update_all(log.callback(), update_req_t("20-kstagent;10-kstbases", site.host(), nullptr),
                           log.updated());
    EXPECT_EQ(log.starting("begin"), (std::vector<std::string>{"begin 10-kstbases", "begin 20-kstagent"}));
    EXPECT_EQ(log.starting("updated"),
              (std::vector<std::string>{"updated 10-kstbases 2", "updated 20-kstagent 2"}));
    EXPECT_EQ(site.served_revision("10-kstbases"), R1);
    EXPECT_TRUE(log.starting("fetch http://" + first.address() + "/update/12.00/products").empty());
    EXPECT_EQ(site.served_revision("40-kstproxy"), "-");
  }
}

TEST(UpdateAll, ASecondBatchWhileOneRunsIsRefused) {
  update_site_t site(three_products());
  const kst_testing::nginx_t slow(
      {.root = site.served().root(), .server_directives = "sendfile_max_chunk 4k; limit_rate 100k;"});
  const std::unique_ptr<repository_t> repository = site.open({slow.address()});
  batch_log_t first;
  std::thread running([&] {
    repository->update_all(first.callback(), update_req_t("10-kstbases", site.host(), nullptr), first.updated());
  });
  {
    std::unique_lock<std::mutex> guard(first.lock);
    first.changed.wait(guard, [&] { return !first.lines.empty(); });
  }
  testing::log_lines_t lines;
  batch_log_t second;
  repository->update_all(second.callback(), update_req_t("20-kstagent", site.host(), nullptr), second.updated());
  running.join();
  EXPECT_EQ(second.lines, std::vector<std::string>{"updated  101 concurrent update in progress"});
  EXPECT_TRUE(lines.has("Unable to update repository because of concurrent update in progress"));
  EXPECT_EQ(first.starting("updated"), std::vector<std::string>{"updated 10-kstbases 2"});
}

// The batches of one repository, one product each as the program runs them, and the product
// list before them: one connection serves them all.
TEST(UpdateAll, BatchesOfARepositoryGoOnOverOneConnection) {
  update_site_t site(three_products());
  const kst_testing::temp_dir_t logs;
  const kst_testing::nginx_t counted(
      {.root = site.served().root(),
       .http_directives = "log_format connections '$connection $request';\naccess_log " + (logs / "connections.log") +
                          " connections;"});
  const std::unique_ptr<repository_t> repository = site.open({counted.address()});
  strset_t names;
  repository->get_upn_products(nullptr, site.host(), names);
  batch_log_t log;
  for (const char* product : {"10-kstbases", "20-kstagent", "40-kstproxy"}) {
    repository->update_all(log.callback(), update_req_t(product, site.host(), nullptr), log.updated());
  }
  EXPECT_EQ(log.starting("updated"),
            (std::vector<std::string>{"updated 10-kstbases 2", "updated 20-kstagent 2", "updated 40-kstproxy 2"}));
  // The list, then "current", the listing and the files of each product.
  const std::size_t requests = 1 + (2 + 3) + (2 + 2) + (2 + 2);
  counted.access_log_since(0, requests);
  std::set<std::string> connections;
  std::istringstream lines(kst_testing::read_file(logs / "connections.log"));
  for (std::string line; std::getline(lines, line);) connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 1u) << kst_testing::read_file(logs / "connections.log");
}

TEST(UpdateAll, ProductListFailures) {
  // No server answers: the products the repository knows are updated (and fail in turn).
  update_site_t site(three_products());
  const std::string closed = "127.0.0.1:" + std::to_string(kst_testing::free_tcp_port());
  ASSERT_EQ(site.update(*site.load("20-kstagent")), 2);
  testing::log_lines_t lines;
  batch_log_t known;
  site.open({closed})->update_all(known.callback(), update_req_t("", site.host(), nullptr), known.updated());
  EXPECT_TRUE(lines.has("Product list is not available on UPN, using currently known one"));
  EXPECT_EQ(known.starting("updated"),
            (std::vector<std::string>{"updated 05-kstmeta 105", "updated 15-kstappcntrl 105", "updated 15-ksthashdb 105",
                                      "updated 20-kstagent 105"}));

  // A tampered list on every server: no product is attempted.
  upn::network_t tampered = three_products();
  tampered.products_fault = upn::fault_t::changed_byte;
  site.publish(tampered);
  batch_log_t refused;
  site.open()->update_all(refused.callback(), update_req_t("", site.host(), nullptr), refused.updated());
  EXPECT_TRUE(refused.starting("begin").empty());
  ASSERT_EQ(refused.starting("updated").size(), 1u);
  EXPECT_EQ(refused.starting("updated")[0].rfind("updated  107 ", 0), 0u) << refused.starting("updated")[0];
}

TEST(UpdateAll, MaintenanceRefusesEveryProduct) {
  update_site_t site(three_products());
  const std::unique_ptr<repository_t> repository = site.open();
  repository->deactivate();
  batch_log_t log;
  repository->update_all(log.callback(), update_req_t("10-kstbases;20-kstagent", site.host(), nullptr),
                         log.updated());
  EXPECT_EQ(log.starting("updated"), (std::vector<std::string>{"updated 10-kstbases 101", "updated 20-kstagent 101"}));
  EXPECT_EQ(site.served_revision("10-kstbases"), "-");
}

// Products of one batch that share a content fetch it once: a later product links it from
// the file an earlier one committed. A committed file changed since is passed over and left
// as it is.
TEST(UpdateAll, ProductsSharingAFileFetchItOnce) {
  const upn::file_t shared = upn::make_file("bin/agent.exe", 9000, 20);
  upn::file_t elsewhere = shared;
  elsewhere.name = "tools/agent.exe";
  upn::network_t network;
  network.products.push_back({"20-kstagent", {{R1, {shared, upn::make_file("readme.txt", 100, 21)}, {"bin"}}}});
  network.products.push_back({"40-kstproxy", {{R1, {elsewhere, upn::make_file("other.txt", 100, 41)}, {"tools"}}}});
  network.products.push_back({"60-kstmore", {{R1, {shared, upn::make_file("more.txt", 100, 61)}, {"bin"}}}});
  update_site_t site(network);
  const std::unique_ptr<repository_t> repository = site.open();
  const std::string first = site.product_dir("20-kstagent") + "/" + R1 + "/bin/agent.exe";
  // Another size: a change that its identity shows whatever the clock's tick.
  const std::string changed(shared.content.size() + 1, 'x');

  // Before the last product, the committed file (a link of the second product's) is changed.
  class tampering_t : public batch_log_t::callback_t {
   public:
    tampering_t(batch_log_t& log, std::string path, std::string content)
        : callback_t(log), path_(std::move(path)), content_(std::move(content)) {}
    void product_begin(const std::string& product, const std::string& description) override {
      if (product == "60-kstmore") kst_testing::write_file(path_, content_);
      callback_t::product_begin(product, description);
    }

   private:
    std::string path_, content_;
  };
  batch_log_t log;
  repository->update_all(std::make_shared<tampering_t>(log, first, changed), update_req_t("", site.host(), nullptr),
                         log.updated());
  EXPECT_EQ(log.starting("updated 20-kstagent"), std::vector<std::string>{"updated 20-kstagent 2"});
  EXPECT_EQ(log.starting("updated 40-kstproxy"), std::vector<std::string>{"updated 40-kstproxy 2"});
  EXPECT_EQ(log.starting("updated 60-kstmore"), std::vector<std::string>{"updated 60-kstmore 2"});
  std::vector<std::string> fetched;
  for (const std::string& line : log.starting("fetch")) {
    if (line.find("agent.exe") != std::string::npos) fetched.push_back(line.substr(line.find("/kst")));
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"/kstagent/" + std::string(R1) + "/bin/agent.exe",
                                               "/kstmore/" + std::string(R1) + "/bin/agent.exe"}));
  EXPECT_EQ(kst_testing::read_file(site.product_dir("60-kstmore") + "/" + R1 + "/bin/agent.exe"), shared.content);
  EXPECT_EQ(kst_testing::read_file(first), changed);
  EXPECT_EQ(kst_testing::read_file(site.product_dir("40-kstproxy") + "/" + R1 + "/tools/agent.exe"), changed);
}

// The batch of one product alone: the product as named, no product callbacks, the content
// published; refused without an update key and in maintenance.
TEST(UpdateAll, OneProductAlone) {
  update_site_t site(three_products());
  const std::unique_ptr<repository_t> repository = site.open();
  batch_log_t log;
  update_req_t request("20-kstagent", site.host(), nullptr);
  EXPECT_EQ(single_update_access::update(*repository, log.callback(), request), 2);
  EXPECT_EQ(request.rc, 2);
  EXPECT_EQ(site.served_revision("20-kstagent"), R1);
  ASSERT_TRUE(repository->get_product("20-kstagent"));
  EXPECT_EQ(repository->get_product("20-kstagent")->actual_revision()->revnum().as_string(revnum_t::fmt_full), R1);
  EXPECT_EQ(site.served_revision("10-kstbases"), "-");
  EXPECT_TRUE(log.starting("begin").empty());
  EXPECT_TRUE(log.starting("end").empty());

  // The name is not split: it is one product name, and not one that can be a directory.
  update_req_t two("10-kstbases;40-kstproxy", site.host(), nullptr);
  EXPECT_EQ(single_update_access::update(*repository, log.callback(), two), 100);
  EXPECT_EQ(site.served_revision("10-kstbases"), "-");

  testing::log_lines_t lines;
  update_req_t keyless("10-kstbases", site.host(), nullptr);
  keyless.keys.clear();
  EXPECT_EQ(single_update_access::update(*repository, log.callback(), keyless), 111);
  EXPECT_TRUE(lines.has("Unable to update repository because of missing repository verification gost key"));

  repository->deactivate();
  update_req_t refused("10-kstbases", site.host(), nullptr);
  EXPECT_EQ(single_update_access::update(*repository, log.callback(), refused), 101);
  EXPECT_EQ(refused.rc, 101);
  EXPECT_EQ(site.served_revision("10-kstbases"), "-");
}

}  // namespace
}  // namespace server::repository
