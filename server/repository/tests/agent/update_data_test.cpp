// Update data for clients from small product directories: the map, the script entry, twins and
// resuming, and every refusal.
#include <gtest/gtest.h>

#include <string>

#include "network/requests/request_queue.h"
#include "product/product_dir.h"
#include "runtime/exceptions/kinds.h"
#include "server/repository/agent/update_data.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"

namespace server::repository {
namespace {

using testing::product_dir_t;
using testing::R1;
namespace upn = kst_testing::upn;

const upn::file_t k_packed = {"common/a.lzma", "the unpacked content of a twin", false};

class UpdateData : public ::testing::Test {
 protected:
  UpdateData() {
    // Points the shared twin_cache at this fixture's directory. The destructor empties it and
    // unsets the directory, so later tests start without it.
    twin_cache.set_directory(twins_.path());
    // linux (0): d.so, e.so; win (1): a.dll, b.dll and c.pdb, which agents do not get.
    cs_dir_.control(".state-ignore", "\\.pdb$\n");
    cs_dir_.revision_of(R1,
                        {{"script.rexx", "say hi", false},
                         {"win/a.dll", "0123456789", false},
                         {"win/b.dll", "bbb", false},
                         {"win/c.pdb", "symbols", false},
                         {"linux/d.so", "ddd", false},
                         {"linux/e.so", "eee", false}},
                        {"linux/lib"});
    // The ".on-demand" control file only changes the wording of the not-found error below.
    on_demand_dir_.control(".on-demand", "");
    // The on-demand product holds R1 with no files.
    on_demand_dir_.revision(R1);
    // common (0): a.lzma, c.dat; win (1): w.dat, then a.lzma and c.dat of common.
    bases_dir_.revision_of(R1, {{"win/w.dat", "www", false}, k_packed, {"common/c.dat", "ccc", false}});
    agent_dir_.revision_of(R1, {{"bin/agent.exe", "agent", false}, {"cfg/x", "x", false}});
  }
  ~UpdateData() override {
    twin_cache.clear(0);
    twin_cache.set_directory(std::string());
  }

