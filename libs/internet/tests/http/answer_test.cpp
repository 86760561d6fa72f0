// Answer processing and what a request leaves in the log: resumed bodies by Content-Range,
// interim answers, tries over several addresses, library failures, hidden secrets.
#include <gtest/gtest.h>

#include <string>

#include "dnsmasq.h"
#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "internet/module/tunables.h"
#include "log_lines.h"
#include "network/dns/resolver.h"
#include "network/exceptions/kinds.h"
#include "scripted_http_server.h"
#include "temp_dir.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::scripted_answer_t;
using kst_testing::scripted_http_server_t;

TEST(Answer, ContentRangePlacesTheBody) {
  const struct {
    const char* content_range;
    const char* body;
    bool fails;
    const char* file;
  } cases[] = {
      {"bytes 2-4/5", "cde", false, "abcde"},
      {"bytes */5", "abcde", false, "abcde"},
      {"bytes 1-4/5", "bcde", false, "abcde"},
      {"bytes 3-4/5", "de", true, "ab"},  // a gap after what was asked for
  };
  for (const auto& c : cases) {
    scripted_answer_t a;
    a.status = 206;
    a.headers = {{"Content-Range", c.content_range}, {"Content-Range", "bytes 0-0/5"}};  // the second is ignored
    a.body = c.body;
    scripted_http_server_t server({{"/f", {a}}});
    kst_testing::temp_dir_t dir;
    kst_testing::write_file(dir / "f", "abX");
    network::http_t client({}, nullptr, 0);
    client.max_retry(1);
    network::http_file_writer_t writer((dir / "f").c_str());
    if (c.fails) {
      // Only this case throws; the file is still checked afterwards, because a failed try also
      // leaves it changed.
      EXPECT_THROW(client.talk(writer, server.address(), "f"), exceptions_namespace::http_exception::shell);
    } else {
      client.talk(writer, server.address(), "f");
      EXPECT_EQ(client.result.code, 206);
    }
    // The same Range goes out in every case, so the differences in the file come only from the
    // answer's Content-Range.
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=2-");
    EXPECT_EQ(kst_testing::read_file(dir / "f"), c.file) << c.content_range;
  }
}

// Over HTTP/1.1 a large upload draws a "100 Continue" before the final answer. The result keeps
// the status lines of both answers, but its header map holds only the final answer's headers.
TEST(Answer, AnInterimAnswerKeepsItsLinesButNotItsHeaders) {
  scripted_answer_t a;
  a.headers = {{"X-Final", "yes"}};
  a.body = "done";
  scripted_http_server_t server({{"*", {a}}});
  network::http_t client({}, nullptr, 0);
  // Expect: 100-continue applies to HTTP/1.1, so HTTP/2 is turned off.
  client.use_http_two(false);
  network::http_string_writer_t body;
  const std::string big(1100000, 'p');  // large enough for "Expect: 100-continue"
  client.talk(body, server.address(), "upload", nullptr, nullptr, big, "text/plain");
  EXPECT_EQ(client.result.code, 200);
  EXPECT_EQ(body.data, "done");
  std::vector<std::string> status_lines;
  for (const std::string& line : client.result.lines) {
    if (line.rfind("HTTP/", 0) == 0) status_lines.push_back(line);
  }
  // The result keeps its lines newest first, so the final status line comes before the interim
  // one.
  EXPECT_EQ(status_lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 100 Continue"}));
  EXPECT_EQ(client.result.header("x-final").to_string(), "yes");
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "text/plain");
}

