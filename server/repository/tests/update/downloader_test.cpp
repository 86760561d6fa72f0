// The downloader against the test update network on loopback (nginx), and against scripted
// servers where a behaviour must be chosen: errors, endless and stalling bodies, 416 on a
// resumption, CDN redirects, Basic authentication.
#include "server/repository/update/downloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internet/http/client.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "server/repository/cache/file_cache.h"
#include "server/repository/host/server.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/update/remote_layout.h"
#include "cache/file_digests.h"
#include "testnet.h"

namespace server::repository::utils {
namespace {

namespace upn = kst_testing::upn;
using kst_testing::scripted_answer_t;
using kst_testing::scripted_http_server_t;

const char* const k_revision = "12020210331000000";

std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

bool exists(const std::string& path) { return runtime::file::exists(path.c_str()); }

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const runtime::file_t* file : runtime::directory_t(runtime::lstr_t(directory)).files) {
    names.push_back(file->get_name());
  }
  return names;
}

// Every notification as a line: "start URL", "progress URL EXPECTED RECEIVED", "ip ADDRESS",
// "stop URL CODE MESSAGE".
class recorder_t : public update_cb_t {
 public:
  void file_progress(const std::string& url, std::uint64_t, std::uint32_t expected, std::uint32_t received) override {
    lines.push_back("progress " + url + " " + std::to_string(expected) + " " + std::to_string(received));
    if (throw_in_progress) throw_in_progress();
  }
  void download_start(const std::string& url) override { lines.push_back("start " + url); }
  void download_ip(const std::string& address) override { lines.push_back("ip " + address); }
  void download_stop(const std::string& url, int code, const std::string& message) override {
    lines.push_back("stop " + url + " " + std::to_string(code) + " " + message);
  }
  // The lines without the progress lines, and the last progress line of each URL in place of
  // its first one.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      if (line.rfind("progress ", 0) != 0) {
        out.push_back(line);
        continue;
      }
      const std::string url = line.substr(9, line.find(' ', 9) - 9);
      if (!out.empty() && out.back().rfind("progress " + url + " ", 0) == 0) out.back() = line;
      else out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> lines;
  std::function<void()> throw_in_progress;
};

upn::network_t one_product(std::vector<upn::file_t> files) {
  upn::network_t network;
  network.products.push_back({"10-kstbases", {{k_revision, std::move(files), {}}}});
  return network;
}

class Downloader : public ::testing::Test {
 protected:
  Downloader() {
    settings_.work_dir = dir_ / ".server";
    host_ = std::make_unique<server_t>(settings_);
    request_ = std::make_unique<update_req_t>("10-kstbases", *host_, may_start_func());
    request_->connopts.proto = network::net_proto::http;
  }

  std::unique_ptr<downloader_t> make(const std::string& server, const std::string& base = "/update/12.00/",
                                     auth_settings_t auth = {}) {
    update_server_t record{server, base, std::move(auth)};
    return std::make_unique<downloader_t>(*request_, record, [this] { return interrupted_; }, nullptr);
  }
  // Fetches a listed file of the revision; the update exception's code, 0 on success.
  int fetch(downloader_t& downloader, const upn::file_t& file, const std::string& destination,
            const sh_update_cb_t& callback = nullptr) {
    const upn::published_file_t listed = upn::publish(file);
    std::string address;
    try {
      downloader.download(callback, std::string(k_revision) + "/" + file.name + (file.z0 ? ".z0" : ""), destination,
                          file.z0, listed.md5, listed.size, address);
      return 0;
    } catch (const update_exception_t::shell& e) {
      last_error_ = e.what();
      return e.rc();
    }
  }
  std::string cache_file(const upn::file_t& file) const {
    const upn::published_file_t listed = upn::publish(file);
    return host_->file_cache()->make_name(listed.md5, listed.size);
  }
  std::string download_file(const std::string& md5, std::uint32_t size) const {
    return host_->file_cache()->http_download_path(md5, size);
  }
  // The host's work directory is the run's own, as the program's is.
  void use_own_work_dir() {
    request_.reset();
    host_.reset();
    settings_.own_work_dir = true;
    host_ = std::make_unique<server_t>(settings_);
    request_ = std::make_unique<update_req_t>("10-kstbases", *host_, may_start_func());
    request_->connopts.proto = network::net_proto::http;
  }
  // Every file under the file cache's directory.
  std::vector<std::string> cached_files() const {
    std::vector<std::string> files;
    runtime::directory_t::iterate_tree(
        runtime::lstr_t(host_->file_cache()->path()), false,
        [&](const runtime::file_t& file) { files.push_back(file.full_path()); }, [](const runtime::file_t&) {});
    return files;
  }

  kst_testing::temp_dir_t dir_;
  server_t::settings_t settings_;
  std::unique_ptr<server_t> host_;
  std::unique_ptr<update_req_t> request_;
  bool interrupted_ = false;
  std::string last_error_;
};

