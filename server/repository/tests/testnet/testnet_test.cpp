// The generated update network reads back through the library's own readers, and each broken
// variant is refused where the program meets it.
#include "testnet.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/state/state_listing.h"
#include "temp_dir.h"

namespace kst_testing::upn {
namespace {

using server::repository::entry_set_t;
using server::repository::gost_keys_t;
using server::repository::revnum_t;
namespace utils = server::repository::utils;

// Feeds the whole string to one MD5 context and returns the hex digest, the form each listing
// entry's md5() takes, so the two compare as strings.
std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

// Takes the data by value and LZMA-unpacks that copy in place, so the caller's bytes stay packed;
// a truncated packed input throws, as the truncated_z0 case below expects.
std::string unpacked(std::string data) {
  runtime::lzma::decompress(data);
  return data;
}

// Between the two kstbases revisions a.vdb keeps its size and seed, b.vdb and c.lzma get new
// seeds, gone.vdb is dropped and d.vdb is added; kstagent is marked nodiffs, and 99-absent is only
// a name in "products".
const char* const k_description = R"(
# two revisions of a product with every kind of file, and a product with one revision
product 10-kstbases
revision 12020210331000000
dir bases
file bases/a.vdb size=1000
file bases/b.vdb size=2000 z0
file bases/c.lzma size=3000
file bases/gone.vdb size=10
revision 12020210401000000
dir bases
file bases/a.vdb size=1000
file bases/b.vdb size=2000 seed=5 z0
file bases/c.lzma size=3000 seed=6
file bases/d.vdb z0 text=new file
product 20-kstagent nodiffs
revision 12020210331000000
file agent.exe size=100
list 99-absent
)";

// Each test gets a fresh temporary directory. The constructor saves the public half of key_ there
// and loads it back through the library, so keys_ is the key set the program's own readers would
// verify with.
class TestNetwork : public ::testing::Test {
 protected:
  TestNetwork() {
    runtime::file::create_path(dir_ / "keys", 0755);
    key_.save_public(dir_ / "keys/update.upub");
    keys_ = utils::load_gost_keys(dir_ / "keys");
  }
  // Paths are relative to base_, so a test must call write before its first read.
  std::string read(const std::string& path) { return kst_testing::read_file(base_ + "/" + path); }

