// The transfer loop against a scripted server: CDN redirects, the HTTP/1.0 fallback, 416
// restarts, stalls, endless bodies, credentials and interruption.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "internet/http/client.h"
#include "internet/module/tunables.h"
#include "internet/http/progress.h"
#include "internet/http/writers.h"
#include "log_lines.h"
#include "network/dns/resolver.h"
#include "network/exceptions/kinds.h"
#include "scripted_http_server.h"
#include "temp_dir.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::scripted_answer_t;
using kst_testing::scripted_http_server_t;

// Builds an answer that sends the client to another server: status 204 with the target in
// x-kestrel-location. The target takes the place of the base path, so a target ending in "/real"
// with the query "f" leads to "/real/f" on the new host.
scripted_answer_t redirect(const std::string& location) {
  scripted_answer_t a;
  a.status = 204;
  a.headers = {{"x-kestrel-location", location}};  // lower case, as HTTP/2 delivers names
  return a;
}

// Builds a plain answer. When a path has a list of answers, its requests take them in turn, and
// the last one serves every later request, as the 416 case shows.
scripted_answer_t answer(int status, const std::string& body = "") {
  scripted_answer_t a;
  a.status = status;
  a.body = body;
  return a;
}

// talk's fourth pointer receives the address it used (host and port followed by the resolved IP),
// and the fifth receives the server base the redirect ended on.
TEST(TransferLoop, FollowsCdnRedirectsToTheNamedServer) {
  scripted_http_server_t cdn({{"/real/f", {answer(200, "payload")}}});
  scripted_http_server_t origin({{"/base/f", {redirect("http://" + cdn.address() + "/real")}}});
  network::http_t client({}, nullptr, 0);
  network::http_string_writer_t body;
  std::string cdn_server, address;
  client.talk(body, origin.address() + "/base", "f", &address, &cdn_server);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_EQ(body.data, "payload");
  EXPECT_EQ(cdn_server, cdn.address() + "/real");
  EXPECT_EQ(address, cdn.address() + ":127.0.0.1");
}

