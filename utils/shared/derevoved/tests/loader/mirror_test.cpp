// Mirror mode of the built program against the test update network on loopback.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "cache/file_damage.h"
#include "nginx.h"
#include "program_runner.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "scripted_http_server.h"
#include "server/repository/update/remote_layout.h"

namespace {

namespace fs = std::filesystem;
namespace upn = kst_testing::upn;
using derevoved_testing::program_run_t;
using derevoved_testing::differences;
using derevoved_testing::snapshot;

const std::string r1 = "12020240101000000";
const std::string r2 = "12020240102000000";
const std::string r3 = "12020240103000000";

upn::revision_t bases_r1() {
  return {r1,
          {upn::make_file("bases/a.dat", 6000, 1, true), upn::make_file("bases/b.dat", 5000, 2),
           upn::make_file("bases/c.lzma", 4000, 3), upn::make_file("bases/e.dat", 3000, 4, true),
           upn::make_file("bases/gone.dat", 100, 5)},
          {"bases", "bases/empty"}};
}

// The file with a small change, for which a patch is published.
upn::file_t changed(upn::file_t file) {
  file.content.replace(100, 50, std::string(50, 'x'));
  return file;
}

// a.dat unchanged; b.dat, c.lzma (patched unpacked and packed again) and the packed e.dat
// changed; d.dat new; gone.dat gone.
upn::revision_t bases_r2() {
  const upn::revision_t r = bases_r1();
  return {r2,
          {r.files[0], changed(r.files[1]), changed(r.files[2]), changed(r.files[3]),
           upn::make_file("bases/d.dat", 2000, 6)},
          {"bases", "bases/empty"}};
}

upn::network_t network_v1() {
  upn::network_t network;
  network.products = {
      {"05-kstmeta", {{r1, {upn::make_file("meta.xml", 300, 6)}, {}}}},
      {"10-kstbases", {bases_r1()}},
      {"15-kstappcntrl", {{r1, {upn::make_file("app.dat", 1000, 7)}, {}}}},
      {"15-ksthashdb", {{r1, {upn::make_file("hash.dat", 1000, 8)}, {}}}},
  };
  return network;
}

std::string unpacked(std::string packed) {
  runtime::lzma::decompress(packed);
  return packed;
}

class Mirror : public ::testing::Test {
 protected:
  // The mirror is laid out where nginx can serve it as an update network: <www>/update/12.00.
  std::string path() const { return dir_ / "www/update"; }
  std::string mirror() const { return path() + "/12.00"; }

  program_run_t run(const upn::served_network_t& network, std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--mode=mirror", "--path=" + path()});
    return derevoved_testing::run_program(derevoved_testing::network_switches(network, more));
  }

  // What differs between the mirror's kstbases and the network's revision r2, the patched packed
  // file compared by what it unpacks to (see FollowsTheNetworkRevisionByRevision).
  std::string differences_from_r2(const upn::served_network_t& network) const {
    const std::string patched = r2 + "/bases/e.dat.z0";
    auto held = snapshot(mirror() + "/kstbases");
    auto published = snapshot(network.base_dir() + "/kstbases", {"diffs", r1});
    held[patched] = unpacked(held[patched]);
    published[patched] = unpacked(published[patched]);
    return differences(held, published);
  }

