// Repository mode of the built program against the test update network on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "cache/file_damage.h"
#include "nginx.h"
#include "program_runner.h"
#include "test_pki.h"
#include "tinyproxy.h"

namespace {

namespace fs = std::filesystem;
namespace upn = kst_testing::upn;
using derevoved_testing::differences;
using derevoved_testing::program_run_t;
using derevoved_testing::snapshot;

const std::string r1 = "12020240101000000";

upn::network_t network_v1() {
  upn::network_t network;
  network.products = {
      {"05-kstmeta", {{r1, {upn::make_file("meta.xml", 300, 6)}, {}}}},
      {"10-kstbases",
       {{r1,
         {upn::make_file("bases/a.dat", 6000, 1, true), upn::make_file("bases/b.dat", 5000, 2),
          upn::make_file("bases/c.lzma", 4000, 3)},
         {"bases", "bases/empty"}}}},
      {"15-kstappcntrl", {{r1, {upn::make_file("app.dat", 1000, 7)}, {}}}},
      {"15-ksthashdb", {{r1, {upn::make_file("hash.dat", 1000, 8)}, {}}}},
  };
  return network;
}

upn::product_t& product(upn::network_t& network, const std::string& name) {
  for (upn::product_t& p : network.products)
    if (p.name == name) return p;
  throw std::runtime_error("no product " + name);
}

const std::vector<std::string> settings_files = {".proto", ".url",       ".version",      ".cdn-mode",
                                                 ".servers", ".auth",    ".cert-mode",    ".cert-file",
                                                 ".cert-revoked", ".ssh-mode", ".ssh-pubkey", ".ssh-prikey"};

class Download : public ::testing::Test {
 protected:
  std::string path() const { return dir_ / "repo"; }

  program_run_t run(const upn::served_network_t& network, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args{"--path=" + path()};
    args.insert(args.end(), more.begin(), more.end());
    return derevoved_testing::run_program(derevoved_testing::network_switches(network, args));
  }