// A redirect that cannot be followed does not throw: talk returns with status 503 and logs one
// warning naming the reason.
TEST(TransferLoop, FailedCdnRedirectsEndWith503) {
  const struct {
    const char* what;
    scripted_answer_t answer;
    std::size_t requests;
    const char* warning;
  } cases[] = {
      {"no location", answer(204), 1, "but redirect location header missed"},
      {"empty location", redirect(""), 1, "but redirect location is empty"},
      // Each hop asks the same server again, for ".../again/f".
      {"endless chain", redirect("127.0.0.1:{port}/again"), 5, "Too many CDN redirects for http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    // The "*" entry answers every path. {port} in a location becomes the server's own port, so the
    // endless chain keeps returning here until the client stops after five requests.
    scripted_http_server_t server({{"*", {c.answer}}});
    log_lines_t log("cURL:WARNING");
    network::http_t client({}, nullptr, 0);
    network::http_string_writer_t body;
    std::string cdn_server;
    client.talk(body, server.address(), "f", nullptr, &cdn_server);
    EXPECT_EQ(client.result.code, 503) << c.what;
    EXPECT_EQ(server.requests().size(), c.requests) << c.what;
    EXPECT_EQ(log.with(c.warning).size(), 1u) << c.what << "\n" << log.text();
  }
}

// An error status is retried once over HTTP/1.0, but a 404 is final at once. The fallback holds
// for that request only: is_http_one() is false afterwards.
TEST(TransferLoop, ErrorAnswersAreTriedOnceMoreWithHttp10) {
  const struct {
    std::vector<scripted_answer_t> answers;
    int code;
    std::vector<std::string> versions;
  } cases[] = {
      {{answer(503), answer(503)}, 503, {"HTTP/1.1", "HTTP/1.0"}},
      {{answer(400), answer(200, "ok")}, 200, {"HTTP/1.1", "HTTP/1.0"}},
      {{answer(404)}, 404, {"HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    scripted_http_server_t server({{"/f", c.answers}});
    network::http::stat_t stat;
    network::http_t client({}, &stat, 0);
    // HTTP/2 is off so that the first request is HTTP/1.1, the version the fallback steps down
    // from.
    client.use_http_two(false);
    network::http_string_writer_t body;
    client.talk(body, server.address(), "f");
    EXPECT_EQ(client.result.code, c.code);
    std::vector<std::string> versions;
    for (const auto& r : server.requests()) versions.push_back(r.version);
    EXPECT_EQ(versions, c.versions);
    EXPECT_FALSE(client.is_http_one());
    // Every switch to HTTP/1.0 and every final status of 400 or more counts as failed.
    EXPECT_EQ(stat.requests_failed.get(), (c.versions.size() - 1) + (c.code >= 400 ? 1 : 0));
    EXPECT_EQ(stat.requests_ok.get(), c.code < 400 ? 1u : 0u);
  }
}

// The file writer resumes the existing file, so the first request carries a Range. A 416 answer
// makes the client ask again without Range, and each restart uses one of max_retry's tries. Three
// 416 answers end with status 416 and leave the old content in place.
TEST(TransferLoop, A416AnswerRestartsFromScratchAndCountsAsATry) {
  kst_testing::temp_dir_t dir;
  const struct {
    std::vector<scripted_answer_t> answers;
    int code;
    std::size_t requests;
    const char* file;
  } cases[] = {
      {{answer(416), answer(200, "fresh content")}, 200, 2, "fresh content"},
      {{answer(416)}, 416, 3, "stale"},  // a server that answers 416 forever uses up the tries
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, since the first case replaces its content.
    kst_testing::write_file(dir / "f", "stale");
    scripted_http_server_t server({{"/f", c.answers}});
    network::http_t client({}, nullptr, 0);
    client.max_retry(3);
    network::http_file_writer_t writer((dir / "f").c_str());
    client.talk(writer, server.address(), "f");
    EXPECT_EQ(client.result.code, c.code);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[0].header("Range"), "bytes=4-");
    EXPECT_FALSE(requests[1].has_header("Range"));
    EXPECT_EQ(kst_testing::read_file(dir / "f"), c.file);
  }
}

// With one try and a one-second time-out, a body that never arrives throws http_exception well
// before the server's eight-second stall ends. An endless body stops at the writer's limit.
TEST(TransferLoop, StalledAndEndlessBodiesFail) {
  scripted_answer_t stalled = answer(200, std::string(100, 's'));
  stalled.stall_after = 0;  // the headers come, the body does not
  stalled.stall_seconds = 8;
  scripted_answer_t endless = answer(200, "e");
  endless.endless = true;
  scripted_http_server_t server({{"/stalled", {stalled}}, {"/endless", {endless}}});
  kst_testing::temp_dir_t dir;
  network::http_t client({}, nullptr, 0);
  client.max_retry(1);
  client.set_timeout(1);
  {
    network::http_file_writer_t writer((dir / "stalled").c_str());
    EXPECT_THROW(client.talk(writer, server.address(), "stalled"), exceptions_namespace::http_exception::shell);
  }
  {
    network::http_file_writer_t writer((dir / "endless").c_str());
    writer.limit = 1 << 20;
    try {
      client.talk(writer, server.address(), "endless");
      FAIL();
    } catch (const exceptions_namespace::http_exception::shell& e) {
      // When the writer refuses data past its limit, this surfaces as libcurl's write error, 23,
      // in the message.
      EXPECT_NE(std::string(e.what()).find("(error 23)"), std::string::npos) << e.what();
    }
    // Nothing beyond the limit reaches the file.
    EXPECT_LE(kst_testing::read_file(dir / "endless").size(), std::size_t(1) << 20);
  }
}

// Credentials go to the configured server and to a redirect naming the same host text. They are
// withheld from a redirect naming localhost, even though it reaches the same server, so that
// request goes out without Authorization and gets 401.
TEST(TransferLoop, CredentialsStayWithTheConfiguredHost) {
  scripted_answer_t protected_file = answer(200, "secret data");
  // The server demands exactly this user and password, so the space must pass through unchanged
  // for the 200 cases.
  protected_file.basic_auth = "reader:pa ss";
  scripted_http_server_t server({
      {"/f", {protected_file}},
      {"/same/f", {redirect("127.0.0.1:{port}")}},
      {"/other/f", {redirect("localhost:{port}")}},
  });
  const struct {
    const char* base;
    int code;
    bool authorised_last;
  } cases[] = {{"", 200, true}, {"/same", 200, true}, {"/other", 401, false}};
  for (const auto& c : cases) {
    network::http_t client({}, nullptr, 0);
    client.server_auth("reader", "pa ss");
    client.server_auth_mode(network::auth_mode("basic"));
    network::http_string_writer_t body;
    client.talk(body, server.address() + c.base, "f");
    EXPECT_EQ(client.result.code, c.code) << c.base;
    EXPECT_EQ(server.requests().back().has_header("Authorization"), c.authorised_last) << c.base;
  }
  network::http_t anonymous({}, nullptr, 0);
  network::http_string_writer_t body;
  anonymous.talk(body, server.address(), "f");
  // Without credentials, the server's 401 comes back with its reason text in result.text.
  EXPECT_EQ(anonymous.result.code, 401);
  EXPECT_EQ(anonymous.result.text, "Unauthorized");
}

// The first request has the cache off, HTTP/1.1, one user header and the CDN flag. The second
// changes the agent and Accept, turns CDN off, clears user headers and asks with an empty query,
// which becomes "/".
TEST(TransferLoop, RequestLinesInTheirOrder) {
  scripted_http_server_t server({{"*", {answer(200, "x")}}});
  network::http_t client({}, nullptr, 0);
  client.use_cache(false);
  client.use_http_two(false);
  client.user_header("X-Custom: 1", false);
  network::http_string_writer_t body;
  // A scheme prefix of the server text is ignored; the query is encoded below the base path.
  client.talk(body, "ftp://" + server.address() + "/base", "dir/a b?c");
  client.accept_content("*/*");
  client.user_agent("Agent/2");
  client.use_cdn(false);
  client.clear_user_headers();
  client.talk(body, server.address(), "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/base/dir/a%20b%3Fc");
  EXPECT_EQ(requests[1].path, "/");
  std::vector<std::string> first;
  // Host, Accept and Accept-Encoding are left out, so the five remaining lines show the client's
  // own order: the agent, the two no-cache lines from use_cache(false), the CDN flag, then the
  // user headers.
  for (const auto& [name, value] : requests[0].headers) {
    if (name != "Host" && name != "Accept" && name != "Accept-Encoding") first.push_back(name + ": " + value);
  }
  ASSERT_EQ(first.size(), 5u);
  // The default agent is a fixed prefix with more text after it.
  EXPECT_EQ(first[0].rfind("User-Agent: Kestrel Quillon/REL-1200-12.00.11.202103310/", 0), 0u) << first[0];
  EXPECT_GT(first[0].size(), std::string("User-Agent: Kestrel Quillon/REL-1200-12.00.11.202103310/").size());
  EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()),
            (std::vector<std::string>{"Pragma: no-cache", "Cache-Control: no-cache", "X-Kestrel-Flags: CDN",
                                      "X-Custom: 1"}));
  EXPECT_EQ(requests[1].header("User-Agent"), "Agent/2");
  EXPECT_EQ(requests[1].header("Accept"), "*/*");
  EXPECT_FALSE(requests[1].has_header("X-Kestrel-Flags"));
  EXPECT_FALSE(requests[1].has_header("X-Custom"));
}

