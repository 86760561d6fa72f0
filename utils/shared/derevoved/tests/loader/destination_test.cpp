// The destination of a run, in both modes, against the test update network: one run at a time,
// a run interrupted or killed while a transfer is stalled, and a destination that fills up.
#include <signal.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "nginx.h"
#include "program_runner.h"
#include "scripted_http_server.h"

namespace {

namespace fs = std::filesystem;
namespace upn = kst_testing::upn;
using derevoved_testing::program_run_t;
using derevoved_testing::snapshot;
using clock_type = std::chrono::steady_clock;

const std::string r1 = "12020240101000000";
const std::string r2 = "12020240102000000";

upn::network_t network_v1() {
  upn::network_t network;
  network.products = {
      {"05-kstmeta", {{r1, {upn::make_file("meta.xml", 300, 6)}, {}}}},
      {"10-kstbases",
       {{r1, {upn::make_file("bases/a.dat", 6000, 1, true), upn::make_file("bases/b.dat", 5000, 2)}, {"bases"}}}},
      {"15-kstappcntrl", {{r1, {upn::make_file("app.dat", 1000, 7)}, {}}}},
      {"15-ksthashdb", {{r1, {upn::make_file("hash.dat", 1000, 8)}, {}}}},
  };
  return network;
}

// The bases with one more file, of `size` bytes.
upn::network_t network_with(const std::string& name, std::size_t size) {
  upn::network_t network = network_v1();
  upn::revision_t next = network.products[1].revisions[0];
  next.number = r2;
  next.files.push_back(upn::make_file(name, size, 9));
  network.products[1].revisions.push_back(next);
  return network;
}

struct run_mode_t {
  const char* name;
  std::vector<std::string> switches;
  std::string bases;  // the directory of the bases product, under the destination
};

const run_mode_t modes[] = {
    {"repository", {}, "/10-kstbases"},
    {"mirror", {"--mode=mirror"}, "/12.00/kstbases"},
};

// Every name under `root` that a run must not leave behind: work directories, their temporary
// names, update directories, the lock file and the temporary files of unfinished writes.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const std::string name = it->path().filename();
    if (name.starts_with(".server") || name.starts_with(".shadow") || name.starts_with(".update-") ||
        name == ".kstderevoved.lock" || name.find(".tmp-") != std::string::npos)
      found.push_back(fs::relative(it->path(), root));
  }
  return found;
}

class Destination : public ::testing::Test {
 protected:
  std::string dest() const { return dir_ / "dest"; }

