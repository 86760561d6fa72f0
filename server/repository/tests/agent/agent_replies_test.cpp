// Replies to agents from small product directories: meta texts, install information, file lists
// and the choice of the twin meta.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "log_lines.h"
#include "network/requests/request_queue.h"
#include "product/product_dir.h"
#include "repository/repository_dir.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "server/repository/agent/agent_replies.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"

namespace server::repository {
namespace {

using testing::product_dir_t;
using testing::R1;

const std::string R9 = "12020210409000000";  // held by no product

// "size md5 name\n" of a content.
std::string line(const std::string& name, const std::string& content) {
  runtime::hash::md5_t digest;
  digest.feed(content);
  // For example, line("a", "x") gives "1 " followed by the md5 hex of "x", a space, "a" and a
  // newline.
  return std::to_string(content.size()) + " " + digest.finalize().hex_digest() + " " + name + "\n";
}

std::string text_of(const network::request_queue& queue) {
  std::string out;
  queue.copy(out);
  return out;
}

revnum_t number_of(const std::string& text) { return revnum_t(runtime::lstr_t(text), 0); }

// Three products of one revision each: an ordinary one with platforms, a script and a file
// kept from agents, the bases product and the agent.
class AgentReplies : public ::testing::Test {
 protected:
  AgentReplies() {
    // Hides ".pdb" names from agents: win/a.pdb appears in the file list but in none of the metas
    // below.
    cs_dir_.control(".state-ignore", "\\.pdb$\n");
    // The second list holds directories; the empty win/empty appears in no reply.
    cs_dir_.revision_of(R1,
                        {{"script.rexx", "say hi", false},
                         {"readme.txt", "top-level files belong to no platform", false},
                         {"common/c.dat", "common c", false},
                         {"win/a.dll", "win a", false},
                         {"win/a.pdb", "symbols", false},
                         {"win-x86/b.dll", "x86 b", false},
                         {"linux/d.so", "linux d", false}},
                        {"win/empty"}, {".current"});
    bases_dir_.revision_of(R1, {{"win/w.dat", "win w", false}, {"common/a.dat", "common a", false}}, {}, {".current"});
    agent_dir_.revision_of(R1, {{"bin/agent.exe", "agent", false}, {"cfg/products.xml", "<p/>", false}}, {},
                           {".current"});
    cs_ = cs_dir_.load();
    bases_ = bases_dir_.load();
    agent_ = agent_dir_.load();
  }

  const sh_product_t& product(const std::string& name) const {
    // Any name other than the two above selects the agent product.
    return name == "20-kstcs" ? cs_ : name == "10-kstbases" ? bases_ : agent_;
  }

  product_dir_t cs_dir_{"20-kstcs"};
  product_dir_t bases_dir_{"10-kstbases"};
  product_dir_t agent_dir_{"20-kstagent"};
  sh_product_t cs_, bases_, agent_;
};

// The meta texts of the platforms of the fixture's products.
const std::string k_script = line("script.rexx", "say hi");
// The win-x86 text lists the script first, then the win-x86, win and common files. readme.txt and
// win/a.pdb are absent.
const std::string k_cs_win_x86 =
    "\n3\n" + k_script + line("win-x86/b.dll", "x86 b") + line("win/a.dll", "win a") + line("common/c.dat", "common c");
// The linux text has neither the script nor any win file.
const std::string k_cs_linux = "\n1\n" + line("linux/d.so", "linux d") + line("common/c.dat", "common c");
const std::string k_bases_win = "\n1\n" + line("win/w.dat", "win w") + line("common/a.dat", "common a");
// The agent text ends with the content of cfg/products.xml between two ":products-xml:" markers.
const std::string k_agent_win =
    "\n0\n" + line("bin/agent.exe", "agent") + line("cfg/products.xml", "<p/>") + ":products-xml:<p/>:products-xml:";

TEST_F(AgentReplies, CumulativeMeta) {
  struct row_t {
    const char* product;
    proto::client_t client;
    std::string platform;
    std::string revision;
    std::string reply;  // the whole reply, or the error's text
  };
  // client_t takes a protocol major, a minor and a platform value, as the twin-meta rows name
  // them.
  const proto::client_t full(3, 1);
  const proto::client_t twins(3, 0, 0x01000000);  // reads the twin meta
  // The reply starts with the revision in a form chosen by the client's version: 3.1 gets R1 as
  // given, 2.15 the fourteen-digit form and 2.14 the shorter number. The cs product compares
  // platforms case-sensitively, so "Win-x86" is not found, while the bases product accepts
  // "WIN-x86".
  const row_t rows[] = {
      {"20-kstcs", full, "win-x86", R1, R1 + k_cs_win_x86},
      {"20-kstcs", full, "linux", R1, R1 + k_cs_linux},
      {"20-kstcs", proto::client_t(2, 15), "linux", R1, "20210401000000" + k_cs_linux},
      {"20-kstcs", proto::client_t(2, 14), "linux", "20210401000000", "1617235200" + k_cs_linux},
      {"20-kstcs", full, "win64", R1, "platform \"win64\" not found in product \"20-kstcs\""},
      {"20-kstcs", full, "Win-x86", R1, "platform \"Win-x86\" not found in product \"20-kstcs\""},
      {"20-kstcs", full, "linux", R9, "revision \"" + R9 + "\" not found in product \"20-kstcs\""},
      // The bases product serves "win" to every Windows platform; its second text is empty.
      {"10-kstbases", proto::client_t(2, 15, 0x02000000), "win64", R1, "20210401000000" + k_bases_win},
      {"10-kstbases", proto::client_t(2, 15, 0x82000000), "WIN-x86", R1, "20210401000000" + k_bases_win},
      {"10-kstbases", twins, "win64", R1, "20210401000000"},
      {"10-kstbases", full, "linux", R1, "platform \"linux\" not found in product \"10-kstbases\""},
      // A one-platform product always serves "win".
      {"20-kstagent", full, "linux", R1, R1 + k_agent_win},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.product) + " " + row.platform + " " + row.revision);
    // The queue starts as "old". A failing call must leave it untouched, and a successful one must
    // replace it rather than append to it.
    network::request_queue queue = network::request_queue::request::take("old", {});
    try {
      utils::cumulative_meta(&row.client, product(row.product), number_of(row.revision), row.platform, queue);
      EXPECT_EQ(text_of(queue), row.reply);
    } catch (const exceptions_namespace::repository_exception::shell& e) {
      EXPECT_EQ(e.what(), row.reply);
      EXPECT_EQ(text_of(queue), "old");
    }
  }