TEST_F(Downloader, FetchesUnpacksChecksAndCaches) {
  const upn::file_t plain = upn::make_file("bases/a.vdb", 150000, 1);
  const upn::file_t packed = upn::make_file("bases/b.vdb", 90000, 2, true);
  const upn::file_t twin = upn::make_file("bases/c.lzma", 70000, 3);
  upn::served_network_t served(one_product({plain, packed, twin}));
  const auto downloader = make(served.server());
  const auto callback = std::make_shared<recorder_t>();
  runtime::file::create_path(dir_ / "rev/bases", 0755);

  for (const upn::file_t* file : {&plain, &packed, &twin}) {
    const std::string destination = dir_ / ("rev/" + file->name);
    ASSERT_EQ(fetch(*downloader, *file, destination, callback), 0) << last_error_;
    const upn::published_file_t listed = upn::publish(*file);
    EXPECT_EQ(md5_of(kst_testing::read_file(destination)), listed.md5) << file->name;
    EXPECT_EQ(kst_testing::read_file(cache_file(*file)), kst_testing::read_file(destination));
    EXPECT_FALSE(exists(download_file(listed.md5, listed.size)));
  }
  // The packed file is kept unpacked; the ".lzma" file as it is served.
  EXPECT_EQ(kst_testing::read_file(dir_ / "rev/bases/b.vdb"), packed.content);
  EXPECT_EQ(kst_testing::read_file(dir_ / "rev/bases/c.lzma"), upn::publish(twin).served);

  // One file's notifications in order, with the progress up to the served size.
  const std::string url = "http://" + served.server() + "/update/12.00/kstbases/" + k_revision + "/bases/b.vdb.z0";
  const std::string served_size = std::to_string(upn::publish(packed).served.size());
  const std::vector<std::string> summary = callback->summary();
  ASSERT_EQ(summary.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(summary.begin() + 4, summary.begin() + 8),
            (std::vector<std::string>{"start " + url, "progress " + url + " " + served_size + " " + served_size,
                                      "ip " + served.server() + ":127.0.0.1", "stop " + url + " 2 "}));

  // Content the cache holds is linked, whatever its destination: no transfer, no notification.
  callback->lines.clear();
  ASSERT_EQ(fetch(*downloader, plain, dir_ / "elsewhere", callback), 0);
  EXPECT_EQ(kst_testing::read_file(dir_ / "elsewhere"), plain.content);
  EXPECT_TRUE(callback->lines.empty());

  // Listings come into memory, unpacked on demand.
  const gost_keys_t keys = load_gost_keys(served.key_dir());
  std::string text;
  std::string address;
  downloader->download_to_string(callback, "current", text, false, k_max_memory_body, address);
  verify_sign(text, keys);
  EXPECT_EQ(text, k_revision);
  EXPECT_EQ(address, served.server() + ":127.0.0.1");  // the server, and the address that answered
  downloader->download_to_string(callback, std::string(k_revision) + "/state.z0", text, true, k_max_memory_body,
                                 address);
  verify_sign(text, keys);
  EXPECT_EQ(text, upn::state_listing({k_revision, {plain, packed, twin}, {}}));
}

