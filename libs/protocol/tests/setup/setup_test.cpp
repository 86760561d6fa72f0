/*
 * Checks how the protocol library reads its environment switches and tunables at start-up. Each
 * check runs the load probe as a child process with chosen variables and parses the name=value
 * lines it prints. Separate tests check where the library's logging subsystems sit in the
 * subsystem tree, and the text and stability of its signature.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "protocol/setup/signature.h"
#include "protocol/setup/subsystems.h"
#include "runtime/logging/subsystem.h"
#include "temp_dir.h"

namespace {

const char* const k_switches[] = {"KSTCSD_PROTO_CFG_DEBUG", "KSTCSD_PROTO_CFG_PRETTY", "KSTCSD_DUMP_REPO_COMMANDS",
                                  "KSTCSD_SHAPER_DEBUG", "KSTCSD_SFTP_DEBUG"};
const char* const k_tunables[] = {"KSTCSD_PROTO_MAX_MEMORY_BODY",    "KSTCSD_SHAPER_CHUNK_SIZE",
                                  "KSTCSD_SHAPER_CHUNK_WINDOW",      "KSTCSD_SHAPER_DEFAULT_BANDWIDTH",
                                  "KSTCSD_SHAPER_DEFAULT_QUEUESIZE", "KSTCSD_SFTP_DATA_CHUNK_SIZE",
                                  "KSTCSD_SFTP_NAME_BUNDLE_SIZE"};

// The "name=value" lines of the load probe started with `environment` added.
std::map<std::string, std::string> probe(const std::vector<std::string>& environment) {
  // Each probe gets a fresh temporary directory for its output file.
  kst_testing::temp_dir_t dir("kst-proto-probe");
  kst_testing::child_process_t::options_t options;
  // Clearing every listed variable in this process first keeps the test's own environment from
  // reaching the child, so only the values in environment apply.
  for (const char* name : k_switches) unsetenv(name);
  for (const char* name : k_tunables) unsetenv(name);
  options.environment = environment;
  // The variable names a file in the new directory that nothing writes.
  options.environment.push_back("KSTCSD_ENVVAR_FILE=" + (dir / "none.conf"));
  options.output_file = dir / "out.txt";
  kst_testing::child_process_t child({KST_PROTOCOL_LOAD_PROBE}, options);
  // A failing probe is reported, but its output is still parsed.
  EXPECT_EQ(child.wait(), 0);
  std::map<std::string, std::string> values;
  const std::string out = kst_testing::read_file(options.output_file);
  // Lines are split at '\n', and the last one may lack it. Lines without '=' are skipped, and a
  // repeated name keeps its last value.
  for (std::size_t pos = 0, end; pos < out.size(); pos = end + 1) {
    end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(ProtocolSetup, SwitchesAreOnWhateverTheirValue) {
  const auto off = probe({});
  // The values 0, empty and no all turn the switch on; only whether the variable is set counts.
  const auto on = probe({"KSTCSD_PROTO_CFG_DEBUG=0", "KSTCSD_PROTO_CFG_PRETTY=", "KSTCSD_DUMP_REPO_COMMANDS=no",
                         "KSTCSD_SHAPER_DEBUG=1", "KSTCSD_SFTP_DEBUG="});
  for (const char* name : k_switches) {
    EXPECT_EQ(off.at(name), "0") << name;
    EXPECT_EQ(on.at(name), "1") << name;
  }
}

TEST(ProtocolSetup, Tunables) {
  const auto defaults = probe({});
  // 67108864 is 64 MiB, and 18446744073709551615 is the largest 64-bit value.
  EXPECT_EQ(defaults.at("KSTCSD_PROTO_MAX_MEMORY_BODY"), "67108864");
  EXPECT_EQ(defaults.at("KSTCSD_SHAPER_CHUNK_SIZE"), "7168");
  EXPECT_EQ(defaults.at("KSTCSD_SHAPER_CHUNK_WINDOW"), "16");
  EXPECT_EQ(defaults.at("KSTCSD_SHAPER_DEFAULT_BANDWIDTH"), "18446744073709551615");
  EXPECT_EQ(defaults.at("KSTCSD_SHAPER_DEFAULT_QUEUESIZE"), "0");
  EXPECT_EQ(defaults.at("KSTCSD_SFTP_DATA_CHUNK_SIZE"), "16384");
  EXPECT_EQ(defaults.at("KSTCSD_SFTP_NAME_BUNDLE_SIZE"), "10");
  // k and K both mean 1024 and M means 1048576, so 1M is 1048576, 10K is 10240 and 32k is 32768.
  const auto set =
      probe({"KSTCSD_PROTO_MAX_MEMORY_BODY=1M", "KSTCSD_SHAPER_CHUNK_SIZE=100", "KSTCSD_SHAPER_CHUNK_WINDOW=2k",
             "KSTCSD_SHAPER_DEFAULT_BANDWIDTH=10K", "KSTCSD_SHAPER_DEFAULT_QUEUESIZE=3",
             "KSTCSD_SFTP_DATA_CHUNK_SIZE=32k", "KSTCSD_SFTP_NAME_BUNDLE_SIZE=100"});
  EXPECT_EQ(set.at("KSTCSD_PROTO_MAX_MEMORY_BODY"), "1048576");
  // Out-of-range values are clamped: a chunk size of 100 rises to 1024, and a window of 2k, which
  // is 2048, falls to 1024.
  EXPECT_EQ(set.at("KSTCSD_SHAPER_CHUNK_SIZE"), "1024");
  EXPECT_EQ(set.at("KSTCSD_SHAPER_CHUNK_WINDOW"), "1024");
  EXPECT_EQ(set.at("KSTCSD_SHAPER_DEFAULT_BANDWIDTH"), "10240");
  EXPECT_EQ(set.at("KSTCSD_SHAPER_DEFAULT_QUEUESIZE"), "3");
  EXPECT_EQ(set.at("KSTCSD_SFTP_DATA_CHUNK_SIZE"), "32768");
  EXPECT_EQ(set.at("KSTCSD_SFTP_NAME_BUNDLE_SIZE"), "100");
  // More clamping: 5G falls to 4294967295, 1G falls to 104857600, and 0 rises to 1. Comparing the
  // whole map also shows that the probe prints exactly these twelve names.
  EXPECT_EQ(probe({"KSTCSD_SHAPER_CHUNK_SIZE=5G", "KSTCSD_SHAPER_CHUNK_WINDOW=0", "KSTCSD_SFTP_DATA_CHUNK_SIZE=1G",
                   "KSTCSD_SFTP_NAME_BUNDLE_SIZE=0"}),
            (std::map<std::string, std::string>{{"KSTCSD_PROTO_CFG_DEBUG", "0"},
                                                {"KSTCSD_PROTO_CFG_PRETTY", "0"},
                                                {"KSTCSD_DUMP_REPO_COMMANDS", "0"},
                                                {"KSTCSD_PROTO_MAX_MEMORY_BODY", "67108864"},
                                                {"KSTCSD_SHAPER_DEBUG", "0"},
                                                {"KSTCSD_SHAPER_CHUNK_SIZE", "4294967295"},
                                                {"KSTCSD_SHAPER_CHUNK_WINDOW", "1"},
                                                {"KSTCSD_SHAPER_DEFAULT_BANDWIDTH", "18446744073709551615"},
                                                {"KSTCSD_SHAPER_DEFAULT_QUEUESIZE", "0"},
                                                {"KSTCSD_SFTP_DEBUG", "0"},
                                                {"KSTCSD_SFTP_DATA_CHUNK_SIZE", "104857600"},
                                                {"KSTCSD_SFTP_NAME_BUNDLE_SIZE", "1"}}));
}

TEST(ProtocolSetup, LoggingSubsystemsUnderTransport) {
  namespace l = runtime::logging;
  std::map<std::string, std::string> ancestors;
  // show_subsys reports each subsystem with its chain of ancestors, nearest first.
  l::utils::show_subsys([&](l::subsystem_t, const runtime::lstr_t& name, const runtime::lstr_t& parents) {
    ancestors[name.to_string()] = parents.to_string();
  });
  EXPECT_EQ(ancestors.at("TextProtocol"), "Transport -> Network -> all");
  for (const char* child : {"TextProtocol/Config", "TextProtocol/SFTP", "TextProtocol/Shaper"})
    EXPECT_EQ(ancestors.at(child), "TextProtocol -> Transport -> Network -> all") << child;
  EXPECT_EQ(l::utils::subsystem(l::SS_P2CFG), "TextProtocol/Config");
  // Shaper's id sits three above TextProtocol's.
  EXPECT_EQ(l::SS_P2SHAPER.id, l::SS_P2TEXTPROTO.id + 3);
}

TEST(ProtocolSetup, Banner) {
  EXPECT_STREQ(proto2_signature(),
               "Kestrel Protocol Parser Module Version 12.00.11.202103310 (master, Windows NT/x86)");
  // EXPECT_EQ compares the pointers here, so every call must return the same buffer.
  EXPECT_EQ(proto2_signature(), proto2_signature());
}

}  // namespace