  // A run that logs to `log` under the test's directory (a new name: the program appends to
  // its log), and the paths it asked for.
  program_run_t logged_run(const upn::served_network_t& network, const std::string& log,
                           std::vector<std::string>& fetched) const {
    program_run_t r = run(network, {"--log=" + (dir_ / log)});
    fetched = derevoved_testing::requested_paths(kst_testing::read_file(dir_ / log));
    return r;
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-mirror"};
};

// The mirror lays the network out as the network serves it (without differential listings and
// patches), and a repository downloaded from the mirror is the one the network itself gives.
TEST_F(Mirror, IsAnUpdateNetworkOfItsOwn) {
  upn::served_network_t network(network_v1());
  const program_run_t first = run(network);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(first.has_line("Repository checked-out in '" + path() + "'")) << first.out;
  EXPECT_TRUE(first.has_line("Product '10-kstbases': updated successfully [rc:2]")) << first.out;
  EXPECT_EQ(differences(snapshot(mirror()), snapshot(network.base_dir(), {"diffs"})), "");
  EXPECT_TRUE(fs::is_directory(mirror() + "/kstbases/" + r1 + "/bases/empty"));
  EXPECT_FALSE(fs::exists(path() + "/.server"));
  EXPECT_FALSE(fs::exists(mirror() + "/.shadow"));

  kst_testing::nginx_t served_mirror({.root = dir_ / "www"});
  const program_run_t a = derevoved_testing::run_program(derevoved_testing::network_switches(
      network, {"--server=" + served_mirror.address(), "--path=" + (dir_ / "from-mirror")}));
  const program_run_t b =
      derevoved_testing::run_program(derevoved_testing::network_switches(network, {"--path=" + (dir_ / "from-network")}));
  ASSERT_EQ(a.status, 0) << a.out;
  ASSERT_EQ(b.status, 0) << b.out;
  EXPECT_TRUE(a.has_line("Product '10-kstbases': updated successfully [rc:2]")) << a.out;
  // The same files; the digests each kept of its own files are of files of their own.
  EXPECT_FALSE(snapshot(dir_ / "from-mirror").empty());
  EXPECT_EQ(differences(snapshot(dir_ / "from-mirror", {".digests"}), snapshot(dir_ / "from-network", {".digests"})),
            "");
}

TEST_F(Mirror, FollowsTheNetworkRevisionByRevision) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);

  // Nothing changed: only the signed texts are fetched.
  std::vector<std::string> paths;
  const program_run_t same = logged_run(network, "same.log", paths);
  ASSERT_EQ(same.status, 0) << same.out;
  EXPECT_TRUE(same.has_line("Product '10-kstbases': up-to-date, no changes [rc:1]")) << same.out;
  EXPECT_EQ(same.out.find("Total size"), std::string::npos) << same.out;
  EXPECT_FALSE(paths.empty());
  for (const std::string& fetched_path : paths)
    EXPECT_TRUE(fetched_path.ends_with("/products") || fetched_path.ends_with("/current") ||
                fetched_path.ends_with("/state.z0"))
        << fetched_path;

