// The client against OpenSSH's sftp-server, run on a temporary directory behind the bridge;
// what it reads and writes is checked with sha256sum against OpenSSH's own sftp client on the
// same tree.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "piped_process.h"
#include "runtime/fs/file_ops.h"
#include "sftp/bridge.h"
#include "temp_dir.h"

namespace {

namespace sftp = network::proto::sftp;
using kst_proto_testing::sftp_bridge_t;
using kst_testing::temp_dir_t;
using namespace runtime::file;

// SetUp seeds each file with its size, so every file's content can be reproduced.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Runs a program and gives its output; the test fails when it exits with an error.
std::string output_of(const std::vector<std::string>& argv, const temp_dir_t& dir, const std::string& cwd = {}) {
  kst_testing::child_process_t::options_t options;
  options.output_file = dir / "output.txt";
  options.working_dir = cwd;
  ::unlink(options.output_file.c_str());
  // The old output file was just removed, so a program that writes nothing yields empty text
  // rather than the previous program's output.
  kst_testing::child_process_t child(argv, options);
  const int status = child.wait();
  const std::string out = kst_testing::read_file(options.output_file);
  // A non-zero exit fails the test, but the output is still returned for later checks.
  EXPECT_EQ(status, 0) << argv[0] << ": " << out;
  return out;
}

// The lines of `sha256sum` over the files, each "<digest>  <name>" with names relative to `dir`.
std::string sha256_of(const std::string& dir, const std::vector<std::string>& names, const temp_dir_t& work) {
  std::vector<std::string> argv = {"sha256sum"};
  argv.insert(argv.end(), names.begin(), names.end());
  // sha256sum runs inside dir, so names print relative to it. Two trees with equal contents then
  // give identical text.
  return output_of(argv, work, dir);
}

class SftpServer : public ::testing::Test {
 protected:
  // The order matters: find both programs, build the tree, then start sftp-server on it, the
  // bridge in packets mode, and the client. A skip here also skips the test body.
  void SetUp() override {
    argv_ = kst_proto_testing::sftp_server_argv(tree_.path());
    if (argv_.empty() || kst_testing::find_program("sftp").empty())
      GTEST_SKIP() << "openssh-sftp-server and openssh-client are needed";
    ::mkdir((tree_ / "sub").c_str(), 0755);
    for (const auto& [name, size] : files_)
      kst_testing::write_file(tree_ / name, random_bytes(size, static_cast<unsigned>(size)));
    server_ = std::make_unique<kst_testing::piped_process_t>(argv_, work_ / "server.log");
    bridge_ = std::make_unique<sftp_bridge_t>(*server_, sftp_bridge_t::mode_t::packets, "docs");
    client_ = bridge_->client();
  }

  // OpenSSH's sftp client on the same tree, with a batch of commands.
  std::string sftp_batch(const std::string& commands) {
    // The batch file is overwritten on each call.
    kst_testing::write_file(work_ / "batch", commands);
    std::string server_command;
    for (const std::string& a : argv_) server_command += (server_command.empty() ? "" : " ") + a;
    // With -D, sftp runs the server command itself instead of connecting over ssh, and -b reads
    // the commands from the batch file.
    return output_of({"sftp", "-q", "-D", server_command, "-b", work_ / "batch"}, work_);
  }

  // Runs the bridge until `done`; fails the test when it stops first.
  void wait(const std::function<bool()>& done) {
    // On failure, the server's log is printed.
    ASSERT_TRUE(bridge_->run_until(done)) << kst_testing::read_file(work_ / "server.log");
  }

  // If wait's ASSERT fails, it returns only from wait. status_of then gives 0xFFFFFFFF "no
  // answer", which the caller's code check also rejects.
  sftp::error_t status_of(const std::function<void(sftp::status_callback_t)>& op) {
    std::unique_ptr<sftp::error_t> status;
    // The pointer tells "not answered yet" apart from an answer of any code, including 0.
    op([&](const sftp::error_t& e) { status = std::make_unique<sftp::error_t>(e); });
    wait([&] { return status != nullptr; });
    return status ? *status : sftp::error_t{0xFFFFFFFF, "no answer", ""};
  }