  // The expected kinds: an unknown revision raises missed_product_exception, and an unknown
  // platform raises update_protocol_exception.
  network::request_queue queue;
  EXPECT_THROW(utils::cumulative_meta(&full, product("20-kstcs"), number_of(R9), "linux", queue),
               exceptions_namespace::missed_product_exception::shell);
  EXPECT_THROW(utils::cumulative_meta(&full, product("20-kstcs"), number_of(R1), "win64", queue),
               exceptions_namespace::update_protocol_exception::shell);
}

// Looking a product up by name gives the same reply as passing its handle, and the name must match
// exactly.
TEST(AgentRepliesByName, CumulativeMetaOfAProductOfTheRepository) {
  testing::repository_dir_t repo;
  repo.revision("20-kstcs", R1, 1, {".current"});
  const std::unique_ptr<repository_t> repository = repo.open();
  const proto::client_t client(3, 1);
  network::request_queue by_name;
  utils::cumulative_meta(&client, *repository, "20-kstcs", number_of(R1), "bin", by_name);
  network::request_queue by_handle;
  utils::cumulative_meta(&client, repository->get_product("20-kstcs"), number_of(R1), "bin", by_handle);
  EXPECT_EQ(text_of(by_name), text_of(by_handle));
  EXPECT_EQ(text_of(by_name).substr(0, R1.size() + 3), R1 + "\n0\n");

  try {
    // "20-kstCS" differs from the held product only in case and is not found.
    utils::cumulative_meta(&client, *repository, "20-kstCS", number_of(R1), "bin", by_name);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::missed_product_exception::shell& e) {
    EXPECT_STREQ(e.what(), "product \"20-kstCS\" not found in repository");
  }
}

TEST_F(AgentReplies, InstallInformation) {
  struct row_t {
    const char* product;
    std::string platform;
    std::string revision;  // "0": the current revision
    std::string reply;     // the whole reply, or the error's text
    std::vector<std::string> files;
  };
  // Unlike the cumulative meta, install information leaves out the script and the products-xml
  // suffix, and the revision given as "0" or in its fourteen-digit form is replied as R1. An
  // unknown platform is worded differently from the cumulative meta's error.
  const row_t rows[] = {
      {"20-kstcs", "win-x86", "0",
       R1 + "\n3\n" + line("win-x86/b.dll", "x86 b") + line("win/a.dll", "win a") + line("common/c.dat", "common c"),
       {"win-x86/b.dll", "win/a.dll", "common/c.dat"}},
      {"20-kstcs", "common", R1, R1 + "\n0\n" + line("common/c.dat", "common c"), {"common/c.dat"}},
      {"20-kstagent", "linux", "20210401000000",
       R1 + "\n0\n" + line("bin/agent.exe", "agent") + line("cfg/products.xml", "<p/>"),
       {"bin/agent.exe", "cfg/products.xml"}},
      {"20-kstcs", "win64", R1, "product \"20-kstcs\" has no requested platform \"win64\"", {}},
  };
  const proto::client_t client(3, 1);
  for (const row_t& row : rows) {
    SCOPED_TRACE(std::string(row.product) + " " + row.platform + " " + row.revision);
    network::request_queue queue = network::request_queue::request::take("old", {});
    utils::file_list_t files;
    try {
      utils::installex_info(&client, product(row.product), row.platform, queue, files, number_of(row.revision));
      EXPECT_EQ(text_of(queue), row.reply);
    } catch (const exceptions_namespace::repository_exception::shell& e) {
      EXPECT_EQ(e.what(), row.reply);
      EXPECT_EQ(text_of(queue), "old");
    }
    // files receives the entries of the listed lines, in the same order.
    std::vector<std::string> names;
    for (const sh_entry_t& entry : files) names.push_back(entry->name());
    EXPECT_EQ(names, row.files);
  }
}