  // A new revision: the unchanged file is linked from the mirror, the changed one patched, the
  // new one fetched whole.
  upn::network_t v2 = network_v1();
  v2.products[1].revisions.push_back(bases_r2());
  upn::write(network.root(), v2, network.key());
  const ino_t held_a = derevoved_testing::inode_of(mirror() + "/kstbases/" + r1 + "/bases/a.dat.z0");
  const program_run_t next = logged_run(network, "next.log", paths);
  ASSERT_EQ(next.status, 0) << next.out;
  std::uint64_t to_fetch = 0;
  for (const upn::file_t& file : bases_r2().files) to_fetch += file.name == "bases/a.dat" ? 0 : upn::publish(file).size;
  EXPECT_TRUE(next.has_line("Total size of '10-kstbases': " + std::to_string(to_fetch))) << next.out;
  EXPECT_TRUE(next.has_line("Product '10-kstbases': updated successfully [rc:2]")) << next.out;
  const std::string base = network.base_path() + "kstbases/";
  const auto was_fetched = [&paths](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
  const std::string diffs = base + "diffs/" + r1 + "-" + r2 + "/";
  for (const char* name : {"diff-state.z0", "bases/b.dat", "bases/c.lzma", "bases/e.dat.z0"})
    EXPECT_TRUE(was_fetched(diffs + name)) << name;
  EXPECT_TRUE(was_fetched(base + r2 + "/bases/d.dat"));
  for (const char* name : {"bases/a.dat.z0", "bases/b.dat", "bases/c.lzma", "bases/e.dat.z0"})
    EXPECT_FALSE(was_fetched(base + r2 + "/" + name)) << name;
  EXPECT_EQ(derevoved_testing::inode_of(mirror() + "/kstbases/" + r2 + "/bases/a.dat.z0"), held_a);
  // A patched packed file is packed again by the mirror: its bytes may differ from the network's,
  // what it unpacks to may not.
  const std::string patched = "/kstbases/" + r2 + "/bases/e.dat.z0";
  EXPECT_EQ(unpacked(kst_testing::read_file(mirror() + patched)), bases_r2().files[3].content);
  EXPECT_EQ(differences(snapshot(mirror() + "/kstbases", {"e.dat.z0"}),
                        snapshot(network.base_dir() + "/kstbases", {"diffs", r1, "e.dat.z0"})),
            "");
}

// Killed at any moment of taking a new revision, the mirror holds the product's old revision
// or its new one, each whole.
TEST_F(Mirror, KilledAtAnyMomentHoldsAWholeRevision) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);
  const std::string held = dir_ / "held";
  fs::copy(dir_ / "www", held, fs::copy_options::recursive);
  const auto old_product = snapshot(mirror() + "/kstbases");
  upn::network_t v2 = network_v1();
  v2.products[1].revisions.push_back(bases_r2());
  upn::write(network.root(), v2, network.key());
  // The patched packed file as its content (see FollowsTheNetworkRevisionByRevision).
  const std::string patched = r2 + "/bases/e.dat.z0";
  auto new_product = snapshot(network.base_dir() + "/kstbases", {"diffs", r1});
  new_product[patched] = unpacked(new_product[patched]);

  const program_run_t whole = run(network);
  ASSERT_EQ(whole.status, 0) << whole.out;
  for (std::size_t lines = 1; lines <= whole.lines().size(); ++lines) {
    fs::remove_all(dir_ / "www");
    fs::copy(held, dir_ / "www", fs::copy_options::recursive);
    const std::string output = dir_ / ("out-" + std::to_string(lines));
    kst_testing::child_process_t program = derevoved_testing::start_program(
        derevoved_testing::network_switches(network, {"--mode=mirror", "--path=" + path()}), output);
    const auto printed = [&output] {
      return program_run_t{0, fs::exists(output) ? kst_testing::read_file(output) : std::string()}.lines().size();
    };
    for (int i = 0; i < 5000 && printed() < lines && program.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    program.signal(SIGKILL);
    program.wait();
    auto product = snapshot(mirror() + "/kstbases");
    if (product.count(patched) != 0) product[patched] = unpacked(product[patched]);
    EXPECT_TRUE(product == old_product || product == new_product)
        << "killed after " << lines << " lines:\n" << differences(old_product, product) << "--\n"
        << differences(new_product, product);
  }
}

// A differential listing or a patch that cannot be had or does not give the listed file: the
// files are fetched whole, and the new revision is the network's all the same.
TEST_F(Mirror, FilesWithoutAUsablePatchAreFetchedWhole) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);
  const std::string held = dir_ / "held";
  fs::copy(dir_ / "www", held, fs::copy_options::recursive);
  upn::network_t v2 = network_v1();
  v2.products[1].revisions.push_back(bases_r2());
  const std::string diffs = network.base_dir() + "/kstbases/diffs/" + r1 + "-" + r2 + "/";
  const std::string whole = network.base_path() + "kstbases/" + r2 + "/bases/";

  const struct {
    const char* what;
    std::function<void()> breaking;
    std::vector<std::string> fetched_whole;
    std::string reason = {};  // in the log, when not empty
  } cases[] = {
      {"no differential listing", [&] { fs::remove(diffs + "diff-state.z0"); },
       {"b.dat", "c.lzma", "e.dat.z0", "d.dat"}},
      {"a patch missing", [&] { fs::remove(diffs + "bases/b.dat"); }, {"b.dat", "d.dat"}},
      {"a patch that is none", [&] { kst_testing::write_file(diffs + "bases/c.lzma", "not a patch"); },
       {"c.lzma", "d.dat"}},
      {"a patch that gives a file of the listed size and another content",
       [&] {
         const std::string old_content = bases_r1().files[3].content;
         std::string other = old_content, patch;
         other[0] ^= 1;
         runtime::bsdiff::make_patch(runtime::lstr_t(old_content), runtime::lstr_t(other), patch);
         runtime::lzma::compress(patch);
         kst_testing::write_file(diffs + "bases/e.dat.z0", patch);
       },
       {"e.dat.z0", "d.dat"}},
      // A patch holds at most a control triple and a byte for each byte it makes.
      {"a patch longer than any that makes its file",
       [&] { kst_testing::write_file(diffs + "bases/b.dat", std::string(200000, 'x')); }, {"b.dat", "d.dat"},
       "bytes expected"},
      {"a packed patch that unpacks beyond that",
       [&] { kst_testing::write_file(diffs + "bases/e.dat.z0", upn::lzma_bomb(1 << 20)); }, {"e.dat.z0", "d.dat"},
       "decompressed data exceeds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "www");
    fs::copy(held, dir_ / "www", fs::copy_options::recursive);
    upn::write(network.root(), v2, network.key());
    c.breaking();
    std::vector<std::string> paths;
    const program_run_t r = logged_run(network, std::string(c.what) + ".log", paths);
    ASSERT_EQ(r.status, 0) << r.out;
    if (!c.reason.empty()) {
      EXPECT_NE(kst_testing::read_file(dir_ / (std::string(c.what) + ".log")).find(c.reason), std::string::npos);
    }
    EXPECT_TRUE(r.has_line("Product '10-kstbases': updated successfully [rc:2]")) << r.out;
    for (const std::string name : {"b.dat", "c.lzma", "e.dat.z0", "d.dat"}) {
      const bool expected = std::find(c.fetched_whole.begin(), c.fetched_whole.end(), name) != c.fetched_whole.end();
      EXPECT_EQ(std::find(paths.begin(), paths.end(), whole + name) != paths.end(), expected) << name;
    }
    EXPECT_EQ(differences_from_r2(network), "");
  }
}

