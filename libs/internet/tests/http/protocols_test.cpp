// The other protocols against real local servers: FTP and implicit FTPS (vsftpd), SFTP and SCP
// (sshd), SMB (smbd) and SMB over TLS (stunnel in front of smbd), local files, HTTP through an
// authenticating proxy (tinyproxy), and servers and proxies written as IPv6 literals.
#include <gtest/gtest.h>
#include <net/if.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "internet/http/client.h"
#include "internet/http/writers.h"
#include "internet/module/tunables.h"
#include "log_lines.h"
#include "netns.h"
#include "network/exceptions/kinds.h"
#include "nginx.h"
#include "samba.h"
#include "sshd.h"
#include "stunnel.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "tinyproxy.h"
#include "vsftpd.h"

namespace {

using kst_internet_test::log_lines_t;
using kst_testing::read_file;
using kst_testing::temp_dir_t;
using kst_testing::write_file;
using network::net_proto;

const std::string k_content = "repository file\n" + std::string(100000, 'r');

// Fetches `query` below `server` into a new file and returns what the file holds afterwards.
std::string fetch(network::http_t& client, const std::string& server, const std::string& query,
                  const std::string& file) {
  network::http_file_writer_t writer(file.c_str());
  client.talk(writer, server, query);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_EQ(client.result.text, "OK");
  EXPECT_TRUE(client.result.headers.empty());
  return read_file(file);
}

// The failure of fetching `query`: its text, or "(nothing)".
std::string failure(network::http_t& client, const std::string& server, const std::string& query) {
  network::http_string_writer_t body;
  try {
    client.talk(body, server, query);
  } catch (const exceptions_namespace::http_exception::shell& e) {
    return e.what();
  }
  return "(nothing)";
}

#define REQUIRE_PEER(peer)                              \
  if (const std::string why = peer::unavailable(); !why.empty()) GTEST_SKIP() << why

#define REQUIRE_IPV6_LOOPBACK()                                                                     \
  if (const std::string why = kst_testing::ipv6_loopback_unavailable(); !why.empty()) GTEST_SKIP() << why

TEST(Protocols, FtpDownloadsResumesAndHidesThePassword) {
  REQUIRE_PEER(kst_testing::vsftpd_t);
  temp_dir_t root, local;
  write_file(root / "f.bin", k_content);
  kst_testing::vsftpd_t server({.root = root.path()});
  const bool debug = network::http::debug::g_debug_flag;
  network::http::debug::g_debug_flag = true;
  log_lines_t log("cURL:DEBUG3");
  network::http_t client({}, nullptr, 0);
  client.use_proto(net_proto::ftp);
  client.max_retry(1);
  client.server_auth("anonymous", "mail@example.test");
  EXPECT_TRUE(fetch(client, server.address(), "f.bin", local / "f.bin") == k_content);
  // FTP honours a restart position: a partial file is completed.
  write_file(local / "partial", k_content.substr(0, 5000));
  EXPECT_TRUE(fetch(client, server.address(), "f.bin", local / "partial") == k_content);
  EXPECT_NE(failure(client, server.address(), "missing.bin").find("(error 78)"), std::string::npos);
  network::http::debug::g_debug_flag = debug;
  const std::string text = log.text();
  EXPECT_EQ(text.find("mail@example.test"), std::string::npos) << text;
  EXPECT_FALSE(log.with("bytes out 'PASS: hidden'").empty()) << text;
  EXPECT_FALSE(log.with("anonymous:hidden").empty()) << text;
  EXPECT_FALSE(log.with("CURL ignore HTTP header 'User-Agent: ").empty()) << text;
}

TEST(Protocols, ImplicitFtpsChecksTheServerCertificate) {
  REQUIRE_PEER(kst_testing::vsftpd_t);
  temp_dir_t root, local;
  write_file(root / "f.bin", k_content);
  kst_testing::test_ca_t ca("FTP Root");
  kst_testing::cert_request_t request;
  request.common_name = "localhost";
  request.alt_names = {"IP:127.0.0.1"};
  const kst_testing::key_pair_t pair = ca.issue(request);
  write_file(local / "ca.pem", ca.certificate());
  kst_testing::vsftpd_t server({.root = root.path(), .implicit_tls = true, .certificate = pair.certificate,
                                .key = pair.key});
  network::http_t client({}, nullptr, 0);
  client.use_proto(net_proto::ftps);
  client.max_retry(1);
  client.ssl_mode(network::cert_mode_t::valid, (local / "ca.pem").c_str(), nullptr);
  EXPECT_TRUE(fetch(client, server.address(), "f.bin", local / "f.bin") == k_content);
  kst_testing::test_ca_t stranger("Stranger");
  write_file(local / "stranger.pem", stranger.certificate());
  client.ssl_mode(network::cert_mode_t::valid, (local / "stranger.pem").c_str(), nullptr);
  network::http_string_writer_t body;
  EXPECT_THROW(client.talk(body, server.address(), "f.bin"), exceptions_namespace::SSL_exception::shell);
}

TEST(Protocols, SftpAndScpCheckTheHostKey) {
  REQUIRE_PEER(kst_testing::sshd_t);
  temp_dir_t keys, root, local;
  const kst_testing::ssh_key_files_t key = kst_testing::make_ssh_key(keys / "client");
  kst_testing::sshd_t server(read_file(key.public_key));
  write_file(keys / "known_hosts", server.known_hosts_line() + "\n");
  write_file(keys / "other_hosts", "[127.0.0.1]:1 " + server.known_hosts_line().substr(server.known_hosts_line().find(' ') + 1) + "\n");
  write_file(root / "f.bin", k_content);
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  for (const net_proto proto : {net_proto::sftp, net_proto::scp}) {
    const std::string name = network::proto_name(proto);
    // A client of its own for each setting: a connection once made is used again.
    const auto client_with = [&](const char* known_hosts, const char* fingerprint, network::ssh_mode_t mode) {
      auto client = std::make_unique<network::http_t>(std::function<bool()>(), nullptr, 0);
      client->use_proto(proto);
      client->max_retry(1);
      client->server_auth(me->pw_name, "");
      client->ssh_mode(mode, key.public_key.c_str(), key.private_key.c_str());
      client->ssh_host_key(known_hosts, fingerprint);
      return client;
    };
    const std::string known = keys / "known_hosts";
    const auto client = client_with(known.c_str(), nullptr, network::ssh_mode_t::pubkey);
    EXPECT_TRUE(fetch(*client, server.address(), root / "f.bin", local / name) == k_content) << name;
    // SFTP resumes a partial file; SCP cannot, so it starts again from the beginning (what lies
    // on disk does not count).
    write_file(local / name, k_content.substr(0, 5000) + (proto == net_proto::scp ? "stale tail" : ""));
    EXPECT_TRUE(fetch(*client, server.address(), root / "f.bin", local / name) == k_content) << name;
    EXPECT_NE(failure(*client, server.address(), root / "missing.bin"), "(nothing)") << name;
    // The fingerprint alone serves as well.
    const std::string print = "SHA256:" + server.fingerprint();
    EXPECT_TRUE(fetch(*client_with(nullptr, print.c_str(), network::ssh_mode_t::pubkey), server.address(),
                      root / "f.bin", local / (name + ".2")) == k_content)
        << name;
    // A server the known hosts do not name is refused, and so is another key.
    const std::string other = keys / "other_hosts";
    EXPECT_NE(failure(*client_with(other.c_str(), nullptr, network::ssh_mode_t::pubkey), server.address(),
                      root / "f.bin"),
              "(nothing)")
        << name;
    EXPECT_NE(failure(*client_with(nullptr, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                   network::ssh_mode_t::pubkey),
                      server.address(), root / "f.bin"),
              "(nothing)")
        << name;
    // Password logins are not offered by this server.
    EXPECT_NE(failure(*client_with(known.c_str(), nullptr, network::ssh_mode_t::pwd), server.address(),
                      root / "f.bin")
                  .find("(error 67)"),
              std::string::npos)
        << name;
  }
}

TEST(Protocols, SmbWithGuestsAndUsersAndOverTls) {
  REQUIRE_PEER(kst_testing::samba_t);
  temp_dir_t share, local;
  write_file(share / "f.bin", k_content);
  kst_testing::samba_t guests({.path = share.path()});
  network::http_t client({}, nullptr, 0);
  client.use_proto(net_proto::smb);
  client.max_retry(1);
  client.server_auth("guest", "");
  EXPECT_TRUE(fetch(client, guests.address() + "/files", "f.bin", local / "guest") == k_content);
  // SMB gives no restart position: a partial file is written again from its start.
  write_file(local / "guest", "stale");
  EXPECT_TRUE(fetch(client, guests.address() + "/files", "f.bin", local / "guest") == k_content);
  EXPECT_NE(failure(client, guests.address() + "/files", "missing.bin"), "(nothing)");

  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  kst_testing::samba_t users({.path = share.path(), .share = "private", .user = me->pw_name, .password = "Sm8-pass"});
  client.server_auth(me->pw_name, "Sm8-pass");
  EXPECT_TRUE(fetch(client, users.address() + "/private", "f.bin", local / "user") == k_content);
  client.server_auth(me->pw_name, "wrong");
  EXPECT_NE(failure(client, users.address() + "/private", "f.bin"), "(nothing)");

  REQUIRE_PEER(kst_testing::stunnel_t);
  kst_testing::stunnel_t tls({.target_port = guests.port()});
  network::http_t secure({}, nullptr, 0);
  secure.use_proto(net_proto::smbs);
  secure.server_auth("guest", "");
  secure.ssl_mode(network::cert_mode_t::any, nullptr, nullptr);
  EXPECT_TRUE(fetch(secure, tls.address() + "/files", "f.bin", local / "smbs") == k_content);
}

TEST(Protocols, LocalFiles) {
  temp_dir_t root, local;
  write_file(root / "f.bin", k_content);
  network::http_t client({}, nullptr, 0);
  client.use_proto(net_proto::file);
  client.max_retry(2);
  std::string address;
  network::http_file_writer_t writer((local / "f.bin").c_str());
  client.talk(writer, root.path(), "f.bin", &address);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_TRUE(read_file(local / "f.bin") == k_content);
  EXPECT_EQ(address, root.path());
  const std::string error = failure(client, root.path(), "missing.bin");
  EXPECT_EQ(error.rfind("failed to perform \"FILE\" client operation because of ", 0), 0u) << error;
  EXPECT_NE(error.find("(error 37)"), std::string::npos) << error;
}

TEST(Protocols, ThroughAnAuthenticatingProxy) {
  REQUIRE_PEER(kst_testing::tinyproxy_t);
  temp_dir_t root;
  write_file(root / "f.bin", k_content);
  kst_testing::nginx_t plain({.root = root.path()});
  kst_testing::nginx_t tls({.root = root.path(), .tls = true});
  kst_testing::tinyproxy_t proxy("proxyuser", "pr0xy-secret");
  const bool debug = network::http::debug::g_debug_flag;
  network::http::debug::g_debug_flag = true;
  log_lines_t log("cURL:DEBUG3");
  network::http_t client({}, nullptr, 0);
  client.use_http_two(false);
  client.use_proxy(proxy.address());
  client.proxy_auth("proxyuser", "pr0xy-secret");
  client.proxy_auth_mode(network::auth_mode("basic"));
  network::http_string_writer_t body;
  std::string address;
  client.talk(body, plain.address(), "f.bin", &address);
  EXPECT_EQ(client.result.code, 200);
  EXPECT_TRUE(body.data == k_content);
  EXPECT_EQ(address, plain.address());
  // HTTPS goes through a tunnel.
  client.use_proto(net_proto::https);
  client.ssl_mode(network::cert_mode_t::any, nullptr, nullptr);
  network::http_string_writer_t secure;
  client.talk(secure, tls.address(), "f.bin");
  EXPECT_EQ(client.result.code, 200);
  EXPECT_TRUE(secure.data == k_content);
  network::http::debug::g_debug_flag = debug;
  const std::string text = log.text();
  EXPECT_EQ(text.find("pr0xy-secret"), std::string::npos) << text;
  EXPECT_FALSE(log.with("proxyuser:hidden").empty()) << text;
  EXPECT_FALSE(log.with("'Proxy-Authorization: hidden'").empty()) << text;

  network::http_t stranger({}, nullptr, 0);
  stranger.use_proxy(proxy.address());
  network::http_string_writer_t refused;
  stranger.talk(refused, plain.address(), "f.bin");
  EXPECT_EQ(stranger.result.code, 407);
}

// A proxy written with its scheme carries the requests. A proxy text that holds a colon, a
// scheme's too, is stored as it stands; only one without a colon gets the port 3128.
TEST(Protocols, AProxyWrittenWithItsScheme) {
  REQUIRE_PEER(kst_testing::tinyproxy_t);
  temp_dir_t root;
  write_file(root / "f.bin", k_content);
  kst_testing::nginx_t server({.root = root.path()});
  kst_testing::tinyproxy_t proxy;
  network::http_t client({}, nullptr, 0);
  client.use_proxy("HTTP://" + proxy.address());
  network::http_string_writer_t body;
  client.talk(body, server.address(), "f.bin");
  EXPECT_EQ(client.result.code, 200);
  EXPECT_TRUE(body.data == k_content);
  EXPECT_NE(proxy.log().find("GET http://" + server.address() + "/f.bin "), std::string::npos) << proxy.log();

  // The client traces the proxy it sets at each request; whatever listens there, if anything,
  // makes no difference.
  const bool debug = network::http::debug::g_debug_flag;
  network::http::debug::g_debug_flag = true;
  const std::pair<const char*, const char*> stored[] = {
      {"127.0.0.1", "127.0.0.1:3128"}, {"[::1]", "[::1]:3128"}, {"http://127.0.0.1", "http://127.0.0.1"}};
  for (const auto& [text, expected] : stored) {
    log_lines_t log("cURL:DEBUG3");
    network::http_t traced({}, nullptr, 0);
    traced.max_retry(1);
    traced.use_proxy(text);
    network::http_string_writer_t ignored;
    try {
      traced.talk(ignored, server.address(), "f.bin");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(log.with("proxy='" + std::string(expected) + "'").empty()) << text << "\n" << log.text();
  }
  network::http::debug::g_debug_flag = debug;
}

// A server written as an IPv6 literal in brackets is reached over every protocol, by the
// literal itself: it is the address used, and a failure names it with its port.
TEST(Protocols, ServersWrittenAsIPv6Literals) {
  REQUIRE_IPV6_LOOPBACK();
  REQUIRE_PEER(kst_testing::vsftpd_t);
  REQUIRE_PEER(kst_testing::sshd_t);
  temp_dir_t root, keys, local;
  write_file(root / "f.bin", k_content);
  kst_testing::nginx_t plain({.root = root.path(), .listen6 = "::1"});
  kst_testing::nginx_t tls({.root = root.path(), .tls = true, .listen6 = "::1"});
  kst_testing::vsftpd_t ftp({.root = root.path(), .ipv6 = true});
  const kst_testing::ssh_key_files_t key = kst_testing::make_ssh_key(keys / "client");
  kst_testing::sshd_t ssh(kst_testing::sshd_options_t{.authorized_key = read_file(key.public_key), .ipv6 = true});
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string fingerprint = "SHA256:" + ssh.fingerprint();
  const struct {
    net_proto proto;
    std::string server;
    std::string query;
  } cases[] = {
      {net_proto::http, plain.address6(), "f.bin"}, {net_proto::https, tls.address6(), "f.bin"},
      {net_proto::ftp, ftp.address(), "f.bin"},     {net_proto::sftp, ssh.address6(), root / "f.bin"},
      {net_proto::scp, ssh.address6(), root / "f.bin"},
  };
  for (const auto& c : cases) {
    const std::string name = network::proto_name(c.proto);
    network::http_t client({}, nullptr, 0);
    client.use_proto(c.proto);
    client.max_retry(1);
    client.ssl_mode(network::cert_mode_t::any, nullptr, nullptr);
    if (c.proto == net_proto::ftp) client.server_auth("anonymous", "mail@example.test");
    if (c.proto == net_proto::sftp || c.proto == net_proto::scp) {
      client.server_auth(me->pw_name, "");
      client.ssh_mode(network::ssh_mode_t::pubkey, key.public_key.c_str(), key.private_key.c_str());
      client.ssh_host_key(nullptr, fingerprint.c_str());
    }
    std::string address;
    network::http_file_writer_t writer((local / name).c_str());
    try {
      client.talk(writer, c.server, c.query, &address);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(client.result.code, 200) << name;
    EXPECT_TRUE(read_file(local / name) == k_content) << name;
    EXPECT_EQ(address, c.server) << name;
  }
  const std::string closed = "[::1]:" + std::to_string(kst_testing::free_tcp_port());
  network::http_t client({}, nullptr, 0);
  client.max_retry(1);
  EXPECT_EQ(failure(client, closed, "f.bin"), "failed to perform \"HTTP\" client operation (servers: " + closed +
                                                  ") because of Couldn't connect to server (error 7)");
}

// A proxy written as an IPv6 literal carries the requests; so does one named by a name with an
// IPv6 and an IPv4 address.
TEST(Protocols, ProxiesWrittenAsIPv6Literals) {
  REQUIRE_IPV6_LOOPBACK();
  REQUIRE_PEER(kst_testing::tinyproxy_t);
  temp_dir_t root;
  write_file(root / "f.bin", k_content);
  kst_testing::nginx_t server({.root = root.path()});
  kst_testing::tinyproxy_t proxy({.ipv6 = true});
  for (const std::string& via : {proxy.address6(), "localhost:" + std::to_string(proxy.port())}) {
    network::http_t client({}, nullptr, 0);
    client.use_proxy(via);
    network::http_string_writer_t body;
    std::string address;
    try {
      client.talk(body, server.address(), "f.bin", &address);
    } catch (const std::exception& e) {
      ADD_FAILURE() << via << ": " << e.what();
      continue;
    }
    EXPECT_EQ(client.result.code, 200) << via;
    EXPECT_TRUE(body.data == k_content) << via;
    EXPECT_EQ(address, server.address()) << via;
  }
  // The proxy logs each request it took.
  const std::string log = proxy.log();
  const std::string request = "GET http://" + server.address() + "/f.bin ";
  std::size_t requests = 0;
  for (std::size_t at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) ++requests;
  EXPECT_EQ(requests, 2u) << log;
}

// A link-local literal with its scope, the number of its interface, is reached there: in a
// network namespace of its own, whose loopback carries the address fe80::1.
TEST(Protocols, ALinkLocalLiteralWithItsScope) {
  kst_testing::netns_t ns;
  if (!ns.isolated()) GTEST_SKIP() << ns.why();
  ns.ip({"addr", "add", "fe80::1/64", "dev", "lo"});
  temp_dir_t root;
  write_file(root / "f.bin", k_content);
  ns.run([&] {
    kst_testing::nginx_t server({.root = root.path(), .listen6 = "::"});
    const std::string scoped =
        "[fe80::1%" + std::to_string(::if_nametoindex("lo")) + "]:" + std::to_string(server.port());
    network::http_t client({}, nullptr, 0);
    client.max_retry(1);
    network::http_string_writer_t body;
    std::string address;
    client.talk(body, scoped, "f.bin", &address);
    EXPECT_EQ(client.result.code, 200);
    EXPECT_TRUE(body.data == k_content);
    EXPECT_EQ(address, scoped);
  });
}

// One link-local address, fe80::1, behind two interfaces of the client's network namespace,
// of index 254 and 4, each leading to a namespace of its own with a server and a proxy on the
// same ports. A server or a proxy written with the scope 254, by number or by the interface's
// name, is reached behind the first interface; the second gets nothing. A scope that names no
// interface fails and says so.
TEST(Protocols, LinkLocalLiteralsReachTheInterfaceOfTheirScope) {
  REQUIRE_PEER(kst_testing::tinyproxy_t);
  kst_testing::link_local_twins_t net;
  if (!net.why.empty()) GTEST_SKIP() << net.why;

  temp_dir_t first_root, second_root;
  write_file(first_root / "f.bin", "first");
  write_file(second_root / "f.bin", "second");
  std::optional<kst_testing::nginx_t> first_server, second_server;
  std::optional<kst_testing::tinyproxy_t> first_proxy, second_proxy;
  net.first.run([&] {
    first_server.emplace(kst_testing::nginx_options_t{.root = first_root.path(), .listen6 = "::"});
    first_proxy.emplace(kst_testing::tinyproxy_options_t{.listen6 = "::"});
  });
  net.second.run([&] {
    second_server.emplace(
        kst_testing::nginx_options_t{.root = second_root.path(), .listen6 = "::", .port = first_server->port()});
    second_proxy.emplace(kst_testing::tinyproxy_options_t{.listen6 = "::", .port = first_proxy->port()});
  });
  const std::string server_port = std::to_string(first_server->port());
  const std::string proxy_port = std::to_string(first_proxy->port());

  net.client.run([&] {
    for (const char* scope : {"254", "v254"}) {
      const std::string server = "[fe80::1%" + std::string(scope) + "]:" + server_port;
      network::http_t direct({}, nullptr, 0);
      direct.max_retry(1);
      network::http_string_writer_t body;
      std::string address;
      direct.talk(body, server, "f.bin", &address);
      EXPECT_EQ(body.data, "first") << server;
      EXPECT_EQ(address, server);

      // Each proxy reaches the server beside it.
      const std::string proxy = "[fe80::1%" + std::string(scope) + "]:" + proxy_port;
      network::http_t proxied({}, nullptr, 0);
      proxied.max_retry(1);
      proxied.use_proxy(proxy);
      network::http_string_writer_t through;
      proxied.talk(through, "127.0.0.1:" + server_port, "f.bin");
      EXPECT_EQ(through.data, "first") << proxy;
    }
    network::http_t client_of_nothing({}, nullptr, 0);
    network::http_string_writer_t body;
    try {
      client_of_nothing.talk(body, "[fe80::1%v9]:" + server_port, "f.bin");
      ADD_FAILURE() << "a scope that names no interface was used";
    } catch (const exceptions_namespace::network_exception::shell& e) {
      EXPECT_STREQ(e.what(), "no network interface is named \"v9\" (the scope of [fe80::1%v9])");
    }
  });
  EXPECT_EQ(second_server->access_log(), "");
  EXPECT_EQ(second_proxy->log().find("GET http://"), std::string::npos) << second_proxy->log();
  // Two requests of the client's own, two through the proxy.
  const std::string served = first_server->access_log_since(0, 4);
  std::size_t requests = 0;
  for (std::size_t at = served.find("GET /f.bin "); at != std::string::npos; at = served.find("GET /f.bin ", at + 1))
    ++requests;
  EXPECT_EQ(requests, 4u) << served;
}

// Without a port, a literal takes the scheme's default port, and a proxy 3128: in a network
// namespace of its own, a try where nothing listens fails and names that port, and a proxy on
// [::1]:3128 carries the request.
TEST(Protocols, LiteralsWithoutAPortTakeTheDefaultPort) {
  REQUIRE_PEER(kst_testing::tinyproxy_t);
  kst_testing::netns_t ns;
  if (!ns.isolated()) GTEST_SKIP() << ns.why();
  temp_dir_t root;
  write_file(root / "f.bin", k_content);
  const std::pair<net_proto, const char*> cases[] = {{net_proto::http, "[::1]:80"},
                                                     {net_proto::https, "[::1]:443"},
                                                     {net_proto::ftp, "[::1]:21"},
                                                     {net_proto::sftp, "[::1]:22"},
                                                     {net_proto::scp, "[::1]:22"}};
  ns.run([&] {
    for (const auto& [proto, servers] : cases) {
      const std::string name = network::proto_name(proto);
      network::http_t client({}, nullptr, 0);
      client.use_proto(proto);
      client.max_retry(1);
      EXPECT_EQ(failure(client, "[::1]", "/f.bin"), "failed to perform \"" + name + "\" client operation (servers: " +
                                                        servers + ") because of Couldn't connect to server (error 7)");
    }
    kst_testing::nginx_t server({.root = root.path()});
    kst_testing::tinyproxy_t proxy({.ipv6 = true, .port = 3128});
    network::http_t client({}, nullptr, 0);
    client.use_proxy("[::1]");
    client.max_retry(1);
    network::http_string_writer_t body;
    client.talk(body, server.address(), "f.bin");
    EXPECT_EQ(client.result.code, 200);
    EXPECT_TRUE(body.data == k_content);
  });
}

}  // namespace