TEST_F(Downloader, FilesThatAreWrongNeverLand) {
  const upn::file_t plain = upn::make_file("a.vdb", 40000, 1);
  const upn::file_t packed = upn::make_file("b.vdb", 40000, 2, true);
  upn::served_network_t served(one_product({plain, packed}));
  scripted_answer_t endless;
  endless.body = "x";
  endless.endless = true;
  scripted_http_server_t endless_server({{"*", {endless}}});

  const upn::published_file_t listed = upn::publish(plain);
  const upn::published_file_t listed_packed = upn::publish(packed);
  const struct {
    const char* what;
    std::string server;
    std::string name;
    bool packed;
    std::string md5;
    std::uint32_t size;
    const char* message;
  } rows[] = {
      {"wrong digest", served.server(), "a.vdb", false, md5_of("other"), listed.size, "has incorrect hash"},
      {"longer than listed", served.server(), "a.vdb", false, listed.md5, listed.size - 1, "has incorrect size"},
      {"shorter than listed", served.server(), "a.vdb", false, listed.md5, listed.size + 1, "has incorrect size"},
      {"packed, wrong digest", served.server(), "b.vdb.z0", true, md5_of("other"), listed_packed.size,
       "has incorrect hash"},
      {"packed, other size", served.server(), "b.vdb.z0", true, listed_packed.md5, listed_packed.size - 1,
       "has incorrect size"},
      {"endless body", endless_server.address(), "a.vdb", false, listed.md5, listed.size, "has incorrect size"},
      {"endless packed body", endless_server.address(), "b.vdb.z0", true, listed_packed.md5, listed_packed.size,
       "has incorrect size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto downloader = make(row.server);
    const auto callback = std::make_shared<recorder_t>();
    const std::string destination = dir_ / "file";
    const std::size_t endless_requests = endless_server.requests().size();
    std::string address;
    try {
      downloader->download(callback, std::string(k_revision) + "/" + row.name, destination, row.packed, row.md5,
                           row.size, address);
      ADD_FAILURE() << "no failure";
    } catch (const update_exception_t::shell& e) {
      EXPECT_EQ(e.rc(), 103);
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("(server '" + row.server + ":127.0.0.1')"), std::string::npos) << e.what();
      ASSERT_FALSE(callback->lines.empty());
      EXPECT_EQ(callback->lines.back().substr(callback->lines.back().find(" 103 ") + 5), e.what());
    }
    // Nothing at the destination or beside it, nothing to resume from.
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{".server"});
    EXPECT_FALSE(exists(download_file(row.md5, row.size)));
    // A body that proved too long is not asked for again.
    if (row.server == endless_server.address()) {
      EXPECT_EQ(endless_server.requests().size(), endless_requests + 1);
    }
  }

  // A packed body that does not unpack fails as an I/O error, and leaves nothing either.
  upn::network_t cut = one_product({packed});
  cut.products[0].fault = upn::fault_t::truncated_z0;
  upn::served_network_t cut_served(cut);
  std::string address;
  EXPECT_THROW(make(cut_served.server())
                   ->download(nullptr, std::string(k_revision) + "/b.vdb.z0", dir_ / "file", true, listed_packed.md5,
                              listed_packed.size, address),
               exceptions_namespace::io_error_exception::shell);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{".server"});
  EXPECT_FALSE(exists(download_file(listed_packed.md5, listed_packed.size)));

  // Nor does one within its bound that unpacks beyond the listed size: the unpacking stops there,
  // whatever form the file is kept in.
  kst_testing::write_file(served.base_dir() + "/kstbases/" + k_revision + "/b.vdb.z0",
                          upn::lzma_bomb(std::uint64_t(64) << 20));
  for (const bool as_served : {false, true}) {
    SCOPED_TRACE(as_served ? "kept as served" : "kept unpacked");
    const auto downloader = make(served.server());
    const std::string name = std::string(k_revision) + "/b.vdb.z0";
    try {
      if (as_served) {
        downloader->download_packed(nullptr, name, dir_ / "file", listed_packed.md5, listed_packed.size, address);
      } else {
        downloader->download(nullptr, name, dir_ / "file", true, listed_packed.md5, listed_packed.size, address);
      }
      ADD_FAILURE() << "no failure";
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
      EXPECT_NE(std::string(e.what()).find("(decompressed data exceeds " + std::to_string(listed_packed.size) +
                                           " bytes)"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{".server"});
    EXPECT_FALSE(exists(download_file(listed_packed.md5, listed_packed.size)));
  }
}

// A packed file kept as served (a mirror's form): the body as it came once what it unpacks to
// matched, outside the file cache; a body beyond the bound of packed files is cut off there.
TEST_F(Downloader, PackedFilesKeptAsServed) {
  const upn::file_t packed = upn::make_file("b.vdb", 90000, 2, true);
  const upn::file_t longer = upn::make_file("c.vdb", 5000, 3, true);
  upn::served_network_t served(one_product({packed, longer}));
  // The right bytes, then 256 MiB more.
  const std::string longer_path = served.base_dir() + "/kstbases/" + k_revision + "/c.vdb.z0";
  ASSERT_EQ(::truncate(longer_path.c_str(), static_cast<off_t>(upn::publish(longer).served.size()) + (256 << 20)), 0);
  scripted_answer_t endless;
  endless.body = "x";
  endless.endless = true;
  scripted_http_server_t endless_server({{"*", {endless}}});
  const std::string destination = dir_ / "b.vdb.z0";

  const upn::published_file_t listed = upn::publish(packed);
  std::string address;
  make(served.server())
      ->download_packed(nullptr, std::string(k_revision) + "/b.vdb.z0", destination, listed.md5, listed.size, address);
  EXPECT_EQ(kst_testing::read_file(destination), listed.served);
  EXPECT_FALSE(exists(cache_file(packed)));
  EXPECT_FALSE(exists(download_file(listed.md5, listed.size)));
  runtime::file::remove(destination, false);

  const struct {
    const char* what;
    std::string server;
    upn::file_t file;
    std::string md5;
    const char* message;
  } rows[] = {
      {"wrong digest", served.server(), packed, md5_of("other"), "has incorrect hash"},
      {"the right bytes and more", served.server(), longer, upn::publish(longer).md5, "has incorrect size"},
      {"endless body", endless_server.address(), packed, listed.md5, "has incorrect size"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint32_t size = upn::publish(row.file).size;
    try {
      make(row.server)->download_packed(nullptr, std::string(k_revision) + "/" + row.file.name + ".z0", destination,
                                        row.md5, size, address);
      ADD_FAILURE() << "no failure";
    } catch (const update_exception_t::shell& e) {
      EXPECT_EQ(e.rc(), 103);
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{".server"});
    EXPECT_FALSE(exists(download_file(row.md5, size)));
  }
}

TEST_F(Downloader, TransferFailuresAndTheNextServer) {
  const upn::file_t file = upn::make_file("a.vdb", 40000, 1);
  upn::served_network_t served(one_product({file}));
  scripted_answer_t unavailable;
  unavailable.status = 503;
  scripted_answer_t slow;
  slow.body = std::string(1000, 's');
  slow.stall_after = 10;
  slow.stall_seconds = 30;
  scripted_http_server_t scripted({{"*", {unavailable}}, {"/update/12.00/kstbases/slow", {slow}}});
  const std::string destination = dir_ / "a.vdb";
  const auto callback = std::make_shared<recorder_t>();

  // 503 (twice: HTTP/1.1, then HTTP/1.0) is a communication error; the next server serves.
  const auto downloader = make(scripted.address());
  EXPECT_EQ(fetch(*downloader, file, destination, callback), 105);
  EXPECT_EQ(last_error_, "http status for file \"/update/12.00/kstbases/" + std::string(k_revision) +
                             "/a.vdb\" is 503 (server '" + scripted.address() + ":127.0.0.1')");
  EXPECT_EQ(callback->lines.back().rfind("stop ", 0), 0u);
  downloader->set_server(served.server());
  EXPECT_EQ(fetch(*downloader, file, destination, callback), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(destination), file.content);

  // A missing file.
  std::string text;
  std::string address;
  try {
    downloader->download_to_string(callback, "missing", text, false, k_max_memory_body, address);
    ADD_FAILURE();
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 105);
    EXPECT_EQ(downloader->http().result.code, 404);
  }

  // A body that stalls below the low-speed limit is aborted.
  request_->connopts.max_retry = 1;  // the number of tries alone does not set the client up again
  downloader->configure();
  downloader->set_server(scripted.address());
  downloader->http().set_timeout(1);
  try {
    downloader->download_to_string(callback, "slow", text, false, k_max_memory_body, address);
    ADD_FAILURE();
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 105);
    EXPECT_EQ(std::string(e.what()).rfind("unable to fetch \"/update/12.00/kstbases/slow\" from \"" +
                                              scripted.address() + "\" (server '" + scripted.address() +
                                              ":127.0.0.1') because of ",
                                          0),
              0u)
        << e.what();
  }

  // An interruption: nothing is asked, nothing is sent.
  interrupted_ = true;
  callback->lines.clear();
  const std::size_t requests = scripted.requests().size();
  EXPECT_EQ(fetch(*downloader, upn::make_file("b.vdb", 10, 2), dir_ / "b.vdb", callback), 108);
  EXPECT_EQ(last_error_, "update has been interrupted");
  EXPECT_TRUE(callback->lines.empty());
  EXPECT_EQ(scripted.requests().size(), requests);
}