// What the mirror lost, or what no longer matches its listing, is fetched again.
TEST_F(Mirror, RepairsTheRevisionItHolds) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);
  const std::string held = mirror() + "/kstbases/" + r1 + "/bases/";
  fs::remove(held + "b.dat");
  std::string c = kst_testing::read_file(held + "c.lzma");
  c[c.size() / 2] ^= 1;
  fs::remove(held + "c.lzma");  // a hard link of the file cache's copy once
  kst_testing::write_file(held + "c.lzma", c);

  const program_run_t repaired = run(network);
  ASSERT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_TRUE(repaired.has_line("Total size of '10-kstbases': " + std::to_string(5000 + c.size()))) << repaired.out;
  EXPECT_TRUE(repaired.has_line("Product '10-kstbases': updated successfully [rc:2]")) << repaired.out;
  EXPECT_EQ(differences(snapshot(mirror()), snapshot(network.base_dir(), {"diffs"})), "");
}

// A file the mirror holds goes into a new revision only when its bytes hold what the new
// listing says: a listing that gives it another digest fails the product and leaves the mirror
// as it was, and a copy damaged in place with its time kept is fetched again.
TEST_F(Mirror, KeptFilesHoldWhatTheNewListingSays) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);
  const auto before = snapshot(mirror(), {"products"});
  upn::network_t v2 = network_v1();
  v2.products[1].revisions.push_back(bases_r2());
  v2.products[1].revisions[1].files[1] = bases_r1().files[1];  // b.dat kept as it was
  v2.products[1].fault = upn::fault_t::wrong_md5;  // of the kept a.dat
  upn::write(network.root(), v2, network.key());
  const program_run_t refused = run(network, {"--product=10-kstbases", "--strict"});
  EXPECT_EQ(refused.status, 8) << refused.out;
  EXPECT_TRUE(refused.has_line("Product '10-kstbases': I/O error [rc:103]")) << refused.out;
  EXPECT_EQ(differences(snapshot(mirror(), {"products"}), before), "");

  v2.products[1].fault = upn::fault_t::none;
  upn::write(network.root(), v2, network.key());
  server::repository::testing::damage_keeping_time(mirror() + "/kstbases/" + r1 + "/bases/b.dat");
  std::vector<std::string> paths;
  const program_run_t repaired = logged_run(network, "repaired.log", paths);
  ASSERT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_NE(std::find(paths.begin(), paths.end(), network.base_path() + "kstbases/" + r2 + "/bases/b.dat"),
            paths.end());
  EXPECT_EQ(differences_from_r2(network), "");
}

