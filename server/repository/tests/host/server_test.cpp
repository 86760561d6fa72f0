/*
 * Tests the repository host built from settings whose work directory lies inside a temporary
 * directory. It checks the user agent, the etc, var and cache paths under that directory, and that
 * destroying the host removes the directory unless remove_work_dir is false. It also checks how
 * the proxy host, port, user and password settings combine into the proxy block.
 */
#include "server/repository/host/server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/fs/file_ops.h"
#include "server/repository/cache/file_cache.h"
#include "temp_dir.h"

namespace {

// Each test host works under "<temp>/.server", so removing the work directory touches only the
// test's own files.
server_t::settings_t settings_in(const kst_testing::temp_dir_t& dir) {
  server_t::settings_t settings;
  settings.work_dir = dir / ".server";
  return settings;
}

TEST(Host, PathsIdentityAndWorkDirectoryRemoval) {
  kst_testing::temp_dir_t dir;
  std::shared_ptr<server::file_cache_t> cache;
  {
    const server_t host(settings_in(dir));
    EXPECT_EQ(host.user_agent, "Kestrel_Server/12.00.11.202103310 ");
    EXPECT_EQ(host.etc_dir(), dir / ".server/etc");
    EXPECT_EQ(host.var_dir(), dir / ".server/var");
    EXPECT_EQ(host.host_service(), nullptr);
    // The shared cache is kept past the host's scope to show the object outlives its directory.
    cache = host.file_cache();
    EXPECT_EQ(cache->path(), dir / ".server/var/.cache");
    // Storing content makes the cache directory exist on disk, so its later absence proves the
    // host removed it.
    cache->store_mem("content");
    EXPECT_TRUE(runtime::file::exists((dir / ".server/var/.cache").c_str()));
  }
  // The work directory went with the host; the cache object lives on without its files.
  EXPECT_FALSE(runtime::file::exists((dir / ".server").c_str()));
  EXPECT_EQ(cache->path(), dir / ".server/var/.cache");

  // A work directory that is already gone is no error.
  { const server_t host(settings_in(dir)); }
  EXPECT_FALSE(runtime::file::exists((dir / ".server").c_str()));

  // One the program removes itself stays.
  server_t::settings_t kept = settings_in(dir);
  kept.remove_work_dir = false;
  {
    const server_t host(kept);
    host.file_cache()->store_mem("content");
  }
  // With removal turned off, the file the cache wrote inside the scope is still there afterwards.
  EXPECT_TRUE(runtime::file::exists((dir / ".server/var/.cache").c_str()));
}

TEST(Host, ProxyBlock) {
  kst_testing::temp_dir_t dir;
  server_t::settings_t settings = settings_in(dir);
  settings.proxy_user = "user";
  settings.proxy_password = "secret";
  {
    const server_t host(settings);
    EXPECT_FALSE(host.proxy().enabled);  // a user alone sets up no proxy
    EXPECT_EQ(host.proxy().host_port, "");
    EXPECT_EQ(host.proxy().user, "");
    // The user given in the settings is dropped too, and the auth mode stays 0.
    EXPECT_EQ(host.proxy().auth_mode, 0u);
  }
  settings.proxy_host = "p";
  {
    const server_t host(settings);
    EXPECT_TRUE(host.proxy().enabled);
    // With only the host set, the port defaults to 3128, the user and password pass through and
    // auth_mode reads 1.
    EXPECT_EQ(host.proxy().host_port, "p:3128");
    EXPECT_EQ(host.proxy().user, "user");
    EXPECT_EQ(host.proxy().password, "secret");
    EXPECT_EQ(host.proxy().auth_mode, 1u);
  }
  settings.proxy_port = 8080;
  const server_t host(settings);
  // An explicit port replaces the default: host "p" with 8080 gives "p:8080".
  EXPECT_EQ(host.proxy().host_port, "p:8080");
}

}  // namespace
