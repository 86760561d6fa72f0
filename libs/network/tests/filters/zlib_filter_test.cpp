// The zlib filters: what the deflate filter puts on the wire is what python3's zlib writes with
// level 8, window 15 and a sync flush after each batch, and python3 decodes it; its blocks and
// message boundaries; the inflate filter across any split, and the streams it refuses.
#include "network/filters/zlib_filter.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "layers/layer_fixture.h"
#include "local_peer.h"
#include "temp_dir.h"

namespace {

using network::request_queue;
using kst_layer_testing::bytes;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string words(std::size_t size) {
  static const char* const list[] = {"update ", "repository ", "index ", "signature ", "mirror ", "patch "};
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += list[(i * 7 + i / 3) % 6];
  s.resize(size);
  return s;
}

std::vector<std::size_t> sizes(const request_queue& q) {
  std::vector<std::size_t> out;
  for (const auto* r = q.front(); r != nullptr; r = r->next()) out.push_back(r->const_buffer().size());
  return out;
}

std::string content(const request_queue& q) {
  std::string out;
  q.copy(out);
  return out;
}

// Messages sent one at a time through a connection with the deflate filter, captured by socat:
// byte for byte what python3 writes with compressobj(8, DEFLATED, 15, 7) and a Z_SYNC_FLUSH
// after each, and decoded by its decompressobj.
TEST(ZlibFilters, WireStreamIsStandardZlibWithSyncFlushes) {
  kst_testing::temp_dir_t dir;
  // socat takes one connection and ends with it: it is ready once it listens, without a probe.
  kst_testing::listening_peer_t capture = kst_testing::start_listening_peer(
      "socat",
      [&](unsigned short port) -> std::vector<std::string> {
        return {"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                "OPEN:" + (dir / "wire") + ",creat,trunc"};
      },
      dir / "socat.log");
  kst_layer_testing::io_threads io;
  kst_layer_testing::end_t end = kst_layer_testing::make_end(io);
  end.layer->async_connect(kst_layer_testing::spec_of(capture.port));
  ASSERT_TRUE(end.ev->wait_lines(1));
  ASSERT_EQ(end.ev->seen().back(), "connected true ''");
  end.layer->add_outcoming_filter(std::make_shared<network::zlib_deflate_filter>());
  const std::vector<std::string> messages = {"hello", words(50000), random_bytes(30000, 1), "", words(3)};
  std::vector<std::string> arguments = {"python3", "-c",
                                        "import sys, zlib\n"
                                        "wire = open(sys.argv[1], 'rb').read()\n"
                                        "msgs = [open(p, 'rb').read() for p in sys.argv[2:]]\n"
                                        "c = zlib.compressobj(8, zlib.DEFLATED, 15, 7)\n"
                                        "want = b''.join(c.compress(m) + c.flush(zlib.Z_SYNC_FLUSH) for m in msgs if m)\n"
                                        "out = zlib.decompressobj().decompress(wire)\n"
                                        "sys.exit(0 if out == b''.join(msgs) and wire == want else 1)\n",
                                        dir / "wire"};
  std::size_t sent = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    kst_testing::write_file(dir / ("m" + std::to_string(i)), messages[i]);
    arguments.push_back(dir / ("m" + std::to_string(i)));
    end.layer->async_send(bytes(messages[i], end.ev->sent_flag()));
    ASSERT_TRUE(end.ev->wait_sent_flags(++sent));
  }
  end.layer->disconnect();
  ASSERT_EQ(capture.process.wait(), 0);
  const std::string wire = kst_testing::read_file(dir / "wire");
  ASSERT_GE(wire.size(), 4u);
  EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xff\xff", 4));
  kst_testing::child_process_t python(arguments);
  EXPECT_EQ(python.wait(), 0) << "python3 reads the stream differently";
}

// A request with a callback ends in a sync flush and hands its callback to the last output
// request; a flush with nothing new adds nothing; output comes in blocks of 8192 bytes.
TEST(ZlibFilters, DeflateBoundariesAndBlocks) {
  network::zlib_deflate_filter deflate;
  bool called = false, sent = false;
  request_queue in = bytes("no flush here ");
  in.push_back(bytes(words(1000), [&](bool s) {
    called = true;
    sent = s;
  }));
  request_queue out = deflate.transform(in);
  const std::string wire = content(out);
  ASSERT_GE(wire.size(), 4u);
  EXPECT_EQ(wire.substr(wire.size() - 4), std::string("\0\0\xff\xff", 4));
  EXPECT_FALSE(in.front()->next()->has_callback());
  const request_queue::request* last = out.front();
  while (last->next() != nullptr) last = last->next();
  EXPECT_TRUE(last->has_callback());
  for (auto* r = out.front(); r != nullptr; r = r->next()) r->mark_as_send();
  out.clear();
  EXPECT_TRUE(called);
  EXPECT_TRUE(sent);

  EXPECT_TRUE(deflate.flush().empty()) << "nothing given since the last flush";

  request_queue noise = bytes(random_bytes(20000, 2), [](bool) {});
  const std::vector<std::size_t> got = sizes(deflate.transform(noise));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 8192u);
  EXPECT_EQ(got[1], 8192u);
  EXPECT_LT(got[2], 8192u);
  EXPECT_GT(got[0] + got[1] + got[2], 20000u);
}