// A non-empty sixth argument turns the request into a POST of those bytes (7 here), sent as
// application/octet-stream when the seventh argument is empty. A true last argument makes a HEAD
// request, whose writer stays empty although the status is 200.
TEST(TransferLoop, PostsABodyAndAsksForHeadersOnly) {
  scripted_http_server_t server({{"*", {answer(200, "answer")}}});
  network::http_t client({}, nullptr, 0);
  network::http_string_writer_t body;
  client.talk(body, server.address(), "post", nullptr, nullptr, "a=1&b=2", "");
  EXPECT_EQ(body.data, "answer");
  network::http_string_writer_t head;
  client.talk(head, server.address(), "head", nullptr, nullptr, {}, {}, true);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_EQ(head.data, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body_length, 7u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[1].method, "HEAD");
}

// A handle is used again as it was configured only between plain requests of the same
// settings: nothing of a body, a HEAD request, a header line, the CDN flag, a resumption or
// credentials stays behind for the next request.
TEST(TransferLoop, NoSettingOfARequestStaysForTheNext) {
  kst_testing::temp_dir_t dir;
  scripted_answer_t protected_file = answer(200, "x");
  protected_file.basic_auth = "reader:secret";
  scripted_http_server_t server({{"/auth", {protected_file}}, {"*", {answer(200, "x")}}});
  // The flag is saved so it can be restored at the end. With debug on, the client logs the "reuse
  // as configured" line that marks a request sent on a handle left as it was.
  const bool debug = network::http::debug::g_debug_flag;
  network::http::debug::g_debug_flag = true;
  log_lines_t log("cURL:INFO");
  network::http_t client({}, nullptr, 0);
  client.use_http_two(false);
  std::vector<std::string> bodies;
  std::vector<std::size_t> kept;  // the requests that found the handle as configured
  // Runs one request and records its body. The request counts as kept when the number of reuse
  // lines grew during it, and its index in bodies is stored.
  const auto get = [&](const std::string& query, const runtime::lstr_t& post = {}, bool head = false) {
    const std::size_t before = log.with("reuse as configured").size();
    network::http_string_writer_t body;
    client.talk(body, server.address(), query, nullptr, nullptr, post, {}, head);
    EXPECT_EQ(client.result.code, 200) << query;
    bodies.push_back(body.data);
    if (log.with("reuse as configured").size() != before) kept.push_back(bodies.size() - 1);
  };
  get("a");
  get("b");
  get("post", "a=1");
  get("c");
  get("head", {}, true);
  get("d");
  // This user header applies to one request only; it is cleared before the next.
  client.user_header("X-Custom: 1", false);
  get("e");
  client.clear_user_headers();
  get("f");
  // CDN is off from here on, so no later request has X-Kestrel-Flags.
  client.use_cdn(false);
  get("g");
  // Basic credentials apply to /auth only and are emptied again before h.
  client.server_auth("reader", "secret");
  client.server_auth_mode(network::auth_mode("basic"));
  get("auth");
  // With an empty user and password, no Authorization is sent from h on.
  client.server_auth("", "");
  get("h");
  get("i");
  // The two bytes already on disk make the writer resume, so this request carries a Range.
  kst_testing::write_file(dir / "resumed", "xy");
  network::http_file_writer_t resumed((dir / "resumed").c_str());
  // This call goes directly, not through get, so it adds nothing to bodies or kept: index 12 there
  // is j, the fourteenth request.
  client.talk(resumed, server.address(), "resumed");
  get("j");
  network::http::debug::g_debug_flag = debug;

  const auto requests = server.requests();
  // Thirteen requests go through get, plus the resumption.
  ASSERT_EQ(requests.size(), 14u);
  std::vector<std::string> seen;
  for (const auto& r : requests) {
    std::string line = r.method + " " + r.path + " " + std::to_string(r.body_length);
    for (const char* name : {"Content-Type", "X-Kestrel-Flags", "X-Custom", "Authorization", "Range"}) {
      if (r.has_header(name)) line += std::string(" ") + name;
    }
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /a 0 X-Kestrel-Flags",
                      "GET /b 0 X-Kestrel-Flags",
                      "POST /post 3 Content-Type X-Kestrel-Flags",
                      "GET /c 0 X-Kestrel-Flags",
                      "HEAD /head 0 X-Kestrel-Flags",
                      "GET /d 0 X-Kestrel-Flags",
                      "GET /e 0 X-Kestrel-Flags X-Custom",
                      "GET /f 0 X-Kestrel-Flags",
                      "GET /g 0",
                      "GET /auth 0 Authorization",
                      "GET /h 0",
                      "GET /i 0",
                      "GET /resumed 0 Range",
                      "GET /j 0",
                  })) << log.text();
  // HEAD gave an empty body and the next GET got its body again, so the HEAD setting did not stay.
  EXPECT_EQ(bodies[4], "");
  EXPECT_EQ(bodies[5], "x");
  // Only a plain request after one of the same settings: b, i after h, and j after the
  // resumption (whose range goes with it).
  EXPECT_EQ(kept, (std::vector<std::size_t>{1, 11, 12}));
}

