/*
 * Checks the product classification helpers against a table of names, and checks the certificate
 * bundle paths derived from a host's work directory.
 */
#include "server/repository/utils/classification.h"

#include <gtest/gtest.h>

#include "server/repository/host/server.h"
#include "temp_dir.h"

namespace server::repository::utils {
namespace {

TEST(Classification, ProductIdentifiersCompareExactly) {
  struct row_t {
    const char* name;
    bool lua, lua_bases, bases, components;
  };
  // The last three rows show that names are compared exactly: capitals, a trailing space or an
  // empty name fall in no class, so 20-KSTAGENT is neither lua nor components.
  const row_t rows[] = {
      {"20-kstagent", true, false, false, true},     {"10-kstgatedb", true, true, true, false},
      {"10-kstspamdb", true, true, true, false},     {"10-kstbases", false, false, true, false},
      {"20-kstandroid11", false, false, true, false}, {"40-kstproxy", false, false, false, true},
      {"20-KSTAGENT", false, false, false, false},   {"10-kstbases ", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const row_t& row : rows) {
    EXPECT_EQ(is_lua_product(row.name), row.lua) << row.name;
    EXPECT_EQ(is_lua_product_bases(row.name), row.lua_bases) << row.name;
    EXPECT_EQ(is_product_bases(row.name), row.bases) << row.name;
    EXPECT_EQ(is_product_components(row.name), row.components) << row.name;
  }
  // By these cases, a lua bases config is a path that starts with win/ in any case; a bare win, or
  // win/ further into the path, is rejected.
  EXPECT_TRUE(is_lua_bases_config("WIN/x"));
  EXPECT_TRUE(is_lua_bases_config("win/"));
  EXPECT_FALSE(is_lua_bases_config("win"));
  EXPECT_FALSE(is_lua_bases_config("x/win/"));
  EXPECT_TRUE(is_stop_result(108));
  EXPECT_FALSE(is_stop_result(105));
}

TEST(Classification, CertificateBundlesLieInEtc) {
  kst_testing::temp_dir_t dir;
  server_t::settings_t settings;
  settings.work_dir = dir / ".server";
  const server_t host(settings);
  // Each bundle lies in the etc directory under the work directory given in the settings.
  EXPECT_EQ(cert_file(host), dir / ".server/etc/http-root-certs.pem");
  EXPECT_EQ(cert_file_revoked(host), dir / ".server/etc/http-root-certs.clr");
  EXPECT_EQ(kestrel_cert_file(host), dir / ".server/etc/http-update-certs.pem");
}

}  // namespace
}  // namespace server::repository::utils
