// The SFTP channel through a real text protocol connection: the clients' commands leave through
// a text protocol layer over loopback TCP to socat, which runs a python3 script that puts
// OpenSSH's sftp-server behind "SFTP" commands (or the hostile script), and every reply comes
// back through the layer's command parser into the channel's body writers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "local_peer.h"
#include "protocol/layer/text_protocol_layer.h"
#include "protocol/sftp/client_layer.h"
#include "protocol/sftp/errors.h"
#include "runtime/fs/file_ops.h"
#include "sftp/bridge.h"
#include "temp_dir.h"

namespace {

namespace sftp = network::proto::sftp;
using network::proto::text_protocol_layer;

// socat on a free loopback port running the program for its one connection.
class socat_exec_t {
 public:
  // The arguments are joined with single spaces into the one EXEC string socat runs.
  socat_exec_t(const kst_testing::temp_dir_t& dir, const std::vector<std::string>& argv) {
    std::string program;
    for (const std::string& a : argv) program += (program.empty() ? "" : " ") + a;
    // Ready once it listens, without a probe connection, which would be its only one.
    kst_testing::listening_peer_t started = kst_testing::start_listening_peer(
        "socat",
        [&](unsigned short port) -> std::vector<std::string> {
          // The listener is bound to loopback only. "-d -d" makes socat log into socat.log, and
          // EXEC starts the program for the accepted connection.
          return {"socat", "-d", "-d", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                  "EXEC:" + program};
        },
        dir / "socat.log");
    // The port is kept for port(). process_ holds the socat child for as long as this object
    // lives.
    port_ = started.port;
    process_ = std::move(started.process);
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_ = 0;
  kst_testing::child_process_t process_;
};

// The owner of one connection: "SFTP" bodies go to the channel's writers; a reply the channel
// refuses is a protocol violation. Everything runs on the test's thread in run_until.
class sftp_connection_t : public text_protocol_layer::events_t,
                          public network::proto::text_proto_cmd_parser_events_t,
                          public std::enable_shared_from_this<sftp_connection_t> {
 public:
  // The wiring order is: make the layer, register this object for connection events and for
  // commands, build the channel that sends through the layer, then connect and spin until
  // on_connected reports success.
  void start(unsigned short port) {
    layer = text_protocol_layer::create(io, {});
    layer->subscribe(shared_from_this());
    layer->set_cmd_listener(shared_from_this());
    channel = std::make_unique<sftp::client_layer_t>(
        [layer = layer](network::request_queue&& q) { return layer->async_send(std::move(q)); }, "tcp");
    channel->set_vfs_list({"docs"});
    layer->async_connect("tcp/127.0.0.1:" + std::to_string(port));
    // connected is set only by on_connected. If the connection fails this returns with it false,
    // and callers assert on it.
    run_until([this] { return connected; });
  }

  // Returns true once done holds, and false on a filter error, a disconnect, or after 30 seconds.
  // Each pass runs at most one handler, waiting up to 100 ms, so done is checked again after every
  // event.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (!failure.empty() || disconnected || std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  void on_disconnected(const std::string&) override { disconnected = true; }
  // When a refused reply has been passed to violate, the violation test expects its text here.
  void on_filter_error(const char* text) override { failure = text; }
  void on_connected(bool ok, const std::string&) override { connected = ok; }
  void on_notify() override {}
  void on_raw_received(network::request_queue&) override {}

  // Only "SFTP" commands are taken by this listener.
  bool cmd_name_arrived(const std::string& name) override { return name == "SFTP"; }
  // A command without a body size gets no writer. Otherwise the header parameters, passed as one
  // string, let the channel pick the body writer, and the layer then feeds the body bytes to it.
  void cmd_header_parsed(unsigned, boost::optional<unsigned> size,
                         const boost::iterator_range<const char*>& params) override {
    if (!size) return;
    refused([&] {
      writer_ = channel->make_body_writer(std::string(params.begin(), params.end()));
      layer->set_body_writer(writer_);
    });
  }
  void cmd_complete(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&,
                    std::vector<char>&) override {
    // exchange clears writer_ before complete runs, so neither a throwing complete nor the next
    // command can reach the old writer.
    if (writer_) refused([&] { std::exchange(writer_, nullptr)->complete(); });
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}

  asio::io_context io;
  std::shared_ptr<text_protocol_layer> layer;
  std::unique_ptr<sftp::client_layer_t> channel;
  bool connected = false;
  bool disconnected = false;
  std::string failure;

 private:
  template <class F>
  void refused(F&& f) {
    try {
      f();
    } catch (const network::proto::exceptions_namespace::sftp_error::shell& e) {
      layer->violate(e.what());
    }
  }

  sftp::sh_body_writer writer_;
};

// The same seed always gives the same bytes.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(SftpOverTextProtocol, DownloadAndUploadThroughSftpServer) {
  // The tree is empty here; this call only checks that sftp-server can be found.
  const std::vector<std::string> server_argv = kst_proto_testing::sftp_server_argv("");
  if (server_argv.empty()) GTEST_SKIP() << "openssh-sftp-server is not installed";
  kst_testing::temp_dir_t dir("kst-sftp-layer");
  const std::string tree = dir / "tree";
  ::mkdir(tree.c_str(), 0700);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "hello"}, {"big", random_bytes((1 << 20) + 7, 1)}};
  for (const auto& [name, content] : files) kst_testing::write_file(tree + "/" + name, content);
  // The peer script receives "docs" and then the sftp-server command for the tree.
  std::vector<std::string> argv = {kst_testing::k_python, KST_SFTP_COMMAND_PEER, "docs"};
  for (const std::string& a : kst_proto_testing::sftp_server_argv(tree)) argv.push_back(a);
  socat_exec_t peer(dir, argv);

  const auto connection = std::make_shared<sftp_connection_t>();
  connection->start(peer.port());
  ASSERT_TRUE(connection->connected);
  const sftp::sh_client_t client = connection->channel->get_client("docs");
  const auto run_until = [&](const std::function<bool()>& done) { return connection->run_until(done); };
  for (const auto& [name, content] : files) {
    std::string received;
    // The read size is 32768 with 4 reads in flight.
    const sftp::error_t status = kst_proto_testing::download(
        run_until, client, name, 32768, 4, [&](std::uint64_t offset, const runtime::lstr_t& piece) {
          // Pieces may arrive out of order, so the string grows to cover each piece before it is
          // copied in at its offset.
          if (received.size() < offset + piece.length) received.resize(offset + piece.length);
          received.replace(offset, piece.length, piece.data, piece.length);
        });
    EXPECT_EQ(status.code, 0u) << name << ": " << status.message << " " << connection->failure;
    // EXPECT_TRUE on == keeps megabyte strings out of the failure text; only the size is printed.
    EXPECT_TRUE(received == content) << name << ": " << received.size() << " bytes";
  }

  const std::string source = random_bytes(300000, 2);
  std::string handle;
  // handle becomes non-empty on both outcomes, so the wait below ends either way.
  client->open("up", runtime::file::OF_WRITEONLY | runtime::file::OF_CREATE | runtime::file::OF_TRUNCATE, {},
               [&](std::string&& h, const sftp::error_t& e) { handle = e.code == 0 ? h : "failed " + e.message; });
  ASSERT_TRUE(connection->run_until([&] { return !handle.empty(); }));
  std::vector<std::uint32_t> codes;
  // 300000 bytes in steps of 40000 gives 7 full writes and one of 20000, which is the 8 codes
  // waited for below.
  for (std::size_t at = 0; at < source.size(); at += 40000) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(40000, source.size() - at));
    // source lives until the end of the test, past every write's answer.
    client->write(handle, at, network::request_queue::request::wrap_const_buf(source.data() + at, n, {}),
                  [&](const sftp::error_t& e) { codes.push_back(e.code); });
  }
  bool closed = false;
  // The stat's answer, whatever its code, together with the eight write codes ends the wait. close
  // takes no callback to wait on.
  client->stat("up", [&](sftp::attributes_t&&, const sftp::error_t&) { closed = true; });
  client->close(handle);
  ASSERT_TRUE(connection->run_until([&] { return closed && codes.size() == 8; }));
  EXPECT_EQ(codes, std::vector<std::uint32_t>(8, 0));
  // The file is read straight from disk, not back through SFTP.
  EXPECT_TRUE(kst_testing::read_file(tree + "/up") == source);
  EXPECT_EQ(connection->failure, "");
}