  const std::vector<std::pair<std::string, std::size_t>> files_ = {
      {"empty", 0}, {"one", 1}, {"odd", 100003}, {"big", (1 << 20) + 7}, {"sub/inner.bin", 50000}};
  // Keeping tree_ and work_ separate keeps server.log, the batch and the outputs out of the served
  // listing.
  temp_dir_t tree_{"kst-sftp-tree"};
  temp_dir_t work_{"kst-sftp-work"};
  std::vector<std::string> argv_;
  std::unique_ptr<kst_testing::piped_process_t> server_;
  std::unique_ptr<sftp_bridge_t> bridge_;
  sftp::sh_client_t client_;
};

TEST_F(SftpServer, DownloadsMatchOpenSshClient) {
  temp_dir_t ours("kst-sftp-ours");
  temp_dir_t theirs("kst-sftp-theirs");
  ::mkdir((ours / "sub").c_str(), 0755);
  ::mkdir((theirs / "sub").c_str(), 0755);
  std::vector<std::string> names;
  std::string batch;
  for (const auto& [name, size] : files_) {
    std::string data;
    const sftp::error_t status = kst_proto_testing::download(
        *bridge_, client_, name, 32768, 4, [&](std::uint64_t offset, const runtime::lstr_t& piece) {
          if (data.size() < offset + piece.length) data.resize(offset + piece.length);
          data.replace(offset, piece.length, piece.data, piece.length);
        });
    EXPECT_EQ(status.code, 0u) << name << ": " << status.message;
    kst_testing::write_file(ours / name, data);
    names.push_back(name);
    batch += "get " + name + " " + (theirs / name) + "\n";
  }
  // One sftp run fetches every file listed in the batch.
  sftp_batch(batch);
  const std::string digests = sha256_of(ours.path(), names, work_);
  // Our downloads, OpenSSH's downloads and the originals must all have the same digests.
  EXPECT_EQ(digests, sha256_of(theirs.path(), names, work_));
  EXPECT_EQ(digests, sha256_of(tree_.path(), names, work_));
}

TEST_F(SftpServer, ListingAndAttributes) {
  std::string handle;
  client_->opendir(".", [&](std::string&& h, const sftp::error_t& e) {
    EXPECT_EQ(e.code, 0u);
    handle = h;
  });
  wait([&] { return !handle.empty(); });
  std::set<std::string> listed;
  std::uint64_t big_size = 0;
  std::uint32_t end_code = 0;
  client_->readdir(handle, [&](sftp::name_t&& entry, const sftp::error_t& e) {
    // The listing ends with an error call whose code ends the wait below.
    if (e.code != 0) {
      end_code = e.code;
      return false;
    }
    // attrs.size is optional and read only when the server sent it.
    if (entry.filename == "big" && entry.attrs.size) big_size = *entry.attrs.size;
    listed.insert(entry.filename);
    return true;
  });
  wait([&] { return end_code != 0; });
  EXPECT_EQ(end_code, 1u);  // end of file
  EXPECT_EQ(big_size, (1u << 20) + 7);
  client_->close(handle);

  std::set<std::string> theirs;
  std::istringstream lines(sftp_batch("ls -1a\n"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.rfind("sftp>", 0) != 0) theirs.insert(line);
  EXPECT_EQ(listed, theirs);
  // "." and ".." are listed as well. sub/inner.bin does not appear because it is not at the top
  // level.
  EXPECT_EQ(listed, (std::set<std::string>{".", "..", "big", "empty", "odd", "one", "sub"}));

  std::vector<std::string> heard;
  const auto record = [&](const std::string& tag) {
    // tag is copied because record's parameter ends when record returns. heard is shared by
    // reference.
    return [&heard, tag](sftp::attributes_t&& a, const sftp::error_t& e) {
      heard.push_back(tag + " " + std::to_string(e.code) + " " + (a.size ? std::to_string(*a.size) : "-") +
                      (a.permissions ? " dir=" + std::to_string((*a.permissions & S_IFMT) == S_IFDIR) : ""));
    };
  };
  client_->stat("odd", record("stat"));
  client_->lstat("sub", record("lstat"));
  client_->stat("missing", record("missing"));
  wait([&] { return heard.size() == 3; });
  EXPECT_EQ(heard[0], "stat 0 100003 dir=0");
  EXPECT_EQ(heard[1].substr(0, 7), "lstat 0");
  // A directory's size varies by filesystem, so only the start of the line and the dir flag are
  // checked.
  EXPECT_EQ(heard[1].substr(heard[1].size() - 5), "dir=1");
  // A missing path gives code 2 and no size, printed as "-".
  EXPECT_EQ(heard[2], "missing 2 -");
}

TEST_F(SftpServer, UploadAndTreeChanges) {
  const std::string source = random_bytes(200000, 7);
  kst_testing::write_file(work_ / "source", source);
  EXPECT_EQ(status_of([&](auto cb) { client_->mkdir("up", {}, cb); }).code, 0u);

  std::string handle;
  sftp::attributes_t mode;
  mode.permissions = 0600;
  client_->open("up/new", OF_WRITEONLY | OF_CREATE | OF_TRUNCATE, mode, [&](std::string&& h, const sftp::error_t& e) {
    EXPECT_EQ(e.code, 0u) << e.message;
    handle = h;
  });
  wait([&] { return !handle.empty(); });
  // Pieces of uneven sizes, all in flight at once, each linked into its packet as it is.
  std::vector<std::uint32_t> codes;
  std::size_t at = 0;
  std::size_t writes = 0;
  // The sizes go 1, 4, 13, 40, 121 and so on (3n + 1), and the last one is cut to what remains.
  // writes counts the calls.
  for (std::size_t size = 1; at < source.size(); size = size * 3 + 1, ++writes) {
    const std::size_t n = std::min(size, source.size() - at);
    client_->write(handle, at,
                   network::request_queue::request::wrap_const_buf(source.data() + at, static_cast<unsigned>(n), {}),
                   [&](const sftp::error_t& e) { codes.push_back(e.code); });
    at += n;
  }
  // close is sent right after the writes, without waiting for their answers.
  client_->close(handle);
  wait([&] { return codes.size() == writes; });
  EXPECT_EQ(codes, std::vector<std::uint32_t>(writes, 0));
  EXPECT_EQ(status_of([&](auto cb) { client_->rename("up/new", "up/final", cb); }).code, 0u);

  sftp_batch("get up/final " + (work_ / "theirs") + "\n");
  // substr(0, 64) keeps only the hex digest, because the two file names differ.
  EXPECT_EQ(sha256_of(work_.path(), {"theirs"}, work_).substr(0, 64),
            sha256_of(work_.path(), {"source"}, work_).substr(0, 64));
  struct stat st {};
  ASSERT_EQ(::stat((tree_ / "up/final").c_str(), &st), 0);
  // The mode requested at open is checked on disk.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory that still holds a file cannot be removed, and the failure carries a message.
  const sftp::error_t not_empty = status_of([&](auto cb) { client_->rmdir("up", cb); });
  EXPECT_NE(not_empty.code, 0u);
  EXPECT_FALSE(not_empty.message.empty());
  EXPECT_EQ(status_of([&](auto cb) { client_->remove("up/final", cb); }).code, 0u);
  EXPECT_EQ(status_of([&](auto cb) { client_->rmdir("up", cb); }).code, 0u);
  EXPECT_NE(::stat((tree_ / "up").c_str(), &st), 0);
  EXPECT_EQ(status_of([&](auto cb) { client_->remove("up", cb); }).code, 2u);  // no such file
}

}  // namespace