// Any split of a stream inflates to the same bytes; a piece too short to decode gives nothing.
TEST(ZlibFilters, InflateAcceptsAnySplit) {
  const std::string plain = words(40000) + random_bytes(20000, 3);
  network::zlib_deflate_filter deflate;
  request_queue in = bytes(plain);
  std::string stream = content(deflate.transform(in));
  stream += content(deflate.flush());

  network::zlib_inflate_filter one_byte;
  request_queue first = bytes(stream.substr(0, 1));
  EXPECT_TRUE(one_byte.transform(first).empty());

  std::mt19937 random(4);
  for (int run = 0; run < 20; ++run) {
    network::zlib_inflate_filter inflate;
    std::string out;
    std::size_t at = 0;
    while (at < stream.size()) {
      request_queue call;
      for (int requests = static_cast<int>(random() % 4); requests >= 0 && at < stream.size(); --requests) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % (run < 10 ? 16 : 9000));
        call.push_back(bytes(stream.substr(at, n)));
        at += n;
      }
      const request_queue decoded = inflate.transform(call);
      for (const std::size_t size : sizes(decoded)) EXPECT_LE(size, 8192u);
      out += content(decoded);
    }
    ASSERT_EQ(out, plain) << "run " << run;
  }
}

// What the inflate filter refuses, each as an incoming filter error.
TEST(ZlibFilters, InflateRefusals) {
  kst_testing::temp_dir_t dir;
  // python3 writes a stream that needs a preset dictionary.
  kst_testing::child_process_t::options_t to_file;
  to_file.output_file = dir / "dict";
  kst_testing::child_process_t python(
      {"python3", "-c",
       "import sys, zlib\nc = zlib.compressobj(zdict=b'dictionary')\n"
       "sys.stdout.buffer.write(c.compress(b'dictionary text') + c.flush())\n"},
      to_file);
  ASSERT_EQ(python.wait(), 0);
  const std::string needs_dictionary = kst_testing::read_file(dir / "dict");

  network::zlib_deflate_filter deflate;
  request_queue zeros = bytes(std::string(1 << 20, '\0'));
  std::string bomb = content(deflate.transform(zeros));
  bomb += content(deflate.flush());

  // A complete stream, as zlib writes it by itself.
  const std::string complete("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);

  const struct {
    const char* what;
    std::vector<std::string> calls;
    std::size_t limit;
    std::string error;
  } cases[] = {
      {"damaged header", {"not zlib"}, 1 << 20, "incorrect header check"},
      {"damaged data", {complete.substr(0, 2) + "\xff"}, 1 << 20, "invalid block type"},
      {"preset dictionary", {needs_dictionary}, 1 << 20, "the stream asks for a preset dictionary"},
      {"data after the end", {complete + "x"}, 1 << 20, "data after the end of the stream"},
      {"data after the end, later", {complete, "x"}, 1 << 20, "data after the end of the stream"},
      {"output over the limit", {bomb}, 100000, "more than 100000 bytes of output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    network::zlib_inflate_filter inflate(c.limit);
    try {
      for (const std::string& call : c.calls) {
        request_queue q = bytes(call);
        inflate.transform(q);
      }
      ADD_FAILURE() << "accepted";
    } catch (const network::incoming_filter_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("unable to inflate received data because of " + c.error, 0), 0u)
          << e.what();
    }
  }
  network::zlib_inflate_filter inflate;
  request_queue q = bytes(complete);
  EXPECT_EQ(content(inflate.transform(q)), "hello");
  request_queue nothing = bytes("");
  EXPECT_TRUE(inflate.transform(nothing).empty()) << "empty input after the end is no error";
}

}  // namespace