  kst_testing::temp_dir_t dir_;
  key_t key_;
  gost_keys_t keys_;
  // The tree root that write returns; it is empty until a test writes a network.
  std::string base_;
};

TEST_F(TestNetwork, ReadsBackThroughTheLibrary) {
  const network_t network = parse_description(k_description);
  base_ = write(dir_ / "www", network, key_);
  // The description has no base statement, so the tree lies under the default base path.
  EXPECT_EQ(base_, dir_ / "www/update/12.00");

  std::string products = read("products");
  // verify_sign strips the signature from the text in place, so the next check sees the bare
  // names.
  utils::verify_sign(products, keys_);
  EXPECT_EQ(products, "10-kstbases\n20-kstagent\n99-absent\n");
  std::string current = read("kstbases/current");
  utils::verify_sign(current, keys_);
  EXPECT_EQ(current, "12020210401000000");

  revnum_t revnum;
  entry_set_t entries;
  // The false flag reads a full listing, not a differential one; the listing is served LZMA-packed
  // as state.z0.
  utils::upn_state_2_entries(unpacked(read("kstbases/12020210401000000/state.z0")), revnum, entries, keys_, false);
  EXPECT_EQ(revnum.as_string(0), "12020210401000000");
  // Five entries: the bases directory line and the four files of the new revision, since gone.vdb
  // is no longer listed.
  ASSERT_EQ(entries.size(), 5u);
  std::map<std::string, std::string> kept;  // name -> content as the repository keeps it
  for (const server::repository::sh_entry_t& e : entries) {
    // Entries with md5 "0" have no content to check. Each other entry is read under its name, plus
    // ".z0" when it is z0, and its unpacked bytes must match the listed digest and size.
    if (e->md5() == "0") continue;
    std::string served = read("kstbases/12020210401000000/" + e->name() + (e->z0() ? ".z0" : ""));
    const std::string content = e->z0() ? unpacked(served) : served;
    EXPECT_EQ(md5_of(content), e->md5()) << e->name();
    EXPECT_EQ(content.size(), e->size()) << e->name();
    kept[e->name()] = content;
  }
  // A text= file's content is exactly the rest of its line.
  EXPECT_EQ(kept["bases/d.vdb"], "new file");
  // The ".lzma" file is kept packed; its content is the described one.
  EXPECT_EQ(unpacked(kept["bases/c.lzma"]), make_file("bases/c.lzma", 3000, 6).content);

  // The differential listing and its patches turn the old revision into the new one.
  const std::string diff = "kstbases/diffs/12020210331000000-12020210401000000/";
  // The true flag parses a differential listing; revnum becomes the revision the patches lead to.
  utils::upn_state_2_entries(unpacked(read(diff + "diff-state.z0")), revnum, entries, keys_, true);
  EXPECT_EQ(revnum.as_string(0), "12020210401000000");
  std::map<std::string, int> actions;
  for (const server::repository::sh_entry_t& e : entries) actions[e->name()] = e->action();
  // b.vdb and c.lzma, which changed seed, share 2; the new d.vdb has 0; the dropped gone.vdb has
  // 1. The unchanged a.vdb gets no entry at all.
  EXPECT_EQ(actions, (std::map<std::string, int>{
                         {"bases/b.vdb", 2}, {"bases/c.lzma", 2}, {"bases/d.vdb", 0}, {"bases/gone.vdb", 1}}));
  // b.vdb was z0 in the old revision too, so it is read under its ".z0" name and unpacked; its
  // patch is served the same way.
  const std::string old_b = unpacked(read("kstbases/12020210331000000/bases/b.vdb.z0"));
  std::string new_b;
  runtime::bsdiff::apply_patch(old_b, unpacked(read(diff + "bases/b.vdb.z0")), new_b);
  EXPECT_EQ(new_b, kept["bases/b.vdb"]);
  // A patch of an ".lzma" file applies to the unpacked content, which packs again to the
  // listed bytes.
  std::string new_c;
  // Both the old packed file and its patch are unpacked. The patched result is then packed again
  // and must equal the kept bytes exactly, so packing the same content must give the same bytes.
  runtime::bsdiff::apply_patch(unpacked(read("kstbases/12020210331000000/bases/c.lzma")),
                               unpacked(read(diff + "bases/c.lzma")), new_c);
  runtime::lzma::compress(new_c);
  EXPECT_EQ(new_c, kept["bases/c.lzma"]);

  // A nodiffs product gets no diffs directory, and a name from a list statement gets no directory
  // at all.
  EXPECT_FALSE(runtime::file::exists((base_ + "/kstagent/diffs").c_str()));
  EXPECT_FALSE(runtime::file::exists((base_ + "/absent").c_str()));
}

// Every row writes the whole network again with one fault on kstbases, then reads the faulted file
// the way the program would and checks which exception it meets.
TEST_F(TestNetwork, BrokenVariantsAreRefused) {
  struct row_t {
    fault_t fault;
    target_t target;
    const char* message;  // of the reader that meets it; null: the number format error
  };
  const row_t rows[] = {
      {fault_t::changed_byte, target_t::state, "incorrect signature"},
      {fault_t::no_trailer, target_t::state, nullptr},  // the last 192 characters are no trailer
      {fault_t::other_key, target_t::diff_state, "incorrect signature"},
      {fault_t::changed_byte, target_t::current, "incorrect signature"},
      {fault_t::case_duplicate, target_t::state,
       "invalid state file: same files with different cases \"BASES/A.VDB\" -> \"bases/a.vdb\""},
      {fault_t::dotdot_name, target_t::state, "invalid state file: field 'file-name' is incorrect"},
      {fault_t::absolute_name, target_t::diff_state, "invalid state file: field 'file-name' is incorrect"},
  };
  for (const row_t& row : rows) {
    network_t network = parse_description(k_description);
    network.products[0].fault = row.fault;
    network.products[0].fault_target = row.target;
    // A fresh root per row keeps one row's faulted tree from being read by the next.
    kst_testing::temp_dir_t root;
    base_ = write(root.path(), network, key_);
    // Picks the file the row's fault was written into: the current pointer, the new revision's
    // full listing, or the differential listing.
    const std::string path = row.target == target_t::current  ? "kstbases/current"
                             : row.target == target_t::state ? "kstbases/12020210401000000/state.z0"
                                                              : "kstbases/diffs/12020210331000000-12020210401000000/diff-state.z0";
    try {
      revnum_t revnum;
      entry_set_t entries;
      // The current file is only signed text, so its signature is all there is to check; the
      // listings are unpacked and parsed, with the differential flag set only for diff_state.
      if (row.target == target_t::current) {
        std::string text = read(path);
        utils::verify_sign(text, keys_);
      } else {
        utils::upn_state_2_entries(unpacked(read(path)), revnum, entries, keys_, row.target == target_t::diff_state);
      }
      // Reaching this line means the reader accepted the broken file.
      ADD_FAILURE() << (row.message ? row.message : "number format");
    } catch (const exceptions_namespace::parse_exception::shell& e) {
      EXPECT_STREQ(e.what(), row.message);
    } catch (const exceptions_namespace::number_format_exception::shell& e) {
      // A number format error is expected only from a row with no message.
      EXPECT_EQ(row.message, nullptr) << e.what();
    }
  }

  // The faults the program finds only against the files: the listing parses.
  for (const fault_t fault : {fault_t::older_revision, fault_t::wrong_size, fault_t::wrong_md5, fault_t::truncated_z0}) {
    // These faults leave a listing that parses, so each is checked by comparing the listing with
    // the served files.
    network_t network = parse_description(k_description);
    network.products[0].fault = fault;
    kst_testing::temp_dir_t root;
    base_ = write(root.path(), network, key_);
    revnum_t revnum;
    entry_set_t entries;
    utils::upn_state_2_entries(unpacked(read("kstbases/12020210401000000/state.z0")), revnum, entries, keys_, false);
    // older_revision makes the new revision's listing carry the previous revision number.
    EXPECT_EQ(revnum.as_string(0), fault == fault_t::older_revision ? "12020210331000000" : "12020210401000000");
    const std::string b = read("kstbases/12020210401000000/bases/b.vdb.z0");
    if (fault == fault_t::truncated_z0) {
      EXPECT_ANY_THROW(unpacked(b));
    } else {
      EXPECT_NO_THROW(unpacked(b));
    }
    for (const server::repository::sh_entry_t& e : entries) {
      if (e->name() != "bases/a.vdb") continue;
      const std::string a = read("kstbases/12020210401000000/bases/a.vdb");
      // On a.vdb, the listed size matches the served file unless the fault is wrong_size, and the
      // digest matches unless it is wrong_md5.
      EXPECT_EQ(e->size() == a.size(), fault != fault_t::wrong_size);
      EXPECT_EQ(e->md5() == md5_of(a), fault != fault_t::wrong_md5);
    }
  }
}

// Fetched as the program fetches it: through a CDN entry point, with Basic authentication.
TEST(ServedNetwork, CdnRedirectsAndAuthentication) {
  // One product with one revision holding a 10-byte a.vdb and no directory lines.
  network_t network;
  network.products.push_back({"10-kstbases", {{"12020210331000000", {make_file("a.vdb", 10, 1)}, {}}}});
  served_network_t open_network(network);
  serve_options_t with_auth;
  with_auth.basic_auth = "user:secret";
  // The same network served twice: once open, and once requiring the Basic credentials
  // user:secret.
  served_network_t closed_network(network, with_auth);

  // The body collects into a string. When cdn_server is given, it receives the server the entry
  // point sent the client on to.
  auto fetch = [](network::http_t& client, const std::string& server, std::string* cdn_server = nullptr) {
    network::http_string_writer_t body;
    // As the downloader asks: the server alone, the base path in the query.
    client.talk(body, server, "/update/12.00/kstbases/current", nullptr, cdn_server);
    return body.data;
  };
  // A plain HTTP client that follows CDN entry points.
  network::http_t client({}, nullptr, 0);
  client.use_proto(network::net_proto::http);
  client.use_cdn(true);

  kst_testing::scripted_http_server_t front(open_network.cdn_front_script());
  std::string cdn_server;
  // The front answers by its script; the fetched file must come from the open network's server and
  // verify with that network's key.
  std::string current = fetch(client, front.address(), &cdn_server);
  ASSERT_EQ(client.result.code, 200);
  EXPECT_EQ(cdn_server, open_network.server());
  gost_keys_t keys = utils::load_gost_keys(open_network.key_dir());
  utils::verify_sign(current, keys);
  EXPECT_EQ(current, "12020210331000000");
  ASSERT_EQ(front.requests().size(), 1u);
  EXPECT_EQ(front.requests()[0].path, "/update/12.00/kstbases/current");

  // Without credentials the closed server answers 401; once server_auth is set, the same fetch
  // gets 200.
  fetch(client, closed_network.server());
  EXPECT_EQ(client.result.code, 401);
  client.server_auth("user", "secret");
  fetch(client, closed_network.server());
  EXPECT_EQ(client.result.code, 200);
  // The credentials stay with the configured server: a CDN host does not get them.
  kst_testing::scripted_http_server_t closed_front(closed_network.cdn_front_script());
  fetch(client, closed_front.address());
  EXPECT_EQ(client.result.code, 401);
}

// Each text holds one mistake: a revision outside a product, a file before any revision, a file
// with neither size nor text, an unknown fault, an unknown key, and an unknown statement.
TEST(TestNetworkDescription, MistakesNameTheirLine) {
  for (const char* text : {"revision 1\n", "product p\nfile a size=1\n", "product p\nrevision 1\nfile a\n",
                           "product p fault=melted\n", "product p\nrevision 1\nfile a size=1 colour=red\n", "what\n"}) {
    EXPECT_THROW(parse_description(text), std::runtime_error) << text;
  }
  // The directory drops a leading numeric prefix with its dashes but keeps later dashes, and a
  // name without such a prefix is kept as it is.
  EXPECT_EQ(remote_dir("10-kstbases"), "kstbases");
  EXPECT_EQ(remote_dir("--10-kst-bases"), "kst-bases");
  EXPECT_EQ(remote_dir("plain"), "plain");
}

}  // namespace
}  // namespace kst_testing::upn