TEST_F(AgentReplies, InstallInformationOfARevisionNotHeldChangesNothing) {
  testing::log_lines_t log;
  network::request_queue queue = network::request_queue::request::take("old", {});
  utils::file_list_t files;
  // A null client is accepted. A revision the product lacks is only logged at db0; the queue and
  // files stay as they were.
  utils::installex_info(nullptr, cs_, "linux", queue, files, number_of(R9));
  EXPECT_EQ(text_of(queue), "old");
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(log.has("db0 Product \"20-kstcs\" has no " + R9 + " revision"));

  // A product_dir_t with no revision loads as a product with none, which raises; a null product is
  // a BUG_exception.
  const sh_product_t empty = product_dir_t("20-kstcs").load();
  try {
    utils::installex_info(nullptr, empty, "linux", queue, files, revnum_t());
    FAIL() << "no exception";
  } catch (const exceptions_namespace::repository_exception::shell& e) {
    EXPECT_STREQ(e.what(), "product \"20-kstcs\" has no revisions");
  }
  EXPECT_THROW(utils::installex_info(nullptr, nullptr, "linux", queue, files, revnum_t()),
               exceptions_namespace::BUG_exception::shell);
}

TEST_F(AgentReplies, FileList) {
  std::deque<std::string> names{"kept"};
  // Names are appended after what the deque already holds, in byte order ("win-x86/" before
  // "win/", since '-' sorts below '/'). They include readme.txt and win/a.pdb, which the metas
  // leave out.
  utils::file_list(cs_, names, true);
  EXPECT_EQ(names, (std::deque<std::string>{"kept", "common/c.dat", "linux/d.so", "readme.txt", "script.rexx",
                                            "win-x86/b.dll", "win/a.dll", "win/a.pdb"}));

  product_dir_t dirs_only("20-kstcs");
  // A revision with directories only adds no names.
  dirs_only.revision_of(R1, {}, {"win", "win/x"});
  names = {"kept"};
  utils::file_list(dirs_only.load(), names, false);
  EXPECT_EQ(names, std::deque<std::string>{"kept"});

  try {
    // Without revisions, file_list raises a BUG_exception, where installex_info raises a
    // repository_exception with the same text.
    utils::file_list(product_dir_t("20-kstcs").load(), names, true);
    FAIL() << "no exception";
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_STREQ(e.what(), "product \"20-kstcs\" has no revisions");
  }
  EXPECT_THROW(utils::file_list(nullptr, names, true), exceptions_namespace::BUG_exception::shell);
}

TEST_F(AgentReplies, TwinMetaByProtocolVersionAndPlatformClass) {
  struct row_t {
    unsigned major, minor;
    std::uint32_t platform;
    bool twins;
  };
  // Only the bases product can use twins, and the answer depends on both version and platform
  // value. For example, 2.19 with 0x01000000 uses them, but 2.20 with the same value does not; 3.0
  // with 0 does, but 3.1 does not.
  const row_t rows[] = {
      {2, 14, 0x02000000, true},  {2, 15, 0x02000000, false}, {3, 1, 0x02ffffff, false}, {2, 15, 0x82000000, false},
      {2, 20, 0x02000000, false}, {2, 20, 0x01000000, false}, {2, 20, 0x00000002, false}, {2, 19, 0x01000000, true},
      {2, 21, 0x03000000, true},  {3, 0, 0x00000000, true},
  };
  for (const row_t& row : rows) {
    const proto::client_t client(row.major, row.minor, row.platform);
    EXPECT_EQ(utils::uses_twin_meta(bases_, &client), row.twins) << row.major << '.' << row.minor << ' ' << row.platform;
    EXPECT_FALSE(utils::uses_twin_meta(cs_, &client));
  }
  // A null client is an error only for the bases product; the cs product answers false.
  EXPECT_FALSE(utils::uses_twin_meta(cs_, nullptr));
  EXPECT_THROW(utils::uses_twin_meta(bases_, nullptr), exceptions_namespace::BUG_exception::shell);
}

}  // namespace
}  // namespace server::repository