// A download file left by a failed transfer is resumed, and checked like a fresh one.
TEST_F(Downloader, ResumedFilesAreCheckedLikeFreshOnes) {
  const upn::file_t file = upn::make_file("a.vdb", 200000, 1);
  upn::served_network_t served(one_product({file}));
  const upn::published_file_t listed = upn::publish(file);
  const std::string partial = download_file(listed.md5, listed.size);
  const std::string destination = dir_ / "a.vdb";
  const auto downloader = make(served.server());

  // The first half of the right content: the rest comes with a range.
  kst_testing::write_file(partial, file.content.substr(0, 100000));
  ASSERT_EQ(fetch(*downloader, file, destination), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(destination), file.content);
  EXPECT_NE(served.nginx().access_log_since(0).find(" 206 bytes=99999-"), std::string::npos);

  // The first half of other content: the whole fails, and the next try starts afresh.
  runtime::file::remove(destination, false);
  host_->file_cache()->remove(listed.md5, listed.size);
  kst_testing::write_file(partial, std::string(100000, 'z'));
  EXPECT_EQ(fetch(*downloader, file, destination), 103);
  EXPECT_FALSE(exists(partial));
  EXPECT_FALSE(exists(destination));
  ASSERT_EQ(fetch(*downloader, file, destination), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(destination), file.content);

  // A server that refuses the range (416) sends the whole file again.
  scripted_answer_t refused;
  refused.status = 416;
  scripted_answer_t whole;
  whole.body = "whole file";
  scripted_http_server_t scripted({{"*", {refused, whole}}});
  const std::string md5 = md5_of("whole file");
  const std::string small_partial = download_file(md5, 10);
  kst_testing::write_file(small_partial, "whole");
  const auto other = make(scripted.address());
  std::string address;
  other->download(nullptr, "f", dir_ / "f", false, md5, 10, address);
  EXPECT_EQ(kst_testing::read_file(dir_ / "f"), "whole file");
  const auto requests = scripted.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=4-");
  EXPECT_FALSE(requests[1].has_header("Range"));
}