// The answers of one client in turn: each record holds its own header lines and values, in
// the order they came, whatever the answers before held.
TEST(Answer, EachAnswerHoldsItsOwnHeaders) {
  scripted_answer_t first;
  first.headers = {{"X-One", "1"}, {"X-Two", "2"}, {"X-Two", "22"}, {"X-Long", std::string(300, 'l')}};
  first.body = "first";
  scripted_answer_t second;
  second.headers = {{"X-Three", "3"}};
  second.body = "second";
  scripted_http_server_t server({{"/a", {first}}, {"/b", {second}}});
  network::http_t client({}, nullptr, 0);
  // Collects every value of one header in the order they arrived, or nothing if the name is
  // absent.
  const auto values = [&client](const char* name) {
    std::vector<std::string> out;
    const auto found = client.result.headers.find(runtime::lstr_t(name));
    if (found != client.result.headers.end()) {
      for (const runtime::lstr_t& value : found->second) out.push_back(value.to_string());
    }
    return out;
  };
  // Keeps only the lines of the answer's own "X-" headers, leaving out status and server lines.
  const auto own_lines = [&client] {
    std::vector<std::string> out;
    for (const std::string& line : client.result.lines) {
      if (line.rfind("X-", 0) == 0) out.push_back(line);
    }
    return out;
  };
  // Asking for "a" and "b" in turn, twice over, shows that no header of one answer is left in the
  // next answer's record.
  for (const char* path : {"a", "b", "a", "b"}) {
    SCOPED_TRACE(path);
    network::http_string_writer_t body;
    client.talk(body, server.address(), path);
    EXPECT_EQ(client.result.code, 200);
    if (path[0] == 'a') {
      EXPECT_EQ(body.data, "first");
      // Looking up "x-two" finds values sent as "X-Two", so header names are matched without
      // regard to case.
      EXPECT_EQ(values("x-two"), (std::vector<std::string>{"2", "22"}));
      EXPECT_EQ(values("X-One"), std::vector<std::string>{"1"});
      EXPECT_EQ(values("X-Long"), std::vector<std::string>{std::string(300, 'l')});
      EXPECT_EQ(values("X-Three"), std::vector<std::string>{});
      // As with status lines, the header lines run newest first: the reverse of the order in which
      // they were sent.
      EXPECT_EQ(own_lines(), (std::vector<std::string>{"X-Long: " + std::string(300, 'l'), "X-Two: 22", "X-Two: 2",
                                                       "X-One: 1"}));
    } else {
      EXPECT_EQ(body.data, "second");
      EXPECT_EQ(values("X-Three"), std::vector<std::string>{"3"});
      EXPECT_EQ(values("X-One"), std::vector<std::string>{});
      EXPECT_EQ(values("X-Two"), std::vector<std::string>{});
      EXPECT_EQ(own_lines(), std::vector<std::string>{"X-Three: 3"});
    }
  }
}

TEST(Answer, TriesGoRoundTheAddressesOfAName) {
  kst_testing::dnsmasq_t::options_t names;
  names.hosts = "127.0.0.1 multi.test\n127.0.0.2 multi.test\n127.0.0.3 multi.test\n";
  kst_testing::dnsmasq_t dns(names);
  dns::resolver::set_servers(dns.server());
  // Every try is refused at connect, which gives the error 7 checked below.
  const unsigned short port = kst_testing::free_tcp_port();  // nothing listens there
  log_lines_t log("cURL:DEBUG2");
  network::http_t client({}, nullptr, 0);
  // Two tries over the three addresses of the name make the six "Requesting" lines counted below.
  client.max_retry(2);
  network::http_string_writer_t body;
  try {
    client.talk(body, "multi.test:" + std::to_string(port), "f");
    ADD_FAILURE();
  } catch (const exceptions_namespace::http_exception::shell& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("failed to perform \"HTTP\" client operation (servers: multi.test:" + std::to_string(port) +
                             ":127.0.0.",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("(error 7)"), std::string::npos) << text;
  }
  // The resolver is reset before the ASSERT below, so that a failing count does not leave later
  // tests using this test's DNS server.
  dns::resolver::set_servers("");
  const auto requesting = log.with("Requesting ");
  ASSERT_EQ(requesting.size(), 6u) << log.text();
  for (unsigned i = 0; i < 6; ++i) {
    EXPECT_NE(requesting[i].find("(try " + std::to_string(i + 1) + " from 6, servers: 'multi.test:"),
              std::string::npos)
        << requesting[i];
    // Each try after a failure goes to the next address, and round again.
    const std::string address = requesting[i].substr(requesting[i].find("127.0.0."), 9);
    EXPECT_EQ(address, requesting[i % 3].substr(requesting[i % 3].find("127.0.0."), 9));
    if (i > 0) {
      EXPECT_NE(address, requesting[i - 1].substr(requesting[i - 1].find("127.0.0."), 9));
    }
  }
}