// A packed file's body is cut off as soon as it passes the bound its listed size gives, be it
// the right bytes followed by 256 MiB more or a body that never ends: the product fails and the
// mirror holds nothing of it. Once the network serves the file right, the mirror takes it as
// served.
TEST_F(Mirror, PackedBodiesBeyondTheirBoundAreRefused) {
  upn::served_network_t network(network_v1());
  const std::string packed = network.base_dir() + "/kstbases/" + r1 + "/bases/a.dat.z0";
  const std::string served = kst_testing::read_file(packed);
  ASSERT_EQ(::truncate(packed.c_str(), static_cast<off_t>(served.size()) + (256 << 20)), 0);
  const program_run_t longer = run(network, {"--product=10-kstbases", "--strict"});
  EXPECT_EQ(longer.status, 8) << longer.out;
  EXPECT_TRUE(longer.has_line("Product '10-kstbases': I/O error [rc:103]")) << longer.out;
  EXPECT_FALSE(fs::exists(mirror() + "/kstbases"));

  kst_testing::write_file(packed, served);
  const upn::endless_front_t front(network, "a\\.dat\\.z0$");
  const program_run_t never_ending = run(network, {"--product=10-kstbases", "--strict", "--server=" + front.address()});
  EXPECT_EQ(never_ending.status, 8) << never_ending.out;
  EXPECT_FALSE(fs::exists(mirror() + "/kstbases"));

  const program_run_t good = run(network, {"--product=10-kstbases", "--strict"});
  ASSERT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(kst_testing::read_file(mirror() + "/kstbases/" + r1 + "/bases/a.dat.z0"), served);
}

// A signed text beyond the bound of signed texts, as served or unpacked, fails the product and
// leaves the mirror as it was.
TEST_F(Mirror, SignedTextsBeyondTheBoundAreRefused) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);
  const auto before = snapshot(mirror(), {"products"});
  upn::network_t v2 = network_v1();
  v2.products[1].revisions.push_back(bases_r2());
  upn::write(network.root(), v2, network.key());
  kst_testing::write_file(network.base_dir() + "/kstbases/" + r2 + "/state.z0",
                          upn::lzma_bomb(server::repository::utils::k_max_listing_size + 1));
  const program_run_t bomb = run(network, {"--product=10-kstbases", "--strict"});
  EXPECT_EQ(bomb.status, 7) << bomb.out;
  EXPECT_TRUE(bomb.has_line("Product '10-kstbases': invalid product on UPN server [rc:107]")) << bomb.out;
  EXPECT_EQ(differences(snapshot(mirror(), {"products"}), before), "");

  const upn::endless_front_t front(network, "/current$");
  const program_run_t never_ending = run(network, {"--product=10-kstbases", "--strict", "--server=" + front.address()});
  EXPECT_EQ(never_ending.status, 7) << never_ending.out;
  EXPECT_EQ(differences(snapshot(mirror(), {"products"}), before), "");
}

// A new revision that the network publishes broken never replaces the product the mirror holds,
// nor does a product list that does not verify replace the list. (The network signs its texts
// anew whenever it is written: the list the mirror holds changes with every good run.)
TEST_F(Mirror, BrokenNetworksLeaveTheMirrorIntact) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network).status, 0);

  const std::pair<upn::fault_t, upn::target_t> faults[] = {
      {upn::fault_t::changed_byte, upn::target_t::current}, {upn::fault_t::other_key, upn::target_t::current},
      {upn::fault_t::no_trailer, upn::target_t::current},   {upn::fault_t::changed_byte, upn::target_t::state},
      {upn::fault_t::older_revision, upn::target_t::state}, {upn::fault_t::wrong_size, upn::target_t::state},
      {upn::fault_t::wrong_md5, upn::target_t::state},      {upn::fault_t::case_duplicate, upn::target_t::state},
      {upn::fault_t::dotdot_name, upn::target_t::state},    {upn::fault_t::absolute_name, upn::target_t::state},
      {upn::fault_t::truncated_z0, upn::target_t::state},
  };
  for (const auto& [fault, target] : faults) {
    SCOPED_TRACE(std::to_string(static_cast<int>(fault)) + "@" + std::to_string(static_cast<int>(target)));
    upn::network_t broken = network_v1();
    broken.products[1].revisions = {{r3,
                                     {upn::make_file("bases/a.dat", 6000, 11, true), upn::make_file("bases/b.dat", 5000, 12),
                                      upn::make_file("bases/d.dat", 2000, 13)},
                                     {}}};
    broken.products[1].fault = fault;
    broken.products[1].fault_target = target;
    upn::write(network.root(), broken, network.key());
    const auto before = snapshot(mirror(), {"products"});
    const program_run_t r = run(network);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Product '10-kstbases': updated successfully"), std::string::npos) << r.out;
    EXPECT_EQ(differences(snapshot(mirror(), {"products"}), before), "");
  }

  upn::network_t broken_list = network_v1();
  broken_list.products_fault = upn::fault_t::changed_byte;
  upn::write(network.root(), broken_list, network.key());
  const auto before = snapshot(dir_ / "www");
  const program_run_t listed = run(network);
  EXPECT_EQ(listed.status, 7) << listed.out;
  const program_run_t named = run(network, {"--product=10-kstbases"});
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_TRUE(named.has_line("Product '05-kstmeta': invalid product on UPN server [rc:107]")) << named.out;
  EXPECT_EQ(differences(snapshot(dir_ / "www"), before), "");
}

