/*
 * Checks url_parts_t, which splits a server text into scheme prefix, host, port, path and query
 * and reports failures in its error field rather than by throwing.
 */
#include "internet/http/url_parts.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlParts, PiecesOfServerTexts) {
  const struct {
    const char* text;
    const char* proto;
    const char* host;
    const char* port;
    const char* path;
    const char* args;
    const char* base;
  } cases[] = {
      {"updates.example", "", "updates.example", "", "/", "", "updates.example"},
      {"ftp://Host:2121/base/dir?x=1&y", "ftp://", "Host", "2121", "/base/dir", "x=1&y", "ftp://Host:2121"},
      {"://host/p", "", "host", "", "/p", "", "host"},
      {"[::1]:8443/a", "", "[::1]", "8443", "/a", "", "[::1]:8443"},
      {"https://[fe80::1%eth0]", "https://", "[fe80::1%eth0]", "", "/", "", "https://[fe80::1%eth0]"},
      {"host:/x", "", "host", "", "/x", "", "host"},
      {"[::1]:", "", "[::1]", "", "/", "", "[::1]"},
      {"host:65535", "", "host", "65535", "/", "", "host:65535"},
  };
  // A scheme is kept only as a name followed by "://". The path defaults to "/", an empty port
  // after a colon is dropped, and bracketed IPv6 hosts keep their brackets and zone. base() joins
  // scheme, host and port without the path or query.
  for (const auto& c : cases) {
    const network::url_parts_t parts{runtime::lstr_t(c.text)};
    EXPECT_EQ(parts.error, "") << c.text;
    EXPECT_EQ(parts.proto, c.proto) << c.text;
    EXPECT_EQ(parts.host, c.host) << c.text;
    EXPECT_EQ(parts.port, c.port) << c.text;
    EXPECT_EQ(parts.path, c.path) << c.text;
    EXPECT_EQ(parts.args, c.args) << c.text;
    EXPECT_EQ(parts.base(), c.base) << c.text;
  }
}

TEST(UrlParts, FailuresAreKeptNotThrown) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "server missed"},
      {"http:///path", "server missed"},
      {":8080/path", "server missed"},
      {"htftp://:/p?//x", "server missed"},
      {"[::1:80", "IPv6 closing bracket missed"},
      {"[::1]80", "wrong characters after IPv6 address"},
      {"host:65536", "invalid port number"},
      {"host:8o", "invalid port number"},
      {"host:99999999999999999999", "invalid port number"},
      // A colon after a port is refused, not dropped: the transfer library refuses it in a URL.
      {"127.0.0.1:8080:", "invalid port number"},
      {"http://[::1]:8080:/update", "invalid port number"},
      {"host::", "invalid port number"},
  };
  // An empty host, an unclosed bracket, text right after "]", and ports that are not digits or
  // exceed 65535 each leave a fixed message.
  for (const auto& c : cases) EXPECT_EQ(network::url_parts_t(runtime::lstr_t(c.text)).error, c.error) << c.text;
}

}  // namespace