  // Nothing of the run's own is left in the download directory.
  void expect_no_leftovers(const std::string& dir) const {
    EXPECT_FALSE(fs::exists(dir + "/.server"));
    for (const std::string& name : settings_files) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-download"};
};

TEST_F(Download, TheRepositoryAndThenNothingMore) {
  upn::served_network_t network(network_v1());
  const program_run_t first = run(network);
  ASSERT_EQ(first.status, 0) << first.out;
  for (const char* line : {"Checking-out product's list...", "05-kstmeta", "10-kstbases", "15-kstappcntrl",
                           "15-ksthashdb", "Product '10-kstbases': updated successfully [rc:2]"})
    EXPECT_TRUE(first.has_line(line)) << line << "\n" << first.out;
  EXPECT_TRUE(first.has_line("Repository checked-out in '" + path() + "'")) << first.out;
  const upn::network_t v1 = network_v1();
  const std::string revision = path() + "/10-kstbases/" + r1 + "/";
  EXPECT_EQ(kst_testing::read_file(revision + "bases/a.dat"), v1.products[1].revisions[0].files[0].content);
  EXPECT_EQ(kst_testing::read_file(revision + "bases/b.dat"), v1.products[1].revisions[0].files[1].content);
  EXPECT_EQ(kst_testing::read_file(revision + "bases/c.lzma"),
            kst_testing::read_file(network.base_dir() + "/kstbases/" + r1 + "/bases/c.lzma"));
  EXPECT_TRUE(fs::is_directory(revision + "bases/empty"));
  expect_no_leftovers(path());

  // Nothing changed: only the signed texts are fetched.
  const program_run_t again = run(network, {"--log=" + (dir_ / "again.log")});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(again.has_line("Product '10-kstbases': up-to-date, no changes [rc:1]")) << again.out;
  const std::vector<std::string> fetched = derevoved_testing::requested_paths(kst_testing::read_file(dir_ / "again.log"));
  EXPECT_FALSE(fetched.empty());
  for (const std::string& name : fetched)
    EXPECT_TRUE(name.ends_with("/products") || name.ends_with("/current") || name.ends_with("/state.z0")) << name;
  expect_no_leftovers(path());
}

TEST_F(Download, ListingTouchesNoDownloadDirectory) {
  upn::network_t described = network_v1();
  described.extra_listed = {"20-kstagent"};
  upn::served_network_t network(described);
  const program_run_t listing = run(network, {"--show-products"});
  EXPECT_EQ(listing.status, 0) << listing.out;
  EXPECT_EQ(listing.lines(), (std::vector<std::string>{"Checking-out product's list...", "05-kstmeta", "10-kstbases",
                                                       "15-kstappcntrl", "15-ksthashdb", "20-kstagent"}));
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Download, ArchiveHoldsTheRepositoryAndItsMarker) {
  upn::served_network_t network(network_v1());
  const program_run_t packed = run(network, {"--archive"});
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string zip = path() + "/repository.zip";
  EXPECT_TRUE(packed.has_line("Packing repository to zip archive...")) << packed.out;
  EXPECT_TRUE(packed.has_line("Repository checked-out in '" + zip + "'")) << packed.out;
  EXPECT_EQ(derevoved_testing::snapshot(path()).size(), 1u);
  EXPECT_EQ(derevoved_testing::run_command({"unzip", "-tq", zip}).status, 0);
  EXPECT_NE(derevoved_testing::run_command({"unzip", "-z", zip}).out.find("=== KESTREL VALID REPOSITORY ZIP ==="),
            std::string::npos);
  const std::string names = derevoved_testing::run_command({"unzip", "-Z1", zip}).out;
  EXPECT_NE(names.find("10-kstbases/" + r1 + "/bases/b.dat\n"), std::string::npos) << names;
  for (const std::string& name : settings_files) EXPECT_EQ(names.find(name + "\n"), std::string::npos) << name;
}

// Without --strict a failing product lets the run go on and end well; with it a failing
// critical product ends the run with its code, a failing non-critical one does not.
TEST_F(Download, StrictStopsAtAFailingCriticalProduct) {
  upn::network_t described = network_v1();
  product(described, "10-kstbases").fault = upn::fault_t::wrong_md5;
  product(described, "15-ksthashdb").fault = upn::fault_t::wrong_md5;
  upn::served_network_t network(described);

  const program_run_t lenient = run(network, {"--archive"});
  EXPECT_EQ(lenient.status, 0) << lenient.out;
  EXPECT_TRUE(lenient.has_line("Product '10-kstbases': I/O error [rc:103]")) << lenient.out;
  EXPECT_TRUE(lenient.has_line("Product '15-ksthashdb': I/O error [rc:103]")) << lenient.out;
  EXPECT_TRUE(fs::exists(path() + "/repository.zip"));

  fs::remove_all(path());
  const program_run_t strict = run(network, {"--strict"});
  EXPECT_EQ(strict.status, 8) << strict.out;
  EXPECT_FALSE(strict.has_line("Downloading product '15-kstappcntrl'...")) << strict.out;
  EXPECT_EQ(strict.out.find("checked-out"), std::string::npos) << strict.out;

  const program_run_t non_critical = run(network, {"--strict", "--product=15-ksthashdb"});
  EXPECT_EQ(non_critical.status, 0) << non_critical.out;
  EXPECT_TRUE(non_critical.has_line("Product '15-kstappcntrl': updated successfully [rc:2]")) << non_critical.out;
  // Named products: the network's list is not asked for.
  EXPECT_FALSE(non_critical.has_line("Checking-out product's list...")) << non_critical.out;
}

// A new revision is taken only when every file it keeps from the revision before holds what
// its signed listing says. A listing that gives a kept file another digest fails the product
// (with --strict the run), the server's copy matching it no more; a kept file damaged in place
// with its time kept is replaced by the next update.
TEST_F(Download, KeptFilesHoldWhatTheNewListingSays) {
  const std::string r2 = "12020240102000000";
  const upn::revision_t a{
      r1, {upn::make_file("bases/av-2.dat", 9000, 1), upn::make_file("bases/b.dat", 5000, 2)}, {"bases"}};
  upn::revision_t b = a;
  b.number = r2;
  b.files[1].content.replace(100, 50, std::string(50, 'x'));
  upn::network_t described = network_v1();
  product(described, "10-kstbases").revisions = {a};
  upn::served_network_t network(described);
  ASSERT_EQ(run(network, {"--product=10-kstbases"}).status, 0);
  const std::string product_dir = path() + "/10-kstbases/";
  const auto held = snapshot(product_dir + r1);

  product(described, "10-kstbases").revisions = {a, b};
  product(described, "10-kstbases").fault = upn::fault_t::wrong_md5;
  upn::write(network.root(), described, network.key());
  const program_run_t refused = run(network, {"--product=10-kstbases", "--strict"});
  EXPECT_EQ(refused.status, 8) << refused.out;
  EXPECT_TRUE(refused.has_line("Product '10-kstbases': I/O error [rc:103]")) << refused.out;
  EXPECT_FALSE(fs::exists(product_dir + r2));
  EXPECT_EQ(differences(snapshot(product_dir + r1), held), "");

  product(described, "10-kstbases").fault = upn::fault_t::none;
  upn::write(network.root(), described, network.key());
  server::repository::testing::damage_keeping_time(product_dir + r1 + "/bases/av-2.dat");
  const program_run_t repaired = run(network, {"--product=10-kstbases", "--strict"});
  ASSERT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_TRUE(repaired.has_line("Product '10-kstbases': updated successfully [rc:2]")) << repaired.out;
  for (const upn::file_t& file : b.files)
    EXPECT_EQ(kst_testing::read_file(product_dir + r2 + "/" + file.name), file.content) << file.name;
}

// A run keeps the digests of the files it fetched beside them, and the next run takes them for
// files of the very identity they had: a record made to claim other content for a file is
// believed, and the revision found damaged is fetched again; a file changed since is read.
TEST_F(Download, TheNextRunTakesTheKeptDigests) {
  upn::served_network_t network(network_v1());
  ASSERT_EQ(run(network, {"--product=10-kstbases"}).status, 0);
  const std::string revision = path() + "/10-kstbases/" + r1 + "/";
  const std::string kept = kst_testing::read_file(revision + ".digests");
  struct stat st {};
  ASSERT_EQ(::stat((revision + "bases/b.dat").c_str(), &st), 0);
  const std::string b_id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " ";
  std::size_t at = kept.find("\n" + b_id);
  ASSERT_NE(at, std::string::npos) << kept;
  at = kept.find('\n', at + 1) - 32;
  std::string forged = kept;
  forged.replace(at, 32, std::string(32, '0'));
  kst_testing::write_file(revision + ".digests", forged);

  const program_run_t believed = run(network, {"--product=10-kstbases"});
  ASSERT_EQ(believed.status, 0) << believed.out;
  EXPECT_TRUE(believed.has_line("Product '10-kstbases': updated successfully [rc:2]")) << believed.out;
  const program_run_t again = run(network, {"--product=10-kstbases"});
  EXPECT_TRUE(again.has_line("Product '10-kstbases': up-to-date, no changes [rc:1]")) << again.out;

  // Bytes changed with the modification time kept: the record is not taken, the file is read.
  server::repository::testing::damage_keeping_time(revision + "bases/b.dat");
  const program_run_t repaired = run(network, {"--product=10-kstbases"});
  EXPECT_TRUE(repaired.has_line("Product '10-kstbases': updated successfully [rc:2]")) << repaired.out;
  EXPECT_EQ(kst_testing::read_file(revision + "bases/b.dat"), network_v1().products[1].revisions[0].files[1].content);
}

// Every exit code a run can end with.
TEST_F(Download, ExitCodes) {
  upn::served_network_t good(network_v1());
  upn::network_t described = network_v1();
  described.products_fault = upn::fault_t::changed_byte;
  upn::served_network_t bad_list(described);
  kst_testing::test_ca_t other_ca("Other authority");
  kst_testing::write_file(dir_ / "other-ca.pem", other_ca.certificate());
  upn::serve_options_t over_tls;
  over_tls.tls = true;
  upn::served_network_t tls(network_v1(), over_tls);
  fs::create_directory(dir_ / "taken.zip");

  struct case_t {
    const upn::served_network_t* network;
    std::vector<std::string> more;
    int status;
  } cases[] = {
      {&good, {}, 0},
      {&good, {"--update-key=" + (dir_ / "none.upub")}, 1},
      {&good, {"--server=127.0.0.1:" + std::to_string(kst_testing::free_tcp_port())}, 5},
      // Every product fails, each with the code of the first failure.
      {&tls, {"--proto=https", "--cert-mode=valid", "--cert-file=" + (dir_ / "other-ca.pem"), "--product=10-kstbases"},
       6},
      {&bad_list, {}, 7},
      {&good, {"--strict", "--product=20-kstagent"}, 9},
      // The zip cannot take the place of a directory: a run error.
      {&good, {"--archive", "--path=" + (dir_ / "taken.zip")}, 4},
  };
  for (const case_t& c : cases) {
    const program_run_t r = run(*c.network, c.more);
    EXPECT_EQ(r.status, c.status) << r.out;
    expect_no_leftovers(path());
  }
  // Nothing of the failed archive run either: no zip, no work directory.
  EXPECT_TRUE(fs::is_empty(dir_ / "taken.zip"));
  EXPECT_EQ(derevoved_testing::snapshot(dir_.path(), {"repo"}),
            (std::map<std::string, std::string>{{"other-ca.pem", other_ca.certificate()}}));
}

// A configuration file as users write it: its server on a line of its own, indented, and a
// proxy written with its scheme, which carries the requests.
TEST_F(Download, AConfigurationAsUsersWriteIt) {
  if (const std::string why = kst_testing::tinyproxy_t::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const upn::served_network_t network(network_v1());
  const kst_testing::tinyproxy_t proxy;
  const auto config = [&](const std::string& name, const std::string& proxy_element) {
    kst_testing::write_file(dir_ / name, "<?xml version=\"1.0\"?>\n"
                                         "<derevoved version=\"10\">\n"
                                         "  <update>\n"
                                         "    <servers>\n"
                                         "      <server>\n"
                                         "        " + network.server() + "\n"
                                         "      </server>\n"
                                         "    </servers>\n" +
                                         proxy_element + "  </update>\n</derevoved>\n");
    return dir_ / name;
  };
  const std::string proxy_port = std::to_string(proxy.port());
  const std::pair<std::string, std::size_t> cases[] = {
      {config("direct.xml", ""), 0},
      {config("proxied.xml", "    <proxy host=\"http://127.0.0.1\" port=\"" + proxy_port + "\"/>\n"), 1},
  };
  // The proxy logs each request it takes.
  const std::string products = "GET http://" + network.server() + network.base_path() + "products ";
  int runs = 0;
  for (const auto& [file, through_proxy] : cases) {
    SCOPED_TRACE(file);
    const std::size_t before = derevoved_testing::occurrences(proxy.log(), products);
    // No switch names a server: the file's are used.
    const program_run_t r = derevoved_testing::run_program(
        {"--path=" + (dir_ / ("run" + std::to_string(++runs))), "--config=" + file,
         "--update-key=" + network.key_dir() + "/update.upub", "--proto=http", "--ipc"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has_line("Product '10-kstbases': updated successfully [rc:2]")) << r.out;
    EXPECT_EQ(derevoved_testing::occurrences(proxy.log(), products), before + through_proxy) << proxy.log();
  }
}

// A run out of descriptors, or of threads and processes, says so: the message never names a
// device that is not functioning, nor a server that cannot be reached where none was tried.
TEST_F(Download, ARunUnderAProcessLimitNamesTheLimit) {
  upn::served_network_t served(network_v1());
  const std::string key_file = served.key_dir() + "/update.upub";
  const std::string key = "unable to open file \"" + key_file + "\" because of ";
  const std::string connection = "Couldn't connect to server (error 7) because of unable to open socket because of ";
  const struct {
    std::string fault;
    int status;
    std::string line;  // on the console, or with `logged` in an ERR line of the log
    bool logged;
  } cases[] = {
      {"KST_FAULT_OPEN=" + std::to_string(EMFILE) + ",1,0," + key_file, 1,
       key + "The system cannot open the file (code=4)", false},
      {"KST_FAULT_OPEN=" + std::to_string(EAGAIN) + ",1,0," + key_file, 1,
       key + "Insufficient system resources exist to complete the requested service (code=1450)", false},
      {"KST_FAULT_SOCKET=" + std::to_string(EMFILE) + ",0", 5,
       connection + "too many open files (errno=24) (Win32: the system cannot open the file (code=4))", true},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string log = dir_ / ("run" + std::to_string(++runs) + ".log");
    const program_run_t r = derevoved_testing::run_program(
        {"--update-key=" + key_file, "--proto=http", "--path=" + path(), "--server=" + served.server(), "--log=" + log},
        {"LD_PRELOAD=" KST_TEST_FAULTS_LIBRARY, c.fault});
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.logged) {
      EXPECT_TRUE(derevoved_testing::logged_error(kst_testing::read_file(log), c.line)) << kst_testing::read_file(log);
    } else {
      EXPECT_TRUE(r.has_line(c.line)) << r.out;
    }
  }
}

// Without --ipc the console stays quiet; the log holds the reason of every failure at ERROR: a
// list that cannot be had or is refused, a product that fails, in both modes.
TEST_F(Download, FailuresSayWhyInTheLog) {
  upn::network_t broken = network_v1();
  broken.products_fault = upn::fault_t::changed_byte;
  upn::served_network_t bad_list(broken);
  upn::network_t bad_product = network_v1();
  product(bad_product, "10-kstbases").fault = upn::fault_t::wrong_md5;
  upn::served_network_t bad_file(bad_product);
  const std::string unreachable = "--server=127.0.0.1:" + std::to_string(kst_testing::free_tcp_port());
  const struct {
    const upn::served_network_t* network;
    std::vector<std::string> more;
    int status;
    std::string reason;  // in an ERR line of the log
  } cases[] = {
      {&bad_file, {unreachable}, 5, "Couldn't connect to server"},
      {&bad_file, {unreachable, "--mode=mirror"}, 5, "Couldn't connect to server"},
      {&bad_list, {}, 7, "invalid 'products' file because of"},
      {&bad_list, {"--mode=mirror"}, 7, "Unable to verify signature"},
      {&bad_file, {"--strict"}, 8, "has incorrect hash"},
      {&bad_file, {"--strict", "--mode=mirror"}, 8, "has incorrect hash"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.more));
    const std::string log = dir_ / ("run" + std::to_string(++runs) + ".log");
    std::vector<std::string> args{"--update-key=" + c.network->key_dir() + "/update.upub", "--proto=http",
                                  "--path=" + path(), "--log=" + log};
    if (c.more.empty() || c.more[0] != unreachable) args.push_back("--server=" + c.network->server());
    args.insert(args.end(), c.more.begin(), c.more.end());
    const program_run_t r = derevoved_testing::run_program(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(derevoved_testing::logged_error(kst_testing::read_file(log), c.reason)) << kst_testing::read_file(log);
  }
}

// MD5 that cannot be had on any thread but the main one (a crypto provider without it there): a
// digest taken on another thread fails as the file's check, with its reason, as one taken by the
// check itself does. The product fails, the run ends with its own exit code and installs nothing
// it did not check. A mirror fails at the long file, whose digest has a thread of its own; a
// repository already at its first product's short file, checked on a thread of the check queue.
TEST_F(Download, ADigestThatCannotBeTakenFailsTheProductNotTheProgram) {
  upn::network_t network = network_v1();
  product(network, "10-kstbases").revisions[0].files.push_back(upn::make_file("bases/big.dat", 3 << 20, 9));
  upn::served_network_t served(network);
  for (const std::string mode : {"mirror", "repository"}) {
    SCOPED_TRACE(mode);
    const std::string log = dir_ / (mode + ".log");
    const program_run_t r = derevoved_testing::run_program(
        derevoved_testing::network_switches(served, {"--path=" + path(), "--log=" + log, "--strict", "--mode=" + mode}),
        {"LD_PRELOAD=" KST_TEST_FAULTS_LIBRARY, "KST_FAULT_MD5_OFF_MAIN=1"});
    EXPECT_EQ(r.status, 4) << r.out;
    const std::string logged = kst_testing::read_file(log);
    EXPECT_TRUE(derevoved_testing::logged_error(logged, "unable to initialize hash context")) << logged;
    if (mode == "mirror") {
      EXPECT_TRUE(r.has_line("Product '10-kstbases': update error [rc:100]")) << r.out;
    }
    for (const auto& [name, content] : snapshot(path())) EXPECT_EQ(name.find("big.dat"), std::string::npos) << name;
    expect_no_leftovers(path());
  }
}

// A thread that cannot start, at any start of a run and at every one after it: the run ends by
// itself, never by an abort or a hang. Only the console signal thread is one the run cannot do
// without: it ends the run at start-up with the program's own exit code, before anything is
// installed. The work of every other thread (the checks, the digests, the listing proofs, the
// progress lines' flushing) runs on the thread that asked for it, and the run installs what a
// run without the fault installs.
TEST_F(Download, AThreadThatCannotStartNeverAbortsTheRun) {
  upn::network_t network = network_v1();
  product(network, "10-kstbases").revisions[0].files.push_back(upn::make_file("bases/big.dat", 3 << 20, 9));
  upn::served_network_t served(network);
  // The revisions' digest caches record the files' identities, which differ from run to run.
  const std::vector<std::string> skip = {".digests"};
  struct faulty_run_t {
    program_run_t run;
    std::string report;  // of the fault library
    std::string log;
  };
  int runs = 0;
  const auto run_with = [&](const std::string& mode, const std::string& destination, const std::string& faults) {
    const std::string name = dir_ / ("run" + std::to_string(++runs));
    kst_testing::child_process_t::options_t options;
    options.output_file = name + ".out";
    options.environment = {"LD_PRELOAD=" KST_TEST_FAULTS_LIBRARY, "KST_FAULT_REPORT=" + name + ".report"};
    if (!faults.empty()) options.environment.push_back("KST_FAULT_THREADS_FROM=" + faults);
    std::vector<std::string> argv{KST_DEREVOVED_PROGRAM};
    for (const std::string& a : derevoved_testing::network_switches(
             served, {"--path=" + destination, "--log=" + name + ".log", "--strict", "--mode=" + mode}))
      argv.push_back(a);
    kst_testing::child_process_t program(argv, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (program.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool hung = program.running();
    program_run_t r{hung ? -1 : program.wait(), kst_testing::read_file(name + ".out")};
    if (hung) {
      program.stop();
      ADD_FAILURE() << "still running after a minute\n" << r.out;
    }
    // A program that aborted wrote no report.
    const auto text = [](const std::string& file) { return fs::exists(file) ? kst_testing::read_file(file) : ""; };
    return faulty_run_t{r, text(name + ".report"), text(name + ".log")};
  };
  const auto figure = [](const std::string& report, const std::string& name) {
    const std::size_t at = report.find(name + " ");
    return at == std::string::npos ? -1L : std::stol(report.substr(at + name.size() + 1));
  };
  for (const std::string mode : {"repository", "mirror"}) {
    SCOPED_TRACE(mode);
    const std::string whole = dir_ / (mode + "-whole");
    const faulty_run_t clean = run_with(mode, whole, "");
    ASSERT_EQ(clean.run.status, 0) << clean.run.out;
    const long starts = figure(clean.report, "thread-starts");
    ASSERT_GT(starts, 0) << clean.report;
    const auto expected = snapshot(whole, skip);
    std::string figures = mode + ": " + std::to_string(starts) + " thread starts; exit codes";
    for (long k = 1; k <= starts + 1; ++k) {
      SCOPED_TRACE(k);
      const std::string destination = dir_ / (mode + "-from-" + std::to_string(k));
      const faulty_run_t faulty = run_with(mode, destination, std::to_string(k));
      const program_run_t& r = faulty.run;
      figures += " " + std::to_string(r.status);
      if (k <= starts) {
        EXPECT_GT(figure(faulty.report, "injected"), 0) << faulty.report;
      }
      const auto installed = snapshot(destination, skip);
      if (r.status == 0) {
        EXPECT_EQ(differences(expected, installed), "") << r.out;
      } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "Unable to install signal handlers\n");
        EXPECT_TRUE(derevoved_testing::logged_error(faulty.log, "unable to create LWP \"console\" because of resource "
                                                                "temporarily unavailable"))
            << faulty.log;
        EXPECT_TRUE(installed.empty());
      }
      fs::remove_all(destination);
    }
    std::printf("%s\n", figures.c_str());
  }
}

// Ctrl+C in the middle of a slow download: the product ends as interrupted, no later product
// starts, the run exits with 2 and leaves no part of a revision behind.
TEST_F(Download, InterruptedWhileDownloading) {
  upn::network_t described = network_v1();
  product(described, "10-kstbases").revisions[0].files.push_back(upn::make_file("bases/big.dat", 4 << 20, 9));
  const upn::key_t key;
  key.save_public(dir_ / "update.upub");
  upn::write(dir_ / "www", described, key);
  kst_testing::nginx_t slow({.root = dir_ / "www", .server_directives = "limit_rate 256k;"});

  kst_testing::child_process_t program = derevoved_testing::start_program(
      {"--update-key=" + (dir_ / "update.upub"), "--proto=http", "--server=" + slow.address(), "--ipc",
       "--path=" + path()},
      dir_ / "out");
  const std::string started = "10-kstbases: http://" + slow.address() + "/update/12.00/kstbases/" + r1 + "/bases/big.dat";
  program.wait_for_text(dir_ / "out", started);
  ASSERT_NE(kst_testing::read_file(dir_ / "out").find(started), std::string::npos) << kst_testing::read_file(dir_ / "out");
  ASSERT_TRUE(program.signal(SIGINT));
  EXPECT_EQ(program.wait(), 2);

  const program_run_t interrupted{2, kst_testing::read_file(dir_ / "out")};
  EXPECT_TRUE(interrupted.has_line("Product '10-kstbases': update interrupted [rc:108]")) << interrupted.out;
  EXPECT_FALSE(interrupted.has_line("Downloading product '15-kstappcntrl'...")) << interrupted.out;
  if (fs::exists(path() + "/10-kstbases")) {
    for (const auto& entry : fs::recursive_directory_iterator(path() + "/10-kstbases"))
      EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
  expect_no_leftovers(path());
}

}  // namespace