// The first server fails; the second answers, and stays first for the rest of the run.
TEST_F(Mirror, TurnsToTheNextServer) {
  upn::served_network_t network(network_v1());
  kst_testing::scripted_answer_t unavailable;
  unavailable.status = 503;
  kst_testing::scripted_http_server_t failing({{"*", {unavailable}}});
  const program_run_t r = run(network, {"--server=" + failing.address(), "--server=" + network.server()});
  ASSERT_EQ(r.status, 0) << r.out;
  // Only the first file was asked of it (the transfer client may retry it there).
  EXPECT_FALSE(failing.requests().empty());
  for (const kst_testing::scripted_request_t& request : failing.requests())
    EXPECT_EQ(request.path, network.base_path() + "products");
  EXPECT_EQ(differences(snapshot(mirror()), snapshot(network.base_dir(), {"diffs"})), "");
}

// With the file protocol the network is a directory; the server list plays no part.
TEST_F(Mirror, FromADirectory) {
  upn::served_network_t network(network_v1());
  const program_run_t r = run(network, {"--proto=file", "--update-url=" + network.root() + "/update",
                                        "--server=unknown.invalid"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(differences(snapshot(mirror()), snapshot(network.base_dir(), {"diffs"})), "");
}

TEST_F(Mirror, ArchiveAndListing) {
  upn::served_network_t network(network_v1());
  const program_run_t packed = run(network, {"--archive"});
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string zip = path() + "/mirror.zip";
  EXPECT_TRUE(packed.has_line("Packing repository to zip archive...")) << packed.out;
  EXPECT_TRUE(packed.has_line("Repository checked-out in '" + zip + "'")) << packed.out;
  EXPECT_EQ(snapshot(path()), (std::map<std::string, std::string>{{"mirror.zip", kst_testing::read_file(zip)}}));
  const program_run_t test = derevoved_testing::run_command({"unzip", "-t", zip});
  EXPECT_EQ(test.status, 0) << test.out;
  const program_run_t comment = derevoved_testing::run_command({"unzip", "-z", zip});
  EXPECT_NE(comment.out.find("=== KESTREL VALID MIRROR ZIP ==="), std::string::npos) << comment.out;
  const program_run_t names = derevoved_testing::run_command({"unzip", "-Z1", zip});
  EXPECT_NE(names.out.find("12.00/kstbases/current\n"), std::string::npos) << names.out;
  EXPECT_EQ(names.out.find(".auth"), std::string::npos) << names.out;
  EXPECT_EQ(names.out.find(".shadow"), std::string::npos) << names.out;

  const program_run_t listing = run(network, {"--show-products", "--path=" + (dir_ / "untouched")});
  EXPECT_EQ(listing.status, 0) << listing.out;
  EXPECT_EQ(listing.lines(), (std::vector<std::string>{"Checking-out product's list...", "05-kstmeta", "10-kstbases",
                                                       "15-kstappcntrl", "15-ksthashdb"}));
  EXPECT_FALSE(fs::exists(dir_ / "untouched"));
}

}  // namespace
