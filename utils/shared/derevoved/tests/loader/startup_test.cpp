/*
 * Tests two loader behaviours: how result codes map to process exit codes, and what log_parameters
 * writes. The logging test fills the global config, parses a matching command line, and checks the
 * captured lines. Passwords and the private-key path must be masked in that output.
 */
#include "loader/startup.h"

#include <gtest/gtest.h>

#include "loader/config.h"
#include "loader/options.h"
#include "logging/capture.h"

namespace {

TEST(ExitCode, ResultCodesMapToExitCodes) {
  // Each pair is a result code and its expected exit code. Codes below 100, including -1, give 0,
  // while codes from 100 up give varied values, e.g. 103 gives 8.
  const std::pair<int, int> cases[] = {{0, 0},   {2, 0},   {5, 0},   {99, 0},  {100, 4}, {101, 4},
                                       {103, 8}, {105, 5}, {106, 9}, {107, 7}, {108, 2}, {110, 6},
                                       {111, 4}, {-1, 0}};
  for (const auto& [result, exit] : cases) EXPECT_EQ(loader::exit_code(result), exit) << result;
}

class ParameterLog : public ::testing::Test {
 protected:
  // config is global, so resetting it before and after each test keeps one test's values out of
  // the next.
  void SetUp() override { loader::config = loader::config_t(); }
  void TearDown() override { loader::config = loader::config_t(); }
};

TEST_F(ParameterLog, EveryEffectiveSettingWithoutSecrets) {
  loader::config_t& c = loader::config;
  c.download_path = "/dl";
  c.auth_user = "user";
  c.auth_password = "server-secret";
  c.proxy_host = "px";
  c.proxy_user = "pu";
  c.proxy_password = "proxy-secret";
  c.ssh_pubkey = "/id.pub";
  c.ssh_prikey = "/private-key-path";
  c.servers = {"a.example", "b.example"};
  // The expected log lists 10-kstbases before 20-kstagent, so output order does not follow the
  // insertion order here.
  c.products = {{"20-kstagent", false}, {"10-kstbases", true}};
  c.log_path = "/l.log";
  const char* argv[] = {"/bin/kstderevoved", "--path=/dl", "--auth", "user:server-secret",
                        "--proxy-auth=pu:proxy-secret", "--ssh-prikey=/private-key-path"};

  loader::options_t options;
  std::string help;
  // argc 6 matches the six argv entries.
  options.parse(6, argv, help);

  kst_test::captured_lines captured("all");
  loader::log_parameters(options.command_line);

  const std::string p = "Config inf Parameter ";
  // Lines for fields not set above, such as mode, proxy port 3128 and rotate, show config_t
  // defaults. Neither password nor the private-key path may appear in any line.
  const std::vector<std::string> expected = {
      "Config inf Command line: \"/bin/kstderevoved\" --path=/dl --auth user:******** "
      "--proxy-auth=pu:******** --ssh-prikey=********",
      p + "mode set to 'repository'",
      p + "path set to '/dl'",
      p + "archive set to 'no'",
      p + "update:proto set to 'https'",
      p + "update:url set to '/update'",
      p + "update:version set to '12.00'",
      p + "update:cdn set to 'yes'",
      p + "update:auth:user set to 'user'",
      p + "update:server set to 'a.example'",
      p + "update:server set to 'b.example'",
      p + "update:ssl:cert-mode set to 'kestrel'",
      p + "update:ssl:cert-file set to ''",
      p + "update:ssl:cert-revoked set to ''",
      p + "update:ssh:auth-mode set to 'pwd'",
      p + "update:ssh:pubkey set to '/id.pub'",
      p + "update:proxy:host set to 'px'",
      p + "update:proxy:port set to '3128'",
      p + "update:proxy:user set to 'pu'",
      p + "product set to '10-kstbases (update: yes)'",
      p + "product set to '20-kstagent (update: no)'",
      p + "log:path set to '/l.log'",
      p + "log:verbosity set to 'all'",
      p + "log:rotate set to '10,10m'",
  };
  EXPECT_EQ(captured.lines(), expected);
}

}  // namespace
