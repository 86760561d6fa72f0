// Transfers from nginx: real Range/206 semantics for resumed downloads, HTTP/2 over TLS and
// the statistics of a client.
#include <gtest/gtest.h>

#include <string>

#include "internet/http/client.h"
#include "internet/http/progress.h"
#include "internet/http/writers.h"
#include "nginx.h"
#include "temp_dir.h"

namespace {

using kst_testing::read_file;
using kst_testing::write_file;

// Builds a deterministic body of `size` letters; the i/251 term shifts the 7-step letter cycle
// every 251 bytes, so a byte written at a wrong offset changes the file and fails the comparison.
std::string content(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Keeps only the last reported sizes: `expected` is the whole resource, `received` the bytes this
// transfer brought.
struct last_progress_t : network::http::progress_cb {
  void file_progress(const std::string&, std::uint64_t, std::uint32_t e, std::uint32_t r) override {
    expected = e;
    received = r;
  }
  std::uint32_t expected = 0, received = 0;
};

TEST(Nginx, ResumesPartialFilesWithRanges) {
  kst_testing::temp_dir_t root, local;
  const std::string whole = content(200000);
  write_file(root / "f.bin", whole);
  kst_testing::nginx_t server({.root = root.path()});
  // Each case sends a Range from one byte before the local size, so the server always has a byte
  // to return. Partial: 200000 - 69999 = 130001 bytes received. Complete: 1 byte. Missing: no
  // Range is sent ("-" in the log) and all 200000 bytes come.
  const struct {
    const char* what;
    std::size_t on_disk;
    const char* range;
    std::uint32_t received;
  } cases[] = {
      {"partial", 70000, "bytes=69999-", 130001},
      {"complete", 200000, "bytes=199999-", 1},
      {"longer than the resource", 250000, "bytes=249999-", 200000},  // 416, then from scratch
      {"missing", 0, "-", 200000},
  };
  for (const auto& c : cases) {
    const std::string path = local / "f.bin";
    std::string on_disk = whole.substr(0, std::min(c.on_disk, whole.size()));
    // Pads past the resource with 'x' so the local file is longer than the server's, which draws a
    // 416.
    if (c.on_disk > whole.size()) on_disk += std::string(c.on_disk - whole.size(), 'x');
    // With no local file the client sends no Range and expects a plain 200.
    if (c.on_disk != 0) write_file(path, on_disk);
    else std::remove(path.c_str());
    network::http_t client({}, nullptr, 0);
    last_progress_t progress;
    client.set_progress(&progress);
    network::http_file_writer_t writer(path.c_str());
    // Marks the log's current length so only this iteration's requests are checked.
    const std::size_t before = server.access_log().size();
    client.talk(writer, server.address(), "f.bin");
    EXPECT_EQ(client.result.code / 100, 2) << c.what;
    EXPECT_TRUE(read_file(path) == whole) << c.what;
    EXPECT_EQ(progress.expected, whole.size()) << c.what;
    EXPECT_EQ(progress.received, c.received) << c.what;
    const std::string log = server.access_log_since(before);
    // Only the first request is checked; in the 416 case the full retry follows on a later line.
    EXPECT_EQ(log.substr(0, log.find('\n')), std::string("GET /f.bin HTTP/1.1 ") +
                                                 (c.on_disk == 0 ? "200 " : c.on_disk > whole.size() ? "416 " : "206 ") +
                                                 c.range)
        << c.what;
  }
}

TEST(Nginx, Http2OverTlsWithCdnRedirects) {
  kst_testing::temp_dir_t root;
  write_file(root / "real.bin", content(5000));
  // /cdn/real.bin answers 204 with X-Kestrel-Location pointing at this same server over https, so
  // the client must follow that header to get the file.
  kst_testing::nginx_t server({.root = root.path(),
                               .tls = true,
                               .server_directives = "location = /cdn/real.bin {\n"
                                                    "  add_header X-Kestrel-Location \"https://127.0.0.1:$server_port\" always;\n"
                                                    "  return 204;\n}\n"});
  network::http::stat_t stat;
  network::http_t client({}, &stat, 0);
  client.use_proto(network::net_proto::https);
  client.ssl_mode(network::cert_mode_t::any, nullptr, nullptr);
  network::http_string_writer_t body;
  std::string cdn_server;
  // `cdn_server` receives the server the CDN answer named, checked below against the server's own
  // address.
  client.talk(body, server.address() + "/cdn", "real.bin", nullptr, &cdn_server);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_TRUE(body.data == content(5000));
  EXPECT_EQ(cdn_server, server.address());
  // The last status line shows the final transfer used HTTP/2.
  EXPECT_EQ(client.result.lines.back(), "HTTP/2 200");
  EXPECT_EQ(client.result.text, "OK");
  EXPECT_EQ(client.result.header("Content-Length").to_string(), "5000");
  // The CDN answer is the first line, the file the second.
  EXPECT_NE(server.access_log_since(0, 2).find("GET /real.bin HTTP/2.0 200"), std::string::npos) << server.access_log();
  // The CDN hop and the download count as one successful request.
  EXPECT_EQ(stat.requests_ok.get(), 1u);
  EXPECT_EQ(stat.requests_failed.get(), 0u);
  // Headers arrive with the 5000-byte body, so more than 5000 bytes come in.
  EXPECT_GT(stat.bytes_in.get(), 5000u);
  EXPECT_GT(stat.bytes_out.get(), 0u);
}

}  // namespace
