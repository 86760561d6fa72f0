/*
 * Checks what the library sets from environment variables as it loads. Each case starts the load
 * probe as a child process and compares the last lines of its output file. Also checks the module
 * banner and the HTTP and SSH client version strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "internet/module/version.h"
#include "temp_dir.h"

namespace {

// What the probe prints after the library loaded with these variables.
std::string probe(const std::vector<std::string>& environment) {
  kst_testing::temp_dir_t dir;
  kst_testing::child_process_t::options_t options;
  options.environment = environment;
  // Appended after the case's variables, naming a file that does not exist in the fresh directory.
  options.environment.push_back("KSTCSD_ENVVAR_FILE=" + (dir / "none.conf"));
  options.output_file = dir / "out";
  kst_testing::child_process_t child({KST_INTERNET_LOAD_PROBE}, options);
  EXPECT_EQ(child.wait(), 0);
  return kst_testing::read_file(dir / "out");
}

TEST(ModuleSetup, SwitchesAndTimeoutAtLoad) {
  // Compression, the seventh switch, is on by default and off once KSTCSD_HTTP_NOCOMP is defined.
  // The timeout defaults to 30, reads 2K as 2048 and stays 30 for a value that does not convert.
  // The debug switches turn on when defined, even as 0 or no.
  const struct {
    std::vector<std::string> environment;
    const char* output;
  } cases[] = {
      {{}, "switches=0000001\ntimeout=30\nshare=1\n"},
      {{"KSTCSD_HTTP_TIMEOUT=2K"}, "switches=0000001\ntimeout=2048\nshare=1\n"},
      {{"KSTCSD_HTTP_TIMEOUT=soon"}, "switches=0000001\ntimeout=30\nshare=1\n"},
      {{"KSTCSD_HTTP_NOCOMP="}, "switches=0000000\ntimeout=30\nshare=1\n"},
      {{"KSTCSD_DEBUG_HTTP=", "KSTCSD_DEBUG_HTTP_x509=0", "KSTCSD_SHOW_SECURE_HEADERS=no", "KSTCSD_CURL_WRITER_DEBUG=1",
        "KSTCSD_SSH_DEBUG=1", "KSTCSD_SSH_DEBUG_DEEP=1"},
       "switches=1111111\ntimeout=30\nshare=1\n"},
  };
  for (const auto& c : cases) {
    // A value that does not convert is reported on standard error first.
    const std::string output = probe(c.environment);
    const std::string expected = c.output;
    // Only the tail is compared, because a conversion warning may come before the probe's output.
    EXPECT_TRUE(output.size() >= expected.size() && output.compare(output.size() - expected.size(), expected.size(),
                                                                   expected) == 0)
        << testing::PrintToString(c.environment) << "\n" << output;
  }
}

TEST(ModuleSetup, BannerAndVersions) {
  EXPECT_STREQ(network_internet_signature(),
               "Kestrel Internet Module Version 12.00.11.202103310 (master, Windows NT/x86)");
  const std::string library = network::libcurl::version();
  // rfind at 0 equal to 0 tests for a prefix.
  EXPECT_EQ(library.rfind("libcurl/", 0), 0u) << library;
  const std::string client = network::http_client_version();
  EXPECT_EQ(client.rfind(library + " (", 0), 0u) << client;
  EXPECT_NE(client.find(" https "), std::string::npos) << client;
  EXPECT_EQ(client.substr(client.size() - 1), ")");
  EXPECT_EQ(std::string(network::ssh_client_version()).rfind("1.", 0), 0u);
}

}  // namespace