// Counts progress and stops the transfer by throwing at a chosen block.
struct progress_t : network::http::progress_cb {
  // Records the URL and byte counts of each call and throws on the throw_at-th call. With -1 it
  // never throws, since calls counts up from 1.
  void file_progress(const std::string& u, std::uint64_t, std::uint32_t expected, std::uint32_t received) override {
    url = u;
    last_expected = expected;
    last_received = received;
    if (++calls == throw_at) throw std::runtime_error("stopped by the caller");
  }
  std::string url;
  std::uint32_t last_expected = 0, last_received = 0;
  int calls = 0, throw_at = -1;
};

// The server repeats a 1000-byte body 1000 times, so 1,000,000 bytes arrive over several progress
// calls. The last call reports the full size as both expected and received, and the callback gets
// the full URL with scheme and path.
TEST(TransferLoop, ProgressAndTheCallersOwnFailures) {
  scripted_answer_t big = answer(200, std::string(1000, 'b'));
  big.repeat = 1000;
  scripted_http_server_t server({{"*", {big}}});
  network::http_t client({}, nullptr, 0);
  progress_t progress;
  client.set_progress(&progress);
  network::http_string_writer_t body;
  client.talk(body, server.address(), "big");
  EXPECT_EQ(body.data.size(), 1000000u);
  EXPECT_GT(progress.calls, 1);
  EXPECT_EQ(progress.last_expected, 1000000u);
  EXPECT_EQ(progress.last_received, 1000000u);
  EXPECT_EQ(progress.url, "http://" + server.address() + "/big");

  // What the callback throws reaches the caller unchanged, without further tries.
  progress.calls = 0;
  progress.throw_at = 2;
  network::http_string_writer_t stopped;
  try {
    client.talk(stopped, server.address(), "big");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stopped by the caller");
  }
  // There is one request per talk: the exception ended the second one without a retry.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The first constructor argument is the stop question the client asks. If it is true before the
// request, talk sends nothing and leaves status -1. If the first progress call sets it, the
// transfer stops early without a retry, although three tries are allowed.
TEST(TransferLoop, InterruptionStopsBeforeAndDuringTransfers) {
  scripted_answer_t big = answer(200, std::string(1000, 'b'));
  big.repeat = 2000;
  scripted_http_server_t server({{"*", {big}}});
  std::atomic<bool> stop{true};
  network::http_t client([&] { return stop.load(); }, nullptr, 0);
  network::http_string_writer_t body;
  client.talk(body, server.address(), "f");
  EXPECT_EQ(client.result.code, -1);
  EXPECT_TRUE(server.requests().empty());

  // Set while the body arrives: the transfer stops at the next block.
  struct stopper_t : network::http::progress_cb {
    std::atomic<bool>* flag;
    void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override { *flag = true; }
  } stopper;
  stopper.flag = &stop;
  stop = false;
  client.set_progress(&stopper);
  client.max_retry(3);
  network::http_string_writer_t partial;
  client.talk(partial, server.address(), "f");
  EXPECT_TRUE(client.interrupted());
  EXPECT_LT(partial.data.size(), 2000000u);
  // There is still one request in total, because the first talk sent none.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A server that went silent in the middle of a body: the caller's wish to stop ends the
// transfer while nothing comes, not when the time-out runs out.
TEST(TransferLoop, InterruptionEndsAStalledTransfer) {
  // The server sends one byte, then stays silent for sixty seconds, far beyond the twenty-second
  // time-out. The stop question ends the transfer with libcurl's abort-by-callback error, 42, and
  // the byte received is kept.
  scripted_answer_t stalled = answer(200, std::string(100, 's'));
  stalled.stall_after = 1;
  stalled.stall_seconds = 60;
  scripted_http_server_t server({{"*", {stalled}}});
  struct first_byte_t : network::http::progress_cb {
    std::atomic<bool> received{false};
    void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override { received = true; }
  } first_byte;
  // The first question after the byte is the one the body callback asks before it writes the
  // byte; every later one is asked while the server is silent.
  int asked = 0;
  network::http_t client([&] { return first_byte.received && ++asked > 1; }, nullptr, 0);
  client.set_progress(&first_byte);
  client.max_retry(1);
  client.set_timeout(20);
  network::http_string_writer_t body;
  try {
    client.talk(body, server.address(), "f");
    FAIL();
  } catch (const exceptions_namespace::http_exception::shell& e) {
    EXPECT_NE(std::string(e.what()).find("(error 42)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(body.data, "s");
}

}  // namespace