// Offers no room at all.
struct full_writer_t : network::http_string_writer_t {
  // Each zero-sized buffer this writer returns becomes a failure inside the client's callback.
  runtime::lstr_t buf_get(std::uint32_t) override { return runtime::lstr_t(data.data(), 0); }
};

// A writer that cannot take data makes the library stop the transfer with error 23. The exception
// carries that error, and the log keeps the reason raised in the callback.
TEST(Answer, FailuresInsideCallbacksFailTheTry) {
  scripted_answer_t a;
  a.body = "data";
  scripted_http_server_t server({{"*", {a}}});
  log_lines_t log("cURL:ERROR");
  network::http_t client({}, nullptr, 0);
  client.max_retry(1);
  full_writer_t writer;
  try {
    client.talk(writer, server.address(), "f");
    ADD_FAILURE();
  } catch (const exceptions_namespace::http_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "failed to perform \"HTTP\" client operation (servers: " + server.address() +
                                         ":127.0.0.1) because of Failed writing received data to disk/application "
                                         "(error 23)");
  }
  EXPECT_FALSE(log.with("Unable to process message callback because of").empty()) << log.text();
  EXPECT_FALSE(log.with("writer returned zero-sized buffer").empty()) << log.text();
}

TEST(Answer, SecretsNeverReachTheLog) {
  scripted_answer_t a;
  a.body = "data";
  scripted_http_server_t server({{"*", {a}}});
  // The debug switches are global, so their values are saved here and restored at the end of the
  // test.
  const bool debug = network::http::debug::g_debug_flag;
  network::http::debug::g_debug_flag = true;
  for (const bool show_secure : {false, true}) {
    network::http::debug::g_show_secure_headers = show_secure;
    log_lines_t log("cURL:DEBUG3");
    network::http_t client({}, nullptr, 0);
    client.use_http_two(false);
    // The second argument marks the line as secure; "X-After" is an ordinary line.
    client.user_header("X-Token: t0k3n", true);
    client.user_header("X-After: visible", false);
    network::http_string_writer_t body;
    client.talk(body, server.address(), "open");
    // Credentials are set only after the first request, so only the second request sends
    // Authorization, and its line is logged once as hidden.
    client.server_auth("reader", "s3cr3t");
    client.server_auth_mode(network::auth_mode("basic"));
    client.use_proxy("");
    client.talk(body, server.address(), "closed");
    const std::string text = log.text();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("cmVhZGVyOnMzY3IzdA"), std::string::npos);  // base64 of reader:s3cr3t
    EXPECT_EQ(log.with("bytes out 'Authorization: hidden'").size(), 1u) << text;
    // The user name stays readable in the log while the password is hidden.
    EXPECT_FALSE(log.with("reader:hidden").empty()) << text;
    // A secure line of the caller is shown only with the switch, and hides what follows it.
    EXPECT_EQ(text.find("t0k3n") != std::string::npos, show_secure) << text;
    EXPECT_EQ(log.with("bytes out 'X-Token: hidden'").size(), show_secure ? 0u : 1u) << text;
    EXPECT_EQ(log.with("bytes out 'X-After: visible'").size(), show_secure ? 1u : 0u) << text;
  }
  // Restores the switches for the tests that follow.
  network::http::debug::g_show_secure_headers = false;
  network::http::debug::g_debug_flag = debug;
}

}  // namespace