// A long file whose connection breaks off after several of its chunks went to the digest thread:
// the failure is reported, nothing lands, and the next try resumes from what came and checks
// the whole file.
TEST_F(Downloader, ALongTransferThatBreaksOffIsReportedAndResumed) {
  const std::string pattern = "0123456789abcdef";
  upn::file_t file = upn::make_file("long.vdb", 0, 0);
  for (int i = 0; i < (3 << 20) / 16; ++i) file.content += pattern;
  upn::served_network_t served(one_product({file}));
  // 2 MiB of the announced 3 MiB, then the connection closes.
  scripted_answer_t broken;
  broken.body = pattern;
  broken.repeat = (2 << 20) / 16;
  broken.no_length = true;
  broken.headers = {{"Content-Length", std::to_string(file.content.size())}};
  scripted_http_server_t scripted({{"*", {broken}}});
  const std::string destination = dir_ / "long.vdb";
  const auto callback = std::make_shared<recorder_t>();
  const auto downloader = make(scripted.address());

  const std::string query = "/update/12.00/kstbases/" + std::string(k_revision) + "/long.vdb";
  EXPECT_EQ(fetch(*downloader, file, destination, callback), 105);
  EXPECT_EQ(last_error_.rfind("unable to fetch \"" + query + "\"", 0), 0u) << last_error_;
  EXPECT_EQ(callback->lines.back(), "stop http://" + scripted.address() + query + " 105 " + last_error_);
  EXPECT_FALSE(exists(destination));

  downloader->set_server(served.server());
  const std::size_t log = served.nginx().access_log().size();
  ASSERT_EQ(fetch(*downloader, file, destination, callback), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(destination), file.content);
  EXPECT_NE(served.nginx().access_log_since(log).find(" 206 bytes=2097151-"), std::string::npos);
}

TEST_F(Downloader, CdnRedirectsAndCredentials) {
  const upn::file_t a = upn::make_file("a.vdb", 1000, 1);
  const upn::file_t b = upn::make_file("b.vdb", 2000, 2);
  upn::served_network_t open(one_product({a, b}));
  upn::serve_options_t with_auth;
  with_auth.basic_auth = "reader:pa ss";
  upn::served_network_t closed(one_product({a, b}), with_auth);
  auth_settings_t auth;
  auth.user = std::make_shared<const std::string>("reader");
  auth.password = std::make_shared<const std::string>("pa ss");
  auth.mode = network::auth_mode("basic");

  // Basic authentication with the configured server.
  EXPECT_EQ(fetch(*make(closed.server()), a, dir_ / "a"), 105);
  EXPECT_NE(last_error_.find(" is 401 "), std::string::npos) << last_error_;
  ASSERT_EQ(fetch(*make(closed.server(), "/update/12.00/", auth), a, dir_ / "a"), 0) << last_error_;

  // After a redirect the CDN host serves the following files directly.
  scripted_http_server_t front(open.cdn_front_script());
  const auto downloader = make(front.address());
  ASSERT_EQ(fetch(*downloader, b, dir_ / "b"), 0) << last_error_;
  EXPECT_EQ(downloader->server(), open.server());
  runtime::file::remove(dir_ / "a", false);
  host_->file_cache()->remove(upn::publish(a).md5, upn::publish(a).size);
  ASSERT_EQ(fetch(*downloader, a, dir_ / "a"), 0) << last_error_;
  EXPECT_EQ(front.requests().size(), 1u);
  EXPECT_EQ(kst_testing::read_file(dir_ / "a"), a.content);

  // The credentials stay with the configured server, for the redirect and after it.
  scripted_answer_t redirect;
  redirect.status = 204;
  redirect.basic_auth = "reader:pa ss";
  scripted_answer_t data;
  data.body = "cdn data";
  scripted_http_server_t cdn({{"*", {data}}});
  redirect.headers.emplace_back("X-Kestrel-Location", "http://" + cdn.address());
  scripted_http_server_t guarded_front({{"*", {redirect}}});
  const auto guarded = make(guarded_front.address(), "/update/12.00/", auth);
  std::string address;
  guarded->download(nullptr, "one", dir_ / "one", false, md5_of("cdn data"), 8, address);
  EXPECT_EQ(address, cdn.address() + ":127.0.0.1");
  std::string text;
  guarded->download_to_string(nullptr, "two", text, false, k_max_memory_body, address);
  EXPECT_EQ(text, "cdn data");
  ASSERT_EQ(guarded_front.requests().size(), 1u);
  EXPECT_TRUE(guarded_front.requests()[0].has_header("Authorization"));
  ASSERT_EQ(cdn.requests().size(), 2u);
  for (const auto& request : cdn.requests()) EXPECT_FALSE(request.has_header("Authorization")) << request.path;
}

