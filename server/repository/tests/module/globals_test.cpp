/*
 * Checks the repository library's load-time globals. Environment tunables and debug switches are
 * read by a separate probe program, started once per environment, whose "name=value" lines are
 * parsed into a map. Product ids, keyword tables, the lua product pattern, host-port formatting
 * and logging subsystem names are checked in this process.
 */
#include "server/repository/module/globals.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/subsystem.h"
#include "runtime/regex/regexp.h"
#include "temp_dir.h"

namespace server::repository {
namespace {

// Runs the probe with the variables and returns what it printed, by name.
std::map<std::string, std::string> probe(const std::vector<std::string>& environment) {
  kst_testing::temp_dir_t dir;
  kst_testing::child_process_t::options_t options;
  options.environment = environment;
  options.output_file = dir / "out";
  // The macro names the probe program; its output goes to a file in the temporary directory, read
  // once the child exits.
  kst_testing::child_process_t child({KST_REPOSITORY_LOAD_PROBE}, options);
  // A nonzero exit fails the test, but the output is still parsed.
  EXPECT_EQ(child.wait(), 0);
  std::map<std::string, std::string> values;
  const std::string text = kst_testing::read_file(dir / "out");
  std::size_t start = 0;
  // Splits the output into lines, keeping a last line without a line feed; lines without '=' are
  // skipped, and a repeated name keeps its last value.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return values;
}

// Unset or non-numeric values fall back to the default, e.g. 3 for the reupdate count and 10 for
// twin revalidation. A K or M suffix multiplies by 1024 or 1024*1024, so "2K" reads 2048.
// 4294967297 is 2^32 + 1, leaving 1 in the low 32 bits.
TEST(ModuleGlobals, TunablesAndSwitchesAreReadAtLoad) {
  struct row_t {
    const char* variable;
    const char* value;  // null: not set
    const char* printed;
    const char* read;
  };
  const row_t rows[] = {
      {"KSTCSD_REPO_REUPDATE_RETRY_NUM", nullptr, "reupdate_retry_num", "3"},
      {"KSTCSD_REPO_REUPDATE_RETRY_NUM", "0", "reupdate_retry_num", "0"},
      {"KSTCSD_REPO_REUPDATE_RETRY_NUM", "2K", "reupdate_retry_num", "2048"},
      {"KSTCSD_REPO_REUPDATE_RETRY_NUM", "7", "reupdate_retry_num", "7"},
      {"KSTCSD_REPO_REUPDATE_RETRY_NUM", "many", "reupdate_retry_num", "3"},
      {"KSTCSD_REPO_ONDEMAND_RETRY_SEC", nullptr, "ondemand_retry_sec", "5"},
      {"KSTCSD_REPO_ONDEMAND_RETRY_SEC", "1M", "ondemand_retry_sec", "1048576"},
      {"KSTCSD_REPO_ONDEMAND_RETRY_NUM", nullptr, "ondemand_retry_num", "3"},
      {"KSTCSD_REPO_ONDEMAND_RETRY_NUM", "0", "ondemand_retry_num", "0"},
      {"KSTCSD_REPO_TWIN_REVALIDATE", nullptr, "twin_revalidate", "10"},
      {"KSTCSD_REPO_TWIN_REVALIDATE", "soon", "twin_revalidate", "10"},
      // Counts keep the low 32 bits.
      {"KSTCSD_REPO_TWIN_REVALIDATE", "4294967297", "twin_revalidate", "1"},
  };
  for (const row_t& row : rows) {
    std::vector<std::string> environment;
    if (row.value != nullptr) environment.push_back(std::string(row.variable) + "=" + row.value);
    // A name the probe did not print indexes to an empty string, failing the comparison instead of
    // crashing.
    EXPECT_EQ(probe(environment)[row.printed], row.read) << row.variable << "=" << (row.value ? row.value : "(unset)");
  }

  // With no variables set, all three switches print 0.
  auto off = probe({});
  EXPECT_EQ(off["debug_cache"], "0");
  EXPECT_EQ(off["debug_entries"], "0");
  EXPECT_EQ(off["show_generated_meta"], "0");
  // Presence switches: an empty value turns them on.
  auto on = probe({"KSTCSD_DEBUG_REPO_CACHE=", "KSTCSD_DEBUG_REPO_ENTRIES=0", "KSTCSD_REPO_SHOW_GENERATED_META=no"});
  // Even the values "0" and "no" count as set.
  EXPECT_EQ(on["debug_cache"], "1");
  EXPECT_EQ(on["debug_entries"], "1");
  EXPECT_EQ(on["show_generated_meta"], "1");
}

TEST(ModuleGlobals, ProductsWordsAndSubsystems) {
  EXPECT_EQ(product::id::id_kstappcntl, "15-kstappcntrl");
  EXPECT_EQ(product::id::id_kstandroid, "20-kstandroid11");
  EXPECT_TRUE(meta_product_id.eq(runtime::lstr_t("05-kstmeta")));
  // The id compares equal by content and also points at the same character data as the product id
  // constant.
  EXPECT_EQ(meta_product_id.data, product::id::id_kstmeta.data());

  EXPECT_EQ(keywords::protocols[8], "smbs");
  EXPECT_EQ(keywords::week_days[6], "sun");
  EXPECT_EQ(keywords::cert_modes[2], "kestrel");

  // The pattern is anchored at both ends: a leading or a trailing extra character fails the match.
  EXPECT_TRUE(lua_product_regexp->match("fleet-update.lua", -1, 0));
  EXPECT_FALSE(lua_product_regexp->match("xfleet-update.lua", -1, 0));
  EXPECT_FALSE(lua_product_regexp->match("fleet-update.luac", -1, 0));

  // An empty host gives an empty result whatever the port, while any other port is printed as it
  // is, even -1.
  EXPECT_EQ(make_host_port("", 3128), "");
  EXPECT_EQ(make_host_port("proxy", 3128), "proxy:3128");
  EXPECT_EQ(make_host_port("proxy", -1), "proxy:-1");
  // The port follows an IPv6 literal's closing bracket.
  EXPECT_EQ(make_host_port("::1", 3128), "[::1]:3128");
  EXPECT_EQ(make_host_port("[::1]", 3128), "[::1]:3128");
  EXPECT_EQ(make_host_port("fe80::1%2", 8080), "[fe80::1%2]:8080");
  EXPECT_EQ(make_host_port("fe80::1%eth0", 8080), "[fe80::1%eth0]:8080");
  // A host with colons that is no valid IPv6 literal is refused with parse_exception.
  EXPECT_THROW(make_host_port("zz::1", 3128), exceptions_namespace::parse_exception::shell);
  // A proxy's scheme stays in front of its host.
  EXPECT_EQ(make_host_port("http://127.0.0.1", 3128), "http://127.0.0.1:3128");
  EXPECT_EQ(make_host_port("SOCKS5h://fe80::1%eth0", 1080), "SOCKS5h://[fe80::1%eth0]:1080");
  // http and SOCKS5h, in mixed case, keep their place in front, while ftp is refused.
  EXPECT_THROW(make_host_port("ftp://127.0.0.1", 3128), exceptions_namespace::parse_exception::shell);

  namespace logging = runtime::logging;
  const std::pair<logging::subsystem_t, const char*> subsystems[] = {
      {logging::SS_SERVER, "Server"},          {logging::SS_REPOSITORY, "Repository"},
      {logging::SS_REPOUPDATE, "Repo/Update"}, {logging::SS_REPOCACHE, "Repo/File/Cache"},
      {logging::SS_LzmaTwinCache, "Repo/Lzma/Cache"}, {logging::SS_FILECACHE, "Srv/FileCache"}};
  // Each subsystem id is nonzero and maps back to its display name.
  for (const auto& [id, name] : subsystems) {
    EXPECT_NE(id, 0u);
    EXPECT_EQ(logging::utils::subsystem(id), name);
  }
}

}  // namespace
}  // namespace server::repository
