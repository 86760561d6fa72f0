// The data socket's sending and receiving: writes gathered while one is in flight, blocks cut at
// the chunk limit, partial writes resumed, reads cut at the read size, flush, the failures that
// end a connection (a buffer that throws, an on-connected callback that refuses or throws), the
// time limit of an accepted TLS handshake, the error table and the counters.
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "network/requests/request_queue.h"
#include "network/setup/subsystems.h"
#include "network/stream/stat.h"
#include "network/strand/strand.h"
#include "network/stream/socket.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "socat.h"
#include "statistics_switch.h"
#include "stream/error_map.h"
#include "stream/plain_socket.h"
#include "stream/stream_fixture.h"
#include "temp_dir.h"
#include "tls/pki.h"
#include "tls_peers.h"

namespace {

using namespace kst_stream_testing;
using network::request_queue;
using network::stream::data_buffer;
using network::stream::data_socket;
using network::stream::sh_data_socket;
using network::stream::shared_data;

// The IPv4 loopback endpoint for a port.
asio::ip::tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Index 0 of the variant holds a TCP endpoint, as used for plain and start-TLS clients.
network::detail::stream_endpoints_variant target(unsigned short port) {
  return network::detail::stream_endpoints_variant(std::in_place_index<0>, loopback(port));
}

// The sizes the on-sent callback was told.
class sent_sizes {
 public:
  // Captures this, so a sent_sizes must outlive every socket given its callback. It returns true
  // each time so sending goes on.
  network::stream::on_sent_callback callback() {
    return [this](std::uint32_t n) {
      const std::lock_guard lock(mutex_);
      sizes_.push_back(n);
      return true;
    };
  }
  // Copied under the lock, because the callback appends from io threads.
  std::vector<std::uint32_t> sizes() {
    const std::lock_guard lock(mutex_);
    return sizes_;
  }
  // Sums a copy, so the lock is not held while adding.
  std::uint64_t total() {
    const std::vector<std::uint32_t> s = sizes();
    return std::accumulate(s.begin(), s.end(), std::uint64_t{0});
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> sizes_;
};

// Polls every 5 ms for up to 60 s. The last check after the deadline still counts a result that
// arrives just then.
bool wait_until(const std::function<bool()>& done) {
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return done();
}

// A connected client on `strand` (a strand of its own when empty).
sh_data_socket connect(io_threads& io, recorder& r, unsigned short port, network::sh_strand strand = nullptr,
                       unsigned read_size = 16384) {
  if (!strand) strand = std::make_shared<network::strand>(io.io);
  // A null context with false gives a plain TCP client, read size as given and chunk limit 8192.
  sh_data_socket socket = data_socket::create(strand, target(port), nullptr, false, r.connected(),
                                              r.received_into(), r.disconnected(), runtime::logging::SS_SOCKCLI,
                                              read_size, 8192)
                              .get();
  // Throws rather than returning a socket that never connected.
  if (!r.wait([&] { return r.connects == 1; })) throw std::runtime_error("not connected");
  return socket;
}

// Traced: the first 100-byte send starts a write, and the next two are gathered into one write of
// 200, so {100, 200}. 20000 bytes then leave as 8192 + 8192 + 3616.
TEST(DataSocketSending, SmallSendsGatherWhileAWriteIsInFlight) {
  kst_testing::socat_listener_t sink(kst_testing::socat_listener_t::kind_t::sink);
  io_threads io;
  recorder r;
  sent_sizes sent;
  const auto strand = std::make_shared<network::strand>(io.io);
  const sh_data_socket socket = connect(io, r, sink.port(), strand);
  socket->set_on_sent_callback(sent.callback());
  // The strand is held while the three sends are queued: the first write starts, and its
  // completion comes after the other two sends.
  std::promise<void> held, release;
  // A handler on the socket's own strand blocks its other handlers until release is set.
  strand->post([&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // Three 100-byte blocks of 'a', 'b' and 'c'.
  for (int i = 0; i < 3; ++i) socket->send(text(std::string(100, 'a' + i)));
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return sent.total() == 300; }));
  EXPECT_EQ(sent.sizes(), (std::vector<std::uint32_t>{100, 200}));