// A plain file, long or short, is digested from its bytes as they go into the download file,
// not read back; a resumed one, whose first part was there before, is read.
TEST_F(Downloader, PlainFilesAreDigestedAsTheyAreWritten) {
  const upn::file_t a = upn::make_file("a.vdb", 600000, 1);
  const upn::file_t b = upn::make_file("b.vdb", 500000, 2);
  const upn::file_t c = upn::make_file("c.vdb", 1000, 3);
  upn::served_network_t served(one_product({a, b, c}));
  const auto downloader = make(served.server());
  const std::uint64_t reads = file_digests::reads();
  ASSERT_EQ(fetch(*downloader, a, dir_ / "a.vdb"), 0) << last_error_;
  EXPECT_EQ(file_digests::reads(), reads);
  // The file's digest is known from then on.
  EXPECT_EQ(file_digests::md5_of(dir_ / "a.vdb"), upn::publish(a).md5);
  EXPECT_EQ(file_digests::reads(), reads);

  kst_testing::write_file(download_file(upn::publish(b).md5, upn::publish(b).size), b.content.substr(0, 1000));
  ASSERT_EQ(fetch(*downloader, b, dir_ / "b.vdb"), 0) << last_error_;
  EXPECT_EQ(file_digests::reads(), reads + 1);
  EXPECT_EQ(kst_testing::read_file(dir_ / "b.vdb"), b.content);
  ASSERT_EQ(fetch(*downloader, c, dir_ / "c.vdb"), 0) << last_error_;
  EXPECT_EQ(file_digests::reads(), reads + 1);
  EXPECT_EQ(file_digests::md5_of(dir_ / "c.vdb"), upn::publish(c).md5);
  EXPECT_EQ(file_digests::reads(), reads + 1);

  // The same content again is linked from the cache, checked by the digest of the cached
  // file's bytes, and the link keeps it.
  ASSERT_EQ(fetch(*downloader, c, dir_ / "c-again.vdb"), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(dir_ / "c-again.vdb"), c.content);
  EXPECT_EQ(file_digests::md5_of(dir_ / "c-again.vdb"), upn::publish(c).md5);
  EXPECT_EQ(file_digests::reads(), reads + 1);
}

// In the run's own work directory the cache holds the fetched files where they landed: no file
// is kept under the cache's names, and the same content again is linked from the first file. A
// short file comes into memory and is written once it matched, its digest known from then on
// without a reading; a long one goes through its download file.
TEST_F(Downloader, AnOwnWorkDirectoryHoldsFetchedFilesWhereTheyLand) {
  use_own_work_dir();
  const upn::file_t a = upn::make_file("a.vdb", 3000, 1);
  const upn::file_t b = upn::make_file("b.vdb", 3000, 2, true);
  const upn::file_t c = upn::make_file("c.vdb", 300000, 3);
  upn::file_t same = upn::make_file("same.vdb", 0, 0);
  same.content = a.content;
  upn::served_network_t served(one_product({a, b, c, same}));
  const auto downloader = make(served.server());
  const upn::file_t* const files[] = {&a, &b, &c, &same};
  const std::uint64_t reads = file_digests::reads();
  // The revision's directory is made before its files come, as a product update makes it.
  ASSERT_EQ(runtime::file::create_path(dir_ / "rev", 0755), 0);

  for (const upn::file_t* file : files) {
    const upn::published_file_t listed = upn::publish(*file);
    std::string address;
    downloader->download_deferred(nullptr, std::string(k_revision) + "/" + file->name + (file->z0 ? ".z0" : ""),
                                  dir_ / ("rev/" + file->name), file->z0, listed.md5, listed.size, address);
  }
  downloader->finish();
  for (const upn::file_t* file : files) {
    EXPECT_EQ(kst_testing::read_file(dir_ / ("rev/" + file->name)), file->content) << file->name;
  }
  EXPECT_EQ(served.nginx().access_log_since(0).find("same.vdb"), std::string::npos);
  struct stat first {}, again {};
  ASSERT_EQ(::stat((dir_ / "rev/a.vdb").c_str(), &first), 0);
  ASSERT_EQ(::stat((dir_ / "rev/same.vdb").c_str(), &again), 0);
  EXPECT_EQ(first.st_ino, again.st_ino);
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
  EXPECT_EQ(file_digests::md5_of(dir_ / "rev/a.vdb"), upn::publish(a).md5);
  EXPECT_EQ(file_digests::md5_of(dir_ / "rev/c.vdb"), upn::publish(c).md5);
  EXPECT_EQ(file_digests::reads(), reads);
}