  std::vector<std::string> args(const run_mode_t& mode, const std::string& server,
                                const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all = {"--update-key=" + (dir_ / "update.upub"), "--proto=http", "--server=" + server,
                                    "--ipc", "--path=" + dest()};
    all.insert(all.end(), mode.switches.begin(), mode.switches.end());
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // The network in the test's directory, signed with the test's key.
  void publish(const upn::network_t& network) {
    upn::write(dir_ / "www", network, key_);
    key_.save_public(dir_ / "update.upub");
  }

  // Starts a run whose transfers give up only after ten minutes of silence.
  kst_testing::child_process_t start(const std::vector<std::string>& args, const std::string& output) const {
    std::vector<std::string> argv{KST_DEREVOVED_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    kst_testing::child_process_t::options_t options;
    options.output_file = output;
    options.environment = {"KSTCSD_HTTP_TIMEOUT=600"};
    return kst_testing::child_process_t(argv, options);
  }

  // Waits (at most a minute) until the output holds `text`.
  static bool wait_for_output(const std::string& output, const std::string& text) {
    for (const auto deadline = clock_type::now() + std::chrono::minutes(1); clock_type::now() < deadline;) {
      if (fs::exists(output) && kst_testing::read_file(output).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  kst_testing::temp_dir_t dir_{"kst-derevoved-dest"};
  upn::key_t key_;
};

// A network whose "bases/big.dat" stalls after its first thousand bytes: nginx serves the rest
// and hands that file to a scripted server that goes silent.
class stalled_network_t {
 public:
  explicit stalled_network_t(const std::string& root) {
    kst_testing::scripted_answer_t stalling;
    stalling.body = std::string(100, 'x');
    stalling.repeat = 1000;
    stalling.stall_after = 1000;
    stalling.stall_seconds = 600;
    files_ = std::make_unique<kst_testing::scripted_http_server_t>(
        kst_testing::scripted_http_server_t::script_t{{"*", {stalling}}});
    front_ = std::make_unique<kst_testing::nginx_t>(kst_testing::nginx_options_t{
        .root = root,
        .server_directives = "location ~ /big\\.dat$ { proxy_pass http://" + files_->address() +
                             "; proxy_buffering off; proxy_read_timeout 600s; }\n"});
  }
  std::string address() const { return front_->address(); }
  // The progress line of the big file once the server has gone silent.
  static std::string stalled_line() { return "/big.dat 1000/100000 [1%]"; }

 private:
  std::unique_ptr<kst_testing::scripted_http_server_t> files_;
  std::unique_ptr<kst_testing::nginx_t> front_;
};

// While a run works in a destination, a second run there is refused at once and touches
// nothing. A console signal ends the first run while its transfer is stalled, and the next run
// finds nothing of it.
TEST_F(Destination, ARunHoldsItUntilItEndsAndASignalEndsItWhileStalled) {
  publish(network_with("bases/big.dat", 100000));
  const stalled_network_t stalled(dir_ / "www");
  const kst_testing::nginx_t plain({.root = dir_ / "www"});
  for (const auto& [mode, sig] : {std::pair{modes[0], SIGINT}, std::pair{modes[1], SIGTERM}}) {
    SCOPED_TRACE(mode.name);
    fs::remove_all(dest());
    const std::string output = dir_ / (std::string(mode.name) + ".out");
    kst_testing::child_process_t first = start(args(mode, stalled.address()), output);
    ASSERT_TRUE(wait_for_output(output, stalled_network_t::stalled_line())) << kst_testing::read_file(output);

    const auto held = snapshot(dest());
    EXPECT_EQ(held.count(".kstderevoved.lock"), 1u);
    const program_run_t second = derevoved_testing::run_program(args(mode, plain.address()));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "Directory \"" + dest() + "\" is in use by another run of kstderevoved\n");
    EXPECT_EQ(derevoved_testing::differences(held, snapshot(dest())), "");

    ASSERT_TRUE(first.signal(sig));
    const auto signalled = clock_type::now();
    while (first.running() && clock_type::now() - signalled < std::chrono::minutes(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - signalled);
    ASSERT_FALSE(first.running()) << "still running a minute after the signal";
    EXPECT_EQ(first.wait(), 2);
    RecordProperty(std::string(mode.name) + "_interrupt_ms", static_cast<int>(took.count()));
    std::printf("%s run ended %lld ms after the signal\n", mode.name, static_cast<long long>(took.count()));
    const program_run_t interrupted{2, kst_testing::read_file(output)};
    EXPECT_TRUE(interrupted.has_line("Product '10-kstbases': update interrupted [rc:108]")) << interrupted.out;
    EXPECT_EQ(leftovers(dest()), std::vector<std::string>{});

    const program_run_t next = derevoved_testing::run_program(args(mode, plain.address()));
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(next.has_line("Product '10-kstbases': updated successfully [rc:2]")) << next.out;
    EXPECT_EQ(leftovers(dest()), std::vector<std::string>{});
  }
}

// A run killed while its transfer is stalled leaves its work directory (with its marker), its
// lock file and, in repository mode, the update directory of the product; killed at other
// moments, the temporary files of the settings files and of the mirror's product list it was
// writing: the next run takes them over and leaves nothing of them.
TEST_F(Destination, AKilledRunIsTakenOverByTheNext) {
  publish(network_with("bases/big.dat", 100000));
  const stalled_network_t stalled(dir_ / "www");
  const kst_testing::nginx_t plain({.root = dir_ / "www"});
  for (const run_mode_t& mode : modes) {
    SCOPED_TRACE(mode.name);
    fs::remove_all(dest());
    const std::string output = dir_ / (std::string(mode.name) + ".out");
    kst_testing::child_process_t killed = start(args(mode, stalled.address()), output);
    ASSERT_TRUE(wait_for_output(output, stalled_network_t::stalled_line())) << kst_testing::read_file(output);
    ASSERT_TRUE(killed.signal(SIGKILL));
    EXPECT_EQ(killed.wait(), -1);
    EXPECT_TRUE(fs::exists(dest() + "/.server/.kstderevoved-work"));
    EXPECT_TRUE(fs::exists(dest() + "/.kstderevoved.lock"));
    EXPECT_FALSE(leftovers(dest()).empty());
    const std::string download = dest() + mode.bases.substr(0, mode.bases.rfind('/'));
    kst_testing::write_file(download + "/.auth.tmp-AbCd1234", "unfinished");
    kst_testing::write_file(download + "/.version.tmp-9zY8xW7v", "unfinished");
    if (mode.name == std::string("mirror"))
      kst_testing::write_file(download + "/products.tmp-AbCd1234", "unfinished");

    const program_run_t next = derevoved_testing::run_program(args(mode, plain.address()));
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(next.has_line("Product '10-kstbases': updated successfully [rc:2]")) << next.out;
    EXPECT_EQ(leftovers(dest()), std::vector<std::string>{});
    EXPECT_EQ(kst_testing::read_file(dest() + mode.bases + "/" + r2 + "/bases/big.dat"),
              upn::make_file("bases/big.dat", 100000, 9).content);
  }
}

// A small file system mounted for the life of the test.
class small_fs_t {
 public:
  small_fs_t(const std::string& path, const char* size) : path_(path) {
    fs::create_directories(path);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) error = std::strerror(errno);
  }
  ~small_fs_t() {
    if (error.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }
  small_fs_t(const small_fs_t&) = delete;
  small_fs_t& operator=(const small_fs_t&) = delete;

  std::string error;  // why it could not be mounted; empty when it is

 private:
  std::string path_;
};

// A destination that fills up: the product keeps its revision, no temporary file stays, the
// failure is an I/O error (exit code 8 with --strict), and the log says why.
TEST_F(Destination, AFullFileSystemIsAnIoErrorThatSaysWhy) {
  const small_fs_t small(dest(), "256k");
  if (!small.error.empty())
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (" << small.error << "): it needs CAP_SYS_ADMIN";
  publish(network_v1());
  const kst_testing::nginx_t server({.root = dir_ / "www"});
  for (const run_mode_t& mode : modes) {
    SCOPED_TRACE(mode.name);
    for (const auto& entry : fs::directory_iterator(dest())) fs::remove_all(entry.path());
    publish(network_v1());
    const program_run_t first = derevoved_testing::run_program(args(mode, server.address()));
    ASSERT_EQ(first.status, 0) << first.out;
    const auto before = snapshot(dest(), {"products"});

    publish(network_with("bases/large.dat", 1 << 20));
    const std::string log = dir_ / (std::string(mode.name) + ".log");
    const program_run_t strict =
        derevoved_testing::run_program(args(mode, server.address(), {"--strict", "--log=" + log}));
    EXPECT_EQ(strict.status, 8) << strict.out;
    EXPECT_TRUE(strict.has_line("Product '10-kstbases': I/O error [rc:103]")) << strict.out;
    EXPECT_EQ(derevoved_testing::differences(before, snapshot(dest(), {"products"})), "");
    EXPECT_EQ(leftovers(dest()), std::vector<std::string>{});
    EXPECT_TRUE(derevoved_testing::logged_error(kst_testing::read_file(log), "no space left on device"))
        << kst_testing::read_file(log);

    // Without --strict the run goes on with the other products and ends well.
    const program_run_t lenient = derevoved_testing::run_program(args(mode, server.address()));
    EXPECT_EQ(lenient.status, 0) << lenient.out;
    EXPECT_TRUE(lenient.has_line("Product '10-kstbases': I/O error [rc:103]")) << lenient.out;
    EXPECT_EQ(leftovers(dest()), std::vector<std::string>{});
  }
}

}  // namespace