  kst_testing::temp_dir_t twins_{"kst-twins"};
  product_dir_t cs_dir_{"20-kstcs"};
  product_dir_t on_demand_dir_{"20-kstcs"};
  product_dir_t bases_dir_{"10-kstbases"};
  product_dir_t agent_dir_{"20-kstagent"};
};

TEST_F(UpdateData, MapsResumesAndRefusals) {
  const sh_product_t cs = cs_dir_.load();
  const sh_product_t on_demand = on_demand_dir_.load();
  const sh_product_t bases = bases_dir_.load();
  const sh_product_t agent = agent_dir_.load();
  const proto::client_t full(3, 1);
  const proto::client_t twins(3, 0);
  const proto::client_t no_twins(2, 15, 0x02000000);
  // These are the bytes sent for k_packed to a client that does not read twins.
  const std::string packed = upn::publish(k_packed).served;

  // resume is "index:offset" over the same file indices. Only a file the map sends may be resumed,
  // and only from an offset below its size: "1:4" sends a.dll from its fifth byte.
  struct row_t {
    const sh_product_t& product;
    const proto::client_t& client;
    std::string request;
    std::string resume;
    std::string answer;  // the data sent, or the error's text
  };
  // A request is "revision platform-index map", with one map character per file in order: '1'
  // sends the file and '0' skips it. So "R1 1 101" sends the script and b.dll; characters beyond
  // the files are ignored, and any other character is refused with its hex value.
  const row_t rows[] = {
      // The script entry comes first on a Windows platform; a longer map is accepted.
      {cs, full, R1 + " 1 111", "", "say hi0123456789bbb"},
      {cs, full, R1 + " 1 101", "", "say hibbb"},
      {cs, full, R1 + " 1 0111", "", "0123456789bbb"},
      {cs, full, R1 + " 1 10", "", "arq update map is too short"},
      {cs, full, R1 + " 1 ", "", "arq update map is too short"},
      {cs, full, R1 + " 1 012", "", "invalid files map value 0x32"},
      {cs, full, R1 + " 0 01", "", "eee"},
      // Revision numbers of every form the request may give.
      {cs, full, "20210401000000 0 10", "", "ddd"},
      {cs, full, "1617235200 0 11", "", "dddeee"},
      {cs, full, R1 + " 2 1", "", "platform index \"2\" not found in product \"20-kstcs\""},
      {cs, full, "12020210409000000 0 1", "", "revision \"12020210409000000\" not found in product \"20-kstcs\""},
      {on_demand, full, "12020210409000000 0 1", "",
       "revision \"12020210409000000\" not found in product \"20-kstcs\" which is marked \"on-demand\""},
      // Resuming one file, the script entry too.
      {cs, full, R1 + " 1 110", "1:4", "say hi456789"},
      {cs, full, R1 + " 1 100", "0:2", "y hi"},
      {cs, full, R1 + " 1 110", "1:9", "say hi9"},
      {cs, full, R1 + " 1 110", "1:10", "partial's offset <10> is not less than file size <10>"},
      {cs, full, R1 + " 1 110", "2:1", "invalid partial's file index <2>"},
      {cs, full, R1 + " 1 111", "7:1", "invalid partial's file index <7>"},
      {cs, full, R1 + " 1 111", "1", "invalid partial format \"1\" because of scanned number empty"},
      {cs, full, R1 + " 1 111", "1:", "invalid partial format \"1:\" because of scanned number empty"},
      {cs, full, R1 + " 1 111", "1:x",
       "invalid partial format \"1:x\" because of invalid character 'x' (0x78) in \"unsigned long\" number \"x\" at "
       "position 1"},
      // Twins: "win/" files take no map character, ".lzma" files are sent unpacked.
      {bases, twins, R1 + " 1 11", "", k_packed.content + "ccc"},
      {bases, twins, R1 + " 1 01", "", "ccc"},
      {bases, twins, R1 + " 1 1", "", "arq update map is too short"},
      {bases, twins, R1 + " 1 11", "0:1", "invalid partial's file index <0>"},
      {bases, no_twins, R1 + " 1 111", "", "www" + packed + "ccc"},
      {bases, no_twins, R1 + " 1 010", "1:3", packed.substr(3)},
      // A one-platform product takes "win" whatever the index.
      {agent, full, R1 + " 7 11", "", "agentx"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.product->name() + " \"" + row.request + "\" \"" + row.resume + "\"");
    network::request_queue output = network::request_queue::request::take("old", {});
    std::string sent;
    try {
      utils::srs_update_data(&row.client, row.product, runtime::lstr_t(row.request), output, row.resume);
      output.copy(sent);
      EXPECT_EQ(sent, row.answer);
    } catch (const exceptions::impl::exception::shell& e) {
      EXPECT_EQ(e.what(), row.answer);
      output.copy(sent);
      EXPECT_EQ(sent, "old");
    }
  }
}

// Each malformed part of a request raises its own exception kind, and none of them writes to the
// output.
TEST_F(UpdateData, ErrorKinds) {
  const sh_product_t cs = cs_dir_.load();
  const proto::client_t client(3, 1);
  network::request_queue output;
  const auto request = [&](const std::string& text, const std::string& resume = std::string()) {
    utils::srs_update_data(&client, cs, runtime::lstr_t(text), output, resume);
  };
  // A platform index that is not a number is a number_format_exception, as is a revision given as
  // non-digit text.
  EXPECT_THROW(request(R1 + " x 1"), exceptions_namespace::number_format_exception::shell);
  // Twelve digits are no revision form the parser accepts, and fail as a plain
  // repository_exception.
  EXPECT_THROW(request("123456789012 0 1"), exceptions_namespace::repository_exception::shell);
  EXPECT_THROW(request("R1 0 1"), exceptions_namespace::number_format_exception::shell);
  EXPECT_THROW(request("12020210409000000 0 1"), exceptions_namespace::missed_revision_exception::shell);
  EXPECT_THROW(request(R1 + " 5 1"), exceptions_namespace::update_protocol_exception::shell);
  // A resume text without ':' is a protocol error.
  EXPECT_THROW(request(R1 + " 0 1", "x"), exceptions_namespace::update_protocol_exception::shell);
  EXPECT_THROW(utils::srs_update_data(&client, nullptr, runtime::lstr_t(R1 + " 0 1"), output, std::string()),
               exceptions_namespace::BUG_exception::shell);
  // None of the failing calls wrote anything to the shared output.
  EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace server::repository