  // One block beyond the chunk limit leaves in pieces of the limit.
  socket->send(data_buffer::take(std::string(20000, 'b')));
  ASSERT_TRUE(wait_until([&] { return sent.total() == 20300; }));
  EXPECT_EQ(sent.sizes(), (std::vector<std::uint32_t>{100, 200, 8192, 8192, 3616}));
  socket->close();
}

// The payload as one buffer, and as 3000 buffers of 100 bytes (many more than one write takes).
TEST(DataSocketSending, PartialWritesResume) {
  // The byte value changes with the index, so a block written twice or out of order would not
  // compare equal.
  std::string payload(300000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  // Once as one 300000-byte buffer, once as 3000 buffers of 100 bytes.
  for (const std::size_t piece : {payload.size(), std::size_t{100}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    io_threads io;
    recorder r;
    sent_sizes sent;
    asio::io_context peer_io;
    asio::ip::tcp::acceptor acceptor(peer_io, loopback(0));
    // A small receive buffer on the peer side, so the sender's writes stall sooner.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    std::string arrived;
    std::thread reader([&] {
      asio::ip::tcp::socket peer(peer_io);
      acceptor.accept(peer);
      // While the reader sleeps, the sender's small buffer fills and writes complete only in part.
      std::this_thread::sleep_for(300ms);  // the sender's buffers fill meanwhile
      std::error_code error;
      char block[4096];
      // Reads until the client's close gives zero or an error.
      for (std::size_t n; (n = peer.read_some(asio::buffer(block), error)) != 0 && !error;) arrived.append(block, n);
    });
    // The sender's buffer is small too: writes of the chunk limit leave in parts.
    sh_data_socket socket =
        data_socket::tcp(io.io, loopback(acceptor.local_endpoint().port()), r.connected(), {}, r.disconnected(),
                         runtime::logging::SS_SOCKCLI, 16384, 8192, true,
                         [](const sh_data_socket& s) {
                           // The callback runs on the new socket before it connects and shrinks
                           // its send buffer. The cast relies on a tcp socket being a
                           // tcpip_socket.
                           std::static_pointer_cast<network::stream::tcpip_socket>(s)->asio_socket().set_option(
                               asio::socket_base::send_buffer_size(4096));
                         })
            .get();
    socket->set_on_sent_callback(sent.callback());
    ASSERT_TRUE(r.wait([&] { return r.connects == 1; }));
    // Each piece is queued as its own send, in order.
    for (std::size_t at = 0; at < payload.size(); at += piece) socket->send(text(payload.substr(at, piece)));
    ASSERT_TRUE(wait_until([&] { return sent.total() == payload.size(); }));
    socket->close();
    reader.join();
    EXPECT_TRUE(arrived == payload) << "every byte once, in order";
    // 300000 bytes need at least ceil(300000 / 8192) = 37 writes of the chunk limit, so more than
    // 37 on-sent calls means some writes were partial.
    EXPECT_GT(sent.sizes().size(), (payload.size() + 8191) / 8192) << "some writes took a part of their chunk";
  }
}

// Read size 1024 against 3000 bytes gives 1024 + 1024 + 952.
TEST(DataSocketReceiving, ReadsAreCutAtTheReadSize) {
  io_threads io;
  recorder r;
  asio::io_context peer_io;
  asio::ip::tcp::acceptor acceptor(peer_io, loopback(0));
  std::thread writer([&] {
    asio::ip::tcp::socket peer(peer_io);
    acceptor.accept(peer);
    asio::write(peer, asio::buffer(std::string(3000, 'r')));
    char ignored[16];
    std::error_code error;
    // Blocks until the client closes, so the peer stays open while the reads happen.
    peer.read_some(asio::buffer(ignored), error);  // until the client closes
  });
  std::vector<std::size_t> reads;
  const sh_data_socket socket =
      data_socket::create(std::make_shared<network::strand>(io.io), target(acceptor.local_endpoint().port()), nullptr,
                          false, r.connected(),
                          [&](shared_data&& data) {
                            const std::string bytes = bytes_of(std::move(data));
                            r.change([&] {
                              reads.push_back(bytes.size());
                              r.received += bytes;
                            });
                            return true;
                          },
                          r.disconnected(), runtime::logging::SS_SOCKCLI, 1024, 8192)
          .get();
  // The peer writes its 3000 bytes at once: they are all there for the first read.
  ASSERT_TRUE(r.wait_received(3000));
  r.change([&] { EXPECT_EQ(reads, (std::vector<std::size_t>{1024, 1024, 952})); });
  socket->close();
  writer.join();
}

TEST(DataSocketSending, FlushWaitsForTheBytesAndNeverForWhatCannotCome) {
  kst_testing::socat_listener_t sink(kst_testing::socat_listener_t::kind_t::sink);
  io_threads io;
  recorder r;
  sent_sizes sent;
  const sh_data_socket socket = connect(io, r, sink.port());
  std::string from_io_thread;
  // flush called from the io thread throws. The message is kept and compared below, and the size
  // is still recorded.
  socket->set_on_sent_callback([&](std::uint32_t n) {
    try {
      socket->flush(runtime::timegap_t(1, 0));
    } catch (const std::exception& e) {
      r.change([&] { from_io_thread = e.what(); });
    }
    return sent.callback()(n);
  });
  socket->send(data_buffer::take(std::string(1 << 20, 'f')));
  // Returns true once all 1 MiB (1048576 bytes) queued before it has been written, within 10 s.
  EXPECT_TRUE(socket->flush(runtime::timegap_t(10, 0)));
  EXPECT_EQ(sent.total(), 1U << 20) << "every byte queued before was written";
  // The exact message thrown when flush runs on the socket's io thread.
  r.change([&] { EXPECT_EQ(from_io_thread, "dont call this function in socket io_service thread"); });
  socket->close();
  // A time-out would have given false.
  EXPECT_TRUE(socket->flush(runtime::timegap_t(10, 0))) << "a closed socket has nothing left to wait for";
}

TEST(DataSocketSending, ABufferThatFailsEndsTheConnectionAndItsQueue) {
  kst_testing::socat_listener_t sink(kst_testing::socat_listener_t::kind_t::sink);
  io_threads io;
  recorder r;
  kst_testing::temp_dir_t dir("kst-failing-buffer");
  // A 20000-byte file that is cut to 10000 after its buffer is made.
  const std::string path = dir / "shrinks";
  kst_testing::write_file(path, std::string(20000, 'x'));
  const auto strand = std::make_shared<network::strand>(io.io);
  const sh_data_socket socket = connect(io, r, sink.port(), strand);
  // -1 until a request's completion callback stores its outcome.
  std::vector<int> flags(2, -1);
  // Each request's completion stores its bool in flags[at]: 1 for the one sent, 0 for the one
  // dropped.
  const auto recorded = [&](int at, const char* bytes) {
    return request_queue::request::create_cloned(bytes, [&r, &flags, at](bool s) { r.change([&] { flags[at] = s; }); });
  };
  const shared_data file = data_buffer::create_from_file(path);
  // Truncated after create_from_file, so the buffer still expects 20000 bytes and the read comes
  // up short.
  ASSERT_EQ(::truncate(path.c_str(), 10000), 0);
  socket->send(data_buffer::take(recorded(0, "before")));
  socket->send(file);
  socket->send(data_buffer::take(recorded(1, "after")));
  ASSERT_TRUE(r.wait_disconnected());
  // Waits for the last request's outcome too, since it can come after the disconnection.
  ASSERT_TRUE(r.wait([&] { return flags[1] != -1; }));
  r.change([&] {
    EXPECT_EQ(r.disconnects, std::vector<std::string>{"failed to read file \"" + path +
                                                      "\" because of mismatch between requested size and data read"});
    EXPECT_EQ(flags, (std::vector<int>{1, 0})) << "what was queued behind it is not sent";
  });
  // get_error holds the same text the disconnection reported.
  EXPECT_EQ(socket->get_error(), r.disconnects.front());
  EXPECT_FALSE(socket->flush(runtime::timegap_t(10, 0))) << "nothing more is written on a failed socket";
  socket->send(text("dropped"));
  socket->close();
}

TEST(DataSocketConnecting, AClientThatRefusesOrFailsItsConnectionIsDisconnected) {
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  struct refusal {
    const char* name;
    network::stream::on_connected_callback on_connected;
    std::string reason;
  };
  // An on-connected callback answering false is reported with an empty reason; one that throws is
  // reported with the exception's message.
  const std::vector<refusal> refusals = {
      {"answers false", [](const sh_data_socket&) { return false; }, ""},
      {"throws", [](const sh_data_socket&) -> bool { throw std::runtime_error("no thanks"); }, "no thanks"},
  };
  for (const refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    io_threads io;
    recorder r;
    sh_data_socket socket = data_socket::tcp(io.io, "127.0.0.1", std::to_string(echo.port()), 0, c.on_connected,
                                             r.received_into(), r.disconnected(), runtime::logging::SS_SOCKCLI, 1024,
                                             8192, network::ip_v4_only)
                                .get();
    ASSERT_TRUE(r.wait_disconnected());
    r.change([&] { EXPECT_EQ(r.disconnects, std::vector<std::string>{c.reason}); });
    socket->close();
  }
}

TEST(DataSocketAccepting, ASilentTlsClientIsDroppedAfterTheHandshakeLimit) {
  // The body runs only when in_fresh_process returns true, with the handshake limit set to 1
  // through the environment.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_STREAM_ACCEPT_HANDSHAKE_TIMEOUT=1"})) return;
  const auto& pki = kst_tls_testing::test_pki::instance();
  io_threads io;
  std::atomic<int> connected{0};
  const auto listener = network::stream::listen_socket::tcp(
      io.io, io.io, "127.0.0.1", "0", 0,
      network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", ""),
      [&](const sh_data_socket&) {
        ++connected;
        return true;
      },
      runtime::logging::SS_SOCKSERV, 1024, 8192,
      network::ip_v4_only);
  const std::string name = listener->get_name();
  asio::io_context client_io;
  // A raw TCP client that connects and never starts the TLS handshake.
  asio::ip::tcp::socket silent(client_io);
  silent.connect(loopback(static_cast<unsigned short>(std::stoi(name.substr(name.rfind(':') + 1)))));
  const auto start = std::chrono::steady_clock::now();
  char byte;
  std::error_code error;
  // The read returns zero with an error once the server drops the connection.
  EXPECT_EQ(silent.read_some(asio::buffer(&byte, 1), error), 0U);
  EXPECT_TRUE(error) << "the server ended the connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the limit of a second, not the minute by default";
  // The accept callback never ran, since no handshake completed.
  EXPECT_EQ(connected, 0);
  listener->close();
}

TEST(StreamErrorMap, WindowsNumbersMeanTheirErrnoAndAsioCodes) {
  using network::stream::detail::means;
  using network::stream::detail::win_error;
  // A code in the system category, unlike the generic-category EMFILE row.
  const auto sys = [](int value) { return std::error_code(value, asio::error::get_system_category()); };
  struct meaning {
    win_error windows;
    std::error_code code;
    bool expected;
  };
  // One Windows number can stand for several codes, e.g. eof and connection_refused both mean
  // file_not_found. The false rows keep near misses apart, e.g. EMFILE in the generic category.
  const std::vector<meaning> table = {
      {win_error::wsa_would_block, asio::error::would_block, true},
      {win_error::wsa_would_block, asio::error::try_again, true},
      {win_error::operation_aborted, asio::error::operation_aborted, true},
      {win_error::operation_aborted, std::error_code(ECANCELED, std::system_category()), true},
      {win_error::wsa_connection_aborted, asio::error::connection_aborted, true},
      {win_error::wsa_connection_aborted, asio::error::eof, false},
      {win_error::wsa_connection_reset, asio::error::connection_reset, true},
      {win_error::broken_pipe, asio::error::broken_pipe, true},
      {win_error::broken_pipe, asio::error::connection_reset, false},
      {win_error::file_not_found, asio::error::eof, true},
      {win_error::file_not_found, asio::error::connection_refused, true},
      {win_error::netname_deleted, sys(EPROTO), true},
      {win_error::netname_deleted, sys(ENETDOWN), true},
      {win_error::sem_timeout, sys(ETIMEDOUT), true},
      {win_error::sem_timeout, sys(EMFILE), false},
      {win_error::netname_deleted, sys(EMFILE), false},
      {win_error::wsa_emfile, sys(EMFILE), true},
      {win_error::wsa_emfile, std::error_code(EMFILE, std::generic_category()), false},
  };
  // On failure, prints the Windows number and the code's message.
  for (const meaning& m : table)
    EXPECT_EQ(means(m.code, m.windows), m.expected) << static_cast<int>(m.windows) << " " << m.code.message();
  // The listen backlog limit is SOMAXCONN.
  EXPECT_EQ(network::stream::detail::max_listen_backlog(), SOMAXCONN);
}

struct counter_figures {
  std::uint64_t ctors, dtors, size;
  bool operator==(const counter_figures&) const = default;
};

// Reads the static ctors, dtors and size counters of one statistics group.
template <class Group>
counter_figures figures() {
  return {Group::ctors, Group::dtors, Group::size};
}

TEST(StreamStatistics, EveryCounterComesBackAfterPlainAndTlsConnections) {
  namespace stat = network::stream::stat;
  // Snapshots all eight groups in a fixed order, so before and after compare index by index.
  const auto all = [] {
    return std::vector<counter_figures>{
        figures<stat::output::string_buffer>(), figures<stat::output::shbuffer_buffer>(),
        figures<stat::output::request_buffer>(), figures<stat::output::request_and_signal_buffer>(),
        figures<stat::output::signal_buffer>(), figures<stat::input>(),
        figures<stat::sslin>(), figures<stat::sslout>()};
  };
  const auto& pki = kst_tls_testing::test_pki::instance();
  kst_testing::socat_listener_t echo(kst_testing::socat_listener_t::kind_t::echo);
  kst_testing::tls_server_t tls_echo(kst_testing::tls_server_t::kind_t::openssl,
                                     {pki.good.certificate, pki.good.key, "", {}});
  const auto client = network::tls::context::client(runtime::lstr_t(""));
  // Taken before counting is switched on, so the deltas cover only the two connections.
  const std::vector<counter_figures> before = all();
  {
    const kst_testing::statistics_on on;
    io_threads io;
    const int descriptors = open_descriptors();
    {
      recorder plain;
      const sh_data_socket socket = connect(io, plain, echo.port());
      // Three kinds of buffer: text, a request with a callback, and a function only. Only 5000 + 1
      // bytes come back, since the function buffer sends none.
      socket->send(text(std::string(5000, 'p')));
      socket->send(data_buffer::take(request_queue::request::create_cloned("q", {}), [] {}));
      socket->send(data_buffer::create(std::function<void()>([] {})));
      ASSERT_TRUE(plain.wait_received(5001));
      EXPECT_TRUE(socket->flush(runtime::timegap_t(10, 0)));
      socket->close();
    }
    {
      recorder secure;
      const sh_data_socket socket =
          data_socket::ssl(io.io, "127.0.0.1", std::to_string(tls_echo.port()), 0, client, secure.connected(),
                           secure.received_into(), secure.disconnected(), runtime::logging::SS_SOCKCLI, 1024, 8192,
                           network::ip_v4_only)
              .get();
      ASSERT_TRUE(secure.wait([&] { return secure.connects == 1; }));
      // 3000 bytes plus a newline, so 3001 come back.
      socket->send(text(std::string(3000, 's') + "\n"));
      ASSERT_TRUE(secure.wait_received(3001));
      socket->close();
      // Drops the recorder's reference so the socket can be destroyed before the counters are
      // read.
      secure.change([&] { secure.socket.reset(); });
    }
    EXPECT_EQ(wait_descriptors(descriptors), descriptors);
  }
  const std::vector<counter_figures> after = all();
  for (std::size_t g = 0; g < after.size(); ++g) {
    // Over the test, every construction in a group was matched by a destruction. The group's size
    // is back to before, and at least one was built, so each group was exercised.
    EXPECT_EQ(after[g].ctors - before[g].ctors, after[g].dtors - before[g].dtors) << "group " << g;
    EXPECT_EQ(after[g].size, before[g].size) << "group " << g;
    EXPECT_GT(after[g].ctors, before[g].ctors) << "group " << g;
  }
}

}  // namespace