// A reply the channel refuses stops the connection's receive path with its text.
TEST(SftpOverTextProtocol, ABrokenReplyIsAViolation) {
  kst_testing::temp_dir_t dir("kst-sftp-layer");
  // A STATUS with a byte behind its packet.
  socat_exec_t peer(dir,
                    {kst_testing::k_python, KST_HOSTILE_SFTP_SERVER, "docs", "0000001165{id}000000000000000000000000ff"});
  const auto connection = std::make_shared<sftp_connection_t>();
  connection->start(peer.port());
  ASSERT_TRUE(connection->connected);
  std::vector<std::string> heard;
  connection->channel->get_client("docs")->remove(
      "f", [&](const sftp::error_t& e) { heard.push_back(std::to_string(e.code) + " " + e.message); });
  // done never holds, so run_until can only return false, through a failure, a disconnect or the
  // deadline.
  EXPECT_FALSE(connection->run_until([] { return false; }));
  EXPECT_EQ(connection->failure, "unexpected data after command at #1");
  // While the channel exists, the pending remove has not been answered.
  EXPECT_EQ(heard, std::vector<std::string>{});
  // Destroying the channel answers the pending remove with code 7.
  connection->channel.reset();
  EXPECT_EQ(heard, std::vector<std::string>{"7 connection lost"});
}

}  // namespace