// A short file whose body is wrong, or that cannot be written, never lands and leaves nothing
// behind in the run's own work directory.
TEST_F(Downloader, AnOwnWorkDirectoryKeepsNothingOfWrongFiles) {
  use_own_work_dir();
  const upn::file_t file = upn::make_file("a.vdb", 40000, 1);
  upn::served_network_t served(one_product({file}));
  scripted_answer_t endless;
  endless.body = "x";
  endless.endless = true;
  scripted_http_server_t endless_server({{"*", {endless}}});
  const upn::published_file_t listed = upn::publish(file);
  const struct {
    const char* what;
    std::string server;
    std::string md5;
    std::uint32_t size;
    const char* message;
  } rows[] = {
      {"wrong digest", served.server(), md5_of("other"), listed.size, "has incorrect hash"},
      {"longer than listed", served.server(), listed.md5, listed.size - 1, "has incorrect size"},
      {"shorter than listed", served.server(), listed.md5, listed.size + 1, "has incorrect size"},
      {"endless body", endless_server.address(), listed.md5, listed.size, "has incorrect size"},
  };
  const std::string destination = dir_ / "rev/a.vdb";
  runtime::file::create_path_to_file(runtime::lstr_t(destination), 0755);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string address;
    try {
      make(row.server)->download(nullptr, std::string(k_revision) + "/a.vdb", destination, false, row.md5, row.size,
                                 address);
      ADD_FAILURE() << "no failure";
    } catch (const update_exception_t::shell& e) {
      EXPECT_EQ(e.rc(), 103);
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(exists(destination));
    EXPECT_EQ(cached_files(), std::vector<std::string>{});
  }

  // The right body where its file cannot be made: an I/O error, and nothing in place.
  const std::string blocked = download_file(listed.md5, listed.size);
  runtime::file::create_path(blocked + "/in-the-way", 0755);
  std::string address;
  try {
    make(served.server())->download(nullptr, std::string(k_revision) + "/a.vdb", destination, false, listed.md5,
                                    listed.size, address);
    ADD_FAILURE() << "no failure";
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 103);
    EXPECT_NE(std::string(e.what()).find("unable to store \"/update/12.00/kstbases/"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(exists(destination));
  runtime::file::remove(blocked, false);
  ASSERT_EQ(fetch(*make(served.server()), file, destination), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(destination), file.content);
  runtime::file::remove(destination, false);

  // A transfer that breaks off (here: interrupted at its first block) leaves no download file
  // either: the next try asks for all of it.
  const auto callback = std::make_shared<recorder_t>();
  callback->throw_in_progress = [this] { interrupted_ = true; };
  EXPECT_EQ(fetch(*make(served.server()), file, destination, callback), 108);
  EXPECT_FALSE(exists(destination));
  EXPECT_EQ(cached_files(), std::vector<std::string>{});
}

// A transfer client handed on to another downloader keeps its connections, not the former
// owner's credentials or proxy.
TEST_F(Downloader, AClientHandedOnKeepsNothingOfItsFormerSettings) {
  scripted_answer_t data;
  data.body = "data";
  scripted_http_server_t direct({{"*", {data}}});
  scripted_http_server_t proxy({{"*", {data}}});
  server_t::settings_t proxied_settings = settings_;
  proxied_settings.proxy_host = "127.0.0.1";
  proxied_settings.proxy_port = proxy.port();
  server_t proxied_host(proxied_settings);
  update_req_t proxied_request("10-kstbases", proxied_host, may_start_func());
  proxied_request.connopts.proto = network::net_proto::http;
  auth_settings_t auth;
  auth.user = std::make_shared<const std::string>("reader");
  auth.password = std::make_shared<const std::string>("secret");
  auth.mode = network::auth_mode("basic");

  std::string text, address;
  std::unique_ptr<network::http_t> client;
  {
    downloader_t first(proxied_request, {direct.address(), "/update/12.00/", auth}, nullptr, nullptr);
    first.download_to_string(nullptr, "one", text, false, k_max_memory_body, address);
    client = first.take_client();
  }
  // Through the proxy (an absolute address in the request line), with the credentials.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].path, "http://" + direct.address() + "/update/12.00/kstbases/one");
  EXPECT_TRUE(proxy.requests()[0].has_header("Authorization"));

  downloader_t second(*request_, {direct.address(), "/update/12.00/", {}}, nullptr, nullptr, std::move(client));
  second.download_to_string(nullptr, "two", text, false, k_max_memory_body, address);
  EXPECT_EQ(text, "data");
  EXPECT_EQ(proxy.requests().size(), 1u);
  ASSERT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(direct.requests()[0].path, "/update/12.00/kstbases/two");
  EXPECT_FALSE(direct.requests()[0].has_header("Authorization"));
}

// What the update callback throws from its progress ends the transfer at once and comes back
// after it: an update exception as it was, anything else as a communication error.
TEST_F(Downloader, ExceptionsOfTheProgressCallback) {
  scripted_answer_t big;
  big.body = std::string(1000, 'b');
  big.repeat = 1000;
  scripted_http_server_t scripted({{"*", {big}}});
  const auto downloader = make(scripted.address());
  const auto callback = std::make_shared<recorder_t>();
  std::string text;
  std::string address;

  callback->throw_in_progress = [] { update_exception_t::raise(rc_interrupted, "stopped by the user"); };
  try {
    downloader->download_to_string(callback, "f", text, false, k_max_memory_body, address);
    ADD_FAILURE();
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 108);
    EXPECT_STREQ(e.what(), "stopped by the user");
  }
  EXPECT_EQ(callback->lines.back(), "stop http://" + scripted.address() + "/update/12.00/kstbases/f 108 stopped by the user");

  callback->throw_in_progress = [] { throw std::runtime_error("callback failed"); };
  try {
    downloader->download_to_string(callback, "f", text, false, k_max_memory_body, address);
    ADD_FAILURE();
  } catch (const update_exception_t::shell& e) {
    EXPECT_EQ(e.rc(), 105);
    EXPECT_NE(std::string(e.what()).find("because of callback failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(scripted.requests().size(), 2u);  // no further tries
}

TEST_F(Downloader, DeferredChecksRunBesideTheTransfers) {
  std::vector<upn::file_t> files;
  for (int i = 0; i < 24; ++i) files.push_back(upn::make_file("f" + std::to_string(i), 20000 + i * 1000, i, i % 3 == 0));
  files.push_back(upn::make_file("same-as-f1", 0, 0));
  files.back().content = files[1].content;
  upn::served_network_t served(one_product(files));
  const auto downloader = make(served.server());
  const auto callback = std::make_shared<recorder_t>();

  for (const upn::file_t& file : files) {
    const upn::published_file_t listed = upn::publish(file);
    std::string address;
    downloader->download_deferred(callback, std::string(k_revision) + "/" + file.name + (file.z0 ? ".z0" : ""),
                                  dir_ / file.name, file.z0, listed.md5, listed.size, address);
  }
  downloader->finish();
  for (const upn::file_t& file : files) EXPECT_EQ(kst_testing::read_file(dir_ / file.name), file.content) << file.name;
  // The copy was linked from the cache once its twin was in.
  EXPECT_EQ(served.nginx().access_log_since(0, 24).find("same-as-f1"), std::string::npos);
  // Each file's notifications in their order, every file ending with 2.
  std::size_t stops = 0;
  for (const upn::file_t& file : files) {
    const std::string url = "/kstbases/" + std::string(k_revision) + "/" + file.name + (file.z0 ? ".z0" : "");
    std::vector<std::string> own;
    for (const std::string& line : callback->lines) {
      const std::size_t at = line.find(url);
      if (at == std::string::npos) continue;
      const std::size_t end = at + url.size();
      if (end == line.size() || line[end] == ' ') own.push_back(line.substr(0, line.find(' ')));
    }
    if (file.name == "same-as-f1") {
      EXPECT_TRUE(own.empty());
      continue;
    }
    ASSERT_GE(own.size(), 3u) << file.name;
    EXPECT_EQ(own.front(), "start");
    EXPECT_EQ(own.back(), "stop");
    stops += 1;
  }
  EXPECT_EQ(stops, 24u);
  for (const std::string& line : callback->lines) {
    if (line.rfind("stop ", 0) == 0) {
      EXPECT_EQ(line.substr(line.size() - 3), " 2 ") << line;
    }
  }

  // A failed check comes back at a later call, after every other check has ended.
  std::vector<upn::file_t> more;
  for (int i = 0; i < 8; ++i) more.push_back(upn::make_file("g" + std::to_string(i), 30000, 100 + i));
  upn::served_network_t second(one_product(more));
  const auto other = make(second.server());
  int code = 0;
  try {
    for (std::size_t i = 0; i < more.size(); ++i) {
      const upn::published_file_t listed = upn::publish(more[i]);
      std::string address;
      other->download_deferred(nullptr, std::string(k_revision) + "/" + more[i].name, dir_ / more[i].name, false,
                               i == 2 ? md5_of("other") : listed.md5, listed.size, address);
    }
    other->finish();
  } catch (const update_exception_t::shell& e) {
    code = e.rc();
  }
  EXPECT_EQ(code, 103);
  EXPECT_FALSE(exists(dir_ / "g2"));
}

// With the file protocol the configured location stands for the server's address.
TEST_F(Downloader, FileProtocol) {
  const upn::file_t file = upn::make_file("a.vdb", 5000, 1, true);
  kst_testing::temp_dir_t root;
  const std::string base = upn::write(root.path(), one_product({file}), upn::key_t());
  request_->connopts.proto = network::net_proto::file;
  const auto downloader = make("", base + "/");
  const auto callback = std::make_shared<recorder_t>();
  const std::string served_size = std::to_string(upn::publish(file).served.size());
  ASSERT_EQ(fetch(*downloader, file, dir_ / "a.vdb", callback), 0) << last_error_;
  EXPECT_EQ(kst_testing::read_file(dir_ / "a.vdb"), file.content);
  EXPECT_EQ(callback->summary(), (std::vector<std::string>{
                                     "start file://" + base + "/kstbases/" + k_revision + "/a.vdb.z0",
                                     "progress file://" + base + "/kstbases/" + k_revision + "/a.vdb.z0 " + served_size +
                                         " " + served_size,
                                     "ip " + base + "/kstbases/",
                                     "stop file://" + base + "/kstbases/" + k_revision + "/a.vdb.z0 2 "}));
}

}  // namespace
}  // namespace server::repository::utils
